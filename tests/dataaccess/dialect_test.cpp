// Statement text per server family, with no database: the name is always one delimited
// identifier, whatever characters it holds.

#include "Odbc.h"
#include "ServerDialect.h"

#include <gtest/gtest.h>

TEST(ServerDialect, FamilyComesFromTheDbmsName)
{
    const struct {
        const char* dbms;
        ServerFamily family;
    } cases[] = {
        {"Microsoft SQL Server", ServerFamily::TransactSql},
        {"SQL Server", ServerFamily::TransactSql},
        {"Adaptive Server Enterprise", ServerFamily::TransactSql},
        {"PostgreSQL", ServerFamily::PostgreSql},
        {"MariaDB", ServerFamily::MySql},
        {"MySQL", ServerFamily::MySql},
        {"SQLite", ServerFamily::Other},
        {"", ServerFamily::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FamilyFromDbmsName(QString::fromUtf8(c.dbms)), c.family) << c.dbms;
}

TEST(ServerDialect, DropStatementDelimitsTheNameAndDoublesTheClosingDelimiter)
{
    const ServerDialect tsql(ServerFamily::TransactSql), pg(ServerFamily::PostgreSql), my(ServerFamily::MySql),
        other(ServerFamily::Other, QStringLiteral("\"")), otherBacktick(ServerFamily::Other, QStringLiteral("`"));
    const struct {
        const ServerDialect& dialect;
        const char* name;
        const char* statement;
    } cases[] = {
        {tsql, "sales", "DROP DATABASE [sales]"},
        {tsql, "a]b", "DROP DATABASE [a]]b]"},
        {tsql, "x]; DROP DATABASE [y", "DROP DATABASE [x]]; DROP DATABASE [y]"},
        {tsql, "]]", "DROP DATABASE []]]]]"},
        {tsql, "my db", "DROP DATABASE [my db]"},
        {tsql, "[a", "DROP DATABASE [[a]"},
        {tsql, "účetnictví", "DROP DATABASE [účetnictví]"},
        {pg, "a\"b", "DROP DATABASE \"a\"\"b\""},
        {pg, "x\"; DROP DATABASE \"y", "DROP DATABASE \"x\"\"; DROP DATABASE \"\"y\""},
        {pg, "a]b`c", "DROP DATABASE \"a]b`c\""},
        {my, "a`b", "DROP DATABASE `a``b`"},
        {my, "x`; DROP DATABASE `y", "DROP DATABASE `x``; DROP DATABASE ``y`"},
        {my, "it's", "DROP DATABASE `it's`"},
        {other, "a\"b", "DROP DATABASE \"a\"\"b\""},
        {otherBacktick, "a`b", "DROP DATABASE `a``b`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.dialect.DropDatabaseStatement(QString::fromUtf8(c.name)), QString::fromUtf8(c.statement))
            << c.name;
}

TEST(ServerDialect, EachFamilyLeavesTheDatabaseToBeDroppedItsOwnWay)
{
    EXPECT_EQ(ServerDialect(ServerFamily::TransactSql).UseMasterStatement(), QStringLiteral("USE MASTER"));
    EXPECT_TRUE(ServerDialect(ServerFamily::TransactSql).MaintenanceDatabases().isEmpty());
    EXPECT_TRUE(ServerDialect(ServerFamily::PostgreSql).UseMasterStatement().isEmpty());
    EXPECT_EQ(ServerDialect(ServerFamily::PostgreSql).MaintenanceDatabases(),
              (QStringList{QStringLiteral("postgres"), QStringLiteral("template1")}));
    EXPECT_TRUE(ServerDialect(ServerFamily::MySql).UseMasterStatement().isEmpty());
    EXPECT_TRUE(ServerDialect(ServerFamily::MySql).MaintenanceDatabases().isEmpty());
    EXPECT_FALSE(ServerDialect(ServerFamily::MySql).SessionSetup(30).isEmpty());
    EXPECT_TRUE(ServerDialect(ServerFamily::PostgreSql).CatalogQuery().contains(QStringLiteral("pg_database")));
    EXPECT_TRUE(ServerDialect(ServerFamily::TransactSql).CatalogQuery().isEmpty());
}

TEST(ServerDialect, StringLiteralsReadBackAsTheTextWhateverItHolds)
{
    const ServerDialect tsql(ServerFamily::TransactSql), pg(ServerFamily::PostgreSql), my(ServerFamily::MySql);
    const struct {
        const char* name;
        const char* tsql;
        const char* pg;
        const char* my;
    } cases[] = {
        {"sales", "N'sales'", "E'sales'", "X'73616C6573'"},
        {"it's", "N'it''s'", "E'it''s'", "X'69742773'"},
        {"a\"b", "N'a\"b'", "E'a\"b'", "X'612262'"},
        {"a]b", "N'a]b'", "E'a]b'", "X'615D62'"},
        {"a`b", "N'a`b'", "E'a`b'", "X'616062'"},
        {"a\\b", "N'a\\b'", "E'a\\\\b'", "X'615C62'"},
        {"\\'", "N'\\'''", "E'\\\\'''", "X'5C27'"},
        {"my db", "N'my db'", "E'my db'", "X'6D79206462'"},
        {"x'; DROP DATABASE y; --", "N'x''; DROP DATABASE y; --'", "E'x''; DROP DATABASE y; --'",
         "X'78273B2044524F5020444154414241534520793B202D2D'"},
        {"účetnictví", "N'účetnictví'", "E'účetnictví'", "X'C3BAC48D65746E69637476C3AD'"},
        {"", "N''", "E''", "X''"},
    };
    for (const auto& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(tsql.StringLiteral(name), QString::fromUtf8(c.tsql)) << c.name;
        EXPECT_EQ(pg.StringLiteral(name), QString::fromUtf8(c.pg)) << c.name;
        EXPECT_EQ(my.StringLiteral(name), QString::fromUtf8(c.my)) << c.name;
    }
}

TEST(ServerDialect, TheStatementsAboutSessionsTakeTheNameOnlyAsALiteralOrIdentifier)
{
    const ServerDialect tsql(ServerFamily::TransactSql), pg15(ServerFamily::PostgreSql, {}, 15),
        pg12(ServerFamily::PostgreSql, {}, 12), pg9(ServerFamily::PostgreSql, {}, 9), my(ServerFamily::MySql);
    const QString name = QStringLiteral("a'b\"c]d`e\\f účet");
    const std::vector<qint64> own = {51, 77};
    const struct {
        const char* what;
        QString got;
        const char* expected;
    } cases[] = {
        {"T-SQL sessions", tsql.SessionsQuery(name, own),
         "SELECT session_id, login_name, host_name FROM sys.dm_exec_sessions WHERE database_id = DB_ID(N'a''b\"c]d`e\\f "
         "účet') AND is_user_process = 1 AND session_id <> 51 AND session_id <> 77 ORDER BY session_id"},
        {"T-SQL processes", tsql.SessionsQuery(name, own, SessionView::Processes),
         "SELECT spid, loginame, hostname FROM master.dbo.sysprocesses WHERE dbid = DB_ID(N'a''b\"c]d`e\\f účet') AND "
         "ecid = 0 AND spid > 50 AND spid <> 51 AND spid <> 77 ORDER BY spid"},
        {"T-SQL end", tsql.EndSessionStatement(53, name),
         "IF EXISTS (SELECT 1 FROM sys.dm_exec_sessions WHERE session_id = 53 AND database_id = "
         "DB_ID(N'a''b\"c]d`e\\f účet')) KILL 53"},
        {"T-SQL end, processes", tsql.EndSessionStatement(53, name, SessionView::Processes),
         "IF EXISTS (SELECT 1 FROM master.dbo.sysprocesses WHERE spid = 53 AND dbid = DB_ID(N'a''b\"c]d`e\\f účet')) "
         "KILL 53"},
        {"T-SQL force", tsql.ForceDropStatement(name), ""},
        {"PostgreSQL sessions", pg15.SessionsQuery(name, own),
         "SELECT pid, usename, COALESCE(client_hostname, pg_catalog.host(client_addr)) FROM pg_catalog.pg_stat_activity "
         "WHERE datname = E'a''b\"c]d`e\\\\f účet' AND (backend_type = 'client backend' OR backend_type IS NULL) AND "
         "pid <> 51 AND pid <> 77 "
         "ORDER BY pid"},
        {"PostgreSQL 9 sessions (no backend_type)", pg9.SessionsQuery(name, {}),
         "SELECT pid, usename, COALESCE(client_hostname, pg_catalog.host(client_addr)) FROM pg_catalog.pg_stat_activity "
         "WHERE datname = E'a''b\"c]d`e\\\\f účet' ORDER BY pid"},
        {"PostgreSQL 13+ force", pg15.ForceDropStatement(name), "DROP DATABASE \"a'b\"\"c]d`e\\f účet\" WITH (FORCE)"},
        {"PostgreSQL 12 force", pg12.ForceDropStatement(name), ""},
        {"PostgreSQL 12 end", pg12.EndSessionStatement(4321, name),
         "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity WHERE pid = 4321 AND datname = "
         "E'a''b\"c]d`e\\\\f účet'"},
        {"MariaDB sessions", my.SessionsQuery(name, own),
         "SELECT ID, USER, HOST FROM information_schema.PROCESSLIST WHERE COMMAND <> 'Daemon' AND ID <> 51 AND ID <> 77 "
         "AND (CAST(DB AS BINARY) = X'61276222635D6460655C6620C3BAC48D6574') ORDER BY ID"},
        {"MariaDB sessions with lock views", my.SessionsQuery(name, {}, SessionView::Sessions, {true, true}),
         "SELECT ID, USER, HOST FROM information_schema.PROCESSLIST WHERE COMMAND <> 'Daemon' AND (CAST(DB AS BINARY) = "
         "X'61276222635D6460655C6620C3BAC48D6574' OR ID IN (SELECT THREAD_ID FROM information_schema.METADATA_LOCK_INFO "
         "WHERE CAST(TABLE_SCHEMA AS BINARY) = X'61276222635D6460655C6620C3BAC48D6574') OR ID IN (SELECT "
         "t.PROCESSLIST_ID FROM performance_schema.metadata_locks l JOIN performance_schema.threads t ON t.THREAD_ID = "
         "l.OWNER_THREAD_ID WHERE CAST(l.OBJECT_SCHEMA AS BINARY) = X'61276222635D6460655C6620C3BAC48D6574')) ORDER BY "
         "ID"},
        {"MariaDB end", my.EndSessionStatement(12, name), "KILL CONNECTION 12"},
        {"MariaDB lock wait", my.LockWaitStatement(2), "SET SESSION lock_wait_timeout = 2"},
        {"other family", ServerDialect(ServerFamily::Other).SessionsQuery(name, own), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, QString::fromUtf8(c.expected)) << c.what;
}

TEST(ServerDialect, SystemDatabasesMaintenanceDatabasesAndVersions)
{
    const ServerDialect tsql(ServerFamily::TransactSql), pg(ServerFamily::PostgreSql), my(ServerFamily::MySql),
        other(ServerFamily::Other);
    const struct {
        const ServerDialect& dialect;
        const char* name;
        bool system;
    } databases[] = {
        {tsql, "master", true},   {tsql, "MSDB", true},          {tsql, "tempdb", true},       {tsql, "model", true},
        {tsql, "postgres", false}, {tsql, "master2", false},     {pg, "template0", true},       {pg, "template1", true},
        {pg, "postgres", false},  {pg, "Template1", false},      {pg, "master", false},         {my, "mysql", true},
        {my, "sys", true},        {my, "information_schema", true}, {my, "PERFORMANCE_SCHEMA", true},
        {my, "mysql2", false},    {other, "anything", true},
    };
    for (const auto& d : databases)
        EXPECT_EQ(d.dialect.IsSystemDatabase(QString::fromUtf8(d.name)), d.system)
            << d.dialect.FamilyName().toStdString() << " " << d.name;

    EXPECT_EQ(pg.MaintenanceDatabases(QStringLiteral("postgres")), QStringList{QStringLiteral("template1")});
    EXPECT_EQ(pg.MaintenanceDatabases(QStringLiteral("template1")), QStringList{QStringLiteral("postgres")});
    EXPECT_EQ(pg.MaintenanceDatabases(QStringLiteral("Postgres")).size(), 2) << "PostgreSQL names are exact";
    EXPECT_TRUE(tsql.ListLeavesDatabase());
    EXPECT_FALSE(other.ListLeavesDatabase()) << "another source keeps the list where its string puts it";
    EXPECT_TRUE(my.DropsCurrentDatabase());
    EXPECT_FALSE(pg.DropsCurrentDatabase());

    const struct {
        const char* dbmsVer;
        int major;
    } versions[] = {{"15.00.2000", 15}, {"15.0.18", 15}, {"10.11.000019", 10}, {"09.06.0024", 9},
                    {"8", 8},           {"", 0},         {"PostgreSQL", 0}};
    for (const auto& v : versions)
        EXPECT_EQ(MajorVersionFromDbmsVer(QString::fromUtf8(v.dbmsVer)), v.major) << v.dbmsVer;

    EXPECT_EQ(my.SessionHost(QStringLiteral("127.0.0.1:51234")), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(my.SessionHost(QStringLiteral("web01")), QStringLiteral("web01"));
    EXPECT_EQ(tsql.SessionHost(QStringLiteral("web01   ")), QStringLiteral("web01"));
}

TEST(ServerDialect, ADatabaseInUseIsToldByTheServersCodesAlone)
{
    const auto error = [](const char* state, int native) {
        return EDatabaseError(QStringLiteral("in use"), {{QString::fromLatin1(state), native, QStringLiteral("text")}});
    };
    const ServerDialect tsql(ServerFamily::TransactSql), pg(ServerFamily::PostgreSql), my(ServerFamily::MySql),
        other(ServerFamily::Other);
    EXPECT_TRUE(tsql.IsDatabaseInUse(error("42000", 3702)));
    EXPECT_FALSE(tsql.IsDatabaseInUse(error("42000", 3701)));
    EXPECT_FALSE(tsql.IsDatabaseInUse(error("40001", 1205))) << "a deadlock victim on SQL Server";
    EXPECT_TRUE(pg.IsDatabaseInUse(error("55006", 1)));
    EXPECT_FALSE(pg.IsDatabaseInUse(error("42809", 1)));
    EXPECT_TRUE(my.IsDatabaseInUse(error("HY000", 1205)));
    EXPECT_FALSE(my.IsDatabaseInUse(error("HY000", 1008)));
    EXPECT_FALSE(other.IsDatabaseInUse(error("42000", 3702)));
    EXPECT_TRUE(tsql.IsSessionGone(error("42000", 6106)));
    EXPECT_FALSE(tsql.IsSessionGone(error("42000", 6102)));
    EXPECT_TRUE(my.IsSessionGone(error("HY000", 1094)));
    EXPECT_FALSE(my.IsSessionGone(error("HY000", 1095)));
    EXPECT_TRUE(tsql.LacksSessionView(error("42S22", 207)));
    EXPECT_TRUE(tsql.LacksSessionView(error("42S02", 208)));
    EXPECT_FALSE(pg.LacksSessionView(error("42S22", 207)));
}

// Babelfish reports a database in use with its catch-all number: only that number with that text counts.
TEST(ServerDialect, AnEngineOnPostgreSqlIsToldByItsNumberAndItsTextTogether)
{
    const auto error = [](int native, const char* text) {
        return EDatabaseError(QStringLiteral("x"), {{QStringLiteral("08001"), 0, QStringLiteral("Unable to connect")},
                                                    {QStringLiteral("42000"), native, QString::fromUtf8(text)}});
    };
    const ServerDialect tsql(ServerFamily::TransactSql), other(ServerFamily::Other);
    const char* inUse = "[FreeTDS][SQL Server]Cannot drop database \"Sklad\" because it is currently in use in another session";
    EXPECT_TRUE(tsql.IsDatabaseInUse(error(33557097, inUse)));
    EXPECT_TRUE(tsql.IsDatabaseInUse(error(33557097, "Cannot drop database \"a\"b\" because it is currently in use in another session")));
    EXPECT_FALSE(tsql.IsDatabaseInUse(error(33557097, "'UNPIVOT' is not currently supported in Babelfish")));
    EXPECT_FALSE(tsql.IsDatabaseInUse(error(33557097, "Cannot drop database \"Sklad\" because it does not exist")));
    EXPECT_FALSE(tsql.IsDatabaseInUse(error(50000, inUse))) << "the text alone, from RAISERROR";
    EXPECT_FALSE(other.IsDatabaseInUse(error(33557097, inUse)));
}
