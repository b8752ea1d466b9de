#include "EmptyTitle.h"

#include <QEvent>
#include <QWidget>

namespace {

// Qt writes the native title when it makes the native window and whenever the title is set; the widget
// hears of both afterwards, so clearing it then leaves the last word to the empty title. The native
// window is made before it is first shown, and the window manager reads the title once it is mapped.
class TEmptyTitleKeeper : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::WinIdChange:
        case QEvent::WindowTitleChange:
            if (auto* window = qobject_cast<QWidget*>(watched); window && window->windowTitle().isEmpty())
                ClearNativeTitle(*window);
            break;
        default:
            break;
        }
        return false;
    }
};

}  // namespace

void KeepTitleBarEmpty(QWidget& window)
{
    window.installEventFilter(new TEmptyTitleKeeper(&window));
}
