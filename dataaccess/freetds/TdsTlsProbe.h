#pragma once
// Finds out why an encrypted connection to a Transact-SQL server failed. The FreeTDS driver reports every
// failed TLS handshake alike ("Adaptive Server connection failed"), so after such a failure a connection of
// the program's own goes through the same steps, PRELOGIN and the TLS handshake inside it, checks the
// certificate as the driver does (GnuTLS, the same trust and host name), and ends there. It never sends a
// login.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>

struct TlsProbeResult {
    enum Cause {
        Unknown,       // the probe got as far as the driver would have, or not far enough to tell
        NoEncryption,  // the server answered that it cannot encrypt
        HandshakeCut,  // the server ended the connection during the handshake
        Untrusted,     // no trusted certification authority vouches for the certificate
        Expired,
        NotYetValid,
        WrongHost,     // valid, but for other names
    };
    Cause cause = Unknown;
    QDateTime expiry;        // Expired: when it ran out
    QDateTime activation;    // NotYetValid: from when it holds
    QStringList names;       // WrongHost: the names the certificate is for
    QString detail;          // Unknown: what stopped the probe, for the curious
};

// `trustedCertificates` is "system" (the system's trust store) or a PEM file of CA certificates;
// `checkName` the name the certificate must be for, or empty when it is not checked. Returns by
// `deadline` at the latest.
TlsProbeResult ProbeTdsTls(const QString& host, int port, const QString& trustedCertificates, const QString& checkName,
                           std::chrono::steady_clock::time_point deadline);
