#include "OdbcConnection.h"

#include "ConnectionString.h"
#include "FreeTdsEncryption.h"
#include "FreeTdsKerberos.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace {

QString GetInfoString(SQLHDBC dbc, SQLUSMALLINT info)
{
    SQLWCHAR buffer[256] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetInfoW(dbc, info, buffer, sizeof buffer, &length);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
        return {};
    return FromSqlW(buffer, std::min<qsizetype>(length / qsizetype(sizeof(SQLWCHAR)), qsizetype(std::size(buffer)) - 1));
}

// How long after its bound a call is cut short: drivers that bound a call themselves (FreeTDS's
// cancel, the server's statement_timeout) report their own, clearer error within this time.
constexpr std::chrono::seconds kGrace(3);

}  // namespace

// One thread per connection that watches the call in progress. Arming and disarming take a lock and
// seldom wake the thread, so a bound costs little next to the call it bounds.
struct OdbcConnection::Watchdog {
    using Clock = std::chrono::steady_clock;

    std::mutex mutex;
    std::condition_variable wake;
    bool quit = false;
    bool armed = false;
    bool fired = false;
    int seconds = 0;
    Clock::time_point deadline;
    Clock::time_point sleepingUntil = Clock::time_point::max();
    CallGuard guard;
    std::thread thread;

    Watchdog() : thread([this] { Run(); }) {}
    ~Watchdog()
    {
        {
            std::lock_guard lock(mutex);
            quit = true;
        }
        wake.notify_one();
        thread.join();
    }

    using Arming = CallBound::Arming;

    Arming Arm(int boundSeconds)
    {
        std::lock_guard lock(mutex);
        const Arming previous{armed, seconds, deadline};
        armed = true;
        fired = false;
        seconds = boundSeconds;
        deadline = Clock::now() + std::chrono::seconds(boundSeconds) + kGrace;
        if (previous.armed)
            deadline = std::min(deadline, previous.deadline);
        if (deadline < sleepingUntil)
            wake.notify_one();
        return previous;
    }
    void Disarm(const Arming& previous)
    {
        std::lock_guard lock(mutex);
        armed = previous.armed;
        if (armed) {
            seconds = previous.seconds;
            deadline = previous.deadline;
        }
    }
    // When the call in progress has to be over; none when no bound is armed.
    std::optional<Clock::time_point> Deadline()
    {
        std::lock_guard lock(mutex);
        return armed ? std::optional(deadline) : std::nullopt;
    }
    int BoundSeconds()
    {
        std::lock_guard lock(mutex);
        return seconds;
    }
    // Whether a bound ran out since the last look.
    bool Fired(int& boundSeconds)
    {
        std::lock_guard lock(mutex);
        boundSeconds = seconds;
        return std::exchange(fired, false);
    }

    void Run()
    {
        std::unique_lock lock(mutex);
        while (!quit) {
            if (armed && Clock::now() >= deadline) {
                guard.Cut();
                fired = true;
                armed = false;
                continue;
            }
            sleepingUntil = armed ? deadline : Clock::time_point::max();
            if (armed)
                wake.wait_until(lock, deadline);
            else
                wake.wait(lock);
            sleepingUntil = Clock::time_point::max();
        }
    }
};

OdbcConnection::CallBound::CallBound(const OdbcConnection& connection, int seconds)
{
    if (seconds <= 0)
        return;
    if (!connection.watchdog_)
        connection.watchdog_ = std::make_unique<Watchdog>();
    previous_ = connection.watchdog_->Arm(seconds);
    connection_ = &connection;
}

OdbcConnection::CallBound::~CallBound()
{
    if (connection_)
        connection_->watchdog_->Disarm(previous_);
}

OdbcConnection::OdbcConnection() = default;

OdbcConnection::~OdbcConnection()
{
    Close();
}

void OdbcConnection::Open(const QString& userText, int loginTimeoutSeconds)
{
    OpenOdbc(ToOdbcConnectionString(userText, InstalledOdbcDrivers), loginTimeoutSeconds);
}

void OdbcConnection::OpenOdbc(const QString& odbcString, int loginTimeoutSeconds)
{
    Close();
    OdbcHandle dbc(SQL_HANDLE_DBC, OdbcEnvironment());
    // Errors of SQLSetConnectAttr are ignored: a driver that does not know an attribute still connects.
    SQLSetConnectAttrW(dbc.Get(), SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(loginTimeoutSeconds)), 0);
    SQLSetConnectAttrW(dbc.Get(), SQL_ATTR_CONNECTION_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(loginTimeoutSeconds)), 0);
    SQLSetConnectAttrW(dbc.Get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    // Not every driver keeps to the login time-out (MariaDB's waits for the server's greeting without
    // one), so the connect is bounded as well; the links it opens are the connection's.
    if (!watchdog_)
        watchdog_ = std::make_unique<Watchdog>();
    {
        std::lock_guard lock(watchdog_->mutex);
        watchdog_->guard.ConnectStarting();
    }
    // FreeTDS gets what it needs for an encrypted connection here (see FreeTdsEncryption.h).
    const std::optional<FreeTdsConnect> freeTds = PrepareFreeTdsConnect(odbcString);
    const QString& connectString = freeTds ? freeTds->connectionString : odbcString;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(loginTimeoutSeconds);
    std::optional<SQLRETURN> rc;
    {
        std::optional<FreeTdsConfigScope> configuration;
        if (freeTds && !freeTds->configuration.isEmpty())
            configuration.emplace(freeTds->configuration);
        CallBound bound(*this, loginTimeoutSeconds);
        rc = watchdog_->guard.Run([h = dbc.Get(), text = QString(connectString)] {
            return SQLDriverConnectW(static_cast<SQLHDBC>(h), nullptr, ToSqlW(text), SQL_NTS, nullptr, 0, nullptr,
                                     SQL_DRIVER_NOPROMPT);
        }, watchdog_->Deadline());
    }
    {
        std::lock_guard lock(watchdog_->mutex);
        watchdog_->guard.ConnectEnded();
    }
    if (!rc) {
        // The connect goes on where it was given up; its handle is freed there once it returns.
        const SQLHANDLE given = dbc.Release();
        watchdog_->guard.AfterGivenUp([given] {
            SQLDisconnect(given);
            SQLFreeHandle(SQL_HANDLE_DBC, given);
        });
        ThrowGivenUp();
    }
    try {
        ::Check(*rc, SQL_HANDLE_DBC, dbc.Get(), "SQLDriverConnect", connectString);
    } catch (const EDatabaseError& e) {
        int seconds = 0;
        if (watchdog_->Fired(seconds))
            ThrowTimedOut(e, seconds);
        if (freeTds)
            NameFreeTdsEncryptionFailure(*freeTds, e, deadline);
        NameFreeTdsKerberosFailure(odbcString, e, deadline);
        throw;
    }
    dbc_ = std::move(dbc);
    abandoned_ = std::make_shared<bool>(false);
    open_ = true;
    connected_ = true;
    connectionTimeout_ = loginTimeoutSeconds;
    odbcString_ = odbcString;
    dbmsName_ = GetInfoString(Handle(), SQL_DBMS_NAME);
    dialect_ = ServerDialect(FamilyFromDbmsName(dbmsName_), GetInfoString(Handle(), SQL_IDENTIFIER_QUOTE_CHAR),
                             MajorVersionFromDbmsVer(GetInfoString(Handle(), SQL_DBMS_VER)));
    // MariaDB Connector/ODBC (3.1.15) drops the last character of a value that it hands out as
    // SQL_C_WCHAR when the value holds a character whose UTF-16 unit has a low byte of D8 to DB
    // (Ø, Ù, Ú, Û and 188 more below U+3000): "Úřad" arrives as "Úřa", which may be the name of
    // another database. Its SQL_C_CHAR data are the server's bytes in the connection's character set.
    textAsUtf8_ = false;
    if (GetInfoString(Handle(), SQL_DRIVER_NAME).startsWith(QLatin1String("libmaodbc"))) {
        try {
            OdbcStatement statement(*this);
            CallBound bound(*this, connectionTimeout_);
            statement.Check([h = statement.Handle()] {
                return SQLExecDirectW(h, ToSqlW(QStringLiteral("SELECT @@character_set_results")), SQL_NTS);
            }, "SQLExecDirect");
            if (statement.Check([h = statement.Handle()] { return SQLFetch(h); }, "SQLFetch") != SQL_NO_DATA)
                textAsUtf8_ = GetStringData(statement.Handle(), 1).startsWith(QLatin1String("utf8"));
        } catch (...) {
            Close();
            throw;
        }
    }
}

bool OdbcConnection::ReadText(SQLHSTMT statement, SQLUSMALLINT column, QString& into) const
{
    return textAsUtf8_ ? ReadUtf8StringData(statement, column, into) : ReadStringData(statement, column, into);
}

void OdbcConnection::Close() noexcept
{
    if (connected_ && !*abandoned_)
        SQLDisconnect(Handle());
    if (*abandoned_)
        dbc_.Release();  // freed where the call that was given up runs
    open_ = false;
    connected_ = false;
    dbc_.Reset();
    sessionId_.reset();
    fixedDatabase_.reset();
    openedOnMaster_ = false;
}

void OdbcConnection::Swap(OdbcConnection& other) noexcept
{
    std::swap(watchdog_, other.watchdog_);
    std::swap(dbc_, other.dbc_);
    std::swap(abandoned_, other.abandoned_);
    std::swap(open_, other.open_);
    std::swap(connected_, other.connected_);
    std::swap(textAsUtf8_, other.textAsUtf8_);
    std::swap(connectionTimeout_, other.connectionTimeout_);
    std::swap(odbcString_, other.odbcString_);
    std::swap(dbmsName_, other.dbmsName_);
    std::swap(dialect_, other.dialect_);
    std::swap(sessionId_, other.sessionId_);
    std::swap(fixedDatabase_, other.fixedDatabase_);
    std::swap(openedOnMaster_, other.openedOnMaster_);
}

void OdbcConnection::Lose() noexcept
{
    open_ = false;
}

bool OdbcConnection::IsDead() noexcept
{
    if (!open_)
        return true;
    try {
        // MariaDB's driver asks the server (a ping), which may go unanswered as well.
        auto dead = std::make_shared<SQLUINTEGER>(SQL_CD_FALSE);
        CallBound bound(*this, connectionTimeout_);
        if (!watchdog_)
            watchdog_ = std::make_unique<Watchdog>();
        const std::optional<SQLRETURN> rc = watchdog_->guard.Run([h = Handle(), dead] {
            return SQLGetConnectAttrW(h, SQL_ATTR_CONNECTION_DEAD, dead.get(), 0, nullptr);
        }, watchdog_->Deadline());
        if (!rc) {
            Abandon();
            return true;
        }
        return (*rc == SQL_SUCCESS || *rc == SQL_SUCCESS_WITH_INFO) && *dead == SQL_CD_TRUE;
    } catch (...) {
        // No memory for the question: the connection is taken as lost.
        return true;
    }
}

SQLRETURN OdbcConnection::Run(CallGuard::Call call)
{
    if (!watchdog_)
        return call();
    const std::optional<SQLRETURN> rc = watchdog_->guard.Run(std::move(call), watchdog_->Deadline());
    if (!rc) {
        Abandon();
        ThrowGivenUp();
    }
    return *rc;
}

void OdbcConnection::Abandon() noexcept
{
    // The statements on the handle go with it: disconnecting frees them.
    const SQLHANDLE given = dbc_.Get();
    const bool connected = connected_;
    *abandoned_ = true;
    try {
        watchdog_->guard.AfterGivenUp([given, connected] {
            if (connected)
                SQLDisconnect(given);
            SQLFreeHandle(SQL_HANDLE_DBC, given);
        });
    } catch (...) {
        // No memory for the clean-up: the handle is left to the end of the program.
    }
    dbc_.Release();
    connected_ = false;
    Lose();
}

void OdbcConnection::ThrowGivenUp()
{
    const int seconds = watchdog_->BoundSeconds();
    int ignored = 0;
    watchdog_->Fired(ignored);  // this one is reported here
    const QString text = QStringLiteral("Server neodpověděl do %1 s, spojení bylo ukončeno").arg(seconds);
    throw EDatabaseError(text, {OdbcDiagnostic{QStringLiteral("HYT00"), 0, text}});
}

void OdbcConnection::ThrowTimedOut(const EDatabaseError& e, int seconds)
{
    std::vector<OdbcDiagnostic> diagnostics = e.Diagnostics();
    const QString text = QStringLiteral("Server neodpověděl do %1 s, spojení bylo ukončeno").arg(seconds);
    diagnostics.insert(diagnostics.begin(), OdbcDiagnostic{QStringLiteral("HYT00"), 0, text});
    throw EDatabaseError(text + QLatin1Char('\n') + e.Message(), std::move(diagnostics));
}

void OdbcConnection::Rethrow(const EDatabaseError& e)
{
    int seconds = 0;
    if (watchdog_ && watchdog_->Fired(seconds)) {
        Lose();
        ThrowTimedOut(e, seconds);
    }
    // Not every driver reports a lost link as class 08: FreeTDS says HY000 or 01000 when the server
    // closes the socket, psqlODBC passes on PostgreSQL's 57P01 (server shut down) and the like. So
    // those are taken as lost too, and the driver is asked whether the connection is still alive.
    bool lost = e.IsConnectionFailure();
    for (const auto& d : e.Diagnostics())
        if (d.state.startsWith(QLatin1String("57P0")))
            lost = true;
    if (!lost)
        lost = IsDead();
    if (*abandoned_) {  // the driver's question went unanswered and was given up
        watchdog_->Fired(seconds);
        ThrowTimedOut(e, watchdog_->BoundSeconds());
    }
    if (watchdog_ && watchdog_->Fired(seconds)) {  // the driver's question went unanswered
        Lose();
        ThrowTimedOut(e, seconds);
    }
    if (lost) {
        Lose();
        std::vector<OdbcDiagnostic> diagnostics = e.Diagnostics();
        const QString text = QStringLiteral("Spojení se serverem bylo přerušeno");
        diagnostics.insert(diagnostics.begin(), OdbcDiagnostic{QStringLiteral("08S01"), 0, text});
        throw EDatabaseError(text + QLatin1Char('\n') + e.Message(), std::move(diagnostics));
    }
    throw e;
}

// A statement executed on the connection with its query time-out; while it lives, every call on it
// is bounded by that time-out too.
struct OdbcConnection::Executed {
    Executed(OdbcConnection& connection, const QString& sql, int queryTimeoutSeconds)
        : statement(connection), bound(connection, queryTimeoutSeconds)
    {
        SQLSetStmtAttrW(statement.Handle(), SQL_ATTR_QUERY_TIMEOUT,
                        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(queryTimeoutSeconds)), 0);
        rc = statement.Check([h = statement.Handle(), text = sql] { return SQLExecDirectW(h, ToSqlW(text), SQL_NTS); },
                             "SQLExecDirect");
    }
    // The next row of the current result; false at its end.
    bool Fetch()
    {
        return statement.Check([h = statement.Handle()] { return SQLFetch(h); }, "SQLFetch") != SQL_NO_DATA;
    }

    OdbcStatement statement;
    CallBound bound;
    SQLRETURN rc = SQL_SUCCESS;
};

void OdbcConnection::ExecuteDirect(const QString& sql, int queryTimeoutSeconds)
{
    Executed executed(*this, sql, queryTimeoutSeconds);
    // Walk every result so that an error the server reports after the first one is not lost.
    while (executed.rc != SQL_NO_DATA)
        executed.rc = executed.statement.Check([h = executed.statement.Handle()] { return SQLMoreResults(h); },
                                               "SQLMoreResults");
}

bool OdbcConnection::MoveToMaintenanceDatabase(const QString& dropping, int queryTimeoutSeconds,
                                               const std::function<void(OdbcConnection&)>& setUp)
{
    if (dialect_.MaintenanceDatabases().isEmpty())
        return false;
    const QStringList databases = dialect_.MaintenanceDatabases(dropping);
    const QString current = FixedDatabase(queryTimeoutSeconds);
    if (databases.contains(current))
        return false;
    for (const QString& database : databases) {
        OdbcConnection moved;
        try {
            moved.OpenOdbc(WithDatabase(odbcString_, database), connectionTimeout_);
            moved.SetFixedDatabase(database);
            if (setUp)
                setUp(moved);
        } catch (const Exception&) {
            continue;  // not reachable with this string: the next one, or the string's own database
        }
        Swap(moved);
        return false;
    }
    return current == dropping;
}

void OdbcConnection::UseMaster(int queryTimeoutSeconds, const std::function<void(OdbcConnection&)>& setUp)
{
    const QString use = dialect_.UseMasterStatement();
    if (use.isEmpty() || openedOnMaster_)
        return;
    try {
        ExecuteDirect(use, queryTimeoutSeconds);
        return;
    } catch (const EDatabaseError& e) {
        if (!dialect_.RefusesUse(e) || !open_)
            throw;
        std::vector<NumberedRow> edition;
        try {
            edition = QueryNumbered(dialect_.EngineEditionQuery(), 0, queryTimeoutSeconds);
        } catch (const EDatabaseError&) {
            throw e;
        }
        if (edition.empty() || !dialect_.ConnectsPerDatabase(edition.front().number))
            throw;
    }
    OdbcConnection onMaster;
    onMaster.OpenOdbc(WithDatabase(odbcString_, dialect_.MasterDatabase()), connectionTimeout_);
    onMaster.openedOnMaster_ = true;
    if (setUp)
        setUp(onMaster);
    Swap(onMaster);
}

std::vector<OdbcConnection::NumberedRow> OdbcConnection::QueryNumbered(const QString& sql, int textColumns,
                                                                      int queryTimeoutSeconds)
{
    Executed executed(*this, sql, queryTimeoutSeconds);
    const SQLHSTMT handle = executed.statement.Handle();
    std::vector<NumberedRow> rows;
    while (executed.Fetch()) {
        NumberedRow row;
        SQLBIGINT number = 0;
        SQLLEN indicator = 0;
        executed.statement.Check(SQLGetData(handle, 1, SQL_C_SBIGINT, &number, sizeof number, &indicator),
                                 "SQLGetData");
        if (indicator == SQL_NULL_DATA)
            continue;
        row.number = number;
        for (int column = 2; column <= textColumns + 1; ++column) {
            QString text;
            if (!ReadText(handle, SQLUSMALLINT(column), text))
                text = QString();
            row.texts << text;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

QString OdbcConnection::QueryText(const QString& sql, int queryTimeoutSeconds)
{
    Executed executed(*this, sql, queryTimeoutSeconds);
    QString text;
    if (!executed.Fetch() || !ReadText(executed.statement.Handle(), 1, text))
        return {};
    return text;
}

qint64 OdbcConnection::SessionId(int queryTimeoutSeconds)
{
    if (!sessionId_) {
        const std::vector<NumberedRow> rows = QueryNumbered(dialect_.SessionIdQuery(), 0, queryTimeoutSeconds);
        if (rows.empty())
            throw Exception(QStringLiteral("Server neuvedl číslo vlastního připojení"));
        sessionId_ = rows.front().number;
    }
    return *sessionId_;
}

QString OdbcConnection::FixedDatabase(int queryTimeoutSeconds)
{
    if (!fixedDatabase_)
        fixedDatabase_ = QueryText(dialect_.CurrentDatabaseQuery(), queryTimeoutSeconds);
    return *fixedDatabase_;
}

OdbcStatement::OdbcStatement(OdbcConnection& connection)
    : connection_(&connection), abandoned_(connection.abandoned_)
{
    try {
        stmt_ = OdbcHandle(SQL_HANDLE_STMT, connection.Handle());
    } catch (const EDatabaseError& e) {
        connection.Rethrow(e);
    }
}

OdbcStatement::~OdbcStatement()
{
    if (*abandoned_)
        stmt_.Release();  // freed with the connection's handle, where the call that was given up runs
}

SQLRETURN OdbcStatement::Check(SQLRETURN rc, const char* call) const
{
    try {
        return ::Check(rc, SQL_HANDLE_STMT, Handle(), call, connection_->OdbcString());
    } catch (const EDatabaseError& e) {
        connection_->Rethrow(e);
    }
}
