// Passwords in the error texts of real drivers and servers, as the data access layer gives them: hidden
// where a message quotes them, and no word of the message cut where it only contains their letters.
// PostgreSQL and MariaDB from the fixtures, the Transact-SQL test server in the test process (FreeTDS),
// unixODBC's driver manager on its own.

#include "OdbcConnection.h"
#include "PasswordMask.h"
#include "ShortAndLongPasswords.h"
#include "TdsServer.h"
#include "TestServers.h"

#include <gtest/gtest.h>

#include <functional>

void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// A password that no driver's or server's words contain.
const char* const kNeutral = "Zk4-neutral-Wq8";

QString ErrorOf(const QString& text, bool asOdbc = false)
{
    OdbcConnection connection;
    try {
        if (asOdbc)
            connection.OpenOdbc(text, 15);
        else
            connection.Open(text, 15);
    } catch (const Exception& e) {
        return e.Message();
    }
    return QStringLiteral("(the connection opened)");
}

// A family's connection string for a login and a password as written.
using StringFor = std::function<QString(const QString& user, const QString& written)>;

// Every password refused: the message is the one a password without such letters gets, word for word.
// A server that quotes the login name gets one that is the password, and shows the mask in its place.
void CheckRefusedLogins(const StringFor& stringFor, const QString& user)
{
    const QString reference = ErrorOf(stringFor(user, QString::fromLatin1(kNeutral)));
    ASSERT_TRUE(reference.contains(QStringLiteral("SQLSTATE"))) << reference.toStdString();
    ASSERT_TRUE(reference.contains(user)) << "the server quotes the login name: " << reference.toStdString();
    for (const TablePassword& p : kTablePasswords)
        EXPECT_EQ(ErrorOf(stringFor(user, QString::fromUtf8(p.written))), reference) << "password " << p.value;
    // The login name is the password: the server's echo of it is hidden as a word.
    for (const char* name : {"test", "b"}) {
        const QString echoed = ErrorOf(stringFor(QString::fromLatin1(name), QString::fromLatin1(name)));
        QString expected = ErrorOf(stringFor(QString::fromLatin1(name), QString::fromLatin1(kNeutral)));
        ASSERT_TRUE(expected.contains(QStringLiteral("'%1'").arg(QLatin1String(name))) ||
                    expected.contains(QStringLiteral("\"%1\"").arg(QLatin1String(name))))
            << expected.toStdString();
        expected.replace(QStringLiteral("'%1'").arg(QLatin1String(name)), QStringLiteral("'") + kPasswordMask + u'\'');
        expected.replace(QStringLiteral("\"%1\"").arg(QLatin1String(name)), u'"' + kPasswordMask + u'"');
        EXPECT_EQ(echoed, expected) << "login and password " << name;
    }
}

TEST(MessageSecrets, FreeTdsRefusedLogin)
{
    tds::TdsServer server;
    const QString port = QString::number(server.Port());
    CheckRefusedLogins(
        [&](const QString& user, const QString& written) {
            return QStringLiteral("Driver={FreeTDS};Server=127.0.0.1;Port=%1;UID=%2;PWD=%3;TDS_Version=7.4;"
                                  "ClientCharset=UTF-8;")
                .arg(port, user, written);
        },
        QStringLiteral("sa"));
    // "Unable to connect to data source" keeps its words whatever the password.
    const QString message = ErrorOf(QStringLiteral("Driver={FreeTDS};Server=127.0.0.1;Port=%1;UID=sa;PWD=b;"
                                                   "TDS_Version=7.4;ClientCharset=UTF-8;").arg(port));
    EXPECT_TRUE(message.contains(QStringLiteral("Unable to connect to data source"))) << message.toStdString();
}

// A server whose login has the password: an unknown database at login, and a failed statement on the
// open connection, word for word as with a password that no message contains.
TEST(MessageSecrets, FreeTdsLoggedIn)
{
    const auto messagesWith = [](const TablePassword& p) {
        tds::ServerOptions options;
        // FreeTDS 1.3.17 keeps a doubled '}' inside braces doubled: for {a}}b} it sends a}}b.
        options.password = QByteArray(p.written) == "{a}}b}" ? "a}}b" : p.value;
        tds::TdsServer server(options);
        const QString text = QStringLiteral("Driver={FreeTDS};Server=127.0.0.1;Port=%1;UID=sa;PWD=%2;TDS_Version=7.4;"
                                            "ClientCharset=UTF-8;")
                                 .arg(QString::number(server.Port()), QString::fromUtf8(p.written));
        QStringList messages{ErrorOf(text + QStringLiteral("Database=contest;"))};
        OdbcConnection connection;
        connection.Open(text, 15);
        for (const char* sql : {"DROP DATABASE testing", "SELEC attest", "DROP DATABASE [b]"}) {
            try {
                connection.ExecuteDirect(QString::fromLatin1(sql), 30);
                messages << QStringLiteral("(no error)");
            } catch (const Exception& e) {
                messages << e.Message();
            }
        }
        return messages;
    };
    const QStringList reference = messagesWith({kNeutral, kNeutral});
    ASSERT_TRUE(reference[0].contains(QStringLiteral("Cannot open database \"contest\""))) << reference[0].toStdString();
    ASSERT_TRUE(reference[1].contains(QStringLiteral("Cannot drop the database 'testing'"))) << reference[1].toStdString();
    for (const TablePassword& p : kTablePasswords) {
        QStringList expected = reference;
        // The last one names a database that is the password "b".
        if (QByteArray(p.value) == "b")
            expected[3].replace(QStringLiteral("'b'"), QStringLiteral("'") + kPasswordMask + u'\'');
        EXPECT_EQ(messagesWith(p), expected) << "password " << p.value;
    }
}

class MessageSecretsOnServer : public ::testing::TestWithParam<const char*> {};

TEST_P(MessageSecretsOnServer, RefusedLogin)
{
    if (qEnvironmentVariableIsEmpty("DBDROP_TEST_SERVERS"))
        GTEST_SKIP() << "DBDROP_TEST_SERVERS is not set: run through ctest";
    const TestServer server = LoadTestServer(QString::fromLatin1(GetParam()));
    ASSERT_TRUE(server.available) << server.error.toStdString();
    const QString userPair = QStringLiteral("Uid=") + server.user + u';';
    const QString passwordPair = QStringLiteral("Pwd=") + server.password + u';';
    ASSERT_TRUE(server.odbc.contains(userPair) && server.odbc.contains(passwordPair)) << server.odbc.toStdString();
    CheckRefusedLogins(
        [&](const QString& user, const QString& written) {
            QString text = server.odbc;
            text.replace(userPair, QStringLiteral("Uid=") + user + u';');
            text.replace(passwordPair, QStringLiteral("Pwd=") + written + u';');
            return text;
        },
        server.user);
}

INSTANTIATE_TEST_SUITE_P(Servers, MessageSecretsOnServer, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

// unixODBC quotes the name of a driver it cannot load, as it read it: braces made single, each
// character cut to its low byte ("ř" comes back as "Y"). A password in that name is hidden there.
TEST(MessageSecrets, DriverManagerQuotesTheDriverName)
{
    EXPECT_EQ(ErrorOf(QStringLiteral("Driver={Pg heslo-ř};PWD=x")),
              QStringLiteral("[unixODBC][Driver Manager]Can't open lib 'Pg heslo-Y' : file not found (SQLSTATE 01000)"));
    for (const TablePassword& p : kTablePasswords) {
        const QString password = QString::fromUtf8(p.value);
        QString inName = password;
        inName.replace(u'}', QStringLiteral("}}"));
        const QString text = QStringLiteral("Driver={Pg %1};Uid=dbdrop;Pwd=%2").arg(inName, QString::fromUtf8(p.written));
        EXPECT_EQ(ErrorOf(text), QStringLiteral("[unixODBC][Driver Manager]Can't open lib 'Pg ") + kPasswordMask +
                                     QStringLiteral("' : file not found (SQLSTATE 01000)"))
            << "password " << p.value;
    }
}

} // namespace
