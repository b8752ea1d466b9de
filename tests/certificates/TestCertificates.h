#pragma once
// Keys and certificates for the tests of encrypted connections, made at run time: a test CA and the
// server certificates the test servers present (one the CA signed for this machine, a self-signed one,
// one for another host name, an expired one). Keys are ECDSA P-256; certificates are X.509 v3 with SHA-256.

#include <string>

namespace testcerts {

// A certificate and its private key, PEM-encoded.
struct Pem {
    std::string certificate;
    std::string key;
};

// The same written to files.
struct Files {
    std::string certificate;
    std::string key;
};

// The files of MakeSet(), in the folder it was given.
struct Set {
    std::string caCertificate;      // ca.pem: the test CA, which the tests trust
    std::string otherCaCertificate; // other-ca.pem: a CA that signed none of the certificates below
    Files server;     // localhost, 127.0.0.1 and ::1, signed by the test CA, valid now
    Files selfSigned; // localhost and 127.0.0.1, signed by its own key
    Files otherHost;  // db.example.invalid only, signed by the test CA
    Files expired;    // localhost and 127.0.0.1, signed by the test CA, expired since yesterday
};

// Writes a new set into `folder` (which must exist); keys are readable by their owner only.
// Throws std::runtime_error when OpenSSL or a file fails.
Set MakeSet(const std::string& folder);

// A self-signed certificate for the common name, no alternative names: what a server makes for itself
// when it has none of its own.
Pem MakeSelfSigned(const std::string& commonName);

} // namespace testcerts
