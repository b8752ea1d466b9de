#include "FreeTdsKerberos.h"

#include "ConnectionString.h"
#include "FreeTdsEncryption.h"
#include "KerberosProbe.h"

#include <QLocale>

#include <odbcinst.h>

#include <map>

namespace {

const QString kNotSent = QStringLiteral(" Přihlašovací údaje nebyly odeslány.");
const QString kFailed = QStringLiteral("Přihlášení ověřením systému Windows (Kerberos) se nezdařilo: ");

// The driver's words for a login that did not get as far as the server's answer, and the server's for a
// ticket it does not accept.
constexpr SQLINTEGER kConnectionFailed = 20002;
constexpr SQLINTEGER kUntrustedDomain = 18452;

// FreeTDS's booleans (src/tds/config.c); anything else is false.
bool FreeTdsTrue(const QString& value)
{
    const QString v = value.trimmed();
    for (const char* yes : {"yes", "on", "true"})
        if (v.compare(QLatin1String(yes), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// The keywords the login depends on, as the driver sees them: a data source's first, then the string's.
// Of the string's, the first Server counts and the last of every other keyword, as in the driver.
using Keywords = std::map<QString, QString>;

const char* const kKeys[] = {"server", "servername", "port", "uid", "trusted_connection", "serverspn", "realm"};

void TakeFrom(const std::vector<ConnPair>& pairs, Keywords& into)
{
    bool haveServer = false;
    for (const ConnPair& pair : pairs) {
        const QString key = NormalizedKey(pair.key);
        if (key == u"server") {
            // "host,port" sets the port when the driver reads it: a Port= before it no longer counts.
            if (!haveServer) {
                into[key] = pair.value;
                if (!pair.value.contains(u'\\') && pair.value.contains(u','))
                    into.erase(QStringLiteral("port"));
            }
            haveServer = true;
        } else if (std::find(std::begin(kKeys), std::end(kKeys), key.toStdString()) != std::end(kKeys)) {
            into[key] = pair.value;
        }
    }
}

Keywords DataSourceKeywords(const std::vector<ConnPair>& pairs)
{
    Keywords keywords;
    if (const ConnPair* dsn = FindFirst(pairs, u"dsn")) {
        auto w = [](const QString& text) { return reinterpret_cast<LPCWSTR>(text.utf16()); };
        const QString name = dsn->value.trimmed(), none, file = QStringLiteral("odbc.ini");
        for (const char* key : kKeys) {
            SQLWCHAR value[1024] = {};
            const QString k = QString::fromLatin1(key);
            const int n = SQLGetPrivateProfileStringW(w(name), w(k), w(none), value, int(std::size(value)), w(file));
            if (n > 0)
                keywords[k] = FromSqlW(value, std::min<qsizetype>(n, qsizetype(std::size(value)) - 1));
        }
    } else if (const ConnPair* file = FindFirst(pairs, u"filedsn")) {
        try {
            TakeFrom(ParseOdbc(ReadDataLinkFile(file->value.trimmed()).text), keywords);
        } catch (const EConnectionString&) {
            // The driver manager reports an unreadable file itself.
        }
    }
    return keywords;
}

QString When(const QDateTime& t)
{
    const QLocale czech(QLocale::Czech, QLocale::CzechRepublic);
    return czech.toString(t.toLocalTime(), QStringLiteral("d. M. yyyy H:mm"));
}

QString Refused(const FreeTdsKerberosLogin& login, const KerberosProbeResult& r)
{
    const QString service = r.servicePrincipal.isEmpty()
                                ? QString()
                                : QStringLiteral(" pro službu %1%2").arg(
                                      r.servicePrincipal,
                                      r.serviceRealm.isEmpty() ? QString() : QStringLiteral(" (sféra %1)").arg(r.serviceRealm));
    return QStringLiteral("Server %1 nepřijal lístek Kerberos%2. Správce ověří, že je toto SPN zaregistrováno u účtu, "
                          "pod kterým server běží, a že server má jeho klíč; je-li server zaregistrován pod jiným "
                          "jménem, uveďte je v připojovacím řetězci jako ServerSPN=.")
        .arg(login.host.isEmpty() ? QStringLiteral("SQL Serveru") : login.host, service);
}

QString CauseText(const FreeTdsKerberosLogin& login, const KerberosProbeResult& r)
{
    const QString realm = r.realm.isEmpty() ? QStringLiteral("SFÉRA") : r.realm;
    switch (r.cause) {
    case KerberosProbeResult::NoTicket:
        return kFailed + QStringLiteral("nemáte lístek Kerberos. Přihlaste se příkazem kinit jméno@%1, nebo "
                                        "přihlášením do domény na ploše.").arg(realm) + kNotSent;
    case KerberosProbeResult::Expired: {
        const QString who = r.client.isEmpty() ? QStringLiteral("jméno@") + realm : r.client;
        return kFailed + QStringLiteral("platnost vašeho lístku Kerberos%1 skončila%2. Přihlaste se znovu příkazem "
                                        "kinit %3, nebo znovu přihlášením do domény na ploše.")
                             .arg(r.client.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(r.client),
                                  r.expiry.isValid() ? u' ' + When(r.expiry) : QString(), who) + kNotSent;
    }
    case KerberosProbeResult::NoServicePrincipal: {
        const QString serviceRealm = r.serviceRealm.isEmpty() ? realm : r.serviceRealm;
        if (!login.servicePrincipal.isEmpty())
            return kFailed + QStringLiteral("sféra %1 nezná službu %2, kterou uvádí ServerSPN= připojovacího řetězce. "
                                            "Uveďte v ServerSPN= jméno, pod kterým je server %3 zaregistrován, nebo "
                                            "ServerSPN= vynechte.")
                                 .arg(serviceRealm, r.servicePrincipal, login.host) + kNotSent;
        return kFailed + QStringLiteral("sféra %1 nezná službu %2 serveru %3. Správce domény ji musí zaregistrovat "
                                        "(SPN) u účtu, pod kterým server běží; je-li server zaregistrován pod "
                                        "jiným jménem, uveďte je v připojovacím řetězci jako ServerSPN=.")
                             .arg(serviceRealm, r.servicePrincipal, login.host) + kNotSent;
    }
    case KerberosProbeResult::KdcUnreachable:
        return kFailed + QStringLiteral("nelze se spojit s žádným serverem Kerberos (KDC) sféry %1. Ověřte spojení "
                                        "se sítí domény a to, jaké servery KDC sféry uvádí krb5.conf.")
                             .arg(realm) + kNotSent;
    case KerberosProbeResult::TicketObtained:
        return Refused(login, r);
    case KerberosProbeResult::Unknown:
        break;
    }
    return {};
}

} // namespace

std::optional<FreeTdsKerberosLogin> FreeTdsKerberosLoginOf(const QString& odbcString)
{
    std::vector<ConnPair> pairs;
    try {
        pairs = ParseOdbc(odbcString);
    } catch (const EConnectionString&) {
        return std::nullopt;
    }
    if (!IsForFreeTds(pairs))
        return std::nullopt;
    Keywords keywords = DataSourceKeywords(pairs);
    Keywords own;
    TakeFrom(pairs, own);
    if (const auto server = own.find(QStringLiteral("server")); server != own.end() && !own.count(QStringLiteral("port")) &&
        !server->second.contains(u'\\') && server->second.contains(u','))
        keywords.erase(QStringLiteral("port"));
    for (const auto& [key, value] : own)
        keywords[key] = value;

    // Trusted_Connection empties the user name; without one the driver asks for a ticket.
    const auto value = [&](const char* key) {
        const auto found = keywords.find(QString::fromLatin1(key));
        return found == keywords.end() ? QString() : found->second;
    };
    if (!FreeTdsTrue(value("trusted_connection")) && !value("uid").isEmpty())
        return std::nullopt;

    FreeTdsKerberosLogin login;
    login.servicePrincipal = value("serverspn").trimmed();
    login.realm = value("realm").trimmed();
    // Server=host, host,port or host\instance (whose port the server's browser service tells); Port= sets it.
    // A Servername's host and port are in freetds.conf and stay unknown here.
    QString server = value("servername").isEmpty() ? value("server").trimmed() : QString();
    if (const qsizetype slash = server.indexOf(u'\\'); slash >= 0) {
        server = server.left(slash);
    } else if (const qsizetype comma = server.indexOf(u','); comma >= 0) {
        login.port = std::max(0, server.mid(comma + 1).trimmed().toInt());
        server = server.left(comma);
    }
    login.host = server.trimmed();
    if (const int port = value("port").trimmed().toInt(); port > 0 && !login.host.isEmpty())
        login.port = port;
    if (login.host.isEmpty())
        login.port = 0;
    return login;
}

void NameFreeTdsKerberosFailure(const QString& odbcString, const EDatabaseError& error,
                                std::chrono::steady_clock::time_point deadline)
{
    const bool refused = error.HasNative(kUntrustedDomain);
    if (!refused && !error.HasNative(kConnectionFailed))
        return;
    const std::optional<FreeTdsKerberosLogin> login = FreeTdsKerberosLoginOf(odbcString);
    if (!login)
        return;
    const KerberosProbeResult result =
        ProbeKerberos({login->host, login->port, login->servicePrincipal, login->realm}, deadline);
    const QString text = refused ? Refused(*login, result) : CauseText(*login, result);
    if (text.isEmpty())
        return;
    std::vector<OdbcDiagnostic> diagnostics = error.Diagnostics();
    diagnostics.insert(diagnostics.begin(), OdbcDiagnostic{refused ? QStringLiteral("28000") : QStringLiteral("08001"), 0, text});
    throw EDatabaseError(text + QLatin1Char('\n') + error.Message(), std::move(diagnostics));
}
