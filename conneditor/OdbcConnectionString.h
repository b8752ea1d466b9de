#pragma once
// ODBC connection strings: "Keyword=value;" pairs, where a value that would confuse the parser is written
// in braces with every "}" doubled.

#include <QList>
#include <QPair>
#include <QString>
#include <optional>

// Kept in a namespace of its own: the data-access layer has helpers of the same names with other rules.
namespace ConnEditor {

struct TOdbcConnectionFields {
    QString Driver;
    QString Server;
    QString Port;
    QString Database;
    QString User;
    QString Password;
    // Pairs the builder has no field for; written after the known ones, unchanged.
    QList<QPair<QString, QString>> Other;
};

// A value as it may stand after "Keyword=": in braces when it holds ';', '{', '}', '=' or surrounding
// blanks, otherwise as it is.
QString QuoteOdbcValue(const QString& value);

// "Driver={...};Server=...;Port=...;Database=...;UID=...;PWD=...;" with empty fields left out. For FreeTDS
// also "TDS_Version=7.4;ClientCharset=UTF-8;" unless the other pairs set them: with its automatic version
// choice FreeTDS can hang far longer than the login time-out against a server that does not answer.
QString BuildOdbcConnectionString(const TOdbcConnectionFields& fields);

// The pairs of an ODBC connection string in their order, braces removed; nothing when the text is not one
// (a pair without "=", an unclosed brace).
std::optional<QList<QPair<QString, QString>>> ParseOdbcConnectionString(const QString& text);

// The fields of an ODBC connection string, its keywords matched case-insensitively (with the usual
// aliases such as USER for UID); nothing when the text is not one.
std::optional<TOdbcConnectionFields> SplitOdbcConnectionString(const QString& text);

bool IsFreeTdsDriver(const QString& driver);

}  // namespace ConnEditor
