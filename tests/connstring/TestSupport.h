#pragma once
// Shared by the connection-string tests: readable QString output and the password every error-path
// case carries, which no message may repeat.

#include <QString>
#include <QStringList>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

// Every password in the error-path inputs contains this, so that one check covers all of them.
inline const QString kSecret = QStringLiteral("Tajn3");

inline QString U(const char* utf8)
{
    return QString::fromUtf8(utf8);
}
