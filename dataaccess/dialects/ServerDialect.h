#pragma once
// What differs between the server families the program speaks to: how it lists the databases,
// how a database name is written into a statement, how a connection gets off the database that
// is to be dropped, and how the sessions that use a database are found and ended. Each family's
// rules live here and nowhere else.

#include <QString>
#include <QStringList>

#include <vector>

class EDatabaseError;

enum class ServerFamily {
    TransactSql,  // SQL Server, Sybase and servers that speak their dialect
    PostgreSql,
    MySql,        // MariaDB and MySQL
    Other,        // any other ODBC source: treated as Transact-SQL, quoted as its driver says
};

// The family that the driver's SQL_DBMS_NAME names.
ServerFamily FamilyFromDbmsName(const QString& dbmsName);
// The major version in the driver's SQL_DBMS_VER ("15.00.2000", "15.0.18", "10.11.000019"); 0 when
// it names none.
int MajorVersionFromDbmsVer(const QString& dbmsVer);

// Where a Transact-SQL server lists its sessions: sys.dm_exec_sessions, which has the database column
// from SQL Server 2012 on, or the older sys.sysprocesses.
enum class SessionView { Sessions, Processes };

// What a MariaDB/MySQL server shows of the metadata locks, besides each session's current database.
struct LockViews {
    bool lockInfo = false;           // information_schema.METADATA_LOCK_INFO (MariaDB's plugin)
    bool performanceSchema = false;  // performance_schema.metadata_locks
};

class ServerDialect {
public:
    // `quoteChar` is the driver's SQL_IDENTIFIER_QUOTE_CHAR, used only for ServerFamily::Other;
    // `majorVersion` the server's (0: not known).
    explicit ServerDialect(ServerFamily family = ServerFamily::Other, QString quoteChar = QStringLiteral("\""),
                           int majorVersion = 0);

    ServerFamily Family() const { return family_; }
    QString FamilyName() const;
    int MajorVersion() const { return majorVersion_; }

    // The name as a delimited identifier: the family's delimiters around it, the closing one doubled
    // inside it, so no name can end the identifier early.
    QString QuoteIdentifier(const QString& name) const;
    // The text as a string literal that the server reads back unchanged, whatever its characters and
    // the session's settings: N'...' with ' doubled (Transact-SQL); E'...' with ' and \ doubled
    // (PostgreSQL, the same with standard_conforming_strings on or off); on MariaDB/MySQL the text's
    // UTF-8 bytes as a hexadecimal literal X'...', compared as bytes with CAST(... AS BINARY), which
    // no SQL mode or character set reads differently.
    QString StringLiteral(const QString& text) const;
    QString DropDatabaseStatement(const QString& name) const;

    // The statement that makes the server's master database the connection's current one; empty
    // where the family has no such statement.
    QString UseMasterStatement() const;
    QString MasterDatabase() const { return QStringLiteral("master"); }
    // Transact-SQL: whether a failed UseMasterStatement() says that the server switches no connection to
    // another database (Azure SQL Database, 40508); whether that is its way is asked with
    // EngineEditionQuery() and told by ConnectsPerDatabase().
    bool RefusesUse(const EDatabaseError& error) const;
    // A query with one row: SERVERPROPERTY('EngineEdition') in column 1, as a number.
    QString EngineEditionQuery() const;
    // Whether an engine of this edition reaches another database only through a connection of its own,
    // opened on that database: Azure SQL Database (5).
    bool ConnectsPerDatabase(qint64 engineEdition) const;
    // Whether the list connection leaves its database with UseMasterStatement() too: on Transact-SQL
    // servers, where any session's current database cannot be dropped. Other sources stay where
    // their string puts them.
    bool ListLeavesDatabase() const { return family_ == ServerFamily::TransactSql; }
    // The databases a connection moves to before a drop, by reconnecting, in order of preference,
    // without `dropping` ("template1" where "postgres" itself goes, as dropdb does); empty where the
    // family needs no move (or does it with UseMasterStatement()).
    QStringList MaintenanceDatabases(const QString& dropping = {}) const;
    // Whether the server drops the database that the dropping session stands on.
    bool DropsCurrentDatabase() const { return family_ == ServerFamily::MySql; }

    // The query that lists every database, in the server's order, with the name in column 1; empty
    // where the driver's catalogs call (SQLTables with SQL_ALL_CATALOGS) lists them all.
    QString CatalogQuery() const;

    // Session settings applied when a command connection opens: where the driver ignores the query
    // time-out, they make the server itself stop a statement after `timeoutSeconds`.
    QStringList SessionSetup(int timeoutSeconds) const;
    // Whether a drop blocked by other sessions waits for their locks instead of failing at once
    // (MariaDB/MySQL); then LockWaitStatement() bounds the wait of one drop.
    bool DropWaitsForLocks() const { return family_ == ServerFamily::MySql; }
    QString LockWaitStatement(int seconds) const;

    // --- Databases in use ---------------------------------------------------------------------------

    // The family's own databases. Their sessions are never offered to be ended.
    bool IsSystemDatabase(const QString& name) const;
    // Whether a failed drop says that other sessions use the database: Transact-SQL 3702 (and 33557097
    // with the text "Cannot drop database "X" because it is currently in use in another session", from an
    // engine that speaks TDS on top of PostgreSQL; that number alone says nothing), PostgreSQL 55006,
    // MariaDB/MySQL a lock wait that ran out (1205). Never for ServerFamily::Other.
    bool IsDatabaseInUse(const EDatabaseError& error) const;
    // A query with one row: the connection's own session id in column 1.
    QString SessionIdQuery() const;
    // A query with one row: the name of the connection's current database in column 1.
    QString CurrentDatabaseQuery() const;
    // MariaDB/MySQL: the query whose rows say which lock views the server shows the login: 1 for
    // METADATA_LOCK_INFO, 2 for performance_schema.metadata_locks.
    QString LockViewsQuery() const;
    // The query that lists the sessions that use `database`, one row each: the session id (a number),
    // the user and the host. Sessions on `database` only (on MariaDB/MySQL also those holding its
    // metadata locks, where `locks` says the server shows them), user sessions only, and none of
    // `excluded`. Empty for ServerFamily::Other.
    QString SessionsQuery(const QString& database, const std::vector<qint64>& excluded,
                          SessionView view = SessionView::Sessions, LockViews locks = {}) const;
    // The host of a session as SessionsQuery() reports it, without what the server adds to it: the
    // blanks of a fixed-length column, MariaDB/MySQL's ":port".
    QString SessionHost(const QString& reported) const;
    // Transact-SQL: whether a failed SessionsQuery() says that the server lacks sys.dm_exec_sessions
    // or its database column (207, 208), so that SessionView::Processes is to be used.
    bool LacksSessionView(const EDatabaseError& error) const;
    // The drop that ends the database's other sessions itself: DROP DATABASE ... WITH (FORCE) on
    // PostgreSQL 13 and later; empty elsewhere.
    QString ForceDropStatement(const QString& name) const;
    // The statement that ends session `id` while it still uses `database` (and nothing when it has
    // left it meanwhile, where the family can say so in the statement).
    QString EndSessionStatement(qint64 id, const QString& database, SessionView view = SessionView::Sessions) const;
    // Whether a failed EndSessionStatement() says that the session had ended already.
    bool IsSessionGone(const EDatabaseError& error) const;

private:
    ServerFamily family_;
    QString quoteChar_;
    int majorVersion_ = 0;
};
