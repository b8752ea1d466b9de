// The Transact-SQL path through the real FreeTDS driver: every form of connection string a SQL
// Server user has, the server's refusals, and a statement that outlasts the command time-out.

#include "Backends.h"
#include "FormDriver.h"
#include "FreeTdsEncryption.h"
#include "OdbcConnection.h"
#include "TADOCommand.h"
#include "TADOConnection.h"
#include "TestCertificates.h"
#include "Utf16.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Every test starts with its own server holding two databases, one with accented letters and one
// with a closing bracket, and a temporary directory for connection files and certificates.
class TsqlPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        tds_.Create(QStringLiteral("účetnictví"));
        tds_.Create(QStringLiteral("a]b"));
    }
    QString Port() { return QString::number(tds_.Tds()->Port()); }
    // Builds an ADO string for user sa. The three values go in through a single arg call, which
    // fills all places in one pass, so a password containing something like %1 is not itself
    // expanded.
    QString Ado(const QString& provider, const QString& password)
    {
        return QStringLiteral("Provider=%1;Data Source=127.0.0.1,%2;Initial Catalog=master;User ID=sa;"
                              "Password=%3;Persist Security Info=False")
            .arg(provider, Port(), password);
    }
    QString Write(const QString& name, const QByteArray& bytes) const
    {
        const QString path = dir_.filePath(name);
        QFile file(path);
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // The QFile closes and flushes when it goes out of scope on return, so the caller gets the
        // path of a complete file. The file lives as long as dir_.
        return path;
    }
    QTemporaryDir dir_;
    TdsBackend tds_;
};

TEST_F(TsqlPath, EveryFormOfConnectionStringListsTheServer)
{
    const QString password = tds_.Password();
    // A data link file is UTF-16 text with a byte order mark: a section line, a comment line, and
    // then the connection string on a line of its own.
    const QString udl = Write(QStringLiteral("server.udl"),
                              Utf16LeWithBom(QStringLiteral("[oledb]\r\n; Everything after this line is an OLE DB "
                                                            "initstring\r\n")
                                             + Ado(QStringLiteral("SQLOLEDB.1"), password) + QStringLiteral("\r\n")));
    // The same server described as an ODBC file DSN, one keyword per line, in UTF-8.
    const QString dsn = Write(QStringLiteral("server.dsn"),
                              QStringLiteral("[ODBC]\nDRIVER=FreeTDS\nSERVER=127.0.0.1\nPORT=%1\nUID=sa\nPWD=%2\n"
                                             "TDS_Version=7.4\nClientCharset=UTF-8\n")
                                  .arg(Port(), password)
                                  .toUtf8());
    const struct {
        const char* what;
        QString text;
    } cases[] = {
        {"ODBC for FreeTDS", tds_.Odbc()},
        {"ADO, SQLOLEDB", Ado(QStringLiteral("SQLOLEDB"), password)},
        {"ADO, MSOLEDBSQL", Ado(QStringLiteral("MSOLEDBSQL"), password)},
        {"ADO, SQLNCLI11 with Server and Database",
         QStringLiteral("Provider=SQLNCLI11;Server=tcp:127.0.0.1,%1;Database=master;UID=sa;PWD=%2").arg(Port(), password)},
        {"data link file (.udl, UTF-16)", QStringLiteral("FILE NAME=") + udl},
        {"ODBC file DSN (.dsn)", QStringLiteral("FILE NAME=") + dsn},
    };
    // A new window and a new answerer for each form, so the expected count is one every time and
    // no connection carries over from the form before.
    for (const auto& c : cases) {
        ModalAnswerer answers;
        auto form = StartWith(answers, c.text);
        EXPECT_EQ(answers.Seen().size(), 1u) << c.what << ": no error box";
        EXPECT_EQ(Entries(*form->ListBox1), tds_.List()) << c.what;
        // The connection keeps the string exactly as given, file reference included, while the
        // visible box must not show the password.
        EXPECT_EQ(form->Conn->ConnectionString(), c.text) << c.what;
        EXPECT_FALSE(form->ADOConnEdit->text().contains(password)) << c.what;
    }
    // The server has a certificate, as every SQL Server has: the password went inside TLS each time.
    for (const tds::ConnectionSecurity& s : tds_.Tds()->Security())
        EXPECT_EQ(s.login7OverTls, s.login7Received) << "connection " << s.connection;
}

// The newest provider encrypts and checks the certificate unless told otherwise.
TEST_F(TsqlPath, AnEncryptedServerIsUsedOnlyWithATrustedCertificate)
{
    const testcerts::Set certificates = testcerts::MakeSet(dir_.path().toStdString());
    // Returns an empty string when the file cannot be opened.
    auto read = [](const std::string& path) {
        QFile file(QString::fromStdString(path));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    };
    // This test needs a certificate issued by the test CA, so it runs a server of its own and not
    // the fixture's. The options are filled in before the server is constructed from them.
    tds::ServerOptions options;
    options.password = "Sifrovane-Heslo-5";
    options.certificatePem = read(certificates.server.certificate);
    options.keyPem = read(certificates.server.key);
    tds::TdsServer server(options);
    server.AddDatabase(u"sklad");
    // The string says nothing about encryption or trust, which leaves both to the provider's
    // defaults.
    const QString text = QStringLiteral("Provider=MSOLEDBSQL19;Data Source=127.0.0.1,%1;User ID=sa;Password=%2")
                             .arg(server.Port())
                             .arg(QString::fromStdString(options.password));

    {
        // This machine's trust store does not know the test CA.
        ModalAnswerer answers;
        auto form = StartWith(answers, text, ModalAnswerer::Key(Qt::Key_Return));
        ASSERT_EQ(answers.Seen().size(), 2u);
        const QString shown = answers.Seen()[1].text;
        EXPECT_TRUE(shown.contains(QStringLiteral("Certifikát serveru 127.0.0.1 není důvěryhodný"))) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QStringLiteral("TrustServerCertificate=True"))) << shown.toStdString();
        EXPECT_FALSE(shown.contains(QString::fromStdString(options.password)));
        EXPECT_EQ(EntryCount(*form->ListBox1), 0);
        // The connection must break off before the login message, which carries the password.
        // Showing an error after sending it would not be enough.
        for (const tds::ConnectionSecurity& s : server.Security())
            EXPECT_FALSE(s.login7Received) << "connection " << s.connection;
    }

    // The setting has to cover the removal too, because the command opens a connection of its own
    // that checks the certificate again. It is therefore taken back only after the click, so that
    // later tests do not inherit it.
    TrustCertificatesForTesting(QString::fromStdString(certificates.caCertificate));
    ModalAnswerer answers;
    auto form = StartWith(answers, text);
    EXPECT_EQ(answers.Seen().size(), 1u) << "no error box";
    ASSERT_TRUE(SelectEntry(*form->ListBox1, QStringLiteral("sklad")));
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    TrustCertificatesForTesting({});
    EXPECT_FALSE(server.HasDatabase(u"sklad"));
    EXPECT_FALSE(Entries(*form->ListBox1).contains(QStringLiteral("sklad")));
    // The list's connection and the command's: everything inside TLS.
    int logins = 0;
    for (const tds::ConnectionSecurity& s : server.Security()) {
        // The refused attempts of the first half are recorded here as well; they never got as far
        // as a login.
        if (!s.login7Received)
            continue;
        ++logins;
        EXPECT_TRUE(s.login7OverTls);
        // Equal counts mean that no message after the login travelled outside TLS, as would happen
        // if only the login were encrypted.
        EXPECT_EQ(s.messagesAfterLoginOverTls, s.messagesAfterLogin) << "connection " << s.connection;
    }
    // Also proves that the loop checked something: with no logins recorded, its expectations would
    // pass without having run.
    EXPECT_EQ(logins, 2);
}

TEST_F(TsqlPath, AWrongPasswordShowsTheLoginErrorWithoutThePassword)
{
    const QString wrong = QStringLiteral("Chybne-Heslo-7");
    // The same wrong password in an ADO and in an ODBC string. The QString(...) makes a temporary
    // copy for replace to change.
    for (const QString& text : {Ado(QStringLiteral("SQLOLEDB"), wrong),
                                QString(tds_.Odbc()).replace(tds_.Password(), wrong)}) {
        ModalAnswerer answers;
        auto form = StartWith(answers, text, ModalAnswerer::Key(Qt::Key_Return));
        ASSERT_EQ(answers.Seen().size(), 2u);
        const QString shown = answers.Seen()[1].text;
        EXPECT_TRUE(shown.contains(QStringLiteral("Login failed for user 'sa'."))) << shown.toStdString();
        EXPECT_FALSE(shown.contains(wrong));
        EXPECT_EQ(EntryCount(*form->ListBox1), 0);
    }
}

TEST_F(TsqlPath, RefusalsReachTheErrorBoxWithTheServersText)
{
    tds_.Create(QStringLiteral("busy"));
    OdbcConnection other;
    other.OpenOdbc(tds_.Odbc(), 15);
    // Makes busy the current database of a second session, which is what blocks the drop.
    other.ExecuteDirect(QStringLiteral("USE [busy]"), 15);

    // A login that may drop but sees no session but its own (no VIEW SERVER STATE): the server's
    // refusal is all there is to show.
    ModalAnswerer answers;
    // AddUser gives the connection string for the new login. The flags are the two rights
    // described above: it may drop, but may not see other sessions.
    auto form = StartWith(answers, tds_.AddUser(QStringLiteral("dropper"), QStringLiteral("Dr0pper-Pw"), true, false));
    ASSERT_TRUE(SelectEntry(*form->ListBox1, QStringLiteral("busy")));
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    // The first Return confirms the question, the second closes the error box. With no other
    // session visible, no second question is expected in between.
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    ASSERT_EQ(answers.Seen().size(), 3u);
    EXPECT_TRUE(answers.Seen()[2].text.contains(
        QStringLiteral("Cannot drop database \"busy\" because it is currently in use.")))
        << answers.Seen()[2].text.toStdString();
    EXPECT_TRUE(tds_.Tds()->HasDatabase(u"busy"));

    // The name is still listed; meanwhile someone else drops it: the server says it does not exist.
    other.ExecuteDirect(QStringLiteral("USE MASTER"), 15);
    other.ExecuteDirect(QStringLiteral("DROP DATABASE [busy]"), 15);
    ASSERT_TRUE(SelectEntry(*form->ListBox1, QStringLiteral("busy")));
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    // Three boxes from the first attempt plus a question and an error from this one, so the new
    // error is at index 4.
    ASSERT_EQ(answers.Seen().size(), 5u);
    EXPECT_TRUE(answers.Seen()[4].text.contains(QStringLiteral("Cannot drop the database 'busy', because it does not "
                                                               "exist or you do not have permission.")))
        << answers.Seen()[4].text.toStdString();
}

TEST_F(TsqlPath, AStatementThatOutlastsTheCommandTimeOutFailsAndTheProgramGoesOn)
{
    ModalAnswerer answers;
    auto form = StartWith(answers, tds_.Odbc());
    // Two seconds against a server delay of six, so the time-out is sure to come first.
    form->ADOCommand->SetCommandTimeout(2);
    tds_.Tds()->SetDelayFor(u"DROP DATABASE", std::chrono::seconds(6));
    ASSERT_TRUE(SelectEntry(*form->ListBox1, QStringLiteral("a]b")));
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    // This second Return is for the error box that reports the time-out.
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    QElapsedTimer timer;
    timer.start();
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    const qint64 elapsed = timer.elapsed();
    ASSERT_EQ(answers.Seen().size(), 3u);
    // HYT00 is the ODBC state for an expired time-out, which tells this failure from a refusal by
    // the server.
    EXPECT_TRUE(answers.Seen()[2].text.contains(QStringLiteral("HYT00"))) << answers.Seen()[2].text.toStdString();
    // The limit lies between the two waits: about 2000 ms if the time-out works, at least 6000 ms
    // if the program waits for the server.
    EXPECT_LT(elapsed, 5000) << "the time-out, not the server's delay, ended the wait";
    // A statement that timed out must not have taken effect, and the name must stay in the list to
    // allow another attempt.
    EXPECT_TRUE(tds_.Tds()->HasDatabase(u"a]b"));
    EXPECT_TRUE(Entries(*form->ListBox1).contains(QStringLiteral("a]b")));

    // Without the delay the same removal now goes through.
    tds_.Tds()->SetDelayFor(u"DROP DATABASE", std::chrono::milliseconds(0));
    ASSERT_TRUE(SelectEntry(*form->ListBox1, QStringLiteral("a]b")));
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    // Three boxes so far plus one question; a fifth would mean that the earlier time-out had left
    // the program unable to go on.
    EXPECT_EQ(answers.Seen().size(), 4u);
    EXPECT_FALSE(tds_.Tds()->HasDatabase(u"a]b"));
    EXPECT_EQ(Entries(*form->ListBox1), tds_.List());
}

}  // namespace
