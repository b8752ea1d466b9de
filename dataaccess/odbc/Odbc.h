#pragma once
// Thin RAII layer over the ODBC driver manager (wide-character API). Every call that can fail goes
// through Check(), which turns a failure into an EDatabaseError carrying every diagnostic record.

#include "Exception.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#ifdef _WIN32
#include <windows.h>  // Windows's ODBC headers build on its types
#endif
#include <sql.h>
#include <sqlext.h>

#include <utility>
#include <vector>

struct OdbcDiagnostic {
    QString state;       // SQLSTATE, five characters
    SQLINTEGER native;   // the driver's or server's own error number
    QString message;
};

// An error reported by the driver manager, the driver or the server.
class EDatabaseError : public Exception {
public:
    EDatabaseError(QString message, std::vector<OdbcDiagnostic> diagnostics);
    const std::vector<OdbcDiagnostic>& Diagnostics() const noexcept { return diagnostics_; }
    bool HasState(const QString& state) const;
    bool HasNative(SQLINTEGER native) const;
    // The link to the server is gone or could not be made (SQLSTATE class 08, or a login time-out).
    bool IsConnectionFailure() const;
    // An open connection broke (the server restarted or went away, the session was ended): its
    // first record is 08S01, as the connection puts it when it finds itself lost. A call that
    // timed out is not one of these: that record is HYT00.
    bool IsLinkLost() const;

private:
    std::vector<OdbcDiagnostic> diagnostics_;
};

inline SQLWCHAR* ToSqlW(const QString& s)
{
    return const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(s.utf16()));
}

inline QString FromSqlW(const SQLWCHAR* s, qsizetype length)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(s), length);
}

// Reads every diagnostic record of a handle.
std::vector<OdbcDiagnostic> ReadDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle);

// Throws EDatabaseError unless rc is SQL_SUCCESS, SQL_SUCCESS_WITH_INFO or SQL_NO_DATA. Any
// password that `secretsFrom` holds is masked in the message.
SQLRETURN Check(SQLRETURN rc, SQLSMALLINT handleType, SQLHANDLE handle, const char* call,
                const QString& secretsFrom = {});

// A handle of one ODBC type, freed when it goes out of scope.
class OdbcHandle {
public:
    OdbcHandle() = default;
    OdbcHandle(SQLSMALLINT type, SQLHANDLE input);
    ~OdbcHandle();
    OdbcHandle(OdbcHandle&& other) noexcept;
    OdbcHandle& operator=(OdbcHandle&& other) noexcept;
    OdbcHandle(const OdbcHandle&) = delete;
    OdbcHandle& operator=(const OdbcHandle&) = delete;

    SQLHANDLE Get() const noexcept { return handle_; }
    SQLSMALLINT Type() const noexcept { return type_; }
    void Reset() noexcept;
    // Lets go of the handle without freeing it: someone else frees it.
    SQLHANDLE Release() noexcept { return std::exchange(handle_, SQLHANDLE(SQL_NULL_HANDLE)); }

private:
    SQLSMALLINT type_ = 0;
    SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// The process's ODBC environment (ODBC 3 behaviour), created on first use.
SQLHENV OdbcEnvironment();

// The names of the ODBC drivers registered with the driver manager.
QStringList InstalledOdbcDrivers();

// The library of the driver registered under `name` (its Driver attribute: libtdsodbc.so,
// C:\Windows\system32\SQLSRV32.dll, ...), as the driver manager lists it; empty when none is registered
// under that name (any case).
QString OdbcDriverLibrary(const QString& name);

// Reads column `column` of the current row as text; a NULL value gives a null QString.
QString GetStringData(SQLHSTMT statement, SQLUSMALLINT column);
// The same into `into`, reusing its storage; false for a NULL value (`into` is then empty).
bool ReadStringData(SQLHSTMT statement, SQLUSMALLINT column, QString& into);
// The same, read as bytes (SQL_C_CHAR) and decoded as UTF-8: for a driver whose SQL_C_WCHAR data
// cannot be trusted and whose connection delivers UTF-8.
bool ReadUtf8StringData(SQLHSTMT statement, SQLUSMALLINT column, QString& into);
// Decodes UTF-8 into `into`, replacing its text and reusing its storage; U+FFFD for a malformed sequence.
void DecodeUtf8Into(QByteArrayView utf8, QString& into);
