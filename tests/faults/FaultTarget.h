#pragma once
// One server of each family with its faults made to happen on request, and the server's own view of
// its databases to check the program against. The Transact-SQL test server runs in the test process;
// PostgreSQL and MariaDB are servers of the test's own (OwnServer.h), never the shared ones.

#include "OwnServer.h"
#include "TdsServer.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

class FaultTarget {
public:
    virtual ~FaultTarget() = default;
    virtual QString Odbc() const = 0;
    virtual QString Password() const = 0;
    virtual QString Unavailable() const { return {}; }
    virtual void Create(const QString& name) = 0;
    virtual QStringList List() const = 0;
    bool Exists(const QString& name) const { return List().contains(name); }

    // The server goes away: connections are cut, new ones refused.
    virtual void Stop() = 0;
    // It is back after Stop(), at the same address, with the same databases.
    virtual void Start() = 0;
    // Every connection is cut and the server is back at once.
    virtual void Restart() = 0;
    // The server takes connections but answers nothing, on new and open connections alike.
    virtual void Freeze() = 0;
    virtual void Thaw() = 0;
    // A login of the test's own besides the server's; returns an ODBC connection string for it.
    virtual QString AddLogin(const QString& user, const QString& password) = 0;
    // Its password changed on the server: new logins with the old one are refused, sessions stay.
    virtual void SetPassword(const QString& user, const QString& password) = 0;
    // One session ended on the server, as an administrator ends it; its connection breaks.
    virtual void EndSession(qint64 sessionId) = 0;
    virtual tds::TdsServer* Tds() { return nullptr; }
};

class TdsTarget : public FaultTarget {
public:
    QString Odbc() const override { return QString::fromStdString(server_.ConnectionString()); }
    QString Password() const override { return QStringLiteral("Test-Passw0rd"); }
    void Create(const QString& name) override { server_.AddDatabase(name.toStdU16String()); }
    QStringList List() const override
    {
        QStringList names;
        for (const auto& n : server_.Databases())
            names << QString::fromStdU16String(n);
        return names;
    }
    void Stop() override
    {
        server_.SetRefuseConnections(true);
        server_.DropAllConnections();
    }
    void Start() override { server_.SetRefuseConnections(false); }
    void Restart() override { server_.DropAllConnections(); }
    void Freeze() override
    {
        // A session of the test server that finds the flag set when it comes back from its last
        // answer stops answering for good, even after Thaw(); a real server that stops and goes on
        // answers on every session again. So the sessions get the time to wait for their next request.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server_.SetUnresponsive(true);
    }
    void Thaw() override { server_.SetUnresponsive(false); }
    QString AddLogin(const QString& user, const QString& password) override
    {
        SetPassword(user, password);
        QString odbc = Odbc();
        odbc.replace(QStringLiteral(";UID=sa;"), QStringLiteral(";UID=") + user + QLatin1Char(';'));
        odbc.replace(QStringLiteral(";PWD=") + Password() + QLatin1Char(';'), QStringLiteral(";PWD=") + password + QLatin1Char(';'));
        return odbc;
    }
    void SetPassword(const QString& user, const QString& password) override
    {
        tds::LoginRights rights;
        rights.viewServerState = rights.alterAnyConnection = rights.dropDatabases = true;
        server_.AddLogin(user.toStdString(), password.toStdString(), rights);
    }
    void EndSession(qint64 sessionId) override
    {
        if (!server_.EndSession(int(sessionId)))
            throw std::runtime_error("no session " + std::to_string(sessionId) + " on the test server");
    }
    tds::TdsServer* Tds() override { return &server_; }

private:
    tds::TdsServer server_;
};

class OwnTarget : public FaultTarget {
public:
    explicit OwnTarget(const QString& kind) : server_(kind) {}
    QString Odbc() const override { return server_.Odbc(); }
    QString Password() const override { return server_.Password(); }
    QString Unavailable() const override { return server_.Server().available ? QString() : server_.Error(); }
    void Create(const QString& name) override { server_.Create(name); }
    QStringList List() const override { return server_.List(); }
    void Stop() override { server_.Stop(); }
    void Start() override { server_.Start(); }
    void Restart() override { server_.Restart(); }
    void Freeze() override { server_.Freeze(); }
    void Thaw() override { server_.Thaw(); }
    QString AddLogin(const QString& user, const QString& password) override { return server_.AddLogin(user, password); }
    void SetPassword(const QString& user, const QString& password) override { server_.SetPassword(user, password); }
    void EndSession(qint64 sessionId) override { server_.EndSession(sessionId); }
    OwnServer& Server() { return server_; }

private:
    OwnServer server_;
};

inline std::unique_ptr<FaultTarget> MakeTarget(const QString& family)
{
    if (family == QLatin1String("tds"))
        return std::make_unique<TdsTarget>();
    return std::make_unique<OwnTarget>(family);
}
