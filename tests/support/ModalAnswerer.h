#pragma once
// Answers modal boxes as a user would: each expected box gets an action (type, press a key, click
// a button, close it), in the order the boxes appear. What every box showed is kept for checks.

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <vector>

struct SeenBox {
    QString className;
    QString objectName;
    QString title;
    QString text;  // a message box's text
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    QString defaultButton;  // the button Enter chooses
    bool mainWindowVisible = false;  // whether a top-level window other than the box was visible
};

class ModalAnswerer : public QObject {
public:
    using Action = std::function<void(QWidget*)>;

    ModalAnswerer()
    {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
        timer_.start();
    }

    void Then(Action action) { actions_.push_back(std::move(action)); }
    std::size_t Pending() const { return actions_.size(); }
    const std::vector<SeenBox>& Seen() const { return seen_; }
    // Boxes that appeared with no action left for them (they were closed as with Esc).
    int Unexpected() const { return unexpected_; }

    // Common answers.
    static Action Type(QString text, Qt::Key finish = Qt::Key_Return)
    {
        return [text, finish](QWidget* box) {
            QWidget* target = box->focusWidget() ? box->focusWidget() : box;
            QTest::keyClicks(target, text);
            QTest::keyClick(target, finish);
        };
    }
    static Action Key(Qt::Key key)
    {
        return [key](QWidget* box) { QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, key); };
    }
    static Action Click(QString buttonText)
    {
        return [buttonText](QWidget* box) {
            for (auto* button : box->findChildren<QAbstractButton*>())
                if (button->text() == buttonText && button->isVisible()) {
                    QTest::mouseClick(button, Qt::LeftButton);
                    return;
                }
            box->close();
        };
    }
    static Action CloseBox()
    {
        return [](QWidget* box) { box->close(); };
    }

private:
    void Poll()
    {
        QWidget* box = QApplication::activeModalWidget();
        if (!box || !box->isVisible() || box == last_)
            return;
        last_ = box;
        SeenBox seen;
        seen.className = QString::fromLatin1(box->metaObject()->className());
        seen.objectName = box->objectName();
        seen.title = box->windowTitle();
        if (auto* message = qobject_cast<QMessageBox*>(box)) {
            seen.text = message->text();
            seen.icon = message->icon();
            for (auto* button : message->buttons())
                seen.buttons << button->text();
            if (message->defaultButton())
                seen.defaultButton = message->defaultButton()->text();
        }
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != box && w->isVisible() && !w->inherits("QMenu") && !qobject_cast<QDialog*>(w))
                seen.mainWindowVisible = true;
        seen_.push_back(seen);
        QPointer<QWidget> guard(box);
        Action action;
        if (!actions_.empty()) {
            action = std::move(actions_.front());
            actions_.pop_front();
        } else {
            ++unexpected_;
            action = Key(Qt::Key_Escape);
        }
        // Let the box finish showing before it is answered.
        QTimer::singleShot(20, box, [guard, action] {
            if (guard)
                action(guard);
        });
    }

    QTimer timer_;
    std::deque<Action> actions_;
    std::vector<SeenBox> seen_;
    QPointer<QWidget> last_;
    int unexpected_ = 0;
};
