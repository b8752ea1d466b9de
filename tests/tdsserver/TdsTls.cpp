#include "TdsTls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace tds {

namespace {

std::string LastError()
{
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return text;
}

} // namespace

TlsContext::TlsContext(const std::string& certificatePem, const std::string& keyPem)
{
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_)
        throw std::runtime_error("SSL_CTX_new: " + LastError());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);

    BIO* certBio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    const bool ok = cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1 &&
                    SSL_CTX_check_private_key(ctx_) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        const std::string error = LastError();
        SSL_CTX_free(ctx_);
        throw std::runtime_error("certificate or key not usable: " + error);
    }
}

TlsContext::~TlsContext()
{
    SSL_CTX_free(ctx_);
}

TlsSession::TlsSession(std::shared_ptr<const TlsContext> context) : context_(std::move(context))
{
    ssl_ = SSL_new(context_->Get());
    if (!ssl_)
        throw std::runtime_error("SSL_new: " + LastError());
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(ssl_);
}

TlsSession::~TlsSession()
{
    SSL_free(ssl_);
}

void TlsSession::Feed(const uint8_t* data, size_t size)
{
    if (size > 0)
        BIO_write(SSL_get_rbio(ssl_), data, static_cast<int>(size));
}

std::vector<uint8_t> TlsSession::TakeOutput()
{
    BIO* out = SSL_get_wbio(ssl_);
    std::vector<uint8_t> bytes(static_cast<size_t>(BIO_ctrl_pending(out)));
    if (!bytes.empty())
        BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

TlsSession::Step TlsSession::Handshake()
{
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1)
        return Step::Done;
    if (SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ)
        return Step::NeedInput;
    failure_ = LastError();
    return Step::Failed;
}

long TlsSession::Read(uint8_t* data, size_t size)
{
    const int n = SSL_read(ssl_, data, static_cast<int>(size));
    if (n > 0)
        return n;
    if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ)
        return 0;
    ERR_clear_error();
    return -1;
}

bool TlsSession::Write(const uint8_t* data, size_t size)
{
    return size == 0 || SSL_write(ssl_, data, static_cast<int>(size)) == static_cast<int>(size);
}

} // namespace tds
