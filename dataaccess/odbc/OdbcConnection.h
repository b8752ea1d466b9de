#pragma once
// One ODBC connection: opened from a connection string as the user gave it (translated to ODBC
// syntax first), with no prompt and a bounded login time.

#include "CallGuard.h"
#include "Odbc.h"
#include "ServerDialect.h"

#include <QString>

#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class OdbcConnection {
public:
    OdbcConnection();
    ~OdbcConnection();
    OdbcConnection(const OdbcConnection&) = delete;
    OdbcConnection& operator=(const OdbcConnection&) = delete;

    // Opens the connection; `userText` is what the user gave (ODBC, ADO or "FILE NAME=" form).
    void Open(const QString& userText, int loginTimeoutSeconds);
    // Opens with a string already in ODBC syntax.
    void OpenOdbc(const QString& odbcString, int loginTimeoutSeconds);
    void Close() noexcept;
    bool IsOpen() const noexcept { return open_; }
    // The driver knows the link to the server is gone (or does not say within the bound).
    bool IsDead() noexcept;

    SQLHDBC Handle() const noexcept { return static_cast<SQLHDBC>(dbc_.Get()); }
    const QString& OdbcString() const noexcept { return odbcString_; }
    const ServerDialect& Dialect() const noexcept { return dialect_; }
    QString DbmsName() const { return dbmsName_; }

    // Reads column `column` of the current row of a statement on this connection as text into
    // `into`, reusing its storage; false for a NULL value (see ReadStringData).
    bool ReadText(SQLHSTMT statement, SQLUSMALLINT column, QString& into) const;
    // Whether text is read as UTF-8 bytes (SQL_C_CHAR) rather than as UTF-16 (SQL_C_WCHAR).
    bool TextAsUtf8() const noexcept { return textAsUtf8_; }

    // Runs a statement and discards any results. A statement that returns no rows (SQL_NO_DATA)
    // is a success.
    void ExecuteDirect(const QString& sql, int queryTimeoutSeconds);

    // A row of a query whose first column is a number: that number, read as a number, and the text
    // of the other columns (a NULL value gives a null text).
    struct NumberedRow {
        qint64 number = 0;
        QStringList texts;
    };
    // Runs a query and reads `textColumns` columns after the first of every row whose first value
    // is not NULL.
    std::vector<NumberedRow> QueryNumbered(const QString& sql, int textColumns, int queryTimeoutSeconds);
    // The first column of the first row as text; a null text when there is none or it is NULL.
    QString QueryText(const QString& sql, int queryTimeoutSeconds);

    // The connection's own session id on the server, asked once per connection.
    qint64 SessionId(int queryTimeoutSeconds);
    // The database the connection stands on, as the server names it, asked once per connection:
    // for a family whose connections cannot change their database (PostgreSQL).
    QString FixedDatabase(int queryTimeoutSeconds);
    // Says what FixedDatabase() is for a connection just opened on it.
    void SetFixedDatabase(const QString& database) { fixedDatabase_ = database; }

    // Where the family leaves a database by reconnecting (PostgreSQL), makes the connection stand on
    // the first of the family's maintenance databases other than `dropping` that it reaches, unless
    // it stands on one of them already; `setUp` runs on the new connection before it takes this
    // one's place. When it reaches none, the connection stays where it is (a maintenance database
    // the string cannot reach leaves the string's own). Returns whether the connection stands on
    // `dropping` afterwards; always false where the family needs no move.
    bool MoveToMaintenanceDatabase(const QString& dropping, int queryTimeoutSeconds,
                                   const std::function<void(OdbcConnection&)>& setUp = {});

    // Makes the server's master database the connection's current one, with the family's
    // UseMasterStatement(); nothing where the family has none. Where the server switches no connection
    // to another database (Azure SQL Database answers the statement with 40508), a new connection is
    // opened on master instead, the string's database replaced, and takes this one's place once `setUp`
    // has run on it. Every other refusal is raised as it is.
    void UseMaster(int queryTimeoutSeconds, const std::function<void(OdbcConnection&)>& setUp = {});

    // Exchanges the two connections, so that one opened on another database can take the place of
    // this one; no statement may be open on either.
    void Swap(OdbcConnection& other) noexcept;

    // Turns a failure on this connection into the exception to raise; a lost link closes it.
    [[noreturn]] void Rethrow(const EDatabaseError& e);

    // Runs one driver call on this connection or on a statement of it that may wait for the server.
    // While a CallBound is armed, a call that cannot be cut short where the platform cannot reach the
    // driver's links (Windows, CallGuard.h) is given up at the bound: this raises the time-out error, the
    // connection is lost and its handles go with the call. `call` must own what the driver may still use
    // after that: capture by value.
    SQLRETURN Run(CallGuard::Call call);

    // While it lives, a call on the connection that the server leaves unanswered for longer than
    // `seconds` (and a short grace) is cut short, and the failure is reported as a time-out: the
    // connection's sockets are shut down, so the driver's blocking read returns, or where they cannot be
    // reached the call is given up (CallGuard.h). Not every driver
    // bounds its calls itself: psqlODBC's query time-out is the server's statement_timeout, MariaDB's
    // driver has none, and FreeTDS waits a second period for the server to acknowledge a cancel.
    // No bound when `seconds` is 0 or less.
    class CallBound {
    public:
        CallBound(const OdbcConnection& connection, int seconds);
        ~CallBound();
        CallBound(const CallBound&) = delete;
        CallBound& operator=(const CallBound&) = delete;

        // What a bound replaced, given back when it ends: bounds may nest.
        struct Arming {
            bool armed = false;
            int seconds = 0;
            std::chrono::steady_clock::time_point deadline;
        };

    private:
        const OdbcConnection* connection_ = nullptr;
        Arming previous_;
    };

private:
    friend class OdbcStatement;
    struct Watchdog;
    struct Executed;
    // The link is gone: the connection counts as closed from now on, but its handle stays until
    // Close(), because statements that still hold it are freed after this (freeing the connection
    // first would free them under their owners' feet).
    void Lose() noexcept;
    // A call was given up: the handle goes with it, and the connection is lost.
    void Abandon() noexcept;
    [[noreturn]] void ThrowTimedOut(const EDatabaseError& e, int seconds);
    [[noreturn]] void ThrowGivenUp();

    mutable std::unique_ptr<Watchdog> watchdog_;
    OdbcHandle dbc_;
    // Set when the handle went with a call that was given up; statements made on it share it.
    std::shared_ptr<bool> abandoned_ = std::make_shared<bool>(false);
    bool open_ = false;
    bool connected_ = false;  // SQLDisconnect is still due
    bool textAsUtf8_ = false;  // text is read as UTF-8 bytes, not as UTF-16
    int connectionTimeout_ = 0;
    QString odbcString_;
    QString dbmsName_;
    ServerDialect dialect_;
    std::optional<qint64> sessionId_;
    std::optional<QString> fixedDatabase_;
    bool openedOnMaster_ = false;  // by UseMaster(), where the server switches no database
};

// A statement handle on an open connection.
class OdbcStatement {
public:
    explicit OdbcStatement(OdbcConnection& connection);
    ~OdbcStatement();
    OdbcStatement(const OdbcStatement&) = delete;
    OdbcStatement& operator=(const OdbcStatement&) = delete;
    SQLHSTMT Handle() const noexcept { return static_cast<SQLHSTMT>(stmt_.Get()); }
    OdbcConnection& Connection() const noexcept { return *connection_; }
    // Checks a call on this statement: a failure raises EDatabaseError with the connection's
    // secrets masked.
    SQLRETURN Check(SQLRETURN rc, const char* call) const;
    // Runs a call on this statement that may wait for the server (OdbcConnection::Run), and checks it.
    SQLRETURN Check(CallGuard::Call call, const char* name) const { return Check(connection_->Run(std::move(call)), name); }

private:
    OdbcConnection* connection_;
    OdbcHandle stmt_;
    std::shared_ptr<bool> abandoned_;  // the connection's handle went with a call given up: so did this one
};
