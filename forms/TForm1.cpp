#include "TForm1.h"

#include "ui_TForm1.h"

#include "Handler.h"
#include "ListBoxItems.h"
#include "ListItemDelegate.h"
#include "TADOCommand.h"
#include "TADOConnection.h"
#include "WindowFrame.h"

#include <QScreen>
#include <QTimer>

TForm1* Form1 = nullptr;

namespace {
// The stored layout is for 96 dots per inch and an 8-point font, 13 pixels of text height.
constexpr int kDesignDpi = 96;
constexpr int kDesignTextHeight = 13;
constexpr int kDesignFontPixels = 11;
constexpr int kItemHeight = 13;
// Outer size on a system that draws a frame. The stored client size, 264 x 288, is what a standard
// Windows frame (4-pixel borders, a 26-pixel caption bar) leaves of it.
constexpr QSize kOuterSize(272, 322);
}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::TForm1>())
{
    ui_->setupUi(this);
    ListBox1 = ui_->ListBox1;
    ListBox1->setModel(new ListBoxItems(ListBox1));
    Conn = new TADOConnection(this);
    Conn->setObjectName(QStringLiteral("Conn"));
    Conn->SetLoginPrompt(false);
    Button1 = ui_->Button1;
    ADOConnEdit = ui_->ADOConnEdit;
    Button2 = ui_->Button2;
    ADOCommand = new TADOCommand(this);
    ADOCommand->setObjectName(QStringLiteral("ADOCommand"));
    ADOCommand->SetCommandTimeout(30);

    setBackgroundRole(QPalette::Button);
    ListBox1->setItemDelegate(new TListItemDelegate(kItemHeight, ListBox1));

    ConnectHandler(Button1, &QPushButton::clicked, this, [this] { Button1Click(Button1); });
    ConnectHandler(Button2, &QPushButton::clicked, this, [this] { Button2Click(Button2); });
    ConnectHandler(ADOConnEdit, &QLineEdit::editingFinished, this, [this] { ADOConnEditFinished(); });

    // The creation handler runs once, before the window is shown; what it raises is shown in the
    // error box and the window opens all the same.
    RunHandler([this] { FormCreate(this); });

    // The window's font, set once the creation handler has run: the window is still hidden, and
    // the font's first use (the box lays out its text again) would otherwise hold up the
    // connection editor that the handler opens.
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(kDesignFontPixels);
    setFont(font);
    ApplyDpiScaling();
}

TForm1::~TForm1() = default;

void TForm1::ApplyDpiScaling()
{
    const int dpi = logicalDpiY();
    if (dpi == kDesignDpi)
        return;
    QFont scaled = font();
    scaled.setPixelSize(qRound(double(kDesignFontPixels) * dpi / kDesignDpi));
    setFont(scaled);
    const int textHeight = QFontMetrics(scaled).height();
    if (textHeight == kDesignTextHeight)
        return;
    const double ratio = double(textHeight) / kDesignTextHeight;
    auto scale = [ratio](const QRect& r) {
        return QRect(qRound(r.x() * ratio), qRound(r.y() * ratio), qRound(r.width() * ratio),
                     qRound(r.height() * ratio));
    };
    for (QWidget* child : {static_cast<QWidget*>(ListBox1), static_cast<QWidget*>(Button1),
                           static_cast<QWidget*>(ADOConnEdit), static_cast<QWidget*>(Button2)})
        child->setGeometry(scale(child->geometry()));
    resize(qRound(width() * ratio), qRound(height() * ratio));
}

void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (shownOnce_)
        return;
    shownOnce_ = true;
    // Centred on the desktop when first shown; the stored position is not used.
    auto centre = [this] {
        const QRect desk = screen() ? screen()->availableGeometry() : QRect();
        QRect frame = frameGeometry();
        frame.moveCenter(desk.center());
        move(frame.topLeft());
    };
    centre();
    // Once the window system has put its frame around the window, keep the outer size. Window
    // managers report the frame a little after the window is mapped, so ask a few times.
    auto* frameWatch = new QTimer(this);
    frameWatch->setInterval(25);
    QObject::connect(frameWatch, &QTimer::timeout, this, [this, centre, frameWatch, tries = 0]() mutable {
        const QSize frameExtra = WindowFrameExtra(*this);
        if (frameExtra.width() > 0 && frameExtra.height() > 0) {
            resize(kOuterSize - frameExtra);
            centre();
        } else if (++tries < 40) {
            return;
        }
        frameWatch->deleteLater();
        frameWatch->stop();
    });
    frameWatch->start();
}

void TForm1::FormCreate(QObject* /*Sender*/)
{
    LoadDatabaseList(*ListBox1);
}

void TForm1::Button2Click(QObject* /*Sender*/)
{
    close();
}
