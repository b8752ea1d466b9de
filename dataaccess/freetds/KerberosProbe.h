#pragma once
// Finds out why a Kerberos login fails on the client's side. The FreeTDS driver reports every such
// failure alike ("Adaptive Server connection failed"), so after one the program asks GSSAPI itself, with
// the user's credentials cache, for the same service ticket that the driver asked for. Nothing goes to the
// database server; the realm's KDC may be asked, as the driver asked it.
//
// On Linux and other Unix systems GSSAPI (MIT Kerberos: libgssapi_krb5, and libkrb5 for what the cache
// holds) is loaded when a probe first needs it. On Windows the drivers log in through SSPI with the
// user's Windows logon and report their own errors; there the probe finds nothing (Unknown) and the
// driver's error is shown as it stands.

#include <QDateTime>
#include <QString>

#include <chrono>

// The service the driver asks a ticket for: `servicePrincipal` when the string names one (ServerSPN),
// else MSSQLSvc/<host>:<port>, with a name without a dot replaced by its canonical name where that has
// one, in `realm` (the string's REALM) or else the default realm.
struct KerberosTarget {
    QString host;              // the server as written, without instance or port
    int port = 0;              // 0: not known (a named instance): only the credentials cache is looked at
    QString servicePrincipal;  // ServerSPN of the string, as written
    QString realm;             // REALM of the string
};

struct KerberosProbeResult {
    enum Cause {
        Unknown,             // nothing found that names the cause, or no GSSAPI here
        NoTicket,            // no credentials cache, or no ticket in it
        Expired,             // the ticket in the cache has run out
        NoServicePrincipal,  // the realm knows no such service
        KdcUnreachable,      // no KDC of the realm answered
        TicketObtained,      // the client's side succeeds: a failure is the server's
    };
    Cause cause = Unknown;
    QString servicePrincipal;  // the service asked for, without its realm (MSSQLSvc/host:port)
    QString serviceRealm;      // the realm it was asked in
    QString realm;             // the user's realm (the ticket's, else the default realm); may be empty
    QString client;            // the principal the cache holds tickets for; may be empty
    QDateTime expiry;          // Expired: when the ticket ran out; null when the cache does not say
    QString detail;            // what GSSAPI said, for the curious
};

// Returns by `deadline` at the latest (half a second from now where that is earlier); a KDC that has not
// answered by then counts as unreachable.
KerberosProbeResult ProbeKerberos(const KerberosTarget& target, std::chrono::steady_clock::time_point deadline);
