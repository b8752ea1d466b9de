#pragma once
// The entries of the window's list of databases. The names are kept one after another in a single
// block of text, so that a server's list of a hundred thousand names costs a copy of each name and
// no allocation of its own; the view asks for the text of the few entries it paints.
//
// Appended entries reach the view when Flush() is called (ListBoxAppender does it), in one insertion.

#include <QAbstractListModel>
#include <QString>
#include <QStringView>

#include <vector>

class QAbstractItemView;

class ListBoxItems : public QAbstractListModel {
    Q_OBJECT
public:
    explicit ListBoxItems(QObject* parent = nullptr);
    // The entries of a list view that shows them.
    static ListBoxItems& Of(const QAbstractItemView& list);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Entries the view knows of.
    int Count() const noexcept { return shown_; }
    QString Item(int row) const;
    // Removes every entry; any selection and current entry go with them.
    void Clear();
    // Appends an entry; the view learns of it at the next Flush().
    void Append(QStringView text);
    void Flush();

private:
    QStringView View(int row) const;

    // Every entry's text, one after another. A plain vector: appending to it is a bare copy, where
    // QString::append also runs code of its own for every name.
    std::vector<char16_t> text_;
    std::vector<size_t> ends_;  // where each entry's text ends in text_
    int shown_ = 0;             // entries announced to the view
};

// Appends names to a list; whatever was appended is shown when the appender goes, also when reading
// the names failed half-way.
class ListBoxAppender {
public:
    explicit ListBoxAppender(ListBoxItems& items) : items_(items) {}
    ~ListBoxAppender() { items_.Flush(); }
    ListBoxAppender(const ListBoxAppender&) = delete;
    ListBoxAppender& operator=(const ListBoxAppender&) = delete;
    void Append(QStringView text) { items_.Append(text); }

private:
    ListBoxItems& items_;
};
