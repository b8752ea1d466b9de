#pragma once
// A connection to a database server, kept open between uses once it has been opened.

#include "OdbcConnection.h"

#include <QObject>
#include <QString>

class TADODataSet;

enum TSchemaEnum {
    adSchemaCatalogs = 1,  // one row per database; column CATALOG_NAME
};

class TADOConnection : public QObject {
    Q_OBJECT
public:
    explicit TADOConnection(QObject* owner);

    const QString& ConnectionString() const noexcept { return connectionString_; }
    // Allowed only while closed.
    void SetConnectionString(const QString& text);

    bool Connected() const noexcept { return connection_.IsOpen(); }
    void SetConnected(bool connected);
    // Opens the connection and takes it off the database that its string names, so that the list
    // connection never holds a database that is to be dropped: "USE MASTER" on a Transact-SQL server
    // (the list is the server's whichever database the connection stands on), or a connection opened
    // on master where the server switches no connection to another database (Azure SQL Database); on
    // PostgreSQL a new connection on a maintenance database, where the string reaches one.
    void Open();
    void Close() noexcept;

    // Before `database` is dropped: a PostgreSQL connection that stands on it moves to another
    // maintenance database, or, where it reaches none, closes. SteppedOff() then says that it was
    // closed only for that, so that the next listing opens it again from its string, with no editor.
    void StepOff(const QString& database);
    bool SteppedOff() const noexcept { return steppedOff_; }

    // The connection's own session id on the server, asked when it opened.
    qint64 SessionId() { return connection_.SessionId(commandTimeout_); }

    // Only false is supported: opening never asks for a user name or password.
    bool LoginPrompt() const noexcept { return false; }
    void SetLoginPrompt(bool prompt);

    int ConnectionTimeout() const noexcept { return connectionTimeout_; }
    void SetConnectionTimeout(int seconds) { connectionTimeout_ = seconds; }
    // How long a schema query may wait for the server's answer.
    int CommandTimeout() const noexcept { return commandTimeout_; }
    void SetCommandTimeout(int seconds) { commandTimeout_ = seconds; }

    // Opens the connection if it is closed, then opens `dataSet` on the schema rowset. The
    // restrictions and the provider-specific schema identifier are not supported and must be empty.
    void OpenSchema(TSchemaEnum schema, TADODataSet& dataSet);

    // The server's family as found when the connection opened.
    const ServerDialect& Dialect() const noexcept { return connection_.Dialect(); }

private:
    // Runs on every connection of this object before it is used: off the database, session id known.
    void SetUp(OdbcConnection& connection);

    QString connectionString_;
    int connectionTimeout_ = 15;
    int commandTimeout_ = 30;
    OdbcConnection connection_;
    bool steppedOff_ = false;
};
