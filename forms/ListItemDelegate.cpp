/*
 * Measures each entry as the style would lay it out, so that helpEvent can hold back the tooltip,
 * which the model offers for every entry, where the name is fully visible.
 */
#include "ListItemDelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QStyle>
#include <QToolTip>

QSize TListItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    return {QStyledItemDelegate::sizeHint(option, index).width(), height_};
}

bool TListItemDelegate::IsShortened(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // A line break counts as shortened at any width; initStyleOption may already have turned '\n'
    // into a line separator.
    if (opt.text.contains(QLatin1Char('\n')) || opt.text.contains(QChar::LineSeparator))
        return true;
    const QWidget* widget = opt.widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    // The room the style gives the text, less the margins it keeps on either side.
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
    // With a metric of 2 the margin is 3, so a 100-pixel rectangle leaves 94 for the text.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    return opt.fontMetrics.horizontalAdvance(opt.text) > textRect.width() - 2 * margin;
}

bool TListItemDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                  const QModelIndex& index)
{
    if (event && event->type() == QEvent::ToolTip && index.isValid() && !IsShortened(option, index)) {
        // The entry shows its whole name: nothing to add.
        QToolTip::hideText();
        // Returning true without calling the base class keeps the model's tooltip from showing;
        // the ignored event may still reach the parent widget.
        event->ignore();
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}
