// Data link files (.udl) and ODBC file DSNs (.dsn) named by "FILE NAME=", written into a temporary
// folder by the tests.

#include "DataLinkFile.h"
#include "OdbcTranslation.h"
#include "PasswordMask.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// Kept apart from the expected strings because the FreeTDS translations end with it: the table
// test appends it to each expected string that begins with "Driver={FreeTDS}", so the rows leave
// it out.
const char* const kFt = ";TDS_Version=7.4;ClientCharset=UTF-8";

// As Windows writes a data link file for SQLOLEDB.
const char* const kUdl = "[oledb]\r\n"
                         "; Everything after this line is an OLE DB initstring\r\n"
                         "Provider=SQLOLEDB.1;Password=Tajn3;Persist Security Info=True;User ID=sa;"
                         "Initial Catalog=Účetnictví;Data Source=dbhost\r\n";
// What kUdl becomes, less the ending in kFt. Port=1433 is not in the file, so the translation
// supplies it, and Persist Security Info leaves no trace in the result.
const char* const kUdlOdbc = "Driver={FreeTDS};Server=dbhost;Port=1433;Database=Účetnictví;UID=sa;PWD=Tajn3";

QByteArray Utf16Le(const char* utf8, bool bom = true)
{
    const QString text = U(utf8);
    QByteArray bytes = bom ? QByteArray("\xFF\xFE") : QByteArray();
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xff));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

// Google Test builds a new fixture for each test, so each one starts with an empty folder of its
// own. Inputs pass through Expand, then Translate; ErrorOf wraps Translate for the inputs that
// must be refused.
class DataLinkFiles : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test writes files without a
    // valid folder.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString Dir() const { return dir_.path(); }

    // Creates the file, or replaces one of the same name, and returns its full path. The local
    // QFile closes on return, which flushes the content before the caller reads, resizes or locks
    // the file.
    QString Write(const QString& name, const QByteArray& content) const
    {
        QFile file(dir_.filePath(name));
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and compiles
        // only in a void function.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
        file.write(content);
        return file.fileName();
    }

    // "{dir}" stands for the temporary folder.
    QString Expand(const char* text) const { return U(text).replace(QStringLiteral("{dir}"), Dir()); }
    // An expected message: its paths are written as the platform writes them ('\\' on Windows).
    QString Message(const char* text) const { return QDir::toNativeSeparators(Expand(text)); }

    QString Translate(const char* text) const
    {
        // The callback supplies the same two driver names on every machine, so the expected
        // strings can name FreeTDS without asking what is installed.
        return ToOdbcConnectionString(Expand(text), [] { return QStringList{"FreeTDS", "PostgreSQL Unicode"}; });
    }

    // The message of the error the translation raises; empty when there is none.
    QString ErrorOf(const char* text) const
    {
        // Only EConnectionString counts as a refusal. Any other exception leaves this method and
        // fails the test in Google Test's own handler.
        try {
            const QString result = Translate(text);
            ADD_FAILURE() << "no error for " << text << ", the result is " << result.toStdString();
        } catch (const EConnectionString& e) {
            // Checked for every refusal, whichever part of the message the caller compares: an
            // error must not repeat the secret, even when it quotes the place in the file that
            // caused it.
            EXPECT_FALSE(e.Message().contains(kSecret)) << e.Message().toStdString();
            return e.Message();
        }
        // Reached only when nothing was thrown. The failure is already recorded, and the empty
        // text also makes the caller's search for a message part fail.
        return {};
    }

private:
    // Deletes the folder and the files in it when the fixture is destroyed.
    QTemporaryDir dir_;
};

// One row of the table test: the file to write, the string that names it, and the outcome. The
// input and the expected message may contain "{dir}"; an expected ODBC string is compared without
// expanding it.
struct FileCase {
    const char* fileName; // written into the folder; nullptr: no file
    QByteArray content;
    const char* input;
    const char* expected; // the ODBC string, or with `error` set a part of the message
    // Rows that translate leave this out.
    bool error = false;
};

// Settings after the file name override those in the file: in over.udl, Data Source=other replaces
// dbhost, and 'x;Tajn3' comes out as {x;Tajn3} since it holds a semicolon. In a file DSN the first
// of two equal keywords wins regardless of case, so pg.dsn keeps DATABASE=postgres and drops
// database=ignored. An unquoted path may itself hold a semicolon, as a;b.udl does.
TEST_F(DataLinkFiles, ContentTranslatedOrRefused)
{
    const QByteArray udl(kUdl);
    // Explicit lengths keep content that has zero bytes: binary.udl is 12 bytes, and without the
    // count it would end before its first. In lone.udl the four added bytes are the units D800 and
    // 003B, a high surrogate followed by ";" and not by its low half. The single 41 in odd.udl
    // leaves half a unit at the end. The literal in latin1.udl is split because the "e" after \xE8
    // would be read as another hex digit.
    const FileCase cases[] = {
        // Encodings and forms of the reference.
        {"utf16.udl", Utf16Le(kUdl), "FILE NAME={dir}/utf16.udl", kUdlOdbc},
        {"utf16nobom.udl", Utf16Le(kUdl, false), "FILE NAME={dir}/utf16nobom.udl", kUdlOdbc},
        {"utf8bom.udl", "\xEF\xBB\xBF" + udl, "FILE NAME={dir}/utf8bom.udl", kUdlOdbc},
        {"utf8.udl", QByteArray(kUdl).replace("\r\n", "\n"), "  file name = {dir}/utf8.udl ", kUdlOdbc},
        {"quoted path.udl", udl, "FILE NAME=\"{dir}/quoted path.udl\"", kUdlOdbc},
        {"a;b.udl", udl, "FILE NAME={dir}/a;b.udl", kUdlOdbc},
        {"over.udl", udl, "File Name={dir}/over.udl;Password='x;Tajn3';Data Source=other",
         "Driver={FreeTDS};Server=other;Port=1433;Database=Účetnictví;UID=sa;PWD={x;Tajn3}"},
        {"msdasql.udl",
         "[oledb]\n; Everything after this line is an OLE DB initstring\n"
         "Provider=MSDASQL.1;Persist Security Info=False;Extended Properties=\"DSN=pg;UID=u;PWD=Tajn3\"\n",
         "FILE NAME={dir}/msdasql.udl", "DSN=pg;UID=u;PWD=Tajn3"},
        {"odbc.udl", "[oledb]\nDriver={PostgreSQL Unicode};Server=h\n", "FILE NAME={dir}/odbc.udl",
         "Driver={PostgreSQL Unicode};Server=h"},
        {"pair.udl", Utf16Le("[oledb]\r\nDriver={PostgreSQL Unicode};Server=h;Database=\xF0\x9F\x93\xA6\r\n"),
         "FILE NAME={dir}/pair.udl", "Driver={PostgreSQL Unicode};Server=h;Database=\xF0\x9F\x93\xA6"},
        {"link.txt", udl, "FILE NAME={dir}/link.txt", kUdlOdbc},

        // File DSNs.
        {"pg.dsn",
         "[ODBC]\r\nDRIVER=PostgreSQL Unicode\r\nSERVER = localhost\r\n; comment\r\nPWD=Ta;jn3\r\n"
         "DATABASE=postgres\r\ndatabase=ignored\r\n\r\n[Other]\r\nX=y\r\n",
         "FILE NAME={dir}/pg.dsn", "DRIVER=PostgreSQL Unicode;SERVER=localhost;PWD={Ta;jn3};DATABASE=postgres"},
        {"braced.dsn", "[ODBC]\nDRIVER={FreeTDS}\nSERVER=h\nPORT=1433\n", "FILE NAME={dir}/braced.dsn",
         "DRIVER={FreeTDS};SERVER=h;PORT=1433"},
        {"over.dsn", "[odbc]\nDSN=pg\nUID=u\n", "File Name={dir}/over.dsn;User ID=admin;Password=Tajn3",
         "DSN=pg;UID=admin;PWD=Tajn3"},
        {"conn.ini", "# comment\n[ODBC]\nDSN=pg\n", "FILE NAME={dir}/conn.ini", "DSN=pg"},

        // Refused files, each named in the message.
        {nullptr, {}, "FILE NAME={dir}/missing.udl", "The data link file \"{dir}/missing.udl\" does not exist.", true},
        {nullptr, {}, "FILE NAME={dir}", "The data link file \"{dir}\" is a directory.", true},
        {nullptr, {}, "FILE NAME=", "No data link file is named after \"FILE NAME=\".", true},
        {"empty.udl", "", "FILE NAME={dir}/empty.udl", "The data link file \"{dir}/empty.udl\" is empty.", true},
        {"bom.udl", "\xFF\xFE", "FILE NAME={dir}/bom.udl", "The data link file \"{dir}/bom.udl\" is empty.", true},
        {"blank.udl", Utf16Le("\r\n  \r\n"), "FILE NAME={dir}/blank.udl", "\"{dir}/blank.udl\" is empty.", true},
        {"binary.udl", QByteArray("\x00\x01\x02PK\x03\x04Tajn3", 12), "FILE NAME={dir}/binary.udl",
         "\"{dir}/binary.udl\" is not a text file: it contains binary data.", true},
        {"latin1.udl", "[oledb]\nProvider=SQLOLEDB;Initial Catalog=\xDA\xE8" "et;Password=Tajn3\n",
         "FILE NAME={dir}/latin1.udl", "\"{dir}/latin1.udl\" is not a text file: it cannot be decoded", true},
        {"odd.udl", Utf16Le("[oledb]\r\n") + "\x41", "FILE NAME={dir}/odd.udl",
         "\"{dir}/odd.udl\" is not a text file: it cannot be decoded", true},
        {"lone.udl", Utf16Le("[oledb]\r\nProvider=SQLOLEDB;Password=Tajn3;Data Source=x") + QByteArray("\x00\xD8;\x00", 4),
         "FILE NAME={dir}/lone.udl", "\"{dir}/lone.udl\" is not a text file: it cannot be decoded", true},
        {"nosection.udl", "Provider=SQLOLEDB;Password=Tajn3\n", "FILE NAME={dir}/nosection.udl",
         "The data link file \"{dir}/nosection.udl\" has no [oledb] section.", true},
        {"before.udl", "Provider=SQLOLEDB;Password=Tajn3\n[oledb]\nProvider=SQLOLEDB\n", "FILE NAME={dir}/before.udl",
         "\"{dir}/before.udl\", line 1: expected the \"[oledb]\" line.", true},
        {"noline.udl", Utf16Le("[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"),
         "FILE NAME={dir}/noline.udl", "\"{dir}/noline.udl\" has no connection string after its [oledb] line.", true},
        {"twolines.udl", "[oledb]\nProvider=SQLOLEDB;Password=Tajn3\nProvider=SQLOLEDB;Password=Tajn3\n",
         "FILE NAME={dir}/twolines.udl",
         "\"{dir}/twolines.udl\", line 3: unexpected text after the connection string of line 2.", true},
        {"badstring.udl", "[oledb]\n; c\nProvider=SQLOLEDB;Password='Tajn3\n", "FILE NAME={dir}/badstring.udl",
         "In the data link file \"{dir}/badstring.udl\", line 3: The value of \"Password\" opened with a quote (') at "
         "position 28 has no closing quote.",
         true},
        {"access.udl", "[oledb]\nProvider=Microsoft.ACE.OLEDB.12.0;Jet OLEDB:Database Password=Tajn3\n",
         "FILE NAME={dir}/access.udl",
         "In the data link file \"{dir}/access.udl\", line 2: Unsupported provider \"Microsoft.ACE.OLEDB.12.0\".", true},
        {"other.dsn", "[Other]\nPWD=Tajn3\n", "FILE NAME={dir}/other.dsn",
         "The file DSN \"{dir}/other.dsn\" has no [ODBC] section.", true},
        {"noequals.dsn", "[ODBC]\nDRIVER=FreeTDS\nTajn3\n", "FILE NAME={dir}/noequals.dsn",
         "The file DSN \"{dir}/noequals.dsn\", line 3: expected \"keyword=value\", the line has no '='.", true},
        {"emptysection.dsn", "[ODBC]\n; nothing\n", "FILE NAME={dir}/emptysection.dsn",
         "\"{dir}/emptysection.dsn\" has an empty [ODBC] section.", true},
        {"outside.dsn", "PWD=Tajn3\n[ODBC]\nDSN=x\n", "FILE NAME={dir}/outside.dsn",
         "\"{dir}/outside.dsn\", line 1: the line is outside any section.", true},
        {"header.dsn", "[ODBC\nDSN=x\n", "FILE NAME={dir}/header.dsn",
         "\"{dir}/header.dsn\", line 1: a section header must end with ']'.", true},
        {"plain.txt", "PWD=Tajn3\n", "FILE NAME={dir}/plain.txt",
         "\"{dir}/plain.txt\" is neither a data link file (it has no [oledb] line) nor an ODBC file DSN", true},
    };
    // File names differ from row to row, so no row reads what another one wrote. Positions in
    // messages count from 1 within the connection string: in badstring.udl "Provider=SQLOLEDB;"
    // takes 18 characters and "Password=" 9, which puts the quote at 28.
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.input);
        // Without a file name nothing is written; those rows name a missing file, the folder
        // itself, or nothing.
        if (c.fileName)
            Write(U(c.fileName), c.content);
        // Messages are matched in part, translations in full. The comparison with
        // "Driver={FreeTDS}" is case-sensitive, so braced.dsn, which starts with "DRIVER=", is
        // expected without the ending in kFt.
        if (c.error)
            EXPECT_TRUE(ErrorOf(c.input).contains(Message(c.expected))) << ErrorOf(c.input).toStdString();
        else
            EXPECT_EQ(Translate(c.input), U(c.expected) + (U(c.expected).startsWith(U("Driver={FreeTDS}")) ? U(kFt) : U("")));
    }
}

TEST_F(DataLinkFiles, SizeLimitIsOneMebibyte)
{
    // Padded with comment lines to exactly the limit: accepted; one byte more: refused.
    const QByteArray padding = "; padding\n";
    QByteArray exact = kUdl;
    // Each padding line has 10 bytes, so the loop stops with at most 9 bytes left, and spaces fill
    // those.
    while (exact.size() + padding.size() <= kMaxDataLinkFileSize)
        exact.append(padding);
    exact.append(QByteArray(kMaxDataLinkFileSize - exact.size(), ' '));
    // Guards the test itself: a content one byte off would no longer probe the boundary.
    ASSERT_EQ(exact.size(), kMaxDataLinkFileSize);
    Write(U("exact.udl"), exact);
    EXPECT_EQ(Translate("FILE NAME={dir}/exact.udl"), U(kUdlOdbc) + U(kFt));

    // One byte over 1048576 gives the 1048577 in the message.
    Write(U("over.udl"), exact + ' ');
    EXPECT_TRUE(ErrorOf("FILE NAME={dir}/over.udl").contains(Message("\"{dir}/over.udl\" is too large (1048577 bytes)")));
}

TEST_F(DataLinkFiles, HugeFileIsRefusedWithoutReadingIt)
{
    // A sparse file of 8 GiB: reading it whole would need the memory.
    QFile file(Write(U("huge.udl"), QByteArray(kUdl)));
    // The cast comes before the shift because 8 << 30 does not fit a 32-bit int; the result is the
    // 8589934592 bytes of the message. QFile resizes by name, so the file need not be open.
    ASSERT_TRUE(file.resize(qint64(8) << 30));
    EXPECT_TRUE(ErrorOf("FILE NAME={dir}/huge.udl").contains(Message("\"{dir}/huge.udl\" is too large (8589934592 bytes)")));
}

TEST_F(DataLinkFiles, UnreadableFile)
{
#ifdef _WIN32
    GTEST_SKIP() << "a file's mode does not keep its owner from reading it on Windows";
#else
    // Permissions do not stop root, so the file would be read and no error raised.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads a file whatever its permissions";
#endif
    QFile file(Write(U("locked.udl"), QByteArray(kUdl)));
    // Takes away every permission, the owner's too. The folder can still be removed afterwards, as
    // deleting a file depends on the rights to its folder.
    ASSERT_TRUE(file.setPermissions(QFileDevice::Permissions()));
    // Compared only up to the colon, leaving out the reason that follows it.
    EXPECT_TRUE(ErrorOf("FILE NAME={dir}/locked.udl").contains(Message("\"{dir}/locked.udl\" cannot be read: ")));
}

TEST_F(DataLinkFiles, RelativePathIsTakenFromTheCurrentDirectory)
{
    Write(U("rel.udl"), Utf16Le(kUdl));
    const QString previous = QDir::currentPath();
    // The current directory belongs to the whole process, so both results are collected first and
    // it is put back before they are compared.
    ASSERT_TRUE(QDir::setCurrent(Dir()));
    const QString translated = Translate("FILE NAME=rel.udl");
    const QString missing = ErrorOf("FILE NAME=nothere.udl");
    QDir::setCurrent(previous);
    EXPECT_EQ(translated, U(kUdlOdbc) + U(kFt));
    // The message gives the full path, although the input named the file relatively.
    EXPECT_TRUE(missing.contains(Message("\"{dir}/nothere.udl\" does not exist."))) << missing.toStdString();
}

TEST_F(DataLinkFiles, FileReferringToItselfIsRefused)
{
    // Expanded before writing, because Translate replaces "{dir}" in its input and not in a file's
    // content. Each reading yields a string that names the same file again, until the depth limit
    // ends it.
    Write(U("self.udl"), Expand("[oledb]\nFile Name={dir}/self.udl;Password=Tajn3\n").toUtf8());
    EXPECT_TRUE(ErrorOf("FILE NAME={dir}/self.udl").contains(U("more than 8 levels deep")));
}

TEST_F(DataLinkFiles, ReaderGivesKindAndLine)
{
    const DataLink udl = ReadDataLinkFile(Write(U("k.udl"), Utf16Le(kUdl)));
    EXPECT_EQ(udl.kind, DataLinkKind::Udl);
    // Lines count from 1: the [oledb] header, the comment, then the connection string.
    EXPECT_EQ(udl.line, 3);
    EXPECT_TRUE(udl.text.startsWith(U("Provider=SQLOLEDB.1;Password=Tajn3;")));
    const DataLink dsn = ReadDataLinkFile(Write(U("k.dsn"), "[ODBC]\nDSN=pg\n"));
    EXPECT_EQ(dsn.kind, DataLinkKind::FileDsn);
    // The entries of the [ODBC] section come back as connection string text, without the header.
    EXPECT_EQ(dsn.text, U("DSN=pg"));
}

TEST_F(DataLinkFiles, ScrubSecretsFindsPasswordsInTheFile)
{
    Write(U("s.udl"), Utf16Le(kUdl));
    // The string passed in holds no password, so it has to be found by reading the file it names.
    // The mask has eight asterisks for a password of five characters and so does not show its
    // length.
    EXPECT_EQ(ScrubSecrets(U("Login failed (Tajn3)"), Expand("FILE NAME={dir}/s.udl")), U("Login failed (********)"));
}

} // namespace
