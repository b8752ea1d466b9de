#pragma once
// The texts of the questions that a removal asks, as the tests expect them.

#include <QString>
#include <QStringList>

// The first question: this text followed directly by the name.
inline const QString kQuestion = QStringLiteral("Opravdu mám smazat databázi ");

// The second question, for a database that other sessions use; `who` as "user@host", in the
// server's order.
inline QString SecondQuestion(const QString& name, const QStringList& who)
{
    return QStringLiteral("Databázi ") + name + QStringLiteral(" právě používají další připojení (")
           + QString::number(who.size()) + QStringLiteral(": ") + who.join(QStringLiteral(", "))
           + QStringLiteral("). Mám tato připojení ukončit a databázi smazat?");
}
