#pragma once
// A title bar that shows nothing. Qt's platform plugins put the application's name into the title bar
// of a window whose title is empty (QPlatformWindow::formatWindowTitle); a window that is to have an
// empty title bar writes its native title empty after them.

class QWidget;

// From now on, whenever `window` gets its native window or has its title set, and its title
// is empty, its native title is written empty as well. The window's own title, its accessible name and
// the application's name stay as they are.
void KeepTitleBarEmpty(QWidget& window);

// Writes the native title of `window` empty, if it has a native window by now: the window's text on
// Windows, _NET_WM_NAME and WM_NAME on X11. Nothing on a platform without title bars (offscreen) or
// one whose title this does not reach (Wayland).
void ClearNativeTitle(QWidget& window);
