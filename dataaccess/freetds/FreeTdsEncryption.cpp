#include "FreeTdsEncryption.h"

#include "ConnectionString.h"
#include "TdsTlsProbe.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <odbcinst.h>

namespace {

constexpr int kSqlServerDefaultPort = 1433;

QString& TrustedCertificates()
{
    static QString trusted = QStringLiteral("system");
    return trusted;
}

const QString kTrustHint = QStringLiteral(
    " Důvěřujete-li serveru, přidejte jeho certifikační autoritu do úložiště certifikátů systému "
    "(update-ca-certificates), nebo uveďte TrustServerCertificate=True: spojení bude šifrované, ale server "
    "nebude ověřen.");
const QString kNotSent = QStringLiteral(" Přihlašovací údaje nebyly odeslány.");

bool IsFreeTdsLibrary(const QString& path)
{
    const QString file = QFileInfo(path.trimmed()).fileName();
    return file.startsWith(QLatin1String("libtdsodbc"), Qt::CaseInsensitive) ||
           file.startsWith(QLatin1String("tdsodbc"), Qt::CaseInsensitive);
}

// FreeTDS by its usual name, by its library, or registered under another name (a "SQL Server" of its own,
// so that strings written for Windows find a driver): Encrypt means nothing to it in every case.
bool IsFreeTdsDriver(const QString& driver)
{
    const QString d = driver.trimmed();
    if (d.isEmpty())
        return false;
    if (d.compare(QLatin1String("FreeTDS"), Qt::CaseInsensitive) == 0 || IsFreeTdsLibrary(d))
        return true;
    const QString library = OdbcDriverLibrary(d);
    return !library.isEmpty() && IsFreeTdsLibrary(library);
}

// The driver a data source names (DSN= in odbc.ini, FILEDSN= in its file), as a name or a library path;
// empty when it cannot be told.
QString DataSourceDriver(const std::vector<ConnPair>& pairs)
{
    if (const ConnPair* dsn = FindFirst(pairs, u"dsn")) {
        SQLWCHAR driver[1024] = {};
        auto w = [](const QString& text) { return reinterpret_cast<LPCWSTR>(text.utf16()); };
        const QString name = dsn->value.trimmed(), key = QStringLiteral("Driver"), none, file = QStringLiteral("odbc.ini");
        const int n = SQLGetPrivateProfileStringW(w(name), w(key), w(none), driver, int(std::size(driver)), w(file));
        return n > 0 ? FromSqlW(driver, std::min<qsizetype>(n, qsizetype(std::size(driver)) - 1)) : QString();
    }
    if (const ConnPair* file = FindFirst(pairs, u"filedsn")) {
        try {
            const std::vector<ConnPair> keys = ParseOdbc(ReadDataLinkFile(file->value.trimmed()).text);
            if (const ConnPair* driver = FindFirst(keys, u"driver"))
                return driver->value;
        } catch (const EConnectionString&) {
            // The driver manager reports an unreadable file itself.
        }
    }
    return {};
}

// What FreeTDS would do with Server= and Port=, in the order it reads them: the first Server counts;
// "host\instance" names an instance, "host,port" a port; a Port keyword sets the port when it comes.
struct Address {
    QString host;
    QString instance;
    int port = 0;
};

Address ReadAddress(const std::vector<ConnPair>& pairs)
{
    Address a;
    bool haveServer = false;
    for (const ConnPair& pair : pairs) {
        const QString key = NormalizedKey(pair.key);
        if (key == u"server" && !haveServer) {
            haveServer = true;
            QString v = pair.value.trimmed();
            if (const qsizetype slash = v.indexOf(u'\\'); slash >= 0) {
                a.instance = v.mid(slash + 1).trimmed();
                v = v.left(slash);
            } else if (const qsizetype comma = v.indexOf(u','); comma >= 0) {
                if (const int port = v.mid(comma + 1).trimmed().toInt(); port > 0)
                    a.port = port;
                v = v.left(comma);
            }
            a.host = v.trimmed();
        } else if (key == u"port") {
            if (const int port = pair.value.trimmed().toInt(); port > 0)
                a.port = port;
        }
    }
    return a;
}

// Values for freetds.conf, which has no quoting: ';' and '#' start a comment, '=' ends a keyword, blanks
// are collapsed and lines end at 255 characters. Only plain names and paths are written.
bool PlainName(const QString& value)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._:$-]{1,200}$"));
    return plain.match(value).hasMatch();
}

bool PlainPath(const QString& value)
{
    static const QRegularExpression plain(QStringLiteral("^[^\\s;#=]{1,200}$"));
    return plain.match(value).hasMatch();
}

// The [global] sections of the user's freetds.conf files, in the order the driver reads them for a server
// that none of them names (FreeTdsConfigFiles()). Later ones override earlier ones, in the driver as here.
QByteArray UserGlobalSections()
{
    QByteArray out;
    for (const QString& path : FreeTdsConfigFiles()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        bool inGlobal = false;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QByteArray t = line.trimmed();
            if (t.startsWith('[')) {
                QByteArray name = t.mid(1, t.indexOf(']') - 1).simplified().toLower();
                inGlobal = name == "global";
            }
            if (inGlobal)
                out += line + '\n';
        }
    }
    return out;
}

QString Names(const QStringList& names)
{
    QStringList shown = names.mid(0, 4);
    if (names.size() > shown.size())
        shown << QStringLiteral("…");
    return shown.join(QStringLiteral(", "));
}

QString CauseText(const TlsProbeResult& r, const FreeTdsConnect& connect)
{
    // A connection whose certificate the driver did not check cannot have failed on it.
    const bool aboutTheCertificate = r.cause == TlsProbeResult::Untrusted || r.cause == TlsProbeResult::Expired ||
                                     r.cause == TlsProbeResult::NotYetValid || r.cause == TlsProbeResult::WrongHost;
    if (aboutTheCertificate && connect.certificateName.isEmpty())
        return {};
    const QLocale czech(QLocale::Czech, QLocale::CzechRepublic);
    auto when = [&](const QDateTime& t) { return czech.toString(t.toLocalTime(), QStringLiteral("d. M. yyyy H:mm")); };
    switch (r.cause) {
    case TlsProbeResult::NoEncryption:
        return QStringLiteral("Server %1 nepodporuje šifrování, které připojovací řetězec vyžaduje.").arg(connect.host) + kNotSent;
    case TlsProbeResult::HandshakeCut:
        return QStringLiteral("Server %1 ukončil spojení během navazování šifrování.").arg(connect.host) + kNotSent;
    case TlsProbeResult::Untrusted:
        return QStringLiteral("Certifikát serveru %1 není důvěryhodný: nevydala ho žádná certifikační autorita, "
                              "které tento počítač důvěřuje.").arg(connect.host) + kNotSent + kTrustHint;
    case TlsProbeResult::Expired:
        return QStringLiteral("Certifikát serveru %1 vypršel %2.").arg(connect.host, when(r.expiry)) + kNotSent + kTrustHint;
    case TlsProbeResult::NotYetValid:
        return QStringLiteral("Certifikát serveru %1 platí až od %2.").arg(connect.host, when(r.activation)) + kNotSent +
               kTrustHint;
    case TlsProbeResult::WrongHost:
        return QStringLiteral("Certifikát serveru nepatří jménu %1, je vydán pro: %2.")
                   .arg(connect.certificateName, Names(r.names)) + kNotSent + kTrustHint;
    case TlsProbeResult::Unknown:
        break;
    }
    return {};
}

} // namespace

bool IsForFreeTds(const std::vector<ConnPair>& pairs)
{
    const ConnPair* driver = FindFirst(pairs, u"driver");
    return IsFreeTdsDriver(driver ? driver->value : DataSourceDriver(pairs));
}

std::optional<FreeTdsConnect> PrepareFreeTdsConnect(const QString& odbcString)
{
    const std::vector<ConnPair> pairs = ParseOdbc(odbcString);
    const ConnPair* encrypt = FindFirst(pairs, u"encrypt");
    if (!encrypt || !IsForFreeTds(pairs))
        return std::nullopt;
    const Encryption level = ParseEncryption(*encrypt);
    if (level == Encryption::Off)
        return std::nullopt;
    if (level == Encryption::Strict)
        throw EConnectionString(QStringLiteral("Ovladač FreeTDS neumí přísné šifrování (Encrypt=strict, TDS 8.0)."));
    const ConnPair* trustPair = FindFirst(pairs, u"trustservercertificate");
    const bool trust = trustPair && ParseYesNo(*trustPair);

    // Every pair as written but those of the server and of encryption, which are set anew.
    const bool check = !trust;
    auto keep = [&](const QString& key) {
        if (key == u"encryption" || key == u"encrypt" || key == u"trustservercertificate" ||
            key == u"hostnameincertificate")
            return false;
        return !check || (key != u"server" && key != u"port");
    };
    QStringList kept;
    for (const ConnPair& pair : pairs)
        if (keep(NormalizedKey(pair.key)))
            kept << odbcString.mid(pair.keyPos, pair.valuePos + pair.valueLength - pair.keyPos);

    const Address address = ReadAddress(pairs);
    FreeTdsConnect connect;
    connect.host = address.host;
    connect.port = address.instance.isEmpty() && address.port == 0 ? kSqlServerDefaultPort : address.port;
    if (!check) {
        kept << QStringLiteral("Encryption=require");
        connect.connectionString = kept.join(u';');
        return connect;
    }

    if (FindFirst(pairs, u"dsn") || FindFirst(pairs, u"filedsn") || FindFirst(pairs, u"servername") ||
        address.host.isEmpty())
        throw EConnectionString(QStringLiteral(
            "Ovladač FreeTDS ověří certifikát serveru jen u řetězce, který server uvádí přímo (Server=, Port=), "
            "ne přes DSN nebo Servername. Uveďte Server=, nebo TrustServerCertificate=yes: spojení bude šifrované, "
            "ale server nebude ověřen."));
    if (const ConnPair* name = FindFirst(pairs, u"hostnameincertificate");
        name && !name->value.trimmed().isEmpty() && name->value.trimmed().compare(address.host, Qt::CaseInsensitive) != 0)
        throw EConnectionString(
            QStringLiteral("Ovladač FreeTDS ověřuje certifikát jen proti jménu serveru, ke kterému se připojuje (%1), "
                           "ne proti HostNameInCertificate=%2. Uveďte jako server jméno z certifikátu, nebo "
                           "TrustServerCertificate=yes: spojení bude šifrované, ale server nebude ověřen.")
                .arg(address.host, name->value.trimmed()));
    const QString& trusted = TrustedCertificates();
    if (!PlainName(address.host) || address.host.compare(QLatin1String("global"), Qt::CaseInsensitive) == 0 ||
        (!address.instance.isEmpty() && !PlainName(address.instance)) || !PlainPath(trusted))
        throw EConnectionString(
            QStringLiteral("Jméno serveru „%1“ nelze ovladači FreeTDS předat k ověření certifikátu. Uveďte server "
                           "jménem nebo adresou, nebo TrustServerCertificate=yes: spojení bude šifrované, ale server "
                           "nebude ověřen.").arg(address.host));

    // The section is named after the host: the driver sends its name in the login, as with Server=.
    QByteArray section = '[' + address.host.toUtf8() + "]\n\thost = " + address.host.toUtf8() + '\n';
    if (address.port != 0 || address.instance.isEmpty())
        section += "\tport = " + QByteArray::number(connect.port) + '\n';
    else
        section += "\tinstance = " + address.instance.toUtf8() + '\n';
    section += "\tencryption = require\n\tca file = " + trusted.toUtf8() + "\n\tcheck certificate hostname = yes\n";
    connect.configuration = UserGlobalSections() + section;
    kept.insert(std::min<qsizetype>(1, kept.size()), QStringLiteral("Servername=") + address.host);
    kept << QStringLiteral("Encryption=require");
    connect.connectionString = kept.join(u';');
    connect.certificateName = address.host;
    return connect;
}

void NameFreeTdsEncryptionFailure(const FreeTdsConnect& connect, const EDatabaseError& error,
                                  std::chrono::steady_clock::time_point deadline)
{
    // 20002 "Adaptive Server connection failed", 20017 "Unexpected EOF from the server": the driver's words
    // for a handshake that did not complete. A server's own answer (a failed login) is shown as it is.
    if ((!error.HasNative(20002) && !error.HasNative(20017)) || connect.port == 0)
        return;
    const TlsProbeResult result =
        ProbeTdsTls(connect.host, connect.port, TrustedCertificates(), connect.certificateName, deadline);
    const QString text = CauseText(result, connect);
    if (text.isEmpty())
        return;
    std::vector<OdbcDiagnostic> diagnostics = error.Diagnostics();
    diagnostics.insert(diagnostics.begin(), OdbcDiagnostic{QStringLiteral("08001"), 0, text});
    throw EDatabaseError(text + QLatin1Char('\n') + error.Message(), std::move(diagnostics));
}

void TrustCertificatesForTesting(const QString& caFile)
{
    TrustedCertificates() = caFile.isEmpty() ? QStringLiteral("system") : caFile;
}
