// Statement text per server family, with no database: the name is always one delimited
// identifier, whatever characters it holds.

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
