// The data set's reading of results on each server family, as the list of databases uses it: rows in
// blocks where the driver declares short columns, row by row where it does not, and the same values
// either way (several blocks and a part one, NULLs, empty texts, non-ASCII and the longest names).

#include "TADOConnection.h"
#include "TADODataSet.h"
#include "TdsServer.h"
#include "TestServers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

// Every row's first field; a NULL as std::nullopt.
std::vector<std::optional<QString>> ReadAll(TADODataSet& dataSet, const QString& field)
{
    std::vector<std::optional<QString>> rows;
    dataSet.First();
    while (!dataSet.Eof()) {
        const QStringView text = dataSet.FieldText(field);
        rows.push_back(text.isNull() ? std::nullopt : std::optional<QString>(text.toString()));
        EXPECT_EQ(dataSet.FieldAsString(field), text.toString()) << "both readings agree";
        dataSet.Next();
    }
    return rows;
}

// What a generated query returns for rows 1..n: a NULL every 50th row, an empty text every 70th.
std::vector<std::optional<QString>> Generated(int n, const QString& suffix)
{
    std::vector<std::optional<QString>> rows;
    for (int i = 1; i <= n; ++i) {
        if (i % 50 == 0)
            rows.push_back(std::nullopt);
        else if (i % 70 == 0)
            rows.push_back(QStringLiteral(""));
        else
            rows.push_back(QStringLiteral("n%1").arg(i) + suffix);
    }
    return rows;
}

struct QueryCase {
    const char* server;
    const char* what;
    QString sql;
    std::vector<std::optional<QString>> expected;
    bool blocks;
};

class DataSetQueries : public ::testing::TestWithParam<int> {};

std::vector<QueryCase> Cases()
{
    const QString pgRow = QStringLiteral(
        "CASE WHEN i % 50 = 0 THEN NULL WHEN i % 70 = 0 THEN '' ELSE 'n' || i || '%1' END");
    const QString mariaRow = QStringLiteral(
        "IF(i % 50 = 0, NULL, IF(i % 70 = 0, '', CONCAT('n', i, '%1')))");
    const QString mariaSeq = QStringLiteral(
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < %1) ");
    const QString pgSuffix = QStringLiteral("·účet😀");
    const QString mariaSuffix = QStringLiteral("·účet");
    const QString longText = QString(3000, QChar(u'é'));
    return {
        {"postgres", "short column, several blocks and a part one",
         QStringLiteral("SELECT (%1)::varchar(63) FROM generate_series(1, 300) i").arg(pgRow.arg(pgSuffix)),
         Generated(300, pgSuffix), true},
        {"postgres", "exactly one block", QStringLiteral("SELECT ('x' || i)::varchar(63) FROM generate_series(1, 128) i"),
         [] { std::vector<std::optional<QString>> r; for (int i = 1; i <= 128; ++i) r.push_back(QStringLiteral("x%1").arg(i)); return r; }(),
         true},
        {"postgres", "no rows", QStringLiteral("SELECT 'x'::varchar(63) WHERE false"), {}, true},
        {"postgres", "unbounded text, read row by row",
         QStringLiteral("SELECT repeat('é', 3000) || i FROM generate_series(1, 3) i"),
         {longText + QStringLiteral("1"), longText + QStringLiteral("2"), longText + QStringLiteral("3")}, false},
        {"mariadb", "short column, several blocks and a part one",
         (mariaSeq.arg(300) + QStringLiteral("SELECT %1 FROM s").arg(mariaRow.arg(mariaSuffix))),
         Generated(300, mariaSuffix), true},
        {"mariadb", "unbounded text, read row by row", QStringLiteral("SELECT REPEAT('é', 3000)"), {longText}, false},
    };
}

TEST_P(DataSetQueries, ReadEveryRowAsTheServerSentIt)
{
    const QueryCase c = Cases()[size_t(GetParam())];
    if (qEnvironmentVariableIsEmpty("DBDROP_TEST_SERVERS"))
        GTEST_SKIP() << "DBDROP_TEST_SERVERS is not set: run through ctest";
    const TestServer server = LoadTestServer(QString::fromLatin1(c.server));
    ASSERT_TRUE(server.available) << server.error.toStdString();
    OdbcConnection connection;
    connection.Open(server.odbc, 15);
    auto statement = std::make_unique<OdbcStatement>(connection);
    statement->Check(SQLExecDirectW(statement->Handle(), ToSqlW(c.sql), SQL_NTS), "SQLExecDirect");
    TADODataSet dataSet;
    dataSet.OpenOn(std::move(statement), {QStringLiteral("VALUE")});
    EXPECT_EQ(dataSet.FetchesBlocks(), c.blocks) << c.what;
    const auto rows = ReadAll(dataSet, QStringLiteral("value"));
    ASSERT_EQ(rows.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(rows[i], c.expected[i]) << c.what << ", row " << i + 1;
    EXPECT_THROW(dataSet.FieldText(QStringLiteral("value")), Exception) << "no row after the end";
}

INSTANTIATE_TEST_SUITE_P(Servers, DataSetQueries, ::testing::Range(0, int(Cases().size())),
                         [](const auto& info) {
                             const QueryCase c = Cases()[size_t(info.param)];
                             return std::string(c.server) + "_" + std::to_string(info.param);
                         });

// The list of databases as the program reads it, against the server's own list.
class DataSetCatalogList : public ::testing::TestWithParam<const char*> {};

TEST_P(DataSetCatalogList, ComesInBlocksAndEqualsTheServersList)
{
    if (qEnvironmentVariableIsEmpty("DBDROP_TEST_SERVERS"))
        GTEST_SKIP() << "DBDROP_TEST_SERVERS is not set: run through ctest";
    const TestServer server = LoadTestServer(QString::fromLatin1(GetParam()));
    ASSERT_TRUE(server.available) << server.error.toStdString();
    TADOConnection connection(nullptr);
    connection.SetLoginPrompt(false);
    connection.SetConnectionString(server.odbc);
    TADODataSet dataSet;
    connection.OpenSchema(adSchemaCatalogs, dataSet);
    EXPECT_TRUE(dataSet.FetchesBlocks());
    std::vector<std::optional<QString>> expected;
    for (const QString& name : RunAdminSql(server, server.isPostgres()
                                                       ? QStringLiteral("SELECT datname FROM pg_database ORDER BY datname")
                                                       : QStringLiteral("SHOW DATABASES")))
        expected.push_back(name);
    EXPECT_EQ(ReadAll(dataSet, QStringLiteral("CATALOG_NAME")), expected);
}

INSTANTIATE_TEST_SUITE_P(Servers, DataSetCatalogList, ::testing::Values("postgres", "mariadb"));

// The catalogs call on the Transact-SQL test server: the list of databases in blocks, in the
// server's order, the longest names whole.
TEST(DataSetCatalogs, TransactSqlListInBlocks)
{
    tds::TdsServer server;
    std::vector<QString> expected;
    for (int i = 0; i < 300; ++i) {
        QString name = QStringLiteral("db %1 ]`\"'účet").arg(i, 3, 10, QLatin1Char('0'));
        if (i % 97 == 0)
            name += QString(128 - name.size() - 2, QLatin1Char('x')) + QStringLiteral("😀");  // 128 units
        server.AddDatabase(name.toStdU16String());
    }
    TADOConnection connection(nullptr);
    connection.SetLoginPrompt(false);
    connection.SetConnectionString(QString::fromStdString(server.ConnectionString()));
    TADODataSet dataSet;
    connection.OpenSchema(adSchemaCatalogs, dataSet);
    EXPECT_TRUE(dataSet.FetchesBlocks());
    const auto rows = ReadAll(dataSet, QStringLiteral("CATALOG_NAME"));
    std::vector<std::optional<QString>> listed;
    for (const auto& n : server.Databases())
        listed.push_back(QString::fromStdU16String(n));
    EXPECT_EQ(rows, listed);
    EXPECT_GT(rows.size(), size_t(300));
}

}  // namespace
