// A server that takes the connection but never answers, at connect and on a connection that is open:
// each call ends within its bound with an error, the connection counts as lost, and the next connection
// to the server works at once. The servers sit behind a relay that stops passing bytes (SilentRelay.h), so
// the same test runs on Linux and, built for Windows, under Wine.
//
// The servers: PostgreSQL and MariaDB from the test fixtures (DBDROP_TEST_SERVERS, TestServers.h); the
// Transact-SQL test server through DBDROP_TEST_TDS_ODBC, a connection string for a running
// dbdrop-tdsserver, or else (Linux) one that the test starts itself from DBDROP_TDSSERVER. A family whose
// server is not there is skipped.

#include "OdbcConnection.h"
#include "SilentRelay.h"
#include "TestServers.h"

#include "ConnStringParser.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

// Short bounds, so that the cases stay quick: the program's are 15 s and 30 s. The program adds a grace
// of 3 s to each (OdbcConnection.cpp); the margin is for a busy machine.
constexpr int kLogin = 4;
constexpr int kStatement = 4;
constexpr double kGrace = 3;
constexpr double kMargin = 4;

struct Server {
    QString odbc;
    QString host;
    int port = 0;
    QString skipped;  // why the family cannot be tested here
};

// The string with Server and Port pointing at `port` on 127.0.0.1, everything else as it was.
QString Through(const QString& odbc, int port)
{
    QStringList kept;
    for (const ConnPair& pair : ParseOdbc(odbc)) {
        const QString key = NormalizedKey(pair.key);
        if (key != u"server" && key != u"port")
            kept << odbc.mid(pair.keyPos, pair.valuePos + pair.valueLength - pair.keyPos);
    }
    kept.insert(1, QStringLiteral("Server=127.0.0.1;Port=%1").arg(port));
    return kept.join(u';');
}

Server AddressOf(const QString& odbc)
{
    Server server;
    server.odbc = odbc;
    for (const ConnPair& pair : ParseOdbc(odbc)) {
        const QString key = NormalizedKey(pair.key);
        if (key == u"server")
            server.host = pair.value.trimmed();
        else if (key == u"port")
            server.port = pair.value.trimmed().toInt();
    }
    if (server.host.isEmpty() || server.port <= 0)
        server.skipped = QStringLiteral("no Server and Port in ") + odbc;
    return server;
}

// The Transact-SQL test server started by the test (Linux), stopped with it.
class OwnTdsServer {
public:
    OwnTdsServer()
    {
        const QString program = qEnvironmentVariable("DBDROP_TDSSERVER");
        if (program.isEmpty())
            return;
        process_.start(program, {QStringLiteral("--port"), QStringLiteral("0")});
        if (!process_.waitForStarted(10000))
            return;
        while (process_.waitForReadyRead(10000)) {
            const QRegularExpressionMatch port =
                QRegularExpression(QStringLiteral("PORT (\\d+)")).match(QString::fromLatin1(process_.readAll()));
            if (port.hasMatch()) {
                port_ = port.captured(1).toInt();
                break;
            }
        }
    }
    ~OwnTdsServer()
    {
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(5000);
    }
    int Port() const { return port_; }

private:
    QProcess process_;
    int port_ = 0;
};

Server FindServer(const std::string& family)
{
    if (family == "tds") {
        const QString given = qEnvironmentVariable("DBDROP_TEST_TDS_ODBC");
        if (!given.isEmpty())
            return AddressOf(given);
        static OwnTdsServer own;
        if (own.Port() == 0)
            return {{}, {}, 0, QStringLiteral("neither DBDROP_TEST_TDS_ODBC nor DBDROP_TDSSERVER is set")};
        return AddressOf(QStringLiteral("Driver={FreeTDS};Server=127.0.0.1;Port=%1;UID=sa;PWD=Test-Passw0rd;"
                                        "TDS_Version=7.4;ClientCharset=UTF-8;")
                             .arg(own.Port()));
    }
    const TestServer server = LoadTestServer(QString::fromStdString(family));
    if (!server.available)
        return {{}, {}, 0, server.error};
    return AddressOf(server.odbc);
}

class SilentServerCalls : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        server_ = FindServer(GetParam());
        if (!server_.skipped.isEmpty())
            GTEST_SKIP() << server_.skipped.toStdString();
        relay_ = std::make_unique<SilentRelay>(server_.host.toStdString(), server_.port);
        viaRelay_ = Through(server_.odbc, relay_->Port());
    }

    // After the silent server: the server answers a new connection at once.
    void ExpectTheServerStillAnswers()
    {
        QElapsedTimer timer;
        timer.start();
        OdbcConnection fresh;
        EXPECT_NO_THROW({
            fresh.OpenOdbc(server_.odbc, kLogin);
            fresh.SessionId(kStatement);
        });
        EXPECT_LT(timer.elapsed(), 3000) << "a new connection waited for the one that was given up";
    }

    Server server_;
    std::unique_ptr<SilentRelay> relay_;
    QString viaRelay_;
};

TEST_P(SilentServerCalls, AConnectEndsWithinTheLoginTimeOut)
{
    relay_->Silence();
    OdbcConnection connection;
    QElapsedTimer timer;
    timer.start();
    EXPECT_THROW(connection.OpenOdbc(viaRelay_, kLogin), EDatabaseError);
    const double seconds = timer.elapsed() / 1000.0;
    RecordProperty("seconds", std::to_string(seconds));
    std::printf("%s: connect to a silent server failed after %.1f s\n", GetParam().c_str(), seconds);
    EXPECT_LT(seconds, kLogin + kGrace + kMargin);
    EXPECT_FALSE(connection.IsOpen());
    ExpectTheServerStillAnswers();
}

TEST_P(SilentServerCalls, AStatementOnAnOpenConnectionEndsWithinItsTimeOut)
{
    OdbcConnection connection;
    ASSERT_NO_THROW(connection.OpenOdbc(viaRelay_, kLogin));
    ASSERT_NO_THROW(connection.SessionId(kStatement)) << "the relay passes what the server says";
    relay_->Silence();
    QElapsedTimer timer;
    timer.start();
    try {
        connection.QueryText(connection.Dialect().CurrentDatabaseQuery(), kStatement);
        ADD_FAILURE() << "the silent server answered";
    } catch (const EDatabaseError& e) {
        EXPECT_TRUE(e.Message().contains(QStringLiteral("Server neodpověděl do %1 s, spojení bylo ukončeno").arg(kStatement)))
            << e.Message().toStdString();
    }
    const double seconds = timer.elapsed() / 1000.0;
    std::printf("%s: a statement on a silent server failed after %.1f s\n", GetParam().c_str(), seconds);
    EXPECT_GT(seconds, kStatement - 1) << "the statement waited its time-out";
    EXPECT_LT(seconds, kStatement + kGrace + kMargin);
    EXPECT_FALSE(connection.IsOpen()) << "a connection that did not answer is not used again";
    // Closing it does not wait for the server either.
    timer.restart();
    connection.Close();
    EXPECT_LT(timer.elapsed(), 2000);
    ExpectTheServerStillAnswers();
}

INSTANTIATE_TEST_SUITE_P(Families, SilentServerCalls, ::testing::Values("tds", "postgres", "mariadb"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
