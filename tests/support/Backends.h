#pragma once
// One server of each family for end-to-end tests, with the server's own view of its databases and
// sessions to check the program against: PostgreSQL and MariaDB through their own clients, the
// Transact-SQL test server through its in-memory state. Other users' sessions are made apart from
// the program: PostgreSQL's with psql, the others' over ODBC.

#include "OdbcConnection.h"
#include "TdsServer.h"
#include "TestServers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <memory>
#include <stdexcept>

// Someone else's session on a database: it stands on it and, on MariaDB, holds a lock on one of its
// tables in an open transaction, which is what keeps MariaDB from dropping it. It ends with the object.
class OtherSession {
public:
    virtual ~OtherSession() = default;
    qint64 Id() const { return id_; }

protected:
    qint64 id_ = 0;
};

// A session over ODBC, made by the test and not by the program.
class OdbcSession : public OtherSession {
public:
    OdbcSession(const QString& odbc, const QStringList& statements)
    {
        connection_.OpenOdbc(odbc, 15);
        for (const QString& sql : statements)
            connection_.ExecuteDirect(sql, 15);
        id_ = connection_.SessionId(15);
    }

private:
    OdbcConnection connection_;
};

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

    // Another login, which may drop the databases that Grant() names and sees every session where
    // `seesOthers` (PostgreSQL shows them to every login); `mayEnd` lets it end other users' sessions
    // too. Returns an ODBC connection string for it.
    virtual QString AddUser(const QString& user, const QString& password, bool mayEnd, bool seesOthers = true) = 0;
    virtual void Grant(const QString& database, const QString& user) = 0;
    virtual void DropUser(const QString& user) = 0;
    // Another session on `database`, as `user` (the test login when empty) from `host` where the
    // client may name its host (Transact-SQL: the workstation name of the login).
    virtual std::unique_ptr<OtherSession> Occupy(const QString& database, const QString& user = {},
                                                 const QString& password = {}, const QString& host = {}) = 0;
    // Whether the server still has the session, asked on the server.
    virtual bool Alive(qint64 id) const = 0;
    // "user@host" as the server reports a session that Occupy() made.
    virtual QString Who(const QString& user, const QString& host) const = 0;
    // Why the family cannot be tested here; empty when it can.
    virtual QString Unavailable() const { return {}; }
};

inline QString FromU16(const std::u16string& s) { return QString::fromStdU16String(s); }

class TdsBackend : public Backend {
public:
    explicit TdsBackend(tds::ServerOptions options = {}) : server_(std::make_unique<tds::TdsServer>(options)) {}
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

    QString AddUser(const QString& user, const QString& password, bool mayEnd, bool seesOthers = true) override
    {
        tds::LoginRights rights;
        rights.viewServerState = seesOthers;
        rights.alterAnyConnection = mayEnd;
        rights.dropDatabases = true;
        server_->AddLogin(user.toStdString(), password.toStdString(), rights);
        return OdbcFor(user, password);
    }
    void Grant(const QString&, const QString&) override {}
    void DropUser(const QString&) override {}
    std::unique_ptr<OtherSession> Occupy(const QString& database, const QString& user, const QString& password,
                                         const QString& host) override
    {
        QString name = database;
        name.replace(QLatin1Char(']'), QStringLiteral("]]"));
        const QString odbc = (user.isEmpty() ? Odbc() : OdbcFor(user, password))
                             + (host.isEmpty() ? QString() : QStringLiteral("WSID=%1;").arg(host));
        return std::make_unique<OdbcSession>(odbc, QStringList{QStringLiteral("USE [%1]").arg(name)});
    }
    bool Alive(qint64 id) const override
    {
        for (const tds::SessionInfo& s : server_->Sessions())
            if (s.sessionId == id)
                return true;
        return false;
    }
    QString Who(const QString& user, const QString& host) const override
    {
        return (user.isEmpty() ? QStringLiteral("sa") : user) + QLatin1Char('@') + host;
    }

private:
    QString OdbcFor(const QString& user, const QString& password) const
    {
        return Odbc().replace(QStringLiteral("UID=sa;PWD=Test-Passw0rd;"),
                              QStringLiteral("UID=%1;PWD=%2;").arg(user, password));
    }

    std::unique_ptr<tds::TdsServer> server_;
};

// A PostgreSQL session that psql holds open on a database: psql takes the database's name from its
// environment, so no name is parsed on the way.
class PsqlSession : public OtherSession {
public:
    PsqlSession(const TestServer& server, const QString& database, const QString& user, const QString& password)
    {
        static int serial = 0;
        const QString tag = QStringLiteral("dbdrop_other_%1_%2").arg(QCoreApplication::applicationPid()).arg(++serial);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PGDATABASE"), database);
        env.insert(QStringLiteral("PGAPPNAME"), tag);
        env.insert(QStringLiteral("PGUSER"), user.isEmpty() ? server.user : user);
        env.insert(QStringLiteral("PGPASSWORD"), user.isEmpty() ? server.password : password);
        env.insert(QStringLiteral("PGCONNECT_TIMEOUT"), QStringLiteral("10"));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        const QString client = server.value(QStringLiteral("CLIENT"));
        process_.start(client.isEmpty() ? QStringLiteral("psql") : client,
                       {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-h"), server.host,
                        QStringLiteral("-p"), QString::number(server.port)});
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 15000) {
            const QStringList pid = RunAdminSql(
                server, QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name = '%1'").arg(tag));
            if (!pid.isEmpty()) {
                id_ = pid.first().toLongLong();
                return;
            }
            if (process_.state() == QProcess::NotRunning)
                break;
            QThread::msleep(50);
        }
        throw std::runtime_error("psql did not connect: " + process_.readAll().toStdString());
    }
    ~PsqlSession() override
    {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(5000);
    }

private:
    QProcess process_;
};

class AdminBackend : public Backend {
public:
    explicit AdminBackend(const QString& name) : server_(LoadTestServer(name)) {}
    // A server of the test's own (OwnServer.h).
    explicit AdminBackend(TestServer server) : server_(std::move(server)) {}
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

    QString AddUser(const QString& user, const QString& password, bool mayEnd, bool seesOthers = true) override
    {
        DropUser(user);
        if (server_.isPostgres()) {
            RunAdminSql(server_, QStringLiteral("CREATE ROLE %1 LOGIN %2 PASSWORD '%3'")
                                     .arg(user, mayEnd ? QStringLiteral("SUPERUSER") : QStringLiteral("CREATEDB"),
                                          password));
        } else {
            for (const char* host : {"127.0.0.1", "localhost"}) {
                RunAdminSql(server_, QStringLiteral("CREATE USER '%1'@'%2' IDENTIFIED BY '%3'")
                                         .arg(user, QLatin1String(host), password));
                const QString privileges = mayEnd       ? QStringLiteral("ALL PRIVILEGES")
                                           : seesOthers ? QStringLiteral("PROCESS")
                                                        : QStringLiteral("USAGE");
                RunAdminSql(server_, QStringLiteral("GRANT %1 ON *.* TO '%2'@'%3'").arg(privileges, user, QLatin1String(host)));
            }
        }
        QString odbc = server_.odbc;
        odbc.replace(QStringLiteral("Uid=") + server_.user + QLatin1Char(';'), QStringLiteral("Uid=") + user + QLatin1Char(';'));
        odbc.replace(QStringLiteral("Pwd=") + server_.password + QLatin1Char(';'),
                     QStringLiteral("Pwd=") + password + QLatin1Char(';'));
        return odbc;
    }
    void Grant(const QString& database, const QString& user) override
    {
        if (server_.isPostgres()) {
            RunAdminSql(server_, QStringLiteral("ALTER DATABASE %1 OWNER TO %2").arg(QuoteAdminName(server_, database), user));
            return;
        }
        // The database of a GRANT is a pattern: "_" and "%" match any characters; a backslash takes them,
        // and itself, literally.
        QString pattern = database;
        pattern.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
            .replace(QLatin1Char('_'), QStringLiteral("\\_"))
            .replace(QLatin1Char('%'), QStringLiteral("\\%"));
        for (const char* host : {"127.0.0.1", "localhost"})
            RunAdminSql(server_, QStringLiteral("GRANT ALL PRIVILEGES ON %1.* TO '%2'@'%3'")
                                     .arg(QuoteAdminName(server_, pattern), user, QLatin1String(host)));
    }
    void DropUser(const QString& user) override
    {
        if (server_.isPostgres())
            RunAdminSql(server_, QStringLiteral("DROP ROLE IF EXISTS %1").arg(user));
        else
            RunAdminSql(server_, QStringLiteral("DROP USER IF EXISTS '%1'@'127.0.0.1', '%1'@'localhost'").arg(user));
    }
    std::unique_ptr<OtherSession> Occupy(const QString& database, const QString& user, const QString& password,
                                         const QString&) override
    {
        if (server_.isPostgres())
            return std::make_unique<PsqlSession>(server_, database, user, password);
        const QString table = QuoteAdminName(server_, database) + QStringLiteral(".dbdrop_lock");
        RunAdminSql(server_, QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (i INT)").arg(table));
        QString odbc = server_.odbc;
        if (!user.isEmpty()) {
            odbc.replace(QStringLiteral("Uid=") + server_.user + QLatin1Char(';'), QStringLiteral("Uid=") + user + QLatin1Char(';'));
            odbc.replace(QStringLiteral("Pwd=") + server_.password + QLatin1Char(';'),
                         QStringLiteral("Pwd=") + password + QLatin1Char(';'));
        }
        return std::make_unique<OdbcSession>(
            odbc, QStringList{QStringLiteral("USE ") + QuoteAdminName(server_, database), QStringLiteral("START TRANSACTION"),
                              QStringLiteral("SELECT * FROM dbdrop_lock")});
    }
    bool Alive(qint64 id) const override
    {
        const QString sql = server_.isPostgres()
                                ? QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = %1").arg(id)
                                : QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %1").arg(id);
        return RunAdminSql(server_, sql) == QStringList{QStringLiteral("1")};
    }
    QString Who(const QString& user, const QString&) const override
    {
        return (user.isEmpty() ? server_.user : user) + QStringLiteral("@127.0.0.1");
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
