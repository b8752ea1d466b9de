// The tests' Kerberos realm (MIT Kerberos, scripts/test-servers/kdc.sh): principals, keytabs and
// credentials caches made at run time with the realm's own tools. Qt Core only.
//
// A test registered with dbdrop_server_test(... SERVERS kdc) (or dbdrop_discover_server_tests) finds
// the realm's server.env under $DBDROP_TEST_SERVERS/kdc, and KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME (a
// cache that does not exist: no ticket) and KRB5RCACHEDIR in its environment, so that neither the test nor
// the code under test ever reads /etc/krb5.conf or the user's own tickets.
//
//   const KerberosRealm realm = LoadKerberosRealm();          // available / error as in TestServers.h
//   KerberosFolder folder;                                    // keytabs and caches of this test
//   const QString keytab = folder.Path("tds.keytab");
//   AddSqlServerServices(realm, port, keytab);               // MSSQLSvc/127.0.0.1:port and .../localhost:port
//   ScopedCredentialsCache use(MakeCredentialsCache(realm, realm.user, realm.password, folder.Path("jana.cc")));
//   ... connect with Trusted_Connection=Yes ...
//
// Every function that runs a tool throws std::runtime_error with the tool's own message when it fails.
// A credentials cache is always a file that kinit wrote, or one that does not exist: never an empty file
// (libkrb5 1.20 can crash in gss_init_sec_context on a zero-byte cache).
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <stdexcept>
#include <string>

struct KerberosRealm {
    bool available = false;
    QString error;                 // why the realm is not available
    QString realm;                 // DBDROP.TEST
    QString domain;                // the Windows domain the tests map the realm to: DBDROP
    QString host;                  // 127.0.0.1
    int port = 0;                  // the KDC's, UDP and TCP
    QString krb5Config, kdcProfile;
    QString user, password, userKeytab;         // jana@REALM: has a login on the tests' TDS server
    QString otherUser, otherPassword, otherKeytab; // petr@REALM: has none
    QString kadminLocal, kinit, klist, kdestroy, kvno;
    QString folder;                // where the realm keeps its files
    QMap<QString, QString> values; // every line of server.env

    QString value(const QString& key) const { return values.value(key); }
    // "jana" for "jana@DBDROP.TEST"
    static QString ShortName(const QString& principal) { return principal.section(QLatin1Char('@'), 0, 0); }
    // The Windows login a principal of this realm maps to: DBDROP\jana
    QString WindowsLogin(const QString& principal) const { return domain + QLatin1Char('\\') + ShortName(principal); }
};

namespace kerberos_detail {

inline QMap<QString, QString> ReadEnvFile(const QString& path, QString& error)
{
    QMap<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2 (did the fixture \"kdc\" start?)").arg(path, file.errorString());
        return values;
    }
    for (QByteArray line : file.readAll().split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype eq = line.indexOf('=');
        if (line.isEmpty() || line.startsWith('#') || eq <= 0)
            continue;
        values.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    return values;
}

// Names and paths go into kadmin.local queries, which split at blanks: only plain characters pass.
inline void RequirePlain(const QString& text, const char* what)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._:@+,=-]+$"));
    if (!plain.match(text).hasMatch())
        throw std::runtime_error(std::string("Kerberos.h: ") + what + " with characters that kadmin.local would split: "
                                 + text.toStdString());
}

struct Result {
    int exitCode = -1;
    QString output; // stdout and stderr together
};

inline Result Run(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                  const QByteArray& input = {})
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    if (!process.waitForStarted(10000))
        throw std::runtime_error("cannot start " + program.toStdString() + ": " + process.errorString().toStdString());
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        throw std::runtime_error(program.toStdString() + " did not finish within 60 s");
    }
    Result result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromUtf8(process.readAll()).trimmed();
    return result;
}

} // namespace kerberos_detail

// Reads <folder>/server.env, by default $DBDROP_TEST_SERVERS/kdc/server.env. A realm that is not there
// comes back with available == false and the reason in error; nothing is thrown.
inline KerberosRealm LoadKerberosRealm(QString folder = {})
{
    KerberosRealm realm;
    if (folder.isEmpty()) {
        const QString root = qEnvironmentVariable("DBDROP_TEST_SERVERS");
        if (root.isEmpty()) {
            realm.error = QStringLiteral("DBDROP_TEST_SERVERS is not set: run the test through ctest");
            return realm;
        }
        folder = root + QStringLiteral("/kdc");
    }
    realm.values = kerberos_detail::ReadEnvFile(folder + QStringLiteral("/server.env"), realm.error);
    if (!realm.error.isEmpty())
        return realm;
    const auto v = [&](const char* key) { return realm.value(QString::fromLatin1(key)); };
    realm.realm = v("REALM");
    realm.domain = v("DOMAIN");
    realm.host = v("HOST");
    realm.port = v("PORT").toInt();
    realm.krb5Config = v("KRB5_CONFIG");
    realm.kdcProfile = v("KRB5_KDC_PROFILE");
    realm.user = v("USER");
    realm.password = v("PASSWORD");
    realm.userKeytab = v("USER_KEYTAB");
    realm.otherUser = v("OTHER_USER");
    realm.otherPassword = v("OTHER_PASSWORD");
    realm.otherKeytab = v("OTHER_KEYTAB");
    realm.kadminLocal = v("KADMIN_LOCAL");
    realm.kinit = v("KINIT");
    realm.klist = v("KLIST");
    realm.kdestroy = v("KDESTROY");
    realm.kvno = v("KVNO");
    realm.folder = v("DATA_DIR");
    if (realm.realm.isEmpty() || realm.port <= 0 || realm.krb5Config.isEmpty() || realm.kdcProfile.isEmpty()
        || realm.user.isEmpty() || realm.kadminLocal.isEmpty() || realm.kinit.isEmpty()) {
        realm.error = folder + QStringLiteral("/server.env lacks REALM, PORT, KRB5_CONFIG, KRB5_KDC_PROFILE, USER or the tools");
        return realm;
    }
    realm.available = true;
    return realm;
}

// The environment of the realm's tools: its files only, and the given cache (default: none at all).
inline QProcessEnvironment KerberosEnvironment(const KerberosRealm& realm, const QString& ccache = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KRB5_CONFIG"), realm.krb5Config);
    env.insert(QStringLiteral("KRB5_KDC_PROFILE"), realm.kdcProfile);
    env.insert(QStringLiteral("KRB5RCACHEDIR"), QFileInfo(realm.krb5Config).absolutePath());
    env.insert(QStringLiteral("KRB5CCNAME"), ccache.isEmpty() ? QStringLiteral("FILE:/nonexistent/dbdrop-no-ticket") : ccache);
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return env;
}

inline void RequireRealm(const KerberosRealm& realm)
{
    if (!realm.available)
        throw std::runtime_error("Kerberos realm is not available: " + realm.error.toStdString());
}

// One kadmin.local query against the realm's database; its output. Throws when kadmin.local fails.
inline QString KadminLocal(const KerberosRealm& realm, const QString& query, const QByteArray& input = {})
{
    RequireRealm(realm);
    const kerberos_detail::Result r = kerberos_detail::Run(
        realm.kadminLocal, {QStringLiteral("-r"), realm.realm, QStringLiteral("-q"), query}, KerberosEnvironment(realm),
        input);
    // kadmin.local exits 0 even when the query fails; its message says so.
    if (r.exitCode != 0 || r.output.contains(QStringLiteral(" while "))
        || r.output.contains(QStringLiteral("kadmin.local: ")))
        throw std::runtime_error("kadmin.local -q \"" + query.toStdString() + "\" failed: " + r.output.toStdString());
    return r.output;
}

inline bool PrincipalExists(const KerberosRealm& realm, const QString& principal)
{
    kerberos_detail::RequirePlain(principal, "a principal");
    try {
        return KadminLocal(realm, QStringLiteral("getprinc ") + principal).contains(QStringLiteral("Principal: "));
    } catch (const std::runtime_error&) {
        return false; // "Principal does not exist"
    }
}

// A new user principal with a password. maxLife (e.g. "5s", "10h") bounds its tickets' lifetime.
inline void AddUserPrincipal(const KerberosRealm& realm, const QString& principal, const QString& password,
                             const QString& maxLife = {})
{
    kerberos_detail::RequirePlain(principal, "a principal");
    QString query = QStringLiteral("addprinc ");
    if (!maxLife.isEmpty()) {
        kerberos_detail::RequirePlain(maxLife, "a lifetime");
        query += QStringLiteral("-maxlife ") + maxLife + QLatin1Char(' ');
    }
    const QByteArray pw = password.toUtf8() + '\n';
    KadminLocal(realm, query + principal, pw + pw);
}

// A service principal (e.g. "MSSQLSvc/127.0.0.1:1433") with a random key, its key appended to the keytab
// file. For a principal that exists already the key is made anew (its kvno goes up): tickets issued
// before no longer fit keytabs written before.
inline void AddServicePrincipal(const KerberosRealm& realm, const QString& principal, const QString& keytab)
{
    kerberos_detail::RequirePlain(principal, "a principal");
    kerberos_detail::RequirePlain(keytab, "a keytab path");
    if (!PrincipalExists(realm, principal))
        KadminLocal(realm, QStringLiteral("addprinc -randkey ") + principal);
    KadminLocal(realm, QStringLiteral("ktadd -k ") + keytab + QLatin1Char(' ') + principal);
}

// The names FreeTDS asks for when the connection string says Server=127.0.0.1 or Server=localhost.
inline QStringList SqlServerServices(int port)
{
    return {QStringLiteral("MSSQLSvc/127.0.0.1:%1").arg(port), QStringLiteral("MSSQLSvc/localhost:%1").arg(port)};
}

inline void AddSqlServerServices(const KerberosRealm& realm, int port, const QString& keytab)
{
    for (const QString& service : SqlServerServices(port))
        AddServicePrincipal(realm, service, keytab);
}

// A new credentials cache at path (a file that must not exist yet) with a TGT for the principal, by its
// password; lifetime as kinit -l takes it ("1s", "10m"), empty for the realm's default. Returns "FILE:path".
inline QString MakeCredentialsCache(const KerberosRealm& realm, const QString& principal, const QString& password,
                                    const QString& path, const QString& lifetime = {})
{
    RequireRealm(realm);
    if (QFileInfo::exists(path))
        throw std::runtime_error("MakeCredentialsCache: " + path.toStdString() + " exists already");
    const QString ccache = QStringLiteral("FILE:") + path;
    QStringList args;
    if (!lifetime.isEmpty())
        args << QStringLiteral("-l") << lifetime;
    args << principal;
    const kerberos_detail::Result r =
        kerberos_detail::Run(realm.kinit, args, KerberosEnvironment(realm, ccache), password.toUtf8() + '\n');
    if (r.exitCode != 0)
        throw std::runtime_error("kinit " + principal.toStdString() + " failed: " + r.output.toStdString());
    return ccache;
}

// The same from a keytab instead of a password.
inline QString MakeCredentialsCacheFromKeytab(const KerberosRealm& realm, const QString& principal,
                                              const QString& keytab, const QString& path,
                                              const QString& lifetime = {})
{
    RequireRealm(realm);
    if (QFileInfo::exists(path))
        throw std::runtime_error("MakeCredentialsCacheFromKeytab: " + path.toStdString() + " exists already");
    const QString ccache = QStringLiteral("FILE:") + path;
    QStringList args = {QStringLiteral("-k"), QStringLiteral("-t"), keytab};
    if (!lifetime.isEmpty())
        args << QStringLiteral("-l") << lifetime;
    args << principal;
    const kerberos_detail::Result r = kerberos_detail::Run(realm.kinit, args, KerberosEnvironment(realm, ccache));
    if (r.exitCode != 0)
        throw std::runtime_error("kinit -k " + principal.toStdString() + " failed: " + r.output.toStdString());
    return ccache;
}

// One ticket of a cache as klist lists it.
struct CachedTicket {
    QString service; // krbtgt/DBDROP.TEST@DBDROP.TEST, MSSQLSvc/127.0.0.1:1433@DBDROP.TEST
    QDateTime validFrom, expires; // local time, to the second
};

// The tickets in a cache, in klist's order; empty for a cache that does not exist.
inline QList<CachedTicket> CachedTickets(const KerberosRealm& realm, const QString& ccache)
{
    RequireRealm(realm);
    const kerberos_detail::Result r = kerberos_detail::Run(realm.klist, {}, KerberosEnvironment(realm, ccache));
    QList<CachedTicket> tickets;
    if (r.exitCode != 0)
        return tickets;
    // In the C locale: "12/19/26 03:05:53  12/19/26 13:05:53  krbtgt/DBDROP.TEST@DBDROP.TEST"
    static const QRegularExpression line(
        QStringLiteral("^(\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d)\\s+(\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d)\\s+(\\S+)"),
        QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(r.output); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const auto time = [](const QString& text) {
            QDateTime t = QDateTime::fromString(text, QStringLiteral("MM/dd/yy HH:mm:ss"));
            if (t.isValid() && t.date().year() < 1970)
                t = t.addYears(100);
            return t;
        };
        tickets.append({m.captured(3), time(m.captured(1)), time(m.captured(2))});
    }
    return tickets;
}

// What kvno says when it asks the KDC for a service ticket with the cache's TGT, and, with a keytab, checks
// that the ticket decrypts with the keytab's key: ok, or the tool's message ("Ticket expired while
// getting credentials for ...", "Server not found in Kerberos database ...").
struct ServiceTicketResult {
    bool ok = false;
    QString message;
};

inline ServiceTicketResult RequestServiceTicket(const KerberosRealm& realm, const QString& ccache,
                                                const QString& service, const QString& keytab = {})
{
    RequireRealm(realm);
    QStringList args;
    if (!keytab.isEmpty())
        args << QStringLiteral("-k") << keytab;
    args << service;
    const kerberos_detail::Result r = kerberos_detail::Run(realm.kvno, args, KerberosEnvironment(realm, ccache));
    return {r.exitCode == 0, r.output};
}

// A cache whose TGT has expired: issued for one second, returned once it has run out (1 to 2 s).
struct ExpiredCache {
    QString ccache;   // "FILE:path"
    QDateTime expired; // when the TGT ran out (local time, to the second)
};

inline ExpiredCache MakeExpiredCredentialsCache(const KerberosRealm& realm, const QString& principal,
                                                const QString& password, const QString& path)
{
    ExpiredCache result;
    result.ccache = MakeCredentialsCache(realm, principal, password, path, QStringLiteral("1s"));
    const QList<CachedTicket> tickets = CachedTickets(realm, result.ccache);
    if (tickets.isEmpty())
        throw std::runtime_error("MakeExpiredCredentialsCache: klist shows no ticket in " + path.toStdString());
    result.expired = tickets.first().expires;
    // klist shows the end to the second, cut short: the ticket has run out for certain a second after it,
    // and klist -s fails once no ticket in the cache is valid any more.
    for (int i = 0; i < 100; ++i) {
        if (QDateTime::currentDateTime() >= result.expired.addSecs(1)) {
            const kerberos_detail::Result r =
                kerberos_detail::Run(realm.klist, {QStringLiteral("-s")}, KerberosEnvironment(realm, result.ccache));
            if (r.exitCode != 0)
                return result;
        }
        QThread::msleep(100);
    }
    throw std::runtime_error("MakeExpiredCredentialsCache: the ticket did not expire within 10 s");
}

// "FILE:<folder>/no-ticket": a cache path that does not exist, for "no ticket". Never an empty file.
inline QString NoTicketCache(const QString& folder)
{
    const QString path = folder + QStringLiteral("/no-ticket");
    if (QFileInfo::exists(path))
        throw std::runtime_error("NoTicketCache: " + path.toStdString() + " exists");
    return QStringLiteral("FILE:") + path;
}

// Points this process's Kerberos library at a cache (KRB5CCNAME) for the object's lifetime, and back to
// what it was after. Set it before connecting, not while another thread of the test is logging in.
class ScopedCredentialsCache {
public:
    explicit ScopedCredentialsCache(const QString& ccache)
        : had_(qEnvironmentVariableIsSet("KRB5CCNAME")), old_(qgetenv("KRB5CCNAME"))
    {
        qputenv("KRB5CCNAME", ccache.toLocal8Bit());
    }
    ~ScopedCredentialsCache()
    {
        if (had_)
            qputenv("KRB5CCNAME", old_);
        else
            qunsetenv("KRB5CCNAME");
    }
    ScopedCredentialsCache(const ScopedCredentialsCache&) = delete;
    ScopedCredentialsCache& operator=(const ScopedCredentialsCache&) = delete;

private:
    bool had_;
    QByteArray old_;
};

// Points this process at a realm's krb5.conf and kdc.conf (for a realm other than the fixture's, e.g. an
// OwnKdc), and back after.
class ScopedKerberosRealm {
public:
    explicit ScopedKerberosRealm(const KerberosRealm& realm)
    {
        Set("KRB5_CONFIG", realm.krb5Config.toLocal8Bit());
        Set("KRB5_KDC_PROFILE", realm.kdcProfile.toLocal8Bit());
    }
    ~ScopedKerberosRealm()
    {
        for (auto it = saved_.begin(); it != saved_.end(); ++it) {
            if (it.value().isNull())
                qunsetenv(it.key().constData());
            else
                qputenv(it.key().constData(), it.value());
        }
    }
    ScopedKerberosRealm(const ScopedKerberosRealm&) = delete;
    ScopedKerberosRealm& operator=(const ScopedKerberosRealm&) = delete;

private:
    void Set(const char* name, const QByteArray& value)
    {
        saved_.insert(name, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray());
        qputenv(name, value);
    }
    QMap<QByteArray, QByteArray> saved_;
};

// A folder of the test's own for keytabs and caches, removed with the object.
class KerberosFolder {
public:
    KerberosFolder() : dir_(QDir::tempPath() + QStringLiteral("/dbdrop-krb.XXXXXX"))
    {
        if (!dir_.isValid())
            throw std::runtime_error("KerberosFolder: no temporary folder");
    }
    QString Path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }
    QString Root() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
};

// A KDC of the test's own, in a temporary folder, started with scripts/test-servers/kdc.sh (found through
// DBDROP_SERVER_SCRIPTS), for faults that must not disturb the shared realm: Stop() makes "the KDC cannot
// be reached". Error() says why it did not start.
class OwnKdc {
public:
    explicit OwnKdc(QString realmName = {})
    {
        scripts_ = qEnvironmentVariable("DBDROP_SERVER_SCRIPTS");
        if (scripts_.isEmpty()) {
            error_ = QStringLiteral("DBDROP_SERVER_SCRIPTS is not set: run the test through ctest");
            return;
        }
        if (!dir_.isValid()) {
            error_ = QStringLiteral("no temporary folder");
            return;
        }
        if (Script(QStringLiteral("start"), realmName)) {
            Load();
            Guard();
        }
    }
    ~OwnKdc() { Script(QStringLiteral("stop")); }
    OwnKdc(const OwnKdc&) = delete;
    OwnKdc& operator=(const OwnKdc&) = delete;

    const QString& Error() const { return error_; }
    const KerberosRealm& Realm() const { return realm_; }
    // The KDC goes away; its database and port stay for Start().
    void Stop()
    {
        if (!Script(QStringLiteral("stop")))
            throw std::runtime_error("cannot stop the KDC: " + error_.toStdString());
    }
    void Start()
    {
        if (!Script(QStringLiteral("restart")))
            throw std::runtime_error("cannot start the KDC again: " + error_.toStdString());
        Load();
    }

private:
    QString Folder() const { return dir_.path() + QStringLiteral("/kdc"); }

    void Load()
    {
        realm_ = LoadKerberosRealm(Folder());
        if (!realm_.available)
            error_ = realm_.error;
    }

    // A test killed by its time-out runs no destructor: a process of its own stops the KDC once the test
    // is gone and removes the folder.
    void Guard() const
    {
        const QString script = QStringLiteral(
            "while kill -0 \"$1\" 2>/dev/null; do sleep 1; done\n"
            "[ -d \"$2\" ] || exit 0\n"
            "bash \"$3/kdc.sh\" stop \"$2/kdc\" >/dev/null 2>&1\n"
            "rm -rf -- \"$2\"\n");
        QProcess::startDetached(QStringLiteral("bash"),
                                {QStringLiteral("-c"), script, QStringLiteral("guard"),
                                 QString::number(QCoreApplication::applicationPid()), dir_.path(), scripts_});
    }

    bool Script(const QString& command, const QString& realmName = {})
    {
        if (scripts_.isEmpty() || !dir_.isValid())
            return false;
        QProcess process;
        process.setProgram(QStringLiteral("bash"));
        process.setArguments({scripts_ + QStringLiteral("/kdc.sh"), command, Folder()});
        process.setStandardInputFile(QProcess::nullDevice());
        process.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!realmName.isEmpty())
            env.insert(QStringLiteral("DBDROP_KDC_REALM"), realmName);
        process.setProcessEnvironment(env);
        process.start();
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished(5000);
            error_ = QStringLiteral("kdc.sh %1 did not finish").arg(command);
            return false;
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            error_ = QStringLiteral("kdc.sh %1 failed: %2").arg(command, QString::fromUtf8(process.readAll()));
            return false;
        }
        return true;
    }

    QString scripts_;
    QTemporaryDir dir_;
    KerberosRealm realm_;
    QString error_;
};
