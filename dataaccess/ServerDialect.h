#pragma once
// What differs between the server families the program speaks to: how it lists the databases,
// how a database name is written into a statement, and how a connection gets off the database that
// is to be dropped. Each family's rules live here and nowhere else.

#include <QString>
#include <QStringList>

enum class ServerFamily {
    TransactSql,  // SQL Server, Sybase and servers that speak their dialect
    PostgreSql,
    MySql,        // MariaDB and MySQL
    Other,        // any other ODBC source: treated as Transact-SQL, quoted as its driver says
};

// The family that the driver's SQL_DBMS_NAME names.
ServerFamily FamilyFromDbmsName(const QString& dbmsName);

class ServerDialect {
public:
    // `quoteChar` is the driver's SQL_IDENTIFIER_QUOTE_CHAR; used only for ServerFamily::Other.
    explicit ServerDialect(ServerFamily family = ServerFamily::Other, QString quoteChar = QStringLiteral("\""));

    ServerFamily Family() const { return family_; }
    QString FamilyName() const;

    // The name as a delimited identifier: the family's delimiters around it, the closing one doubled
    // inside it, so no name can end the identifier early.
    QString QuoteIdentifier(const QString& name) const;
    QString DropDatabaseStatement(const QString& name) const;

    // The statement that makes the server's master database the connection's current one; empty
    // where the family has no such statement.
    QString UseMasterStatement() const;
    // The databases a connection moves to before a drop, by reconnecting, in order of preference;
    // empty where the family needs no move (or does it with UseMasterStatement()).
    QStringList MaintenanceDatabases() const;

    // The query that lists every database, in the server's order, with the name in column 1; empty
    // where the driver's catalogs call (SQLTables with SQL_ALL_CATALOGS) lists them all.
    QString CatalogQuery() const;

    // Session settings applied when a command connection opens: where the driver ignores the query
    // time-out, they make the server itself stop a statement after `timeoutSeconds`.
    QStringList SessionSetup(int timeoutSeconds) const;

private:
    ServerFamily family_;
    QString quoteChar_;
};
