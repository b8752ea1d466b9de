#pragma once
// An in-process TDS 7.x server for tests: it speaks enough of SQL Server's protocol and Transact-SQL for the
// FreeTDS ODBC driver to log in, list the databases, change the current database, list and end sessions and
// drop databases.
// It listens on 127.0.0.1 only and keeps its databases in memory. All members are thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tds {

struct Request {
    enum Kind { Batch, Rpc, Attention, TransactionManager };
    int connection = 0; // 1, 2, ... in the order the connections were accepted
    Kind kind = Batch;
    // The batch text; for an RPC the procedure and its parameters, e.g.
    // "sp_tables @table_name=N'', @table_owner=N'', @table_qualifier=N'%'"; empty for an attention.
    std::u16string text;
};

// The server's PRELOGIN answer about encryption; the values are the protocol's.
enum class Encryption : uint8_t {
    // A certificate and no demand: only LOGIN7 travels inside TLS, unless the client asks for more (then
    // everything does). What SQL Server does by default, with the certificate it makes for itself.
    Off = 0,
    On = 1,           // everything inside TLS
    NotSupported = 2, // no certificate: everything in the clear; a client that requires encryption gives up
    Required = 3,     // everything inside TLS; a client that cannot encrypt is turned away
};

// How a connection logged in, or tried to.
enum class Authentication {
    None,        // no LOGIN7 came
    SqlLogin,    // a user name and a password in LOGIN7
    Kerberos,    // integrated security with a Kerberos (GSSAPI) token, accepted or not
    NtlmRefused, // integrated security with an NTLM token: refused, the server takes Kerberos only
};

// What one connection sent, and how: for tests that must show whether a password left the client.
struct ConnectionSecurity {
    int connection = 0;
    uint8_t clientEncryption = 2; // the ENCRYPTION option of the client's PRELOGIN
    uint8_t answer = 2;           // the server's
    bool handshakeStarted = false;
    bool handshakeDone = false;
    std::string handshakeFailure; // as OpenSSL says it, when the handshake broke off on the server's side
    bool login7Received = false;
    bool login7OverTls = false;
    int messagesAfterLogin = 0;   // batches, RPCs, attentions and the like after LOGIN7
    int messagesAfterLoginOverTls = 0;

    Authentication authentication = Authentication::None;
    bool loginAccepted = false;    // LOGINACK went out
    int32_t loginError = 0;        // the number of the login's error (18452, 18456, 4060, ...) when it was refused
    std::u16string login;          // the login it got or asked for: "sa", "DBDROP\jana"
    std::u16string userNameField;  // LOGIN7's user name as it came (empty for an integrated login)
    size_t passwordFieldBytes = 0; // LOGIN7's password field as it came: 0 when no password came there
    // A password came anywhere on the connection, in any message, inside TLS or not: LOGIN7's password
    // field, or the password of any login or watched secret (WatchSecret) in UTF-16, UTF-8 or LOGIN7's
    // obfuscation.
    bool passwordReceived = false;
    std::string kerberosClient;    // the ticket's client principal: "jana@DBDROP.TEST"
    std::string kerberosService;   // the service it was for: "MSSQLSvc/127.0.0.1:1433@DBDROP.TEST"
    std::string kerberosFailure;   // GSSAPI's words when the server could not accept the token
    bool mutualAuthentication = false; // the server answered with a token of its own (SSPI token 0xED)
    int sspiMessages = 0;              // the client's SSPI messages (packet type 0x11) after LOGIN7
};

// The Transact-SQL engine the server answers as: its version (LOGINACK, @@VERSION, SERVERPROPERTY), what
// its views have and how it reports what it refuses.
enum class Engine {
    SqlServer2019,
    SqlServer2008R2, // sys.dm_exec_sessions without database_id (added in SQL Server 2012)
    // Babelfish for PostgreSQL (TDS on top of PostgreSQL): SQL Server 12.0.2000.8 to clients,
    // SERVERPROPERTY('Babelfish') = 1, master, tempdb and msdb only; PostgreSQL's errors that it does not
    // map come as 33557097, among them DROP DATABASE of a database in use; session ids are PostgreSQL's
    // process ids (int, above 32767).
    Babelfish,
    // Azure SQL Database (SERVERPROPERTY('EngineEdition') = 5): USE of another database fails with 40508,
    // a user database sees only itself and master, databases are dropped from master only (and the drop
    // ends the sessions on them).
    AzureSqlDatabase,
};

// The edition of a SQL Server engine: SERVERPROPERTY('Edition') and 'EngineEdition', @@VERSION.
enum class Edition {
    Developer,  // EngineEdition 3
    Enterprise, // 3
    Standard,   // 2
    Express,    // 4
};

// What a login made with AddLogin() may do. Like a login made with CREATE LOGIN, it may do none of it
// unless granted; the options' user is sysadmin and may do everything.
struct LoginRights {
    std::u16string defaultDatabase = u"master";
    bool viewServerState = false;    // VIEW SERVER STATE: the session views show every session, not only its own
    bool alterAnyConnection = false; // ALTER ANY CONNECTION: KILL of other sessions
    bool dropDatabases = false;      // ALTER ANY DATABASE: DROP DATABASE
};

// A user session as the server's session views show it.
struct SessionInfo {
    int sessionId = 0; // @@SPID: 51, 52, ... for the connections in the order they were accepted
    std::u16string login, host, program, database;
    bool windowsLogin = false;
};

struct ServerOptions {
    std::string user = "sa";
    std::string password = "Test-Passw0rd";
    uint16_t port = 0;                 // 0: a free port is chosen
    std::string serverName = "TDSTEST"; // @@SERVERNAME and the server name in messages
    bool logRequests = false;          // print every request on stderr (also: env DBDROP_TDSSERVER_LOG=1)
    Encryption encryption = Encryption::Off;
    // PEM; empty: a self-signed certificate for "SSL_Self_Signed_Fallback", as SQL Server makes one at start
    // when it has been given none.
    std::string certificatePem, keyPem;
    Engine engine = Engine::SqlServer2019;
    Edition edition = Edition::Developer; // SQL Server engines only

    // Windows logins over Kerberos (LOGIN7 with integrated security). The service's keys: without a
    // keytab every integrated login is refused with 18452, as by a server outside the domain.
    std::string keytab;
    // The one service principal to accept tickets for ("MSSQLSvc/127.0.0.1:1433@DBDROP.TEST"); empty:
    // any whose key is in the keytab.
    std::string servicePrincipal;
    std::string replayCache; // e.g. "file2:/path"; empty: the Kerberos library's default (KRB5RCACHEDIR)
    // Kerberos realm -> Windows domain of its logins, e.g. {"DBDROP.TEST", "DBDROP"}: jana@DBDROP.TEST logs
    // in as DBDROP\jana. Empty: only the service's own realm is trusted, as its first label. A ticket from
    // any other realm is from an untrusted domain (18452).
    std::vector<std::pair<std::string, std::string>> realmDomains;
};

class TdsServer {
public:
    using Options = ServerOptions;

    TdsServer();
    explicit TdsServer(Options options); // throws std::runtime_error when the port can not be bound
    ~TdsServer();                        // closes every connection and joins all threads
    TdsServer(const TdsServer&) = delete;
    TdsServer& operator=(const TdsServer&) = delete;

    uint16_t Port() const;
    // "Driver={FreeTDS};Server=127.0.0.1;Port=N;UID=...;PWD=...;TDS_Version=7.4;ClientCharset=UTF-8;"
    std::string ConnectionString() const;

    // master, tempdb, model and msdb always exist; names compare case-insensitively, a duplicate is ignored.
    void AddDatabase(std::u16string name);
    std::vector<std::u16string> Databases() const; // in the order of ORDER BY name
    bool HasDatabase(const std::u16string& name) const;

    // Another login besides the options' user; a second call for the same user replaces it.
    void AddLogin(std::string user, std::string password, LoginRights rights = {});
    // A Windows login, "DOMAIN\user" (CREATE LOGIN [DBDROP\jana] FROM WINDOWS): it logs in only with
    // integrated security, never with a password.
    void AddWindowsLogin(std::u16string login, LoginRights rights = {});
    // A secret that must never reach the server (a Kerberos password, say): Security() tells whether it came.
    void WatchSecret(std::string secret);
    // For connections that start from now on: another keytab (empty: no Kerberos at all).
    void SetKeytab(std::string keytab);
    // The user sessions logged in now, by session id; a session ended with KILL is gone at once.
    std::vector<SessionInfo> Sessions() const;

    std::vector<Request> Requests() const; // every batch, RPC and attention received, in order
    void ClearRequests();
    int Logins() const;          // successful logins so far
    int ConnectionsOpen() const; // TCP connections accepted and not yet closed
    // Waits until exactly count connections are open (a client's disconnect reaches the server a little
    // later); false when the time-out passes first.
    bool WaitForConnectionsOpen(int count, std::chrono::milliseconds timeout) const;

    // Delay before answering each batch or RPC; an attention from the client cuts it short.
    void SetDelay(std::chrono::milliseconds delay);
    // Delay only requests whose text (as in Requests(), leading blanks ignored) starts with the prefix,
    // case-insensitively: "DROP DATABASE", or "sp_tables" for the catalog list; zero removes the entry.
    void SetDelayFor(std::u16string statementPrefix, std::chrono::milliseconds delay);
    // Accept connections and close them at once.
    void SetRefuseConnections(bool refuse);
    // The next answer to a batch or RPC stops in the middle of its first packet and the connection closes.
    void SetDropMidAnswer(bool drop);
    // Closes every open connection (a server restart that keeps the databases); returns once they are gone.
    void DropAllConnections();
    // Ends one user session as KILL from another session does: its connection closes. Returns once it
    // is gone; false when no such session is logged in.
    bool EndSession(int sessionId);
    // Accept TCP connections but never answer anything, on new and open connections alike.
    void SetUnresponsive(bool unresponsive);

    // For connections that start from now on.
    void SetEncryption(Encryption encryption);
    void SetCertificate(std::string certificatePem, std::string keyPem); // throws when they do not fit
    // The server's part of the TLS handshake stops half-way through its first flight and the connection closes.
    void SetCutHandshakeShort(bool cut);
    // Every connection accepted so far, open or closed, in order.
    std::vector<ConnectionSecurity> Security() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace tds
