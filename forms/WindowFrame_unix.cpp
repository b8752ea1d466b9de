#include "WindowFrame.h"

#include <QWidget>

// The frame as the window manager reports it to Qt.
QSize WindowFrameExtra(QWidget& window)
{
    return window.frameGeometry().size() - window.geometry().size();
}
