#include "PropertySupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

// The folder the files are written into. It is the current directory while a file is checked, so that a
// file can name itself ("File Name=f.udl") and the nesting limit is reached.
class Folder {
public:
    Folder()
    {
        if (!dir_.isValid()) {
            std::fprintf(stderr, "cannot create a temporary folder: %s\n", qPrintable(dir_.errorString()));
            std::abort();
        }
    }

    // Only this input's files in the folder, so that an input never sees what an earlier one wrote.
    // Returns the absolute path of the first.
    QString Write(const QString& name, const QByteArray& content, const std::optional<QByteArray>& second)
    {
        QDir::setCurrent(dir_.path());
        for (const char* old : {"f.udl", "F.UDL", "f.dsn", "f", "f.txt", "g.udl", "g.dsn"})
            QFile::remove(dir_.filePath(QString::fromLatin1(old)));
        if (second) {
            WriteFile(QStringLiteral("g.udl"), *second);
            WriteFile(QStringLiteral("g.dsn"), *second);
        }
        return WriteFile(name, content);
    }

private:
    QString WriteFile(const QString& name, const QByteArray& content)
    {
        QFile file(dir_.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
            std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(file.fileName()), qPrintable(file.errorString()));
            std::abort();
        }
        return QFileInfo(file.fileName()).absoluteFilePath();
    }

    QTemporaryDir dir_;
};

QString FileName(char selector)
{
    switch (selector) {
    case 'u': return QStringLiteral("f.udl");
    case 'U': return QStringLiteral("F.UDL");
    case 'd': return QStringLiteral("f.dsn");
    case 'n': return QStringLiteral("f");
    default: return QStringLiteral("f.txt");
    }
}

// The text of a file DSN written in plain UTF-8 (with or without a byte-order mark), else nothing.
std::optional<QString> PlainUtf8(const QByteArray& content)
{
    if (content.startsWith("\xFF\xFE") || content.startsWith("\xFE\xFF") ||
        (content.size() >= 2 && content.size() % 2 == 0 && content[0] != '\0' && content[1] == '\0'))
        return std::nullopt;
    return QString::fromUtf8(content.startsWith("\xEF\xBB\xBF") ? content.mid(3) : content);
}

// A file DSN becomes well-formed ODBC that holds each keyword of the [ODBC] section once, the first
// occurrence's value unchanged: the server and the database the file names are the ones connected to.
void CheckFileDsn(const QByteArray& content, const DataLink& link, Report& report)
{
    const auto pairs = Call(report, "parsing a file DSN's text", [&] { return ParseOdbc(link.text); });
    if (!pairs.Ok()) {
        report.Fail("the file DSN gives text that is not well-formed ODBC: " + Show(link.text));
        return;
    }
    FUZZ_EXPECT(report, !pairs.value->empty(), "the file DSN gives no pairs");
    QStringList keys;
    for (const ConnPair& pair : *pairs.value) {
        FUZZ_EXPECT(report, !keys.contains(NormalizedKey(pair.key)), "the file DSN's text repeats " + Show(pair.key));
        keys << NormalizedKey(pair.key);
    }
    const std::optional<QString> text = PlainUtf8(content);
    if (!text)
        return;
    bool inOdbc = false;
    QStringList seen;
    for (QString line : text->split(u'\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            inOdbc = line.mid(1, line.size() - 2).trimmed().compare(u"ODBC", Qt::CaseInsensitive) == 0;
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (!inOdbc || eq < 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (seen.contains(NormalizedKey(key)))
            continue;
        seen << NormalizedKey(key);
        if (value.startsWith(u'{')) // kept as written when it is a well-formed braced value
            continue;
        const ConnPair* pair = FindFirst(*pairs.value, key);
        FUZZ_EXPECT(report, pair && pair->value == value,
                    "the file DSN's " + Show(key) + "=" + Show(value) + " became " +
                        (pair ? Show(pair->value) : "nothing") + " in " + Show(link.text));
    }
}

} // namespace

Violations CheckDataLinkFile(const uint8_t* data, size_t size)
{
    Report report;
    if (size == 0)
        return {};
    static Folder folder;
    const QString name = FileName(char(data[0]));
    QByteArray content(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    std::optional<QByteArray> second;
    if (const qsizetype formFeed = content.indexOf('\f'); formFeed >= 0) {
        second = content.mid(formFeed + 1);
        content.truncate(formFeed);
    }
    const QString path = folder.Write(name, content, second);
    // The messages name the files; the folder's random name could hold anything. It is the current one.
    const QString folderPath = QFileInfo(path).absolutePath();
    auto withoutPath = [&](QString message) {
        return message.replace(folderPath, QStringLiteral(".")).replace(QDir::toNativeSeparators(folderPath),
                                                                        QStringLiteral("."));
    };
    const bool markerInAKeyword = KeywordsOf(content).contains(kMarker, Qt::CaseInsensitive);

    const auto link = Call(report, "ReadDataLinkFile", [&] { return ReadDataLinkFile(name); });
    if (link.error && !markerInAKeyword)
        FUZZ_EXPECT(report, !withoutPath(*link.error).contains(kMarker, Qt::CaseInsensitive),
                    "the error of ReadDataLinkFile quotes the file: " + Show(*link.error));
    if (link.Ok()) {
        const DataLink& l = *link.value;
        FUZZ_EXPECT(report, l.path == path, "ReadDataLinkFile gives the path " + Show(l.path) + ", not " + Show(path));
        if (name.endsWith(QStringLiteral(".udl"), Qt::CaseInsensitive))
            FUZZ_EXPECT(report, l.kind == DataLinkKind::Udl, "a .udl file read as a file DSN");
        if (name.endsWith(QStringLiteral(".dsn")))
            FUZZ_EXPECT(report, l.kind == DataLinkKind::FileDsn, "a .dsn file read as a data link file");
        if (l.kind == DataLinkKind::Udl)
            FUZZ_EXPECT(report, l.line >= 1 && !l.text.trimmed().isEmpty(), "a data link file without its line");
        else
            CheckFileDsn(content, l, report);
    }

    // As the program reads the file: through "FILE NAME=".
    const QString fileName = QStringLiteral("FILE NAME=") + path;
    const auto translated = Call(report, "ToOdbcConnectionString(FILE NAME=)",
                                 [&] { return ToOdbcConnectionString(fileName, [] { return FixedDrivers(); }); });
    QStringList driverPasswords;
    if (translated.Ok()) {
        const auto out = Call(report, "parsing the translation", [&] { return ParseOdbc(*translated.value); });
        FUZZ_EXPECT(report, out.Ok(),
                    "the translation of the file is not well-formed ODBC: " + Show(*translated.value));
        if (out.Ok())
            for (const ConnPair& pair : *out.value)
                if (IsPasswordKey(pair.key))
                    driverPasswords << pair.value;
    }
    if (!link.Ok()) {
        FUZZ_EXPECT(report, !translated.Ok(), "FILE NAME= reads a file that ReadDataLinkFile refuses");
        if (translated.error && !markerInAKeyword)
            FUZZ_EXPECT(report, !withoutPath(*translated.error).contains(kMarker, Qt::CaseInsensitive),
                        "the error of FILE NAME= quotes the file: " + Show(*translated.error));
        return report.List();
    }
    const DataLink& l = *link.value;
    if (l.kind == DataLinkKind::FileDsn) {
        FUZZ_EXPECT(report, translated.Ok() && *translated.value == l.text,
                    "FILE NAME= of a file DSN does not give the file DSN's text");
    } else {
        const auto direct = Call(report, "ToOdbcConnectionString(the file's line)",
                                 [&] { return ToOdbcConnectionString(l.text, [] { return FixedDrivers(); }); });
        if (direct.Ok() && translated.Ok())
            FUZZ_EXPECT(report, *direct.value == *translated.value,
                        "FILE NAME= gives " + Show(*translated.value) + ", the file's line " + Show(*direct.value));
        if (translated.error)
            CheckMessageKeepsSecrets(withoutPath(*translated.error), OutsidePasswords(l.text), "FILE NAME=", report);
    }

    // The passwords of the file, and those handed to the driver, are scrubbed from a message.
    QStringList secrets = driverPasswords;
    // A file DSN is handed on as ODBC, whatever its keywords look like.
    const std::vector<ConnPair> pairs = l.kind == DataLinkKind::FileDsn ? ParseTolerant(l.text, ConnSyntax::Odbc)
                                                                        : ParseConnectionStringTolerant(l.text).pairs;
    for (const Secret& secret : SecretsOf(l.text, pairs)) {
        secrets << secret.value;
        if (secret.pos >= 0)
            secrets << l.text.mid(secret.pos, secret.length);
    }
    secrets.removeAll(QString());
    const QString scrubbed = ScrubSecrets(QStringLiteral("Přihlášení selhalo: ") + secrets.join(u' '), fileName);
    for (const QString& secret : secrets)
        if (!secret.contains(u'*'))
            FUZZ_EXPECT(report, !StandsAloneIn(scrubbed, secret),
                        "ScrubSecrets left the file's password " + Show(secret) + " in " + Show(scrubbed));

    CheckConnectionText(l.text, report);
    return report.List();
}

} // namespace fuzz
