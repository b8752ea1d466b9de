/*
 * Turns a TOdbcConnectionFields into an ODBC connection string and back. SplitOdbcConnectionString
 * has ParseOdbc cut the text into pairs, then sorts each by its normalized keyword into a named
 * field or into Other; BuildOdbcConnectionString writes the named fields in a fixed order and
 * Other after them. A round trip may therefore change the text: aliases come back under one
 * spelling, repeats of a known keyword disappear and pairs can move.
 */
#include "OdbcConnectionString.h"

#include "ConnStringParser.h"

#include <QStringList>

namespace ConnEditor {

namespace {

using Pairs = std::vector<std::pair<QString, QString>>;

// Driver names are written in braces, the usual form. A name with '}' goes through QuoteOdbcValue instead:
// in braces the '}' would have to be doubled, and FreeTDS does not read "}}" back.
QString DriverValue(const QString& driver)
{
    return driver.contains(u'}') ? QuoteOdbcValue(driver) : u'{' + driver + u'}';
}

void Append(Pairs& pairs, const QString& keyword, const QString& value)
{
    // Only named fields pass through here; pairs in Other are copied directly, so one with an
    // empty value is kept.
    if (!value.isEmpty())
        pairs.emplace_back(keyword, value);
}

bool HasKeyword(const Pairs& pairs, const QString& keyword)
{
    const QString wanted = NormalizedKey(keyword);
    for (const auto& pair : pairs)
        if (NormalizedKey(pair.first) == wanted)
            return true;
    return false;
}

}  // namespace

bool IsFreeTdsDriver(const QString& driver)
{
    // The second test catches a driver given by its library path, such as /usr/lib/libtdsodbc.so.
    return driver.contains(QStringLiteral("FreeTDS"), Qt::CaseInsensitive)
        || driver.contains(QStringLiteral("tdsodbc"), Qt::CaseInsensitive);
}

QString BuildOdbcConnectionString(const TOdbcConnectionFields& fields)
{
    Pairs pairs;
    Append(pairs, QStringLiteral("Server"), fields.Server);
    Append(pairs, QStringLiteral("Port"), fields.Port);
    Append(pairs, QStringLiteral("Database"), fields.Database);
    Append(pairs, QStringLiteral("UID"), fields.User);
    Append(pairs, QStringLiteral("PWD"), fields.Password);
    if (IsFreeTdsDriver(fields.Driver)) {
        // Only Other needs checking, as no named field holds these keywords. With TDS_Version=7.3
        // in Other, just ClientCharset is added.
        if (!HasKeyword(fields.Other, QStringLiteral("TDS_Version")))
            pairs.emplace_back(QStringLiteral("TDS_Version"), QStringLiteral("7.4"));
        if (!HasKeyword(fields.Other, QStringLiteral("ClientCharset")))
            pairs.emplace_back(QStringLiteral("ClientCharset"), QStringLiteral("UTF-8"));
    }
    pairs.insert(pairs.end(), fields.Other.begin(), fields.Other.end());

    QString text;
    // The driver stays out of pairs because DriverValue, not JoinPairs, decides its quoting.
    if (!fields.Driver.isEmpty())
        text += QStringLiteral("Driver=") + DriverValue(fields.Driver) + u';';
    if (!pairs.empty())
        text += JoinPairs(pairs, ConnSyntax::Odbc) + u';';
    return text;
}

std::optional<TOdbcConnectionFields> SplitOdbcConnectionString(const QString& text)
{
    std::vector<ConnPair> pairs;
    try {
        pairs = ParseOdbc(text);
    } catch (const EConnectionString&) {
        return std::nullopt;
    }

    struct Known {
        QStringList keywords;  // as NormalizedKey gives them
        // Also serves as the field's identity in seen, so aliases of one field share a single
        // entry.
        QString TOdbcConnectionFields::*field;
    };
    const Known known[] = {
        {{QStringLiteral("driver")}, &TOdbcConnectionFields::Driver},
        {{QStringLiteral("server")}, &TOdbcConnectionFields::Server},
        {{QStringLiteral("port")}, &TOdbcConnectionFields::Port},
        {{QStringLiteral("database"), QStringLiteral("db")}, &TOdbcConnectionFields::Database},
        {{QStringLiteral("uid"), QStringLiteral("user"), QStringLiteral("username")}, &TOdbcConnectionFields::User},
        {{QStringLiteral("pwd"), QStringLiteral("password")}, &TOdbcConnectionFields::Password},
    };

    TOdbcConnectionFields fields;
    QList<QString TOdbcConnectionFields::*> seen;
    for (const ConnPair& pair : pairs) {
        const QString keyword = NormalizedKey(pair.key);
        const Known* match = nullptr;
        for (const auto& k : known)
            if (k.keywords.contains(keyword))
                match = &k;
        if (!match) {
            // Keeps the keyword as it was spelled, and repeats too.
            fields.Other.emplace_back(pair.key, pair.value);
            continue;
        }
        // As with the driver manager, the first occurrence of a keyword counts.
        if (!seen.contains(match->field)) {
            // Recorded even when the value is empty, so UID=;User=b leaves User empty. A later
            // alias is dropped, not moved to Other.
            seen.append(match->field);
            fields.*(match->field) = pair.value;
        }
    }
    return fields;
}

}  // namespace ConnEditor
