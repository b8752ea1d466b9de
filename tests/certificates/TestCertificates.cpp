/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and returns them as PEM text or writes them
 * to files. Each certificate takes the same path: a fresh key, a request with names and validity,
 * signing, then PEM encoding. An issuer's certificate and key must exist before anything can be
 * signed under them, so the set makes its two CAs first. Smart pointers own the keys and
 * certificates, and a failing OpenSSL or file call is reported as a std::runtime_error.
 */
#include "TestCertificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace testcerts {

namespace {

constexpr long kDay = 24 * 60 * 60;

[[noreturn]] void Fail(const char* what)
{
    char detail[256] = "";
    // Takes the oldest entry off OpenSSL's error queue; the text is cut to the buffer and
    // null-terminated.
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    throw std::runtime_error(std::string("test certificates: ") + what + ": " + detail);
}

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key NewKey()
{
    Key key(EVP_EC_gen("P-256"));
    if (!key)
        Fail("EVP_EC_gen");
    return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The builder reads from these two certificates: "hash" needs the subject's public key,
    // "keyid" the issuer's key identifier. So Make() sets the key before it adds extensions.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        Fail("X509V3_EXT_conf_nid");
    const int added = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded, before
    // the check can throw.
    X509_EXTENSION_free(ext);
    if (!added)
        Fail("X509_add_ext");
}

struct Request {
    std::string commonName;
    std::string altNames; // "DNS:localhost,IP:127.0.0.1", or empty
    bool ca = false;
    long notBefore = -kDay; // seconds from now
    long notAfter = 365 * kDay;
};

// Signs with `issuerKey` under `issuer`'s name; a null issuer makes the certificate self-signed.
Cert Make(const Request& wanted, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey)
{
    Cert cert(X509_new());
    // The version field counts from zero: 2 means v3, the version that allows extensions.
    if (!cert || !X509_set_version(cert.get(), 2))
        Fail("X509_new");
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        Fail("RAND_bytes");
    serial[0] &= 0x7F; // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())))
        Fail("serial number");
    BN_free(bn);
    // Both offsets count from the current time: the expired certificate's -30 * kDay and -kDay
    // give a span that began 30 days ago and ended yesterday.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), wanted.notBefore) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), wanted.notAfter))
        Fail("validity");
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("dbdrop tests"),
                                    -1, -1, 0) ||
        !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(wanted.commonName.c_str()), -1, -1, 0))
        Fail("subject");
    // A self-signed certificate names itself as issuer, so its subject has to be complete by now.
    if (!X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name))
        Fail("issuer");
    if (!X509_set_pubkey(cert.get(), key))
        Fail("public key");
    X509* signer = issuer ? issuer : cert.get();
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer)
        AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (wanted.ca) {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        if (!wanted.altNames.empty())
            AddExtension(cert.get(), signer, NID_subject_alt_name, wanted.altNames);
    }
    // Signing comes last because the signature covers every field and extension set above; a
    // change after it would make the signature invalid.
    if (!X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()))
        Fail("X509_sign");
    return cert;
}

template <typename Write>
std::string ToPem(Write write)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || !write(bio))
        Fail("PEM");
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the text is copied into the string before
    // BIO_free.
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
}

Pem ToPem(X509* cert, EVP_PKEY* key)
{
    return {ToPem([&](BIO* b) { return PEM_write_bio_X509(b, cert); }),
            ToPem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("test certificates: cannot write " + path);
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // open() applies the mode just to a file it creates, and less the umask; this also narrows an
    // existing key file from 0644 to 0600.
    fchmod(fd, mode);
    close(fd);
    if (!ok)
        throw std::runtime_error("test certificates: cannot write " + path);
}

Files Write(const std::string& folder, const std::string& name, const Pem& pem)
{
    Files files{folder + "/" + name + ".pem", folder + "/" + name + "-key.pem"};
    WriteFile(files.certificate, pem.certificate, 0644);
    WriteFile(files.key, pem.key, 0600);
    return files;
}

} // namespace

Set MakeSet(const std::string& folder)
{
    const std::string here = "DNS:localhost,IP:127.0.0.1";
    Key caKey = NewKey();
    Cert ca = Make({"dbdrop test CA", "", true, -kDay, 3650 * kDay}, caKey.get(), nullptr, nullptr);
    Key otherCaKey = NewKey();
    Cert otherCa = Make({"dbdrop other CA", "", true, -kDay, 3650 * kDay}, otherCaKey.get(), nullptr, nullptr);

    Set set;
    set.caCertificate = folder + "/ca.pem";
    WriteFile(set.caCertificate, ToPem(ca.get(), caKey.get()).certificate, 0644);
    set.otherCaCertificate = folder + "/other-ca.pem";
    WriteFile(set.otherCaCertificate, ToPem(otherCa.get(), otherCaKey.get()).certificate, 0644);

    auto signedBy = [&](const Request& wanted, X509* issuer, EVP_PKEY* issuerKey) {
        Key key = NewKey();
        Cert cert = Make(wanted, key.get(), issuer, issuerKey);
        return ToPem(cert.get(), key.get());
    };
    set.server = Write(folder, "server", signedBy({"localhost", here + ",IP:::1"}, ca.get(), caKey.get()));
    set.selfSigned = Write(folder, "self-signed", signedBy({"localhost", here}, nullptr, nullptr));
    // Signed by the trusted CA and in date, so a client that rejects it does so for the host name
    // alone.
    set.otherHost = Write(folder, "other-host",
                          signedBy({"db.example.invalid", "DNS:db.example.invalid"}, ca.get(), caKey.get()));
    // Names and issuer are right here; the dates alone are wrong.
    set.expired = Write(folder, "expired", signedBy({"localhost", here, false, -30 * kDay, -kDay}, ca.get(), caKey.get()));
    return set;
}

Pem MakeSelfSigned(const std::string& commonName)
{
    Key key = NewKey();
    // The defaults of Request apply: no CA, valid from a day ago for a year from now. The empty
    // altNames leaves that extension out.
    Cert cert = Make({commonName, ""}, key.get(), nullptr, nullptr);
    return ToPem(cert.get(), key.get());
}

} // namespace testcerts
