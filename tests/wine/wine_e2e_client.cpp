// The program's window, built for Windows and run under Wine by the host-side test (wine_e2e_host):
// one case per run, chosen with --gtest_filter. The host prepares the servers and passes what the
// case needs in the environment (E2eChannel.h); this side drives the real window as a user would and
// checks what the window shows, and reports what it saw, so that the host can check the servers.
// Nothing here knows which platform it runs on: the same source runs natively as well.

#include "E2eChannel.h"
#include "FormDriver.h"
#include "Questions.h"
#include "QtPrinters.h"
#include "TADOCommand.h"
#include "TADOConnection.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QWindow>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

auto Yes() { return ModalAnswerer::Click(QStringLiteral("&Ano")); }
auto Ok() { return ModalAnswerer::Key(Qt::Key_Return); }

std::string S(const QString& text) { return text.toStdString(); }

// Every box the case saw, for a failure message.
std::string Boxes(const ModalAnswerer& answers)
{
    std::string out;
    for (const SeenBox& box : answers.Seen())
        out += "\n  " + S(box.className) + " \"" + S(box.title) + "\": " + S(box.text);
    return out;
}

// The box is an error box that says something and gives none of the secrets away.
void ExpectClearError(const SeenBox& box)
{
    EXPECT_EQ(box.icon, QMessageBox::Critical) << S(box.text);
    EXPECT_EQ(box.objectName, QStringLiteral("ErrorBox"));
    EXPECT_GT(box.text.trimmed().size(), 10) << S(box.text);
    for (const QString& secret : e2e::ListValue("SECRETS"))
        EXPECT_FALSE(box.text.contains(secret)) << "a password is shown: " << S(box.text);
    if (const QString says = e2e::Value("SAYS"); !says.isEmpty())
        EXPECT_TRUE(box.text.contains(says)) << S(box.text);
}

// Types `text` into the widget key by key. QTest knows keys for ASCII only; a letter beyond it comes
// as a key event that carries the letter, as from a keyboard layout that has it.
void TypeText(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x80)
            QTest::keyClick(widget, char(c.unicode()));
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// The window's outer size as the window system has it: on Windows the window's rectangle, borders
// and caption included, which is what the stored layout's size means there (Qt's frame geometry
// leaves out the borders that Windows draws invisible, and Wine's frame margins differ again).
QSize OuterSize(QWidget& window)
{
#ifdef Q_OS_WIN
    RECT rect{};
    if (QGuiApplication::platformName() != QLatin1String("windows")
        || !GetWindowRect(reinterpret_cast<HWND>(window.winId()), &rect))
        return {};
    return {int(rect.right - rect.left), int(rect.bottom - rect.top)};
#else
    return window.frameGeometry().size();
#endif
}

// The client area in the window system's own pixels: on Windows what a user's display shows of the
// window at its DPI, which Qt's sizes give in pixels of 96 dpi.
QSize NativeClientSize(QWidget& window)
{
#ifdef Q_OS_WIN
    RECT rect{};
    if (QGuiApplication::platformName() != QLatin1String("windows")
        || !GetClientRect(reinterpret_cast<HWND>(window.winId()), &rect))
        return {};
    return {int(rect.right - rect.left), int(rect.bottom - rect.top)};
#else
    return (QSizeF(window.size()) * window.devicePixelRatioF()).toSize();
#endif
}

// The title that the window system shows for the window: on Windows the window's text, which its
// caption and the taskbar show (Qt's platform plugin writes the application's name there in place of
// an empty title); elsewhere the title as Qt has it.
QString ShownTitle(QWidget& window)
{
#ifdef Q_OS_WIN
    if (QGuiApplication::platformName() == QLatin1String("windows")) {
        const auto hwnd = reinterpret_cast<HWND>(window.winId());
        std::wstring text(size_t(GetWindowTextLengthW(hwnd)) + 1, L'\0');
        text.resize(size_t(GetWindowTextW(hwnd, text.data(), int(text.size()))));
        return QString::fromStdWString(text);
    }
#endif
    return window.windowHandle() ? window.windowHandle()->title() : window.windowTitle();
}

void ReportBox(const SeenBox& box)
{
    e2e::ReportList("box", {box.className, QString::number(int(box.icon)), box.title, box.text});
}

// Selects `name`, presses "Smaž databázi" and answers the question with `answer`, the boxes after it
// with `then`. Returns the seconds the handler took.
double Remove(TForm1& form, ModalAnswerer& answers, const QString& name, ModalAnswerer::Action answer,
              std::initializer_list<ModalAnswerer::Action> then = {})
{
    EXPECT_TRUE(SelectEntry(*form.ListBox1, name)) << S(name) << " is not listed";
    answers.Then(std::move(answer));
    for (const auto& action : then)
        answers.Then(action);
    QElapsedTimer timer;
    timer.start();
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    return timer.elapsed() / 1000.0;
}

void ExpectQuestion(const SeenBox& box, const QString& name)
{
    EXPECT_EQ(box.text, kQuestion + name);
    EXPECT_EQ(box.title, QStringLiteral("Potvrzení"));
    EXPECT_EQ(box.icon, QMessageBox::Question);
    EXPECT_EQ(box.buttons, (QStringList{QStringLiteral("&Ano"), QStringLiteral("&Ne")}));
    EXPECT_EQ(box.defaultButton, QStringLiteral("&Ano"));
}

// The first box of a start-up is the editor, with an empty title.
void ExpectEditorFirst(const ModalAnswerer& answers)
{
    ASSERT_FALSE(answers.Seen().empty());
    EXPECT_EQ(answers.Seen()[0].className, QStringLiteral("TConnEditForm"));
    EXPECT_TRUE(answers.Seen()[0].title.isEmpty()) << S(answers.Seen()[0].title);
    EXPECT_FALSE(answers.Seen()[0].mainWindowVisible) << "the editor comes before the main window";
}

void Quit(TForm1& form, const ModalAnswerer& answers)
{
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    EXPECT_FALSE(form.isVisible()) << "Konec closes the window";
    EXPECT_EQ(answers.Unexpected(), 0) << "a box appeared that the user was not expected to see";
}

}  // namespace

// The editor at start-up, answered with the typed string; the list is the server's, in its order.
TEST(WineE2E, StartUpListsTheServer)
{
    ModalAnswerer answers;
    std::optional<QString> editorTitle;
    // StartWith's answer, with a look at the editor's title bar first.
    answers.Then([&](QWidget* editor) {
        editorTitle = ShownTitle(*editor);
        ModalAnswerer::Type(e2e::Value("ODBC"))(editor);
    });
    auto form = std::make_unique<TForm1>();
    form->show();
    ExpectEditorFirst(answers);
    // The editor's title bar is empty, as its title is.
    ASSERT_TRUE(editorTitle.has_value());
    EXPECT_EQ(*editorTitle, QString()) << S(*editorTitle);
    EXPECT_EQ(answers.Seen().size(), 1u) << "only the editor opens:" << Boxes(answers);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Mazání databází"));
    EXPECT_TRUE(form->Conn->Connected());
    const QStringList shown = Entries(*form->ListBox1);
    e2e::ReportList("list", shown);
    EXPECT_EQ(shown, e2e::ListValue("LIST"));
    EXPECT_TRUE(NothingSelected(*form->ListBox1));
    Quit(*form, answers);
}

// "&Ano" drops the name; the list is read again without it.
TEST(WineE2E, ConfirmedRemovalDropsTheName)
{
    const QString name = e2e::Value("NAME");
    ModalAnswerer answers;
    auto form = StartWith(answers, e2e::Value("ODBC"));
    ASSERT_EQ(answers.Seen().size(), 1u) << "no error at start-up:" << Boxes(answers);
    const QStringList before = Entries(*form->ListBox1);
    EXPECT_EQ(before, e2e::ListValue("LIST"));
    Remove(*form, answers, name, Yes());
    ASSERT_EQ(answers.Seen().size(), 2u) << "only the question" << Boxes(answers);
    ExpectQuestion(answers.Seen()[1], name);
    QStringList expected = before;
    expected.removeAll(name);
    const QStringList after = Entries(*form->ListBox1);
    e2e::ReportList("list", after);
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(NothingSelected(*form->ListBox1));
    EXPECT_TRUE(form->ADOCommand->HasConnection());
    Quit(*form, answers);
}

// "&Ne", Esc and the box's close button send nothing and leave the list.
TEST(WineE2E, DeclinedRemovalSendsNothing)
{
    const QString name = e2e::Value("NAME");
    ModalAnswerer answers;
    auto form = StartWith(answers, e2e::Value("ODBC"));
    const QStringList shown = Entries(*form->ListBox1);
    ASSERT_TRUE(shown.contains(name));
    const struct {
        const char* what;
        ModalAnswerer::Action answer;
    } cases[] = {
        {"Ne", ModalAnswerer::Click(QStringLiteral("&Ne"))},
        {"Esc", ModalAnswerer::Key(Qt::Key_Escape)},
        {"close box", ModalAnswerer::CloseBox()},
    };
    for (const auto& c : cases) {
        const std::size_t seen = answers.Seen().size();
        Remove(*form, answers, name, c.answer);
        ASSERT_EQ(answers.Seen().size(), seen + 1) << c.what << Boxes(answers);
        ExpectQuestion(answers.Seen().back(), name);
        EXPECT_EQ(Entries(*form->ListBox1), shown) << c.what;
        EXPECT_FALSE(form->ADOCommand->HasConnection()) << c.what << ": the command never connected";
    }
    e2e::ReportList("list", Entries(*form->ListBox1));
    Quit(*form, answers);
}

// A start-up that fails (a bad string, a refused login, a frozen server): the error box comes before
// the main window and within the time-out; then the window opens with an empty list and "Konec" ends it.
TEST(WineE2E, StartUpErrorShowsTheBoxThenAnEmptyWindow)
{
    ModalAnswerer answers;
    QElapsedTimer timer;
    timer.start();
    auto form = StartWith(answers, e2e::Value("ODBC"), Ok());
    const double seconds = timer.elapsed() / 1000.0;
    e2e::Report("seconds", QString::number(seconds, 'f', 2));
    ExpectEditorFirst(answers);
    ASSERT_EQ(answers.Seen().size(), 2u) << "the editor, then the error box" << Boxes(answers);
    const SeenBox& error = answers.Seen()[1];
    ReportBox(error);
    ExpectClearError(error);
    EXPECT_FALSE(error.mainWindowVisible) << "the error comes before the main window";
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(EntryCount(*form->ListBox1), 0);
    EXPECT_FALSE(form->Conn->Connected());
    if (const QString most = e2e::Value("MAX_SECONDS"); !most.isEmpty())
        EXPECT_LT(seconds, most.toDouble());
    if (const QString least = e2e::Value("MIN_SECONDS"); !least.isEmpty())
        EXPECT_GT(seconds, least.toDouble()) << "the login waited its time-out";
    Quit(*form, answers);
}

// A database that another session uses: the second question names it; "&Ne" keeps the database,
// "&Ano" ends the session and drops it.
TEST(WineE2E, ADatabaseInUseAsksASecondQuestion)
{
    const QString name = e2e::Value("NAME");
    ModalAnswerer answers;
    auto form = StartWith(answers, e2e::Value("ODBC"));
    ASSERT_EQ(answers.Seen().size(), 1u) << "no error at start-up:" << Boxes(answers);
    const QStringList shown = Entries(*form->ListBox1);

    Remove(*form, answers, name, Yes(), {ModalAnswerer::Click(QStringLiteral("&Ne"))});
    ASSERT_EQ(answers.Seen().size(), 3u) << "the two questions, no error box" << Boxes(answers);
    ExpectQuestion(answers.Seen()[1], name);
    const SeenBox& second = answers.Seen()[2];
    ReportBox(second);
    EXPECT_EQ(second.title, QStringLiteral("Potvrzení"));
    EXPECT_EQ(second.icon, QMessageBox::Question);
    EXPECT_EQ(second.text, e2e::Value("QUESTION"));
    EXPECT_EQ(second.defaultButton, QStringLiteral("&Ne"));
    EXPECT_EQ(Entries(*form->ListBox1), shown);
    ASSERT_TRUE(e2e::WaitForHost("declined"));

    Remove(*form, answers, name, Yes(), {Yes()});
    ASSERT_EQ(answers.Seen().size(), 5u) << "the two questions again, no error box" << Boxes(answers);
    EXPECT_EQ(answers.Seen()[4].text, e2e::Value("QUESTION"));
    QStringList expected = shown;
    expected.removeAll(name);
    const QStringList after = Entries(*form->ListBox1);
    e2e::ReportList("list", after);
    EXPECT_EQ(after, expected);
    Quit(*form, answers);
}

// A data link file picked by its bare name from the data link folder: the box then holds
// "FILE NAME=" + folder + "\" + name, and the file's server is listed.
TEST(WineE2E, ADataLinkFileFromTheFolder)
{
    const QString file = e2e::Value("FILE");
    QStringList offered;
    ModalAnswerer answers;
    answers.Then([&](QWidget* editor) {
        auto* useFile = editor->findChild<QRadioButton*>(QStringLiteral("UseDataLinkFile"));
        auto* files = editor->findChild<QComboBox*>(QStringLiteral("DataLinkFile"));
        if (!useFile || !files) {
            ADD_FAILURE() << "the editor has no data link file choice";
            editor->close();
            return;
        }
        // As a user does it: the choice's round button, Tab to its field, the name, Enter.
        QTest::mouseClick(useFile, Qt::LeftButton, {}, QPoint(8, useFile->height() / 2));
        for (int i = 0; i < files->count(); ++i)
            offered << files->itemText(i);
        // The window's own focus: the window system may not have made the dialog the active window.
        auto focused = [editor] { return editor->focusWidget() ? editor->focusWidget() : editor; };
        QTest::keyClick(focused(), Qt::Key_Tab);
        TypeText(focused(), file);
        QTest::keyClick(focused(), Qt::Key_Return);
    });
    auto form = std::make_unique<TForm1>();
    form->show();
    e2e::ReportList("offered", offered);
    EXPECT_TRUE(offered.contains(file)) << "the editor offers the folder's file";
    e2e::Report("text", form->ConnectionText());
    ASSERT_EQ(answers.Seen().size(), 1u) << "no error box:" << Boxes(answers);
    const QString expected = QStringLiteral("FILE NAME=") + e2e::Value("FOLDER") + QLatin1Char('\\') + file;
    EXPECT_EQ(form->ConnectionText(), expected);
    EXPECT_EQ(form->ADOConnEdit->text(), expected) << "no password in the string: shown as it is";
    EXPECT_TRUE(form->Conn->Connected());
    const QStringList shown = Entries(*form->ListBox1);
    e2e::ReportList("list", shown);
    EXPECT_EQ(shown, e2e::ListValue("LIST"));
    Quit(*form, answers);
}

// The stored layout at the display's dots per inch (DBDROP_E2E_DPI, 96 unless given): the font and the
// controls' places in pixels of 96 dpi, as stored, and the outer size with the window system's frame,
// 272 x 322 at 96 dpi; Qt scales all of it to the display once, so at another DPI the window on the
// display is that times DPI / 96 (give or take the pixel that a fractional scale rounds away).
TEST(WineE2E, TheWindowHasItsStoredGeometry)
{
#ifdef Q_OS_WIN
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("windows")) << "the outer size is the window system's";
#endif
    const int dpi = e2e::Value("DPI").isEmpty() ? 96 : e2e::Value("DPI").toInt();
    ModalAnswerer answers;
    auto form = StartWith(answers, e2e::Value("ODBC"));
    ASSERT_EQ(answers.Seen().size(), 1u) << Boxes(answers);
    EXPECT_EQ(form->logicalDpiY(), 96) << "Qt scales to the display itself, so the layout is not scaled again";
    const QSize outer = QSize(272, 322) * dpi / 96;
    const int slack = dpi % 96 == 0 ? 0 : 1;
    auto isOuter = [&](const QSize& s) {
        return std::abs(s.width() - outer.width()) <= slack && std::abs(s.height() - outer.height()) <= slack;
    };
    // The window takes its outer size once the window system has framed it.
    const bool framed = QTest::qWaitFor([&] { return isOuter(OuterSize(*form)); }, 3000);
    const QSize native = OuterSize(*form), client = form->size(), frame = form->frameGeometry().size(),
                nativeClient = NativeClientSize(*form);
    e2e::ReportList("frame", {QString::number(native.width()), QString::number(native.height()),
                              QString::number(client.width()), QString::number(client.height()),
                              QString::number(frame.width()), QString::number(frame.height()),
                              QString::number(nativeClient.width()), QString::number(nativeClient.height())});
    EXPECT_TRUE(isOuter(native)) << (framed ? "" : "after 3 s: ") << "the window is " << native.width() << " x "
                              << native.height() << " at " << dpi << " dpi, not " << outer.width() << " x "
                              << outer.height() << "; the client area is " << client.width() << " x "
                              << client.height() << ", Qt's frame " << frame.width() << " x " << frame.height();
    const struct {
        QWidget* control;
        QRect geometry;
    } controls[] = {
        {form->ListBox1, {16, 24, 121, 225}},
        {form->Button1, {152, 24, 97, 25}},
        {form->ADOConnEdit, {16, 256, 233, 21}},
        {form->Button2, {152, 64, 97, 25}},
    };
    for (const auto& c : controls)
        EXPECT_EQ(c.control->geometry(), c.geometry) << S(c.control->objectName());
    EXPECT_EQ(form->font().family(), QStringLiteral("MS Sans Serif"));
    EXPECT_EQ(form->font().pixelSize(), 11);
    EXPECT_EQ(form->ListBox1->sizeHintForRow(0), 13);
    EXPECT_EQ(form->Button1->text(), QStringLiteral("Smaž databázi"));
    EXPECT_EQ(form->Button2->text(), QStringLiteral("Konec"));
    // Centred on the screen.
    const QRect screen = form->screen()->availableGeometry();
    EXPECT_LE(std::abs(form->frameGeometry().center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(form->frameGeometry().center().y() - screen.center().y()), 1);
    Quit(*form, answers);
}

// The server stops answering once the command holds a connection of its own: the removal ends with
// an error within the command time-out, nothing is dropped, and once the server answers again the
// next removal works.
TEST(WineE2E, AFrozenServerOnTheKeptCommandConnection)
{
    const QString first = e2e::Value("FIRST"), name = e2e::Value("NAME"), after = e2e::Value("AFTER");
    ModalAnswerer answers;
    auto form = StartWith(answers, e2e::Value("ODBC"));
    ASSERT_EQ(answers.Seen().size(), 1u) << Boxes(answers);
    Remove(*form, answers, first, Yes());
    ASSERT_EQ(answers.Seen().size(), 2u) << "the first removal went through" << Boxes(answers);
    ASSERT_TRUE(form->ADOCommand->HasConnection());
    const QStringList shown = Entries(*form->ListBox1);

    ASSERT_TRUE(e2e::WaitForHost("freeze"));
    const double seconds = Remove(*form, answers, name, Yes(), {Ok()});
    e2e::Report("seconds", QString::number(seconds, 'f', 2));
    ASSERT_EQ(answers.Seen().size(), 4u) << "the question, then the error box" << Boxes(answers);
    ReportBox(answers.Seen()[3]);
    ExpectClearError(answers.Seen()[3]);
    EXPECT_LT(seconds, e2e::Value("MAX_SECONDS").toDouble());
    EXPECT_GT(seconds, e2e::Value("MIN_SECONDS").toDouble()) << "the statement waited its time-out";
    EXPECT_EQ(Entries(*form->ListBox1), shown) << "a failed removal does not touch the list";
    EXPECT_FALSE(form->ADOCommand->HasConnection()) << "a connection that did not answer is not used again";
    ASSERT_TRUE(e2e::WaitForHost("thaw"));

    Remove(*form, answers, after, Yes());
    EXPECT_EQ(answers.Seen().size(), 5u) << "only the question: the list connection still works" << Boxes(answers);
    const QStringList list = Entries(*form->ListBox1);
    e2e::ReportList("list", list);
    EXPECT_FALSE(list.contains(after));
    Quit(*form, answers);
}

// The server restarts before the first removal: both connections died with it. The removal drops on
// a new command connection and the list is read anew, with no error box and no editor.
TEST(WineE2E, ARestartedServerIsListedAnew)
{
    const QString name = e2e::Value("NAME"), after = e2e::Value("AFTER");
    ModalAnswerer answers;
    auto form = StartWith(answers, e2e::Value("ODBC"));
    ASSERT_EQ(answers.Seen().size(), 1u) << Boxes(answers);
    ASSERT_TRUE(form->Conn->Connected());
    ASSERT_TRUE(e2e::WaitForHost("restart"));

    Remove(*form, answers, name, Yes());
    EXPECT_EQ(answers.Seen().size(), 2u) << "only the question" << Boxes(answers);
    EXPECT_TRUE(form->Conn->Connected());
    EXPECT_FALSE(Entries(*form->ListBox1).contains(name));
    Remove(*form, answers, after, Yes());
    EXPECT_EQ(answers.Seen().size(), 3u) << "only the question" << Boxes(answers);
    e2e::ReportList("list", Entries(*form->ListBox1));
    Quit(*form, answers);
}
