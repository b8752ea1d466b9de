// The window's list entries under a real, shown list view: what a user sees and selects, and what a
// reload leaves behind.

#include "ListBoxItems.h"

#include <QItemSelectionModel>
#include <QListView>
#include <QTest>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Drives a ListBoxItems model through a real QListView, checking both the model's rows and what
// the view selects and draws. Each test loads names with Fill, which empties the model and appends
// through a scoped ListBoxAppender, then reads back through Shown or SelectedRows. The view must
// be exposed before a test body runs, because clicks and visual rectangles depend on its layout.
class ListBoxItemsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        view_.setModel(&items_);
        view_.setUniformItemSizes(true);
        view_.resize(121, 225);
        view_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_));
    }
    void Fill(const QStringList& names)
    {
        items_.Clear();
        // Entries reach the model when the appender is destroyed, so rows can be counted only
        // after Fill returns.
        ListBoxAppender appender(items_);
        for (const QString& name : names)
            appender.Append(name);
    }
    QStringList Shown() const
    {
        QStringList names;
        for (int row = 0; row < items_.rowCount(); ++row)
            names << items_.index(row, 0).data().toString();
        return names;
    }
    QList<int> SelectedRows() const
    {
        QList<int> rows;
        for (const QModelIndex& index : view_.selectionModel()->selectedIndexes())
            rows << index.row();
        return rows;
    }

    // Declared before the view, so it is destroyed after it and the view never outlives its model.
    ListBoxItems items_;
    QListView view_;
};

TEST_F(ListBoxItemsTest, ShowsEveryTextAsItWasAppended)
{
    const QStringList names{QStringLiteral("účetnictví"), QString(), QStringLiteral("a]b"),
                            QStringLiteral("emoji \U0001F600"), QString(300, QLatin1Char('x')),
                            QStringLiteral("with\nnewline")};
    Fill(names);
    EXPECT_EQ(Shown(), names);
    EXPECT_EQ(items_.Count(), names.size());
    for (int row = 0; row < names.size(); ++row)
        EXPECT_EQ(items_.Item(row), names[row]);
    // Row 1 holds an empty string too, so an empty result from Item does not by itself mean the
    // row is out of range.
    EXPECT_TRUE(items_.Item(-1).isEmpty());
    EXPECT_TRUE(items_.Item(int(names.size())).isEmpty());
    EXPECT_FALSE(items_.index(0, 0).data(Qt::DecorationRole).isValid());
}

TEST_F(ListBoxItemsTest, AClickSelectsTheEntryUnderTheMouseAndAReloadForgetsIt)
{
    Fill({QStringLiteral("aa"), QStringLiteral("bb"), QStringLiteral("cc")});
    QTest::mouseClick(view_.viewport(), Qt::LeftButton, {}, view_.visualRect(items_.index(1, 0)).center());
    EXPECT_EQ(SelectedRows(), QList<int>{1});
    // The search matches by prefix, so "c" moves the selection from row 1 to row 2.
    view_.keyboardSearch(QStringLiteral("c"));
    EXPECT_EQ(SelectedRows(), QList<int>{2});

    // The same names again, as a reload after a failed removal brings them: nothing stays selected.
    Fill({QStringLiteral("aa"), QStringLiteral("bb"), QStringLiteral("cc")});
    EXPECT_TRUE(SelectedRows().isEmpty());
    EXPECT_FALSE(view_.currentIndex().isValid());
}

TEST_F(ListBoxItemsTest, NamesReadBeforeAFailureAreShown)
{
    Fill({QStringLiteral("old")});
    try {
        items_.Clear();
        ListBoxAppender appender(items_);
        appender.Append(QStringLiteral("first"));
        appender.Append(QStringLiteral("second"));
        EXPECT_EQ(items_.rowCount(), 0) << "entries reach the view together";
        // Unwinding destroys the appender before the handler is entered, which is what delivers
        // the two names; "old" went with Clear.
        throw std::runtime_error("the link was lost");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(Shown(), (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
}

TEST_F(ListBoxItemsTest, ALongListIsShownWholeAndScrollsToItsEnd)
{
    QStringList names;
    for (int i = 0; i < 100000; ++i)
        names << QStringLiteral("db_%1").arg(i);
    Fill(names);
    ASSERT_EQ(items_.rowCount(), 100000);
    EXPECT_EQ(items_.Item(99999), QStringLiteral("db_99999"));
    view_.scrollToBottom();
    QCoreApplication::processEvents();
    const QRect last = view_.visualRect(items_.index(99999, 0));
    // Both rectangles are in viewport coordinates, and contains requires the entire entry to be
    // visible, not just its top edge.
    EXPECT_TRUE(view_.viewport()->rect().contains(last)) << "last entry at y " << last.y();
    EXPECT_EQ(view_.indexAt(last.center()).row(), 99999);
}

}  // namespace
