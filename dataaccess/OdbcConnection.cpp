#include "OdbcConnection.h"

#include "ConnectionString.h"

namespace {

QString GetInfoString(SQLHDBC dbc, SQLUSMALLINT info)
{
    SQLWCHAR buffer[256] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetInfoW(dbc, info, buffer, sizeof buffer, &length);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
        return {};
    return FromSqlW(buffer, std::min<qsizetype>(length / qsizetype(sizeof(SQLWCHAR)), qsizetype(std::size(buffer)) - 1));
}

}  // namespace

void OdbcConnection::Open(const QString& userText, int loginTimeoutSeconds)
{
    OpenOdbc(ToOdbcConnectionString(userText, InstalledOdbcDrivers), loginTimeoutSeconds);
}

void OdbcConnection::OpenOdbc(const QString& odbcString, int loginTimeoutSeconds)
{
    Close();
    OdbcHandle dbc(SQL_HANDLE_DBC, OdbcEnvironment());
    // Errors of SQLSetConnectAttr are ignored: a driver that does not know an attribute still connects.
    SQLSetConnectAttrW(dbc.Get(), SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(loginTimeoutSeconds)), 0);
    SQLSetConnectAttrW(dbc.Get(), SQL_ATTR_CONNECTION_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(loginTimeoutSeconds)), 0);
    SQLSetConnectAttrW(dbc.Get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    const SQLRETURN rc = SQLDriverConnectW(dbc.Get(), nullptr, ToSqlW(odbcString), SQL_NTS, nullptr, 0, nullptr,
                                           SQL_DRIVER_NOPROMPT);
    ::Check(rc, SQL_HANDLE_DBC, dbc.Get(), "SQLDriverConnect", odbcString);
    dbc_ = std::move(dbc);
    open_ = true;
    odbcString_ = odbcString;
    dbmsName_ = GetInfoString(Handle(), SQL_DBMS_NAME);
    dialect_ = ServerDialect(FamilyFromDbmsName(dbmsName_), GetInfoString(Handle(), SQL_IDENTIFIER_QUOTE_CHAR));
}

void OdbcConnection::Close() noexcept
{
    if (open_)
        SQLDisconnect(Handle());
    open_ = false;
    dbc_.Reset();
}

bool OdbcConnection::IsDead() const noexcept
{
    if (!open_)
        return true;
    SQLUINTEGER dead = SQL_CD_FALSE;
    const SQLRETURN rc = SQLGetConnectAttrW(Handle(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    return (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) && dead == SQL_CD_TRUE;
}

void OdbcConnection::Rethrow(const EDatabaseError& e)
{
    // Not every driver reports a lost link as class 08 (FreeTDS says HY000 or 01000 when the server
    // closes the socket), so the driver is also asked whether the connection is still alive.
    if (e.IsConnectionFailure() || IsDead())
        Close();
    throw e;
}

void OdbcConnection::ExecuteDirect(const QString& sql, int queryTimeoutSeconds)
{
    OdbcStatement statement(*this);
    SQLSetStmtAttrW(statement.Handle(), SQL_ATTR_QUERY_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(queryTimeoutSeconds)), 0);
    SQLRETURN rc = statement.Check(SQLExecDirectW(statement.Handle(), ToSqlW(sql), SQL_NTS), "SQLExecDirect");
    // Walk every result so that an error the server reports after the first one is not lost.
    while (rc != SQL_NO_DATA)
        rc = statement.Check(SQLMoreResults(statement.Handle()), "SQLMoreResults");
}

OdbcStatement::OdbcStatement(OdbcConnection& connection) : connection_(&connection)
{
    try {
        stmt_ = OdbcHandle(SQL_HANDLE_STMT, connection.Handle());
    } catch (const EDatabaseError& e) {
        connection.Rethrow(e);
    }
}

SQLRETURN OdbcStatement::Check(SQLRETURN rc, const char* call) const
{
    try {
        return ::Check(rc, SQL_HANDLE_STMT, Handle(), call, connection_->OdbcString());
    } catch (const EDatabaseError& e) {
        connection_->Rethrow(e);
    }
}
