#include "WindowFrame.h"

#include <QGuiApplication>
#include <QWidget>

#include <windows.h>

// The window's rectangle, which is what a window's outer size means on Windows (the borders that
// Windows 10 draws invisible included), less its client rectangle. Qt's frame geometry leaves those
// borders out, and under Wine it may lack the side borders altogether.
QSize WindowFrameExtra(QWidget& window)
{
    if (QGuiApplication::platformName() != QLatin1String("windows"))
        return window.frameGeometry().size() - window.geometry().size();
    const auto hwnd = reinterpret_cast<HWND>(window.winId());
    RECT outer{}, client{};
    if (!GetWindowRect(hwnd, &outer) || !GetClientRect(hwnd, &client))
        return {};
    const double ratio = window.devicePixelRatioF();
    const QSize native(int((outer.right - outer.left) - (client.right - client.left)),
                       int((outer.bottom - outer.top) - (client.bottom - client.top)));
    return (QSizeF(native) / ratio).toSize();
}
