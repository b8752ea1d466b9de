#pragma once
// TDS 7.x message layout: the packet header, the reply tokens the server writes, and the client messages it
// reads (PRELOGIN, LOGIN7, SQL batch, RPC). No sockets here.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tds {

// Packet types.
enum PacketType : uint8_t {
    kSqlBatch = 0x01,
    kRpc = 0x03,
    kReply = 0x04,
    kAttention = 0x06,
    kTransactionManager = 0x0E,
    kLogin7 = 0x10,
    kSspi = 0x11, // the client's next token of an integrated login
    kPrelogin = 0x12,
};

constexpr size_t kHeaderSize = 8;
constexpr uint8_t kEndOfMessage = 0x01;

// DONE status bits.
enum DoneStatus : uint16_t {
    kDoneFinal = 0x00,
    kDoneMore = 0x01,
    kDoneError = 0x02,
    kDoneCount = 0x10,
    kDoneAttention = 0x20,
};

enum Token : uint8_t {
    kTokenReturnStatus = 0x79,
    kTokenReturnValue = 0xAC,
    kTokenColMetadata = 0x81,
    kTokenError = 0xAA,
    kTokenInfo = 0xAB,
    kTokenLoginAck = 0xAD,
    kTokenFeatureExtAck = 0xAE,
    kTokenRow = 0xD1,
    kTokenEnvChange = 0xE3,
    kTokenSspi = 0xED,
    kTokenDone = 0xFD,
    kTokenDoneProc = 0xFE,
    kTokenDoneInProc = 0xFF,
};

// A client message the server can not make sense of; the connection is closed.
struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A well-formed RPC with a parameter type this server does not decode; answered with an error.
struct UnsupportedRpc : std::runtime_error {
    UnsupportedRpc(int parameter, std::u16string name, uint8_t type)
        : std::runtime_error("unsupported RPC parameter type"), parameter(parameter), name(std::move(name)), type(type)
    {
    }
    int parameter;
    std::u16string name;
    uint8_t type;
};

// The protocol revision agreed at login; a few layouts changed with 7.2.
struct Dialect {
    uint32_t version = 0x74000004;
    bool Tds72() const { return (version >> 24) >= 0x72; }
};

// A message the server reports to the client (ERROR or INFO token).
struct Message {
    int32_t number = 0;
    uint8_t state = 1;
    uint8_t severity = 0;
    std::u16string text;
    int32_t line = 1;
    std::u16string procedure;
};

using Value = std::variant<std::monostate, std::u16string, int32_t>;

struct Column {
    // Values: std::u16string for NVarChar, int32_t for Int, SmallInt and Bit; either for Variant (sql_variant,
    // sent as nvarchar or int by the value it holds, as SERVERPROPERTY returns).
    enum Type { NVarChar, Int, SmallInt, Bit, Variant } type = NVarChar;
    std::u16string name;
    uint16_t maxBytes = 256; // NVarChar only
    bool nullable = true;
};

// The token stream of one reply. Remembers where each token starts, so an answer cut short by an
// attention ends on a token boundary.
class TokenWriter {
public:
    explicit TokenWriter(Dialect dialect, std::u16string serverName);

    void EnvChange(uint8_t type, std::u16string_view newValue, std::u16string_view oldValue);
    void EnvChangeCollation();
    void Info(const Message& m) { Msg(kTokenInfo, m); }
    void Error(const Message& m) { Msg(kTokenError, m); }
    void LoginAck(std::u16string_view program, uint32_t programVersion);
    void FeatureExtAck();
    // The server's token of an integrated login (SSPI, 0xED): GSSAPI's output for the client.
    void Sspi(const std::vector<uint8_t>& token);
    void ColMetadata(const std::vector<Column>& columns);
    void Row(const std::vector<Column>& columns, const std::vector<Value>& values);
    void ReturnStatus(int32_t status);
    // An INT output parameter of an RPC.
    void ReturnValue(uint16_t ordinal, std::u16string_view name, int32_t value);
    void Done(uint8_t token, uint16_t status, uint16_t command, uint64_t rows);

    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    const std::vector<size_t>& Boundaries() const { return boundaries_; }
    bool Empty() const { return bytes_.empty(); }
    // Clears the "more" bit of the last DONE-family token: it ends the reply.
    void EndReply();

private:
    void Begin();
    void Msg(uint8_t token, const Message& m);
    void U8(uint8_t v) { bytes_.push_back(v); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    void U64(uint64_t v);
    void Utf16(std::u16string_view s);
    void BVarChar(std::u16string_view s);
    void UsVarChar(std::u16string_view s);
    void PatchLength16(size_t at);

    Dialect dialect_;
    std::u16string serverName_;
    std::vector<uint8_t> bytes_;
    std::vector<size_t> boundaries_;
    std::optional<size_t> lastDone_;
};

// Bounds-checked little-endian reading of a client message; running off the end is a ProtocolError.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit Reader(const std::vector<uint8_t>& bytes) : Reader(bytes.data(), bytes.size()) {}

    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    uint64_t U64();
    uint16_t U16BigEndian();
    uint8_t Peek() const;
    void Skip(size_t n);
    std::u16string Utf16(size_t chars);
    std::vector<uint8_t> Bytes(size_t n);
    size_t Position() const { return pos_; }
    size_t Remaining() const { return size_ - pos_; }
    bool AtEnd() const { return pos_ == size_; }
    void Seek(size_t pos);

private:
    void Need(size_t n) const;

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The ENCRYPTION option of PRELOGIN.
enum EncryptionOption : uint8_t {
    kEncryptOff = 0,
    kEncryptOn = 1,
    kEncryptNotSupported = 2,
    kEncryptRequired = 3,
};

struct Prelogin {
    uint8_t encryption = kEncryptNotSupported; // when the client sends none
};
Prelogin ParsePrelogin(const std::vector<uint8_t>& payload);
std::vector<uint8_t> PreloginReply(uint8_t encryption);

struct Login7 {
    uint32_t tdsVersion = 0;
    uint32_t packetSize = 4096;
    bool integratedSecurity = false; // OptionFlags2 fIntSecurity
    bool hasFeatureExt = false;
    std::u16string hostName, userName, password, appName, serverName, libraryName, language, database;
    size_t passwordBytes = 0;   // the password field's length as sent
    std::vector<uint8_t> sspi;  // the integrated login's first token (ibSSPI/cbSSPI, cbSSPILong when longer)
};
Login7 ParseLogin7(const std::vector<uint8_t>& payload);
// Undoes the LOGIN7 password obfuscation (nibbles swapped, then XOR 0xA5).
std::u16string DecodePassword(const uint8_t* data, size_t bytes);

// Text of a SQL batch (after the ALL_HEADERS of TDS 7.2 and later).
std::u16string ParseBatch(const std::vector<uint8_t>& payload, Dialect dialect);

struct RpcParam {
    std::u16string name; // "@x", or empty for a positional parameter
    bool output = false;
    bool isNull = false;
    std::variant<std::monostate, std::u16string, int64_t, double, std::vector<uint8_t>> value;
    bool opaque = false; // decoded but not shown (decimal, date and time types)
};

struct RpcCall {
    std::u16string procedure; // the name, or the name of a well-known procedure id
    std::vector<RpcParam> params;
    std::u16string Render() const; // "sp_tables @table_name=N'', ..."
};
std::vector<RpcCall> ParseRpc(const std::vector<uint8_t>& payload, Dialect dialect);

} // namespace tds
