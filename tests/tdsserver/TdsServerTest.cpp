// The test TDS server through the real FreeTDS ODBC driver and unixODBC's wide API, as the program uses it.

#include "OdbcClient.h"
#include "TdsServer.h"
#include "TdsText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using odbc::Connection;
using odbc::Statement;
using tds::FromUtf8;
using tds::ToUtf8;

namespace {

const std::vector<std::u16string> kSystem = {u"master", u"model", u"msdb", u"tempdb"};

std::vector<std::string> Utf8(const std::vector<std::u16string>& names)
{
    std::vector<std::string> out;
    for (const auto& n : names)
        out.push_back(ToUtf8(n));
    return out;
}

bool HasDiagnostic(const std::vector<odbc::Diagnostic>& diags, const std::string& state, long native)
{
    return std::any_of(diags.begin(), diags.end(),
                       [&](const odbc::Diagnostic& d) { return d.state == state && d.native == native; });
}

class TdsServerTest : public ::testing::Test {
protected:
    // A logged-in connection; the test fails at once when the login fails.
    std::unique_ptr<Connection> Connect(const std::string& extra = "")
    {
        auto c = std::make_unique<Connection>();
        const SQLRETURN rc = c->Open(server.ConnectionString() + extra);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << odbc::Describe(c->Diags());
        return c;
    }

    std::string ConnectionStringWith(const std::string& user, const std::string& password) const
    {
        return "Driver={FreeTDS};Server=127.0.0.1;Port=" + std::to_string(server.Port()) + ";UID=" + user +
               ";PWD=" + password + ";TDS_Version=7.4;ClientCharset=UTF-8;";
    }

    std::vector<std::u16string> Catalogs(Connection& c)
    {
        Statement st(c);
        const SQLRETURN rc = st.Catalogs();
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << odbc::Describe(st.Diags());
        return st.FirstColumn();
    }

    tds::TdsServer server;
};

// ---------------------------------------------------------------------------------------------------------
// Login

TEST_F(TdsServerTest, LoginReportsSqlServerAndMaster)
{
    auto c = Connect();
    EXPECT_EQ(server.Logins(), 1);
    EXPECT_EQ(server.ConnectionsOpen(), 1);
    EXPECT_EQ(ToUtf8(c->Info(SQL_DBMS_NAME)), "Microsoft SQL Server");
    EXPECT_EQ(ToUtf8(c->Info(SQL_DATABASE_NAME)), "master");
    c.reset();
    EXPECT_TRUE(server.WaitForConnectionsOpen(0, 5s));
}

TEST_F(TdsServerTest, LoginToAnInitialDatabase)
{
    server.AddDatabase(u"Sklad");
    auto c = Connect("Database=sklad;");
    EXPECT_EQ(ToUtf8(c->Info(SQL_DATABASE_NAME)), "Sklad");
    Statement st(*c);
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT DB_NAME()")));
    EXPECT_EQ(Utf8(st.FirstColumn()), std::vector<std::string>{"Sklad"});
}

struct RefusedLogin {
    const char* name;
    std::string user;
    std::string password;
    std::string extra;
    long native;
    std::string message;
};

class RefusedLoginTest : public TdsServerTest, public ::testing::WithParamInterface<RefusedLogin> {};

TEST_P(RefusedLoginTest, FailsWithTheServersMessage)
{
    const RefusedLogin& p = GetParam();
    Connection c;
    const SQLRETURN rc = c.Open(ConnectionStringWith(p.user, p.password) + p.extra);
    EXPECT_EQ(rc, SQL_ERROR);
    const auto diags = c.Diags();
    const auto it = std::find_if(diags.begin(), diags.end(), [&](const auto& d) { return d.native == p.native; });
    ASSERT_NE(it, diags.end()) << odbc::Describe(diags);
    EXPECT_NE(ToUtf8(it->text).find(p.message), std::string::npos) << it->Utf8();
    for (const auto& d : diags)
        EXPECT_EQ(ToUtf8(d.text).find("Wr0ng-Secret"), std::string::npos) << "password leaked: " << d.Utf8();
    EXPECT_EQ(server.Logins(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Logins, RefusedLoginTest,
    ::testing::Values(
        RefusedLogin{"WrongPassword", "sa", "Wr0ng-Secret", "", 18456, "Login failed for user 'sa'."},
        RefusedLogin{"WrongUser", "nobody", "Test-Passw0rd", "", 18456, "Login failed for user 'nobody'."},
        RefusedLogin{"EmptyPassword", "sa", "", "", 18456, "Login failed for user 'sa'."},
        RefusedLogin{"UnknownDatabase", "sa", "Test-Passw0rd", "Database=nosuch;", 4060,
                     "Cannot open database \"nosuch\" requested by the login. The login failed."}),
    [](const auto& info) { return std::string(info.param.name); });

class ProtocolVersionTest : public TdsServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ProtocolVersionTest, LogsInListsAndDrops)
{
    server.AddDatabase(u"účetnictví");
    Connection c;
    std::string cs = server.ConnectionString();
    cs.replace(cs.find("TDS_Version=7.4"), 15, std::string("TDS_Version=") + GetParam());
    ASSERT_TRUE(SQL_SUCCEEDED(c.Open(cs))) << odbc::Describe(c.Diags());
    EXPECT_EQ(Utf8(Catalogs(c)), (std::vector<std::string>{"master", "model", "msdb", "tempdb", "účetnictví"}));
    Statement st(c);
    EXPECT_EQ(st.Execute(u"USE master"), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(st.Execute(u"DROP DATABASE [účetnictví]"), SQL_NO_DATA) << odbc::Describe(st.Diags());
    EXPECT_EQ(st.Execute(u"DROP DATABASE [účetnictví]"), SQL_ERROR);
    EXPECT_TRUE(HasDiagnostic(st.Diags(), "42S02", 3701)) << odbc::Describe(st.Diags());
}

INSTANTIATE_TEST_SUITE_P(Logins, ProtocolVersionTest, ::testing::Values("7.1", "7.2", "7.3", "7.4"),
                         [](const auto& info) {
                             std::string name = std::string("Tds") + info.param;
                             name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
                             return name;
                         });

// ---------------------------------------------------------------------------------------------------------
// Encryption: the server's answer against what FreeTDS asks for ("" is its default, "request")

struct EncryptionCase {
    const char* name;
    tds::Encryption setting;
    const char* clientEncryption;
    bool connects;
    bool login7OverTls;
    bool restOverTls;
};

class EncryptionTest : public TdsServerTest, public ::testing::WithParamInterface<EncryptionCase> {};

TEST_P(EncryptionTest, LoginAndRestTravelAsAgreed)
{
    const EncryptionCase& p = GetParam();
    server.SetEncryption(p.setting);
    Connection c;
    const std::string extra = *p.clientEncryption ? std::string("Encryption=") + p.clientEncryption + ";" : "";
    ASSERT_EQ(SQL_SUCCEEDED(c.Open(server.ConnectionString() + extra)), p.connects) << odbc::Describe(c.Diags());
    if (p.connects)
        EXPECT_EQ(Utf8(Catalogs(c)), Utf8(kSystem));
    const tds::ConnectionSecurity security = server.Security().back();
    EXPECT_EQ(security.login7Received, p.connects);
    EXPECT_EQ(security.login7OverTls, p.login7OverTls);
    if (p.connects) {
        EXPECT_GT(security.messagesAfterLogin, 0);
        EXPECT_EQ(security.messagesAfterLoginOverTls, p.restOverTls ? security.messagesAfterLogin : 0);
    }
    // A refused client does not keep the server from the next one.
    server.SetEncryption(tds::Encryption::Off);
    EXPECT_TRUE(Connect());
}

INSTANTIATE_TEST_SUITE_P(
    Server, EncryptionTest,
    ::testing::Values(
        // What SQL Server does by default: the login inside TLS, the rest in the clear.
        EncryptionCase{"OffLoginOnly", tds::Encryption::Off, "", true, true, false},
        EncryptionCase{"OffClientRequires", tds::Encryption::Off, "require", true, true, true},
        EncryptionCase{"OffClientCannot", tds::Encryption::Off, "off", true, false, false},
        EncryptionCase{"On", tds::Encryption::On, "", true, true, true},
        EncryptionCase{"Required", tds::Encryption::Required, "", true, true, true},
        EncryptionCase{"RequiredClientCannot", tds::Encryption::Required, "off", false, false, false},
        EncryptionCase{"NotSupported", tds::Encryption::NotSupported, "", true, false, false},
        EncryptionCase{"NotSupportedClientRequires", tds::Encryption::NotSupported, "require", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TdsServerTest, HandshakeCutShortEndsBeforeTheLogin)
{
    server.SetCutHandshakeShort(true);
    Connection c;
    EXPECT_EQ(c.Open(server.ConnectionString() + "Encryption=require;"), SQL_ERROR);
    const tds::ConnectionSecurity security = server.Security().back();
    EXPECT_TRUE(security.handshakeStarted);
    EXPECT_FALSE(security.handshakeDone);
    EXPECT_FALSE(security.login7Received);
    EXPECT_EQ(server.Logins(), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Listing databases

TEST_F(TdsServerTest, CatalogsListEveryDatabaseInNameOrder)
{
    for (const char16_t* name : {u"zeta", u"Alfa", u"účetnictví", u"beta", u"Ucty", u"_temp", u"2024"})
        server.AddDatabase(name);
    auto c = Connect();
    server.ClearRequests();
    Statement st(*c);
    ASSERT_TRUE(SQL_SUCCEEDED(st.Catalogs())) << odbc::Describe(st.Diags());
    EXPECT_EQ(ToUtf8(st.ColumnName(1)), "TABLE_CAT");
    // Base letters first, then accents, then case: "účetnictví" before "Ucty" as 'e' < 't'.
    const std::vector<std::string> expected = {"_temp", "2024", "Alfa",       "beta", "master", "model",
                                               "msdb",  "tempdb", "účetnictví", "Ucty", "zeta"};
    EXPECT_EQ(Utf8(st.FirstColumn()), expected);
    EXPECT_EQ(Utf8(server.Databases()), expected);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, tds::Request::Rpc);
    EXPECT_EQ(ToUtf8(requests[0].text),
              "sp_tables @table_name=N'', @table_owner=N'', @table_qualifier=N'%'");
}

TEST_F(TdsServerTest, TensOfThousandsOfDatabasesSpanManyPackets)
{
    constexpr int kCount = 30000;
    for (int i = kCount; i >= 1; --i) {
        char name[32];
        std::snprintf(name, sizeof name, "db%06d", i);
        server.AddDatabase(FromUtf8(name));
    }
    auto c = Connect();
    const auto names = Catalogs(*c);
    ASSERT_EQ(names.size(), kCount + 4u);
    EXPECT_EQ(ToUtf8(names.front()), "db000001");
    EXPECT_EQ(ToUtf8(names[kCount - 1]), "db030000");
    EXPECT_EQ(ToUtf8(names.back()), "tempdb");
}

struct SelectCase {
    const char* name;
    const char16_t* sql;
    std::vector<std::string> expected;
};

class SelectTest : public TdsServerTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(SelectTest, ReturnsTheNames)
{
    server.AddDatabase(u"Zásoby");
    server.AddDatabase(u"archiv");
    auto c = Connect();
    Statement st(*c);
    const SQLRETURN rc = st.Execute(GetParam().sql);
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << odbc::Describe(st.Diags());
    EXPECT_EQ(Utf8(st.FirstColumn()), GetParam().expected);
}

const std::vector<std::string> kById = {"master", "tempdb", "model", "msdb", "Zásoby", "archiv"};
const std::vector<std::string> kByName = {"archiv", "master", "model", "msdb", "tempdb", "Zásoby"};

INSTANTIATE_TEST_SUITE_P(
    Statements, SelectTest,
    ::testing::Values(SelectCase{"SysDatabases", u"SELECT name FROM sys.databases", kById},
                      SelectCase{"OrderedByName", u"select NAME from SYS.DATABASES order by name", kByName},
                      SelectCase{"Descending", u"SELECT name FROM sys.databases ORDER BY name DESC",
                                 {kByName.rbegin(), kByName.rend()}},
                      SelectCase{"ThreePartName", u"SELECT name FROM master.sys.databases ORDER BY name", kByName},
                      SelectCase{"Delimited", u"SELECT [name] FROM [sys].[databases]", kById},
                      SelectCase{"OldCatalog", u"SELECT name FROM sys.sysdatabases", kById},
                      SelectCase{"OldCatalogNoSchema", u"SELECT name FROM master..sysdatabases ORDER BY name",
                                 kByName},
                      SelectCase{"Where", u"SELECT name FROM sys.databases WHERE name = N'zásoby'", {"Zásoby"}},
                      SelectCase{"CurrentDatabase", u"SELECT DB_NAME()", {"master"}},
                      SelectCase{"Literals", u"SELECT 42, N'x'", {"42"}},
                      SelectCase{"AfterSetAndComments",
                                 u"SET NOCOUNT ON; /* list */ SET ANSI_NULLS, QUOTED_IDENTIFIER ON\n"
                                 u"-- names\nSELECT name FROM sys.databases ORDER BY name;",
                                 kByName}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TdsServerTest, VersionAndSpid)
{
    auto c = Connect();
    Statement st(*c);
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT @@VERSION AS v, @@SPID, @@SERVERNAME")));
    const auto rows = st.Fetch();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 3u);
    EXPECT_EQ(ToUtf8(*rows[0][0]).rfind("Microsoft SQL Server 2019", 0), 0u);
    EXPECT_EQ(ToUtf8(*rows[0][1]), "51");
    EXPECT_EQ(ToUtf8(*rows[0][2]), "TDSTEST");
}

// ---------------------------------------------------------------------------------------------------------
// USE and DROP DATABASE

TEST_F(TdsServerTest, UseMasterSucceedsWithInfo)
{
    server.AddDatabase(u"Sklad");
    auto c = Connect("Database=Sklad;");
    Statement st(*c);
    EXPECT_EQ(st.Execute(u"USE MASTER"), SQL_SUCCESS_WITH_INFO);
    const auto diags = st.Diags();
    ASSERT_TRUE(HasDiagnostic(diags, "01000", 5701)) << odbc::Describe(diags);
    EXPECT_NE(ToUtf8(diags[0].text).find("Changed database context to 'master'."), std::string::npos);
    EXPECT_EQ(ToUtf8(c->Info(SQL_DATABASE_NAME)), "master");
}

TEST_F(TdsServerTest, UseOfAMissingDatabaseFails)
{
    auto c = Connect();
    Statement st(*c);
    EXPECT_EQ(st.Execute(u"USE [nosuch]"), SQL_ERROR);
    const auto diags = st.Diags();
    ASSERT_TRUE(HasDiagnostic(diags, "08004", 911)) << odbc::Describe(diags);
    EXPECT_NE(ToUtf8(diags[0].text)
                  .find("Database 'nosuch' does not exist. Make sure that the name is entered correctly."),
              std::string::npos);
}

TEST_F(TdsServerTest, DropOfADelimitedNameReturnsNoData)
{
    server.AddDatabase(u"a]b");
    server.AddDatabase(u"a");
    auto c = Connect();
    Statement st(*c);
    ASSERT_EQ(st.Execute(u"USE MASTER"), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(st.Execute(u"DROP DATABASE [a]]b]"), SQL_NO_DATA) << odbc::Describe(st.Diags());
    EXPECT_FALSE(server.HasDatabase(u"a]b"));
    EXPECT_TRUE(server.HasDatabase(u"a"));
    EXPECT_EQ(Utf8(Catalogs(*c)), (std::vector<std::string>{"a", "master", "model", "msdb", "tempdb"}));
}

struct DropCase {
    const char* name;
    const char16_t* sql;
    const char* state;
    long native;
    std::string message;
};

class DropErrorTest : public TdsServerTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DropErrorTest, ReportsTheServersError)
{
    server.AddDatabase(u"Busy");
    auto other = Connect("Database=busy;");
    auto c = Connect();
    Statement st(*c);
    EXPECT_EQ(st.Execute(GetParam().sql), SQL_ERROR);
    const auto diags = st.Diags();
    ASSERT_TRUE(HasDiagnostic(diags, GetParam().state, GetParam().native)) << odbc::Describe(diags);
    EXPECT_EQ(ToUtf8(diags[0].text).find(GetParam().message) != std::string::npos, true) << diags[0].Utf8();
    EXPECT_EQ(server.Databases().size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, DropErrorTest,
    ::testing::Values(
        DropCase{"Missing", u"DROP DATABASE [nosuch]", "42S02", 3701,
                 "Cannot drop the database 'nosuch', because it does not exist or you do not have permission."},
        DropCase{"InUseByAnotherConnection", u"DROP DATABASE [Busy]", "42000", 3702,
                 "Cannot drop database \"Busy\" because it is currently in use."},
        DropCase{"CaseInsensitiveInUse", u"drop database BUSY", "42000", 3702,
                 "Cannot drop database \"BUSY\" because it is currently in use."},
        DropCase{"SystemDatabase", u"DROP DATABASE master", "42000", 3708,
                 "Cannot drop the database 'master' because it is a system database."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TdsServerTest, DatabaseInUseCanBeDroppedOnceItsConnectionLeaves)
{
    server.AddDatabase(u"Busy");
    auto c = Connect();
    {
        auto other = Connect("Database=Busy;");
        Statement st(*c);
        EXPECT_EQ(st.Execute(u"DROP DATABASE [Busy]"), SQL_ERROR);
        Statement move(*other);
        EXPECT_EQ(move.Execute(u"USE master"), SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(st.Execute(u"DROP DATABASE [Busy]"), SQL_NO_DATA) << odbc::Describe(st.Diags());
    }
    EXPECT_FALSE(server.HasDatabase(u"Busy"));
}

TEST_F(TdsServerTest, OwnCurrentDatabaseIsInUseToo)
{
    server.AddDatabase(u"Mine");
    auto c = Connect("Database=Mine;");
    Statement st(*c);
    EXPECT_EQ(st.Execute(u"DROP DATABASE [Mine]"), SQL_ERROR);
    EXPECT_TRUE(HasDiagnostic(st.Diags(), "42000", 3702));
    EXPECT_TRUE(server.HasDatabase(u"Mine"));
}

TEST_F(TdsServerTest, MultiNameDropDropsAllItCanAndReportsTheRest)
{
    for (const char16_t* name : {u"one", u"two", u"three"})
        server.AddDatabase(name);
    auto c = Connect();
    Statement st(*c);
    EXPECT_EQ(st.Execute(u"DROP DATABASE [one], nosuch, [three]"), SQL_ERROR);
    const auto diags = st.Diags();
    EXPECT_TRUE(HasDiagnostic(diags, "42S02", 3701)) << odbc::Describe(diags);
    EXPECT_EQ(Utf8(server.Databases()), (std::vector<std::string>{"master", "model", "msdb", "tempdb", "two"}));

    EXPECT_EQ(st.Execute(u"DROP DATABASE two,[Two]"), SQL_ERROR); // the second name is gone by then
    EXPECT_FALSE(server.HasDatabase(u"two"));

    server.AddDatabase(u"four");
    EXPECT_EQ(st.Execute(u"DROP DATABASE IF EXISTS nosuch, four"), SQL_NO_DATA) << odbc::Describe(st.Diags());
    EXPECT_EQ(server.Databases(), kSystem);
}

TEST_F(TdsServerTest, NonAsciiNamesRoundTrip)
{
    // Czech letters, a non-BMP character (a surrogate pair in UTF-16), spaces and quotes.
    const std::vector<std::u16string> names = {u"účetnictví", u"Přehled \"2024\" ['a']", u"data \U0001F600 x"};
    auto c = Connect();
    Statement st(*c);
    for (const auto& n : names) {
        std::u16string quoted = u"[";
        for (char16_t ch : n)
            quoted += ch == u']' ? std::u16string(u"]]") : std::u16string(1, ch);
        quoted += u"]";
        EXPECT_EQ(st.Execute(u"CREATE DATABASE " + quoted), SQL_NO_DATA) << odbc::Describe(st.Diags());
        EXPECT_TRUE(server.HasDatabase(n)) << ToUtf8(n);
    }
    auto listed = Catalogs(*c);
    for (const auto& n : names)
        EXPECT_NE(std::find(listed.begin(), listed.end(), n), listed.end()) << ToUtf8(n);
    // Case-insensitive beyond ASCII, accent-sensitive.
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT name FROM sys.databases WHERE name = N'ÚČETNICTVÍ'")));
    EXPECT_EQ(Utf8(st.FirstColumn()), std::vector<std::string>{"účetnictví"});
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT name FROM sys.databases WHERE name = N'ucetnictvi'")));
    EXPECT_TRUE(st.FirstColumn().empty());
    for (const auto& n : names) {
        std::u16string quoted = u"[";
        for (char16_t ch : n)
            quoted += ch == u']' ? std::u16string(u"]]") : std::u16string(1, ch);
        quoted += u"]";
        EXPECT_EQ(st.Execute(u"DROP DATABASE " + quoted), SQL_NO_DATA) << odbc::Describe(st.Diags());
    }
    EXPECT_EQ(server.Databases(), kSystem);
}

TEST_F(TdsServerTest, BatchLongerThanOnePacket)
{
    std::u16string sql = u"DROP DATABASE ";
    for (int i = 0; i < 400; ++i) {
        const std::u16string name = u"database_with_a_long_name_" + FromUtf8(std::to_string(i));
        server.AddDatabase(name);
        sql += (i ? u", [" : u"[") + name + u"]";
    }
    ASSERT_GT(sql.size() * 2, 3u * 4096);
    auto c = Connect();
    Statement st(*c);
    EXPECT_EQ(st.Execute(sql), SQL_NO_DATA) << odbc::Describe(st.Diags());
    EXPECT_EQ(server.Databases(), kSystem);
}

TEST_F(TdsServerTest, AnErrorInABatchDoesNotStopTheNextStatement)
{
    server.AddDatabase(u"second");
    auto c = Connect();
    {
        // As on SQL Server a missing database ends only its own statement.
        Statement first(*c);
        EXPECT_EQ(first.Execute(u"DROP DATABASE nosuch\nDROP DATABASE second"), SQL_ERROR);
        EXPECT_TRUE(HasDiagnostic(first.Diags(), "42S02", 3701)) << odbc::Describe(first.Diags());
        EXPECT_FALSE(server.HasDatabase(u"second"));
    }
    // Each statement's result in turn.
    Statement st(*c);
    ASSERT_EQ(st.Execute(u"SELECT name FROM sys.databases WHERE name = 'msdb'; DROP DATABASE nosuch"), SQL_SUCCESS);
    EXPECT_EQ(Utf8(st.FirstColumn(false)), std::vector<std::string>{"msdb"});
    EXPECT_EQ(SQLMoreResults(st.Handle()), SQL_ERROR);
    EXPECT_TRUE(HasDiagnostic(st.Diags(), "42S02", 3701)) << odbc::Describe(st.Diags());
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT DB_NAME()"))) << odbc::Describe(st.Diags());
    EXPECT_EQ(Utf8(st.FirstColumn()), std::vector<std::string>{"master"});
}

// ---------------------------------------------------------------------------------------------------------
// Logins, session views and KILL

TEST_F(TdsServerTest, ALoginStartsOnItsDefaultDatabaseOrIsRefusedWhenItIsGone)
{
    server.AddDatabase(u"Sklad");
    tds::LoginRights rights;
    rights.defaultDatabase = u"sklad";
    server.AddLogin("app", "App-Passw0rd", rights);
    {
        Connection c;
        ASSERT_TRUE(SQL_SUCCEEDED(c.Open(ConnectionStringWith("APP", "App-Passw0rd")))) << odbc::Describe(c.Diags());
        EXPECT_EQ(ToUtf8(c.Info(SQL_DATABASE_NAME)), "Sklad");
    }
    ASSERT_TRUE(server.WaitForConnectionsOpen(0, 5s));
    auto admin = Connect();
    Statement st(*admin);
    EXPECT_EQ(st.Execute(u"DROP DATABASE Sklad"), SQL_NO_DATA) << odbc::Describe(st.Diags());
    Connection c;
    EXPECT_EQ(c.Open(ConnectionStringWith("app", "App-Passw0rd")), SQL_ERROR);
    const auto diags = c.Diags();
    for (long native : {4064L, 18456L})
        EXPECT_TRUE(std::any_of(diags.begin(), diags.end(), [&](const auto& d) { return d.native == native; }))
            << native << ": " << odbc::Describe(diags);
    EXPECT_NE(odbc::Describe(diags).find("Cannot open user default database. Login failed."), std::string::npos);
    EXPECT_EQ(c.Open(ConnectionStringWith("app", "Wr0ng-Secret")), SQL_ERROR);
}

TEST_F(TdsServerTest, SessionViewsShowEveryUserSessionWithItsDatabaseLoginAndHost)
{
    server.AddDatabase(u"Sklad");
    auto self = Connect("WSID=dbahost;");
    auto other = Connect("WSID=web01;APP=Eshop;");
    Statement use(*other);
    ASSERT_EQ(use.Execute(u"USE [Sklad]"), SQL_SUCCESS_WITH_INFO);

    Statement st(*self);
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT session_id, login_name, host_name, program_name, database_id, "
                                         u"is_user_process FROM sys.dm_exec_sessions ORDER BY session_id")))
        << odbc::Describe(st.Diags());
    const auto rows = st.Fetch();
    ASSERT_EQ(rows.size(), 6u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ToUtf8(*rows[i][0]), std::to_string(i + 1));
        EXPECT_FALSE(rows[i][2]) << "the server's own sessions have no host";
        EXPECT_EQ(ToUtf8(*rows[i][5]), "0");
    }
    EXPECT_EQ(ToUtf8(*rows[4][0]), "51");
    EXPECT_EQ(ToUtf8(*rows[4][2]), "dbahost");
    EXPECT_EQ(ToUtf8(*rows[5][0]), "52");
    EXPECT_EQ(ToUtf8(*rows[5][1]), "sa");
    EXPECT_EQ(ToUtf8(*rows[5][2]), "web01");
    EXPECT_EQ(ToUtf8(*rows[5][3]), "Eshop");
    EXPECT_EQ(ToUtf8(*rows[5][4]), "5") << "Sklad is the fifth database";
    EXPECT_EQ(ToUtf8(*rows[5][5]), "1");

    // The query that finds the other sessions on one database.
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT session_id, login_name, host_name FROM sys.dm_exec_sessions "
                                         u"WHERE database_id = DB_ID(N'sklad') AND is_user_process = 1 AND "
                                         u"session_id <> @@SPID ORDER BY session_id")));
    EXPECT_EQ(Utf8(st.FirstColumn()), std::vector<std::string>{"52"});
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT session_id FROM sys.dm_exec_sessions WHERE database_id = "
                                         u"DB_ID(N'nosuch')")));
    EXPECT_TRUE(st.FirstColumn().empty()) << "DB_ID of a missing database is NULL, which matches nothing";
    EXPECT_EQ(server.Sessions().size(), 2u);
    EXPECT_EQ(ToUtf8(server.Sessions()[1].database), "Sklad");
    EXPECT_EQ(ToUtf8(server.Sessions()[1].host), "web01");
}

TEST_F(TdsServerTest, WithoutViewServerStateALoginSeesOnlyItsOwnSession)
{
    server.AddLogin("monitor", "Mon-Passw0rd");
    auto other = Connect();
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.Open(ConnectionStringWith("monitor", "Mon-Passw0rd"))));
    for (const char16_t* sql : {u"SELECT session_id FROM sys.dm_exec_sessions", u"SELECT spid FROM sys.sysprocesses"}) {
        Statement st(c);
        ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(sql))) << odbc::Describe(st.Diags());
        EXPECT_EQ(Utf8(st.FirstColumn()), std::vector<std::string>{"52"}) << ToUtf8(sql);
    }
}

TEST_F(TdsServerTest, AnOlderEngineListsSessionsOnlyInSysprocesses)
{
    tds::ServerOptions options;
    options.engine = tds::Engine::SqlServer2008R2;
    tds::TdsServer old(options);
    old.AddDatabase(u"Sklad");
    Connection c, other;
    ASSERT_TRUE(SQL_SUCCEEDED(c.Open(old.ConnectionString())));
    ASSERT_TRUE(SQL_SUCCEEDED(other.Open(old.ConnectionString() + "Database=Sklad;WSID=web01;")));
    EXPECT_EQ(ToUtf8(c.Info(SQL_DBMS_VER)).rfind("10.50.", 0), 0u) << ToUtf8(c.Info(SQL_DBMS_VER));
    Statement st(c);
    EXPECT_EQ(st.Execute(u"SELECT session_id FROM sys.dm_exec_sessions WHERE database_id = DB_ID(N'Sklad')"),
              SQL_ERROR);
    EXPECT_TRUE(HasDiagnostic(st.Diags(), "42S22", 207)) << odbc::Describe(st.Diags());
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT spid, loginame, hostname FROM master.dbo.sysprocesses WHERE "
                                         u"dbid = DB_ID(N'Sklad') AND ecid = 0 AND spid > 50")))
        << odbc::Describe(st.Diags());
    const auto rows = st.Fetch();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(ToUtf8(*rows[0][0]), "52");
    EXPECT_EQ(rows[0][1]->size(), 128u) << "nchar(128), padded with blanks";
    EXPECT_EQ(ToUtf8(*rows[0][2]).substr(0, 6), "web01 ");
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT @@VERSION")));
    EXPECT_EQ(ToUtf8(st.FirstColumn()[0]).rfind("Microsoft SQL Server 2008 R2", 0), 0u);
}

struct KillCase {
    const char* name;
    bool mayKill;
    const char16_t* sql; // 52 is the other session, 53 the killer's own
    long native;
    std::string message;
};

class KillTest : public TdsServerTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillTest, RefusesWithSqlServersErrorAndEndsNothing)
{
    tds::LoginRights rights;
    rights.viewServerState = true;
    rights.alterAnyConnection = GetParam().mayKill;
    server.AddLogin("operator", "Op-Passw0rd", rights);
    server.AddDatabase(u"Sklad");
    auto admin = Connect();
    auto other = Connect("Database=Sklad;");
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.Open(ConnectionStringWith("operator", "Op-Passw0rd"))));
    Statement st(c);
    EXPECT_EQ(st.Execute(GetParam().sql), SQL_ERROR);
    const auto diags = st.Diags();
    ASSERT_FALSE(diags.empty());
    EXPECT_EQ(diags[0].native, GetParam().native) << odbc::Describe(diags);
    EXPECT_EQ(ToUtf8(diags[0].text).find(GetParam().message) != std::string::npos, true) << diags[0].Utf8();
    EXPECT_EQ(server.Sessions().size(), 3u);
    Statement still(*other);
    EXPECT_TRUE(SQL_SUCCEEDED(still.Execute(u"SELECT 1")));
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, KillTest,
    ::testing::Values(
        KillCase{"NoPermission", false, u"KILL 52", 6102, "User does not have permission to use the KILL statement."},
        KillCase{"OwnSession", true, u"KILL 53", 6104, "Cannot use KILL to kill your own process."},
        KillCase{"NoSuchSession", true, u"KILL 77", 6106, "Process ID 77 is not an active process ID."},
        KillCase{"SystemSession", true, u"KILL 3", 6107, "Only user processes can be killed."},
        KillCase{"InvalidId", true, u"KILL 0", 6101,
                 "Process ID 0 is not a valid process ID. Choose a number between 1 and 32767."},
        KillCase{"NotANumber", true, u"KILL @id", 102, "Incorrect syntax near '@id'."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TdsServerTest, KillEndsTheSessionAtOnceSoTheDatabaseCanBeDropped)
{
    server.AddDatabase(u"Sklad");
    auto admin = Connect();
    auto other = Connect("Database=Sklad;");
    auto elsewhere = Connect();
    Statement st(*admin);
    EXPECT_EQ(st.Execute(u"DROP DATABASE Sklad"), SQL_ERROR);
    EXPECT_TRUE(HasDiagnostic(st.Diags(), "42000", 3702));
    // The guarded form ends a session only while it stands on the database.
    SQLRETURN rc = st.Execute(u"IF EXISTS (SELECT 1 FROM sys.dm_exec_sessions WHERE session_id = 53 AND "
                              u"database_id = DB_ID(N'Sklad')) KILL 53");
    EXPECT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << odbc::Describe(st.Diags());
    EXPECT_EQ(server.Sessions().size(), 3u) << "session 53 stands on master: not ended";
    rc = st.Execute(u"IF EXISTS (SELECT 1 FROM sys.dm_exec_sessions WHERE session_id = 52 AND "
                    u"database_id = DB_ID(N'Sklad')) KILL 52");
    EXPECT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << odbc::Describe(st.Diags());
    EXPECT_EQ(server.Sessions().size(), 2u);
    EXPECT_EQ(st.Execute(u"DROP DATABASE Sklad"), SQL_NO_DATA) << odbc::Describe(st.Diags());
    Statement gone(*other);
    EXPECT_EQ(gone.Execute(u"SELECT 1"), SQL_ERROR) << "the ended session's connection is closed";
    Statement alive(*elsewhere);
    EXPECT_TRUE(SQL_SUCCEEDED(alive.Execute(u"SELECT 1")));
}

TEST_F(TdsServerTest, ALoginWithoutTheRightCannotDrop)
{
    server.AddDatabase(u"Sklad");
    server.AddLogin("reader", "Read-Passw0rd");
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.Open(ConnectionStringWith("reader", "Read-Passw0rd"))));
    Statement st(c);
    EXPECT_EQ(st.Execute(u"DROP DATABASE IF EXISTS Sklad"), SQL_ERROR);
    EXPECT_TRUE(HasDiagnostic(st.Diags(), "42S02", 3701)) << odbc::Describe(st.Diags());
    EXPECT_TRUE(server.HasDatabase(u"Sklad"));
}

// ---------------------------------------------------------------------------------------------------------
// Engines: what each Transact-SQL server says it is, and how Babelfish and Azure SQL Database differ

const odbc::Diagnostic* FindNative(const std::vector<odbc::Diagnostic>& diags, long native)
{
    const auto it = std::find_if(diags.begin(), diags.end(), [&](const auto& d) { return d.native == native; });
    return it == diags.end() ? nullptr : &*it;
}

struct EngineCase {
    const char* name;
    tds::Engine engine;
    tds::Edition edition;
    std::vector<std::string> properties; // EngineEdition, Edition, ProductVersion, Babelfish
    std::string versionStart;            // @@VERSION
    std::string driverVersion;           // SQL_DBMS_VER, from LOGINACK
};

class EngineTest : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineTest, SaysWhatItIs)
{
    const EngineCase& p = GetParam();
    tds::ServerOptions options;
    options.engine = p.engine;
    options.edition = p.edition;
    tds::TdsServer server(options);
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.Open(server.ConnectionString()))) << odbc::Describe(c.Diags());
    EXPECT_EQ(ToUtf8(c.Info(SQL_DBMS_NAME)), "Microsoft SQL Server");
    EXPECT_EQ(ToUtf8(c.Info(SQL_DBMS_VER)).rfind(p.driverVersion, 0), 0u) << ToUtf8(c.Info(SQL_DBMS_VER));
    Statement st(c);
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(
        u"SELECT CAST(SERVERPROPERTY('EngineEdition') AS int), SERVERPROPERTY('Edition'), "
        u"CONVERT(nvarchar(128), SERVERPROPERTY('ProductVersion')), CAST(SERVERPROPERTY('Babelfish') AS int), "
        u"SERVERPROPERTY('NoSuchProperty')")))
        << odbc::Describe(st.Diags());
    const auto rows = st.Fetch();
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string> got;
    for (const auto& v : rows[0])
        got.push_back(v ? ToUtf8(*v) : "<null>");
    std::vector<std::string> expected = p.properties;
    expected.push_back("<null>");
    EXPECT_EQ(got, expected);
    // SERVERPROPERTY is a sql_variant; FreeTDS reads one holding an int as an int. (As text, SQLGetData
    // says 01004 "String data, right truncated" on every call and never ends.)
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT SERVERPROPERTY('EngineEdition')")));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(st.Handle())));
    SQLINTEGER edition = 0;
    SQLLEN indicator = 0;
    EXPECT_EQ(SQLGetData(st.Handle(), 1, SQL_C_SLONG, &edition, sizeof edition, &indicator), SQL_SUCCESS);
    EXPECT_EQ(std::to_string(edition), p.properties[0]);
    SQLCloseCursor(st.Handle());
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT @@VERSION")));
    EXPECT_EQ(ToUtf8(st.FirstColumn()[0]).rfind(p.versionStart, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, EngineTest,
    ::testing::Values(
        EngineCase{"SqlServer2019Developer", tds::Engine::SqlServer2019, tds::Edition::Developer,
                   {"3", "Developer Edition (64-bit)", "15.0.2000.5", "<null>"}, "Microsoft SQL Server 2019", "15.00."},
        EngineCase{"SqlServer2019Enterprise", tds::Engine::SqlServer2019, tds::Edition::Enterprise,
                   {"3", "Enterprise Edition (64-bit)", "15.0.2000.5", "<null>"}, "Microsoft SQL Server 2019", "15.00."},
        EngineCase{"SqlServer2019Standard", tds::Engine::SqlServer2019, tds::Edition::Standard,
                   {"2", "Standard Edition (64-bit)", "15.0.2000.5", "<null>"}, "Microsoft SQL Server 2019", "15.00."},
        EngineCase{"SqlServer2019Express", tds::Engine::SqlServer2019, tds::Edition::Express,
                   {"4", "Express Edition (64-bit)", "15.0.2000.5", "<null>"}, "Microsoft SQL Server 2019", "15.00."},
        EngineCase{"SqlServer2008R2", tds::Engine::SqlServer2008R2, tds::Edition::Developer,
                   {"3", "Developer Edition (64-bit)", "10.50.1600.1", "<null>"}, "Microsoft SQL Server 2008 R2",
                   "10.50."},
        EngineCase{"Babelfish", tds::Engine::Babelfish, tds::Edition::Developer,
                   {"2", "Standard Edition", "12.0.2000.8", "1"},
                   "Babelfish for PostgreSQL with SQL Server Compatibility - 12.0.2000.8", "12.00."},
        EngineCase{"AzureSqlDatabase", tds::Engine::AzureSqlDatabase, tds::Edition::Developer,
                   {"5", "SQL Azure", "12.0.2000.8", "<null>"}, "Microsoft SQL Azure (RTM) - 12.0.2000.8", "12.00."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TdsServerTest, ACastOfTextThatIsNoNumberFails)
{
    auto c = Connect();
    Statement st(*c);
    EXPECT_EQ(st.Execute(u"SELECT CAST(SERVERPROPERTY('Edition') AS int)"), SQL_ERROR);
    EXPECT_TRUE(HasDiagnostic(st.Diags(), "22018", 245) || FindNative(st.Diags(), 245)) << odbc::Describe(st.Diags());
    EXPECT_EQ(st.Execute(u"SELECT CAST(SERVERPROPERTY('Edition') AS money)"), SQL_ERROR);
    EXPECT_TRUE(FindNative(st.Diags(), 243)) << odbc::Describe(st.Diags());
}

class BabelfishTest : public ::testing::Test {
protected:
    BabelfishTest() : server([] {
        tds::ServerOptions o;
        o.engine = tds::Engine::Babelfish;
        return o;
    }())
    {
        server.AddDatabase(u"Sklad");
    }
    std::unique_ptr<Connection> Connect(const std::string& extra = "")
    {
        auto c = std::make_unique<Connection>();
        EXPECT_TRUE(SQL_SUCCEEDED(c->Open(server.ConnectionString() + extra))) << odbc::Describe(c->Diags());
        return c;
    }
    tds::TdsServer server;
};

TEST_F(BabelfishTest, ADatabaseInUseIsRefusedWithItsOwnNumberThenDropsAfterKill)
{
    auto admin = Connect();
    auto other = Connect("Database=Sklad;WSID=web01;");
    Statement st(*admin);
    EXPECT_EQ(st.Execute(u"DROP DATABASE [Sklad]"), SQL_ERROR);
    auto diags = st.Diags();
    const odbc::Diagnostic* d = FindNative(diags, 33557097);
    ASSERT_TRUE(d) << odbc::Describe(diags);
    EXPECT_EQ(d->state, "42000");
    EXPECT_EQ(ToUtf8(d->text),
              "[FreeTDS][SQL Server]Cannot drop database \"Sklad\" because it is currently in use in another session");
    EXPECT_FALSE(FindNative(diags, 3702));

    // Its sessions: process ids, more than a smallint holds, with the database each stands on.
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT session_id, login_name, host_name FROM sys.dm_exec_sessions WHERE "
                                         u"database_id = DB_ID(N'Sklad') AND session_id <> @@SPID")))
        << odbc::Describe(st.Diags());
    const auto rows = st.Fetch();
    ASSERT_EQ(rows.size(), 1u);
    const int id = std::stoi(ToUtf8(*rows[0][0]));
    EXPECT_GT(id, 32767);
    EXPECT_EQ(ToUtf8(*rows[0][2]), "web01");
    EXPECT_EQ(st.Execute(FromUtf8("KILL " + std::to_string(id))), SQL_NO_DATA) << odbc::Describe(st.Diags());
    EXPECT_EQ(st.Execute(u"DROP DATABASE [Sklad]"), SQL_NO_DATA) << odbc::Describe(st.Diags());
    EXPECT_FALSE(server.HasDatabase(u"Sklad"));
}

struct BabelfishRefusal {
    const char* name;
    // Run by a session on Sklad (the reader's on master); OTHER stands for another session's id.
    std::u16string sql;
    long native;
    std::string state;
    std::string message;
    bool sysadmin = true;
};

class BabelfishRefusalTest : public BabelfishTest, public ::testing::WithParamInterface<BabelfishRefusal> {};

TEST_P(BabelfishRefusalTest, SaysItInPostgreSqlsWords)
{
    const BabelfishRefusal& p = GetParam();
    tds::LoginRights rights;
    rights.viewServerState = true;
    server.AddLogin("reader", "Read-Passw0rd", rights);
    auto other = Connect();
    auto c = std::make_unique<Connection>();
    const std::string cs = p.sysadmin ? server.ConnectionString() + "Database=Sklad;"
                                      : "Driver={FreeTDS};Server=127.0.0.1;Port=" + std::to_string(server.Port()) +
                                            ";UID=reader;PWD=Read-Passw0rd;TDS_Version=7.4;";
    ASSERT_TRUE(SQL_SUCCEEDED(c->Open(cs))) << odbc::Describe(c->Diags());
    std::u16string sql = p.sql;
    if (const size_t at = sql.find(u"OTHER"); at != std::u16string::npos)
        sql.replace(at, 5, FromUtf8(std::to_string(server.Sessions()[0].sessionId)));
    Statement st(*c);
    EXPECT_EQ(st.Execute(sql), SQL_ERROR);
    const auto diags = st.Diags();
    const odbc::Diagnostic* d = FindNative(diags, p.native);
    ASSERT_TRUE(d) << odbc::Describe(diags);
    EXPECT_EQ(d->state, p.state);
    EXPECT_EQ(ToUtf8(d->text), "[FreeTDS][SQL Server]" + p.message);
    EXPECT_TRUE(server.HasDatabase(u"Sklad"));
    EXPECT_EQ(server.Sessions().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, BabelfishRefusalTest,
    ::testing::Values(
        BabelfishRefusal{"DropOfItsOwnDatabase", u"DROP DATABASE Sklad", 33557097, "42000",
                         "Cannot drop database \"Sklad\" because it is currently in use"},
        BabelfishRefusal{"DropOfASystemDatabase", u"DROP DATABASE msdb", 33557097, "42000",
                         "Cannot drop database \"msdb\", because it is a system database"},
        // FreeTDS gives 911 the SQLSTATE of a refused connection.
        BabelfishRefusal{"DropOfAMissingDatabase", u"DROP DATABASE model", 911, "08004",
                         "database \"model\" does not exist"},
        BabelfishRefusal{"DropWithoutTheRight", u"DROP DATABASE Sklad", 33557097, "42000",
                         "must be owner of database Sklad", false},
        BabelfishRefusal{"KillWithoutTheRight", u"KILL OTHER", 33557097, "42000",
                         "User does not have permission to use the KILL statement", false},
        BabelfishRefusal{"KillOfNoSession", u"KILL 77", 33557097, "42000", "Process ID 77 is not an active process ID"},
        BabelfishRefusal{"KillOfZero", u"KILL 0", 33557097, "42000", "Session ID 0 is not valid"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BabelfishTest, HasNoModelDatabaseAndNoSystemSessions)
{
    auto c = Connect();
    Statement st(*c);
    ASSERT_TRUE(SQL_SUCCEEDED(st.Catalogs())) << odbc::Describe(st.Diags());
    EXPECT_EQ(Utf8(st.FirstColumn()), (std::vector<std::string>{"master", "msdb", "Sklad", "tempdb"}));
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT session_id FROM sys.dm_exec_sessions")));
    EXPECT_EQ(Utf8(st.FirstColumn()), std::vector<std::string>{std::to_string(server.Sessions()[0].sessionId)});
}

class AzureTest : public ::testing::Test {
protected:
    AzureTest() : server([] {
        tds::ServerOptions o;
        o.engine = tds::Engine::AzureSqlDatabase;
        return o;
    }())
    {
        server.AddDatabase(u"Sklad");
        server.AddDatabase(u"Pokus");
    }
    std::unique_ptr<Connection> Connect(const std::string& extra = "")
    {
        auto c = std::make_unique<Connection>();
        EXPECT_TRUE(SQL_SUCCEEDED(c->Open(server.ConnectionString() + extra))) << odbc::Describe(c->Diags());
        return c;
    }
    tds::TdsServer server;
};

TEST_F(AzureTest, AUserDatabaseConnectionStaysThereAndSeesOnlyItselfAndMaster)
{
    auto c = Connect("Database=Sklad;");
    EXPECT_EQ(ToUtf8(c->Info(SQL_DATABASE_NAME)), "Sklad");
    Statement st(*c);
    for (const char16_t* sql : {u"USE MASTER", u"USE [Pokus]", u"USE nosuch"}) {
        EXPECT_EQ(st.Execute(sql), SQL_ERROR) << ToUtf8(sql);
        const auto diags = st.Diags();
        const odbc::Diagnostic* d = FindNative(diags, 40508);
        ASSERT_TRUE(d) << odbc::Describe(diags);
        EXPECT_EQ(ToUtf8(d->text), "[FreeTDS][SQL Server]USE statement is not supported to switch between databases. "
                                   "Use a new connection to connect to a different database.");
    }
    EXPECT_EQ(st.Execute(u"USE sklad"), SQL_SUCCESS_WITH_INFO) << "USE of its own database does no harm";
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT DB_NAME()")));
    EXPECT_EQ(Utf8(st.FirstColumn()), std::vector<std::string>{"Sklad"});
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT name FROM sys.databases ORDER BY name")));
    EXPECT_EQ(Utf8(st.FirstColumn()), (std::vector<std::string>{"master", "Sklad"}));
    ASSERT_TRUE(SQL_SUCCEEDED(st.Catalogs())) << odbc::Describe(st.Diags());
    EXPECT_EQ(Utf8(st.FirstColumn()), (std::vector<std::string>{"master", "Sklad"}));
    EXPECT_EQ(st.Execute(u"SELECT name FROM master.sys.databases"), SQL_ERROR);
    const auto diags = st.Diags();
    const odbc::Diagnostic* d = FindNative(diags, 40515);
    ASSERT_TRUE(d) << odbc::Describe(diags);
    EXPECT_EQ(ToUtf8(d->text), "[FreeTDS][SQL Server]Reference to database and/or server name in "
                               "'master.sys.databases' is not supported in this version of SQL Server.");
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT name FROM Sklad.sys.databases ORDER BY name")));
    EXPECT_EQ(Utf8(st.FirstColumn()), (std::vector<std::string>{"master", "Sklad"}));
    // A drop from a user database: nothing goes.
    for (const char16_t* sql : {u"DROP DATABASE [Pokus]", u"DROP DATABASE [Sklad]"}) {
        EXPECT_EQ(st.Execute(sql), SQL_ERROR) << ToUtf8(sql);
        EXPECT_TRUE(HasDiagnostic(st.Diags(), "42S02", 3701)) << odbc::Describe(st.Diags());
    }
    EXPECT_TRUE(server.HasDatabase(u"Pokus"));
}

TEST_F(AzureTest, FromMasterADropGoesAndEndsTheSessionsOnIt)
{
    auto user = Connect("Database=Pokus;WSID=web01;");
    auto elsewhere = Connect("Database=Sklad;");
    auto admin = Connect();
    EXPECT_EQ(ToUtf8(admin->Info(SQL_DATABASE_NAME)), "master");
    Statement st(*admin);
    EXPECT_EQ(st.Execute(u"USE master"), SQL_SUCCESS_WITH_INFO);
    ASSERT_TRUE(SQL_SUCCEEDED(st.Catalogs())) << odbc::Describe(st.Diags());
    EXPECT_EQ(Utf8(st.FirstColumn()), (std::vector<std::string>{"master", "Pokus", "Sklad"}));
    EXPECT_EQ(st.Execute(u"DROP DATABASE [Pokus]"), SQL_NO_DATA) << odbc::Describe(st.Diags());
    EXPECT_FALSE(server.HasDatabase(u"Pokus"));
    Statement gone(*user);
    EXPECT_EQ(gone.Execute(u"SELECT 1"), SQL_ERROR) << "the dropped database's session ended with it";
    Statement alive(*elsewhere);
    EXPECT_TRUE(SQL_SUCCEEDED(alive.Execute(u"SELECT 1")));
    EXPECT_EQ(st.Execute(u"DROP DATABASE [master]"), SQL_ERROR);
    EXPECT_TRUE(FindNative(st.Diags(), 3708)) << odbc::Describe(st.Diags());
}

// ---------------------------------------------------------------------------------------------------------
// Text the server does not understand

struct SyntaxCase {
    const char* name;
    const char16_t* sql;
    long native;
    std::string message;
};

class SyntaxErrorTest : public TdsServerTest, public ::testing::WithParamInterface<SyntaxCase> {};

TEST_P(SyntaxErrorTest, FailsAndRunsNothing)
{
    server.AddDatabase(u"keep");
    auto c = Connect();
    Statement st(*c);
    EXPECT_EQ(st.Execute(GetParam().sql), SQL_ERROR);
    const auto diags = st.Diags();
    ASSERT_TRUE(HasDiagnostic(diags, "42000", GetParam().native)) << odbc::Describe(diags);
    EXPECT_EQ(ToUtf8(diags[0].text).find(GetParam().message) != std::string::npos, true) << diags[0].Utf8();
    EXPECT_TRUE(server.HasDatabase(u"keep"));
    // The connection stays usable.
    EXPECT_EQ(st.Execute(u"USE master"), SQL_SUCCESS_WITH_INFO);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, SyntaxErrorTest,
    ::testing::Values(
        SyntaxCase{"UnknownStatement", u"FOO BAR", 102, "Incorrect syntax near 'FOO'."},
        SyntaxCase{"DropWithoutName", u"DROP DATABASE", 102, "Incorrect syntax near 'DATABASE'."},
        SyntaxCase{"DropTable", u"DROP TABLE keep", 102, "Incorrect syntax near 'TABLE'."},
        SyntaxCase{"TrailingGarbage", u"DROP DATABASE [keep] now", 102, "Incorrect syntax near 'now'."},
        SyntaxCase{"LaterErrorStopsTheWholeBatch", u"DROP DATABASE keep; SELEC 1", 102,
                   "Incorrect syntax near 'SELEC'."},
        SyntaxCase{"ReservedWordAsName", u"DROP DATABASE select", 102, "Incorrect syntax near 'select'."},
        SyntaxCase{"UnclosedBracket", u"DROP DATABASE [keep", 105,
                   "Unclosed quotation mark after the character string 'keep'."},
        SyntaxCase{"UnknownSetOption", u"SET WHATEVER ON", 195, "'WHATEVER' is not a recognized SET option."},
        SyntaxCase{"CommentNotClosed", u"DROP DATABASE keep /* why", 113, "Missing end comment mark '*/'."},
        SyntaxCase{"NameTooLong",
                   u"DROP DATABASE [keep], x23456789012345678901234567890123456789012345678901234567890"
                   u"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                   103, "is too long. Maximum length is 128."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------
// Time-outs, attention and broken connections

TEST_F(TdsServerTest, QueryTimeoutCancelsAndTheConnectionStaysUsable)
{
    server.AddDatabase(u"slow");
    auto c = Connect();
    server.SetDelay(3s);
    Statement st(*c);
    st.SetQueryTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(st.Execute(u"DROP DATABASE slow"), SQL_ERROR);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(HasDiagnostic(st.Diags(), "HYT00", 0)) << odbc::Describe(st.Diags());
    EXPECT_LT(elapsed, 2900ms);
    EXPECT_TRUE(server.HasDatabase(u"slow")); // cancelled before it ran

    server.SetDelay(0ms);
    ASSERT_TRUE(SQL_SUCCEEDED(st.Execute(u"SELECT name FROM sys.databases WHERE name = 'slow'")))
        << odbc::Describe(st.Diags());
    EXPECT_EQ(Utf8(st.FirstColumn()), std::vector<std::string>{"slow"});
    const auto requests = server.Requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [](const tds::Request& r) { return r.kind == tds::Request::Attention; }));
}

TEST_F(TdsServerTest, DelayForMatchesOnlyItsPrefix)
{
    auto c = Connect();
    server.SetDelayFor(u"drop database", 3s);
    Statement st(*c);
    st.SetQueryTimeout(1);
    EXPECT_EQ(st.Execute(u"USE master"), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(st.Execute(u"  DROP DATABASE nosuch"), SQL_ERROR);
    EXPECT_TRUE(HasDiagnostic(st.Diags(), "HYT00", 0)) << odbc::Describe(st.Diags());
}

TEST_F(TdsServerTest, DropAllConnectionsKeepsTheDatabases)
{
    server.AddDatabase(u"kept");
    auto c = Connect();
    server.DropAllConnections();
    EXPECT_EQ(server.ConnectionsOpen(), 0);
    // FreeTDS 1.3 reports a connection the server closed while idle as HY000 "Unknown error".
    Statement st(*c);
    EXPECT_EQ(st.Execute(u"SELECT 1"), SQL_ERROR);
    EXPECT_FALSE(st.Diags().empty());
    auto again = Connect();
    EXPECT_EQ(Catalogs(*again).size(), 5u);
}

TEST_F(TdsServerTest, DropMidAnswerBreaksTheConnection)
{
    auto c = Connect();
    server.SetDropMidAnswer(true);
    // FreeTDS 1.3 reports an answer cut short as 01000, native 20017 "Unexpected EOF from the server".
    Statement st(*c);
    EXPECT_EQ(st.Catalogs(), SQL_ERROR);
    EXPECT_TRUE(HasDiagnostic(st.Diags(), "01000", 20017)) << odbc::Describe(st.Diags());
    EXPECT_EQ(st.Execute(u"SELECT 1"), SQL_ERROR); // the connection is gone
    auto again = Connect(); // only the next answer was cut
    EXPECT_EQ(Catalogs(*again).size(), 4u);
}

TEST_F(TdsServerTest, UnresponsiveServerTimesOutTheLogin)
{
    server.SetUnresponsive(true);
    Connection c;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Open(server.ConnectionString(), 2), SQL_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(server.Logins(), 0);
}

TEST_F(TdsServerTest, RefusedConnectionsFailTheLogin)
{
    server.SetRefuseConnections(true);
    Connection c;
    EXPECT_EQ(c.Open(server.ConnectionString(), 5), SQL_ERROR);
    server.SetRefuseConnections(false);
    auto ok = Connect();
    EXPECT_EQ(server.Logins(), 1);
}

// ---------------------------------------------------------------------------------------------------------
// Malformed input over a raw socket: the connection closes, the server carries on.

int RawConnect(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads until the server closes the connection; false when it stays open past the receive time-out.
bool ClosedByServer(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return errno == ECONNRESET;
    }
}

std::vector<uint8_t> Packet(uint8_t type, uint8_t status, const std::vector<uint8_t>& data, int lengthDelta = 0)
{
    const size_t length = 8 + data.size() + lengthDelta;
    std::vector<uint8_t> p = {type, status, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                              0,    0,      1,                                  0};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

struct MalformedCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool clientStopsSending = false; // half-close after the bytes, as a client that went away
};

class MalformedInputTest : public TdsServerTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedInputTest, ClosesThatConnectionOnly)
{
    auto healthy = Connect();
    const int fd = RawConnect(server.Port());
    ASSERT_GE(fd, 0);
    const auto& bytes = GetParam().bytes;
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    if (GetParam().clientStopsSending)
        shutdown(fd, SHUT_WR);
    EXPECT_TRUE(ClosedByServer(fd));
    close(fd);
    EXPECT_EQ(Catalogs(*healthy).size(), 4u);
    auto fresh = Connect();
    EXPECT_EQ(server.Logins(), 2);
}

std::vector<uint8_t> Login7With(uint16_t userOffset, uint16_t userChars)
{
    std::vector<uint8_t> login(94, 0);
    login[0] = 94;
    login[4] = 0x04;
    login[7] = 0x74;
    login[40] = static_cast<uint8_t>(userOffset);
    login[41] = static_cast<uint8_t>(userOffset >> 8);
    login[42] = static_cast<uint8_t>(userChars);
    login[43] = static_cast<uint8_t>(userChars >> 8);
    return login;
}

INSTANTIATE_TEST_SUITE_P(
    Robustness, MalformedInputTest,
    ::testing::Values(
        MalformedCase{"Garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n',
                                  '\r', '\n'}},
        MalformedCase{"LengthBelowHeader", {0x12, 0x01, 0x00, 0x04, 0, 0, 0, 0}},
        MalformedCase{"UnknownPacketType", Packet(0x42, 0x01, {1, 2, 3})},
        MalformedCase{"BatchBeforeLogin", Packet(0x01, 0x01, {0x16, 0, 0, 0, 'x', 0})},
        MalformedCase{"PreloginOptionOutOfRange", Packet(0x12, 0x01, {0x00, 0xFF, 0xF0, 0x00, 0x06, 0xFF})},
        MalformedCase{"PreloginWithoutTerminator", Packet(0x12, 0x01, {0x00, 0x00, 0x06})},
        MalformedCase{"ShortLogin7", Packet(0x10, 0x01, {0x10, 0, 0, 0, 0x04, 0, 0, 0x74})},
        MalformedCase{"Login7FieldOutOfRange", Packet(0x10, 0x01, Login7With(90, 2000))},
        MalformedCase{"TruncatedPacket", Packet(0x12, 0x01, {0x00, 0x00}, 100), true},
        MalformedCase{"MessageWithoutEnd", Packet(0x12, 0x00, {0x00, 0x00}), true}),
    [](const auto& info) { return std::string(info.param.name); });

// A logged-in raw connection, for requests no driver would send.
class RawSession {
public:
    explicit RawSession(uint16_t port) : fd_(RawConnect(port))
    {
        if (fd_ < 0)
            return;
        const std::u16string user = u"sa", password = u"Test-Passw0rd", library = u"raw";
        std::vector<uint8_t> login(94, 0);
        auto field = [&](size_t at, const std::u16string& text, bool obfuscate) {
            const size_t offset = login.size();
            for (char16_t c : text)
                for (uint8_t b : {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)})
                    login.push_back(obfuscate ? static_cast<uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5) : b);
            login[at] = static_cast<uint8_t>(offset);
            login[at + 1] = static_cast<uint8_t>(offset >> 8);
            login[at + 2] = static_cast<uint8_t>(text.size());
        };
        field(40, user, false);
        field(44, password, true);
        field(60, library, false);
        for (size_t at : {36, 48, 52, 56, 64, 68, 78, 82, 86}) // the other fields: empty, at the end
            login[at] = static_cast<uint8_t>(login.size()), login[at + 1] = static_cast<uint8_t>(login.size() >> 8);
        login[0] = static_cast<uint8_t>(login.size());
        login[1] = static_cast<uint8_t>(login.size() >> 8);
        login[4] = 0x04, login[7] = 0x74;        // TDS 7.4
        login[9] = 0x10;                         // packet size 4096
        Send(Packet(0x10, 0x01, login));
        loggedIn_ = !Reply().empty() && std::find(reply_.begin(), reply_.end(), 0xAD) != reply_.end();
    }
    ~RawSession()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool LoggedIn() const { return loggedIn_; }
    int Fd() const { return fd_; }
    void Send(const std::vector<uint8_t>& bytes) { (void)!send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // The payload of the next reply message; empty when the connection closed.
    const std::vector<uint8_t>& Reply()
    {
        reply_.clear();
        for (;;) {
            uint8_t header[8];
            if (recv(fd_, header, 8, MSG_WAITALL) != 8)
                return reply_ = {};
            const size_t length = (header[2] << 8) | header[3];
            const size_t at = reply_.size();
            reply_.resize(at + length - 8);
            const auto body = static_cast<ssize_t>(length - 8);
            if (length > 8 && recv(fd_, reply_.data() + at, length - 8, MSG_WAITALL) != body)
                return reply_ = {};
            if (header[1] & 0x01)
                return reply_;
        }
    }

private:
    int fd_;
    bool loggedIn_ = false;
    std::vector<uint8_t> reply_;
};

std::vector<uint8_t> AllHeaders(std::vector<uint8_t> body, uint32_t total = 22)
{
    std::vector<uint8_t> p = {static_cast<uint8_t>(total), 0, 0, 0, 0x12, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0x01, 0, 0, 0};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

std::vector<uint8_t> Utf16Bytes(const std::u16string& s)
{
    std::vector<uint8_t> out;
    for (char16_t c : s)
        out.insert(out.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
    return out;
}

class MalformedRequestTest : public TdsServerTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedRequestTest, ClosesTheLoggedInConnection)
{
    RawSession raw(server.Port());
    ASSERT_TRUE(raw.LoggedIn());
    raw.Send(GetParam().bytes);
    EXPECT_TRUE(ClosedByServer(raw.Fd()));
    auto c = Connect();
    EXPECT_EQ(Catalogs(*c).size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Robustness, MalformedRequestTest,
    ::testing::Values(
        MalformedCase{"OddLengthBatch", Packet(0x01, 0x01, AllHeaders({'S', 0, 'E'}))},
        MalformedCase{"AllHeadersTooLong", Packet(0x01, 0x01, AllHeaders(Utf16Bytes(u"SELECT 1"), 4000))},
        MalformedCase{"AllHeadersTooShort", Packet(0x01, 0x01, AllHeaders(Utf16Bytes(u"SELECT 1"), 2))},
        MalformedCase{"RpcNameTruncated", Packet(0x03, 0x01, AllHeaders({10, 0, 's', 0, 'p', 0}))},
        MalformedCase{"RpcParameterTruncated",
                      Packet(0x03, 0x01, AllHeaders({0xFF, 0xFF, 10, 0, 0, 0, 0, 0, 0xE7, 0x40}))},
        MalformedCase{"SecondLogin", Packet(0x10, 0x01, Login7With(94, 0))},
        MalformedCase{"TypeChangesWithinAMessage",
                      [] {
                          auto a = Packet(0x01, 0x00, AllHeaders(Utf16Bytes(u"SELECT")));
                          const auto b = Packet(0x03, 0x01, Utf16Bytes(u" 1"));
                          a.insert(a.end(), b.begin(), b.end());
                          return a;
                      }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TdsServerTest, RpcWithAnUnknownParameterTypeGetsAnError)
{
    RawSession raw(server.Port());
    ASSERT_TRUE(raw.LoggedIn());
    // sp_executesql with one parameter of type 0xF0 (a CLR type this server does not decode).
    raw.Send(Packet(0x03, 0x01, AllHeaders({0xFF, 0xFF, 10, 0, 0, 0, 0, 0, 0xF0, 1, 2, 3})));
    const auto& reply = raw.Reply();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 0xAA); // ERROR
    const std::vector<uint8_t> number = {0x49, 0x1F, 0, 0}; // 8009
    EXPECT_TRUE(std::equal(number.begin(), number.end(), reply.begin() + 3));
    // The connection is still good.
    raw.Send(Packet(0x01, 0x01, AllHeaders(Utf16Bytes(u"SELECT 1"))));
    const auto& next = raw.Reply();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next[0], 0x81); // COLMETADATA
}

TEST_F(TdsServerTest, AttentionCutsALongAnswerShort)
{
    for (int i = 0; i < 20000; ++i)
        server.AddDatabase(u"a_rather_long_database_name_" + FromUtf8(std::to_string(i)));
    RawSession raw(server.Port());
    ASSERT_TRUE(raw.LoggedIn());
    // The attention goes out before a byte of the answer is read, as a client that gives up at once.
    raw.Send(Packet(0x01, 0x01, AllHeaders(Utf16Bytes(u"SELECT name FROM sys.databases"))));
    raw.Send(Packet(0x06, 0x01, {}));
    const auto& reply = raw.Reply();
    ASSERT_GE(reply.size(), 13u);
    EXPECT_EQ(reply[0], 0x81); // the answer began with its COLMETADATA
    const std::vector<uint8_t> ack = {0xFD, 0x20, 0x00, 0x00, 0x00};
    EXPECT_TRUE(std::equal(ack.begin(), ack.end(), reply.end() - 13)) << "the message ends with DONE(attention)";
    EXPECT_LT(reply.size(), 20000u * 60u) << "the rest of the answer was dropped";
    // Still usable.
    raw.Send(Packet(0x01, 0x01, AllHeaders(Utf16Bytes(u"SELECT DB_NAME()"))));
    const auto& next = raw.Reply();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next[0], 0x81);
}

TEST_F(TdsServerTest, PreloginSplitOverManyWritesIsAnswered)
{
    const std::vector<uint8_t> prelogin =
        Packet(0x12, 0x01, {0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF, 0x0C, 0x00, 0x07, 0xD0,
                            0x00, 0x00, 0x00});
    const int fd = RawConnect(server.Port());
    ASSERT_GE(fd, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (uint8_t b : prelogin) {
        ASSERT_EQ(send(fd, &b, 1, MSG_NOSIGNAL), 1);
        std::this_thread::sleep_for(1ms);
    }
    uint8_t header[8] = {};
    ASSERT_EQ(recv(fd, header, sizeof header, MSG_WAITALL), 8);
    EXPECT_EQ(header[0], 0x04);
    EXPECT_EQ(header[1], 0x01);
    const size_t length = (header[2] << 8) | header[3];
    std::vector<uint8_t> body(length - 8);
    ASSERT_EQ(recv(fd, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
    // The ENCRYPTION option says "off": the server has a certificate, and the client asked for no more.
    bool found = false;
    for (size_t i = 0; i + 5 <= body.size() && body[i] != 0xFF; i += 5)
        if (body[i] == 0x01) {
            found = true;
            EXPECT_EQ(body[(body[i + 1] << 8) | body[i + 2]], 0x00);
        }
    EXPECT_TRUE(found);
    close(fd);
}

// ---------------------------------------------------------------------------------------------------------
// FreeTDS's own command-line client and unixODBC's isql, independently of the driver manager code above.

std::string RunWithInput(const std::string& command, const std::string& input)
{
    char path[] = "/tmp/tdsserver-input-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    (void)!write(fd, input.data(), input.size());
    close(fd);
    std::string output;
    if (FILE* p = popen((command + " < " + path + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            output.append(buffer, n);
        pclose(p);
    }
    unlink(path);
    return output;
}

TEST_F(TdsServerTest, TsqlListsTheDatabases)
{
    if (access("/usr/bin/tsql", X_OK) != 0)
        GTEST_SKIP() << "tsql (freetds-bin) is not installed";
    server.AddDatabase(u"účetnictví");
    server.AddDatabase(u"Sklad");
    const std::string out =
        RunWithInput("TDSVER=7.4 timeout 20 tsql -H 127.0.0.1 -p " + std::to_string(server.Port()) +
                         " -U sa -P Test-Passw0rd",
                     "SELECT name FROM sys.databases\ngo\nexit\n");
    for (const char* name : {"master", "tempdb", "model", "msdb", "účetnictví", "Sklad"})
        EXPECT_NE(out.find(std::string("\n") + name + "\n"), std::string::npos) << name << " in:\n" << out;
    EXPECT_NE(out.find("(6 rows affected)"), std::string::npos) << out;
    EXPECT_EQ(server.Logins(), 1);
}

TEST_F(TdsServerTest, IsqlRunsAStatement)
{
    if (access("/usr/bin/isql", X_OK) != 0)
        GTEST_SKIP() << "isql (unixodbc) is not installed";
    server.AddDatabase(u"Sklad");
    const std::string out = RunWithInput("timeout 20 isql -b -k \"" + server.ConnectionString() + "\"",
                                         "SELECT name FROM sys.databases ORDER BY name\n");
    EXPECT_NE(out.find("Sklad"), std::string::npos) << out;
    EXPECT_NE(out.find("msdb"), std::string::npos) << out;
    EXPECT_EQ(server.Logins(), 1);
}

} // namespace
