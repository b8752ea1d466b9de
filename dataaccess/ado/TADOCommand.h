#pragma once
// Executes statement text on a connection of its own, opened from its connection string at the
// first execution and kept while the string stays the same.

#include "OdbcConnection.h"

#include <QObject>
#include <QString>

#include <vector>

// A session on the server, as the server reports it.
struct TServerSession {
    qint64 id = 0;
    QString user;
    QString host;  // empty when the server does not say
};

class TADOCommand : public QObject {
    Q_OBJECT
public:
    explicit TADOCommand(QObject* owner);

    const QString& ConnectionString() const noexcept { return connectionString_; }
    // The same string keeps the connection the command holds; a different one lets it go, and
    // the next execution opens a new one from the new string.
    void SetConnectionString(const QString& text);

    const QString& CommandText() const noexcept { return commandText_; }
    void SetCommandText(const QString& text) { commandText_ = text; }

    int CommandTimeout() const noexcept { return commandTimeout_; }
    void SetCommandTimeout(int seconds) { commandTimeout_ = seconds; }
    int ConnectionTimeout() const noexcept { return connectionTimeout_; }

    // Sends the command text unchanged, with no parameters; any result is discarded.
    void Execute();

    // Opens the command's connection if it has none.
    void Connect();
    bool HasConnection() const noexcept { return connection_.IsOpen(); }
    // The server's family; opens the connection first if needed.
    const ServerDialect& Dialect();

    // Moves the connection onto the server's master (maintenance) database, as the family does
    // it: "USE MASTER" where the server has one (a new connection on master where the server switches
    // no connection to another database: Azure SQL Database), a new connection on a maintenance database
    // other than `dropping` where a connection cannot leave its database otherwise, nothing where
    // neither is needed. A string that reaches no maintenance database keeps its own.
    void UseMaster(const QString& dropping = {});
    // Whether the connection stands on `database` where that keeps the server from dropping it
    // (PostgreSQL); false elsewhere.
    bool StandsOn(const QString& database);

    // Drops the database, as Execute() does with its statement; a positive `lockWaitSeconds` bounds,
    // for this drop only, how long a server that waits for other sessions' locks (MariaDB/MySQL)
    // waits for them.
    void DropDatabase(const QString& name, int lockWaitSeconds = 0);

    // --- A database that other sessions use --------------------------------------------------------
    // None of these opens a connection: they work on the one that the removal opened.

    // The connection's own session id on the server.
    qint64 SessionId() { return connection_.SessionId(commandTimeout_); }
    // The sessions that use `database` (stand on it; on MariaDB/MySQL also hold its locks, where the
    // server shows them), except this connection's and `excluded`, as the server reports them.
    std::vector<TServerSession> SessionsOn(const QString& database, const std::vector<qint64>& excluded);
    // Ends the sessions that use `database` now, except this connection's and `excluded`, and drops
    // it: PostgreSQL 13 and later do both in the drop. A session that the login may not end fails
    // with the server's error before the drop; one that has ended meanwhile is no error.
    void EndSessionsAndDrop(const QString& database, const std::vector<qint64>& excluded);

private:
    void OpenOn(const QString& odbcString);
    // Runs on every connection of the command before it is used.
    void SetUp(OdbcConnection& connection);

    QString connectionString_;
    QString commandText_;
    int commandTimeout_ = 30;
    int connectionTimeout_ = 15;
    OdbcConnection connection_;
    SessionView sessionView_ = SessionView::Sessions;  // where this server lists its sessions
};
