#pragma once
// The server's side of an integrated (Windows) login over Kerberos: GSSAPI's acceptor, with the
// server's keys from a keytab of its own (never the process's default keytab or KRB5_KTNAME, since the
// same process may be a Kerberos client too).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tds {

struct KerberosSettings {
    std::string keytab;           // the service keys
    std::string servicePrincipal; // the one principal to accept as, e.g. MSSQLSvc/127.0.0.1:1433@REALM; empty: any in the keytab
    std::string replayCache;      // e.g. "file2:/path"; empty: the library's default (KRB5RCACHEDIR)
};

// One security context, token by token, as the client's tokens arrive.
class KerberosAcceptor {
public:
    enum class State { Complete, ContinueNeeded, Failed };
    struct Step {
        State state = State::Failed;
        std::vector<uint8_t> output; // for the client (the AP-REP of mutual authentication), may be empty
        std::string failure;          // GSSAPI's own words, when it failed
    };

    explicit KerberosAcceptor(KerberosSettings settings);
    ~KerberosAcceptor();
    KerberosAcceptor(const KerberosAcceptor&) = delete;
    KerberosAcceptor& operator=(const KerberosAcceptor&) = delete;

    Step Accept(const std::vector<uint8_t>& token);

    // Once complete: the client's principal ("jana@DBDROP.TEST") and the service's ("MSSQLSvc/...@REALM").
    const std::string& Client() const { return client_; }
    const std::string& Service() const { return service_; }
    bool MutualRequested() const { return mutual_; }

private:
    struct Gss;
    KerberosSettings settings_;
    std::unique_ptr<Gss> gss_;
    std::string client_, service_;
    bool mutual_ = false;
};

// A token that begins as an NTLM message ("NTLMSSP\0"), which a Kerberos acceptor cannot take.
bool IsNtlmToken(const std::vector<uint8_t>& token);

} // namespace tds
