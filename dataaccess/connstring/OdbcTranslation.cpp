#include "OdbcTranslation.h"

#include "ConnStringParser.h"
#include "DataLinkFile.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <optional>

namespace {

using Pairs = std::vector<std::pair<QString, QString>>;

constexpr int kSqlServerDefaultPort = 1433;
const QString kLocalHost = QStringLiteral("127.0.0.1");

QString Position(qsizetype index)
{
    return QString::number(index + 1);
}

QString Shown(const QString& text)
{
    return text.size() <= 40 ? text : text.left(40) + QStringLiteral("...");
}

QString Translate(const QString& text, const DriverList& drivers, int depth);

// --- "FILE NAME=<path>" -----------------------------------------------------------------------------

QString Unquoted(const QString& text)
{
    if (text.size() >= 2 && (text.front() == u'"' || text.front() == u'\'') && text.back() == text.front()) {
        QString inner = text.mid(1, text.size() - 2);
        return inner.replace(QString(2, text.front()), QString(text.front()));
    }
    return text;
}

// The path of a text that is "FILE NAME=" and a path. A rest with ';' in it is a path only when such a
// file exists (a Unix file name may hold ';'); otherwise the text is parsed as ADO pairs.
std::optional<QString> FileNamePrefixPath(const QString& text)
{
    static const QRegularExpression prefix(QStringLiteral("^\\s*file\\s+name\\s*=(.*)$"),
                                           QRegularExpression::CaseInsensitiveOption |
                                               QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = prefix.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QString rest = match.captured(1).trimmed();
    if (!rest.contains(u';'))
        return Unquoted(rest);
    if (QFileInfo(rest).isFile())
        return rest;
    return std::nullopt;
}

// --- ADO pairs for an ODBC driver (MSDASQL, file DSN) -------------------------------------------------

bool IsIgnoredForOdbc(const QString& key)
{
    static const QStringList ignored = {
        QStringLiteral("provider"),        QStringLiteral("extended properties"), QStringLiteral("file name"),
        QStringLiteral("persist security info"), QStringLiteral("connect timeout"), QStringLiteral("connection timeout"),
        QStringLiteral("general timeout"), QStringLiteral("prompt"),              QStringLiteral("ole db services"),
        QStringLiteral("mode"),            QStringLiteral("window handle"),       QStringLiteral("locale identifier"),
    };
    return ignored.contains(key);
}

QString OdbcKeyFor(const QString& adoKey)
{
    const QString k = NormalizedKey(adoKey);
    if (k == u"data source")
        return QStringLiteral("DSN");
    if (k == u"user id")
        return QStringLiteral("UID");
    if (k == u"password")
        return QStringLiteral("PWD");
    if (k == u"initial catalog")
        return QStringLiteral("Database");
    if (k == u"server spn")
        return QStringLiteral("ServerSPN");
    return adoKey;
}

// A value that the ADO string encloses in {...}, as ODBC does (Driver={FreeTDS}): ADO hands it to the
// ODBC driver as written, so it is read here as ODBC reads it; written again, it is quoted as needed.
QString OdbcValueOf(const ConnPair& pair)
{
    const QString& v = pair.value;
    if (pair.quote.isNull() && v.size() >= 2 && v.front() == u'{' && v.back() == u'}')
        return v.mid(1, v.size() - 2).replace(QStringLiteral("}}"), QStringLiteral("}"));
    return v;
}

bool IsUserOrPassword(const QString& odbcKey)
{
    const QString k = NormalizedKey(odbcKey);
    return k == u"uid" || k == u"pwd";
}

// The ADO pairs as ODBC pairs; of repeated keywords the last counts, as in ADO. Integrated Security,
// which ODBC drivers do not know, becomes their Trusted_Connection=Yes and, as with the OLE DB providers,
// makes a user name and password irrelevant: `integrated` is then set and neither is among the pairs.
Pairs AdoPairsForOdbc(const std::vector<ConnPair>& pairs, bool* integrated = nullptr)
{
    Pairs result;
    bool trusted = false;
    for (const ConnPair& pair : pairs) {
        const QString normalized = NormalizedKey(pair.key);
        if (IsIgnoredForOdbc(normalized))
            continue;
        if (normalized == u"integrated security") {
            trusted = ParseYesNo(pair, true);
            continue;
        }
        const QString key = OdbcKeyFor(pair.key);
        std::erase_if(result, [&](const auto& p) { return NormalizedKey(p.first) == NormalizedKey(key); });
        result.emplace_back(key, OdbcValueOf(pair));
    }
    if (trusted) {
        std::erase_if(result, [](const auto& p) {
            return IsUserOrPassword(p.first) || NormalizedKey(p.first) == u"trusted_connection";
        });
        result.emplace_back(QStringLiteral("Trusted_Connection"), QStringLiteral("Yes"));
    }
    if (integrated)
        *integrated = trusted;
    return result;
}

// The ODBC string with the given pairs put in place of its own pairs of the same keywords; with
// `dropCredentials` its UID and PWD go as well.
QString OverrideOdbc(const QString& odbc, const Pairs& overrides, bool dropCredentials = false)
{
    if (overrides.empty())
        return odbc;
    QStringList kept;
    for (const ConnPair& pair : ParseOdbc(odbc)) {
        const QString key = NormalizedKey(pair.key);
        if (std::any_of(overrides.begin(), overrides.end(),
                        [&](const auto& o) { return NormalizedKey(o.first) == key; }))
            continue;
        if (dropCredentials && IsUserOrPassword(key))
            continue;
        kept << odbc.mid(pair.keyPos, pair.valuePos + pair.valueLength - pair.keyPos);
    }
    kept << JoinPairs(overrides, ConnSyntax::Odbc);
    return kept.join(u';');
}

QString TranslateMsdasql(const std::vector<ConnPair>& pairs)
{
    bool integrated = false;
    const Pairs others = AdoPairsForOdbc(pairs, &integrated);
    const ConnPair* extended = FindLast(pairs, u"extended properties");
    if (!extended)
        return JoinPairs(others, ConnSyntax::Odbc);
    try {
        ParseOdbc(extended->value);
        return OverrideOdbc(extended->value, others, integrated);
    } catch (const EConnectionString& e) {
        throw EConnectionString(QStringLiteral("In the value of \"%1\" (position %2): %3")
                                    .arg(extended->key, Position(extended->valuePos), e.Message()));
    }
}

// --- SQL Server providers -----------------------------------------------------------------------------

enum class Slot {
    Server, Database, User, Password, Integrated, ServerSpn, App, Workstation, Language, Encrypt, TrustCertificate,
    CertificateName
};

std::optional<Slot> SqlServerSlot(const QString& key)
{
    static const std::pair<const char16_t*, Slot> table[] = {
        {u"data source", Slot::Server},
        {u"server", Slot::Server},
        {u"address", Slot::Server},
        {u"addr", Slot::Server},
        {u"network address", Slot::Server},
        {u"initial catalog", Slot::Database},
        {u"database", Slot::Database},
        {u"user id", Slot::User},
        {u"uid", Slot::User},
        {u"user", Slot::User},
        {u"password", Slot::Password},
        {u"pwd", Slot::Password},
        {u"integrated security", Slot::Integrated},
        {u"trusted_connection", Slot::Integrated},
        {u"serverspn", Slot::ServerSpn},
        {u"server spn", Slot::ServerSpn},
        {u"application name", Slot::App},
        {u"app", Slot::App},
        {u"workstation id", Slot::Workstation},
        {u"wsid", Slot::Workstation},
        {u"current language", Slot::Language},
        {u"language", Slot::Language},
        {u"encrypt", Slot::Encrypt},
        {u"use encryption for data", Slot::Encrypt},
        {u"trustservercertificate", Slot::TrustCertificate},
        {u"trust server certificate", Slot::TrustCertificate},
        {u"hostnameincertificate", Slot::CertificateName},
        {u"host name in certificate", Slot::CertificateName},
    };
    const QString k = NormalizedKey(key);
    for (const auto& [name, slot] : table)
        if (k == QStringView(name))
            return slot;
    // Everything else (Persist Security Info, Connect Timeout: the program sets its own, Auto Translate,
    // Packet Size, ...) has no use here.
    return std::nullopt;
}

EConnectionString InvalidValue(const ConnPair& pair, const QString& expected)
{
    return EConnectionString(QStringLiteral("Invalid value \"%1\" for \"%2\" at position %3: expected %4.")
                                 .arg(Shown(pair.value), pair.key, Position(pair.valuePos), expected));
}

} // namespace

bool ParseYesNo(const ConnPair& pair, bool allowSspi)
{
    const QString v = pair.value.trimmed().toLower();
    if (v == u"true" || v == u"yes" || (allowSspi && v == u"sspi"))
        return true;
    if (v == u"false" || v == u"no")
        return false;
    throw InvalidValue(pair, allowSspi ? QStringLiteral("SSPI, true or false") : QStringLiteral("yes or no"));
}

Encryption ParseEncryption(const ConnPair& pair)
{
    const QString v = pair.value.trimmed().toLower();
    if (v == u"yes" || v == u"true" || v == u"mandatory")
        return Encryption::On;
    if (v == u"no" || v == u"false" || v == u"optional")
        return Encryption::Off;
    if (v == u"strict")
        return Encryption::Strict;
    throw InvalidValue(pair, QStringLiteral("yes, no or strict"));
}

namespace {

struct ServerAddress {
    QString host = kLocalHost;
    QString instance;
    int port = 0;
};

// Data Source forms: host, host,port, tcp:host,port, host\instance, host\instance,port; "(local)" and
// "." are this machine.
ServerAddress ParseDataSource(const ConnPair* pair)
{
    ServerAddress address;
    if (!pair)
        return address;
    QString v = pair->value.trimmed();
    static const QRegularExpression otherProtocol(QStringLiteral("^(np|lpc|via|admin)\\s*:"),
                                                  QRegularExpression::CaseInsensitiveOption);
    if (v.startsWith(u"tcp:", Qt::CaseInsensitive)) {
        v = v.mid(4).trimmed();
    } else if (otherProtocol.match(v).hasMatch()) {
        throw EConnectionString(QStringLiteral("The server \"%1\" of \"%2\" at position %3 names a protocol other "
                                               "than TCP/IP, which is not supported; give host, host,port or "
                                               "host\\instance.")
                                    .arg(Shown(v), pair->key, Position(pair->valuePos)));
    }
    if (v.startsWith(u"(localdb)", Qt::CaseInsensitive))
        throw EConnectionString(QStringLiteral("The server \"%1\" of \"%2\" at position %3 is a LocalDB instance; "
                                               "LocalDB is not available on this system.")
                                    .arg(Shown(v), pair->key, Position(pair->valuePos)));

    const qsizetype comma = v.lastIndexOf(u',');
    if (comma >= 0) {
        const QString portText = v.mid(comma + 1).trimmed();
        bool ok = false;
        const int port = portText.toInt(&ok);
        if (!ok || port < 1 || port > 65535)
            throw EConnectionString(QStringLiteral("Invalid port \"%1\" in \"%2\" at position %3.")
                                        .arg(Shown(portText), pair->key, Position(pair->valuePos)));
        address.port = port;
        v = v.left(comma).trimmed();
    }
    const qsizetype backslash = v.indexOf(u'\\');
    if (backslash >= 0) {
        address.instance = v.mid(backslash + 1).trimmed();
        v = v.left(backslash).trimmed();
    }
    if (!v.isEmpty() && v != u"." && v.compare(u"(local)", Qt::CaseInsensitive) != 0)
        address.host = v;
    return address;
}

QString ChooseSqlServerDriver(const DriverList& drivers)
{
    if (!drivers)
        return QString::fromUtf16(kFreeTdsDriver);
    const QStringList installed = drivers();
    for (const char16_t* wanted : {kMsOdbcDriver18, kMsOdbcDriver17, kFreeTdsDriver, kWindowsSqlServerDriver})
        if (installed.contains(QString::fromUtf16(wanted), Qt::CaseInsensitive))
            return QString::fromUtf16(wanted);
    throw EConnectionString(QStringLiteral("No ODBC driver for SQL Server is installed (looked for \"%1\", \"%2\", "
                                           "\"%3\" and \"%4\").")
                                .arg(QString::fromUtf16(kMsOdbcDriver18), QString::fromUtf16(kMsOdbcDriver17),
                                     QString::fromUtf16(kFreeTdsDriver), QString::fromUtf16(kWindowsSqlServerDriver)));
}

QString TranslateSqlServer(const std::vector<ConnPair>& pairs, const QString& provider, const DriverList& drivers)
{
    const ConnPair* server = nullptr;
    QString database, user, app, workstation, language, certificateName, serverSpn;
    std::optional<QString> password;
    bool integrated = false;
    std::optional<Encryption> encryption;
    std::optional<bool> trustCertificate;

    // In order, so that of repeated keywords (and synonyms) the last counts.
    for (const ConnPair& pair : pairs) {
        const std::optional<Slot> slot = SqlServerSlot(pair.key);
        if (!slot)
            continue;
        switch (*slot) {
        case Slot::Server: server = &pair; break;
        case Slot::Database: database = pair.value; break;
        case Slot::User: user = pair.value; break;
        case Slot::Password: password = pair.value; break;
        case Slot::Integrated:
            integrated = ParseYesNo(pair, NormalizedKey(pair.key) == u"integrated security");
            break;
        case Slot::ServerSpn: serverSpn = pair.value.trimmed(); break;
        case Slot::App: app = pair.value; break;
        case Slot::Workstation: workstation = pair.value; break;
        case Slot::Language: language = pair.value; break;
        case Slot::Encrypt: encryption = ParseEncryption(pair); break;
        case Slot::TrustCertificate: trustCertificate = ParseYesNo(pair); break;
        case Slot::CertificateName: certificateName = pair.value.trimmed(); break;
        }
    }

    const ServerAddress address = ParseDataSource(server);
    const QString driver = ChooseSqlServerDriver(drivers);
    const bool freeTds = driver == QStringView(kFreeTdsDriver);
    const bool windowsOwn = driver == QStringView(kWindowsSqlServerDriver);

    Pairs out;
    QString serverValue = address.host;
    if (!address.instance.isEmpty() && address.port == 0)
        serverValue += u'\\' + address.instance; // the driver asks the server's browser service for the port
    if (freeTds) {
        out.emplace_back(QStringLiteral("Server"), serverValue);
        // FreeTDS has no default port with Server=; a port given wins over an instance name.
        if (address.port != 0 || address.instance.isEmpty())
            out.emplace_back(QStringLiteral("Port"),
                             QString::number(address.port != 0 ? address.port : kSqlServerDefaultPort));
    } else {
        if (address.port != 0)
            serverValue += u',' + QString::number(address.port);
        else if (address.instance.isEmpty())
            serverValue += u',' + QString::number(kSqlServerDefaultPort);
        out.emplace_back(QStringLiteral("Server"), serverValue);
        // Windows's own driver takes "host,port" over TCP/IP only when told so.
        if (windowsOwn && serverValue.contains(u','))
            out.emplace_back(QStringLiteral("Network"), QStringLiteral("DBMSSOCN"));
    }
    if (!database.isEmpty())
        out.emplace_back(QStringLiteral("Database"), database);
    if (integrated) {
        // As with the OLE DB providers, integrated security makes a user name and password irrelevant:
        // neither goes to the driver. Both drivers then log in with the user's Kerberos ticket (FreeTDS
        // whenever it has no user name).
        out.emplace_back(QStringLiteral("Trusted_Connection"), QStringLiteral("Yes"));
    } else {
        if (!user.isEmpty())
            out.emplace_back(QStringLiteral("UID"), user);
        if (password)
            out.emplace_back(QStringLiteral("PWD"), *password);
    }
    // The service principal the ticket is asked for, instead of the one both drivers make from the server's
    // name and port; both take it under this keyword.
    if (!serverSpn.isEmpty())
        out.emplace_back(QStringLiteral("ServerSPN"), serverSpn);
    if (!app.isEmpty())
        out.emplace_back(QStringLiteral("APP"), app);
    if (!workstation.isEmpty())
        out.emplace_back(QStringLiteral("WSID"), workstation);
    if (!language.isEmpty())
        out.emplace_back(QStringLiteral("Language"), language);

    // The providers' own default: only the newest encrypts unless told otherwise. The certificate is
    // checked unless the string trusts it; for FreeTDS the data-access layer sees to the check when it
    // connects (FreeTdsEncryption.h), so both drivers get Microsoft's keywords.
    const Encryption effective =
        encryption.value_or(provider == u"msoledbsql19" ? Encryption::On : Encryption::Off);
    if (effective == Encryption::Strict && freeTds)
        throw EConnectionString(QStringLiteral("Strict encryption is not supported by the FreeTDS driver."));
    if (effective == Encryption::Strict && driver != QStringView(kMsOdbcDriver18))
        throw EConnectionString(QStringLiteral("Strict encryption needs \"%1\".").arg(QString::fromUtf16(kMsOdbcDriver18)));
    const bool checked = effective != Encryption::Off && !trustCertificate.value_or(false);
    if (checked && !certificateName.isEmpty() && (driver == QStringView(kMsOdbcDriver17) || windowsOwn))
        throw EConnectionString(QStringLiteral("HostNameInCertificate needs \"%1\".").arg(QString::fromUtf16(kMsOdbcDriver18)));
    // FreeTDS is told only when encryption is on; it takes no other keyword of these.
    if (!freeTds || effective != Encryption::Off) {
        out.emplace_back(QStringLiteral("Encrypt"), effective == Encryption::On       ? QStringLiteral("yes")
                                                    : effective == Encryption::Strict ? QStringLiteral("strict")
                                                                                      : QStringLiteral("no"));
        // Windows's own driver knows no TrustServerCertificate: with Encrypt=yes it checks the certificate
        // all the same, which is more than the string asked for and never less.
        if (trustCertificate && !windowsOwn)
            out.emplace_back(QStringLiteral("TrustServerCertificate"),
                             *trustCertificate ? QStringLiteral("yes") : QStringLiteral("no"));
        if (checked && !certificateName.isEmpty())
            out.emplace_back(QStringLiteral("HostNameInCertificate"), certificateName);
    }
    if (freeTds) {
        // FreeTDS 1.3 falls back from "tds version = auto" slowly enough to outlast the login time-out.
        out.emplace_back(QStringLiteral("TDS_Version"), QStringLiteral("7.4"));
        out.emplace_back(QStringLiteral("ClientCharset"), QStringLiteral("UTF-8"));
    }
    return QStringLiteral("Driver={%1};").arg(driver) + JoinPairs(out, ConnSyntax::Odbc);
}

// --- dispatch -------------------------------------------------------------------------------------------

QString ProviderName(const QString& value)
{
    static const QRegularExpression version(QStringLiteral("\\.\\d+$"));
    return value.trimmed().remove(version).toLower();
}

QString TranslateAdo(const std::vector<ConnPair>& pairs, const ConnPair& provider, const DriverList& drivers)
{
    const QString name = ProviderName(provider.value);
    if (name.isEmpty())
        throw EConnectionString(QStringLiteral("The keyword \"%1\" at position %2 has no value.")
                                    .arg(provider.key, Position(provider.keyPos)));
    static const QStringList sqlServer = {QStringLiteral("sqloledb"),   QStringLiteral("sqlncli"),
                                          QStringLiteral("sqlncli10"),  QStringLiteral("sqlncli11"),
                                          QStringLiteral("msoledbsql"), QStringLiteral("msoledbsql19")};
    if (sqlServer.contains(name))
        return TranslateSqlServer(pairs, name, drivers);
    if (name == u"msdasql")
        return TranslateMsdasql(pairs);
    throw EConnectionString(QStringLiteral("Unsupported provider \"%1\". Supported are the SQL Server providers "
                                           "(SQLOLEDB, SQLNCLI, SQLNCLI10, SQLNCLI11, MSOLEDBSQL, MSOLEDBSQL19) and "
                                           "MSDASQL.")
                                .arg(Shown(provider.value.trimmed())));
}

QString TranslateFile(const QString& path, const std::vector<ConnPair>& extras, const DriverList& drivers, int depth)
{
    const DataLink link = ReadDataLinkFile(path);
    if (link.kind == DataLinkKind::FileDsn) {
        bool integrated = false;
        const Pairs overrides = AdoPairsForOdbc(extras, &integrated);
        return OverrideOdbc(link.text, overrides, integrated);
    }

    QString text = link.text;
    if (!extras.empty()) {
        Pairs more;
        for (const ConnPair& pair : extras)
            more.emplace_back(pair.key, pair.value);
        text += u';' + JoinPairs(more, ConnSyntax::Ado);
    }
    try {
        return Translate(text, drivers, depth + 1);
    } catch (const EConnectionString& e) {
        // An error that already names a file (a data link file this one refers to) is passed on as it is.
        if (e.Message().startsWith(u"In the data link file") || e.Message().startsWith(u"The data link file") ||
            e.Message().startsWith(u"The file DSN") || e.Message().startsWith(u"Data link files refer"))
            throw;
        throw EConnectionString(QStringLiteral("In the data link file \"%1\", line %2: %3")
                                    .arg(QDir::toNativeSeparators(link.path), QString::number(link.line), e.Message()));
    }
}

QString Translate(const QString& text, const DriverList& drivers, int depth)
{
    if (depth > kMaxDataLinkNesting)
        throw EConnectionString(QStringLiteral("Data link files refer to further data link files more than %1 levels deep.")
                                    .arg(kMaxDataLinkNesting));
    if (text.trimmed().isEmpty())
        return text;
    if (const std::optional<QString> path = FileNamePrefixPath(text))
        return TranslateFile(*path, {}, drivers, depth);

    const ParsedConnString parsed = ParseConnectionString(text);
    if (parsed.syntax == ConnSyntax::Odbc)
        return text;
    const ConnPair* file = FindLast(parsed.pairs, u"file name");
    const ConnPair* provider = FindLast(parsed.pairs, u"provider");
    if (file && provider)
        throw EConnectionString(QStringLiteral("\"%1\" (position %2) and \"%3\" (position %4) cannot both be given: the "
                                               "data link file names the provider.")
                                    .arg(provider->key, Position(provider->keyPos), file->key, Position(file->keyPos)));
    if (file) {
        std::vector<ConnPair> extras;
        for (const ConnPair& pair : parsed.pairs)
            if (NormalizedKey(pair.key) != u"file name")
                extras.push_back(pair);
        return TranslateFile(file->value, extras, drivers, depth);
    }
    if (!provider) // ADO quoting but no provider: as in ADO, that is the provider for ODBC, unchanged
        return text;
    return TranslateAdo(parsed.pairs, *provider, drivers);
}

} // namespace

QString ToOdbcConnectionString(const QString& text, const DriverList& installedDrivers)
{
    return Translate(text, installedDrivers, 0);
}

QString WithDatabase(const QString& odbcString, const QString& database)
{
    QStringList kept;
    for (const ConnPair& pair : ParseOdbc(odbcString)) {
        const QString key = NormalizedKey(pair.key);
        if (key == u"database" || key == u"db")
            continue;
        kept << odbcString.mid(pair.keyPos, pair.valuePos + pair.valueLength - pair.keyPos);
    }
    kept << QStringLiteral("Database=") + QuoteOdbcValue(database);
    return kept.join(u';');
}
