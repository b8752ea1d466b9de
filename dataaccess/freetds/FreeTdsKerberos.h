#pragma once
// Windows logins (Kerberos) through the FreeTDS driver (1.3), which makes one whenever it has no user name:
// Trusted_Connection=Yes empties UID and PWD, and a string with neither has none. The driver asks for a
// ticket for MSSQLSvc/<Server as written>:<Port> (ServerSPN= names another service, REALM= another realm)
// before it sends its login, and reports every failure on that side alike: 08001 "Unable to connect to data
// source" with 20002 "Adaptive Server connection failed". After such a failure the program asks GSSAPI
// itself, for the same service and with the same credentials cache (KerberosProbe.h), and raises the error
// with the cause and what to do first: no ticket, a ticket that has run out, a service the realm does not
// know, a KDC that does not answer, or, where the client's side succeeds, a server that did not accept the
// ticket (as also when the server answers 18452). A server's own answer to a ticket it accepted, such as
// 18456 for a principal without a login, is shown as it stands.

#include "Odbc.h"

#include <QString>

#include <chrono>
#include <optional>

// A Kerberos login as the driver makes it from an ODBC string: where it connects and which service it
// asks for. Port 0 where the string does not say it (a named instance, a Servername of freetds.conf).
struct FreeTdsKerberosLogin {
    QString host;
    int port = 0;
    QString servicePrincipal;  // ServerSPN
    QString realm;             // REALM
};

// Null when the string is not for FreeTDS (see FreeTdsEncryption.h) or makes no Kerberos login. A DSN's
// keywords come from odbc.ini, a file DSN's from its file, the string's own over them.
std::optional<FreeTdsKerberosLogin> FreeTdsKerberosLoginOf(const QString& odbcString);

// Raises `error` with the cause first when it is such a failure of a Kerberos login through FreeTDS and
// the cause can be told; returns otherwise. Returns by `deadline` at the latest.
void NameFreeTdsKerberosFailure(const QString& odbcString, const EDatabaseError& error,
                                std::chrono::steady_clock::time_point deadline);
