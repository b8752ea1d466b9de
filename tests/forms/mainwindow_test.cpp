// The main window on its own: layout, start-up when no server is reached, quitting, the password
// mask of the connection-string box, long names in the list, and what a screen reader is told.

#include "FormDriver.h"
#include "ListBoxItems.h"
#include "ModalAnswerer.h"
#include "TADOConnection.h"
#include "TForm1.h"

#include <QAccessible>
#include <QHelpEvent>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QToolTip>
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

void Fill(QListView& list, const QStringList& names)
{
    ListBoxItems& items = ListBoxItems::Of(list);
    items.Clear();
    ListBoxAppender appender(items);
    for (const QString& name : names)
        appender.Append(name);
}

// The pixels of one entry as the list draws it.
QImage EntryImage(QListView& list, int row)
{
    const QImage all = list.viewport()->grab().toImage();
    return all.copy(list.visualRect(list.model()->index(row, 0)));
}

// The tooltip that resting the mouse on the entry brings up; empty when none comes.
QString TooltipOf(QListView& list, int row)
{
    if (QToolTip::isVisible()) {
        QToolTip::hideText();
        EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000));
    }
    const QPoint at = list.visualRect(list.model()->index(row, 0)).center();
    QHelpEvent event(QEvent::ToolTip, at, list.viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(list.viewport(), &event);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

// True when the box shows its text from the first character (the view has been laid out by a paint).
bool ShowsItsBeginning(QLineEdit& box)
{
    box.grab();
    const QRect cursor = box.inputMethodQuery(Qt::ImCursorRectangle).toRect();
    return box.cursorPosition() == 0 && cursor.left() < box.width() / 4;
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

TEST(MainWindow, LongNamesThatDifferAtTheEndLookDifferentAndTheFullNameIsInTheTooltip)
{
    ModalAnswerer answers;
    auto form = StartCancelled(answers);
    QListView& list = *form->ListBox1;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    const QString live = QStringLiteral("accounting_2026_production_live");
    const QString backup = QStringLiteral("accounting_2026_production_backup");
    const QString longer = QStringLiteral("účetnictví_2026_produkční_záloha_úplně_poslední_verze");
    const QStringList names{live, backup, QStringLiteral("test"), longer, QStringLiteral("dvě\nřádky")};
    Fill(list, names);
    QCoreApplication::processEvents();

    // Every entry is drawn across the list's width and the list does not scroll sideways.
    EXPECT_EQ(list.horizontalScrollBar()->maximum(), 0);
    for (int row = 0; row < names.size(); ++row)
        EXPECT_EQ(list.visualRect(list.model()->index(row, 0)).width(), list.viewport()->width()) << row;
    EXPECT_EQ(list.sizeHintForRow(0), 13);
    // Both names are wider than the list; what it draws of them still differs.
    ASSERT_GT(list.fontMetrics().horizontalAdvance(live), list.viewport()->width());
    EXPECT_NE(EntryImage(list, 0), EntryImage(list, 1));

    const struct {
        int row;
        QString tooltip;
    } cases[] = {
        {0, live},
        {1, backup},
        {2, QString()},  // shown whole: no tooltip
        {3, longer},
        {4, names[4]},   // only its first line fits the entry's height
    };
    for (const auto& c : cases)
        EXPECT_EQ(TooltipOf(list, c.row).toStdString(), c.tooltip.toStdString()) << c.row;
    QToolTip::hideText();

    // A screen reader reads the whole name of every entry.
    QAccessibleInterface* listAccess = QAccessible::queryAccessibleInterface(&list);
    ASSERT_NE(listAccess, nullptr);
    QStringList read;
    for (int i = 0; i < listAccess->childCount(); ++i) {
        QAccessibleInterface* child = listAccess->child(i);
        if (child && child->role() == QAccessible::ListItem)
            read << child->text(QAccessible::Name);
    }
    EXPECT_EQ(read.join(u'|').toStdString(), names.join(u'|').toStdString());
}

TEST(MainWindow, TheConnectionBoxShowsTheStringFromItsBeginning)
{
    ModalAnswerer answers;
    answers.Then(ModalAnswerer::Type(kRefused));
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));  // the error box: nothing listens there
    auto form = std::make_unique<TForm1>();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    QLineEdit& box = *form->ADOConnEdit;
    ASSERT_GT(box.fontMetrics().horizontalAdvance(box.text()), box.width()) << "the test needs a string wider than the box";
    EXPECT_TRUE(ShowsItsBeginning(box)) << "after start-up, cursor at " << box.cursorPosition();

    // An edit at the string's end, finished with Enter: the box is set anew (passwords masked again)
    // and the list read from the changed string, which fails again.
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    box.setFocus();
    QTest::keyClick(&box, Qt::Key_End);
    QTest::keyClicks(&box, QStringLiteral("TDS_Version=7.4;"));
    ASSERT_FALSE(ShowsItsBeginning(box)) << "typing at the end shows the end";
    QTest::keyClick(&box, Qt::Key_Return);
    ASSERT_EQ(answers.Seen().size(), 3u);
    EXPECT_TRUE(form->ConnectionText().endsWith(QStringLiteral("TDS_Version=7.4;")));
    EXPECT_TRUE(ShowsItsBeginning(box)) << "after the edit, cursor at " << box.cursorPosition();
}

TEST(MainWindow, TheListAndTheBoxHaveCzechAccessibleNames)
{
    ModalAnswerer answers;
    auto form = StartCancelled(answers);
    const struct {
        QWidget* control;
        QString name;
    } cases[] = {
        {form->ListBox1, QStringLiteral("Databáze")},
        {form->ADOConnEdit, QStringLiteral("Připojovací řetězec")},
    };
    for (const auto& c : cases) {
        QAccessibleInterface* access = QAccessible::queryAccessibleInterface(c.control);
        ASSERT_NE(access, nullptr) << c.control->objectName().toStdString();
        EXPECT_EQ(access->text(QAccessible::Name), c.name) << c.control->objectName().toStdString();
    }
    // Nothing the user sees has a caption of its own for it: the box still shows only the string.
    EXPECT_TRUE(form->ADOConnEdit->text().isEmpty());
}
