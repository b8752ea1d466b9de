#include "OdbcConnectionString.h"

#include <QStringList>

namespace ConnEditor {

namespace {

QString Braced(const QString& value)
{
    QString doubled = value;
    doubled.replace(u'}', QStringLiteral("}}"));
    return u'{' + doubled + u'}';
}

void Append(QString& text, const QString& keyword, const QString& value)
{
    if (!value.isEmpty())
        text += keyword + u'=' + QuoteOdbcValue(value) + u';';
}

bool HasKeyword(const QList<QPair<QString, QString>>& pairs, const QString& keyword)
{
    for (const auto& pair : pairs)
        if (pair.first.compare(keyword, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool IsBlank(QChar c) { return c == u' ' || c == u'\t'; }

}  // namespace

QString QuoteOdbcValue(const QString& value)
{
    const bool needsBraces = value.contains(u';') || value.contains(u'{') || value.contains(u'}')
        || value.contains(u'=') || (!value.isEmpty() && (value.front().isSpace() || value.back().isSpace()));
    return needsBraces ? Braced(value) : value;
}

bool IsFreeTdsDriver(const QString& driver)
{
    return driver.contains(QStringLiteral("FreeTDS"), Qt::CaseInsensitive)
        || driver.contains(QStringLiteral("tdsodbc"), Qt::CaseInsensitive);
}

QString BuildOdbcConnectionString(const TOdbcConnectionFields& fields)
{
    QString text;
    if (!fields.Driver.isEmpty())
        text += QStringLiteral("Driver=") + Braced(fields.Driver) + u';';
    Append(text, QStringLiteral("Server"), fields.Server);
    Append(text, QStringLiteral("Port"), fields.Port);
    Append(text, QStringLiteral("Database"), fields.Database);
    Append(text, QStringLiteral("UID"), fields.User);
    Append(text, QStringLiteral("PWD"), fields.Password);
    if (IsFreeTdsDriver(fields.Driver)) {
        if (!HasKeyword(fields.Other, QStringLiteral("TDS_Version")))
            text += QStringLiteral("TDS_Version=7.4;");
        if (!HasKeyword(fields.Other, QStringLiteral("ClientCharset")))
            text += QStringLiteral("ClientCharset=UTF-8;");
    }
    for (const auto& [keyword, value] : fields.Other)
        text += keyword + u'=' + QuoteOdbcValue(value) + u';';
    return text;
}

std::optional<QList<QPair<QString, QString>>> ParseOdbcConnectionString(const QString& text)
{
    QList<QPair<QString, QString>> pairs;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        if (text[i] == u';' || text[i].isSpace()) {
            ++i;
            continue;
        }
        const qsizetype equals = text.indexOf(u'=', i);
        const qsizetype semicolon = text.indexOf(u';', i);
        if (equals < 0 || (semicolon >= 0 && semicolon < equals))
            return std::nullopt;
        const QString keyword = text.sliced(i, equals - i).trimmed();
        if (keyword.isEmpty())
            return std::nullopt;
        i = equals + 1;

        qsizetype start = i;
        while (start < n && IsBlank(text[start]))
            ++start;
        QString value;
        if (start < n && text[start] == u'{') {
            i = start + 1;
            for (;;) {
                if (i >= n)
                    return std::nullopt;
                if (text[i] == u'}') {
                    if (i + 1 < n && text[i + 1] == u'}') {
                        value += u'}';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += text[i++];
            }
            while (i < n && IsBlank(text[i]))
                ++i;
            if (i < n && text[i] != u';')
                return std::nullopt;
        } else {
            const qsizetype end = semicolon < 0 ? n : semicolon;
            value = text.sliced(i, end - i);
            i = end;
        }
        pairs.append({keyword, value});
    }
    return pairs;
}

std::optional<TOdbcConnectionFields> SplitOdbcConnectionString(const QString& text)
{
    const auto pairs = ParseOdbcConnectionString(text);
    if (!pairs)
        return std::nullopt;

    struct Known {
        QStringList keywords;
        QString TOdbcConnectionFields::*field;
    };
    const Known known[] = {
        {{QStringLiteral("DRIVER")}, &TOdbcConnectionFields::Driver},
        {{QStringLiteral("SERVER")}, &TOdbcConnectionFields::Server},
        {{QStringLiteral("PORT")}, &TOdbcConnectionFields::Port},
        {{QStringLiteral("DATABASE"), QStringLiteral("DB")}, &TOdbcConnectionFields::Database},
        {{QStringLiteral("UID"), QStringLiteral("USER"), QStringLiteral("USERNAME")}, &TOdbcConnectionFields::User},
        {{QStringLiteral("PWD"), QStringLiteral("PASSWORD")}, &TOdbcConnectionFields::Password},
    };

    TOdbcConnectionFields fields;
    QList<QString TOdbcConnectionFields::*> seen;
    for (const auto& [keyword, value] : *pairs) {
        const Known* match = nullptr;
        for (const auto& k : known)
            if (k.keywords.contains(keyword, Qt::CaseInsensitive))
                match = &k;
        if (!match) {
            fields.Other.append({keyword, value});
            continue;
        }
        // As with the driver manager, the first occurrence of a keyword counts.
        if (!seen.contains(match->field)) {
            seen.append(match->field);
            fields.*(match->field) = value;
        }
    }
    return fields;
}

}  // namespace ConnEditor
