#pragma once
// What the benchmarks share: the test TDS server as a process of its own, and the bare ODBC floor that
// the program's paths are compared with (the same driver calls, nothing kept, no widget).

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/prctl.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

#ifndef _WIN32
// dbdrop-tdsserver with `count` generated databases (db000001 ...) besides master, tempdb, model and
// msdb. A process of its own, so that the server's work is not counted in the benchmark process's
// CPU time and memory, and profiles of the benchmark show the client side only.
class TdsServerProcess {
public:
    explicit TdsServerProcess(long count)
    {
        process_.setProgram(QStringLiteral(DBDROP_TDSSERVER_PATH));
        process_.setArguments({QStringLiteral("--databases-count"), QString::number(count)});
        process_.setStandardInputFile(QProcess::nullDevice());
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The server goes when the benchmark goes, however it ends.
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process_.start();
        if (!process_.waitForStarted(10000))
            throw std::runtime_error("cannot start dbdrop-tdsserver: " + process_.errorString().toStdString());
        QByteArray out;
        while (!out.contains('\n')) {
            if (!process_.waitForReadyRead(60000))
                throw std::runtime_error("dbdrop-tdsserver did not report its port");
            out += process_.readAllStandardOutput();
        }
        const QByteArray line = out.left(out.indexOf('\n')).trimmed();
        if (!line.startsWith("PORT "))
            throw std::runtime_error("dbdrop-tdsserver printed " + line.toStdString());
        port_ = line.mid(5).toInt();
    }
    ~TdsServerProcess()
    {
        process_.terminate();
        if (!process_.waitForFinished(10000))
            process_.kill();
        process_.waitForFinished(5000);
    }
    TdsServerProcess(const TdsServerProcess&) = delete;
    TdsServerProcess& operator=(const TdsServerProcess&) = delete;

    int Port() const { return port_; }
    QString Odbc() const
    {
        return QStringLiteral("Driver={FreeTDS};Server=127.0.0.1;Port=%1;UID=sa;PWD=Test-Passw0rd;"
                              "TDS_Version=7.4;ClientCharset=UTF-8;")
            .arg(port_);
    }

private:
    QProcess process_;
    int port_ = 0;
};
#endif

[[noreturn]] inline void Fail(SQLSMALLINT type, SQLHANDLE handle, const char* call)
{
    std::string text = call;
    SQLWCHAR state[6] = {};
    SQLWCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (SQL_SUCCEEDED(SQLGetDiagRecW(type, handle, 1, state, &native, message, SQLSMALLINT(std::size(message)),
                                     &length)))
        text += ": " + QString::fromUtf16(reinterpret_cast<const char16_t*>(message)).toStdString();
    throw std::runtime_error(text);
}

inline void Ok(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* call)
{
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA)
        Fail(type, handle, call);
}

inline SQLWCHAR* W(const QString& s)
{
    return const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(s.utf16()));
}

// A plain ODBC connection with an environment of its own.
class BareConnection {
public:
    explicit BareConnection(const QString& odbc)
    {
        Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_), SQL_HANDLE_ENV, env_, "SQLAllocHandle");
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        Ok(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_), SQL_HANDLE_ENV, env_, "SQLAllocHandle");
        Ok(SQLDriverConnectW(dbc_, nullptr, W(odbc), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
           SQL_HANDLE_DBC, dbc_, "SQLDriverConnect");
    }
    ~BareConnection()
    {
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }
    BareConnection(const BareConnection&) = delete;
    BareConnection& operator=(const BareConnection&) = delete;

    SQLHDBC Handle() const { return dbc_; }

    // How the floor fetches: in blocks of rows into a bound column, as the program's data set does
    // with drivers that take row arrays, or row by row with SQLGetData.
    enum class Fetching { Blocks, RowByRow };
    static constexpr SQLULEN kBlockRows = 128;

    // The catalogs call as the program makes it (SQL_ALL_CATALOGS), every TABLE_CAT read as wide text
    // and dropped. Returns the number of rows.
    long ListCatalogs(Fetching fetching = Fetching::Blocks) const
    {
        long rows = 0;
        ForEachCatalog(fetching, [&](const void*, SQLLEN) { ++rows; });
        return rows;
    }

    // Runs the catalogs call and hands every row's TABLE_CAT (wide text) to `f`.
    template <typename F>
    void ForEachCatalog(Fetching fetching, F&& f) const
    {
        ForEachValue(
            [](SQLHSTMT st) {
                SQLWCHAR all[] = {u'%', 0};
                SQLWCHAR none[] = {0};
                Ok(SQLTablesW(st, all, SQL_NTS, none, 0, none, 0, nullptr, 0), SQL_HANDLE_STMT, st, "SQLTables");
            },
            SQL_C_WCHAR, fetching, f);
    }

    // The floor for a server whose names the program reads with a statement of its own (MariaDB: SHOW
    // DATABASES, its text read as bytes): that statement, column 1 of every row read as SQL_C_CHAR and
    // dropped.
    long ListByStatement(const QString& sql, Fetching fetching = Fetching::Blocks) const
    {
        long rows = 0;
        ForEachValue([&](SQLHSTMT st) { Ok(SQLExecDirectW(st, W(sql), SQL_NTS), SQL_HANDLE_STMT, st, "SQLExecDirect"); },
                     SQL_C_CHAR, fetching, [&](const void*, SQLLEN) { ++rows; });
        return rows;
    }

    // Runs a statement made by `run` and hands column 1 of every row, as `cType`, to `f`.
    template <typename Run, typename F>
    void ForEachValue(Run&& run, SQLSMALLINT cType, Fetching fetching, F&& f) const
    {
        SQLHSTMT st = SQL_NULL_HSTMT;
        Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st), SQL_HANDLE_DBC, dbc_, "SQLAllocHandle");
        try {
            run(st);
            if (fetching == Fetching::RowByRow) {
                alignas(SQLWCHAR) char buffer[4096];
                for (;;) {
                    const SQLRETURN rc = SQLFetch(st);
                    if (rc == SQL_NO_DATA)
                        break;
                    Ok(rc, SQL_HANDLE_STMT, st, "SQLFetch");
                    SQLLEN indicator = 0;
                    Ok(SQLGetData(st, 1, cType, buffer, sizeof buffer, &indicator), SQL_HANDLE_STMT, st, "SQLGetData");
                    f(static_cast<const void*>(buffer), indicator);
                }
            } else {
                // Room for the declared length in either encoding, as the program makes it.
                SQLWCHAR name[2];
                SQLSMALLINT nameLength = 0, dataType = 0, decimals = 0, nullable = 0;
                SQLULEN size = 0;
                Ok(SQLDescribeColW(st, 1, name, 2, &nameLength, &dataType, &size, &decimals, &nullable),
                   SQL_HANDLE_STMT, st, "SQLDescribeCol");
                const SQLLEN width = SQLLEN(size * 4 + 4);
                std::vector<char> values(size_t(width) * kBlockRows);
                std::vector<SQLLEN> indicators(kBlockRows);
                SQLULEN fetched = 0;
                Ok(SQLSetStmtAttrW(st, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kBlockRows), 0),
                   SQL_HANDLE_STMT, st, "SQLSetStmtAttr");
                Ok(SQLSetStmtAttrW(st, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_HANDLE_STMT, st, "SQLSetStmtAttr");
                Ok(SQLBindCol(st, 1, cType, values.data(), width, indicators.data()), SQL_HANDLE_STMT, st, "SQLBindCol");
                for (;;) {
                    const SQLRETURN rc = SQLFetch(st);
                    if (rc == SQL_NO_DATA)
                        break;
                    Ok(rc, SQL_HANDLE_STMT, st, "SQLFetch");
                    for (SQLULEN row = 0; row < fetched; ++row)
                        f(static_cast<const void*>(values.data() + size_t(width) * row), indicators[row]);
                }
            }
        } catch (...) {
            SQLFreeHandle(SQL_HANDLE_STMT, st);
            throw;
        }
        SQLFreeHandle(SQL_HANDLE_STMT, st);
    }

    // The catalogs, keeping every name.
    QStringList ListCatalogNames() const
    {
        QStringList names;
        ForEachCatalog(Fetching::Blocks, [&](const void* text, SQLLEN indicator) {
            names.append(indicator == SQL_NULL_DATA
                             ? QString()
                             : QString(static_cast<const QChar*>(text),
                                       qsizetype(indicator / qsizetype(sizeof(SQLWCHAR)))));
        });
        return names;
    }

    // One statement, every result consumed.
    void Execute(const QString& sql) const
    {
        SQLHSTMT st = SQL_NULL_HSTMT;
        Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st), SQL_HANDLE_DBC, dbc_, "SQLAllocHandle");
        try {
            SQLRETURN rc = SQLExecDirectW(st, W(sql), SQL_NTS);
            Ok(rc, SQL_HANDLE_STMT, st, "SQLExecDirect");
            while (rc != SQL_NO_DATA) {
                rc = SQLMoreResults(st);
                Ok(rc, SQL_HANDLE_STMT, st, "SQLMoreResults");
            }
        } catch (...) {
            SQLFreeHandle(SQL_HANDLE_STMT, st);
            throw;
        }
        SQLFreeHandle(SQL_HANDLE_STMT, st);
    }

private:
    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
};

}  // namespace bench
