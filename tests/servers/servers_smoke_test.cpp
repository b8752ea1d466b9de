// Checks that the CTest fixtures start real servers and that TestServers.h reaches them: awkward
// database names survive a round trip through the admin clients, errors and wrong passwords surface.
#include "TestServers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class ServerSmokeTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DBDROP_TEST_SERVERS"))
            GTEST_SKIP() << "DBDROP_TEST_SERVERS is not set: run through ctest";
        server = LoadTestServer(QString::fromLatin1(GetParam()));
        ASSERT_TRUE(server.available) << server.error.toStdString();
    }

    QStringList databases() const
    {
        return RunAdminSql(server, server.isPostgres()
                                       ? QStringLiteral("SELECT datname FROM pg_database")
                                       : QStringLiteral("SELECT schema_name FROM information_schema.schemata"));
    }

    TestServer server;
};

TEST_P(ServerSmokeTest, EnvironmentDescribesTheServer)
{
    EXPECT_EQ(server.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(server.user, QStringLiteral("dbdrop"));
    EXPECT_FALSE(server.password.isEmpty());
    const QString port = QStringLiteral("Port=%1;").arg(server.port);
    EXPECT_TRUE(server.odbc.contains(port)) << server.odbc.toStdString();
    EXPECT_TRUE(server.odbc.contains(QStringLiteral("Pwd=") + server.password + QLatin1Char(';')));
    const QStringList version = RunAdminSql(server, QStringLiteral("SELECT version()"));
    ASSERT_EQ(version.size(), 1);
    EXPECT_TRUE(version.first().contains(server.isPostgres() ? QStringLiteral("PostgreSQL 15")
                                                             : QStringLiteral("MariaDB")))
        << version.first().toStdString();
}

TEST_P(ServerSmokeTest, AwkwardNamesAreCreatedListedAndDropped)
{
    const QString names[] = {
        QStringLiteral("dbdrop smoke with spaces"),
        QStringLiteral("dbdrop smoke \"double\" quotes"),
        QStringLiteral("dbdrop smoke `back`ticks"),
        QStringLiteral("dbdrop smoke ]bracket["),
        QStringLiteral("dbdrop smoke 'single'"),
        QStringLiteral("účetnictví"),
        QStringLiteral("účetnictví \"]`' mix"),
    };
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QString quoted = QuoteAdminName(server, name);
        RunAdminSql(server, QStringLiteral("DROP DATABASE IF EXISTS ") + quoted);
        RunAdminSql(server, QStringLiteral("CREATE DATABASE ") + quoted);
        EXPECT_EQ(databases().count(name), 1);
        RunAdminSql(server, QStringLiteral("DROP DATABASE ") + quoted);
        EXPECT_EQ(databases().count(name), 0);
    }
}

TEST_P(ServerSmokeTest, FailingSqlThrowsTheClientsMessage)
{
    const std::string expected = server.isPostgres() ? "does not exist" : "doesn't exist";
    try {
        RunAdminSql(server, QStringLiteral("DROP DATABASE ") + QuoteAdminName(server, QStringLiteral("dbdrop smoke missing")));
        FAIL() << "dropping a missing database did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
}

TEST_P(ServerSmokeTest, WrongPasswordIsRefused)
{
    TestServer wrong = server;
    wrong.password = QStringLiteral("not") + server.password;
    const std::string expected = server.isPostgres() ? "password authentication failed" : "Access denied";
    try {
        RunAdminSql(wrong, QStringLiteral("SELECT 1"));
        FAIL() << "a wrong password was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerSmokeTest, ::testing::Values("postgres", "mariadb"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(LoadTestServer, UnknownServerIsUnavailableAndRefusesSql)
{
    const QByteArray saved = qgetenv("DBDROP_TEST_SERVERS");
    qputenv("DBDROP_TEST_SERVERS", "/nonexistent-dbdrop-test-servers");
    const TestServer server = LoadTestServer(QStringLiteral("postgres"));
    qputenv("DBDROP_TEST_SERVERS", saved);
    EXPECT_FALSE(server.available);
    EXPECT_TRUE(server.error.contains(QStringLiteral("server.env"))) << server.error.toStdString();
    EXPECT_THROW(RunAdminSql(server, QStringLiteral("SELECT 1")), std::runtime_error);
}

}  // namespace
