// Which ODBC strings make the FreeTDS driver log in with a Kerberos ticket, and for which service: as the
// driver reads them (src/odbc/connectparams.c of FreeTDS 1.3.17). The causes of failed logins are shown
// through the real driver in tests/e2e/kerberos_test.cpp.

#include "FreeTdsKerberos.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct LoginCase {
    const char* odbc;
    bool kerberos;
    const char* host = "";
    int port = 0;
    const char* servicePrincipal = "";
    const char* realm = "";
};

TEST(FreeTdsKerberosLogin, IsMadeWithoutAUserNameForTheServiceOfTheServerAsWritten)
{
    const LoginCase cases[] = {
        {"Driver={FreeTDS};Server=db01;Port=1433;Trusted_Connection=Yes", true, "db01", 1433},
        {"Driver={FreeTDS};Server=db01;Port=1433;UID=sa;PWD=x;Trusted_Connection=yes", true, "db01", 1433},
        {"Driver={FreeTDS};Trusted_Connection=ON;UID=sa;Server=db01,1500", true, "db01", 1500},
        {"Driver={FreeTDS};Server=db01,1500;Port=1501;Trusted_Connection=true", true, "db01", 1501},
        {"Driver={FreeTDS};Port=1501;Server=db01,1500;Trusted_Connection=true", true, "db01", 1500},
        {"driver=freetds;server=db01.example.org;port=1433", true, "db01.example.org", 1433},
        {"Driver={FreeTDS};Server=db01;Port=1433;UID=;PWD=x", true, "db01", 1433},
        {R"(Driver={FreeTDS};Server=db01\SQLEXPRESS;Trusted_Connection=Yes)", true, "db01", 0},
        {"Driver={FreeTDS};Server=a;Server=b;Port=1433;Trusted_Connection=Yes", true, "a", 1433},
        {"Driver={FreeTDS};Servername=prod;Trusted_Connection=Yes", true, "", 0},
        {"Driver={FreeTDS};Server=10.0.0.5;Port=1433;Trusted_Connection=Yes;ServerSPN=MSSQLSvc/db01.example.org:1433;"
         "REALM=EXAMPLE.ORG",
         true, "10.0.0.5", 1433, "MSSQLSvc/db01.example.org:1433", "EXAMPLE.ORG"},
        {"Driver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so;Server=db01;Port=1433;Trusted_Connection=Yes", true,
         "db01", 1433},
        // A user name: a SQL Server login (or NTLM for DOMAIN\user), not Kerberos.
        {"Driver={FreeTDS};Server=db01;Port=1433;UID=sa;PWD=x", false},
        {"Driver={FreeTDS};Server=db01;Port=1433;UID=sa;PWD=x;Trusted_Connection=no", false},
        {"Driver={FreeTDS};Server=db01;Port=1433;UID=sa;Trusted_Connection=1", false},
        {R"(Driver={FreeTDS};Server=db01;Port=1433;UID=DOM\jana;PWD=x)", false},
        {"Driver={ODBC Driver 18 for SQL Server};Server=db01,1433;Trusted_Connection=Yes", false},
        {"Driver={PostgreSQL Unicode};Server=db01;Port=5432", false},
        {"Driver={FreeTDS;Server=db01", false},
    };
    for (const LoginCase& c : cases) {
        const std::optional<FreeTdsKerberosLogin> login = FreeTdsKerberosLoginOf(QString::fromUtf8(c.odbc));
        ASSERT_EQ(login.has_value(), c.kerberos) << c.odbc;
        if (!login)
            continue;
        EXPECT_EQ(login->host, QString::fromUtf8(c.host)) << c.odbc;
        EXPECT_EQ(login->port, c.port) << c.odbc;
        EXPECT_EQ(login->servicePrincipal, QString::fromUtf8(c.servicePrincipal)) << c.odbc;
        EXPECT_EQ(login->realm, QString::fromUtf8(c.realm)) << c.odbc;
    }
}

TEST(FreeTdsKerberosLogin, AFileDsnsKeywordsCountAndTheStringsOwnOverThem)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sklad.dsn"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[ODBC]\nDRIVER=FreeTDS\nSERVER=db01.example.org\nPORT=1433\nTrusted_Connection=Yes\n");
    file.close();
    const std::optional<FreeTdsKerberosLogin> login = FreeTdsKerberosLoginOf(QStringLiteral("FILEDSN=") + path);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->host, QStringLiteral("db01.example.org"));
    EXPECT_EQ(login->port, 1433);
    const std::optional<FreeTdsKerberosLogin> other =
        FreeTdsKerberosLoginOf(QStringLiteral("FILEDSN=%1;Port=1500").arg(path));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->port, 1500);
    EXPECT_FALSE(FreeTdsKerberosLoginOf(QStringLiteral("FILEDSN=%1;Trusted_Connection=no;UID=sa").arg(path)));
}

} // namespace
