#include "ServerDialect.h"

#include "Odbc.h"

#include <QRegularExpression>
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

int MajorVersionFromDbmsVer(const QString& dbmsVer)
{
    static const QRegularExpression leading(QStringLiteral("^\\s*0*(\\d{1,4})(?:\\D|$)"));
    const QRegularExpressionMatch match = leading.match(dbmsVer);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

ServerDialect::ServerDialect(ServerFamily family, QString quoteChar, int majorVersion)
    : family_(family),
      quoteChar_(quoteChar.trimmed().isEmpty() ? QStringLiteral("\"") : quoteChar.trimmed()),
      majorVersion_(majorVersion)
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

QString ServerDialect::StringLiteral(const QString& text) const
{
    switch (family_) {
    case ServerFamily::TransactSql:
        return QStringLiteral("N") + Delimit(text, QStringLiteral("'"), QStringLiteral("'"));
    case ServerFamily::PostgreSql: {
        QString inner = text;
        inner.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        return QStringLiteral("E") + Delimit(inner, QStringLiteral("'"), QStringLiteral("'"));
    }
    case ServerFamily::MySql:
        return QStringLiteral("X'") + QString::fromLatin1(text.toUtf8().toHex().toUpper()) + QLatin1Char('\'');
    case ServerFamily::Other: break;
    }
    return Delimit(text, QStringLiteral("'"), QStringLiteral("'"));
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

bool ServerDialect::RefusesUse(const EDatabaseError& error) const
{
    return family_ == ServerFamily::TransactSql && error.HasNative(40508);
}

QString ServerDialect::EngineEditionQuery() const
{
    if (family_ != ServerFamily::TransactSql)
        return {};
    return QStringLiteral("SELECT CAST(SERVERPROPERTY('EngineEdition') AS int)");
}

bool ServerDialect::ConnectsPerDatabase(qint64 engineEdition) const
{
    return family_ == ServerFamily::TransactSql && engineEdition == 5;
}

QStringList ServerDialect::MaintenanceDatabases(const QString& dropping) const
{
    // PostgreSQL cannot drop the database a connection stands on.
    if (family_ != ServerFamily::PostgreSql)
        return {};
    QStringList databases{QStringLiteral("postgres"), QStringLiteral("template1")};
    databases.removeAll(dropping);
    return databases;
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

QString ServerDialect::LockWaitStatement(int seconds) const
{
    if (family_ == ServerFamily::MySql)
        return QStringLiteral("SET SESSION lock_wait_timeout = %1").arg(seconds);
    return {};
}

// --- Databases in use -------------------------------------------------------------------------------

bool ServerDialect::IsSystemDatabase(const QString& name) const
{
    static const QStringList tsql = {QStringLiteral("master"), QStringLiteral("tempdb"), QStringLiteral("model"),
                                     QStringLiteral("msdb")};
    static const QStringList pg = {QStringLiteral("template0"), QStringLiteral("template1")};
    static const QStringList my = {QStringLiteral("information_schema"), QStringLiteral("mysql"),
                                   QStringLiteral("performance_schema"), QStringLiteral("sys")};
    switch (family_) {
    // Names compare as the servers compare them by default: Transact-SQL without regard to case,
    // PostgreSQL exactly. On MariaDB/MySQL case matters only with some settings; erring towards a
    // system database only withholds the offer.
    case ServerFamily::TransactSql: return tsql.contains(name, Qt::CaseInsensitive);
    case ServerFamily::PostgreSql: return pg.contains(name);
    case ServerFamily::MySql: return my.contains(name, Qt::CaseInsensitive);
    case ServerFamily::Other: break;
    }
    return true;
}

bool ServerDialect::IsDatabaseInUse(const EDatabaseError& error) const
{
    switch (family_) {
    case ServerFamily::TransactSql: {
        if (error.HasNative(3702))
            return true;
        // Babelfish's number for this is its generic one for errors it has no number of SQL Server's for.
        static const QRegularExpression inUse(
            QStringLiteral("Cannot drop database \".*\" because it is currently in use in another session"),
            QRegularExpression::DotMatchesEverythingOption);
        for (const OdbcDiagnostic& d : error.Diagnostics())
            if (d.native == 33557097 && inUse.match(d.message).hasMatch())
                return true;
        return false;
    }
    case ServerFamily::PostgreSql: return error.HasState(QStringLiteral("55006"));
    case ServerFamily::MySql: return error.HasNative(1205);
    case ServerFamily::Other: break;
    }
    return false;
}

QString ServerDialect::SessionIdQuery() const
{
    switch (family_) {
    case ServerFamily::TransactSql: return QStringLiteral("SELECT @@SPID");
    case ServerFamily::PostgreSql: return QStringLiteral("SELECT pg_catalog.pg_backend_pid()");
    case ServerFamily::MySql: return QStringLiteral("SELECT CONNECTION_ID()");
    case ServerFamily::Other: break;
    }
    return {};
}

QString ServerDialect::CurrentDatabaseQuery() const
{
    switch (family_) {
    case ServerFamily::TransactSql: return QStringLiteral("SELECT DB_NAME()");
    case ServerFamily::PostgreSql: return QStringLiteral("SELECT pg_catalog.current_database()");
    case ServerFamily::MySql: return QStringLiteral("SELECT DATABASE()");
    case ServerFamily::Other: break;
    }
    return {};
}

QString ServerDialect::LockViewsQuery() const
{
    if (family_ != ServerFamily::MySql)
        return {};
    // information_schema.TABLES names only the tables that the login may read.
    return QStringLiteral(
        "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'information_schema' AND TABLE_NAME = "
        "'METADATA_LOCK_INFO' UNION ALL SELECT 2 FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
        "'performance_schema' AND TABLE_NAME = 'metadata_locks'");
}

static QString Excluding(const QString& column, const std::vector<qint64>& excluded)
{
    QString text;
    for (qint64 id : excluded)
        text += QStringLiteral(" AND %1 <> %2").arg(column).arg(id);
    return text;
}

QString ServerDialect::SessionsQuery(const QString& database, const std::vector<qint64>& excluded, SessionView view,
                                     LockViews locks) const
{
    const QString name = StringLiteral(database);
    switch (family_) {
    case ServerFamily::TransactSql:
        if (view == SessionView::Processes)
            // One row per session (ecid 0); user sessions have ids above 50.
            return QStringLiteral("SELECT spid, loginame, hostname FROM master.dbo.sysprocesses WHERE dbid = DB_ID(%1)"
                                  " AND ecid = 0 AND spid > 50%2 ORDER BY spid")
                .arg(name, Excluding(QStringLiteral("spid"), excluded));
        return QStringLiteral("SELECT session_id, login_name, host_name FROM sys.dm_exec_sessions WHERE database_id = "
                              "DB_ID(%1) AND is_user_process = 1%2 ORDER BY session_id")
            .arg(name, Excluding(QStringLiteral("session_id"), excluded));
    case ServerFamily::PostgreSql:
        // backend_type (PostgreSQL 10 and later) tells client sessions from the server's own workers; it
        // is NULL, like the client's address, for other users' sessions where the login may not read
        // their statistics.
        return QStringLiteral("SELECT pid, usename, COALESCE(client_hostname, pg_catalog.host(client_addr)) FROM "
                              "pg_catalog.pg_stat_activity WHERE datname = %1%2%3 ORDER BY pid")
            .arg(name,
                 majorVersion_ >= 10 || majorVersion_ == 0
                     ? QStringLiteral(" AND (backend_type = 'client backend' OR backend_type IS NULL)")
                     : QString(),
                 Excluding(QStringLiteral("pid"), excluded));
    case ServerFamily::MySql: {
        QString holders;
        if (locks.lockInfo)
            holders += QStringLiteral(" OR ID IN (SELECT THREAD_ID FROM information_schema.METADATA_LOCK_INFO WHERE "
                                      "CAST(TABLE_SCHEMA AS BINARY) = %1)")
                           .arg(name);
        if (locks.performanceSchema)
            holders += QStringLiteral(" OR ID IN (SELECT t.PROCESSLIST_ID FROM performance_schema.metadata_locks l JOIN "
                                      "performance_schema.threads t ON t.THREAD_ID = l.OWNER_THREAD_ID WHERE "
                                      "CAST(l.OBJECT_SCHEMA AS BINARY) = %1)")
                           .arg(name);
        return QStringLiteral("SELECT ID, USER, HOST FROM information_schema.PROCESSLIST WHERE COMMAND <> 'Daemon'%1 AND "
                              "(CAST(DB AS BINARY) = %2%3) ORDER BY ID")
            .arg(Excluding(QStringLiteral("ID"), excluded), name, holders);
    }
    case ServerFamily::Other: break;
    }
    return {};
}

QString ServerDialect::SessionHost(const QString& reported) const
{
    QString host = reported.trimmed();
    if (family_ == ServerFamily::MySql) {
        static const QRegularExpression port(QStringLiteral(":\\d+$"));
        host.remove(port);
    }
    return host;
}

bool ServerDialect::LacksSessionView(const EDatabaseError& error) const
{
    return family_ == ServerFamily::TransactSql && (error.HasNative(207) || error.HasNative(208));
}

QString ServerDialect::ForceDropStatement(const QString& name) const
{
    if (family_ == ServerFamily::PostgreSql && majorVersion_ >= 13)
        return DropDatabaseStatement(name) + QStringLiteral(" WITH (FORCE)");
    return {};
}

QString ServerDialect::EndSessionStatement(qint64 id, const QString& database, SessionView view) const
{
    const QString name = StringLiteral(database);
    switch (family_) {
    case ServerFamily::TransactSql:
        // Session ids are used again as soon as they are free: the session is ended only while it
        // still stands on the database.
        if (view == SessionView::Processes)
            return QStringLiteral("IF EXISTS (SELECT 1 FROM master.dbo.sysprocesses WHERE spid = %1 AND dbid = "
                                  "DB_ID(%2)) KILL %1")
                .arg(QString::number(id), name);
        return QStringLiteral("IF EXISTS (SELECT 1 FROM sys.dm_exec_sessions WHERE session_id = %1 AND database_id = "
                              "DB_ID(%2)) KILL %1")
            .arg(QString::number(id), name);
    case ServerFamily::PostgreSql:
        return QStringLiteral("SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity WHERE "
                              "pid = %1 AND datname = %2")
            .arg(QString::number(id), name);
    case ServerFamily::MySql:
        // Connection ids are not used again while the server runs.
        return QStringLiteral("KILL CONNECTION %1").arg(id);
    case ServerFamily::Other: break;
    }
    return {};
}

bool ServerDialect::IsSessionGone(const EDatabaseError& error) const
{
    switch (family_) {
    case ServerFamily::TransactSql: return error.HasNative(6106);
    case ServerFamily::MySql: return error.HasNative(1094);
    case ServerFamily::PostgreSql:  // pg_terminate_backend() only warns
    case ServerFamily::Other: break;
    }
    return false;
}
