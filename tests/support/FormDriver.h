#pragma once
// Starts the main window as a user starts the program: the editor that opens first is answered
// with a connection string typed into its field and Enter.

#include "ModalAnswerer.h"
#include "TForm1.h"

#include <QListWidget>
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

inline QStringList Entries(const QListWidget& list)
{
    QStringList names;
    for (int i = 0; i < list.count(); ++i)
        names << list.item(i)->text();
    return names;
}

// Selects the entry with the text, as a click on it would.
inline bool SelectEntry(QListWidget& list, const QString& name)
{
    const auto found = list.findItems(name, Qt::MatchExactly);
    if (found.isEmpty())
        return false;
    list.setCurrentItem(found.first());
    return found.first()->isSelected();
}
