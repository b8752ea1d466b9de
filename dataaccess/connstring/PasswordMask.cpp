#include "PasswordMask.h"

#include "ConnStringParser.h"
#include "DataLinkFile.h"

#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <optional>

namespace {

struct Secret {
    QString context;        // empty at the top level; "extended properties#N" inside that value
    QString key;            // normalized
    int occurrence = 0;     // among the same keyword in the same context
    QString value;          // unquoted
    qsizetype pos = 0;      // the value as written, in the whole text
    qsizetype length = 0;
    ConnSyntax syntax = ConnSyntax::Odbc;
    QChar outerQuote;       // the brace or quote of the value the pair sits in
};

// For every character of a value without its braces or quotes: where it starts in the text and how
// many characters it takes there (two for a doubled closing character).
std::vector<std::pair<qsizetype, qsizetype>> InnerToOuter(const ConnPair& pair, const QString& text)
{
    std::vector<std::pair<qsizetype, qsizetype>> map;
    if (pair.quote.isNull()) {
        for (qsizetype i = 0; i < pair.valueLength; ++i)
            map.emplace_back(pair.valuePos + i, 1);
        return map;
    }
    const QChar closer = pair.quote == u'{' ? QChar(u'}') : pair.quote;
    const qsizetype end = pair.valuePos + pair.valueLength;
    for (qsizetype i = pair.valuePos + 1; i < end; ++i) {
        if (text[i] == closer) {
            if (i + 1 < end && text[i + 1] == closer) {
                map.emplace_back(i, 2);
                ++i;
                continue;
            }
            // The closing one. What follows it up to the ';' the tolerant reading keeps in the value.
            for (++i; i < end; ++i)
                map.emplace_back(i, 1);
            break;
        }
        map.emplace_back(i, 1);
    }
    return map;
}

void Add(std::vector<Secret>& secrets, std::map<std::pair<QString, QString>, int>& counts, Secret secret)
{
    secret.occurrence = counts[{secret.context, secret.key}]++;
    secrets.push_back(std::move(secret));
}

std::vector<Secret> FindSecrets(const QString& text, std::optional<ConnSyntax> forced = std::nullopt)
{
    const ParsedConnString parsed =
        forced ? ParsedConnString{*forced, ParseTolerant(text, *forced)} : ParseConnectionStringTolerant(text);
    std::vector<Secret> secrets;
    std::map<std::pair<QString, QString>, int> counts;
    int nested = 0;
    for (const ConnPair& pair : parsed.pairs) {
        const QString key = NormalizedKey(pair.key);
        if (IsPasswordKey(key)) {
            Add(secrets, counts, {QString(), key, 0, pair.value, pair.valuePos, pair.valueLength, parsed.syntax, QChar()});
            continue;
        }
        // An ODBC string inside an ADO one. Looked into in ODBC text too: masking errs on the safe side.
        if (key != u"extended properties")
            continue;
        const QString context = QStringLiteral("%1#%2").arg(key).arg(nested++);
        const auto map = InnerToOuter(pair, text);
        for (const ConnPair& inner : ParseTolerant(pair.value, ConnSyntax::Odbc)) {
            if (!IsPasswordKey(inner.key) || inner.valuePos + inner.valueLength > qsizetype(map.size()))
                continue;
            qsizetype pos = inner.valuePos < qsizetype(map.size()) ? map[inner.valuePos].first : pair.valuePos;
            qsizetype length = 0;
            if (inner.valueLength > 0) {
                const auto& last = map[inner.valuePos + inner.valueLength - 1];
                length = last.first + last.second - pos;
            }
            Add(secrets, counts,
                {context, NormalizedKey(inner.key), 0, inner.value, pos, length, ConnSyntax::Odbc, pair.quote});
        }
    }
    return secrets;
}

QString Encode(const QString& value, ConnSyntax syntax, QChar outerQuote)
{
    QString encoded = syntax == ConnSyntax::Odbc ? QuoteOdbcValue(value) : QuoteAdoValue(value);
    const QChar closer = outerQuote == u'{' ? QChar(u'}') : outerQuote;
    if (!closer.isNull())
        encoded.replace(closer, QString(2, closer));
    return encoded;
}

void ByPositionDescending(std::vector<Secret>& secrets)
{
    std::sort(secrets.begin(), secrets.end(), [](const Secret& a, const Secret& b) { return a.pos > b.pos; });
}

void Collect(QStringList& values, const QString& text, std::optional<ConnSyntax> syntax)
{
    for (const Secret& secret : FindSecrets(text, syntax)) {
        values << secret.value << text.mid(secret.pos, secret.length);
    }
}

} // namespace

QString MaskPasswords(const QString& text)
{
    try {
        std::vector<Secret> secrets = FindSecrets(text);
        ByPositionDescending(secrets);
        QString masked = text;
        for (const Secret& secret : secrets)
            if (!secret.value.isEmpty() && secret.length > 0)
                masked.replace(secret.pos, secret.length, kPasswordMask);
        return masked;
    } catch (...) {
        return text;
    }
}

QString RestorePasswords(const QString& shown, const QString& previousReal)
{
    try {
        // Nothing edited: the real text as it was, however odd its syntax.
        if (shown == MaskPasswords(previousReal))
            return previousReal;
        std::vector<Secret> secrets = FindSecrets(shown);
        const std::vector<Secret> previous = FindSecrets(previousReal);
        ByPositionDescending(secrets);
        QString restored = shown;
        for (const Secret& secret : secrets) {
            if (secret.value != kPasswordMask)
                continue;
            const auto real = std::find_if(previous.begin(), previous.end(), [&](const Secret& p) {
                return p.context == secret.context && p.key == secret.key && p.occurrence == secret.occurrence;
            });
            if (real == previous.end())
                continue;
            // Written as before where it sits the same way; re-quoted where the syntax around it changed.
            const QString replacement = real->syntax == secret.syntax && real->outerQuote == secret.outerQuote
                                            ? previousReal.mid(real->pos, real->length)
                                            : Encode(real->value, secret.syntax, secret.outerQuote);
            restored.replace(secret.pos, secret.length, replacement);
        }
        return restored;
    } catch (...) {
        return shown;
    }
}

QString ScrubSecrets(const QString& message, const QString& connectionString)
{
    try {
        QStringList values;
        Collect(values, connectionString, ConnSyntax::Odbc);
        Collect(values, connectionString, ConnSyntax::Ado);
        static const QRegularExpression fileName(QStringLiteral("(?:^|;)\\s*file\\s+name\\s*=\\s*([^;]*)"),
                                                 QRegularExpression::CaseInsensitiveOption);
        // The data link file named, and those it names in turn, as deep as the translation follows them.
        QString names = connectionString;
        for (int depth = 0; depth <= kMaxDataLinkNesting; ++depth) {
            const QRegularExpressionMatch match = fileName.match(names);
            if (!match.hasMatch())
                break;
            try {
                QString path = match.captured(1).trimmed();
                if (path.size() >= 2 && (path.front() == u'"' || path.front() == u'\'') && path.back() == path.front())
                    path = path.mid(1, path.size() - 2);
                const DataLink link = ReadDataLinkFile(path);
                // A file DSN is ODBC whatever its keywords look like; the translation hands it on as such.
                if (link.kind == DataLinkKind::FileDsn) {
                    Collect(values, link.text, ConnSyntax::Odbc);
                    break;
                }
                Collect(values, link.text, std::nullopt);
                names = link.text;
            } catch (...) {
                break;
            }
        }
        values.removeAll(QString());
        values.removeDuplicates();
        // Longest first, so that a password containing another is replaced whole.
        std::sort(values.begin(), values.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
        QString scrubbed = message;
        for (const QString& value : values)
            scrubbed.replace(value, kPasswordMask);
        return scrubbed;
    } catch (...) {
        return message;
    }
}
