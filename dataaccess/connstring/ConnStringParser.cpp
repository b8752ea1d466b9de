#include "ConnStringParser.h"

#include <QRegularExpression>

#include <optional>

namespace {

constexpr qsizetype kMaxKeyShown = 40;

bool IsBlank(QChar c)
{
    return c.isSpace();
}

QString Shown(QStringView key)
{
    if (key.size() <= kMaxKeyShown)
        return key.toString();
    return key.left(kMaxKeyShown).toString() + QStringLiteral("...");
}

QString Position(qsizetype index)
{
    return QString::number(index + 1);
}

bool OpensValue(QChar c, ConnSyntax syntax)
{
    if (syntax == ConnSyntax::Odbc)
        return c == u'{';
    return c == u'\'' || c == u'"';
}

QChar Closer(QChar opener)
{
    return opener == u'{' ? QChar(u'}') : opener;
}

qsizetype TrimmedEnd(QStringView text, qsizetype from, qsizetype to)
{
    while (to > from && IsBlank(text[to - 1]))
        --to;
    return to;
}

// A segment that is not a proper pair: an error, or in tolerant mode part of the previous value.
void Malformed(std::vector<ConnPair>& pairs, QStringView text, qsizetype segmentEnd, qsizetype contentEnd, bool tolerant,
               const QString& message)
{
    if (!tolerant)
        throw EConnectionString(message);
    if (pairs.empty())
        return;
    ConnPair& previous = pairs.back();
    previous.valueLength = contentEnd - previous.valuePos;
    previous.value = text.mid(previous.valuePos, previous.valueLength).toString();
    previous.quote = QChar(); // the value is now the raw text, quotes and all
    previous.end = segmentEnd;
}

std::vector<ConnPair> Parse(QStringView text, ConnSyntax syntax, bool tolerant)
{
    std::vector<ConnPair> pairs;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype begin = i;
        qsizetype j = i;
        while (j < n && IsBlank(text[j]))
            ++j;
        if (j == n)
            break;
        if (text[j] == u';') {
            i = j + 1;
            continue;
        }

        qsizetype k = j;
        while (k < n && text[k] != u'=' && text[k] != u';')
            ++k;
        if (k == n || text[k] == u';') {
            const qsizetype contentEnd = TrimmedEnd(text, j, k);
            QString message;
            if (!pairs.empty() && (IsPasswordKey(pairs.back().key) ||
                                   NormalizedKey(pairs.back().key) == u"extended properties")) {
                // The text is most likely the rest of a password (or of an ODBC string, which may end in
                // one): do not repeat it.
                message = QStringLiteral("Expected '=' at position %1, after the value of \"%2\": a value that "
                                         "contains ';' must be enclosed in %3.")
                              .arg(Position(j), Shown(pairs.back().key),
                                   syntax == ConnSyntax::Odbc ? QStringLiteral("{...}") : QStringLiteral("quotes"));
            } else {
                message = QStringLiteral("Expected '=' after \"%1\" at position %2.")
                              .arg(Shown(text.mid(j, contentEnd - j)), Position(j));
            }
            Malformed(pairs, text, k, contentEnd, tolerant, message);
            i = k + 1;
            continue;
        }

        ConnPair pair;
        pair.begin = begin;
        pair.keyPos = j;
        pair.keyLength = TrimmedEnd(text, j, k) - j;
        pair.key = text.mid(pair.keyPos, pair.keyLength).toString();
        if (pair.keyLength == 0 && !tolerant)
            throw EConnectionString(QStringLiteral("Missing keyword before '=' at position %1.").arg(Position(k)));

        qsizetype v = k + 1;
        while (v < n && text[v] != u';' && IsBlank(text[v]))
            ++v;
        pair.valuePos = v;

        if (v < n && OpensValue(text[v], syntax)) {
            const QChar opener = text[v];
            const QChar closer = Closer(opener);
            pair.quote = opener;
            QString value;
            qsizetype p = v + 1;
            bool closed = false;
            while (p < n) {
                if (text[p] == closer) {
                    if (p + 1 < n && text[p + 1] == closer) {
                        value += closer;
                        p += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                value += text[p];
                ++p;
            }
            if (!closed) {
                if (!tolerant) {
                    if (syntax == ConnSyntax::Odbc)
                        throw EConnectionString(
                            QStringLiteral("The value of \"%1\" opened with '{' at position %2 is not closed with '}'.")
                                .arg(Shown(pair.key), Position(v)));
                    throw EConnectionString(
                        QStringLiteral("The value of \"%1\" opened with a quote (%2) at position %3 has no closing quote.")
                            .arg(Shown(pair.key), QString(opener), Position(v)));
                }
                pair.value = value;
                pair.valueLength = TrimmedEnd(text, v, n) - v;
                pair.end = n;
                if (pair.keyLength > 0)
                    pairs.push_back(pair);
                break;
            }
            qsizetype q = p + 1;
            while (q < n && text[q] != u';' && IsBlank(text[q]))
                ++q;
            if (q < n && text[q] != u';') {
                if (!tolerant)
                    throw EConnectionString(
                        QStringLiteral("Unexpected text at position %1 after the closing %2 of the value of \"%3\".")
                            .arg(Position(q),
                                 syntax == ConnSyntax::Odbc ? QStringLiteral("'}'") : QStringLiteral("quote"),
                                 Shown(pair.key)));
                qsizetype e = q;
                while (e < n && text[e] != u';')
                    ++e;
                pair.valueLength = TrimmedEnd(text, v, e) - v;
                pair.value = value + text.mid(p + 1, v + pair.valueLength - p - 1).toString();
                q = e;
            } else {
                pair.valueLength = p + 1 - v;
                pair.value = value;
            }
            pair.end = q;
        } else {
            qsizetype e = v;
            while (e < n && text[e] != u';')
                ++e;
            pair.valueLength = TrimmedEnd(text, v, e) - v;
            pair.value = text.mid(v, pair.valueLength).toString();
            pair.end = e;
        }

        if (pair.keyLength == 0) {
            Malformed(pairs, text, pair.end, pair.valuePos + pair.valueLength, tolerant,
                      QStringLiteral("Missing keyword before '=' at position %1.").arg(Position(k)));
        } else {
            pairs.push_back(pair);
        }
        i = pair.end + 1;
    }
    return pairs;
}

bool HasAdoMarker(const std::vector<ConnPair>& pairs)
{
    return FindFirst(pairs, u"provider") || FindFirst(pairs, u"file name");
}

bool UsesBraces(const std::vector<ConnPair>& pairs)
{
    for (const ConnPair& pair : pairs)
        if (pair.quote == u'{')
            return true;
    return false;
}

// A Provider or File Name keyword at the start of some segment, whatever the rest looks like.
bool LooksLikeAdo(const QString& text)
{
    static const QRegularExpression marker(QStringLiteral("(^|;)\\s*(provider|file\\s+name)\\s*="),
                                           QRegularExpression::CaseInsensitiveOption);
    return marker.match(text).hasMatch();
}

bool NeedsEnclosing(const QString& value)
{
    return !value.isEmpty() && (value.contains(u';') || IsBlank(value.front()) || IsBlank(value.back()));
}

} // namespace

std::vector<ConnPair> ParseOdbc(const QString& text)
{
    return Parse(text, ConnSyntax::Odbc, false);
}

std::vector<ConnPair> ParseAdo(const QString& text)
{
    return Parse(text, ConnSyntax::Ado, false);
}

std::vector<ConnPair> ParseTolerant(const QString& text, ConnSyntax syntax)
{
    return Parse(text, syntax, true);
}

ParsedConnString ParseConnectionString(const QString& text)
{
    std::optional<std::vector<ConnPair>> odbc;
    std::optional<std::vector<ConnPair>> ado;
    std::optional<EConnectionString> odbcError;
    std::optional<EConnectionString> adoError;
    try {
        odbc = ParseOdbc(text);
    } catch (const EConnectionString& e) {
        odbcError = e;
    }
    try {
        ado = ParseAdo(text);
    } catch (const EConnectionString& e) {
        adoError = e;
    }

    if (odbc && !HasAdoMarker(*odbc) && (UsesBraces(*odbc) || !ado || !HasAdoMarker(*ado)))
        return {ConnSyntax::Odbc, std::move(*odbc)};
    if (ado && HasAdoMarker(*ado))
        return {ConnSyntax::Ado, std::move(*ado)};
    if (ado && odbc) // "Provider=" only inside a quoted ADO value: the quotes are what the user meant
        return {ConnSyntax::Ado, std::move(*ado)};
    if (odbc) // it names a provider, so it is ADO, but not well-formed ADO
        throw *adoError;
    if (!ado && LooksLikeAdo(text))
        throw *adoError;
    throw *odbcError;
}

ParsedConnString ParseConnectionStringTolerant(const QString& text)
{
    try {
        return ParseConnectionString(text);
    } catch (const EConnectionString&) {
    }
    const ConnSyntax syntax = LooksLikeAdo(text) ? ConnSyntax::Ado : ConnSyntax::Odbc;
    return {syntax, ParseTolerant(text, syntax)};
}

QString QuoteOdbcValue(const QString& value)
{
    if (!NeedsEnclosing(value) && !value.startsWith(u'{'))
        return value;
    QString quoted = value;
    quoted.replace(u'}', QStringLiteral("}}"));
    return u'{' + quoted + u'}';
}

QString QuoteAdoValue(const QString& value)
{
    if (!NeedsEnclosing(value) && !value.startsWith(u'\'') && !value.startsWith(u'"'))
        return value;
    const QChar quote = value.contains(u'"') && !value.contains(u'\'') ? QChar(u'\'') : QChar(u'"');
    QString quoted = value;
    quoted.replace(quote, QString(2, quote));
    return quote + quoted + quote;
}

QString JoinPairs(const std::vector<std::pair<QString, QString>>& pairs, ConnSyntax syntax)
{
    QStringList parts;
    for (const auto& [key, value] : pairs)
        parts << key + u'=' + (syntax == ConnSyntax::Odbc ? QuoteOdbcValue(value) : QuoteAdoValue(value));
    return parts.join(u';');
}

QString NormalizedKey(QStringView key)
{
    return key.toString().simplified().toLower();
}

bool IsPasswordKey(QStringView key)
{
    const QString k = NormalizedKey(key);
    return k.endsWith(u"password") || k.endsWith(u"pwd") || k.endsWith(u"passwd") || k.endsWith(u"secret");
}

const ConnPair* FindFirst(const std::vector<ConnPair>& pairs, QStringView key)
{
    const QString wanted = NormalizedKey(key);
    for (const ConnPair& pair : pairs)
        if (NormalizedKey(pair.key) == wanted)
            return &pair;
    return nullptr;
}

const ConnPair* FindLast(const std::vector<ConnPair>& pairs, QStringView key)
{
    const QString wanted = NormalizedKey(key);
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
        if (NormalizedKey(it->key) == wanted)
            return &*it;
    return nullptr;
}
