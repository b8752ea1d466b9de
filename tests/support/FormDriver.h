#pragma once
// Starts the main window as a user starts the program: the editor that opens first is answered
// with a connection string typed into its field and Enter.

#include "ModalAnswerer.h"
#include "TForm1.h"

#include <QAbstractItemView>
#include <QListView>
#include <QItemSelectionModel>
#include <QStringList>

#include <memory>

// `thenAnswer` answers the box that follows the editor during start-up, if one is expected.
inline std::unique_ptr<TForm1> StartWith(ModalAnswerer& answers, const QString& connectionString,
                                         ModalAnswerer::Action thenAnswer = {})
{
    answers.Then(ModalAnswerer::Type(connectionString));
    if (thenAnswer)
        answers.Then(std::move(thenAnswer));
    auto form = std::make_unique<TForm1>();
    form->show();
    return form;
}

inline QStringList Entries(const QAbstractItemView& list)
{
    QStringList names;
    const QAbstractItemModel* model = list.model();
    for (int i = 0; i < model->rowCount(); ++i)
        names << model->index(i, 0).data().toString();
    return names;
}

inline int EntryCount(const QAbstractItemView& list)
{
    return list.model()->rowCount();
}

inline bool NothingSelected(const QAbstractItemView& list)
{
    return !list.selectionModel()->hasSelection();
}

// Selects the entry with the text, as a click on it would.
inline bool SelectEntry(QAbstractItemView& list, const QString& name)
{
    const QAbstractItemModel* model = list.model();
    for (int i = 0; i < model->rowCount(); ++i) {
        const QModelIndex index = model->index(i, 0);
        if (index.data().toString() == name) {
            list.setCurrentIndex(index);
            return list.selectionModel()->isSelected(index);
        }
    }
    return false;
}
