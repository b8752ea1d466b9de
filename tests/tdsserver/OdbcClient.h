#pragma once
// A minimal client over the unixODBC wide API for the tests of the TDS server: a connection, statements,
// diagnostics and fetched rows as UTF-16 strings.

#include "TdsText.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <optional>
#include <string>
#include <vector>

namespace odbc {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "SQLWCHAR must be UTF-16");

inline SQLWCHAR* W(const std::u16string& s)
{
    return reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(s.c_str()));
}

struct Diagnostic {
    std::string state;
    long native = 0;
    std::u16string text;
    std::string Utf8() const { return state + " " + std::to_string(native) + " " + tds::ToUtf8(text); }
};

inline std::vector<Diagnostic> Diagnostics(SQLSMALLINT type, SQLHANDLE handle)
{
    std::vector<Diagnostic> out;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLWCHAR text[2048] = {};
        SQLSMALLINT length = 0;
        const SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, text, 2048, &length);
        if (!SQL_SUCCEEDED(rc))
            break;
        Diagnostic d;
        for (SQLWCHAR c : state)
            if (c)
                d.state += static_cast<char>(c);
        d.native = native;
        d.text.assign(reinterpret_cast<const char16_t*>(text), std::min<SQLSMALLINT>(length, 2047));
        out.push_back(std::move(d));
    }
    return out;
}

inline std::string Describe(const std::vector<Diagnostic>& diags)
{
    std::string out;
    for (const Diagnostic& d : diags)
        out += d.Utf8() + "\n";
    return out;
}

using Row = std::vector<std::optional<std::u16string>>;

class Connection {
public:
    Connection()
    {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    }
    ~Connection()
    {
        if (connected_)
            SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    SQLRETURN Open(const std::string& connectionString, long loginTimeoutSeconds = 0)
    {
        if (loginTimeoutSeconds > 0)
            SQLSetConnectAttrW(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(loginTimeoutSeconds), 0);
        const std::u16string text = tds::FromUtf8(connectionString);
        SQLWCHAR out[1024];
        SQLSMALLINT outLength = 0;
        const SQLRETURN rc = SQLDriverConnectW(dbc_, nullptr, W(text), SQL_NTS, out, 1024, &outLength,
                                               SQL_DRIVER_NOPROMPT);
        connected_ = SQL_SUCCEEDED(rc);
        return rc;
    }
    std::vector<Diagnostic> Diags() const { return Diagnostics(SQL_HANDLE_DBC, dbc_); }
    SQLHDBC Handle() const { return dbc_; }

    std::u16string Info(SQLUSMALLINT type) const
    {
        SQLWCHAR buffer[512] = {};
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetInfoW(dbc_, type, buffer, sizeof buffer, &length)))
            return u"<error>";
        return std::u16string(reinterpret_cast<const char16_t*>(buffer), length / sizeof(SQLWCHAR));
    }

private:
    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool connected_ = false;
};

class Statement {
public:
    explicit Statement(const Connection& c) { SQLAllocHandle(SQL_HANDLE_STMT, c.Handle(), &stmt_); }
    ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    SQLRETURN Execute(const std::u16string& text) { return SQLExecDirectW(stmt_, W(text), SQL_NTS); }
    SQLRETURN Catalogs()
    {
        static const std::u16string all = u"%", empty;
        return SQLTablesW(stmt_, W(all), SQL_NTS, W(empty), 0, W(empty), 0, nullptr, 0);
    }
    void SetQueryTimeout(long seconds)
    {
        SQLSetStmtAttrW(stmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
    }
    std::vector<Diagnostic> Diags() const { return Diagnostics(SQL_HANDLE_STMT, stmt_); }

    std::u16string ColumnName(SQLUSMALLINT column)
    {
        SQLWCHAR name[256] = {};
        SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        SQLDescribeColW(stmt_, column, name, 256, &length, &type, &size, &digits, &nullable);
        return std::u16string(reinterpret_cast<const char16_t*>(name), length);
    }

    // Every remaining row of the current result, all columns read as text. Closing the cursor afterwards
    // discards the results of any further statements of the batch.
    std::vector<Row> Fetch(bool closeCursor = true)
    {
        std::vector<Row> rows;
        SQLSMALLINT columns = 0;
        SQLNumResultCols(stmt_, &columns);
        while (SQL_SUCCEEDED(SQLFetch(stmt_))) {
            Row row;
            for (SQLUSMALLINT c = 1; c <= columns; ++c) {
                std::u16string value;
                SQLLEN indicator = 0;
                SQLWCHAR buffer[512];
                bool isNull = false;
                for (;;) {
                    const SQLRETURN rc = SQLGetData(stmt_, c, SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
                    if (!SQL_SUCCEEDED(rc))
                        break;
                    if (indicator == SQL_NULL_DATA) {
                        isNull = true;
                        break;
                    }
                    const size_t room = sizeof buffer / sizeof(SQLWCHAR) - 1;
                    const size_t got = indicator == SQL_NO_TOTAL || static_cast<size_t>(indicator) / 2 > room
                                           ? room
                                           : static_cast<size_t>(indicator) / 2;
                    value.append(reinterpret_cast<const char16_t*>(buffer), got);
                    if (rc == SQL_SUCCESS)
                        break;
                }
                row.push_back(isNull ? std::nullopt : std::optional<std::u16string>(value));
            }
            rows.push_back(std::move(row));
        }
        if (closeCursor)
            SQLCloseCursor(stmt_);
        return rows;
    }

    std::vector<std::u16string> FirstColumn(bool closeCursor = true)
    {
        std::vector<std::u16string> out;
        for (const Row& r : Fetch(closeCursor))
            out.push_back(r.empty() || !r[0] ? u"<null>" : *r[0]);
        return out;
    }

    SQLHSTMT Handle() const { return stmt_; }

private:
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
};

} // namespace odbc
