/*
 * Turns the path of a data link file into a DataLink that OdbcTranslation.cpp can translate. The
 * path is checked first, then the bytes are read up to a size limit, decoded to text, split into
 * lines and handed to the reader for the file's kind. One FileErrors object travels along these
 * steps and words their errors, so it has to learn the kind before a reader runs. The readers
 * return only text, kind and line; the path is filled in at the end.
 */
#include "DataLinkFile.h"

#include "ConnStringParser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>

namespace {

// Builds the exceptions but leaves throwing to the caller, so that "throw fail(...)" shows where
// control ends.
class FileErrors {
public:
    explicit FileErrors(const QString& absolutePath) : name_(u'"' + QDir::toNativeSeparators(absolutePath) + u'"') {}

    void SetFileDsn() { kind_ = QStringLiteral("file DSN"); }

    EConnectionString operator()(const QString& what) const
    {
        // The three texts go into a single arg() call, which replaces in one pass: a "%1" in a
        // file name stays as it is.
        return EConnectionString(QStringLiteral("The %1 %2 %3").arg(kind_, name_, what));
    }
    EConnectionString AtLine(int line, const QString& what) const
    {
        return EConnectionString(QStringLiteral("The %1 %2, line %3: %4").arg(kind_, name_, QString::number(line), what));
    }

private:
    QString name_;
    QString kind_ = QStringLiteral("data link file");
};

bool IsTextCharacter(QChar c)
{
    // Tab and line-break controls pass; NUL, the other controls below 0x20 and DEL mark the data
    // as binary.
    if (c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == u'\v')
        return true;
    return c.unicode() >= 0x20 && c.unicode() != 0x7f && !c.isNonCharacter();
}

// Qt's UTF-16 decoder passes a lone surrogate through; such a text is not UTF-16, and regular
// expressions do not match in it at all.
bool HasUnpairedSurrogate(const QString& text)
{
    // A high surrogate followed by a low one is stepped over as a pair: D83D DE00 passes, while
    // DE00 D83D fails at its first unit.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (text[i].isSurrogate())
            return true;
    }
    return false;
}

QString Decode(const QByteArray& data, const FileErrors& fail)
{
    QStringConverter::Encoding encoding = QStringConverter::Utf8;
    qsizetype skip = 0;
    if (data.startsWith("\xFF\xFE")) {
        encoding = QStringConverter::Utf16LE;
        skip = 2;
    } else if (data.startsWith("\xFE\xFF")) {
        encoding = QStringConverter::Utf16BE;
        skip = 2;
    } else if (data.startsWith("\xEF\xBB\xBF")) {
        skip = 3;
    } else if (data.size() >= 2 && data.size() % 2 == 0 && data[0] != '\0' && data[1] == '\0') {
        // The text "[o" is 5B 00 6F 00 in this encoding: first byte set, second zero. UTF-8 text
        // would need a NUL there, which is refused later anyway.
        encoding = QStringConverter::Utf16LE; // UTF-16 without its byte-order mark
    }
    const QByteArray body = data.mid(skip);
    const bool utf16 = encoding != QStringConverter::Utf8;
    // Stateless makes a character cut off at the end an error instead of keeping it for a next
    // call.
    QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
    // Decoding happens on conversion to QString, so the type must be spelled out here for
    // hasError() to have a result to report.
    QString text = decoder.decode(body);
    if (decoder.hasError() || (utf16 && body.size() % 2 != 0) || (utf16 && HasUnpairedSurrogate(text)))
        throw fail(QStringLiteral("is not a text file: it cannot be decoded as UTF-8 or UTF-16."));
    // Checked after decoding, because the raw bytes of valid UTF-16 contain zeros.
    for (QChar c : text)
        if (!IsTextCharacter(c))
            throw fail(QStringLiteral("is not a text file: it contains binary data."));
    return text;
}

QStringList Lines(const QString& text)
{
    // Empty lines stay in the list, so index + 1 is the line number used in errors.
    QStringList lines = text.split(u'\n');
    for (QString& line : lines)
        if (line.endsWith(u'\r'))
            line.chop(1);
    return lines;
}

bool IsLine(const QString& line, QStringView wanted)
{
    return line.trimmed().compare(wanted, Qt::CaseInsensitive) == 0;
}

DataLink ReadUdl(const QStringList& lines, const FileErrors& fail)
{
    // Checked up front so that a file without the section gets this message, not a complaint about
    // its first line.
    if (std::none_of(lines.begin(), lines.end(), [](const QString& l) { return IsLine(l, u"[oledb]"); }))
        throw fail(QStringLiteral("has no [oledb] section."));
    DataLink link;
    bool inOledb = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QString trimmed = lines[i].trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u';'))
            continue;
        if (!inOledb) {
            if (IsLine(trimmed, u"[oledb]")) {
                inOledb = true;
                continue;
            }
            throw fail.AtLine(i + 1, QStringLiteral("expected the \"[oledb]\" line."));
        }
        // Line numbers start at 1, so a nonzero value means the connection string was already
        // found; a second one is refused rather than silently chosen between.
        if (link.line != 0)
            throw fail.AtLine(i + 1, QStringLiteral("unexpected text after the connection string of line %1.")
                                         .arg(link.line));
        if (trimmed.startsWith(u'['))
            throw fail.AtLine(i + 1, QStringLiteral("expected the connection string, found a section header."));
        // Stored untrimmed, so character positions in the text are those in the file's line.
        link.text = lines[i];
        link.line = i + 1;
    }
    if (link.line == 0)
        throw fail(QStringLiteral("has no connection string after its [oledb] line."));
    return link;
}

// A value the file already encloses in braces is kept as written, anything else is quoted as needed.
QString OdbcValue(const QString& value)
{
    if (value.startsWith(u'{') && value.endsWith(u'}')) {
        // Outer braces alone prove nothing: "{a};b={c}" has them too but holds a second pair.
        // Parsing behind a dummy keyword shows whether it is one value; if not, or if parsing
        // fails, the whole text is quoted below.
        try {
            const auto pairs = ParseOdbc(QStringLiteral("k=") + value);
            if (pairs.size() == 1)
                return value;
        } catch (const EConnectionString&) {
        }
    }
    return QuoteOdbcValue(value);
}

DataLink ReadFileDsn(const QStringList& lines, const FileErrors& fail)
{
    QStringList parts;
    QSet<QString> seen;
    bool inSection = false;
    bool inOdbc = false;
    // Tells a missing [ODBC] section from one without keywords.
    bool foundOdbc = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QString trimmed = lines[i].trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u';') || trimmed.startsWith(u'#'))
            continue;
        if (trimmed.startsWith(u'[')) {
            if (!trimmed.endsWith(u']'))
                throw fail.AtLine(i + 1, QStringLiteral("a section header must end with ']'."));
            inSection = true;
            // Decided anew at each header, so a repeated [ODBC] section adds to the first, with
            // the same set of seen keywords.
            inOdbc = trimmed.mid(1, trimmed.size() - 2).trimmed().compare(u"ODBC", Qt::CaseInsensitive) == 0;
            foundOdbc = foundOdbc || inOdbc;
            continue;
        }
        if (!inSection)
            throw fail.AtLine(i + 1, QStringLiteral("the line is outside any section."));
        if (!inOdbc)
            continue;
        // Only the first '=' separates: "Key=a=b" gives the value "a=b".
        const qsizetype eq = trimmed.indexOf(u'=');
        if (eq < 0)
            throw fail.AtLine(i + 1, QStringLiteral("expected \"keyword=value\", the line has no '='."));
        const QString key = trimmed.left(eq).trimmed();
        if (key.isEmpty())
            throw fail.AtLine(i + 1, QStringLiteral("missing keyword before '='."));
        // Keywords are written to the result unquoted, so a ';' in one would split it into two
        // pairs.
        if (key.contains(u';') || key.contains(u'{') || key.contains(u'}'))
            throw fail.AtLine(i + 1, QStringLiteral("the keyword \"%1\" contains ';', '{' or '}'.").arg(key));
        // As in a connection string, the first occurrence of a keyword counts.
        if (seen.contains(NormalizedKey(key)))
            continue;
        seen.insert(NormalizedKey(key));
        parts << key + u'=' + OdbcValue(trimmed.mid(eq + 1).trimmed());
    }
    if (!foundOdbc)
        throw fail(QStringLiteral("has no [ODBC] section."));
    if (parts.isEmpty())
        throw fail(QStringLiteral("has an empty [ODBC] section."));
    // The line stays 0, as the text is assembled from several lines.
    DataLink link;
    link.kind = DataLinkKind::FileDsn;
    link.text = parts.join(u';');
    return link;
}

} // namespace

DataLink ReadDataLinkFile(const QString& path)
{
    if (path.trimmed().isEmpty())
        throw EConnectionString(QStringLiteral("No data link file is named after \"FILE NAME=\"."));
    const QFileInfo info(path);
    const QString absolute = info.absoluteFilePath();
    // Made, and switched to "file DSN" by extension, before the checks below, so that even "does
    // not exist" names the right kind.
    FileErrors fail(absolute);
    const QString suffix = info.suffix().toLower();
    if (suffix == u"dsn")
        fail.SetFileDsn();

    if (!info.exists())
        throw fail(QStringLiteral("does not exist."));
    // Comes before the isFile() test, which a directory fails too, to give the more precise
    // message.
    if (info.isDir())
        throw fail(QStringLiteral("is a directory."));
    // Opening or reading something like a pipe could block, and its size says nothing about its
    // content.
    if (!info.isFile())
        throw fail(QStringLiteral("is not a regular file."));
    // Refuse a huge file before reading it; read one byte past the limit in case it grows meanwhile.
    if (info.size() > kMaxDataLinkFileSize)
        throw fail(QStringLiteral("is too large (%1 bytes); at most 1 MiB is accepted.").arg(info.size()));
    QFile file(absolute);
    if (!file.open(QIODevice::ReadOnly))
        throw fail(QStringLiteral("cannot be read: %1.").arg(file.errorString()));
    const QByteArray data = file.read(kMaxDataLinkFileSize + 1);
    if (data.size() > kMaxDataLinkFileSize)
        throw fail(QStringLiteral("is too large; at most 1 MiB is accepted."));
    if (data.isEmpty())
        throw fail(QStringLiteral("is empty."));

    const QString text = Decode(data, fail);
    // Catches files of blanks only, or of just a byte-order mark, which are not empty as bytes.
    if (text.trimmed().isEmpty())
        throw fail(QStringLiteral("is empty."));
    const QStringList lines = Lines(text);

    DataLinkKind kind;
    // A known extension settles the kind even if the content disagrees; the reader then reports
    // the missing section. For other extensions an [oledb] line wins over an [odbc] one.
    if (suffix == u"udl") {
        kind = DataLinkKind::Udl;
    } else if (suffix == u"dsn") {
        kind = DataLinkKind::FileDsn;
    } else if (std::any_of(lines.begin(), lines.end(), [](const QString& l) { return IsLine(l, u"[oledb]"); })) {
        kind = DataLinkKind::Udl;
    } else if (std::any_of(lines.begin(), lines.end(), [](const QString& l) { return IsLine(l, u"[odbc]"); })) {
        kind = DataLinkKind::FileDsn;
        fail.SetFileDsn();
    } else {
        throw fail(QStringLiteral("is neither a data link file (it has no [oledb] line) nor an ODBC file DSN "
                                  "(it has no [ODBC] section)."));
    }

    DataLink link = kind == DataLinkKind::Udl ? ReadUdl(lines, fail) : ReadFileDsn(lines, fail);
    link.path = absolute;
    return link;
}
