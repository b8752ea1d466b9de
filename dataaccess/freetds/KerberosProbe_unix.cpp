#include "KerberosProbe.h"

#include <QFileInfo>
#include <QStringList>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>

#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kLeastWait(500);

// GSSAPI and libkrb5 of MIT Kerberos, loaded when a probe first needs them: linked into the program, they
// and their own libraries would cost every start-up, though only a failed Kerberos login through FreeTDS
// (whose driver has loaded them already) ever uses them.
struct Gssapi {
#define DBDROP_GSS_FUNCTIONS(F)                                                                                     \
    F(gss_import_name) F(gss_release_name) F(gss_init_sec_context) F(gss_delete_sec_context) F(gss_release_buffer) \
    F(gss_display_status) F(gss_acquire_cred) F(gss_inquire_cred) F(gss_release_cred)
#define DBDROP_GSS_MEMBER(name) decltype(&::name) name = nullptr;
    DBDROP_GSS_FUNCTIONS(DBDROP_GSS_MEMBER)
#undef DBDROP_GSS_MEMBER
    bool loaded = false;

    Gssapi()
    {
        void* library = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return;
        loaded = true;
#define DBDROP_GSS_LOAD(name)                                                                                       \
    name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));                                            \
    loaded = loaded && name;
        DBDROP_GSS_FUNCTIONS(DBDROP_GSS_LOAD)
#undef DBDROP_GSS_LOAD
#undef DBDROP_GSS_FUNCTIONS
    }
};

struct Krb5 {
#define DBDROP_KRB5_FUNCTIONS(F)                                                                                    \
    F(krb5_init_context) F(krb5_free_context) F(krb5_cc_default) F(krb5_cc_default_name) F(krb5_cc_close)          \
    F(krb5_cc_get_principal) F(krb5_free_principal) F(krb5_cc_start_seq_get) F(krb5_cc_next_cred)                 \
    F(krb5_cc_end_seq_get) F(krb5_free_cred_contents) F(krb5_get_default_realm) F(krb5_free_default_realm)        \
    F(krb5_unparse_name) F(krb5_free_unparsed_name) F(krb5_is_config_principal)
#define DBDROP_KRB5_MEMBER(name) decltype(&::name) name = nullptr;
    DBDROP_KRB5_FUNCTIONS(DBDROP_KRB5_MEMBER)
#undef DBDROP_KRB5_MEMBER
    bool loaded = false;

    Krb5()
    {
        void* library = dlopen("libkrb5.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return;
        loaded = true;
#define DBDROP_KRB5_LOAD(name)                                                                                      \
    name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));                                            \
    loaded = loaded && name;
        DBDROP_KRB5_FUNCTIONS(DBDROP_KRB5_LOAD)
#undef DBDROP_KRB5_LOAD
#undef DBDROP_KRB5_FUNCTIONS
    }
};

// Loaded once, never unloaded: the driver holds the same libraries.
const Gssapi& Gss()
{
    static const Gssapi gss;
    return gss;
}

const Krb5& K5()
{
    static const Krb5 krb5;
    return krb5;
}

// What the credentials cache holds, read without asking any server.
struct Cache {
    QString name;          // as libkrb5 resolves the default cache (KRB5CCNAME, krb5.conf, built-in)
    bool emptyFile = false;
    QString defaultRealm;
    QString client;        // the cache's principal
    QString clientRealm;
    QDateTime ticketEnd;   // the end of the ticket-granting ticket for the client's realm (else of the latest)
};

QString Unparsed(krb5_context context, krb5_const_principal principal)
{
    char* text = nullptr;
    if (K5().krb5_unparse_name(context, principal, &text) != 0 || !text)
        return {};
    const QString result = QString::fromUtf8(text);
    K5().krb5_free_unparsed_name(context, text);
    return result;
}

Cache ReadCache()
{
    Cache cache;
    if (!K5().loaded)
        return cache;
    krb5_context context = nullptr;
    if (K5().krb5_init_context(&context) != 0)
        return cache;
    std::unique_ptr<std::remove_pointer_t<krb5_context>, decltype(K5().krb5_free_context)> contextGuard(
        context, K5().krb5_free_context);
    char* realm = nullptr;
    if (K5().krb5_get_default_realm(context, &realm) == 0 && realm) {
        cache.defaultRealm = QString::fromUtf8(realm);
        K5().krb5_free_default_realm(context, realm);
    }
    if (const char* name = K5().krb5_cc_default_name(context))
        cache.name = QString::fromUtf8(name);
    // A file cache of no bytes at all made libkrb5 1.20 crash inside gss_init_sec_context: such a file is
    // no ticket, and GSSAPI is not asked about it.
    if (!cache.name.contains(u':') || cache.name.startsWith(QLatin1String("FILE:"))) {
        const QFileInfo file(cache.name.startsWith(QLatin1String("FILE:")) ? cache.name.mid(5) : cache.name);
        if (file.exists() && file.isFile() && file.size() == 0) {
            cache.emptyFile = true;
            return cache;
        }
    }
    krb5_ccache ccache = nullptr;
    if (K5().krb5_cc_default(context, &ccache) != 0)
        return cache;
    krb5_principal principal = nullptr;
    if (K5().krb5_cc_get_principal(context, ccache, &principal) == 0) {
        cache.client = Unparsed(context, principal);
        cache.clientRealm = QString::fromUtf8(principal->realm.data, int(principal->realm.length));
        K5().krb5_free_principal(context, principal);
    }
    krb5_cc_cursor cursor = nullptr;
    if (K5().krb5_cc_start_seq_get(context, ccache, &cursor) == 0) {
        const QString ownTgt = QStringLiteral("krbtgt/%1@%1").arg(cache.clientRealm);
        QDateTime own, latest;
        krb5_creds creds;
        while (K5().krb5_cc_next_cred(context, ccache, &cursor, &creds) == 0) {
            if (!K5().krb5_is_config_principal(context, creds.server)) {
                const QString server = Unparsed(context, creds.server);
                const QDateTime end = QDateTime::fromSecsSinceEpoch(creds.times.endtime);
                if (server == ownTgt)
                    own = end;
                if (server.startsWith(QLatin1String("krbtgt/")) && (!latest.isValid() || end > latest))
                    latest = end;
            }
            K5().krb5_free_cred_contents(context, &creds);
        }
        K5().krb5_cc_end_seq_get(context, ccache, &cursor);
        cache.ticketEnd = own.isValid() ? own : latest;
    }
    K5().krb5_cc_close(context, ccache);
    return cache;
}

// The host name FreeTDS puts into the service name: as written, unless it has no dot and the resolver's
// canonical name for it has one (src/tds/gssapi.c of FreeTDS 1.3).
QString ServiceHost(const QString& host)
{
    if (host.contains(u'.'))
        return host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG | AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found) != 0 || !found)
        return host;
    QString canonical = found->ai_canonname ? QString::fromUtf8(found->ai_canonname) : QString();
    freeaddrinfo(found);
    return canonical.contains(u'.') ? canonical : host;
}

QString StatusText(OM_uint32 code, int type)
{
    QStringList parts;
    OM_uint32 context = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc text{0, nullptr};
        if (GSS_ERROR(Gss().gss_display_status(&minor, code, type, GSS_C_NO_OID, &context, &text)))
            break;
        parts << QString::fromUtf8(static_cast<const char*>(text.value), qsizetype(text.length));
        Gss().gss_release_buffer(&minor, &text);
    } while (context != 0);
    return parts.join(u' ');
}

// Kerberos's own name type: "service/host:port" with the default realm when it names none, as FreeTDS
// imports the name.
gss_OID_desc kKrb5PrincipalName = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01")};

// One call of gss_init_sec_context, as the driver makes it, on a thread of its own: the KDC it may ask
// can keep it for half a minute, and the probe must not outlast the login's time-out.
struct Attempt {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    OM_uint32 major = 0;
    OM_uint32 minor = 0;
    QString detail;
};

void Run(const std::shared_ptr<Attempt>& attempt, const std::string& service)
{
    OM_uint32 minor = 0;
    gss_buffer_desc nameText{service.size(), const_cast<char*>(service.data())};
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 major = Gss().gss_import_name(&minor, &nameText, &kKrb5PrincipalName, &name);
    if (!GSS_ERROR(major)) {
        gss_ctx_id_t context = GSS_C_NO_CONTEXT;
        gss_buffer_desc token{0, nullptr};
        OM_uint32 flags = 0;
        major = Gss().gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context, name, GSS_C_NO_OID,
                                           GSS_C_REPLAY_FLAG | GSS_C_INTEG_FLAG | GSS_C_MUTUAL_FLAG, 0,
                                           GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &token, &flags,
                                           nullptr);
        OM_uint32 ignored = 0;
        if (token.value)
            Gss().gss_release_buffer(&ignored, &token);
        if (context != GSS_C_NO_CONTEXT)
            Gss().gss_delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
        Gss().gss_release_name(&ignored, &name);
    }
    const QString detail = GSS_ERROR(major) ? StatusText(minor, GSS_C_MECH_CODE) : QString();
    std::lock_guard lock(attempt->mutex);
    attempt->major = major;
    attempt->minor = minor;
    attempt->detail = detail;
    attempt->done = true;
    attempt->finished.notify_all();
}

bool Is(OM_uint32 minor, krb5_error_code code)
{
    return static_cast<krb5_error_code>(minor) == code;
}

// Only the cache, where the service is not known: whether it holds a ticket that has not run out.
KerberosProbeResult::Cause CacheOnly(QString& detail)
{
    OM_uint32 minor = 0, lifetime = 0;
    gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
    OM_uint32 major = Gss().gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                             GSS_C_INITIATE, &credentials, nullptr, &lifetime);
    if (GSS_ROUTINE_ERROR(major) == GSS_S_NO_CRED) {
        detail = StatusText(minor, GSS_C_MECH_CODE);
        return KerberosProbeResult::NoTicket;
    }
    if (GSS_ERROR(major)) {
        detail = StatusText(minor, GSS_C_MECH_CODE);
        return KerberosProbeResult::Unknown;
    }
    major = Gss().gss_inquire_cred(&minor, credentials, nullptr, &lifetime, nullptr, nullptr);
    OM_uint32 ignored = 0;
    Gss().gss_release_cred(&ignored, &credentials);
    if (GSS_ROUTINE_ERROR(major) == GSS_S_CREDENTIALS_EXPIRED || (!GSS_ERROR(major) && lifetime == 0))
        return KerberosProbeResult::Expired;
    return KerberosProbeResult::Unknown;
}

} // namespace

KerberosProbeResult ProbeKerberos(const KerberosTarget& target, Clock::time_point deadline)
{
    KerberosProbeResult result;
    if (!Gss().loaded) {
        result.detail = QStringLiteral("GSSAPI is not available");
        return result;
    }
    const Cache cache = ReadCache();
    result.client = cache.client;
    result.realm = cache.clientRealm.isEmpty() ? cache.defaultRealm : cache.clientRealm;
    result.expiry = cache.ticketEnd;

    QString service = target.servicePrincipal.trimmed();
    if (service.isEmpty() && target.port > 0) {
        service = QStringLiteral("MSSQLSvc/%1:%2").arg(ServiceHost(target.host)).arg(target.port);
        if (!target.realm.trimmed().isEmpty())
            service += u'@' + target.realm.trimmed();
    }
    if (!service.isEmpty()) {
        const qsizetype at = service.lastIndexOf(u'@');
        result.servicePrincipal = at >= 0 ? service.left(at) : service;
        result.serviceRealm = at >= 0 ? service.mid(at + 1) : cache.defaultRealm;
    }
    if (cache.emptyFile) {
        result.cause = KerberosProbeResult::NoTicket;
        result.detail = QStringLiteral("the credentials cache %1 is an empty file").arg(cache.name);
        return result;
    }
    if (service.isEmpty()) {
        result.cause = CacheOnly(result.detail);
        return result;
    }

    auto attempt = std::make_shared<Attempt>();
    std::thread thread(Run, attempt, service.toStdString());
    std::unique_lock lock(attempt->mutex);
    // A driver that took nearly the whole login time leaves the KDC a moment still.
    const Clock::time_point until = std::max(deadline, Clock::now() + kLeastWait);
    if (!attempt->finished.wait_until(lock, until, [&] { return attempt->done; })) {
        // Only a KDC (or the resolver finding it) keeps GSSAPI this long: it is left to finish on its own.
        lock.unlock();
        thread.detach();
        result.cause = KerberosProbeResult::KdcUnreachable;
        result.detail = QStringLiteral("no answer from the KDC in time");
        return result;
    }
    const OM_uint32 major = attempt->major, minor = attempt->minor;
    result.detail = attempt->detail;
    lock.unlock();
    thread.join();

    if (!GSS_ERROR(major))
        result.cause = KerberosProbeResult::TicketObtained;
    else if (GSS_ROUTINE_ERROR(major) == GSS_S_NO_CRED || Is(minor, KRB5_FCC_NOFILE) || Is(minor, KRB5_CC_NOTFOUND))
        result.cause = KerberosProbeResult::NoTicket;
    else if (GSS_ROUTINE_ERROR(major) == GSS_S_CREDENTIALS_EXPIRED || Is(minor, KRB5KRB_AP_ERR_TKT_EXPIRED))
        result.cause = KerberosProbeResult::Expired;
    else if (Is(minor, KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN))
        result.cause = KerberosProbeResult::NoServicePrincipal;
    else if (Is(minor, KRB5_KDC_UNREACH) || Is(minor, KRB5_REALM_UNKNOWN) || Is(minor, KRB5_REALM_CANT_RESOLVE))
        result.cause = KerberosProbeResult::KdcUnreachable;
    return result;
}
