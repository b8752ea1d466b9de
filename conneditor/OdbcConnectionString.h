#pragma once
// The builder's view of an ODBC connection string: the pairs it has a field for, and the rest. Parsing and
// quoting are the data-access layer's (ConnStringParser.h).

#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace ConnEditor {

struct TOdbcConnectionFields {
    QString Driver;
    QString Server;
    QString Port;
    QString Database;
    QString User;
    QString Password;
    // Pairs the builder has no field for; written after the known ones, unchanged.
    std::vector<std::pair<QString, QString>> Other;
};

// "Driver={...};Server=...;Port=...;Database=...;UID=...;PWD=...;" with empty fields left out. For FreeTDS
// also "TDS_Version=7.4;ClientCharset=UTF-8;" unless the other pairs set them: with its automatic version
// choice FreeTDS can hang far longer than the login time-out against a server that does not answer.
QString BuildOdbcConnectionString(const TOdbcConnectionFields& fields);

// The fields of an ODBC connection string, its keywords matched case-insensitively (with the usual
// aliases such as USER for UID); nothing when the text is not one.
std::optional<TOdbcConnectionFields> SplitOdbcConnectionString(const QString& text);

bool IsFreeTdsDriver(const QString& driver);

}  // namespace ConnEditor
