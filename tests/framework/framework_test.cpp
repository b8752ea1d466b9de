// The application's error box and the boundary that catches a handler's exception.

#include "ErrorBox.h"
#include "Exception.h"
#include "Handler.h"
#include "ModalAnswerer.h"

#include <QPushButton>
#include <gtest/gtest.h>

#include <stdexcept>

// The expected titles fix the order of steps: folder off, cut at the first dot, then lower all but
// the first character. So "my.tool.exe" gives "my", "DBDROP.EXE" gives "Dbdrop", and "dbdrop" is
// not raised.
TEST(ErrorBox, TitleIsTheExecutableNameCutAtTheFirstDotAndLowered)
{
    const struct {
        const char* path;
        const char* title;
    } cases[] = {
        {"/usr/bin/dbdrop", "dbdrop"},
        {"C:/Program Files/DbDrop.exe", "Dbdrop"},
        {"DBDROP.EXE", "Dbdrop"},
        {"/opt/x/my.tool.exe", "my"},
        {"/opt/x/Účty", "Účty"},
        {"/opt/x/Q", "Q"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ApplicationTitleFromPath(QString::fromUtf8(c.path)), QString::fromUtf8(c.title)) << c.path;
}

TEST(ErrorBox, FullStopIsAddedOnlyAfterACharacterThatSortsAfterIt)
{
    // The last character is compared by code with '.' (0x2E): ')' , '!' and '-' lie below it and
    // get no stop, while '/' (0x2F), '?', digits and letters do. An empty message has no last
    // character and stays empty.
    const struct {
        const char* message;
        const char* shown;
    } cases[] = {
        {"Spojení selhalo", "Spojení selhalo."},
        {"Spojení selhalo.", "Spojení selhalo."},
        {"Index seznamu je mimo rozsah (-1)", "Index seznamu je mimo rozsah (-1)"},
        {"Co teď?", "Co teď?."},
        {"Pozor!", "Pozor!"},
        {"a-", "a-"},
        {"a/", "a/."},
        {"42", "42."},
        {"účetnictví", "účetnictví."},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorBoxText(QString::fromUtf8(c.message)), QString::fromUtf8(c.shown)) << c.message;
}

TEST(Application, QtsOwnTextsAreCzech)
{
    // The test main runs the program's application object, which loads Qt's Czech translation.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Zrušit"));
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Open"), QStringLiteral("Otevřít"));
}

TEST(ErrorBox, AnEscapingExceptionIsShownModallyAndTheHandlerEnds)
{
    const struct {
        std::function<void()> raise;
        QString text;
    } cases[] = {
        {[] { throw Exception(QStringLiteral("Server neodpovídá")); }, QStringLiteral("Server neodpovídá.")},
        {[] { throw EListError(-1); }, QStringLiteral("Index seznamu je mimo rozsah (-1)")},
        {[] { throw std::runtime_error("plain failure"); }, QStringLiteral("plain failure.")},
    };
    for (const auto& c : cases) {
        ModalAnswerer answers;
        // The answer is queued before the handler runs, because a modal box holds up RunHandler
        // until something closes it.
        answers.Then(ModalAnswerer::Key(Qt::Key_Return));
        bool after = false;
        RunHandler([&] {
            c.raise();
            after = true;
        });
        EXPECT_FALSE(after);
        // ASSERT stops the test here when no box appeared; the next line would otherwise index an
        // empty list.
        ASSERT_EQ(answers.Seen().size(), 1u);
        const SeenBox& box = answers.Seen()[0];
        EXPECT_EQ(box.title, ApplicationTitle());
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_EQ(box.text, c.text);
    }
}

TEST(ErrorBox, AMessageThatLooksLikeMarkupIsShownAsItIs)
{
    ModalAnswerer answers;
    // Starting from a value other than PlainText makes the test fail if the answer below does not
    // run.
    Qt::TextFormat format = Qt::AutoText;
    // The format has to be read while the box is open; Return then closes it and lets RunHandler
    // come back.
    answers.Then([&](QWidget* box) {
        format = qobject_cast<QMessageBox*>(box)->textFormat();
        QTest::keyClick(box, Qt::Key_Return);
    });
    RunHandler([] { throw Exception(QStringLiteral("Cannot drop database \"<b>x</b>\"")); });
    EXPECT_EQ(format, Qt::PlainText);
}

TEST(ErrorBox, AClickHandlerThatThrowsLeavesTheEventLoopRunning)
{
    QPushButton button(QStringLiteral("x"));
    int calls = 0;
    ConnectHandler(&button, &QPushButton::clicked, &button, [&] {
        ++calls;
        throw Exception(QStringLiteral("první"));
    });
    ModalAnswerer answers;
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    // One answer is queued for each click. The second click shows that the connection still works
    // after the first exception, and click() runs the handler before it returns, so the counts
    // below are final.
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    button.click();
    button.click();
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(answers.Seen().size(), 2u);
    EXPECT_EQ(answers.Seen()[1].text, QStringLiteral("první."));
}
