#include "ListBoxItems.h"

#include <QAbstractItemView>

#include <limits>
#include <stdexcept>

ListBoxItems::ListBoxItems(QObject* parent) : QAbstractListModel(parent) {}

ListBoxItems& ListBoxItems::Of(const QAbstractItemView& list)
{
    auto* items = qobject_cast<ListBoxItems*>(list.model());
    if (!items)
        throw std::logic_error("the list shows no ListBoxItems");
    return *items;
}

int ListBoxItems::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : shown_;
}

QStringView ListBoxItems::View(int row) const
{
    const size_t begin = row == 0 ? 0 : ends_[size_t(row) - 1];
    return QStringView(text_.data() + begin, qsizetype(ends_[size_t(row)] - begin));
}

QVariant ListBoxItems::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || index.column() != 0 || index.row() < 0 ||
        index.row() >= shown_)
        return {};
    // The tooltip is the whole name, for the entries that the list shows shortened.
    if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::ToolTipRole)
        return {};
    return View(index.row()).toString();
}

QString ListBoxItems::Item(int row) const
{
    if (row < 0 || row >= shown_)
        return {};
    return View(row).toString();
}

void ListBoxItems::Clear()
{
    if (ends_.empty())
        return;
    beginResetModel();
    // The storage is kept for the next reload, which usually brings about as many names.
    text_.clear();
    ends_.clear();
    shown_ = 0;
    endResetModel();
}

void ListBoxItems::Append(QStringView text)
{
    // A view counts its rows in int: entries beyond that cannot be shown and are not kept.
    if (ends_.size() >= size_t(std::numeric_limits<int>::max()))
        return;
    text_.insert(text_.end(), text.utf16(), text.utf16() + text.size());
    ends_.push_back(text_.size());
}

void ListBoxItems::Flush()
{
    const int total = int(ends_.size());
    if (total == shown_)
        return;
    beginInsertRows(QModelIndex(), shown_, total - 1);
    shown_ = total;
    endInsertRows();
}
