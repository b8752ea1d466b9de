#pragma once
// One ODBC connection: opened from a connection string as the user gave it (translated to ODBC
// syntax first), with no prompt and a bounded login time.

#include "Odbc.h"
#include "ServerDialect.h"

#include <QString>

class OdbcConnection {
public:
    OdbcConnection() = default;
    ~OdbcConnection() { Close(); }
    OdbcConnection(const OdbcConnection&) = delete;
    OdbcConnection& operator=(const OdbcConnection&) = delete;

    // Opens the connection; `userText` is what the user gave (ODBC, ADO or "FILE NAME=" form).
    void Open(const QString& userText, int loginTimeoutSeconds);
    // Opens with a string already in ODBC syntax.
    void OpenOdbc(const QString& odbcString, int loginTimeoutSeconds);
    void Close() noexcept;
    bool IsOpen() const noexcept { return open_; }
    // The driver knows the link to the server is gone.
    bool IsDead() const noexcept;

    SQLHDBC Handle() const noexcept { return static_cast<SQLHDBC>(dbc_.Get()); }
    const QString& OdbcString() const noexcept { return odbcString_; }
    const ServerDialect& Dialect() const noexcept { return dialect_; }
    QString DbmsName() const { return dbmsName_; }

    // Runs a statement and discards any results. A statement that returns no rows (SQL_NO_DATA)
    // is a success.
    void ExecuteDirect(const QString& sql, int queryTimeoutSeconds);

    // Turns a failure on this connection into the exception to raise; a lost link closes it.
    [[noreturn]] void Rethrow(const EDatabaseError& e);

private:
    OdbcHandle dbc_;
    bool open_ = false;
    QString odbcString_;
    QString dbmsName_;
    ServerDialect dialect_;
};

// A statement handle on an open connection.
class OdbcStatement {
public:
    explicit OdbcStatement(OdbcConnection& connection);
    SQLHSTMT Handle() const noexcept { return static_cast<SQLHSTMT>(stmt_.Get()); }
    OdbcConnection& Connection() const noexcept { return *connection_; }
    // Checks a call on this statement: a failure raises EDatabaseError with the connection's
    // secrets masked.
    SQLRETURN Check(SQLRETURN rc, const char* call) const;

private:
    OdbcConnection* connection_;
    OdbcHandle stmt_;
};
