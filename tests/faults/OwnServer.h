#pragma once
// A PostgreSQL or MariaDB server of the test's own, in a temporary folder, for faults that would
// disturb other tests on the shared servers: stopping, restarting, pausing the server, changing a
// password; and for a server that takes TLS connections only. Started and stopped with
// scripts/test-servers/<kind>.sh, whose folder the test finds in DBDROP_SERVER_SCRIPTS.

#include "TestServers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <stdexcept>
#include <string>
#include <sys/types.h>

class OwnServer {
public:
    // `kind` is "postgres" or "mariadb". Starts the server; Error() says why when it did not. With
    // `tlsFolder` (ca.pem, server.pem and server-key.pem, as tests/certificates writes them) the server
    // takes TCP connections with TLS only, and Odbc() checks its certificate against ca.pem.
    explicit OwnServer(QString kind, QString tlsFolder = {}) : kind_(std::move(kind)), tlsFolder_(std::move(tlsFolder))
    {
        scripts_ = qEnvironmentVariable("DBDROP_SERVER_SCRIPTS");
        if (scripts_.isEmpty()) {
            error_ = QStringLiteral("DBDROP_SERVER_SCRIPTS is not set: run the test through ctest");
            return;
        }
        if (!dir_.isValid()) {
            error_ = QStringLiteral("no temporary folder");
            return;
        }
        // PostgreSQL runs as its own OS user, which must reach the folder for the data to stay in it
        // (the scripts keep data across a stop only there).
        QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                               | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                               | QFileDevice::ReadOther | QFileDevice::ExeOther);
        if (Script(QStringLiteral("start"))) {
            Load();
            Guard();
        }
    }
    ~OwnServer()
    {
        Thaw();
        Script(QStringLiteral("stop"));
    }
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;

    const QString& Error() const { return error_; }
    const TestServer& Server() const { return server_; }
    QString Odbc() const { return server_.odbc; }
    QString Password() const { return server_.password; }
    bool IsPostgres() const { return kind_ == QLatin1String("postgres"); }

    // The server goes away; the port stays free for Start().
    void Stop() { Require(Script(QStringLiteral("stop")), "stop"); }
    // The server comes back after Stop(), on the same port, with the same data and login.
    void Start()
    {
        Require(Script(QStringLiteral("restart")), "start again");
        Load();
    }
    // Stop() and Start() in one: every connection is cut, the server is back at once.
    void Restart() { Start(); }

    // The server takes connections (the kernel accepts them) but answers nothing: every process of
    // it is paused, PostgreSQL's backends too, which are children of the postmaster.
    void Freeze()
    {
        frozen_ = Processes();
        for (pid_t pid : frozen_)
            kill(pid, SIGSTOP);
    }
    void Thaw()
    {
        for (pid_t pid : frozen_)
            kill(pid, SIGCONT);
        frozen_.clear();
    }

    QStringList Sql(const QString& sql) const { return RunAdminSql(server_, sql); }
    QStringList List() const
    {
        return Sql(IsPostgres() ? QStringLiteral("SELECT datname FROM pg_database ORDER BY datname")
                                : QStringLiteral("SHOW DATABASES"));
    }
    bool Exists(const QString& name) const { return List().contains(name); }
    void Create(const QString& name) const { Sql(QStringLiteral("CREATE DATABASE ") + QuoteAdminName(server_, name)); }

    // A second login for the program, so that the test can refuse it while its own login works.
    // Returns an ODBC connection string for it.
    QString AddLogin(const QString& user, const QString& password) const
    {
        if (IsPostgres())
            Sql(QStringLiteral("CREATE ROLE %1 LOGIN SUPERUSER PASSWORD '%2'").arg(user, password));
        else
            for (const char* host : {"127.0.0.1", "localhost"})
                Sql(QStringLiteral("CREATE USER '%1'@'%2' IDENTIFIED BY '%3'; GRANT ALL PRIVILEGES ON *.* TO '%1'@'%2'")
                        .arg(user, QLatin1String(host), password));
        QString odbc = server_.odbc;
        odbc.replace(QStringLiteral("Uid=") + server_.user + QLatin1Char(';'), QStringLiteral("Uid=") + user + QLatin1Char(';'));
        odbc.replace(QStringLiteral("Pwd=") + server_.password + QLatin1Char(';'), QStringLiteral("Pwd=") + password + QLatin1Char(';'));
        return odbc;
    }
    void SetPassword(const QString& user, const QString& password) const
    {
        if (IsPostgres())
            Sql(QStringLiteral("ALTER ROLE %1 PASSWORD '%2'").arg(user, password));
        else
            for (const char* host : {"127.0.0.1", "localhost"})
                Sql(QStringLiteral("ALTER USER '%1'@'%2' IDENTIFIED BY '%3'").arg(user, QLatin1String(host), password));
    }

    // Ends one session as an administrator does, and waits until it is gone.
    void EndSession(qint64 sessionId) const
    {
        const QString id = QString::number(sessionId);
        if (IsPostgres()) {
            if (Sql(QStringLiteral("SELECT pg_terminate_backend(%1, 10000)").arg(id)) != QStringList{QStringLiteral("t")})
                throw std::runtime_error("session " + id.toStdString() + " did not end");
            return;
        }
        Sql(QStringLiteral("KILL CONNECTION ") + id);
        for (int i = 0; i < 100; ++i) {
            if (Sql(QStringLiteral("SELECT COUNT(*) FROM information_schema.processlist WHERE id = ") + id)
                == QStringList{QStringLiteral("0")})
                return;
            QThread::msleep(100);
        }
        throw std::runtime_error("session " + id.toStdString() + " did not end");
    }

private:
    QString Folder() const { return dir_.path() + QLatin1Char('/') + kind_; }

    // A test that is killed (a time-out of its own) runs no destructor: a process of its own wakes
    // the server once the test is gone, stops it and removes the folder.
    void Guard() const
    {
        const QString script = QStringLiteral(
            "while kill -0 \"$1\" 2>/dev/null; do sleep 1; done\n"
            "[ -d \"$2\" ] || exit 0\n"
            "pid=$(sed -n 's/^PID=//p' \"$2/$3/server.env\" 2>/dev/null)\n"
            "if [ -n \"$pid\" ]; then for p in $pid $(ps -o pid= --ppid \"$pid\"); do kill -CONT \"$p\"; done; fi\n"
            "bash \"$4/$3.sh\" stop \"$2/$3\" >/dev/null 2>&1\n"
            "rm -rf -- \"$2\"\n");
        QProcess::startDetached(QStringLiteral("bash"),
                                {QStringLiteral("-c"), script, QStringLiteral("guard"),
                                 QString::number(QCoreApplication::applicationPid()), dir_.path(), kind_, scripts_});
    }

    bool Script(const QString& command)
    {
        if (scripts_.isEmpty() || !dir_.isValid())
            return false;
        QProcess process;
        process.setProgram(QStringLiteral("bash"));
        process.setArguments({scripts_ + QLatin1Char('/') + kind_ + QStringLiteral(".sh"), command, Folder()});
        process.setStandardInputFile(QProcess::nullDevice());
        process.setProcessChannelMode(QProcess::MergedChannels);
        if (!tlsFolder_.isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DBDROP_SERVER_TLS_DIR"), tlsFolder_);
            process.setProcessEnvironment(env);
        }
        process.start();
        if (!process.waitForFinished(180000)) {
            process.kill();
            process.waitForFinished(5000);
            error_ = QStringLiteral("%1.sh %2 did not finish").arg(kind_, command);
            return false;
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            error_ = QStringLiteral("%1.sh %2 failed: %3").arg(kind_, command, QString::fromUtf8(process.readAll()));
            return false;
        }
        return true;
    }

    void Require(bool ok, const char* what) const
    {
        if (!ok)
            throw std::runtime_error(std::string("cannot ") + what + " the server: " + error_.toStdString());
    }

    // server.env, as TestServers.h reads it for the shared servers.
    void Load()
    {
        QFile file(Folder() + QStringLiteral("/server.env"));
        if (!file.open(QIODevice::ReadOnly)) {
            error_ = QStringLiteral("no server.env after the start");
            return;
        }
        server_ = TestServer();
        server_.name = kind_;
        for (QByteArray line : file.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0)
                server_.values.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        server_.host = server_.value(QStringLiteral("HOST"));
        server_.port = server_.value(QStringLiteral("PORT")).toInt();
        server_.user = server_.value(QStringLiteral("USER"));
        server_.password = server_.value(QStringLiteral("PASSWORD"));
        server_.odbc = server_.value(QStringLiteral("ODBC"));
        server_.available = !server_.odbc.isEmpty() && server_.port > 0;
        if (!server_.available)
            error_ = QStringLiteral("server.env lacks ODBC or PORT");
    }

    // The server's process and, for PostgreSQL, its children.
    std::vector<pid_t> Processes() const
    {
        const pid_t main = pid_t(server_.value(QStringLiteral("PID")).toInt());
        std::vector<pid_t> pids;
        if (main <= 0)
            return pids;
        pids.push_back(main);
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool ok = false;
            const pid_t pid = pid_t(entry.toInt(&ok));
            QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
            if (!ok || !stat.open(QIODevice::ReadOnly))
                continue;
            // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
            const QByteArray text = stat.readAll();
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && fields[1].toInt() == main)
                pids.push_back(pid);
        }
        return pids;
    }

    QString kind_;
    QString tlsFolder_;
    QString scripts_;
    QTemporaryDir dir_;
    TestServer server_;
    QString error_;
    std::vector<pid_t> frozen_;
};
