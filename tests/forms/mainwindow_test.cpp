// The main window on its own: layout, start-up when no server is reached, quitting, and the
// password mask of the connection-string box.

#include "FormDriver.h"
#include "ListBoxItems.h"
#include "ModalAnswerer.h"
#include "TADOConnection.h"
#include "TForm1.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// A connection string whose server refuses at once: nothing listens on port 1.
const QString kRefused =
    QStringLiteral("Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=postgres;Uid=dbdrop;Pwd=Tajn3Heslo;");

std::unique_ptr<TForm1> StartCancelled(ModalAnswerer& answers)
{
    answers.Then(ModalAnswerer::Key(Qt::Key_Escape));  // the editor
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));  // the error box
    auto form = std::make_unique<TForm1>();
    form->show();
    return form;
}

}  // namespace

TEST(MainWindow, LayoutCaptionsAndTabOrder)
{
    ModalAnswerer answers;
    auto form = StartCancelled(answers);
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Mazání databází"));
    EXPECT_EQ(form->size(), QSize(264, 288));  // offscreen: no frame, so the client size stands alone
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
        EXPECT_EQ(c.control->geometry(), c.geometry) << c.control->objectName().toStdString();
    EXPECT_EQ(form->Button1->text(), QStringLiteral("Smaž databázi"));
    EXPECT_EQ(form->Button2->text(), QStringLiteral("Konec"));
    EXPECT_EQ(form->font().family(), QStringLiteral("MS Sans Serif"));
    EXPECT_EQ(form->font().pixelSize(), 11);
    EXPECT_EQ(form->ListBox1->selectionMode(), QAbstractItemView::SingleSelection);
    // Unsorted: entries stay in the order they were added, which is the server's.
    ListBoxItems& items = ListBoxItems::Of(*form->ListBox1);
    const QStringList added{QStringLiteral("účetnictví"), QStringLiteral("b"), QStringLiteral("A"), QString()};
    {
        ListBoxAppender appender(items);
        for (const QString& name : added)
            appender.Append(name);
    }
    EXPECT_EQ(Entries(*form->ListBox1), added);
    EXPECT_EQ(form->ListBox1->sizeHintForRow(0), 13);
    items.Clear();
    EXPECT_EQ(EntryCount(*form->ListBox1), 0);
    EXPECT_FALSE(form->Conn->LoginPrompt());
    EXPECT_EQ(form->Conn->ConnectionTimeout(), 15);

    // The focus chain also runs through the list's inner widgets; only the controls count.
    const QStringList controlNames{"ListBox1", "Button1", "ADOConnEdit", "Button2"};
    QStringList order;
    QWidget* w = form->ListBox1;
    do {
        if (controlNames.contains(w->objectName()) && w->focusPolicy() & Qt::TabFocus)
            order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != form->ListBox1 && order.size() < 8);
    EXPECT_EQ(order, controlNames);

    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMaximizeButtonHint);

    form->resize(600, 500);
    for (const auto& c : controls)
        EXPECT_EQ(c.control->geometry(), c.geometry) << "after resize";
    form->showMaximized();
    QCoreApplication::processEvents();
    for (const auto& c : controls)
        EXPECT_EQ(c.control->geometry(), c.geometry) << "maximised";
}

TEST(MainWindow, CancelledEditorShowsTheErrorBeforeTheWindowThenAnEmptyList)
{
    ModalAnswerer answers;
    auto form = StartCancelled(answers);
    ASSERT_EQ(answers.Seen().size(), 2u);
    EXPECT_EQ(answers.Seen()[0].className, QStringLiteral("TConnEditForm"));
    const SeenBox& error = answers.Seen()[1];
    EXPECT_EQ(error.icon, QMessageBox::Critical);
    EXPECT_FALSE(error.text.isEmpty());
    EXPECT_FALSE(error.mainWindowVisible);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(EntryCount(*form->ListBox1), 0);
    EXPECT_FALSE(form->Conn->Connected());
    EXPECT_TRUE(form->ADOConnEdit->text().isEmpty());
    EXPECT_TRUE(form->Conn->ConnectionString().isEmpty());
}

TEST(MainWindow, DeleteWithNothingSelectedAsksNothing)
{
    ModalAnswerer answers;
    auto form = StartCancelled(answers);
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    ASSERT_EQ(answers.Seen().size(), 3u);
    EXPECT_EQ(answers.Seen()[2].className, QStringLiteral("QMessageBox"));
    EXPECT_EQ(answers.Seen()[2].icon, QMessageBox::Critical);
    EXPECT_EQ(answers.Seen()[2].text, QStringLiteral("Index seznamu je mimo rozsah (-1)"));
}

TEST(MainWindow, KonecAndTheCloseBoxBothEndTheProgram)
{
    for (bool useButton : {true, false}) {
        ModalAnswerer answers;
        auto form = StartCancelled(answers);
        // The program's message loop runs until the window closes.
        QTimer::singleShot(50, form.get(), [&] {
            if (useButton)
                QTest::mouseClick(form->Button2, Qt::LeftButton);
            else
                form->close();
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        watchdog.start(10000);
        EXPECT_EQ(QCoreApplication::exec(), 0) << (useButton ? "Konec" : "close box");
        EXPECT_FALSE(form->isVisible());
    }
}

TEST(MainWindow, ThePasswordIsMaskedInTheBoxAndAbsentFromTheErrorBox)
{
    ModalAnswerer answers;
    answers.Then(ModalAnswerer::Type(kRefused));
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    auto form = std::make_unique<TForm1>();
    ASSERT_EQ(answers.Seen().size(), 2u);
    EXPECT_FALSE(answers.Seen()[1].text.contains(QStringLiteral("Tajn3Heslo"))) << answers.Seen()[1].text.toStdString();
    EXPECT_FALSE(form->ADOConnEdit->text().contains(QStringLiteral("Tajn3Heslo")));
    EXPECT_TRUE(form->ADOConnEdit->text().contains(QStringLiteral("Pwd=")));
    EXPECT_EQ(form->ConnectionText(), kRefused);
    EXPECT_EQ(form->Conn->ConnectionString(), kRefused);
    EXPECT_EQ(EntryCount(*form->ListBox1), 0);
    EXPECT_FALSE(form->Conn->Connected());
}
