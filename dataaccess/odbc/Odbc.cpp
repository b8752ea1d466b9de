#include "Odbc.h"

#include "ConnectionString.h"

#include <QByteArrayView>
#include <QStringDecoder>

#include <mutex>

EDatabaseError::EDatabaseError(QString message, std::vector<OdbcDiagnostic> diagnostics)
    : Exception(std::move(message)), diagnostics_(std::move(diagnostics))
{
}

bool EDatabaseError::HasState(const QString& state) const
{
    for (const auto& d : diagnostics_)
        if (d.state == state)
            return true;
    return false;
}

bool EDatabaseError::HasNative(SQLINTEGER native) const
{
    for (const auto& d : diagnostics_)
        if (d.native == native)
            return true;
    return false;
}

bool EDatabaseError::IsConnectionFailure() const
{
    for (const auto& d : diagnostics_)
        if (d.state.startsWith(QLatin1String("08")))
            return true;
    return false;
}

bool EDatabaseError::IsLinkLost() const
{
    return !diagnostics_.empty() && diagnostics_.front().state == QLatin1String("08S01");
}

std::vector<OdbcDiagnostic> ReadDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle)
{
    std::vector<OdbcDiagnostic> records;
    if (handle == SQL_NULL_HANDLE)
        return records;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRecW(handleType, handle, i, state, &native, nullptr, 0, &length);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
            break;
        std::vector<SQLWCHAR> text(static_cast<size_t>(length) + 1);
        rc = SQLGetDiagRecW(handleType, handle, i, state, &native, text.data(),
                            static_cast<SQLSMALLINT>(text.size()), &length);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
            break;
        records.push_back({FromSqlW(state, 5), native,
                           FromSqlW(text.data(), std::min<qsizetype>(length, qsizetype(text.size()) - 1))});
    }
    return records;
}

SQLRETURN Check(SQLRETURN rc, SQLSMALLINT handleType, SQLHANDLE handle, const char* call,
                const QString& secretsFrom)
{
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA)
        return rc;
    auto records = ReadDiagnostics(handleType, handle);
    QStringList lines;
    for (auto& r : records) {
        if (!secretsFrom.isEmpty())
            r.message = ScrubSecrets(r.message, secretsFrom);
        lines << QStringLiteral("%1 (SQLSTATE %2)").arg(r.message, r.state);
    }
    if (lines.isEmpty())
        lines << QStringLiteral("ODBC call %1 failed with return code %2").arg(QLatin1String(call)).arg(rc);
    throw EDatabaseError(lines.join(QLatin1Char('\n')), std::move(records));
}

OdbcHandle::OdbcHandle(SQLSMALLINT type, SQLHANDLE input) : type_(type)
{
    const SQLRETURN rc = SQLAllocHandle(type, input, &handle_);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
        handle_ = SQL_NULL_HANDLE;
        const SQLSMALLINT inputType = type == SQL_HANDLE_ENV  ? SQLSMALLINT(0)
                                      : type == SQL_HANDLE_DBC ? SQLSMALLINT(SQL_HANDLE_ENV)
                                                               : SQLSMALLINT(SQL_HANDLE_DBC);
        Check(SQL_ERROR, inputType, inputType ? input : SQL_NULL_HANDLE, "SQLAllocHandle");
    }
}

OdbcHandle::~OdbcHandle() { Reset(); }

OdbcHandle::OdbcHandle(OdbcHandle&& other) noexcept : type_(other.type_), handle_(other.handle_)
{
    other.handle_ = SQL_NULL_HANDLE;
}

OdbcHandle& OdbcHandle::operator=(OdbcHandle&& other) noexcept
{
    if (this != &other) {
        Reset();
        type_ = other.type_;
        handle_ = other.handle_;
        other.handle_ = SQL_NULL_HANDLE;
    }
    return *this;
}

void OdbcHandle::Reset() noexcept
{
    if (handle_ != SQL_NULL_HANDLE) {
        SQLFreeHandle(type_, handle_);
        handle_ = SQL_NULL_HANDLE;
    }
}

SQLHENV OdbcEnvironment()
{
    // One environment for the process; the driver manager keeps its driver list in it.
    static OdbcHandle env;
    static std::once_flag once;
    std::call_once(once, [] {
        OdbcHandle h(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
        Check(SQLSetEnvAttr(h.Get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
              SQL_HANDLE_ENV, h.Get(), "SQLSetEnvAttr");
        env = std::move(h);
    });
    return env.Get();
}

namespace {
// Calls visit(name, attributes) for each driver the driver manager lists (SQLDriversW), the
// attributes as "keyword=value" pairs each ended by a NUL, until visit returns true.
template <typename Visit>
void ForEachOdbcDriver(Visit visit)
{
    SQLHENV env = OdbcEnvironment();
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (;;) {
        SQLWCHAR name[512];
        SQLWCHAR attributes[4096];
        SQLSMALLINT nameLength = 0;
        SQLSMALLINT attributesLength = 0;
        const SQLRETURN rc = SQLDriversW(env, direction, name, SQLSMALLINT(std::size(name)), &nameLength,
                                         attributes, SQLSMALLINT(std::size(attributes)), &attributesLength);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
            return;
        direction = SQL_FETCH_NEXT;
        if (visit(FromSqlW(name, std::min<qsizetype>(nameLength, qsizetype(std::size(name)) - 1)),
                  FromSqlW(attributes, std::min<qsizetype>(attributesLength, qsizetype(std::size(attributes)) - 1))))
            return;
    }
}
}  // namespace

QString OdbcDriverLibrary(const QString& name)
{
    QString library;
    ForEachOdbcDriver([&](const QString& driver, const QString& attributes) {
        if (driver.compare(name.trimmed(), Qt::CaseInsensitive) != 0)
            return false;
        for (const QString& pair : attributes.split(QChar(u'\0'), Qt::SkipEmptyParts))
            if (pair.startsWith(QLatin1String("Driver="), Qt::CaseInsensitive)) {
                library = pair.mid(7);
                break;
            }
        return true;
    });
    return library;
}

QStringList InstalledOdbcDrivers()
{
    QStringList names;
    ForEachOdbcDriver([&](const QString& driver, const QString&) {
        names << driver;
        return false;
    });
    return names;
}

namespace {

// Reads a text column piece by piece into `buffer`: `whole` takes a value that came in one piece,
// `piece` each piece of a longer one. False for a NULL value.
template <typename Unit, size_t N, typename Whole, typename Piece>
bool ReadTextPieces(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT cType, Unit (&buffer)[N], Whole whole,
                    Piece piece)
{
    for (bool first = true;; first = false) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = SQLGetData(statement, column, cType, buffer, sizeof buffer, &indicator);
        if (rc == SQL_NO_DATA)
            return true;
        Check(rc, SQL_HANDLE_STMT, statement, "SQLGetData");
        if (indicator == SQL_NULL_DATA)
            return false;
        const qsizetype capacity = qsizetype(N) - 1;  // the driver ends each piece with a NUL
        const qsizetype available = indicator == SQL_NO_TOTAL ? capacity : qsizetype(indicator / qsizetype(sizeof(Unit)));
        const qsizetype length = std::min(available, capacity);
        // Not complete when the value was truncated (01004): the rest follows in the next calls.
        const bool complete = rc == SQL_SUCCESS || (indicator != SQL_NO_TOTAL && available <= capacity);
        // The usual case, the whole value in one call: taken straight from the buffer.
        if (complete && first) {
            whole(length);
            return true;
        }
        piece(length);
        if (complete)
            return true;
    }
}

}  // namespace

bool ReadStringData(SQLHSTMT statement, SQLUSMALLINT column, QString& into)
{
    SQLWCHAR buffer[1024];
    const auto text = [&] { return reinterpret_cast<const QChar*>(buffer); };
    // resize(0) keeps the string's storage, so a value read row after row into the same string
    // needs no new allocation.
    into.resize(0);
    return ReadTextPieces(statement, column, SQL_C_WCHAR, buffer,
                          [&](qsizetype length) { into.append(text(), length); },
                          [&](qsizetype length) { into.append(text(), length); });
}

void DecodeUtf8Into(QByteArrayView utf8, QString& into)
{
    // UTF-8 never takes fewer bytes than UTF-16 units: the decoder writes straight into the string.
    into.resize(utf8.size());
    if (utf8.isEmpty())
        return;
    QStringDecoder decoder(QStringDecoder::Utf8);
    QChar* end = decoder.appendToBuffer(into.data(), utf8);
    into.resize(end - into.constData());
}

bool ReadUtf8StringData(SQLHSTMT statement, SQLUSMALLINT column, QString& into)
{
    char buffer[4096];
    QByteArray bytes;
    into.resize(0);
    bool whole = false;
    if (!ReadTextPieces(statement, column, SQL_C_CHAR, buffer,
                        [&](qsizetype length) {
                            DecodeUtf8Into(QByteArrayView(buffer, length), into);
                            whole = true;
                        },
                        [&](qsizetype length) { bytes.append(buffer, length); }))
        return false;
    // Pieces are decoded once the value is whole: a piece may end inside a character.
    if (!whole)
        DecodeUtf8Into(bytes, into);
    return true;
}

QString GetStringData(SQLHSTMT statement, SQLUSMALLINT column)
{
    QString value = QLatin1String("");
    if (!ReadStringData(statement, column, value))
        return QString();
    if (value.isNull())
        value = QLatin1String("");
    return value;
}
