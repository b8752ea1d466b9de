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
    void Open();
    void Close() noexcept;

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
    QString connectionString_;
    int connectionTimeout_ = 15;
    int commandTimeout_ = 30;
    OdbcConnection connection_;
};
