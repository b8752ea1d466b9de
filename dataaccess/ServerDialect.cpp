#include "ServerDialect.h"

#include <QStringList>

ServerFamily FamilyFromDbmsName(const QString& dbmsName)
{
    const QString n = dbmsName.trimmed().toLower();
    if (n.contains(QLatin1String("sql server")) || n.contains(QLatin1String("adaptive server"))
        || n.contains(QLatin1String("sybase")))
        return ServerFamily::TransactSql;
    if (n.startsWith(QLatin1String("postgres")))
        return ServerFamily::PostgreSql;
    if (n.contains(QLatin1String("mariadb")) || n.contains(QLatin1String("mysql")))
        return ServerFamily::MySql;
    return ServerFamily::Other;
}

ServerDialect::ServerDialect(ServerFamily family, QString quoteChar)
    : family_(family), quoteChar_(quoteChar.trimmed().isEmpty() ? QStringLiteral("\"") : quoteChar.trimmed())
{
}

QString ServerDialect::FamilyName() const
{
    switch (family_) {
    case ServerFamily::TransactSql: return QStringLiteral("Transact-SQL");
    case ServerFamily::PostgreSql: return QStringLiteral("PostgreSQL");
    case ServerFamily::MySql: return QStringLiteral("MariaDB/MySQL");
    case ServerFamily::Other: break;
    }
    return QStringLiteral("ODBC");
}

static QString Delimit(const QString& name, const QString& open, const QString& close)
{
    QString inner = name;
    inner.replace(close, close + close);
    return open + inner + close;
}

QString ServerDialect::QuoteIdentifier(const QString& name) const
{
    switch (family_) {
    case ServerFamily::TransactSql: return Delimit(name, QStringLiteral("["), QStringLiteral("]"));
    case ServerFamily::PostgreSql: return Delimit(name, QStringLiteral("\""), QStringLiteral("\""));
    case ServerFamily::MySql: return Delimit(name, QStringLiteral("`"), QStringLiteral("`"));
    case ServerFamily::Other: break;
    }
    if (quoteChar_ == QLatin1String("["))
        return Delimit(name, QStringLiteral("["), QStringLiteral("]"));
    return Delimit(name, quoteChar_, quoteChar_);
}

QString ServerDialect::DropDatabaseStatement(const QString& name) const
{
    return QStringLiteral("DROP DATABASE ") + QuoteIdentifier(name);
}

QString ServerDialect::UseMasterStatement() const
{
    switch (family_) {
    case ServerFamily::TransactSql:
    case ServerFamily::Other: return QStringLiteral("USE MASTER");
    case ServerFamily::PostgreSql:  // no USE: the connection moves by reconnecting
    case ServerFamily::MySql:       // no master, and dropping the current database is allowed
        break;
    }
    return {};
}

QStringList ServerDialect::MaintenanceDatabases() const
{
    // PostgreSQL cannot drop the database a connection stands on.
    if (family_ == ServerFamily::PostgreSql)
        return {QStringLiteral("postgres"), QStringLiteral("template1")};
    return {};
}

QString ServerDialect::CatalogQuery() const
{
    // psqlODBC's catalogs call lists only the current database.
    if (family_ == ServerFamily::PostgreSql)
        return QStringLiteral("SELECT datname FROM pg_catalog.pg_database ORDER BY datname");
    // MariaDB's driver groups the names by a case- and accent-blind collation, so of "Sklad",
    // "sklad" and "Skláď" it lists one; the server's own list has them all.
    if (family_ == ServerFamily::MySql)
        return QStringLiteral("SHOW DATABASES");
    return {};
}

QStringList ServerDialect::SessionSetup(int timeoutSeconds) const
{
    // MariaDB's driver ignores SQL_ATTR_QUERY_TIMEOUT; a DROP blocked on a metadata lock would
    // otherwise wait for lock_wait_timeout, a year by default.
    if (family_ == ServerFamily::MySql)
        return {QStringLiteral("SET SESSION lock_wait_timeout = %1, innodb_lock_wait_timeout = %1")
                    .arg(timeoutSeconds)};
    return {};
}
