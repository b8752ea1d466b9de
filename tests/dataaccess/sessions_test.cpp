// The statements about sessions on the real servers, with no window: each family's string literal
// reads back as the text it was made from, and PostgreSQL's way before version 13 (end the sessions
// with pg_terminate_backend, then drop) works on a server that would take WITH (FORCE) as well, and
// ends no session on another database.

#include "Backends.h"
#include "OdbcConnection.h"

#include <gtest/gtest.h>

namespace {

const QStringList kNames = {
    QStringLiteral("sales"),         QStringLiteral("it's"),       QStringLiteral("a\"b"),
    QStringLiteral("a]b"),           QStringLiteral("a`b"),        QStringLiteral("a\\b"),
    QStringLiteral("\\'"),           QStringLiteral("'\\"),        QStringLiteral("my db"),
    QStringLiteral("x'; DROP DATABASE y; --"), QStringLiteral("účetnictví"), QStringLiteral("?{fn x}%_"),
    QStringLiteral("$$ $a$ :x"),
};

class Literals : public ::testing::TestWithParam<const char*> {};

TEST_P(Literals, ReadBackAsTheTextTheyWereMadeFrom)
{
    auto backend = MakeBackend(QString::fromLatin1(GetParam()));
    if (!backend->Unavailable().isEmpty())
        GTEST_FAIL() << backend->Unavailable().toStdString();
    OdbcConnection connection;
    connection.OpenOdbc(backend->Odbc(), 15);
    const ServerDialect& dialect = connection.Dialect();
    // With the session's defaults, then with the settings that change how a server reads literals.
    const QString setting = dialect.Family() == ServerFamily::PostgreSql ? QStringLiteral("SET standard_conforming_strings = off")
                            : dialect.Family() == ServerFamily::MySql
                                ? QStringLiteral("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES,ANSI_QUOTES'")
                                : QStringLiteral("SET QUOTED_IDENTIFIER OFF");
    for (const bool changed : {false, true}) {
        if (changed)
            connection.ExecuteDirect(setting, 15);
        for (const QString& name : kNames) {
            const QString literal = dialect.StringLiteral(name);
            // MariaDB's literal is the text's bytes; the comparisons use them as bytes.
            const QString query = dialect.Family() == ServerFamily::MySql
                                      ? QStringLiteral("SELECT CONVERT(%1 USING utf8mb4)").arg(literal)
                                      : QStringLiteral("SELECT %1").arg(literal);
            EXPECT_EQ(connection.QueryText(query, 15), name)
                << name.toStdString() << " as " << literal.toStdString() << (changed ? " after " + setting.toStdString() : "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, Literals, ::testing::Values("tds", "postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

TEST(PostgresBefore13, EndsTheSessionsOnTheDatabaseThenDropsIt)
{
    AdminBackend postgres(QStringLiteral("postgres"));
    if (!postgres.Unavailable().isEmpty())
        GTEST_FAIL() << postgres.Unavailable().toStdString();
    const QString name = QStringLiteral("dbdrop_pre13 'x\\ účet"), elsewhere = QStringLiteral("dbdrop_pre13_elsewhere");
    for (const QString& db : {name, elsewhere}) {
        postgres.DropIfExists(db);
        postgres.Create(db);
    }
    {
        auto other = postgres.Occupy(name, {}, {}, {});
        auto bystander = postgres.Occupy(elsewhere, {}, {}, {});
        OdbcConnection connection;
        connection.OpenOdbc(postgres.Odbc(), 15);
        const ServerDialect old(ServerFamily::PostgreSql, {}, 12);
        ASSERT_TRUE(old.ForceDropStatement(name).isEmpty());

        const auto rows = connection.QueryNumbered(old.SessionsQuery(name, {connection.SessionId(15)}), 2, 15);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].number, other->Id());
        EXPECT_EQ(rows[0].texts, (QStringList{postgres.Server().user, QStringLiteral("127.0.0.1")}));

        // A session id that stands on another database is not ended under this database's name.
        connection.ExecuteDirect(old.EndSessionStatement(bystander->Id(), name), 15);
        EXPECT_TRUE(postgres.Alive(bystander->Id()));

        connection.ExecuteDirect(old.EndSessionStatement(rows[0].number, name), 15);
        connection.ExecuteDirect(old.DropDatabaseStatement(name), 30);
        EXPECT_FALSE(postgres.Exists(name));
        EXPECT_FALSE(postgres.Alive(other->Id()));
        EXPECT_TRUE(postgres.Alive(bystander->Id()));
    }
    postgres.DropIfExists(elsewhere);
}

}  // namespace
