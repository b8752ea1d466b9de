#pragma once
// What the window system's frame adds around a top-level window's client area, in Qt's pixels.

#include <QSize>

class QWidget;

// Borders and caption together; not positive in either direction while the window has no frame yet
// (a window manager frames it a little after it is mapped) or none at all (the offscreen platform).
QSize WindowFrameExtra(QWidget& window);
