#pragma once
// Draws the entries of the window's list: a fixed height for every entry, and the full text as a
// tooltip for an entry that the list shows shortened.

#include <QStyledItemDelegate>

class TListItemDelegate : public QStyledItemDelegate {
public:
    TListItemDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // True when the entry's text does not fit the room it is drawn in (so it is drawn shortened).
    bool IsShortened(const QStyleOptionViewItem& option, const QModelIndex& index) const;

private:
    int height_;
};
