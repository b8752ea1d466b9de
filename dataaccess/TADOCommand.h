#pragma once
// Executes statement text on a connection of its own, opened from its connection string at the
// first execution and kept while the string stays the same.

#include "OdbcConnection.h"

#include <QObject>
#include <QString>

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
    // it: "USE MASTER" where the server has one, a new connection on the maintenance database
    // where a connection cannot leave its database otherwise, nothing where neither is needed.
    void UseMaster();

private:
    void OpenOn(const QString& odbcString);

    QString connectionString_;
    QString commandText_;
    int commandTimeout_ = 30;
    int connectionTimeout_ = 15;
    OdbcConnection connection_;
};
