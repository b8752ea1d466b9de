#include "EmptyTitle.h"

#include <QGuiApplication>
#include <QWidget>

#include <windows.h>

// The window's text is what its caption and the taskbar show.
void ClearNativeTitle(QWidget& window)
{
    if (QGuiApplication::platformName() != QLatin1String("windows") || !window.internalWinId())
        return;
    SetWindowTextW(reinterpret_cast<HWND>(window.internalWinId()), L"");
}
