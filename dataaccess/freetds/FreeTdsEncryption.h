#pragma once
// Encrypted connections through the FreeTDS driver (1.3), which checks a server's certificate only when
// its configuration file names a CA file: no connection-string keyword does (FREETDS.md beside this file
// has what the driver reads, from where and in which order).
//
// A string for FreeTDS that asks for encryption with Microsoft's keywords (Encrypt=yes, mandatory or true;
// the translation of the SQL Server providers writes them too) is changed when it connects:
// - with TrustServerCertificate=yes it gets FreeTDS's Encryption=require and nothing else: encrypted,
//   the certificate not checked, as the user asked;
// - otherwise the server moves into a section of a configuration file written for this one connection,
//   with the system's trust store as the CA file and the host-name check on, and FREETDSCONF names that
//   file while the driver connects. The file starts with the [global] sections of the user's own
//   freetds.conf files, in the driver's order, so what they set still holds; the files themselves and
//   every other connection are left as they are.
// A case this cannot express (a data source instead of a server, a certificate name other than the
// server's, TDS 8) is refused with an error that says what to change; it never connects without the check.
// Encrypt=no or optional, and strings without Encrypt, go to the driver as they stand.

#include "ConnStringParser.h"
#include "FreeTdsConfig.h"
#include "Odbc.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

struct FreeTdsConnect {
    QString connectionString;  // for SQLDriverConnectW
    QByteArray configuration;  // freetds.conf for this connection; empty when none is needed
    QString host;              // where the driver connects, for naming a failure
    int port = 0;              // 0: a named instance, found through the server's browser service
    QString certificateName;   // the name the certificate must be for; empty when it is not checked
};

// Whether the string is for FreeTDS: Driver=FreeTDS or the driver's library, or a DSN or file DSN that
// names it.
bool IsForFreeTds(const std::vector<ConnPair>& pairs);

// Null when the string is not for FreeTDS (Driver=FreeTDS or the driver's library, or a DSN or file DSN
// that names it) or asks for no encryption. Throws EConnectionString for what cannot be done safely.
std::optional<FreeTdsConnect> PrepareFreeTdsConnect(const QString& odbcString);

// The driver reports every failed handshake alike; this finds the cause (a connection of its own that
// stops before the login, see TdsTlsProbe.h) and raises the error with the cause first. Returns when it
// is not such a failure or no cause can be found.
void NameFreeTdsEncryptionFailure(const FreeTdsConnect& connect, const EDatabaseError& error,
                                  std::chrono::steady_clock::time_point deadline);

// For tests only: the PEM file of CA certificates that FreeTDS connections trust instead of the system's
// trust store. The program itself never calls it.
void TrustCertificatesForTesting(const QString& caFile);
