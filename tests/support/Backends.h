#pragma once
// One server of each family for end-to-end tests, with the server's own view of its databases to
// check the program against: PostgreSQL and MariaDB through their own clients, the Transact-SQL
// test server through its in-memory state.

#include "TdsServer.h"
#include "TestServers.h"

#include <QString>
#include <QStringList>

#include <memory>

class Backend {
public:
    virtual ~Backend() = default;
    virtual QString Family() const = 0;
    // An ODBC connection string for the program, with the test login's password.
    virtual QString Odbc() const = 0;
    virtual QString Password() const = 0;
    virtual void Create(const QString& name) = 0;
    virtual void DropIfExists(const QString& name) = 0;
    // The databases in the order the server lists them.
    virtual QStringList List() const = 0;
    bool Exists(const QString& name) const { return List().contains(name); }
    // Whether the server accepts the name at all (length and characters).
    virtual bool Accepts(const QString& name) const = 0;
    // The in-process server, for the Transact-SQL family.
    virtual tds::TdsServer* Tds() { return nullptr; }
    // Why the family cannot be tested here; empty when it can.
    virtual QString Unavailable() const { return {}; }
};

inline QString FromU16(const std::u16string& s) { return QString::fromStdU16String(s); }

class TdsBackend : public Backend {
public:
    TdsBackend() : server_(std::make_unique<tds::TdsServer>()) {}
    QString Family() const override { return QStringLiteral("tds"); }
    QString Odbc() const override { return QString::fromStdString(server_->ConnectionString()); }
    QString Password() const override { return QStringLiteral("Test-Passw0rd"); }
    void Create(const QString& name) override { server_->AddDatabase(name.toStdU16String()); }
    void DropIfExists(const QString&) override {}
    QStringList List() const override
    {
        QStringList names;
        for (const auto& n : server_->Databases())
            names << FromU16(n);
        return names;
    }
    bool Accepts(const QString& name) const override { return !name.isEmpty() && name.size() <= 128; }
    tds::TdsServer* Tds() override { return server_.get(); }

private:
    std::unique_ptr<tds::TdsServer> server_;
};

class AdminBackend : public Backend {
public:
    explicit AdminBackend(const QString& name) : server_(LoadTestServer(name)) {}
    QString Family() const override { return server_.name; }
    QString Odbc() const override { return server_.odbc; }
    QString Password() const override { return server_.password; }
    QString Unavailable() const override { return server_.available ? QString() : server_.error; }
    const TestServer& Server() const { return server_; }
    void Create(const QString& name) override
    {
        RunAdminSql(server_, QStringLiteral("CREATE DATABASE ") + QuoteAdminName(server_, name));
    }
    void DropIfExists(const QString& name) override
    {
        RunAdminSql(server_, QStringLiteral("DROP DATABASE IF EXISTS ") + QuoteAdminName(server_, name));
    }
    QStringList List() const override
    {
        if (server_.isPostgres())
            return RunAdminSql(server_, QStringLiteral("SELECT datname FROM pg_database ORDER BY datname"));
        return RunAdminSql(server_, QStringLiteral("SHOW DATABASES"));
    }
    bool Accepts(const QString& name) const override
    {
        if (name.isEmpty())
            return false;
        if (server_.isPostgres())
            return name.toUtf8().size() <= 63;
        // MariaDB: at most 64 characters, no trailing blank.
        return name.size() <= 64 && !name.endsWith(QLatin1Char(' '));
    }

private:
    TestServer server_;
};

inline std::unique_ptr<Backend> MakeBackend(const QString& family)
{
    if (family == QLatin1String("tds"))
        return std::make_unique<TdsBackend>();
    return std::make_unique<AdminBackend>(family);
}
