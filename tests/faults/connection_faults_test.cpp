// Start-up with a connection string that cannot work: a driver that is not installed, a data link
// file that is missing, empty, binary, huge or not a file at all. The user types the text into the
// editor's connection-string field ("FILE NAME=<path>" included, which the editor hands back as it
// is). The error box says what is wrong without the password, and the window opens empty.

#include "FormDriver.h"
#include "TADOConnection.h"
#include "TdsServer.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The password planted in the strings and files below; ExpectFailedStart looks for it in the error
// box and in the window's connection field, so it has to be a text no message would hold by
// chance.
const QString kSecret = QStringLiteral("Tajne-Heslo-9");

// Starts the window with `text` typed into the editor; the error box that follows is answered with
// Enter.
std::unique_ptr<TForm1> StartFailing(ModalAnswerer& answers, const QString& text)
{
    // Both answers are queued before the form exists, because the boxes come up while it starts
    // and nothing could be queued while one is open. Order matters: the first answer goes to the
    // editor, the second to the error box.
    answers.Then(ModalAnswerer::Type(text));
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    auto form = std::make_unique<TForm1>();
    form->show();
    return form;
}

void ExpectFailedStart(ModalAnswerer& answers, TForm1& form, const QString& typed, const QString& mustSay)
{
    // Guards the Seen()[1] below. A failed ASSERT leaves only this helper, so the calling test
    // goes on with its next case.
    ASSERT_EQ(answers.Seen().size(), 2u) << "the editor, then the error box";
    EXPECT_EQ(form.ConnectionText(), typed) << "the editor hands the typed text back unchanged";
    const SeenBox& error = answers.Seen()[1];
    EXPECT_EQ(error.icon, QMessageBox::Critical);
    EXPECT_FALSE(error.mainWindowVisible) << "the error comes before the window";
    EXPECT_FALSE(error.text.contains(kSecret)) << error.text.toStdString();
    EXPECT_TRUE(error.text.contains(mustSay)) << "expected \"" << mustSay.toStdString() << "\" in: "
                                              << error.text.toStdString();
    EXPECT_EQ(EntryCount(*form.ListBox1), 0);
    EXPECT_FALSE(form.Conn->Connected());
    EXPECT_FALSE(form.ADOConnEdit->text().contains(kSecret)) << "the box masks the password";
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    EXPECT_FALSE(form.isVisible());
    // Read last, so that a box raised by closing the window counts too.
    EXPECT_EQ(answers.Unexpected(), 0);
}

TEST(MissingDriver, TheDriverManagersErrorWithoutThePassword)
{
    // `text` is typed and must come back unchanged; `mustSay` is the part of the error that tells
    // the user which setting is at fault. For the undefined data source that is IM002, the ODBC
    // state for a name without a definition.
    const struct {
        const char* what;
        QString text;
        QString mustSay;
    } cases[] = {
        {"a driver name that is not registered",
         QStringLiteral("Driver={dbdrop no such driver};Server=127.0.0.1;Port=1;UID=sa;PWD=%1;").arg(kSecret),
         QStringLiteral("dbdrop no such driver")},
        {"a driver library that does not exist",
         QStringLiteral("Driver=/nonexistent/libdbdrop-no-driver.so;Server=127.0.0.1;UID=sa;PWD=%1;").arg(kSecret),
         QStringLiteral("libdbdrop-no-driver.so")},
        {"a data source that is not defined", QStringLiteral("DSN=dbdrop_no_such_dsn;UID=sa;PWD=%1;").arg(kSecret),
         QStringLiteral("IM002")},
        {"a provider the program does not know",
         QStringLiteral("Provider=Dbdrop.NoSuchProvider;Data Source=x;Password=%1;").arg(kSecret),
         QStringLiteral("Dbdrop.NoSuchProvider")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new answerer for each case, since ExpectFailedStart counts exactly two boxes from the
        // start of the list.
        ModalAnswerer answers;
        auto form = StartFailing(answers, c.text);
        ExpectFailedStart(answers, *form, c.text, c.mustSay);
    }
}

class DataLinkFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    // Returns the full path. The file is closed when `file` goes out of scope, so the content is
    // on disk before a window reads it; empty content still creates a file of zero bytes.
    QString Write(const QString& name, const QByteArray& content)
    {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }
    // A data link file as Windows writes it: UTF-16LE with a byte-order mark, CRLF.
    static QByteArray Udl(const QString& connectionString)
    {
        const QString text = QStringLiteral("[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n")
                             + connectionString + QStringLiteral("\r\n");
        QByteArray bytes("\xFF\xFE", 2);
        // size() counts 16-bit units, so "ab" gives 4 bytes. The units are copied in the machine's
        // own byte order, which matches the FF FE mark on a little-endian machine.
        bytes.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
        return bytes;
    }
    QTemporaryDir dir_;
};

TEST_F(DataLinkFiles, AFileThatCannotBeUsedIsNamedInTheErrorAndItsContentIsNotShown)
{
    const QString odbc = QStringLiteral("Provider=MSDASQL;Extended Properties=\"Driver={FreeTDS};Server=127.0.0.1;"
                                        "Port=1;UID=sa;PWD=%1;\"")
                             .arg(kSecret);
    // The literal is split after \x7F because a hex escape would take the E as another digit. The
    // length 10 is given because the zero bytes would otherwise end the text early.
    QByteArray binary("\x7F" "ELF\x02\x01\x01\x00\x00\x00", 10);
    binary += "[oledb]\nPassword=" + kSecret.toUtf8() + "\n";
    binary += QByteArray(64, '\0');
    QByteArray huge = Udl(odbc);
    const QByteArray comment = QStringLiteral("; padding Password=%1\r\n").arg(kSecret).toUtf8();
    // Stops at the first size above 2 MiB (2097152 bytes). Each padding line is 34 bytes and
    // repeats the password, so an error quoting a stretch of the file would show it.
    while (huge.size() <= 2 * 1024 * 1024)
        huge += comment;

    QDir(dir_.path()).mkdir(QStringLiteral("folder.udl"));
    const QString fifo = dir_.filePath(QStringLiteral("pipe.udl"));
    // Nobody opens the pipe for writing, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    const struct {
        const char* what;
        QString path;
    } cases[] = {
        {"missing", dir_.filePath(QStringLiteral("missing.udl"))},
        {"empty", Write(QStringLiteral("empty.udl"), {})},
        {"binary", Write(QStringLiteral("binary.udl"), binary)},
        {"huge", Write(QStringLiteral("huge.udl"), huge)},
        {"a folder", dir_.filePath(QStringLiteral("folder.udl"))},
        {"a named pipe, which must not be waited on", fifo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModalAnswerer answers;
        auto form = StartFailing(answers, QStringLiteral("FILE NAME=") + c.path);
        // Only the file name is required, such as "missing.udl", so the error may give the full
        // path or just the name.
        ExpectFailedStart(answers, *form, QStringLiteral("FILE NAME=") + c.path, QFileInfo(c.path).fileName());
    }
}

TEST_F(DataLinkFiles, AnUnreadableFileIsNamedInTheError)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    const QString path = Write(QStringLiteral("secret.udl"), Udl(QStringLiteral("Password=") + kSecret));
    // Done after Write(), which needs the access. Mode 0 shuts out the owner as well, yet the
    // folder can still be removed, as deleting depends on the folder's permissions.
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0), 0);
    ModalAnswerer answers;
    auto form = StartFailing(answers, QStringLiteral("FILE NAME=") + path);
    ExpectFailedStart(answers, *form, QStringLiteral("FILE NAME=") + path, QStringLiteral("secret.udl"));
}

TEST_F(DataLinkFiles, AGoodFileListsTheServerAndAWrongPasswordInItIsNotShown)
{
    tds::TdsServer server;
    const QString good = QString::fromStdString(server.ConnectionString());
    const QString path = Write(QStringLiteral("good.udl"),
                               Udl(QStringLiteral("Provider=MSDASQL;Extended Properties=\"%1\"").arg(good)));
    {
        // The inner block ends this window and its answerer before the second start, whose box
        // count begins at zero.
        ModalAnswerer answers;
        auto form = StartWith(answers, QStringLiteral("FILE NAME=") + path);
        EXPECT_EQ(answers.Seen().size(), 1u);
        EXPECT_EQ(EntryCount(*form->ListBox1), int(server.Databases().size()));
    }
    QString wrong = good;
    // Relies on the server's string holding this password. If it did not, `wrong` would equal
    // `good`, the login would succeed and the expected error box would be missing.
    wrong.replace(QStringLiteral("Test-Passw0rd"), kSecret);
    const QString bad = Write(QStringLiteral("bad.udl"),
                              Udl(QStringLiteral("Provider=MSDASQL;Extended Properties=\"%1\"").arg(wrong)));
    ModalAnswerer answers;
    auto form = StartFailing(answers, QStringLiteral("FILE NAME=") + bad);
    ExpectFailedStart(answers, *form, QStringLiteral("FILE NAME=") + bad, QStringLiteral("Login failed"));
}

}  // namespace
