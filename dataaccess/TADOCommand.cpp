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
        for (const QString& setting : connection_.Dialect().SessionSetup(commandTimeout_))
            connection_.ExecuteDirect(setting, commandTimeout_);
    } catch (...) {
        connection_.Close();
        throw;
    }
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

void TADOCommand::UseMaster()
{
    Connect();
    const ServerDialect& dialect = connection_.Dialect();
    if (const QString use = dialect.UseMasterStatement(); !use.isEmpty()) {
        SetCommandText(use);
        Execute();
        return;
    }
    const QStringList databases = dialect.MaintenanceDatabases();
    if (databases.isEmpty())
        return;
    // Reconnect on the first maintenance database the server has. The connection that stands there
    // already is kept, so two removals with the same string use one connection.
    const QString base = connection_.OdbcString();
    for (const QString& database : databases)
        if (base == WithDatabase(base, database))
            return;
    std::exception_ptr firstFailure;
    for (const QString& database : databases) {
        try {
            OpenOn(WithDatabase(base, database));
            return;
        } catch (const EDatabaseError&) {
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
    }
    std::rethrow_exception(firstFailure);
}
