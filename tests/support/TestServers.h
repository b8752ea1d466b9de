// Access to the throw-away database servers that CTest starts for the tests (tests/servers).
//
// A test registered with dbdrop_server_test() finds DBDROP_TEST_SERVERS in its environment: a folder
// with one subfolder per server ("postgres", "mariadb"), each holding server.env, KEY=VALUE lines that
// are split at the first "=": HOST, PORT, USER, PASSWORD, ODBC (a ready connection string), SOCKET_DIR,
// CLIENT (the server's own command-line client), DATABASE (PostgreSQL), DEFAULTS_FILE (MariaDB) and more.
//
// RunAdminSql runs SQL through the server's own client, apart from the code under test, to set up and
// check what a test needs (create a database, list the databases). Qt Core only.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <stdexcept>
#include <string>

struct TestServer {
    QString name;      // "postgres" or "mariadb"
    QString host;
    int port = 0;
    QString user;
    QString password;
    QString odbc;      // ODBC connection string for the test login
    bool available = false;
    QString error;     // why the server is not available
    QMap<QString, QString> values;  // every line of server.env

    QString value(const QString& key) const { return values.value(key); }
    bool isPostgres() const { return name == QLatin1String("postgres"); }
    bool isMariaDb() const { return name == QLatin1String("mariadb"); }
};

// Reads $DBDROP_TEST_SERVERS/<name>/server.env. A server that is not there comes back with
// available == false and the reason in error; nothing is thrown.
inline TestServer LoadTestServer(const QString& name)
{
    TestServer server;
    server.name = name;
    const QString root = qEnvironmentVariable("DBDROP_TEST_SERVERS");
    if (root.isEmpty()) {
        server.error = QStringLiteral("DBDROP_TEST_SERVERS is not set: run the test through ctest");
        return server;
    }
    const QString path = root + QLatin1Char('/') + name + QStringLiteral("/server.env");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        server.error = QStringLiteral("cannot read %1: %2 (did the fixture \"%3\" start?)")
                           .arg(path, file.errorString(), name);
        return server;
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype eq = line.indexOf('=');
        if (line.isEmpty() || line.startsWith('#') || eq <= 0)
            continue;
        server.values.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    server.host = server.value(QStringLiteral("HOST"));
    bool portOk = false;
    server.port = server.value(QStringLiteral("PORT")).toInt(&portOk);
    server.user = server.value(QStringLiteral("USER"));
    server.password = server.value(QStringLiteral("PASSWORD"));
    server.odbc = server.value(QStringLiteral("ODBC"));
    if (server.host.isEmpty() || !portOk || server.port <= 0 || server.port > 65535 || server.user.isEmpty()
        || server.odbc.isEmpty()) {
        server.error = QStringLiteral("%1 lacks HOST, PORT, USER or ODBC").arg(path);
        return server;
    }
    server.available = true;
    return server;
}

// A name written into the server's SQL as one identifier: "..." with " doubled on PostgreSQL,
// `...` with ` doubled on MariaDB.
inline QString QuoteAdminName(const TestServer& server, const QString& name)
{
    const QChar quote = server.isMariaDb() ? QLatin1Char('`') : QLatin1Char('"');
    QString quoted = name;
    quoted.replace(quote, QString(2, quote));
    return quote + quoted + quote;
}

// Runs one SQL text through the server's own client as the test login, over TCP with the password,
// and returns the lines of its output: one per row, columns separated by a tab, no headers, values
// unescaped. PostgreSQL runs it as one request, so statements that refuse a transaction block
// (CREATE DATABASE, DROP DATABASE) go one per call. Throws std::runtime_error with the client's error
// output when the client fails or the SQL fails.
inline QStringList RunAdminSql(const TestServer& server, const QString& sql)
{
    if (!server.available)
        throw std::runtime_error("test server " + server.name.toStdString()
                                 + " is not available: " + server.error.toStdString());

    QString program = server.value(QStringLiteral("CLIENT"));
    QStringList args;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (server.isPostgres()) {
        if (program.isEmpty())
            program = QStringLiteral("psql");
        QString database = server.value(QStringLiteral("DATABASE"));
        if (database.isEmpty())
            database = QStringLiteral("postgres");
        args << QStringLiteral("-X") << QStringLiteral("-q") << QStringLiteral("-A") << QStringLiteral("-t")
             << QStringLiteral("-v") << QStringLiteral("ON_ERROR_STOP=1") << QStringLiteral("-F")
             << QStringLiteral("\t") << QStringLiteral("-h") << server.host << QStringLiteral("-p")
             << QString::number(server.port) << QStringLiteral("-U") << server.user << QStringLiteral("-d")
             << database << QStringLiteral("-c") << sql;
        env.insert(QStringLiteral("PGPASSWORD"), server.password);
        env.insert(QStringLiteral("PGCLIENTENCODING"), QStringLiteral("UTF8"));
        env.insert(QStringLiteral("PGCONNECT_TIMEOUT"), QStringLiteral("10"));
    } else if (server.isMariaDb()) {
        if (program.isEmpty())
            program = QStringLiteral("mariadb");
        args << QStringLiteral("--no-defaults") << QStringLiteral("--protocol=TCP") << QStringLiteral("-h")
             << server.host << QStringLiteral("-P") << QString::number(server.port) << QStringLiteral("-u")
             << server.user << QStringLiteral("--default-character-set=utf8mb4")
             << QStringLiteral("--connect-timeout=10") << QStringLiteral("-N") << QStringLiteral("-B")
             << QStringLiteral("-r") << QStringLiteral("-e") << sql;
        // A server that takes TCP connections with TLS only.
        if (const QString ca = server.value(QStringLiteral("TLS_CA")); !ca.isEmpty())
        {
            args.insert(1, QStringLiteral("--ssl-ca=") + ca);
            args.insert(1, QStringLiteral("--ssl"));
        }
        env.insert(QStringLiteral("MYSQL_PWD"), server.password);
    } else {
        throw std::runtime_error("RunAdminSql: no client known for server " + server.name.toStdString());
    }

    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setProcessEnvironment(env);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(10000))
        throw std::runtime_error("cannot start " + program.toStdString() + ": "
                                 + process.errorString().toStdString());
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished(5000);
        throw std::runtime_error(program.toStdString() + " did not finish within 120 s");
    }
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError()).trimmed();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error(program.toStdString() + " failed (exit code "
                                 + std::to_string(process.exitCode()) + "): " + err.toStdString());

    QStringList lines = out.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
