/*
 * Checks the connection string code against arbitrary input by properties that must hold for any
 * text, rather than by expected results. CheckConnectionString decodes the bytes and passes them
 * to CheckConnectionText, which reads the text strictly and tolerantly in both syntaxes. Those
 * readings are then the yardstick for joining, quoting, setting the database, translating,
 * masking, restoring and scrubbing. The order matters: later error messages are matched against
 * the strict parsers' errors, and the passwords found in the translation feed the scrubbing check.
 * SecretsOf tells the masking, scrubbing and message checks where the passwords lie, and broken
 * properties are gathered in one Report.
 */
#include "PropertySupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

namespace fuzz {

namespace {

using KeyValues = std::vector<std::pair<QString, QString>>;

// Dropping positions and quotes lets two differently written texts be compared by what they say.
// Order and duplicates still count, since the result is a list and not a map.
KeyValues KeyValuesOf(const std::vector<ConnPair>& pairs)
{
    KeyValues result;
    for (const ConnPair& pair : pairs)
        result.emplace_back(pair.key, pair.value);
    return result;
}

std::string ShowPairs(const KeyValues& pairs)
{
    std::string out = "[";
    // The opening bracket alone makes the size 1, so the comma is left out before the first pair
    // and written before the later ones.
    for (const auto& [key, value] : pairs)
        out += (out.size() > 1 ? ", " : "") + Show(key) + "=" + Show(value);
    return out + "]";
}

const char* Name(ConnSyntax syntax)
{
    return syntax == ConnSyntax::Odbc ? "ODBC" : "ADO";
}

std::vector<ConnPair> Parse(const QString& text, ConnSyntax syntax)
{
    return syntax == ConnSyntax::Odbc ? ParseOdbc(text) : ParseAdo(text);
}

QString Quote(const QString& value, ConnSyntax syntax)
{
    return syntax == ConnSyntax::Odbc ? QuoteOdbcValue(value) : QuoteAdoValue(value);
}

// The positions of every pair lie in order inside the text, and key and (unquoted) value are the text
// found there. The masking code replaces text by these positions.
void CheckSpans(const QString& text, const std::vector<ConnPair>& pairs, ConnSyntax syntax, bool tolerant,
                const std::string& what, Report& report)
{
    const qsizetype n = text.size();
    // Starting at -1 lets the first pair begin at 0. The strict comparison below then leaves room
    // for the separator: in "a=1;b=2" the first pair ends at 3, the position of ';', and the
    // second may begin at 4 at the earliest.
    qsizetype previousEnd = -1;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const ConnPair& p = pairs[i];
        const std::string where = what + ", pair " + std::to_string(i) + " " + Show(p.key) + ": ";
        // The strict '<' between the key's end and the value leaves at least one character for
        // '='. A key must not be empty, but a value may be.
        const bool inOrder = previousEnd < p.begin && p.begin <= p.keyPos && p.keyLength > 0 &&
                             p.keyPos + p.keyLength < p.valuePos && p.valueLength >= 0 &&
                             p.valuePos + p.valueLength <= p.end && p.end <= n;
        // Set even for a pair that fails, so that the next one is measured against its direct
        // neighbour.
        previousEnd = p.end;
        if (!inOrder) {
            report.Fail(where + "positions out of order or outside the text (begin " + std::to_string(p.begin) +
                        ", key " + std::to_string(p.keyPos) + "+" + std::to_string(p.keyLength) + ", value " +
                        std::to_string(p.valuePos) + "+" + std::to_string(p.valueLength) + ", end " +
                        std::to_string(p.end) + ", length " + std::to_string(n) + ")");
            // The checks below index the text by these positions, so they must not run with
            // positions that may lie outside it.
            continue;
        }
        FUZZ_EXPECT(report, text.mid(p.keyPos, p.keyLength) == p.key,
                    where + "the key is not the text at its position");
        FUZZ_EXPECT(report, p.key == p.key.trimmed() && !p.key.contains(u'=') && !p.key.contains(u';'),
                    where + "the key keeps blanks, '=' or ';'");
        // An unquoted value can be compared with the text directly. A quoted one cannot, because
        // its span takes in the quotes and any doubled closing quote while p.value holds the plain
        // characters; there the opening quote is checked instead.
        if (p.quote.isNull()) {
            FUZZ_EXPECT(report, text.mid(p.valuePos, p.valueLength) == p.value,
                        where + "the value is not the text at its position: " + Show(p.value));
        } else {
            const bool opener = syntax == ConnSyntax::Odbc ? p.quote == u'{' : p.quote == u'\'' || p.quote == u'"';
            // The length is tested before text[p.valuePos] is read: a value of length 0 at the end
            // of the text has no character there.
            FUZZ_EXPECT(report, opener && p.valueLength > 0 && text[p.valuePos] == p.quote,
                        where + "the value does not start with its quote");
        }
        // The tolerant reading may end a pair elsewhere, so the separator is demanded of the
        // strict one alone.
        if (!tolerant)
            FUZZ_EXPECT(report, p.end == n || text[p.end] == u';',
                        where + "the pair does not end at ';' or the text's end");
    }
}

// The pairs written with JoinPairs read back as the same pairs: the program builds strings this way.
void CheckJoinReadsBack(const KeyValues& pairs, ConnSyntax syntax, Report& report)
{
    const QString joined = JoinPairs(pairs, syntax);
    const auto again = Call(report, "parsing JoinPairs' text", [&] { return Parse(joined, syntax); });
    if (!again.Ok()) {
        report.Fail(std::string("JoinPairs wrote ") + Name(syntax) + " text that does not parse: " + Show(joined) +
                    (again.error ? ": " + Show(*again.error) : std::string()));
        // Without a parsed value there is nothing to compare, and the check below dereferences it.
        return;
    }
    FUZZ_EXPECT(report, KeyValuesOf(*again.value) == pairs,
                std::string("JoinPairs in ") + Name(syntax) + " syntax " + Show(joined) + " reads back as " +
                    ShowPairs(KeyValuesOf(*again.value)) + ", not " + ShowPairs(pairs));
}

// Any value, quoted for either syntax, reads back as itself.
void CheckQuoting(const QString& value, Report& report)
{
    for (ConnSyntax syntax : {ConnSyntax::Odbc, ConnSyntax::Ado}) {
        // A single pair with a known key shows whether the quoting holds the value in. If "a;b=c"
        // were written bare, the text would read as two pairs and the size test would fail.
        const QString text = QStringLiteral("k=") + Quote(value, syntax);
        const auto parsed = Call(report, "parsing a quoted value", [&] { return Parse(text, syntax); });
        const bool same = parsed.Ok() && parsed.value->size() == 1 && parsed.value->front().key == u"k" &&
                          parsed.value->front().value == value;
        FUZZ_EXPECT(report, same,
                    std::string("the ") + Name(syntax) + " quoting " + Show(text) + " does not read back as " +
                        Show(value));
    }
}

// Both spellings count as the database keyword, so a text with "Db" must not keep it beside the
// new "Database".
bool IsDatabaseKey(const QString& key)
{
    const QString k = NormalizedKey(key);
    return k == u"database" || k == u"db";
}

// WithDatabase leaves exactly one Database keyword with exactly the value asked for, and every other pair
// as it was: the program connects to the database it is about to list or drop through it.
void CheckWithDatabase(const QString& text, const Outcome<std::vector<ConnPair>>& odbc, Report& report)
{
    // The fixed names aim at the quoting: one would add a Server pair if written bare, others hold
    // braces or outer blanks. The null string stands for the empty name; Qt compares null and
    // empty strings as equal, so it matches an empty value read back.
    QStringList databases = {QStringLiteral("master"),
                             QStringLiteral("a;Server=jiny"),
                             QStringLiteral("{x}}y"),
                             QStringLiteral(" mezera "),
                             QStringLiteral("}"),
                             QString(),
                             QString::fromUtf8("Účetnictví")};
    // The last value of the input joins the list, so that the fuzzer also shapes the database name
    // and not just the text around it.
    if (odbc.Ok() && !odbc.value->empty())
        databases << odbc.value->back().value;
    for (const QString& database : databases) {
        const auto result = Call(report, "WithDatabase", [&] { return WithDatabase(text, database); });
        // Text that the ODBC parser rejects must be rejected here too; adding a keyword to it
        // could otherwise give a string that means something else.
        if (!odbc.Ok()) {
            FUZZ_EXPECT(report, !result.Ok(), "WithDatabase accepted text that is not well-formed ODBC");
            continue;
        }
        if (!result.Ok()) {
            if (result.error)
                report.Fail("WithDatabase failed on well-formed ODBC: " + Show(*result.error));
            continue;
        }
        const auto reread = Call(report, "parsing WithDatabase's text", [&] { return ParseOdbc(*result.value); });
        if (!reread.Ok()) {
            report.Fail("WithDatabase(" + Show(database) +
                        ") wrote text that is not well-formed ODBC: " + Show(*result.value));
            continue;
        }
        // The pairs are split into database values and the rest on both sides. For
        // "Server=a;Db=x;UID=b" and the name "master", values must be just "master", while before
        // and after must both be Server=a, UID=b in that order.
        KeyValues before, after;
        QStringList values;
        for (const ConnPair& pair : *odbc.value)
            if (!IsDatabaseKey(pair.key))
                before.emplace_back(pair.key, pair.value);
        for (const ConnPair& pair : *reread.value) {
            if (IsDatabaseKey(pair.key))
                values << pair.value;
            else
                after.emplace_back(pair.key, pair.value);
        }
        // Comparing with a one-element list catches a missing keyword, a repeated one and a wrong
        // value at once.
        FUZZ_EXPECT(report, values == QStringList{database},
                    "WithDatabase(" + Show(database) + ") gives the databases " + Show(values.join(u'|')) + " in " +
                        Show(*result.value));
        FUZZ_EXPECT(report, after == before,
                    "WithDatabase(" + Show(database) + ") changed the other pairs: " + ShowPairs(before) + " became " +
                        ShowPairs(after));
    }
}

bool IsSqlServerProvider(const QString& value)
{
    // Strips a version suffix from the provider's name, so "SQLOLEDB.1" becomes "sqloledb" after
    // lowering. A number without a dot stays, which is why names such as "sqlncli11" have entries
    // of their own.
    static const QRegularExpression version(QStringLiteral("\\.\\d+$"));
    static const QStringList names = {QStringLiteral("sqloledb"),   QStringLiteral("sqlncli"),
                                      QStringLiteral("sqlncli10"),  QStringLiteral("sqlncli11"),
                                      QStringLiteral("msoledbsql"), QStringLiteral("msoledbsql19")};
    return names.contains(value.trimmed().remove(version).toLower());
}

// The position in the string decides, not the order of the keys asked for: "Database=a;Initial
// Catalog=b" gives the second pair. The result points into the given vector, so it is valid only
// while that vector lives unchanged; it is null when no key matches.
const ConnPair* LastOf(const std::vector<ConnPair>& pairs, std::initializer_list<const char16_t*> keys)
{
    const ConnPair* last = nullptr;
    for (const ConnPair& pair : pairs)
        for (const char16_t* key : keys)
            if (NormalizedKey(pair.key) == QStringView(key))
                last = &pair;
    return last;
}

// An ADO string for a SQL Server provider becomes one for FreeTDS (the only SQL Server driver in the
// list) that names the server and the database the ADO string names last, each once.
void CheckSqlServerTranslation(const ParsedConnString& parsed, const QString& odbc, const std::vector<ConnPair>& out,
                               Report& report)
{
    const ConnPair* provider = FindLast(parsed.pairs, u"provider");
    // The rules below hold just for an ADO string that names a known SQL Server provider itself.
    // With a "file name" keyword the settings may come from a file, so such a string is passed
    // over.
    if (parsed.syntax != ConnSyntax::Ado || FindLast(parsed.pairs, u"file name") || !provider ||
        !IsSqlServerProvider(provider->value))
        return;
    const std::string where = "the SQL Server translation " + Show(odbc) + ": ";
    // Normalized keys are compared, so that two spellings of the same keyword count as a repeat.
    QStringList keys;
    for (const ConnPair& pair : out) {
        FUZZ_EXPECT(report, !keys.contains(NormalizedKey(pair.key)), where + "repeats " + Show(pair.key));
        keys << NormalizedKey(pair.key);
    }
    const ConnPair* driver = FindFirst(out, u"driver");
    FUZZ_EXPECT(report, driver && driver->value == u"FreeTDS", where + "the driver is not FreeTDS");

    const ConnPair* database = LastOf(parsed.pairs, {u"initial catalog", u"database"});
    const ConnPair* outDatabase = FindFirst(out, u"database");
    // An empty database value is treated like a missing one: the translation must then carry no
    // database keyword at all, not an empty one.
    if (database && !database->value.isEmpty())
        FUZZ_EXPECT(report, outDatabase && outDatabase->value == database->value,
                    where + "the database is not " + Show(database->value));
    else
        FUZZ_EXPECT(report, !outDatabase, where + "a database the ADO string does not name");

    const ConnPair* server = LastOf(parsed.pairs, {u"data source", u"server", u"address", u"addr", u"network address"});
    // Matches plain host names and dotted addresses such as "db1.local". A server with an
    // instance, a port or a prefix, such as "db1\inst" or "db1,1500", does not match, and neither
    // branch below then checks it.
    static const QRegularExpression hostName(QStringLiteral("^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*$"));
    const ConnPair* outServer = FindFirst(out, u"server");
    const ConnPair* outPort = FindFirst(out, u"port");
    if (server && hostName.match(server->value.trimmed()).hasMatch())
        FUZZ_EXPECT(report,
                    outServer && outServer->value == server->value.trimmed() && outPort && outPort->value == u"1433",
                    where + "the server is not " + Show(server->value.trimmed()) + " on port 1433");
    else if (!server)
        FUZZ_EXPECT(report, outServer && outServer->value == u"127.0.0.1",
                    where + "no server given, but not 127.0.0.1");
}

// Masking: every password the masking reading finds is gone from the masked text. Counted, not searched
// for, so that the same characters elsewhere in the text do not matter: the masked text holds fewer copies
// of the password as written than the text. (One containing '*' could be made anew by the mask.)
void CheckMasked(const QString& text, const QString& masked, Report& report)
{
    const ParsedConnString reading = ParseConnectionStringTolerant(text);
    for (const Secret& secret : SecretsOf(text, reading.pairs)) {
        const QString written = text.mid(secret.pos, secret.length);
        // Skips what cannot be counted: an empty password, one whose place in the text is unknown
        // (position -1), and one with '*' in it.
        if (secret.value.isEmpty() || secret.pos < 0 || written.isEmpty() || written.contains(u'*'))
            continue;
        // In "PWD=ab;UID=ab" the password occurs twice. Masking may leave the copy in UID, so a
        // count of 1 against 2 passes, while 2 against 2 means that the password itself was left.
        FUZZ_EXPECT(report, masked.count(written) < text.count(written),
                    "MaskPasswords left the password " + Show(written) + " in " + Show(masked));
    }
}

// Restoring: a masked text the user changed elsewhere gets the real passwords back.
void CheckRestore(const QString& text, const Outcome<ParsedConnString>& parsed, const QString& masked, Report& report)
{
    FUZZ_EXPECT(report, RestorePasswords(masked, text) == text, "RestorePasswords(MaskPasswords(s), s) is not s");
    if (!parsed.Ok())
        return;
    QString shown = masked;
    // The extra pair needs a separator of its own, or it would run into the last value. "PWD=***"
    // becomes "PWD=***;Zz=1"; a blank text or one already ending in ';' gets none.
    if (!shown.trimmed().isEmpty() && !shown.trimmed().endsWith(u';'))
        shown += u';';
    shown += QStringLiteral("Zz=1");
    const auto maskedParsed =
        Call(report, "ParseConnectionString(masked)", [&] { return ParseConnectionString(masked); });
    const auto shownParsed = Call(report, "ParseConnectionString(shown)", [&] { return ParseConnectionString(shown); });
    // Masking may hide what decided the syntax (a Provider inside a password); then the pairs read otherwise.
    if (!maskedParsed.Ok() || !shownParsed.Ok() || maskedParsed.value->syntax != parsed.value->syntax ||
        shownParsed.value->syntax != parsed.value->syntax)
        return;
    const QString restored = RestorePasswords(shown, text);
    const auto again = Call(report, "ParseConnectionString(restored)", [&] { return ParseConnectionString(restored); });
    // The restored text must read as the original pairs with their real passwords, followed by the
    // pair the user added. Pairs are compared rather than text, since the separator may differ.
    KeyValues expected = KeyValuesOf(parsed.value->pairs);
    expected.emplace_back(QStringLiteral("Zz"), QStringLiteral("1"));
    const bool same =
        again.Ok() && again.value->syntax == parsed.value->syntax && KeyValuesOf(again.value->pairs) == expected;
    FUZZ_EXPECT(report, same,
                "RestorePasswords(" + Show(shown) + ") gives " + Show(restored) + ", which does not read as " +
                    ShowPairs(expected));
}

// Scrubbing: no password of either reading, nor one the translation hands to the driver, survives in a
// message; a message is left alone when the text has no password.
void CheckScrubbed(const QString& text, const QStringList& driverPasswords, Report& report)
{
    QStringList secrets = driverPasswords;
    for (ConnSyntax syntax : {ConnSyntax::Odbc, ConnSyntax::Ado}) {
        for (const Secret& secret : SecretsOf(text, ParseTolerant(text, syntax))) {
            // Both forms are collected because a message can quote either: a password written
            // {a}}b} has the value a}b. One without a known position has just its value.
            secrets << secret.value;
            if (secret.pos >= 0)
                secrets << text.mid(secret.pos, secret.length);
        }
    }
    // A text with "PWD=" yields an empty password. It has to go, or the list would not count as
    // empty in the checks below although there is nothing to hide.
    secrets.removeAll(QString());
    const QString message = QStringLiteral("Připojení selhalo: ") + text;
    const QString scrubbed = ScrubSecrets(message, text);
    for (const QString& secret : secrets)
        if (!secret.contains(u'*'))
            FUZZ_EXPECT(report, !StandsAloneIn(scrubbed, secret),
                        "ScrubSecrets left the password " + Show(secret) + " in " + Show(scrubbed));
    // A value after a password keyword is hidden whatever it is (a driver may quote a DSN's password).
    static const QRegularExpression keyword(QStringLiteral("(?:password|passwd|pwd|secret)[ \\t]*="),
                                            QRegularExpression::CaseInsensitiveOption);
    // The list of secrets is drawn from this text and its translation, not from any file the text
    // may name. With "file" in the text it may therefore be incomplete, and the checks that a
    // message stays unchanged are skipped.
    const bool namesFiles = text.contains(QStringLiteral("file"), Qt::CaseInsensitive);
    if (secrets.isEmpty() && !namesFiles && !message.contains(keyword))
        FUZZ_EXPECT(report, scrubbed == message, "ScrubSecrets changed a message without passwords: " + Show(scrubbed));

    // Each password inside a longer word: the message stays as it is, unless a password (also as unixODBC
    // narrows it to bytes) stands alone in it after all.
    if (secrets.isEmpty() || namesFiles)
        return;
    QStringList words;
    QStringList forms = secrets;
    for (const QString& secret : secrets) {
        // Letters on both sides turn a password such as "abc" into the inner part of the word
        // "ZqabcqZ", which scrubbing must leave whole.
        words << QStringLiteral("Zq") + secret + QStringLiteral("qZ");
        QString narrowed = secret;
        // Keeps the low byte of each UTF-16 unit: 'ž' (U+017E) becomes '~' (0x7E). Such a form can
        // stand alone where the password itself does not.
        for (QChar& c : narrowed)
            c = QChar(char16_t(c.unicode() & 0xff));
        forms << narrowed;
    }
    const QString inWords = QStringLiteral("Slova: ") + words.join(u' ');
    // With '=' in it the message could read as a keyword and its value. A password edged by signs
    // still stands alone between letters, as "!" does in "Zq!qZ". In both cases a change would be
    // right, so nothing is checked.
    if (inWords.contains(u'=') ||
        std::any_of(forms.begin(), forms.end(), [&](const QString& form) { return StandsAloneIn(inWords, form); }))
        return;
    const QString kept = ScrubSecrets(inWords, text);
    FUZZ_EXPECT(report, kept == inWords, "ScrubSecrets cut a longer word: " + Show(kept));
}

} // namespace

std::string Show(const QString& text)
{
    constexpr qsizetype kMaxShown = 400;
    QString shown;
    for (QChar c : text.left(kMaxShown)) {
        const char16_t u = c.unicode();
        if (u == u'"' || u == u'\\')
            shown += u'\\' + QString(c);
        else if (u < 0x20 || u == 0x7f || c.isSurrogate() || c.isNonCharacter())
            shown += QStringLiteral("\\u%1").arg(unsigned(u), 4, 16, QChar(u'0'));
        else
            shown += c;
    }
    if (text.size() > kMaxShown)
        shown += QStringLiteral("...");
    return '"' + shown.toStdString() + '"';
}

// An occurrence counts as part of a longer word only where word characters meet at one of its
// edges. In "xabc abc" the first "abc" touches the 'x', but the second touches nothing, so the
// answer is true. An empty secret gives false, which also keeps the edge lookups within the text.
bool StandsAloneIn(const QString& text, const QString& secret)
{
    if (secret.isEmpty())
        return false;
    // From either half of a surrogate pair the whole code point is judged, so letters outside the
    // Basic Multilingual Plane count as word characters too.
    const auto wordAt = [&](qsizetype i) {
        char32_t c = text[i].unicode();
        if (text[i].isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate())
            c = QChar::surrogateToUcs4(text[i - 1], text[i]);
        else if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
        return c == U'_' || QChar::isLetterOrNumber(c) || QChar::isMark(c);
    };
    // The search moves on by one character, not by the secret's length, so that overlapping
    // occurrences are tried as well.
    for (qsizetype at = text.indexOf(secret); at >= 0; at = text.indexOf(secret, at + 1)) {
        const qsizetype end = at + secret.size();
        const bool touchedBefore = at > 0 && wordAt(at) && wordAt(at - 1);
        const bool touchedAfter = end < text.size() && wordAt(end - 1) && wordAt(end);
        if (!touchedBefore && !touchedAfter)
            return true;
    }
    return false;
}

// Finds passwords given directly and those inside the ODBC string that "extended properties"
// holds. The pairs must come from this same text, as their positions index it. A found span
// includes the quotes of a directly given value; an inner password that cannot be placed gets
// position -1, with the whole outer value as its region.
std::vector<Secret> SecretsOf(const QString& text, const std::vector<ConnPair>& pairs)
{
    std::vector<Secret> secrets;
    for (const ConnPair& pair : pairs) {
        if (IsPasswordKey(pair.key)) {
            secrets.push_back({pair.value, pair.valuePos, pair.valueLength, pair.valuePos, pair.valueLength});
            continue;
        }
        if (NormalizedKey(pair.key) != u"extended properties")
            continue;
        // Where each character of the value is written: a doubled closing quote stands for one, the
        // closing quote itself for none; the tolerant reading keeps text after the closing quote.
        std::vector<std::pair<qsizetype, qsizetype>> from;
        const qsizetype end = pair.valuePos + pair.valueLength;
        if (pair.quote.isNull()) {
            for (qsizetype i = pair.valuePos; i < end; ++i)
                from.emplace_back(i, 1);
        } else {
            const QChar closer = pair.quote == u'{' ? QChar(u'}') : pair.quote;
            bool closed = false;
            for (qsizetype i = pair.valuePos + 1; i < end; ++i) {
                if (!closed && text[i] == closer && i + 1 < end && text[i + 1] == closer) {
                    from.emplace_back(i++, 2);
                } else if (!closed && text[i] == closer) {
                    closed = true;
                } else {
                    from.emplace_back(i, 1);
                }
            }
        }
        // If the count differs from the value's length, the table does not describe this value,
        // and looking up inner positions in it could go wrong or run past its end.
        const bool mapped = qsizetype(from.size()) == pair.value.size();
        for (const ConnPair& inner : ParseTolerant(pair.value, ConnSyntax::Odbc)) {
            if (!IsPasswordKey(inner.key))
                continue;
            Secret secret{inner.value, -1, 0, pair.valuePos, pair.valueLength};
            // An empty inner password has no last character; without the length test the index
            // below could point before its value, or before the table.
            if (mapped && inner.valueLength > 0) {
                const auto& last = from[size_t(inner.valuePos + inner.valueLength - 1)];
                secret.pos = from[size_t(inner.valuePos)].first;
                // The end comes from the last character's start plus its width. For 'PWD=a'''
                // starting at 10, the inner value a' begins at 15 and its last character is
                // (16,2), so the length is 16 + 2 - 15 = 3.
                secret.length = last.first + last.second - secret.pos;
            }
            secrets.push_back(secret);
        }
    }
    return secrets;
}

// Returns the text with its passwords overwritten, so that what is left may be quoted in a
// message. Without a syntax the tolerant reading chooses one itself.
QString OutsidePasswords(const QString& text, std::optional<ConnSyntax> syntax)
{
    QString outside = text;
    // Overwrites character by character and keeps the length, so that the positions of later
    // secrets still fit. The bounds clip a span to the text.
    auto blot = [&](qsizetype pos, qsizetype length) {
        for (qsizetype i = std::max<qsizetype>(pos, 0); i < pos + length && i < outside.size(); ++i)
            outside[i] = QChar(u'\x01');
    };
    const std::vector<ConnPair> pairs =
        syntax ? ParseTolerant(text, *syntax) : ParseConnectionStringTolerant(text).pairs;
    for (const Secret& secret : SecretsOf(text, pairs)) {
        // When the exact place is unknown, the whole outer value is blotted, so that no part of
        // the password can pass for text outside it.
        if (secret.pos >= 0)
            blot(secret.pos, secret.length);
        else
            blot(secret.regionPos, secret.regionLength);
    }
    return outside;
}

// The texts of the data link files a message names (a nested file's error is about its own text), with
// their passwords blotted out.
QString OutsideNamedFiles(const QString& message)
{
    static const QRegularExpression named(QStringLiteral("(?:data link file|file DSN) \"([^\"]+)\""));
    QString outside;
    for (const QRegularExpressionMatch& match : named.globalMatch(message)) {
        try {
            const DataLink link = ReadDataLinkFile(match.captured(1));
            // A file DSN is read as ODBC; for the other kinds the tolerant reading decides on the
            // syntax.
            outside += u'\n' + OutsidePasswords(link.text, link.kind == DataLinkKind::FileDsn
                                                                ? std::optional<ConnSyntax>(ConnSyntax::Odbc)
                                                                : std::nullopt);
        } catch (const EConnectionString&) {
            // A file that cannot be read as a data link may still be quoted in the error, so its
            // raw bytes are read up to the size limit and just the keywords are taken, not the
            // values.
            QFile file(match.captured(1));
            if (file.open(QIODevice::ReadOnly))
                outside += u'\n' + KeywordsOf(file.read(kMaxDataLinkFileSize));
        }
    }
    return outside;
}

// The encoding is not known here, so the bytes are decoded in three ways and the results joined.
// From each line the part before '=' is kept; a line without '=' stays whole, because left() with
// -1 returns the entire string.
QString KeywordsOf(const QByteArray& content)
{
    QStringList keywords;
    for (auto encoding : {QStringConverter::Utf8, QStringConverter::Utf16LE, QStringConverter::Utf16BE}) {
        QStringDecoder decoder(encoding);
        const QString text = decoder.decode(content);
        for (const QString& line : text.split(u'\n'))
            keywords << line.left(line.indexOf(u'='));
    }
    return keywords.join(u'\n');
}

void CheckMessageKeepsSecrets(const QString& message, const QString& outsidePasswords, const char* what, Report& report)
{
    // The marker in a message is a failure only if it could have come from nowhere but a password.
    // An input may also hold it in a key or a plain value, which an error may quote.
    if (message.contains(kMarker, Qt::CaseInsensitive) && !outsidePasswords.contains(kMarker, Qt::CaseInsensitive) &&
        !OutsideNamedFiles(message).contains(kMarker, Qt::CaseInsensitive))
        report.Fail(std::string("the error of ") + what + " quotes a password: " + Show(message));
}

void CheckConnectionText(const QString& text, Report& report)
{
    const QString outside[2] = {OutsidePasswords(text, ConnSyntax::Odbc), OutsidePasswords(text, ConnSyntax::Ado)};
    const QString outsideMasking = OutsidePasswords(text);
    // A message of one syntax's parser is about that reading of the text; any other about the reading the
    // program goes by.
    auto keepsSecrets = [&](const std::optional<QString>& error, const char* what, const QString* odbcError,
                            const QString* adoError) {
        if (!error)
            return;
        // The error's wording tells which reading it came from: if it equals a strict parser's
        // error, that syntax decides what counts as a password. A null pointer means that the
        // parser gave no error or does not apply.
        const QString& reading = odbcError && *error == *odbcError ? outside[0]
                                 : adoError && *error == *adoError ? outside[1]
                                                                   : outsideMasking;
        CheckMessageKeepsSecrets(*error, reading, what, report);
    };

    // The parsers: well-formed pairs, or an EConnectionString.
    Outcome<std::vector<ConnPair>> strict[2];
    for (ConnSyntax syntax : {ConnSyntax::Odbc, ConnSyntax::Ado}) {
        const int i = syntax == ConnSyntax::Odbc ? 0 : 1;
        strict[i] =
            Call(report, syntax == ConnSyntax::Odbc ? "ParseOdbc" : "ParseAdo", [&] { return Parse(text, syntax); });
        if (strict[i].error)
            CheckMessageKeepsSecrets(*strict[i].error, outside[i], Name(syntax), report);
        if (strict[i].Ok()) {
            CheckSpans(text, *strict[i].value, syntax, false, std::string("the strict ") + Name(syntax) + " reading",
                       report);
            CheckJoinReadsBack(KeyValuesOf(*strict[i].value), syntax, report);
        }
        const auto tolerant = Call(report, "ParseTolerant", [&] { return ParseTolerant(text, syntax); });
        FUZZ_EXPECT(report, tolerant.Ok(), "ParseTolerant threw");
        if (tolerant.Ok()) {
            CheckSpans(text, *tolerant.value, syntax, true, std::string("the tolerant ") + Name(syntax) + " reading",
                       report);
            // Tolerance may change the reading of malformed text only; where the strict parser
            // succeeds, both must find the same pairs.
            if (strict[i].Ok())
                FUZZ_EXPECT(report, KeyValuesOf(*tolerant.value) == KeyValuesOf(*strict[i].value),
                            std::string("the tolerant ") + Name(syntax) + " reading differs from the strict one");
        }
    }
    const Outcome<std::vector<ConnPair>>& odbc = strict[0];
    // These point into strict, which must not be changed while they are in use.
    const QString* odbcError = strict[0].error ? &*strict[0].error : nullptr;
    const QString* adoError = strict[1].error ? &*strict[1].error : nullptr;

    const auto parsed = Call(report, "ParseConnectionString", [&] { return ParseConnectionString(text); });
    keepsSecrets(parsed.error, "ParseConnectionString", odbcError, adoError);
    if (parsed.Ok()) {
        const int i = parsed.value->syntax == ConnSyntax::Odbc ? 0 : 1;
        FUZZ_EXPECT(report, strict[i].Ok() && KeyValuesOf(*strict[i].value) == KeyValuesOf(parsed.value->pairs),
                    "ParseConnectionString's pairs are not those of its syntax's parser");
        const auto tolerant =
            Call(report, "ParseConnectionStringTolerant", [&] { return ParseConnectionStringTolerant(text); });
        FUZZ_EXPECT(report,
                    tolerant.Ok() && tolerant.value->syntax == parsed.value->syntax &&
                        KeyValuesOf(tolerant.value->pairs) == KeyValuesOf(parsed.value->pairs),
                    "ParseConnectionStringTolerant reads well-formed text otherwise than ParseConnectionString");
    } else {
        // A failure is acceptable when at least one syntax cannot read the text; if both can,
        // whichever one is chosen should have worked.
        FUZZ_EXPECT(report, !(strict[0].Ok() && strict[1].Ok()),
                    "ParseConnectionString failed though both parsers succeed");
        FUZZ_EXPECT(
            report,
            Call(report, "ParseConnectionStringTolerant", [&] { return ParseConnectionStringTolerant(text); }).Ok(),
            "ParseConnectionStringTolerant threw");
    }

    CheckQuoting(text, report);
    CheckWithDatabase(text, odbc, report);
    // A rejected text must not leak its password through this error either. No ADO error is
    // passed, since WithDatabase is held to the ODBC reading.
    if (!odbc.Ok())
        keepsSecrets(Call(report, "WithDatabase", [&] { return WithDatabase(text, QStringLiteral("master")); }).error,
                     "WithDatabase", odbcError, nullptr);

    // The translation: an EConnectionString, or well-formed ODBC for the driver manager.
    const auto translated = Call(report, "ToOdbcConnectionString",
                                 [&] { return ToOdbcConnectionString(text, [] { return FixedDrivers(); }); });
    keepsSecrets(translated.error, "ToOdbcConnectionString", odbcError, adoError);
    QStringList driverPasswords;
    // A blank translation has no pairs to check, and driverPasswords then stays empty.
    if (translated.Ok() && !translated.value->trimmed().isEmpty()) {
        const auto out = Call(report, "parsing the translation", [&] { return ParseOdbc(*translated.value); });
        if (!out.Ok()) {
            report.Fail("ToOdbcConnectionString gave text that is not well-formed ODBC: " + Show(*translated.value));
        } else {
            if (parsed.Ok())
                CheckSqlServerTranslation(*parsed.value, *translated.value, *out.value, report);
            // The driver may receive a password that neither reading of the text shows in this
            // form, so these are handed on to CheckScrubbed.
            for (const ConnPair& pair : *out.value)
                if (IsPasswordKey(pair.key))
                    driverPasswords << pair.value;
            // Text that is already ODBC must pass through character for character, not merely with
            // equal pairs.
            if (parsed.Ok() && parsed.value->syntax == ConnSyntax::Odbc)
                FUZZ_EXPECT(report, *translated.value == text, "ToOdbcConnectionString changed an ODBC string");
        }
    }

    // Masking for display, restoring, scrubbing messages.
    const QString masked = MaskPasswords(text);
    CheckMasked(text, masked, report);
    CheckRestore(text, parsed, masked, report);
    CheckScrubbed(text, driverPasswords, report);
}

Violations CheckConnectionString(const uint8_t* data, size_t size)
{
    Report report;
    // Any bytes make a usable input: fromUtf8 puts U+FFFD for invalid sequences, and passing the
    // size keeps zero bytes inside the text instead of ending it there.
    CheckConnectionText(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)), report);
    return report.List();
}

} // namespace fuzz
