#include "TdsTlsProbe.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <dlfcn.h>
#include <cstring>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kPrelogin = 0x12;
constexpr uint8_t kEncryptOn = 1;
constexpr uint8_t kEncryptNotSupported = 2;
constexpr size_t kHeader = 8;

// GnuTLS, loaded when a probe first needs it: linked into the program, its libraries and constructors
// would cost every start-up, though only a failed encrypted connection through FreeTDS (whose driver
// loads GnuTLS anyway) ever uses it.
struct GnuTls {
#define DBDROP_GNUTLS_FUNCTIONS(F)                                                                                  \
    F(gnutls_certificate_allocate_credentials) F(gnutls_certificate_free_credentials)                            \
    F(gnutls_certificate_get_peers) F(gnutls_certificate_set_x509_system_trust)                                  \
    F(gnutls_certificate_set_x509_trust_file) F(gnutls_certificate_verify_peers3) F(gnutls_credentials_set)      \
    F(gnutls_deinit) F(gnutls_error_is_fatal) F(gnutls_handshake) F(gnutls_init) F(gnutls_priority_set_direct)    \
    F(gnutls_strerror) F(gnutls_transport_set_errno) F(gnutls_transport_set_ptr)                                 \
    F(gnutls_transport_set_pull_function) F(gnutls_transport_set_push_function) F(gnutls_x509_crt_deinit)        \
    F(gnutls_x509_crt_get_activation_time) F(gnutls_x509_crt_get_dn_by_oid)                                      \
    F(gnutls_x509_crt_get_expiration_time) F(gnutls_x509_crt_get_subject_alt_name) F(gnutls_x509_crt_import)     \
    F(gnutls_x509_crt_init)
#define DBDROP_GNUTLS_MEMBER(name) decltype(&::name) name = nullptr;
    DBDROP_GNUTLS_FUNCTIONS(DBDROP_GNUTLS_MEMBER)
#undef DBDROP_GNUTLS_MEMBER
    bool loaded = false;

    GnuTls()
    {
        void* library = dlopen("libgnutls.so.30", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return;
        loaded = true;
#define DBDROP_GNUTLS_LOAD(name)                                                                                    \
    name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));                                            \
    loaded = loaded && name;
        DBDROP_GNUTLS_FUNCTIONS(DBDROP_GNUTLS_LOAD)
#undef DBDROP_GNUTLS_LOAD
#undef DBDROP_GNUTLS_FUNCTIONS
    }
};

// Loaded once, never unloaded: the driver may hold the same library.
const GnuTls& Tls()
{
    static const GnuTls tls;
    return tls;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Waits for the socket until the deadline; false when it passed.
bool Wait(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

int ConnectTcp(const QString& host, int port, Clock::time_point deadline)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return -1;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    for (const addrinfo* a = found; a; a = a->ai_next) {
        Fd fd(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (fd.Get() < 0)
            continue;
        if (connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS || !Wait(fd.Get(), POLLOUT, deadline))
                continue;
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
                continue;
        }
        return fd.Release();
    }
    return -1;
}

// One TDS conversation on the socket: packets out, messages in, each call bounded by the deadline.
struct Link {
    int fd;
    Clock::time_point deadline;
    uint8_t packetId = 1;
    bool closed = false;

    bool Send(const uint8_t* data, size_t size)
    {
        while (size > 0) {
            if (!Wait(fd, POLLOUT, deadline))
                return false;
            const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool Receive(uint8_t* data, size_t size)
    {
        while (size > 0) {
            if (!Wait(fd, POLLIN, deadline))
                return false;
            const ssize_t n = recv(fd, data, size, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n == 0)
                closed = true;
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool SendMessage(uint8_t type, const std::vector<uint8_t>& payload)
    {
        constexpr size_t kChunk = 4096 - kHeader;
        size_t pos = 0;
        do {
            const size_t n = std::min(kChunk, payload.size() - pos);
            const bool last = pos + n == payload.size();
            const size_t length = kHeader + n;
            const uint8_t header[kHeader] = {type, static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(length >> 8),
                                             static_cast<uint8_t>(length), 0, 0, packetId++, 0};
            if (!Send(header, kHeader) || !Send(payload.data() + pos, n))
                return false;
            pos += n;
        } while (pos < payload.size());
        return true;
    }
    bool ReadMessage(std::vector<uint8_t>& payload)
    {
        payload.clear();
        for (;;) {
            uint8_t header[kHeader];
            if (!Receive(header, kHeader))
                return false;
            const size_t length = (size_t(header[2]) << 8) | header[3];
            if (length < kHeader || payload.size() > (1u << 20))
                return false;
            const size_t at = payload.size();
            payload.resize(at + length - kHeader);
            if (!Receive(payload.data() + at, length - kHeader))
                return false;
            if (header[1] & 1)
                return true;
        }
    }
};

// A PRELOGIN that asks for encryption: VERSION, ENCRYPTION, INSTOPT, THREADID, MARS.
std::vector<uint8_t> Prelogin()
{
    const std::vector<std::vector<uint8_t>> data = {{0x0C, 0x00, 0x07, 0xD0, 0x00, 0x00}, {kEncryptOn}, {0x00}, {0, 0, 0, 0}, {0x00}};
    std::vector<uint8_t> out;
    size_t offset = data.size() * 5 + 1;
    for (size_t i = 0; i < data.size(); ++i) {
        out.insert(out.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                               0, static_cast<uint8_t>(data[i].size())});
        offset += data[i].size();
    }
    out.push_back(0xFF);
    for (const auto& d : data)
        out.insert(out.end(), d.begin(), d.end());
    return out;
}

std::optional<uint8_t> EncryptionAnswer(const std::vector<uint8_t>& reply)
{
    for (size_t i = 0; i + 5 <= reply.size() && reply[i] != 0xFF; i += 5) {
        const size_t offset = (size_t(reply[i + 1]) << 8) | reply[i + 2];
        const size_t length = (size_t(reply[i + 3]) << 8) | reply[i + 4];
        if (reply[i] == 0x01 && length >= 1 && offset < reply.size())
            return reply[offset];
    }
    return std::nullopt;
}

// GnuTLS's transport during the handshake: records go out and come in inside PRELOGIN packets, as the
// driver sends them.
struct Transport {
    Link* link;
    gnutls_session_t session;
    std::vector<uint8_t> out;
    std::vector<uint8_t> in;
    size_t inPos = 0;
};

ssize_t Push(gnutls_transport_ptr_t p, const void* data, size_t size)
{
    auto* t = static_cast<Transport*>(p);
    const auto* bytes = static_cast<const uint8_t*>(data);
    t->out.insert(t->out.end(), bytes, bytes + size);
    return static_cast<ssize_t>(size);
}

ssize_t Pull(gnutls_transport_ptr_t p, void* data, size_t size)
{
    auto* t = static_cast<Transport*>(p);
    if (!t->out.empty()) {
        const bool sent = t->link->SendMessage(kPrelogin, t->out);
        t->out.clear();
        if (!sent) {
            Tls().gnutls_transport_set_errno(t->session, EPIPE);
            return -1;
        }
    }
    while (t->inPos == t->in.size()) {
        t->inPos = 0;
        if (!t->link->ReadMessage(t->in)) {
            t->in.clear();
            if (t->link->closed)
                return 0;
            Tls().gnutls_transport_set_errno(t->session, ETIMEDOUT);
            return -1;
        }
    }
    const size_t n = std::min(size, t->in.size() - t->inPos);
    std::memcpy(data, t->in.data() + t->inPos, n);
    t->inPos += n;
    return static_cast<ssize_t>(n);
}

QDateTime FromTime(time_t t)
{
    return t == static_cast<time_t>(-1) ? QDateTime() : QDateTime::fromSecsSinceEpoch(t);
}

// The DNS names and IP addresses the certificate is for (its common name when it has none).
QStringList CertificateNames(gnutls_x509_crt_t cert)
{
    QStringList names;
    for (unsigned i = 0;; ++i) {
        char buffer[256];
        size_t size = sizeof buffer;
        const int type = Tls().gnutls_x509_crt_get_subject_alt_name(cert, i, buffer, &size, nullptr);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        if (type == GNUTLS_SAN_DNSNAME)
            names << QString::fromUtf8(buffer, static_cast<qsizetype>(size));
        else if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
            char text[64] = "";
            if (inet_ntop(size == 4 ? AF_INET : AF_INET6, buffer, text, sizeof text))
                names << QString::fromLatin1(text);
        }
    }
    if (names.isEmpty()) {
        char cn[256];
        size_t size = sizeof cn;
        if (Tls().gnutls_x509_crt_get_dn_by_oid(cert, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn, &size) == 0)
            names << QString::fromUtf8(cn, static_cast<qsizetype>(size));
    }
    return names;
}

struct Gnutls {
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    ~Gnutls()
    {
        if (session)
            Tls().gnutls_deinit(session);
        if (credentials)
            Tls().gnutls_certificate_free_credentials(credentials);
    }
};

} // namespace

TlsProbeResult ProbeTdsTls(const QString& host, int port, const QString& trustedCertificates, const QString& checkName,
                           Clock::time_point deadline)
{
    TlsProbeResult result;
    Fd fd(ConnectTcp(host, port, deadline));
    if (fd.Get() < 0) {
        result.detail = QStringLiteral("no connection");
        return result;
    }
    Link link{fd.Get(), deadline};
    std::vector<uint8_t> reply;
    if (!link.SendMessage(kPrelogin, Prelogin()) || !link.ReadMessage(reply)) {
        result.detail = QStringLiteral("no PRELOGIN answer");
        return result;
    }
    const std::optional<uint8_t> answer = EncryptionAnswer(reply);
    if (answer == kEncryptNotSupported) {
        result.cause = TlsProbeResult::NoEncryption;
        return result;
    }

    if (!Tls().loaded) {
        result.detail = QStringLiteral("GnuTLS is not available");
        return result;
    }
    Gnutls tls;
    const bool system = trustedCertificates.compare(QLatin1String("system"), Qt::CaseInsensitive) == 0;
    if (Tls().gnutls_certificate_allocate_credentials(&tls.credentials) != 0 ||
        (system ? Tls().gnutls_certificate_set_x509_system_trust(tls.credentials)
                : Tls().gnutls_certificate_set_x509_trust_file(tls.credentials, trustedCertificates.toLocal8Bit().constData(),
                                                         GNUTLS_X509_FMT_PEM)) < 0 ||
        Tls().gnutls_init(&tls.session, GNUTLS_CLIENT) != 0 ||
        Tls().gnutls_priority_set_direct(tls.session, "NORMAL:%COMPAT:-VERS-SSL3.0:-VERS-TLS1.0", nullptr) != 0 ||
        Tls().gnutls_credentials_set(tls.session, GNUTLS_CRD_CERTIFICATE, tls.credentials) != 0) {
        result.detail = QStringLiteral("GnuTLS set-up failed");
        return result;
    }
    Transport transport{&link, tls.session, {}, {}, 0};
    Tls().gnutls_transport_set_ptr(tls.session, &transport);
    Tls().gnutls_transport_set_push_function(tls.session, Push);
    Tls().gnutls_transport_set_pull_function(tls.session, Pull);
    int rc = 0;
    do {
        rc = Tls().gnutls_handshake(tls.session);
    } while (rc < 0 && Tls().gnutls_error_is_fatal(rc) == 0);
    if (rc < 0) {
        if (rc == GNUTLS_E_PREMATURE_TERMINATION || link.closed)
            result.cause = TlsProbeResult::HandshakeCut;
        else
            result.detail = QString::fromUtf8(Tls().gnutls_strerror(rc));
        return result;
    }

    unsigned status = 0;
    const QByteArray name = checkName.toUtf8();
    if (Tls().gnutls_certificate_verify_peers3(tls.session, checkName.isEmpty() ? nullptr : name.constData(), &status) < 0) {
        result.detail = QStringLiteral("no certificate");
        return result;
    }
    unsigned count = 0;
    const gnutls_datum_t* chain = Tls().gnutls_certificate_get_peers(tls.session, &count);
    gnutls_x509_crt_t cert = nullptr;
    if (chain && count > 0 && Tls().gnutls_x509_crt_init(&cert) == 0 &&
        Tls().gnutls_x509_crt_import(cert, &chain[0], GNUTLS_X509_FMT_DER) != 0) {
        Tls().gnutls_x509_crt_deinit(cert);
        cert = nullptr;
    }
    constexpr unsigned untrusted = GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA | GNUTLS_CERT_SIGNATURE_FAILURE |
                                   GNUTLS_CERT_INSECURE_ALGORITHM | GNUTLS_CERT_REVOKED;
    if (status & untrusted)
        result.cause = TlsProbeResult::Untrusted;
    else if (status & GNUTLS_CERT_EXPIRED)
        result.cause = TlsProbeResult::Expired;
    else if (status & GNUTLS_CERT_NOT_ACTIVATED)
        result.cause = TlsProbeResult::NotYetValid;
    else if (status & GNUTLS_CERT_UNEXPECTED_OWNER)
        result.cause = TlsProbeResult::WrongHost;
    else if (status != 0)
        result.cause = TlsProbeResult::Untrusted;
    if (cert) {
        result.expiry = FromTime(Tls().gnutls_x509_crt_get_expiration_time(cert));
        result.activation = FromTime(Tls().gnutls_x509_crt_get_activation_time(cert));
        result.names = CertificateNames(cert);
        Tls().gnutls_x509_crt_deinit(cert);
    }
    return result;
}
