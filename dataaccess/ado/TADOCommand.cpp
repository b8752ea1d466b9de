#include "TADOCommand.h"

#include "ConnectionString.h"

TADOCommand::TADOCommand(QObject* owner) : QObject(owner)
{
    setObjectName(QStringLiteral("TADOCommand"));
}

void TADOCommand::SetConnectionString(const QString& text)
{
    if (text == connectionString_)
        return;
    connection_.Close();
    connectionString_ = text;
}

void TADOCommand::Connect()
{
    if (connection_.IsOpen())
        return;
    OpenOn(ToOdbcConnectionString(connectionString_, InstalledOdbcDrivers));
}

void TADOCommand::OpenOn(const QString& odbcString)
{
    connection_.OpenOdbc(odbcString, connectionTimeout_);
    try {
        SetUp(connection_);
    } catch (...) {
        connection_.Close();
        throw;
    }
}

void TADOCommand::SetUp(OdbcConnection& connection)
{
    sessionView_ = SessionView::Sessions;
    for (const QString& setting : connection.Dialect().SessionSetup(commandTimeout_))
        connection.ExecuteDirect(setting, commandTimeout_);
}

const ServerDialect& TADOCommand::Dialect()
{
    Connect();
    return connection_.Dialect();
}

void TADOCommand::Execute()
{
    Connect();
    connection_.ExecuteDirect(commandText_, commandTimeout_);
}

void TADOCommand::UseMaster(const QString& dropping)
{
    Connect();
    const ServerDialect& dialect = connection_.Dialect();
    if (const QString use = dialect.UseMasterStatement(); !use.isEmpty()) {
        SetCommandText(use);
        connection_.UseMaster(commandTimeout_, [this](OdbcConnection& onMaster) { SetUp(onMaster); });
        return;
    }
    // The connection that stands on a maintenance database already is kept, so two removals with
    // the same string use one connection.
    connection_.MoveToMaintenanceDatabase(dropping, commandTimeout_, [this](OdbcConnection& moved) { SetUp(moved); });
}

bool TADOCommand::StandsOn(const QString& database)
{
    if (!connection_.IsOpen() || connection_.Dialect().MaintenanceDatabases().isEmpty())
        return false;
    return connection_.FixedDatabase(commandTimeout_) == database;
}

void TADOCommand::DropDatabase(const QString& name, int lockWaitSeconds)
{
    Connect();
    const ServerDialect dialect = connection_.Dialect();
    SetCommandText(dialect.DropDatabaseStatement(name));
    const QString shortWait = lockWaitSeconds > 0 ? dialect.LockWaitStatement(lockWaitSeconds) : QString();
    if (shortWait.isEmpty()) {
        connection_.ExecuteDirect(commandText_, commandTimeout_);
        return;
    }
    // Back to the wait of the session set-up; a connection that cannot be set back is let go, and
    // the next execution sets up a new one. A lost one is not asked again.
    auto restore = [&] {
        if (!connection_.IsOpen())
            return;
        try {
            connection_.ExecuteDirect(dialect.LockWaitStatement(commandTimeout_), commandTimeout_);
        } catch (const EDatabaseError&) {
            connection_.Close();
        }
    };
    connection_.ExecuteDirect(shortWait, commandTimeout_);
    try {
        connection_.ExecuteDirect(commandText_, commandTimeout_);
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

std::vector<TServerSession> TADOCommand::SessionsOn(const QString& database, const std::vector<qint64>& excluded)
{
    const ServerDialect dialect = connection_.Dialect();
    std::vector<qint64> others = excluded;
    others.push_back(SessionId());
    LockViews locks;
    if (const QString query = dialect.LockViewsQuery(); !query.isEmpty())
        for (const auto& row : connection_.QueryNumbered(query, 0, commandTimeout_)) {
            locks.lockInfo = locks.lockInfo || row.number == 1;
            locks.performanceSchema = locks.performanceSchema || row.number == 2;
        }
    std::vector<OdbcConnection::NumberedRow> rows;
    try {
        rows = connection_.QueryNumbered(dialect.SessionsQuery(database, others, sessionView_, locks), 2,
                                         commandTimeout_);
    } catch (const EDatabaseError& e) {
        if (sessionView_ == SessionView::Processes || !dialect.LacksSessionView(e))
            throw;
        sessionView_ = SessionView::Processes;
        rows = connection_.QueryNumbered(dialect.SessionsQuery(database, others, sessionView_, locks), 2,
                                         commandTimeout_);
    }
    std::vector<TServerSession> sessions;
    for (const auto& row : rows)
        sessions.push_back({row.number, row.texts.value(0).trimmed(), dialect.SessionHost(row.texts.value(1))});
    return sessions;
}

void TADOCommand::EndSessionsAndDrop(const QString& database, const std::vector<qint64>& excluded)
{
    const ServerDialect dialect = connection_.Dialect();
    if (const QString force = dialect.ForceDropStatement(database); !force.isEmpty()) {
        SetCommandText(force);
        connection_.ExecuteDirect(commandText_, commandTimeout_);
        return;
    }
    for (const TServerSession& session : SessionsOn(database, excluded)) {
        try {
            connection_.ExecuteDirect(dialect.EndSessionStatement(session.id, database, sessionView_), commandTimeout_);
        } catch (const EDatabaseError& e) {
            if (!dialect.IsSessionGone(e))
                throw;
        }
    }
    DropDatabase(database);
}
