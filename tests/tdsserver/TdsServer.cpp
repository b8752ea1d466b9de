#include "TdsServer.h"

#include "TdsKerberos.h"
#include "TdsSql.h"
#include "TdsText.h"
#include "TdsTls.h"
#include "TdsWire.h"
#include "TestCertificates.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace tds {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxMessage = 64u << 20;
constexpr const char16_t* kProgramName = u"Microsoft SQL Server";
// The server's own sessions (sys.dm_exec_sessions.is_user_process = 0), all on master.
constexpr int kSystemSessions = 4;
constexpr int kMaxSessionId = 32767;
// What Babelfish reports for the PostgreSQL errors it has no SQL Server number for.
constexpr int32_t kBabelfishUnmapped = 33557097;
// Babelfish's session ids are the backends' process ids: these stand for them.
constexpr int kBabelfishFirstPid = 40000;

// The databases the server always has: SQL Server's four; Babelfish has no model; an Azure SQL Database
// server shows master only.
std::vector<std::u16string> SystemDatabases(Engine engine)
{
    switch (engine) {
    case Engine::Babelfish: return {u"master", u"tempdb", u"msdb"};
    case Engine::AzureSqlDatabase: return {u"master"};
    default: return {u"master", u"tempdb", u"model", u"msdb"};
    }
}

uint32_t ProgramVersion(Engine engine)
{
    switch (engine) {
    case Engine::SqlServer2008R2: return 0x0A320640; // 10.50.1600
    case Engine::Babelfish:
    case Engine::AzureSqlDatabase: return 0x0C0007D0; // 12.0.2000
    default: return 0x0F0007D0;                       // 15.0.2000
    }
}

std::u16string EditionName(Edition edition)
{
    switch (edition) {
    case Edition::Enterprise: return u"Enterprise Edition (64-bit)";
    case Edition::Standard: return u"Standard Edition (64-bit)";
    case Edition::Express: return u"Express Edition (64-bit)";
    default: return u"Developer Edition (64-bit)";
    }
}

std::u16string VersionText(const ServerOptions& o)
{
    switch (o.engine) {
    case Engine::SqlServer2008R2:
        return u"Microsoft SQL Server 2008 R2 (RTM) - 10.50.1600.1 (X64) \n\tApr  2 2010 15:48:46 \n\tCopyright (c) "
               u"Microsoft Corporation\n\t" + EditionName(o.edition) +
               u" on Windows NT 6.1 <X64> (Build 7601: Service Pack 1)";
    case Engine::Babelfish:
        return u"Babelfish for PostgreSQL with SQL Server Compatibility - 12.0.2000.8\nOct 22 2023 17:48:32\n"
               u"Copyright (c) Amazon Web Services\nPostgreSQL 15.5 on x86_64-pc-linux-gnu (Babelfish 3.4.0)";
    case Engine::AzureSqlDatabase:
        return u"Microsoft SQL Azure (RTM) - 12.0.2000.8 \n\tSep  3 2024 10:52:49 \n\tCopyright (C) 2022 Microsoft "
               u"Corporation\n";
    default:
        return u"Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64) \n\tSep 24 2019 13:48:23 \n\tCopyright (C) 2019 "
               u"Microsoft Corporation\n\t" + EditionName(o.edition) +
               u" on Linux (Debian GNU/Linux 12 (bookworm)) <X64>";
    }
}

// SERVERPROPERTY(name) as each engine answers it; NULL (an empty value) for a name it does not know.
Value ServerProperty(const ServerOptions& o, std::u16string_view name)
{
    const std::u16string key = Folded(name);
    const bool babelfish = o.engine == Engine::Babelfish, azure = o.engine == Engine::AzureSqlDatabase;
    const bool old = o.engine == Engine::SqlServer2008R2;
    if (key == u"engineedition") {
        if (azure)
            return int32_t{5};
        if (babelfish)
            return int32_t{2}; // Babelfish answers as Standard
        switch (o.edition) {
        case Edition::Standard: return int32_t{2};
        case Edition::Express: return int32_t{4};
        default: return int32_t{3}; // Enterprise, and Developer, which answers as Enterprise
        }
    }
    if (key == u"edition")
        return azure ? std::u16string(u"SQL Azure") : babelfish ? std::u16string(u"Standard Edition") : EditionName(o.edition);
    if (key == u"productversion")
        return std::u16string(old ? u"10.50.1600.1" : babelfish || azure ? u"12.0.2000.8" : u"15.0.2000.5");
    if (key == u"productmajorversion" && !old)
        return std::u16string(babelfish || azure ? u"12" : u"15");
    if (key == u"productlevel")
        return std::u16string(babelfish ? u"SP3.4" : u"RTM");
    if (key == u"servername" || key == u"machinename")
        return FromUtf8(o.serverName);
    if (key == u"isintegratedsecurityonly")
        return int32_t{0};
    if (key == u"babelfish" && babelfish)
        return int32_t{1};
    return {};
}

// Session ids of the connections: 51, 52, ... as SQL Server numbers user sessions above 50; process ids
// on Babelfish.
int SessionIdOf(Engine engine, int connection)
{
    return engine == Engine::Babelfish ? kBabelfishFirstPid + connection : 50 + connection;
}

struct Account {
    std::u16string user;
    std::u16string password;
    LoginRights rights;
    bool windows = false; // a Windows login: integrated security only
};

struct Database {
    int id = 0;
    std::u16string name;
};

struct Connection {
    int fd = -1;
    bool loggedIn = false; // and not ended with KILL
    std::u16string database;
    std::u16string login, host, program; // from LOGIN7
    bool windows = false;                // logged in with integrated security
    LoginRights rights;
    std::thread thread;
};

// The certificate given, or the one a server without a certificate of its own makes for itself (one
// per process: making keys takes time).
std::shared_ptr<const TlsContext> MakeTlsContext(const std::string& certificatePem, const std::string& keyPem)
{
    if (!certificatePem.empty() || !keyPem.empty())
        return std::make_shared<const TlsContext>(certificatePem, keyPem);
    static const std::shared_ptr<const TlsContext> fallback = [] {
        const testcerts::Pem pem = testcerts::MakeSelfSigned("SSL_Self_Signed_Fallback");
        return std::make_shared<const TlsContext>(pem.certificate, pem.key);
    }();
    return fallback;
}

bool IsSystemDatabase(Engine engine, std::u16string_view name)
{
    const std::vector<std::u16string> system = SystemDatabases(engine);
    return std::any_of(system.begin(), system.end(), [&](const std::u16string& s) { return NamesEqual(name, s); });
}

std::u16string Number(long long n)
{
    return FromUtf8(std::to_string(n));
}

// One line of the request log on stderr.
std::string Printable(std::u16string_view text)
{
    std::string out = ToUtf8(text);
    for (char& c : out)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return out;
}

// The byte strings in which a password can travel: UTF-8, UTF-16LE, and UTF-16LE as LOGIN7 obfuscates it.
// Passwords shorter than four characters are left out: they would turn up by chance.
void AddSecretPatterns(std::u16string_view secret, std::vector<std::vector<uint8_t>>& patterns)
{
    if (secret.size() < 4)
        return;
    const std::string utf8 = ToUtf8(secret);
    patterns.emplace_back(utf8.begin(), utf8.end());
    std::vector<uint8_t> utf16, hidden;
    for (char16_t c : secret) {
        utf16.push_back(static_cast<uint8_t>(c));
        utf16.push_back(static_cast<uint8_t>(c >> 8));
    }
    for (uint8_t b : utf16)
        hidden.push_back(static_cast<uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5));
    patterns.push_back(std::move(utf16));
    patterns.push_back(std::move(hidden));
}

bool Contains(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle)
{
    return !needle.empty() && std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// "jana@DBDROP.TEST" -> {"jana", "DBDROP.TEST"}
std::pair<std::string, std::string> SplitPrincipal(const std::string& principal)
{
    const size_t at = principal.rfind('@');
    if (at == std::string::npos)
        return {principal, {}};
    return {principal.substr(0, at), principal.substr(at + 1)};
}

bool AsciiEqualFolded(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

struct TdsServer::State {
    ServerOptions options;
    int listenFd = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    uint16_t port = 0;
    std::thread acceptThread;

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::map<std::u16string, Database> databases; // by the case-folded name
    std::vector<Account> accounts;
    int nextDatabaseId = 1;
    std::map<int, Connection> connections;
    std::vector<std::thread> finished; // threads of closed connections, joined by the accept loop
    int nextConnection = 1;
    std::vector<Request> requests;
    int logins = 0;
    milliseconds delay{0};
    std::vector<std::pair<std::u16string, milliseconds>> delayFor;
    bool refuse = false;
    bool dropMidAnswer = false;
    bool unresponsive = false;
    Encryption encryption = Encryption::Off;
    std::shared_ptr<const TlsContext> tls;
    bool cutHandshake = false;
    std::map<int, ConnectionSecurity> security; // every connection accepted, by its number
    std::string keytab;
    std::vector<std::u16string> secrets; // WatchSecret()

    void AcceptLoop();
    void RunConnection(int id, int fd);
    void JoinFinished();

    // Callers hold the mutex.
    const Account* FindAccount(std::u16string_view user, std::u16string_view password) const
    {
        for (const Account& a : accounts)
            if (!a.windows && NamesEqual(a.user, user))
                return a.password == password ? &a : nullptr;
        return nullptr;
    }
    const Account* FindWindowsAccount(std::u16string_view login) const
    {
        for (const Account& a : accounts)
            if (a.windows && NamesEqual(a.user, login))
                return &a;
        return nullptr;
    }
    std::vector<std::vector<uint8_t>> SecretPatterns() const
    {
        std::vector<std::vector<uint8_t>> patterns;
        for (const Account& a : accounts)
            AddSecretPatterns(a.password, patterns);
        for (const std::u16string& secret : secrets)
            AddSecretPatterns(secret, patterns);
        return patterns;
    }
    Database* FindDatabase(std::u16string_view name)
    {
        const auto it = databases.find(Folded(name));
        return it == databases.end() ? nullptr : &it->second;
    }
    void AddDatabaseLocked(std::u16string name)
    {
        std::u16string key = Folded(name);
        if (name.empty() || databases.count(key))
            return;
        databases.emplace(std::move(key), Database{nextDatabaseId++, std::move(name)});
    }
    std::vector<Database> DatabasesById() const
    {
        std::vector<Database> out;
        out.reserve(databases.size());
        for (const auto& [key, d] : databases)
            out.push_back(d);
        std::sort(out.begin(), out.end(), [](const Database& a, const Database& b) { return a.id < b.id; });
        return out;
    }
    // Whether a session on `current` sees the database: on Azure SQL Database a user database sees only
    // itself and master; elsewhere every database is seen.
    bool Visible(const Database& d, std::u16string_view current) const
    {
        return options.engine != Engine::AzureSqlDatabase || NamesEqual(current, u"master") ||
               NamesEqual(d.name, u"master") || NamesEqual(d.name, current);
    }
    std::vector<std::u16string> NamesInCollationOrder() const
    {
        std::vector<std::u16string> out;
        out.reserve(databases.size());
        for (const auto& [key, d] : databases)
            out.push_back(d.name);
        std::sort(out.begin(), out.end(),
                  [](const std::u16string& a, const std::u16string& b) { return CollationLess(a, b); });
        return out;
    }
};

// ---------------------------------------------------------------------------------------------------------
// One client connection

namespace {

// One of the server's catalog or session views, filled for a query.
struct View {
    std::vector<Column> columns;
    std::vector<std::vector<Value>> rows;
};

class Session {
public:
    Session(TdsServer::State& state, int id, int fd)
        : s_(state), id_(id), fd_(fd), spid_(SessionIdOf(state.options.engine, id))
    {
    }

    void Run();

private:
    enum class Wait { Elapsed, Attention, Closed };

    // The bytes of the connection: on the socket, or inside TLS once the handshake is done.
    bool ReadFull(uint8_t* data, size_t size);
    bool WriteAll(const uint8_t* data, size_t size);
    bool RawReadFull(uint8_t* data, size_t size);
    bool RawWriteAll(const uint8_t* data, size_t size);
    bool ReadTlsRecord();
    bool ReadMessage(uint8_t& type, std::vector<uint8_t>& payload);
    bool SendPacket(uint8_t status, const uint8_t* data, size_t size, uint8_t type = kReply);
    bool SendMessage(const std::vector<uint8_t>& payload, uint8_t type = kReply);
    uint8_t EncryptionAnswer(uint8_t client) const;
    // The TLS handshake, carried inside PRELOGIN packets; false when it did not complete.
    bool Handshake();
    template <typename Change>
    void NoteSecurity(Change change)
    {
        std::lock_guard lock(s_.mutex);
        change(s_.security[id_]);
    }
    bool SendReply(const TokenWriter& w, bool dropMidAnswer);
    bool SendAttentionAck();
    void Discard();
    bool Unresponsive() const;
    Wait Delay(milliseconds delay);
    milliseconds DelayFor(std::u16string_view text) const;
    void Log(Request::Kind kind, std::u16string text);

    void NoteSecrets(const std::vector<uint8_t>& payload);
    bool Login(const std::vector<uint8_t>& payload);
    // The integrated part of a login: the GSSAPI exchange and the Windows login it maps to. Null when the
    // login was refused (the refusal went out already).
    std::optional<Account> IntegratedLogin(const Login7& login, std::vector<uint8_t>& finalToken);
    bool RefuseLogin(const Message* first, int32_t number, std::u16string text);
    bool HandleRequest(uint8_t type, const std::vector<uint8_t>& payload);
    bool HandleTransactionManager(const std::vector<uint8_t>& payload);
    TokenWriter NewWriter() const { return TokenWriter(dialect_, FromUtf8(s_.options.serverName)); }

    void RunBatch(std::u16string_view text, TokenWriter& w, uint8_t doneToken, bool& failed);
    void RunStatement(const Statement& st, TokenWriter& w, uint8_t doneToken, bool& failed);
    void RunSelect(const Statement& st, TokenWriter& w, uint8_t doneToken, bool& failed);
    // The rows of a SELECT; the error instead when it fails (nothing is written then).
    std::optional<Message> Query(const Statement& st, std::vector<Column>& columns,
                                 std::vector<std::vector<Value>>& rows);
    bool OpenView(const Statement& st, View& view, Message& error);
    Value OperandValue(const Operand& operand) const;
    void Kill(const Statement& st, TokenWriter& w, uint8_t doneToken, bool& failed);
    void RunProcedure(const RpcCall& call, TokenWriter& w);
    void SpTables(const RpcCall& call, TokenWriter& w);
    std::u16string CurrentDatabase() const;

    TdsServer::State& s_;
    int id_;
    int fd_;
    int32_t spid_; // the session id; the packet header has its lower 16 bits
    uint8_t packetId_ = 1;
    Dialect dialect_;
    size_t packetSize_ = 4096;
    bool loggedIn_ = false;
    std::map<int32_t, std::u16string> prepared_; // sp_prepare handles
    int32_t nextHandle_ = 1;

    std::unique_ptr<TlsSession> tls_;
    bool tlsActive_ = false;       // the bytes travel inside TLS
    bool tlsForLoginOnly_ = false; // the server answered ENCRYPT_OFF: TLS ends after the first LOGIN7 packet
    std::vector<uint8_t> plain_;   // decrypted bytes not read yet
    size_t plainPos_ = 0;
    bool messageOverTls_ = false;  // the message read last came inside TLS
};

bool Session::RawReadFull(uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = recv(fd_, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool Session::ReadTlsRecord()
{
    // One record at a time: in a login-only connection the bytes after the LOGIN7 record are in the clear.
    uint8_t header[5];
    if (!RawReadFull(header, sizeof header))
        return false;
    const size_t length = (static_cast<size_t>(header[3]) << 8) | header[4];
    if (length > 18432)
        throw ProtocolError("TLS record too long");
    std::vector<uint8_t> record(header, header + sizeof header);
    record.resize(sizeof header + length);
    if (!RawReadFull(record.data() + sizeof header, length))
        return false;
    tls_->Feed(record.data(), record.size());
    return true;
}

bool Session::ReadFull(uint8_t* data, size_t size)
{
    if (!tlsActive_)
        return RawReadFull(data, size);
    while (size > 0) {
        if (plainPos_ < plain_.size()) {
            const size_t n = std::min(size, plain_.size() - plainPos_);
            std::memcpy(data, plain_.data() + plainPos_, n);
            plainPos_ += n;
            data += n;
            size -= n;
            continue;
        }
        plain_.resize(16384);
        plainPos_ = 0;
        const long n = tls_->Read(plain_.data(), plain_.size());
        plain_.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (n < 0)
            return false;
        if (n == 0 && !ReadTlsRecord())
            return false;
    }
    return true;
}

bool Session::WriteAll(const uint8_t* data, size_t size)
{
    if (!tlsActive_)
        return RawWriteAll(data, size);
    if (!tls_->Write(data, size))
        return false;
    const std::vector<uint8_t> out = tls_->TakeOutput();
    return RawWriteAll(out.data(), out.size());
}

bool Session::ReadMessage(uint8_t& type, std::vector<uint8_t>& payload)
{
    payload.clear();
    bool first = true;
    for (;;) {
        uint8_t header[kHeaderSize];
        if (!ReadFull(header, sizeof header))
            return false;
        const size_t length = (static_cast<size_t>(header[2]) << 8) | header[3];
        if (length < kHeaderSize || length > 32767)
            throw ProtocolError("packet length out of range");
        if (first) {
            messageOverTls_ = tlsActive_;
            type = header[0];
            if (type != kSqlBatch && type != kRpc && type != kAttention && type != kTransactionManager &&
                type != kLogin7 && type != kPrelogin && type != kSspi)
                throw ProtocolError("unknown packet type");
        }
        else if (header[0] != type)
            throw ProtocolError("packet type changed within a message");
        first = false;
        const size_t at = payload.size();
        if (at + length - kHeaderSize > kMaxMessage)
            throw ProtocolError("message too large");
        payload.resize(at + length - kHeaderSize);
        if (!ReadFull(payload.data() + at, length - kHeaderSize))
            return false;
        if (tlsForLoginOnly_ && tlsActive_) {
            // The client encrypts one packet only; what follows comes in the clear.
            tlsActive_ = false;
            plain_.clear();
            plainPos_ = 0;
        }
        if (header[1] & kEndOfMessage) {
            NoteSecrets(payload);
            return true;
        }
    }
}

void Session::NoteSecrets(const std::vector<uint8_t>& payload)
{
    std::lock_guard lock(s_.mutex);
    ConnectionSecurity& c = s_.security[id_];
    if (c.passwordReceived)
        return;
    for (const std::vector<uint8_t>& pattern : s_.SecretPatterns())
        if (Contains(payload, pattern)) {
            c.passwordReceived = true;
            return;
        }
}

bool Session::RawWriteAll(const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool Session::SendPacket(uint8_t status, const uint8_t* data, size_t size, uint8_t type)
{
    std::vector<uint8_t> packet(kHeaderSize + size);
    const size_t length = packet.size();
    packet[0] = type;
    packet[1] = status;
    packet[2] = static_cast<uint8_t>(length >> 8);
    packet[3] = static_cast<uint8_t>(length);
    packet[4] = static_cast<uint8_t>(spid_ >> 8);
    packet[5] = static_cast<uint8_t>(spid_);
    packet[6] = packetId_++;
    packet[7] = 0;
    if (size > 0)
        std::memcpy(packet.data() + kHeaderSize, data, size);
    return WriteAll(packet.data(), packet.size());
}

bool Session::SendMessage(const std::vector<uint8_t>& payload, uint8_t type)
{
    const size_t chunk = packetSize_ - kHeaderSize;
    size_t pos = 0;
    do {
        const size_t n = std::min(chunk, payload.size() - pos);
        const bool last = pos + n == payload.size();
        if (!SendPacket(last ? kEndOfMessage : 0, payload.data() + pos, n, type))
            return false;
        pos += n;
    } while (pos < payload.size());
    return true;
}

bool Session::SendAttentionAck()
{
    TokenWriter w = NewWriter();
    w.Done(kTokenDone, kDoneAttention, 0, 0);
    return SendMessage(w.Bytes());
}

bool Session::SendReply(const TokenWriter& w, bool dropMidAnswer)
{
    const std::vector<uint8_t>& bytes = w.Bytes();
    const size_t chunk = packetSize_ - kHeaderSize;
    if (dropMidAnswer) {
        // A header announcing a full packet, half of its data, then the connection is gone.
        const size_t n = std::min(chunk, bytes.size());
        std::vector<uint8_t> packet(kHeaderSize + n);
        packet[0] = kReply;
        packet[2] = static_cast<uint8_t>(packet.size() >> 8);
        packet[3] = static_cast<uint8_t>(packet.size());
        packet[6] = packetId_++;
        std::memcpy(packet.data() + kHeaderSize, bytes.data(), n);
        WriteAll(packet.data(), kHeaderSize + n / 2);
        return false;
    }
    size_t pos = 0;
    for (;;) {
        const size_t n = std::min(chunk, bytes.size() - pos);
        const bool last = pos + n == bytes.size();
        if (!SendPacket(last ? kEndOfMessage : 0, bytes.data() + pos, n))
            return false;
        pos += n;
        if (last)
            return true;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            continue;
        uint8_t type = 0;
        std::vector<uint8_t> payload;
        if (!ReadMessage(type, payload))
            return false;
        if (type != kAttention)
            throw ProtocolError("request while an answer is being sent");
        Log(Request::Attention, u"");
        // Finish the token in flight, then acknowledge: the rest of the answer is dropped.
        const auto& b = w.Boundaries();
        const auto cut = std::lower_bound(b.begin(), b.end(), pos);
        const size_t end = cut == b.end() ? bytes.size() : *cut;
        TokenWriter ack = NewWriter();
        ack.Done(kTokenDone, kDoneAttention, 0, 0);
        std::vector<uint8_t> tail(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(end));
        tail.insert(tail.end(), ack.Bytes().begin(), ack.Bytes().end());
        return SendMessage(tail);
    }
}

void Session::Discard()
{
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
    }
}

bool Session::Unresponsive() const
{
    std::lock_guard lock(s_.mutex);
    return s_.unresponsive;
}

Session::Wait Session::Delay(milliseconds delay)
{
    const auto until = Clock::now() + delay;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return Wait::Elapsed;
        pollfd p{fd_, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return Wait::Closed;
        if (r == 0)
            continue;
        uint8_t type = 0;
        std::vector<uint8_t> payload;
        if (!ReadMessage(type, payload))
            return Wait::Closed;
        if (type != kAttention)
            throw ProtocolError("request while another one is running");
        return Wait::Attention;
    }
}

milliseconds Session::DelayFor(std::u16string_view text) const
{
    size_t start = 0;
    while (start < text.size() && (text[start] == u' ' || text[start] == u'\t' || text[start] == u'\r' ||
                                   text[start] == u'\n'))
        ++start;
    const std::u16string_view trimmed = text.substr(start);
    std::lock_guard lock(s_.mutex);
    milliseconds delay = s_.delay;
    for (const auto& [prefix, d] : s_.delayFor)
        if (StartsWithFolded(trimmed, prefix))
            delay = std::max(delay, d);
    return delay;
}

void Session::Log(Request::Kind kind, std::u16string text)
{
    if (s_.options.logRequests) {
        static const char* const kinds[] = {"batch", "rpc", "attention", "tm"};
        std::fprintf(stderr, "tdsserver: connection %d %s: %s\n", id_, kinds[kind], Printable(text).c_str());
    }
    std::lock_guard lock(s_.mutex);
    s_.requests.push_back({id_, kind, std::move(text)});
}

std::u16string Session::CurrentDatabase() const
{
    std::lock_guard lock(s_.mutex);
    const auto it = s_.connections.find(id_);
    return it == s_.connections.end() ? std::u16string(u"master") : it->second.database;
}

void Session::Run()
{
    try {
        for (;;) {
            if (Unresponsive())
                return Discard();
            uint8_t type = 0;
            std::vector<uint8_t> payload;
            if (!ReadMessage(type, payload))
                return;
            if (Unresponsive())
                return Discard();
            if (loggedIn_) {
                const bool overTls = messageOverTls_;
                NoteSecurity([&](ConnectionSecurity& c) {
                    ++c.messagesAfterLogin;
                    c.messagesAfterLoginOverTls += overTls ? 1 : 0;
                });
            }
            switch (type) {
            case kPrelogin: {
                if (loggedIn_ || tls_)
                    throw ProtocolError("PRELOGIN after login or encryption");
                const Prelogin prelogin = ParsePrelogin(payload);
                const uint8_t answer = EncryptionAnswer(prelogin.encryption);
                NoteSecurity([&](ConnectionSecurity& c) {
                    c.clientEncryption = prelogin.encryption;
                    c.answer = answer;
                });
                if (!SendMessage(PreloginReply(answer)))
                    return;
                if (answer == kEncryptNotSupported) {
                    // ENCRYPT_ON or ENCRYPT_REQ against ENCRYPT_NOT_SUP: the connection ends here.
                    if (prelogin.encryption == kEncryptOn || prelogin.encryption == kEncryptRequired)
                        return;
                    break;
                }
                // A client that cannot encrypt, a server that must.
                if (prelogin.encryption == kEncryptNotSupported)
                    return;
                if (!Handshake())
                    return;
                tlsActive_ = true;
                tlsForLoginOnly_ = answer == kEncryptOff;
                break;
            }
            case kLogin7: {
                if (loggedIn_)
                    throw ProtocolError("second LOGIN7");
                const bool overTls = messageOverTls_;
                NoteSecurity([&](ConnectionSecurity& c) {
                    c.login7Received = true;
                    c.login7OverTls = overTls;
                });
                // A server with a certificate takes no login in the clear.
                if (tls_ && !overTls)
                    throw ProtocolError("LOGIN7 in the clear after the encryption was agreed");
                if (!Login(payload))
                    return;
                break;
            }
            case kSqlBatch:
            case kRpc:
                if (!loggedIn_)
                    throw ProtocolError("request before login");
                if (!HandleRequest(type, payload))
                    return;
                break;
            case kAttention:
                if (!loggedIn_)
                    throw ProtocolError("attention before login");
                // Nothing is running: the answer went out already; acknowledge all the same.
                Log(Request::Attention, u"");
                if (!SendAttentionAck())
                    return;
                break;
            case kTransactionManager:
                if (!loggedIn_)
                    throw ProtocolError("request before login");
                if (!HandleTransactionManager(payload))
                    return;
                break;
            default:
                throw ProtocolError("unknown packet type");
            }
        }
    } catch (const ProtocolError& e) {
        if (s_.options.logRequests)
            std::fprintf(stderr, "tdsserver: connection %d closed: %s\n", id_, e.what());
    }
}

uint8_t Session::EncryptionAnswer(uint8_t client) const
{
    Encryption setting;
    {
        std::lock_guard lock(s_.mutex);
        setting = s_.encryption;
    }
    switch (setting) {
    case Encryption::Off:
        // A client that asks for encryption gets it; one that cannot, gets none.
        if (client == kEncryptNotSupported)
            return kEncryptNotSupported;
        return client == kEncryptOff ? kEncryptOff : kEncryptOn;
    case Encryption::On: return kEncryptOn;
    case Encryption::NotSupported: return kEncryptNotSupported;
    case Encryption::Required: return kEncryptRequired;
    }
    return kEncryptNotSupported;
}

bool Session::Handshake()
{
    std::shared_ptr<const TlsContext> context;
    bool cut = false;
    {
        std::lock_guard lock(s_.mutex);
        context = s_.tls;
        cut = s_.cutHandshake;
        s_.security[id_].handshakeStarted = true;
    }
    tls_ = std::make_unique<TlsSession>(std::move(context));
    for (;;) {
        uint8_t type = 0;
        std::vector<uint8_t> payload;
        if (!ReadMessage(type, payload))
            return false; // the client gave up, for instance on the certificate
        if (type == kLogin7) {
            NoteSecurity([](ConnectionSecurity& c) { c.login7Received = true; });
            throw ProtocolError("LOGIN7 in the clear during the TLS handshake");
        }
        if (type != kPrelogin)
            throw ProtocolError("expected the TLS handshake");
        tls_->Feed(payload.data(), payload.size());
        const TlsSession::Step step = tls_->Handshake();
        const std::vector<uint8_t> out = tls_->TakeOutput();
        if (cut) {
            SendPacket(kEndOfMessage, out.data(), out.size() / 2, kPrelogin);
            return false;
        }
        if (!out.empty() && !SendMessage(out, kPrelogin))
            return false;
        if (step == TlsSession::Step::Done) {
            NoteSecurity([](ConnectionSecurity& c) { c.handshakeDone = true; });
            return true;
        }
        if (step == TlsSession::Step::Failed) {
            NoteSecurity([&](ConnectionSecurity& c) { c.handshakeFailure = tls_->Failure(); });
            return false;
        }
    }
}

bool Session::RefuseLogin(const Message* first, int32_t number, std::u16string text)
{
    TokenWriter w = NewWriter();
    if (first)
        w.Error(*first);
    w.Error(MakeMessage(number, 14, 1, std::move(text)));
    w.Done(kTokenDone, kDoneError, 0, 0);
    NoteSecurity([&](ConnectionSecurity& c) { c.loginError = first ? first->number : number; });
    SendMessage(w.Bytes());
    return false;
}

std::optional<Account> Session::IntegratedLogin(const Login7& login, std::vector<uint8_t>& finalToken)
{
    const std::u16string untrusted =
        s_.options.engine == Engine::SqlServer2008R2
            ? u"Login failed. The login is from an untrusted domain and cannot be used with Windows authentication."
            : u"Login failed. The login is from an untrusted domain and cannot be used with Integrated authentication.";
    if (IsNtlmToken(login.sspi)) {
        // NTLM needs a domain controller to check the answer; this server has only its keytab.
        NoteSecurity([](ConnectionSecurity& c) { c.authentication = Authentication::NtlmRefused; });
        RefuseLogin(nullptr, 18452, untrusted);
        return std::nullopt;
    }
    NoteSecurity([](ConnectionSecurity& c) { c.authentication = Authentication::Kerberos; });
    KerberosSettings settings;
    {
        std::lock_guard lock(s_.mutex);
        settings.keytab = s_.keytab;
    }
    settings.servicePrincipal = s_.options.servicePrincipal;
    settings.replayCache = s_.options.replayCache;
    const auto fail = [&](std::string why) -> std::optional<Account> {
        if (s_.options.logRequests)
            std::fprintf(stderr, "tdsserver: connection %d: integrated login refused: %s\n", id_, why.c_str());
        NoteSecurity([&](ConnectionSecurity& c) { c.kerberosFailure = std::move(why); });
        RefuseLogin(nullptr, 18452, untrusted);
        return std::nullopt;
    };
    if (settings.keytab.empty())
        return fail("the server has no keytab");
    if (login.sspi.empty())
        return fail("LOGIN7 has no SSPI data");

    KerberosAcceptor acceptor(settings);
    KerberosAcceptor::Step step = acceptor.Accept(login.sspi);
    for (int round = 0; step.state == KerberosAcceptor::State::ContinueNeeded; ++round) {
        // Another round: the server's token alone, then the client's in an SSPI message.
        if (round >= 8)
            return fail("too many rounds of the exchange");
        TokenWriter t = NewWriter();
        t.Sspi(step.output);
        NoteSecurity([](ConnectionSecurity& c) { c.mutualAuthentication = true; });
        if (!SendMessage(t.Bytes()))
            return std::nullopt;
        uint8_t type = 0;
        std::vector<uint8_t> next;
        if (!ReadMessage(type, next))
            return std::nullopt;
        if (type != kSspi)
            throw ProtocolError("expected the client's SSPI message");
        NoteSecurity([](ConnectionSecurity& c) { ++c.sspiMessages; });
        step = acceptor.Accept(next);
    }
    if (step.state == KerberosAcceptor::State::Failed)
        return fail(step.failure);
    finalToken = std::move(step.output);
    NoteSecurity([&](ConnectionSecurity& c) {
        c.kerberosClient = acceptor.Client();
        c.kerberosService = acceptor.Service();
        c.mutualAuthentication = c.mutualAuthentication || !finalToken.empty();
    });

    // The principal's realm names the Windows domain; a realm the server does not trust is refused.
    const auto [user, realm] = SplitPrincipal(acceptor.Client());
    std::string domain;
    if (s_.options.realmDomains.empty()) {
        const std::string own = SplitPrincipal(acceptor.Service()).second;
        if (!realm.empty() && AsciiEqualFolded(realm, own))
            domain = realm.substr(0, realm.find('.'));
    } else {
        for (const auto& [r, d] : s_.options.realmDomains)
            if (AsciiEqualFolded(r, realm))
                domain = d;
    }
    if (domain.empty() || user.empty())
        return fail("no trusted domain for the realm of " + acceptor.Client());
    const std::u16string name = FromUtf8(domain) + u"\\" + FromUtf8(user);
    NoteSecurity([&](ConnectionSecurity& c) { c.login = name; });
    std::optional<Account> account;
    {
        std::lock_guard lock(s_.mutex);
        if (const Account* a = s_.FindWindowsAccount(name))
            account = *a;
    }
    if (!account) {
        RefuseLogin(nullptr, 18456, u"Login failed for user '" + name + u"'.");
        return std::nullopt;
    }
    return account;
}

bool Session::Login(const std::vector<uint8_t>& payload)
{
    const Login7 login = ParseLogin7(payload);
    const uint8_t major = static_cast<uint8_t>(login.tdsVersion >> 24);
    dialect_.version = major >= 0x74 ? 0x74000004u : major == 0x73 ? login.tdsVersion : major == 0x72 ? 0x72090002u
                                                                                                    : 0x71000001u;
    packetSize_ = login.packetSize == 0 ? 4096 : std::clamp<size_t>(login.packetSize, 512, 32767);
    NoteSecurity([&](ConnectionSecurity& c) {
        c.userNameField = login.userName;
        c.passwordFieldBytes = login.passwordBytes;
        c.passwordReceived = c.passwordReceived || login.passwordBytes > 0;
        c.authentication = login.integratedSecurity ? Authentication::Kerberos : Authentication::SqlLogin;
        c.login = login.userName;
    });
    const auto loginFailed = [](std::u16string_view user) { return u"Login failed for user '" + std::u16string(user) + u"'."; };
    if (major < 0x71)
        return RefuseLogin(nullptr, 18456, loginFailed(login.userName));

    std::optional<Account> account;
    std::vector<uint8_t> finalToken;
    if (login.integratedSecurity) {
        account = IntegratedLogin(login, finalToken);
        if (!account)
            return false;
    } else {
        std::lock_guard lock(s_.mutex);
        if (const Account* a = s_.FindAccount(login.userName, login.password))
            account = *a;
    }
    if (!account)
        return RefuseLogin(nullptr, 18456, loginFailed(login.userName));

    std::u16string database;
    std::optional<Message> noDatabase;
    {
        std::lock_guard lock(s_.mutex);
        // LOGIN7's database, else the login's default one.
        if (!login.database.empty()) {
            if (const Database* d = s_.FindDatabase(login.database))
                database = d->name;
            else
                noDatabase = MakeMessage(4060, 11, 1,
                                         u"Cannot open database \"" + login.database +
                                             u"\" requested by the login. The login failed.");
        } else if (const Database* d = s_.FindDatabase(account->rights.defaultDatabase)) {
            database = d->name;
        } else {
            noDatabase = MakeMessage(4064, 11, 1, u"Cannot open user default database. Login failed.");
        }
        if (!noDatabase) {
            Connection& c = s_.connections[id_];
            c.loggedIn = true;
            c.database = database;
            c.login = account->user;
            c.windows = account->windows;
            c.host = login.hostName;
            c.program = login.appName;
            c.rights = account->rights;
            ++s_.logins;
            ConnectionSecurity& security = s_.security[id_];
            security.loginAccepted = true;
            security.login = account->user;
        }
    }
    if (noDatabase)
        return RefuseLogin(&*noDatabase, 18456, loginFailed(account->user));
    loggedIn_ = true;
    TokenWriter w = NewWriter();
    if (!finalToken.empty())
        w.Sspi(finalToken);
    w.EnvChange(1, database, u"master");
    w.Info(MakeMessage(5701, 0, 2, u"Changed database context to '" + database + u"'."));
    w.EnvChangeCollation();
    w.EnvChange(2, u"us_english", u"");
    w.Info(MakeMessage(5703, 0, 1, u"Changed language setting to us_english."));
    w.LoginAck(kProgramName, ProgramVersion(s_.options.engine));
    if (login.hasFeatureExt && (dialect_.version >> 24) >= 0x74)
        w.FeatureExtAck();
    w.EnvChange(4, Number(static_cast<long long>(packetSize_)), u"4096");
    w.Done(kTokenDone, kDoneFinal, 0, 0);
    return SendMessage(w.Bytes());
}

bool Session::HandleTransactionManager(const std::vector<uint8_t>& payload)
{
    Reader r(payload);
    if (dialect_.Tds72()) {
        const uint32_t total = r.U32();
        if (total < 4 || total > payload.size())
            throw ProtocolError("bad ALL_HEADERS length");
        r.Skip(total - 4);
    }
    const uint16_t kind = r.U16();
    static const char16_t* const names[] = {u"",
                                            u"TM_GET_DTC_ADDRESS",
                                            u"TM_PROPAGATE_XACT",
                                            u"",
                                            u"",
                                            u"TM_BEGIN_XACT",
                                            u"TM_PROMOTE_XACT",
                                            u"TM_COMMIT_XACT",
                                            u"TM_ROLLBACK_XACT",
                                            u"TM_SAVE_XACT"};
    Log(Request::TransactionManager, kind < std::size(names) ? names[kind] : Number(kind));
    // No transactions here: every request succeeds and changes nothing.
    TokenWriter w = NewWriter();
    w.Done(kTokenDone, kDoneFinal, 0, 0);
    return SendMessage(w.Bytes());
}

bool Session::HandleRequest(uint8_t type, const std::vector<uint8_t>& payload)
{
    std::u16string text;
    std::vector<RpcCall> calls;
    std::optional<UnsupportedRpc> unsupported;
    if (type == kSqlBatch) {
        text = ParseBatch(payload, dialect_);
    } else {
        try {
            calls = ParseRpc(payload, dialect_);
            for (const RpcCall& c : calls)
                text += (text.empty() ? u"" : u"; ") + c.Render();
        } catch (const UnsupportedRpc& e) {
            unsupported = e;
            text = u"(RPC with a parameter of type " + Number(e.type) + u")";
        }
    }
    Log(type == kSqlBatch ? Request::Batch : Request::Rpc, text);

    if (const milliseconds delay = DelayFor(text); delay.count() > 0) {
        switch (Delay(delay)) {
        case Wait::Elapsed:
            break;
        case Wait::Attention:
            Log(Request::Attention, u"");
            return SendAttentionAck();
        case Wait::Closed:
            return false;
        }
    }
    if (Unresponsive()) {
        Discard();
        return false;
    }
    bool dropMidAnswer = false;
    {
        std::lock_guard lock(s_.mutex);
        dropMidAnswer = std::exchange(s_.dropMidAnswer, false);
    }

    TokenWriter w = NewWriter();
    if (type == kSqlBatch) {
        bool failed = false;
        RunBatch(text, w, kTokenDone, failed);
        if (w.Empty())
            w.Done(kTokenDone, kDoneFinal, 0, 0);
    } else if (unsupported) {
        w.Error(MakeMessage(8009, 16, 1,
                            u"The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream is "
                            u"incorrect. Parameter " +
                                Number(unsupported->parameter) + u" (\"" + unsupported->name + u"\"): Data type 0x" +
                                FromUtf8([&] {
                                    char hex[8];
                                    std::snprintf(hex, sizeof hex, "%02X", unsupported->type);
                                    return std::string(hex);
                                }()) +
                                u" is unknown."));
        w.Done(kTokenDone, kDoneError, 0, 0);
    } else {
        for (const RpcCall& call : calls)
            RunProcedure(call, w);
    }
    w.EndReply();
    return SendReply(w, dropMidAnswer);
}

// ---------------------------------------------------------------------------------------------------------
// Transact-SQL

void Session::RunBatch(std::u16string_view text, TokenWriter& w, uint8_t doneToken, bool& failed)
{
    const ParsedBatch batch = ParseSql(text);
    if (batch.error) {
        w.Error(*batch.error);
        w.Done(doneToken, kDoneMore | kDoneError, 0, 0);
        failed = true;
        return;
    }
    for (const Statement& st : batch.statements)
        RunStatement(st, w, doneToken, failed);
}

void Session::RunStatement(const Statement& st, TokenWriter& w, uint8_t doneToken, bool& failed)
{
    bool statementFailed = false;
    auto error = [&](int32_t number, uint8_t severity, uint8_t state, std::u16string text) {
        w.Error(MakeMessage(number, severity, state, std::move(text), st.line));
        statementFailed = true;
        failed = true;
    };
    switch (st.kind) {
    case Statement::Use: {
        std::u16string name, old;
        bool otherOnAzure = false;
        {
            std::lock_guard lock(s_.mutex);
            Connection& c = s_.connections[id_];
            // Azure SQL Database: a connection stays on the database it logged in to.
            otherOnAzure = s_.options.engine == Engine::AzureSqlDatabase && !NamesEqual(st.names[0], c.database);
            if (const Database* d = s_.FindDatabase(st.names[0]); d && !otherOnAzure) {
                name = d->name;
                old = c.database;
                c.database = name;
            }
        }
        if (otherOnAzure) {
            error(40508, 16, 1,
                  u"USE statement is not supported to switch between databases. Use a new connection to connect to a "
                  u"different database.");
            w.Done(doneToken, kDoneMore | kDoneError, 0, 0);
            return;
        }
        if (name.empty()) {
            if (s_.options.engine == Engine::Babelfish)
                error(911, 16, 1, u"database \"" + st.names[0] + u"\" does not exist");
            else
                error(911, 16, 1,
                      u"Database '" + st.names[0] + u"' does not exist. Make sure that the name is entered correctly.");
            w.Done(doneToken, kDoneMore | kDoneError, 0, 0);
            return;
        }
        w.EnvChange(1, name, old);
        w.Info(MakeMessage(5701, 0, 1, u"Changed database context to '" + name + u"'.", st.line));
        w.Done(doneToken, kDoneMore, 0, 0);
        return;
    }
    case Statement::DropDatabase: {
        const Engine engine = s_.options.engine;
        // Each name on its own: a failing one does not keep the others from being dropped.
        for (const std::u16string& name : st.names) {
            std::lock_guard lock(s_.mutex);
            const auto it = s_.databases.find(Folded(name));
            Connection& self = s_.connections[id_];
            const bool permitted = self.rights.dropDatabases;
            const auto onIt = [&](const std::pair<const int, Connection>& c) {
                return it != s_.databases.end() && c.second.loggedIn && NamesEqual(c.second.database, it->second.name);
            };
            if (engine == Engine::Babelfish) {
                // PostgreSQL's checks in Babelfish's order; what has no SQL Server number comes as 33557097.
                if (IsSystemDatabase(engine, name)) {
                    error(kBabelfishUnmapped, 16, 1,
                          u"Cannot drop database \"" + name + u"\", because it is a system database");
                } else if (it == s_.databases.end()) {
                    if (!st.ifExists)
                        error(911, 16, 1, u"database \"" + name + u"\" does not exist");
                } else if (NamesEqual(self.database, it->second.name)) {
                    error(kBabelfishUnmapped, 16, 1,
                          u"Cannot drop database \"" + name + u"\" because it is currently in use");
                } else if (!permitted) {
                    error(kBabelfishUnmapped, 16, 1, u"must be owner of database " + name);
                } else if (std::any_of(s_.connections.begin(), s_.connections.end(), onIt)) {
                    error(kBabelfishUnmapped, 16, 1,
                          u"Cannot drop database \"" + name + u"\" because it is currently in use in another session");
                } else {
                    s_.databases.erase(it);
                }
                continue;
            }
            // Azure SQL Database drops databases from master only: a user database sees no other database and
            // has no database manager's rights.
            const bool fromUserDatabase = engine == Engine::AzureSqlDatabase && !NamesEqual(self.database, u"master");
            if (it == s_.databases.end() || !permitted || fromUserDatabase) {
                if (st.ifExists && permitted && !fromUserDatabase)
                    continue;
                error(3701, 11, 1,
                      u"Cannot drop the database '" + name + u"', because it does not exist or you do not have "
                                                            u"permission.");
                continue;
            }
            if (IsSystemDatabase(engine, it->second.name)) {
                error(3708, 16, 1, u"Cannot drop the database '" + name + u"' because it is a system database.");
                continue;
            }
            const bool inUse = std::any_of(s_.connections.begin(), s_.connections.end(), onIt);
            if (inUse && engine == Engine::AzureSqlDatabase) {
                // Azure SQL Database drops a database with its sessions: they end with it.
                for (auto& [cid, c] : s_.connections)
                    if (c.loggedIn && NamesEqual(c.database, it->second.name)) {
                        c.loggedIn = false;
                        shutdown(c.fd, SHUT_RDWR);
                    }
            } else if (inUse) {
                error(3702, 16, 4, u"Cannot drop database \"" + name + u"\" because it is currently in use.");
                continue;
            }
            s_.databases.erase(it);
        }
        w.Done(doneToken, static_cast<uint16_t>(kDoneMore | (statementFailed ? kDoneError : 0)), 0, 0);
        return;
    }
    case Statement::CreateDatabase: {
        bool exists = false;
        {
            std::lock_guard lock(s_.mutex);
            exists = s_.FindDatabase(st.names[0]) != nullptr;
            if (!exists)
                s_.AddDatabaseLocked(st.names[0]);
        }
        if (exists) {
            error(1801, 16, 3, u"Database '" + st.names[0] + u"' already exists. Choose a different database name.");
            w.Done(doneToken, kDoneMore | kDoneError, 0, 0);
            return;
        }
        w.Done(doneToken, kDoneMore, 0, 0);
        return;
    }
    case Statement::Select:
        RunSelect(st, w, doneToken, failed);
        return;
    case Statement::Set:
        w.Done(doneToken, kDoneMore, 0, 0);
        return;
    case Statement::Kill:
        Kill(st, w, doneToken, failed);
        return;
    case Statement::If: {
        std::vector<Column> columns;
        std::vector<std::vector<Value>> rows;
        if (const std::optional<Message> e = Query(st.exists[0], columns, rows)) {
            error(e->number, e->severity, e->state, e->text);
            w.Done(doneToken, kDoneMore | kDoneError, 0, 0);
            return;
        }
        if (!rows.empty())
            RunStatement(st.then[0], w, doneToken, failed);
        return;
    }
    }
}

void Session::Kill(const Statement& st, TokenWriter& w, uint8_t doneToken, bool& failed)
{
    const int64_t id = st.sessionId;
    std::optional<Message> error;
    {
        std::lock_guard lock(s_.mutex);
        const auto victim = std::find_if(s_.connections.begin(), s_.connections.end(), [&](const auto& c) {
            return c.second.loggedIn && SessionIdOf(s_.options.engine, c.first) == id;
        });
        if (s_.options.engine == Engine::Babelfish) {
            // PostgreSQL's words, none of them with a SQL Server number.
            std::u16string text;
            if (!s_.connections[id_].rights.alterAnyConnection)
                text = u"User does not have permission to use the KILL statement";
            else if (id <= 0)
                text = u"Session ID " + Number(id) + u" is not valid";
            else if (victim == s_.connections.end() && id != spid_)
                text = u"Process ID " + Number(id) + u" is not an active process ID";
            else if (id == spid_)
                text = u"Cannot use KILL to kill your own process.";
            if (!text.empty())
                error = MakeMessage(kBabelfishUnmapped, 16, 1, std::move(text), st.line);
            else {
                victim->second.loggedIn = false;
                shutdown(victim->second.fd, SHUT_RDWR);
            }
        } else if (!s_.connections[id_].rights.alterAnyConnection)
            error = MakeMessage(6102, 14, 2, u"User does not have permission to use the KILL statement.", st.line);
        else if (id == spid_)
            error = MakeMessage(6104, 16, 1, u"Cannot use KILL to kill your own process.", st.line);
        else if (id < 1 || id > kMaxSessionId)
            error = MakeMessage(6101, 16, 1,
                                u"Process ID " + Number(id) + u" is not a valid process ID. Choose a number between 1 "
                                                              u"and " + Number(kMaxSessionId) + u".",
                                st.line);
        else if (id <= kSystemSessions)
            error = MakeMessage(6107, 14, 1, u"Only user processes can be killed.", st.line);
        else if (victim == s_.connections.end())
            error = MakeMessage(6106, 16, 2, u"Process ID " + Number(id) + u" is not an active process ID.", st.line);
        else {
            // Gone from the views and from every database at once; its connection closes.
            victim->second.loggedIn = false;
            shutdown(victim->second.fd, SHUT_RDWR);
        }
    }
    if (error) {
        w.Error(*error);
        failed = true;
    }
    w.Done(doneToken, static_cast<uint16_t>(kDoneMore | (error ? kDoneError : 0)), 0, 0);
}

bool Session::OpenView(const Statement& st, View& view, Message& error)
{
    const size_t n = st.from.size();
    const std::u16string table = Folded(st.from[n - 1]);
    const std::u16string schema = n >= 2 ? Folded(st.from[n - 2]) : u"";
    const bool oldSchema = schema.empty() || schema == u"sys" || schema == u"dbo";
    enum { None, Databases, SysDatabases, Sessions, Processes } kind = None;
    if (n <= 3 && table == u"databases" && schema == u"sys")
        kind = Databases;
    else if (n <= 3 && table == u"sysdatabases" && oldSchema)
        kind = SysDatabases;
    else if (n <= 3 && table == u"dm_exec_sessions" && schema == u"sys")
        kind = Sessions;
    else if (n <= 3 && table == u"sysprocesses" && oldSchema)
        kind = Processes;
    std::lock_guard lock(s_.mutex);
    const std::u16string current = s_.connections[id_].database;
    const Engine engine = s_.options.engine;
    // Azure SQL Database names no other database in a query.
    if (engine == Engine::AzureSqlDatabase && n == 3 && !NamesEqual(st.from[0], current)) {
        error = MakeMessage(40515, 15, 1,
                            u"Reference to database and/or server name in '" + st.fromText +
                                u"' is not supported in this version of SQL Server.",
                            st.line);
        return false;
    }
    if (kind != None && n == 3 && !s_.FindDatabase(st.from[0]))
        kind = None;
    if (kind == None) {
        error = MakeMessage(208, 16, 1, u"Invalid object name '" + st.fromText + u"'.", st.line);
        return false;
    }
    const auto id = [&](std::u16string_view name) {
        const Database* d = s_.FindDatabase(name);
        return static_cast<int32_t>(d ? d->id : 1);
    };
    if (kind == Databases || kind == SysDatabases) {
        view.columns = {{Column::NVarChar, u"name", 256, false},
                        {Column::Int, kind == Databases ? u"database_id" : u"dbid", 0, false}};
        for (const Database& d : s_.DatabasesById())
            if (s_.Visible(d, current))
                view.rows.push_back({d.name, static_cast<int32_t>(d.id)});
        return true;
    }
    // The session views: the server's own sessions, then the user sessions; without VIEW SERVER STATE a
    // login sees only its own.
    struct Row {
        int32_t id;
        std::u16string login, host, program;
        int32_t database;
        bool user;
        bool windows = false; // DOMAIN\user: nt_domain and nt_user_name
    };
    std::vector<Row> rows;
    // Babelfish's views show the TDS sessions only, not PostgreSQL's own processes.
    for (int i = 1; i <= kSystemSessions && engine != Engine::Babelfish; ++i)
        rows.push_back({i, u"sa", u"", u"", 1, false});
    // Babelfish's session ids are int (process ids), SQL Server's smallint.
    const Column::Type idType = engine == Engine::Babelfish ? Column::Int : Column::SmallInt;
    for (const auto& [connection, c] : s_.connections)
        if (c.loggedIn)
            rows.push_back({SessionIdOf(s_.options.engine, connection), c.login, c.host, c.program, id(c.database), true, c.windows});
    const auto ntPart = [](const Row& r, bool domain) {
        const size_t slash = r.login.find(u'\\');
        if (!r.windows || slash == std::u16string::npos)
            return std::u16string();
        return domain ? r.login.substr(0, slash) : r.login.substr(slash + 1);
    };
    if (!s_.connections[id_].rights.viewServerState)
        std::erase_if(rows, [&](const Row& r) { return r.id != spid_; });
    const auto text = [](const std::u16string& t) { return t.empty() ? Value{} : Value{t}; };
    if (kind == Sessions) {
        const bool hasDatabase = s_.options.engine != Engine::SqlServer2008R2;
        view.columns = {{idType, u"session_id", 0, false},
                        {Column::NVarChar, u"login_name", 256, false},
                        {Column::NVarChar, u"host_name", 256, true},
                        {Column::NVarChar, u"program_name", 256, true},
                        {Column::NVarChar, u"nt_domain", 256, true},
                        {Column::NVarChar, u"nt_user_name", 256, true}};
        if (hasDatabase)
            view.columns.push_back({Column::SmallInt, u"database_id", 0, false});
        view.columns.push_back({Column::Bit, u"is_user_process", 0, false});
        for (const Row& r : rows) {
            std::vector<Value> values = {r.id, r.login, text(r.host), text(r.program), text(ntPart(r, true)),
                                         text(ntPart(r, false))};
            if (hasDatabase)
                values.emplace_back(r.database);
            values.emplace_back(static_cast<int32_t>(r.user));
            view.rows.push_back(std::move(values));
        }
        return true;
    }
    // sys.sysprocesses: nchar(128) columns, padded with blanks.
    const auto padded = [](std::u16string t) {
        t.resize(128, u' ');
        return t;
    };
    view.columns = {{idType, u"spid", 0, false},     {Column::SmallInt, u"ecid", 0, false},
                    {Column::SmallInt, u"dbid", 0, false},     {Column::NVarChar, u"loginame", 256, false},
                    {Column::NVarChar, u"hostname", 256, false}, {Column::NVarChar, u"program_name", 256, false},
                    {Column::NVarChar, u"nt_domain", 256, false}, {Column::NVarChar, u"nt_username", 256, false}};
    for (const Row& r : rows)
        view.rows.push_back({r.id, int32_t{0}, r.database, padded(r.login), padded(r.host), padded(r.program),
                             padded(ntPart(r, true)), padded(ntPart(r, false))});
    return true;
}

// The value of a WHERE operand for this session; an empty value for NULL.
Value Session::OperandValue(const Operand& operand) const
{
    switch (operand.kind) {
    case Operand::Number: return static_cast<int32_t>(std::clamp<int64_t>(operand.number, INT32_MIN, INT32_MAX));
    case Operand::String: return operand.text;
    case Operand::Spid: return static_cast<int32_t>(spid_);
    case Operand::DbId: {
        std::lock_guard lock(s_.mutex);
        const Database* d = s_.FindDatabase(operand.text);
        return d ? Value{static_cast<int32_t>(d->id)} : Value{};
    }
    }
    return {};
}

std::optional<Message> Session::Query(const Statement& st, std::vector<Column>& columns,
                                      std::vector<std::vector<Value>>& rows)
{
    auto fail = [&](int32_t number, std::u16string text) {
        return std::optional<Message>(MakeMessage(number, 16, 1, std::move(text), st.line));
    };
    View view;
    if (!st.from.empty()) {
        Message error;
        if (!OpenView(st, view, error))
            return error;
    } else {
        view.rows.emplace_back(); // one row of constants
    }
    const auto columnOf = [&](std::u16string_view name) -> std::optional<size_t> {
        for (size_t i = 0; i < view.columns.size(); ++i)
            if (NamesEqual(view.columns[i].name, name))
                return i;
        return std::nullopt;
    };

    std::vector<SelectItem> items;
    for (const SelectItem& item : st.items) {
        if (item.kind != SelectItem::Star) {
            items.push_back(item);
            continue;
        }
        if (st.from.empty())
            return fail(263, u"Must specify table to select from.");
        for (const Column& c : view.columns)
            items.push_back({SelectItem::Column, c.name, 0, std::nullopt});
    }
    std::vector<std::optional<size_t>> sources;
    columns.clear();
    for (const SelectItem& item : items) {
        Column c;
        c.nullable = false;
        sources.emplace_back();
        switch (item.kind) {
        case SelectItem::Column:
            sources.back() = columnOf(item.text);
            if (!sources.back())
                return fail(207, u"Invalid column name '" + item.text + u"'.");
            c = view.columns[*sources.back()];
            break;
        case SelectItem::Int:
        case SelectItem::Spid:
            c.type = Column::Int;
            break;
        case SelectItem::DbId:
            c.type = Column::Int;
            c.nullable = true;
            break;
        case SelectItem::String:
            c.maxBytes = static_cast<uint16_t>(std::clamp<size_t>(item.text.size() * 2, 2, 8000));
            break;
        case SelectItem::Version:
            c.maxBytes = 600;
            break;
        case SelectItem::DbName:
        case SelectItem::ServerName:
        case SelectItem::LoginName:
            c.nullable = true;
            break;
        case SelectItem::ServerProperty:
            c.type = Column::Variant;
            c.nullable = true;
            break;
        case SelectItem::Star:
            break;
        }
        if (item.cast == SelectItem::Cast::Int) {
            c.type = Column::Int;
            c.nullable = true;
        } else if (item.cast == SelectItem::Cast::Text) {
            c.type = Column::NVarChar;
            c.maxBytes = static_cast<uint16_t>(item.castLength * 2);
            c.nullable = true;
        }
        c.name = item.alias.value_or(item.kind == SelectItem::Column ? c.name : u"");
        columns.push_back(std::move(c));
    }

    // WHERE: every condition true; a comparison with NULL is not.
    std::vector<std::pair<size_t, Value>> conditions;
    for (const Condition& c : st.where) {
        const auto column = columnOf(c.column);
        if (!column)
            return fail(207, u"Invalid column name '" + c.column + u"'.");
        conditions.emplace_back(*column, OperandValue(c.value));
    }
    std::optional<Message> conversion;
    const auto compare = [&](const Value& a, const Value& b) -> std::optional<int> {
        if (std::holds_alternative<std::monostate>(a) || std::holds_alternative<std::monostate>(b))
            return std::nullopt;
        const auto asInt = [&](const Value& v) -> std::optional<int32_t> {
            if (const auto* n = std::get_if<int32_t>(&v))
                return *n;
            const std::string digits = ToUtf8(std::get<std::u16string>(v));
            char* end = nullptr;
            const long long n = std::strtoll(digits.c_str(), &end, 10);
            if (digits.empty() || *end != 0 || n < INT32_MIN || n > INT32_MAX) {
                if (!conversion)
                    conversion = MakeMessage(245, 16, 1,
                                             u"Conversion failed when converting the nvarchar value '" +
                                                 std::get<std::u16string>(v) + u"' to data type int.",
                                             st.line);
                return std::nullopt;
            }
            return static_cast<int32_t>(n);
        };
        if (std::holds_alternative<int32_t>(a) || std::holds_alternative<int32_t>(b)) {
            const auto x = asInt(a), y = asInt(b);
            if (!x || !y)
                return std::nullopt;
            return *x < *y ? -1 : *x > *y ? 1 : 0;
        }
        const auto& x = std::get<std::u16string>(a);
        const auto& y = std::get<std::u16string>(b);
        return NamesEqual(x, y) ? 0 : CollationLess(x, y) ? -1 : 1;
    };
    std::vector<std::vector<Value>> kept;
    for (std::vector<Value>& row : view.rows) {
        bool keep = true;
        for (size_t i = 0; i < conditions.size() && keep; ++i) {
            const std::optional<int> order = compare(row[conditions[i].first], conditions[i].second);
            switch (st.where[i].op) {
            case Condition::Eq: keep = order && *order == 0; break;
            case Condition::Ne: keep = order && *order != 0; break;
            case Condition::Lt: keep = order && *order < 0; break;
            case Condition::Le: keep = order && *order <= 0; break;
            case Condition::Gt: keep = order && *order > 0; break;
            case Condition::Ge: keep = order && *order >= 0; break;
            }
        }
        if (conversion)
            return conversion;
        if (keep)
            kept.push_back(std::move(row));
    }

    if (st.orderColumn) {
        const auto column = columnOf(*st.orderColumn);
        if (!column)
            return fail(207, u"Invalid column name '" + *st.orderColumn + u"'.");
        std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
            const std::optional<int> order = compare(a[*column], b[*column]);
            return order && *order < 0;
        });
    }
    if (st.orderDescending)
        std::reverse(kept.begin(), kept.end());

    const std::u16string database = CurrentDatabase();
    std::u16string loginName;
    {
        std::lock_guard lock(s_.mutex);
        if (const auto it = s_.connections.find(id_); it != s_.connections.end())
            loginName = it->second.login;
    }
    rows.clear();
    for (const std::vector<Value>& row : kept) {
        std::vector<Value> values;
        for (size_t i = 0; i < items.size(); ++i) {
            const SelectItem& item = items[i];
            switch (item.kind) {
            case SelectItem::Column: values.push_back(row[*sources[i]]); break;
            case SelectItem::Int: values.emplace_back(item.number); break;
            case SelectItem::String: values.emplace_back(item.text); break;
            case SelectItem::Version: values.emplace_back(VersionText(s_.options)); break;
            case SelectItem::Spid: values.emplace_back(static_cast<int32_t>(spid_)); break;
            case SelectItem::ServerName: values.emplace_back(FromUtf8(s_.options.serverName)); break;
            case SelectItem::DbName: values.emplace_back(database); break;
            case SelectItem::DbId: values.push_back(OperandValue({Operand::DbId, 0, item.text})); break;
            case SelectItem::LoginName: values.emplace_back(loginName); break;
            case SelectItem::ServerProperty: values.push_back(ServerProperty(s_.options, item.text)); break;
            case SelectItem::Star: break;
            }
            if (item.kind != SelectItem::Star && item.cast != SelectItem::Cast::None) {
                Value& v = values.back();
                if (item.cast == SelectItem::Cast::Text) {
                    if (const auto* n = std::get_if<int32_t>(&v))
                        v = Number(*n);
                    if (auto* text = std::get_if<std::u16string>(&v); text && text->size() > static_cast<size_t>(item.castLength))
                        text->resize(static_cast<size_t>(item.castLength));
                } else if (const auto* text = std::get_if<std::u16string>(&v)) {
                    const std::string digits = ToUtf8(*text);
                    char* end = nullptr;
                    const long long n = std::strtoll(digits.c_str(), &end, 10);
                    if (digits.empty() || *end != 0 || n < INT32_MIN || n > INT32_MAX)
                        return fail(245, u"Conversion failed when converting the nvarchar value '" + *text +
                                             u"' to data type int.");
                    v = static_cast<int32_t>(n);
                }
            }
        }
        rows.push_back(std::move(values));
    }
    return std::nullopt;
}

void Session::RunSelect(const Statement& st, TokenWriter& w, uint8_t doneToken, bool& failed)
{
    std::vector<Column> columns;
    std::vector<std::vector<Value>> rows;
    if (const std::optional<Message> error = Query(st, columns, rows)) {
        w.Error(*error);
        w.Done(doneToken, kDoneMore | kDoneError, 0, 0);
        failed = true;
        return;
    }
    w.ColMetadata(columns);
    for (const std::vector<Value>& values : rows)
        w.Row(columns, values);
    w.Done(doneToken, kDoneMore | kDoneCount, 0xC1, rows.size());
}

void Session::RunProcedure(const RpcCall& call, TokenWriter& w)
{
    // "master.dbo.sp_tables" and "sp_tables" name the same procedure.
    std::u16string name = call.procedure;
    if (const size_t dot = name.rfind(u'.'); dot != std::u16string::npos)
        name = name.substr(dot + 1);
    name = Folded(name);
    if (name == u"sp_tables") {
        SpTables(call, w);
        return;
    }
    // The procedures FreeTDS uses for statements with parameters and for SQLPrepare. Parameter values are
    // not substituted: statements here take none.
    auto text = [&](size_t i) -> const std::u16string* {
        return i < call.params.size() ? std::get_if<std::u16string>(&call.params[i].value) : nullptr;
    };
    auto number = [&](size_t i) -> std::optional<int32_t> {
        if (i < call.params.size())
            if (const auto* n = std::get_if<int64_t>(&call.params[i].value))
                return static_cast<int32_t>(*n);
        return std::nullopt;
    };
    auto statementType = [&] {
        w.Error(MakeMessage(214, 16, 2, u"Procedure expects parameter '@statement' of type 'ntext/nchar/nvarchar'."));
        w.Done(kTokenDoneProc, kDoneMore | kDoneError, 0, 0);
    };
    bool failed = false;
    if (name == u"sp_executesql") {
        if (!text(0))
            return statementType();
        RunBatch(*text(0), w, kTokenDoneInProc, failed);
        w.ReturnStatus(failed ? -6 : 0);
    } else if (name == u"sp_prepexec" || name == u"sp_prepare") {
        if (!text(2))
            return statementType();
        const int32_t handle = nextHandle_++;
        prepared_[handle] = *text(2);
        if (name == u"sp_prepexec")
            RunBatch(*text(2), w, kTokenDoneInProc, failed);
        w.ReturnStatus(0);
        w.ReturnValue(0, call.params[0].name, handle);
    } else if (name == u"sp_execute" || name == u"sp_unprepare") {
        const auto handle = number(0);
        const auto it = handle ? prepared_.find(*handle) : prepared_.end();
        if (it == prepared_.end()) {
            w.Error(MakeMessage(8179, 16, 2,
                                u"Could not find prepared statement with handle " + Number(handle.value_or(0)) + u"."));
            w.Done(kTokenDoneProc, kDoneMore | kDoneError, 0, 0);
            return;
        }
        if (name == u"sp_execute")
            RunBatch(it->second, w, kTokenDoneInProc, failed);
        else
            prepared_.erase(it);
        w.ReturnStatus(0);
    } else {
        w.Error(MakeMessage(2812, 16, 62, u"Could not find stored procedure '" + call.procedure + u"'."));
        w.Done(kTokenDoneProc, kDoneMore | kDoneError, 0, 0);
        return;
    }
    w.Done(kTokenDoneProc, static_cast<uint16_t>(kDoneMore | (failed ? kDoneError : 0)), 0, 0);
    return;
}

void Session::SpTables(const RpcCall& call, TokenWriter& w)
{
    static const char16_t* const positional[] = {u"@table_name", u"@table_owner", u"@table_qualifier", u"@table_type",
                                                 u"@fusepattern"};
    std::map<std::u16string, std::optional<std::u16string>> args;
    for (size_t i = 0; i < call.params.size(); ++i) {
        const RpcParam& p = call.params[i];
        const std::u16string key = p.name.empty() ? (i < std::size(positional) ? positional[i] : u"") : Folded(p.name);
        const auto* text = std::get_if<std::u16string>(&p.value);
        args[key] = p.isNull || !text ? std::nullopt : std::optional<std::u16string>(*text);
    }
    auto arg = [&](const char16_t* key) {
        const auto it = args.find(key);
        return it == args.end() ? std::optional<std::u16string>() : it->second;
    };
    // ODBC's catalog enumeration: qualifier "%", owner and name empty strings.
    const bool catalogs = arg(u"@table_qualifier") == u"%" && arg(u"@table_owner") == u"" && arg(u"@table_name") == u"";

    const std::vector<Column> columns = {
        {Column::NVarChar, u"TABLE_QUALIFIER", 256, true}, {Column::NVarChar, u"TABLE_OWNER", 256, true},
        {Column::NVarChar, u"TABLE_NAME", 256, true},      {Column::NVarChar, u"TABLE_TYPE", 64, true},
        {Column::NVarChar, u"REMARKS", 508, true},
    };
    std::vector<std::u16string> names;
    if (catalogs) {
        std::lock_guard lock(s_.mutex);
        const std::u16string current = s_.connections[id_].database;
        for (const std::u16string& name : s_.NamesInCollationOrder())
            if (s_.Visible(*s_.FindDatabase(name), current))
                names.push_back(name);
    }
    w.ColMetadata(columns);
    for (const std::u16string& n : names)
        w.Row(columns, {n, {}, {}, {}, {}});
    w.Done(kTokenDoneInProc, kDoneMore | kDoneCount, 0xC1, names.size());
    w.ReturnStatus(0);
    w.Done(kTokenDoneProc, kDoneMore, 0, 0);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Listening and the public interface

void TdsServer::State::AcceptLoop()
{
    for (;;) {
        pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        const int r = poll(p, 2, 1000);
        JoinFinished();
        if (r < 0 && errno != EINTR)
            return;
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
        }
        if (r <= 0 || !(p[0].revents & POLLIN))
            continue;
        const int fd = accept(listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex);
        if (refuse || stopping) {
            close(fd);
            continue;
        }
        const int id = nextConnection++;
        security[id].connection = id;
        Connection& c = connections[id];
        c.fd = fd;
        c.thread = std::thread([this, id, fd] { RunConnection(id, fd); });
        changed.notify_all();
    }
}

void TdsServer::State::RunConnection(int id, int fd)
{
    Session(*this, id, fd).Run();
    std::lock_guard lock(mutex);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    const auto it = connections.find(id);
    if (it != connections.end()) {
        finished.push_back(std::move(it->second.thread));
        connections.erase(it);
    }
    changed.notify_all();
}

void TdsServer::State::JoinFinished()
{
    std::vector<std::thread> done;
    {
        std::lock_guard lock(mutex);
        done.swap(finished);
    }
    for (std::thread& t : done)
        if (t.joinable())
            t.join();
}

TdsServer::TdsServer() : TdsServer(Options{}) {}

TdsServer::TdsServer(Options options) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.options = std::move(options);
    if (const char* log = std::getenv("DBDROP_TDSSERVER_LOG"); log && *log && std::string_view(log) != "0")
        s.options.logRequests = true;
    for (const std::u16string& name : SystemDatabases(s.options.engine))
        s.AddDatabaseLocked(name);
    s.encryption = s.options.encryption;
    s.keytab = s.options.keytab;
    s.tls = MakeTlsContext(s.options.certificatePem, s.options.keyPem);
    s.accounts.push_back({FromUtf8(s.options.user), FromUtf8(s.options.password), {u"master", true, true, true}});

    s.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listenFd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(s.options.port);
    if (bind(s.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s.listenFd, 128) != 0) {
        const std::string error = std::strerror(errno);
        close(s.listenFd);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(s.options.port) + ": " + error);
    }
    socklen_t length = sizeof address;
    getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    s.port = ntohs(address.sin_port);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        close(s.listenFd);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    s.wakeRead = pipeFds[0];
    s.wakeWrite = pipeFds[1];
    s.acceptThread = std::thread([&s] { s.AcceptLoop(); });
}

TdsServer::~TdsServer()
{
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    const char byte = 0;
    (void)!write(s.wakeWrite, &byte, 1);
    s.acceptThread.join();
    {
        std::unique_lock lock(s.mutex);
        for (auto& [id, c] : s.connections)
            shutdown(c.fd, SHUT_RDWR);
        s.changed.wait(lock, [&] { return s.connections.empty(); });
    }
    s.JoinFinished();
    close(s.listenFd);
    close(s.wakeRead);
    close(s.wakeWrite);
}

uint16_t TdsServer::Port() const
{
    return state_->port;
}

std::string TdsServer::ConnectionString() const
{
    return "Driver={FreeTDS};Server=127.0.0.1;Port=" + std::to_string(state_->port) + ";UID=" + state_->options.user +
           ";PWD=" + state_->options.password + ";TDS_Version=7.4;ClientCharset=UTF-8;";
}

void TdsServer::AddDatabase(std::u16string name)
{
    std::lock_guard lock(state_->mutex);
    state_->AddDatabaseLocked(std::move(name));
}

std::vector<std::u16string> TdsServer::Databases() const
{
    std::lock_guard lock(state_->mutex);
    return state_->NamesInCollationOrder();
}

bool TdsServer::HasDatabase(const std::u16string& name) const
{
    std::lock_guard lock(state_->mutex);
    return state_->FindDatabase(name) != nullptr;
}

void TdsServer::AddLogin(std::string user, std::string password, LoginRights rights)
{
    std::lock_guard lock(state_->mutex);
    auto& accounts = state_->accounts;
    const std::u16string name = FromUtf8(user);
    std::erase_if(accounts, [&](const Account& a) { return !a.windows && NamesEqual(a.user, name); });
    accounts.push_back({name, FromUtf8(password), std::move(rights), false});
}

void TdsServer::AddWindowsLogin(std::u16string login, LoginRights rights)
{
    std::lock_guard lock(state_->mutex);
    auto& accounts = state_->accounts;
    std::erase_if(accounts, [&](const Account& a) { return a.windows && NamesEqual(a.user, login); });
    accounts.push_back({std::move(login), u"", std::move(rights), true});
}

void TdsServer::WatchSecret(std::string secret)
{
    std::lock_guard lock(state_->mutex);
    state_->secrets.push_back(FromUtf8(secret));
}

void TdsServer::SetKeytab(std::string keytab)
{
    std::lock_guard lock(state_->mutex);
    state_->keytab = std::move(keytab);
}

std::vector<SessionInfo> TdsServer::Sessions() const
{
    std::lock_guard lock(state_->mutex);
    std::vector<SessionInfo> out;
    for (const auto& [id, c] : state_->connections)
        if (c.loggedIn)
            out.push_back({SessionIdOf(state_->options.engine, id), c.login, c.host, c.program, c.database, c.windows});
    return out;
}

std::vector<Request> TdsServer::Requests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void TdsServer::ClearRequests()
{
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

int TdsServer::Logins() const
{
    std::lock_guard lock(state_->mutex);
    return state_->logins;
}

int TdsServer::ConnectionsOpen() const
{
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->connections.size());
}

bool TdsServer::WaitForConnectionsOpen(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return static_cast<int>(state_->connections.size()) == count; });
}

void TdsServer::SetDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(state_->mutex);
    state_->delay = delay;
}

void TdsServer::SetDelayFor(std::u16string statementPrefix, std::chrono::milliseconds delay)
{
    std::lock_guard lock(state_->mutex);
    auto& list = state_->delayFor;
    std::erase_if(list, [&](const auto& e) { return NamesEqual(e.first, statementPrefix); });
    if (delay.count() > 0)
        list.emplace_back(std::move(statementPrefix), delay);
}

void TdsServer::SetRefuseConnections(bool refuse)
{
    std::lock_guard lock(state_->mutex);
    state_->refuse = refuse;
}

void TdsServer::SetDropMidAnswer(bool drop)
{
    std::lock_guard lock(state_->mutex);
    state_->dropMidAnswer = drop;
}

void TdsServer::DropAllConnections()
{
    std::unique_lock lock(state_->mutex);
    std::vector<int> ids;
    for (auto& [id, c] : state_->connections) {
        shutdown(c.fd, SHUT_RDWR);
        ids.push_back(id);
    }
    state_->changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::none_of(ids.begin(), ids.end(), [&](int id) { return state_->connections.count(id) != 0; });
    });
}

bool TdsServer::EndSession(int sessionId)
{
    std::unique_lock lock(state_->mutex);
    const auto victim = std::find_if(state_->connections.begin(), state_->connections.end(), [&](const auto& c) {
        return c.second.loggedIn && SessionIdOf(state_->options.engine, c.first) == sessionId;
    });
    if (victim == state_->connections.end())
        return false;
    const int id = victim->first;
    victim->second.loggedIn = false;
    shutdown(victim->second.fd, SHUT_RDWR);
    return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->connections.count(id) == 0; });
}

void TdsServer::SetUnresponsive(bool unresponsive)
{
    std::lock_guard lock(state_->mutex);
    state_->unresponsive = unresponsive;
}

void TdsServer::SetEncryption(Encryption encryption)
{
    std::lock_guard lock(state_->mutex);
    state_->encryption = encryption;
}

void TdsServer::SetCertificate(std::string certificatePem, std::string keyPem)
{
    std::shared_ptr<const TlsContext> context = MakeTlsContext(certificatePem, keyPem);
    std::lock_guard lock(state_->mutex);
    state_->tls = std::move(context);
}

void TdsServer::SetCutHandshakeShort(bool cut)
{
    std::lock_guard lock(state_->mutex);
    state_->cutHandshake = cut;
}

std::vector<ConnectionSecurity> TdsServer::Security() const
{
    std::lock_guard lock(state_->mutex);
    std::vector<ConnectionSecurity> out;
    for (const auto& [id, c] : state_->security)
        out.push_back(c);
    return out;
}

} // namespace tds
