#include "TADOConnection.h"

#include "TADODataSet.h"

TADOConnection::TADOConnection(QObject* owner) : QObject(owner)
{
    setObjectName(QStringLiteral("TADOConnection"));
}

void TADOConnection::SetConnectionString(const QString& text)
{
    if (Connected())
        throw Exception(QStringLiteral("Operace není povolena, je-li objekt otevřen"));
    connectionString_ = text;
}

void TADOConnection::SetConnected(bool connected)
{
    if (connected)
        Open();
    else
        Close();
}

void TADOConnection::Open()
{
    if (Connected())
        return;
    steppedOff_ = false;
    connection_.Open(connectionString_, connectionTimeout_);
    try {
        SetUp(connection_);
        connection_.MoveToMaintenanceDatabase({}, commandTimeout_, [this](OdbcConnection& moved) { SetUp(moved); });
    } catch (...) {
        connection_.Close();
        throw;
    }
}

void TADOConnection::SetUp(OdbcConnection& connection)
{
    const ServerDialect& dialect = connection.Dialect();
    if (dialect.ListLeavesDatabase())
        connection.UseMaster(commandTimeout_);
    // Known from the start, so that a removal can tell the program's own session from others even
    // when this connection can no longer answer.
    if (!dialect.SessionIdQuery().isEmpty())
        connection.SessionId(commandTimeout_);
}

void TADOConnection::Close() noexcept
{
    steppedOff_ = false;
    connection_.Close();
}

void TADOConnection::StepOff(const QString& database)
{
    if (!Connected())
        return;
    if (!connection_.MoveToMaintenanceDatabase(database, commandTimeout_,
                                               [this](OdbcConnection& moved) { SetUp(moved); }))
        return;
    Close();
    steppedOff_ = true;
}

void TADOConnection::SetLoginPrompt(bool prompt)
{
    if (prompt)
        throw Exception(QStringLiteral("Dotaz na přihlášení není podporován"));
}

void TADOConnection::OpenSchema(TSchemaEnum schema, TADODataSet& dataSet)
{
    if (schema != adSchemaCatalogs)
        throw Exception(QStringLiteral("Schéma %1 není podporováno").arg(int(schema)));
    Open();
    auto statement = std::make_unique<OdbcStatement>(connection_);
    // A server that takes the login but never answers the query must not hold the window for ever.
    SQLSetStmtAttrW(statement->Handle(), SQL_ATTR_QUERY_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(commandTimeout_)), 0);
    OdbcConnection::CallBound bound(connection_, commandTimeout_);
    const QString query = connection_.Dialect().CatalogQuery();
    if (query.isEmpty()) {
        // SQL_ALL_CATALOGS: catalog "%", empty schema and table names.
        statement->Check([h = statement->Handle()] {
            const QString all = QStringLiteral("%");
            const QString none;
            return SQLTablesW(h, ToSqlW(all), SQL_NTS, ToSqlW(none), 0, ToSqlW(none), 0, nullptr, 0);
        }, "SQLTables");
    } else {
        statement->Check([h = statement->Handle(), query] { return SQLExecDirectW(h, ToSqlW(query), SQL_NTS); },
                         "SQLExecDirect");
    }
    dataSet.OpenOn(std::move(statement), {QStringLiteral("CATALOG_NAME")});
}
