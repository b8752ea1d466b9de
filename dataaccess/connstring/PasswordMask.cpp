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

// Where a password is hidden in a message.
struct Span {
    qsizetype begin = 0;
    qsizetype end = 0;
};

// A letter, digit, mark or '_': a character that continues a word.
bool IsWordChar(char32_t c)
{
    return c == U'_' || QChar::isLetterOrNumber(c) || QChar::isMark(c);
}

char32_t CodePointAt(const QString& text, qsizetype i)
{
    if (QChar::isHighSurrogate(text[i].unicode()) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
        return QChar::surrogateToUcs4(text[i], text[i + 1]);
    return text[i].unicode();
}

char32_t CodePointBefore(const QString& text, qsizetype i)
{
    if (text[i - 1].isLowSurrogate() && i >= 2 && text[i - 2].isHighSurrogate())
        return QChar::surrogateToUcs4(text[i - 2], text[i - 1]);
    return text[i - 1].unicode();
}

// The `length` characters at `begin` are no part of a longer word: where they start or end with a word
// character, no word character touches them there.
bool StandsAlone(const QString& text, qsizetype begin, qsizetype length)
{
    const qsizetype end = begin + length;
    if (length <= 0)
        return false;
    if (begin > 0 && IsWordChar(CodePointAt(text, begin)) && IsWordChar(CodePointBefore(text, begin)))
        return false;
    if (end < text.size() && IsWordChar(CodePointBefore(text, end)) && IsWordChar(CodePointAt(text, end)))
        return false;
    return true;
}

QString Narrowed(const QString& text)
{
    QString narrowed = text;
    for (QChar& c : narrowed)
        c = QChar(char16_t(c.unicode() & 0xff));
    return narrowed;
}

// A password keyword and '=' in the message (a driver quoting the connection string): the value after
// it, whatever it is, as one of the known passwords where it starts with one, else as written in a
// connection string: in {...}, '...' or "..." (a doubled closing character inside), or bare up to ';'
// or the end of the line. A password that the string does not hold (one from a DSN) is hidden too.
void AddEchoedValues(std::vector<Span>& spans, const QString& message, const QStringList& longestFirst)
{
    // Scanned by hand: a regular expression here would run on every message, and its compiled form reads
    // memory that valgrind takes for uninitialised.
    const auto isBlank = [](QChar c) { return c == u' ' || c == u'\t'; };
    for (qsizetype eq = message.indexOf(u'='); eq >= 0; eq = message.indexOf(u'=', eq + 1)) {
        qsizetype keyEnd = eq;
        while (keyEnd > 0 && isBlank(message[keyEnd - 1]))
            --keyEnd;
        const QStringView key = QStringView(message).left(keyEnd);
        if (!key.endsWith(u"password", Qt::CaseInsensitive) && !key.endsWith(u"passwd", Qt::CaseInsensitive) &&
            !key.endsWith(u"pwd", Qt::CaseInsensitive) && !key.endsWith(u"secret", Qt::CaseInsensitive))
            continue;
        qsizetype begin = eq + 1;
        while (begin < message.size() && isBlank(message[begin]))
            ++begin;
        if (begin >= message.size())
            continue;
        const auto known = std::find_if(longestFirst.begin(), longestFirst.end(), [&](const QString& value) {
            return QStringView(message).mid(begin).startsWith(value) && StandsAlone(message, begin, value.size());
        });
        if (known != longestFirst.end()) {
            spans.push_back({begin, begin + known->size()});
            continue;
        }
        qsizetype end = message.size();
        const QChar first = message[begin];
        if (first == u'{' || first == u'\'' || first == u'"') {
            const QChar closer = first == u'{' ? QChar(u'}') : first;
            for (qsizetype i = begin + 1; i < message.size(); ++i) {
                if (message[i] != closer)
                    continue;
                if (i + 1 < message.size() && message[i + 1] == closer) {
                    ++i;
                    continue;
                }
                end = i + 1;
                break;
            }
        } else {
            for (qsizetype i = begin; i < message.size(); ++i)
                if (message[i] == u';' || message[i] == u'\n' || message[i] == u'\r') {
                    end = i;
                    break;
                }
        }
        if (end > begin)
            spans.push_back({begin, end});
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
        // unixODBC's driver manager quotes the text it read with every UTF-16 unit cut to its low byte
        // ("heslo-ř" comes back as "heslo-Y").
        for (qsizetype i = 0, n = values.size(); i < n; ++i)
            values << Narrowed(values[i]);
        values.removeAll(QString());
        values.removeDuplicates();
        // Longest first, so that a password containing another is replaced whole.
        std::sort(values.begin(), values.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });

        std::vector<Span> spans;
        AddEchoedValues(spans, message, values);
        for (const QString& value : values)
            for (qsizetype at = message.indexOf(value); at >= 0; at = message.indexOf(value, at + 1))
                if (StandsAlone(message, at, value.size()))
                    spans.push_back({at, at + value.size()});
        if (spans.empty())
            return message;
        // Overlapping or touching spans become one mask.
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
        QString scrubbed;
        qsizetype done = 0;
        for (size_t i = 0; i < spans.size();) {
            qsizetype end = spans[i].end;
            const qsizetype begin = spans[i].begin;
            for (++i; i < spans.size() && spans[i].begin <= end; ++i)
                end = std::max(end, spans[i].end);
            scrubbed += QStringView(message).mid(done, begin - done);
            scrubbed += kPasswordMask;
            done = end;
        }
        scrubbed += QStringView(message).mid(done);
        return scrubbed;
    } catch (...) {
        return message;
    }
}
