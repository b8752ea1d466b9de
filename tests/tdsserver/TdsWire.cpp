#include "TdsWire.h"

#include "TdsText.h"

#include <cstring>

namespace tds {

namespace {

// SQL_Latin1_General_CP1_CI_AS: LCID 0x0409, case- and width-insensitive, sort id 52.
constexpr uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};
constexpr size_t kMaxValueBytes = 64u << 20;

std::u16string Latin1(const std::vector<uint8_t>& bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes)
        out.push_back(b);
    return out;
}

std::u16string Utf16FromBytes(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() % 2 != 0)
        throw ProtocolError("odd length of a UTF-16 value");
    std::u16string out(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// TokenWriter

TokenWriter::TokenWriter(Dialect dialect, std::u16string serverName)
    : dialect_(dialect), serverName_(std::move(serverName))
{
}

void TokenWriter::Begin()
{
    boundaries_.push_back(bytes_.size());
}

void TokenWriter::U16(uint16_t v)
{
    bytes_.push_back(static_cast<uint8_t>(v));
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
}

void TokenWriter::U32(uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void TokenWriter::U64(uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void TokenWriter::Utf16(std::u16string_view s)
{
    for (char16_t c : s)
        U16(c);
}

void TokenWriter::BVarChar(std::u16string_view s)
{
    s = s.substr(0, 255);
    U8(static_cast<uint8_t>(s.size()));
    Utf16(s);
}

void TokenWriter::UsVarChar(std::u16string_view s)
{
    s = s.substr(0, 0xFFFF);
    U16(static_cast<uint16_t>(s.size()));
    Utf16(s);
}

void TokenWriter::PatchLength16(size_t at)
{
    const size_t length = bytes_.size() - at - 2;
    bytes_[at] = static_cast<uint8_t>(length);
    bytes_[at + 1] = static_cast<uint8_t>(length >> 8);
}

void TokenWriter::EnvChange(uint8_t type, std::u16string_view newValue, std::u16string_view oldValue)
{
    Begin();
    U8(kTokenEnvChange);
    const size_t at = bytes_.size();
    U16(0);
    U8(type);
    BVarChar(newValue);
    BVarChar(oldValue);
    PatchLength16(at);
}

void TokenWriter::EnvChangeCollation()
{
    Begin();
    U8(kTokenEnvChange);
    U16(1 + 1 + sizeof kCollation + 1);
    U8(7);
    U8(sizeof kCollation);
    bytes_.insert(bytes_.end(), std::begin(kCollation), std::end(kCollation));
    U8(0);
}

void TokenWriter::Msg(uint8_t token, const Message& m)
{
    Begin();
    U8(token);
    const size_t at = bytes_.size();
    U16(0);
    U32(static_cast<uint32_t>(m.number));
    U8(m.state);
    U8(m.severity);
    UsVarChar(m.text);
    BVarChar(serverName_);
    BVarChar(m.procedure);
    if (dialect_.Tds72())
        U32(static_cast<uint32_t>(m.line));
    else
        U16(static_cast<uint16_t>(m.line));
    PatchLength16(at);
}

void TokenWriter::LoginAck(std::u16string_view program, uint32_t programVersion)
{
    Begin();
    U8(kTokenLoginAck);
    const size_t at = bytes_.size();
    U16(0);
    U8(1); // SQL interface
    for (int shift = 24; shift >= 0; shift -= 8)
        U8(static_cast<uint8_t>(dialect_.version >> shift));
    BVarChar(program);
    for (int shift = 24; shift >= 0; shift -= 8)
        U8(static_cast<uint8_t>(programVersion >> shift));
    PatchLength16(at);
}

void TokenWriter::FeatureExtAck()
{
    Begin();
    U8(kTokenFeatureExtAck);
    U8(0xFF); // no feature acknowledged
}

void TokenWriter::Sspi(const std::vector<uint8_t>& token)
{
    if (token.size() > 0xFFFF)
        throw ProtocolError("SSPI token too long");
    Begin();
    U8(kTokenSspi);
    U16(static_cast<uint16_t>(token.size()));
    bytes_.insert(bytes_.end(), token.begin(), token.end());
}

void TokenWriter::ColMetadata(const std::vector<Column>& columns)
{
    Begin();
    U8(kTokenColMetadata);
    U16(static_cast<uint16_t>(columns.size()));
    for (const Column& c : columns) {
        if (dialect_.Tds72())
            U32(0);
        else
            U16(0);
        U16(c.nullable ? 0x0001 : 0x0000);
        if (c.type == Column::NVarChar) {
            U8(0xE7);
            U16(c.maxBytes);
            bytes_.insert(bytes_.end(), std::begin(kCollation), std::end(kCollation));
        } else if (c.type == Column::Bit) {
            U8(0x68); // BITN
            U8(1);
        } else if (c.type == Column::Variant) {
            U8(0x62); // SSVARIANTTYPE
            U32(8016);
        } else {
            U8(0x26); // INTN
            U8(c.type == Column::SmallInt ? 2 : 4);
        }
        BVarChar(c.name);
    }
}

void TokenWriter::Row(const std::vector<Column>& columns, const std::vector<Value>& values)
{
    Begin();
    U8(kTokenRow);
    for (size_t i = 0; i < columns.size(); ++i) {
        const Value& v = i < values.size() ? values[i] : Value{};
        if (columns[i].type == Column::Variant) {
            // The value's length, then its base type, the length of the type's properties, those, the data.
            if (const auto* s = std::get_if<std::u16string>(&v)) {
                const std::u16string_view text = std::u16string_view(*s).substr(0, 4000);
                U32(static_cast<uint32_t>(2 + 7 + text.size() * 2));
                U8(0xE7); // NVARCHAR: collation and maximum length
                U8(7);
                bytes_.insert(bytes_.end(), std::begin(kCollation), std::end(kCollation));
                U16(8000);
                Utf16(text);
            } else if (const auto* n = std::get_if<int32_t>(&v)) {
                U32(2 + 4);
                U8(0x38); // INT4
                U8(0);
                U32(static_cast<uint32_t>(*n));
            } else {
                U32(0);
            }
        } else if (columns[i].type == Column::NVarChar) {
            if (const auto* s = std::get_if<std::u16string>(&v)) {
                const std::u16string_view text = std::u16string_view(*s).substr(0, columns[i].maxBytes / 2);
                U16(static_cast<uint16_t>(text.size() * 2));
                Utf16(text);
            } else {
                U16(0xFFFF);
            }
        } else if (const auto* n = std::get_if<int32_t>(&v)) {
            if (columns[i].type == Column::Bit) {
                U8(1);
                U8(*n != 0);
            } else if (columns[i].type == Column::SmallInt) {
                U8(2);
                U16(static_cast<uint16_t>(*n));
            } else {
                U8(4);
                U32(static_cast<uint32_t>(*n));
            }
        } else {
            U8(0);
        }
    }
}

void TokenWriter::ReturnStatus(int32_t status)
{
    Begin();
    U8(kTokenReturnStatus);
    U32(static_cast<uint32_t>(status));
}

void TokenWriter::ReturnValue(uint16_t ordinal, std::u16string_view name, int32_t value)
{
    Begin();
    U8(kTokenReturnValue);
    U16(ordinal);
    BVarChar(name);
    U8(0x01); // an output parameter
    if (dialect_.Tds72())
        U32(0);
    else
        U16(0);
    U16(0x0001); // flags: nullable
    U8(0x26);    // INTN
    U8(4);
    U8(4);
    U32(static_cast<uint32_t>(value));
}

void TokenWriter::Done(uint8_t token, uint16_t status, uint16_t command, uint64_t rows)
{
    Begin();
    lastDone_ = bytes_.size();
    U8(token);
    U16(status);
    U16(command);
    if (dialect_.Tds72())
        U64(rows);
    else
        U32(static_cast<uint32_t>(rows));
}

void TokenWriter::EndReply()
{
    if (lastDone_)
        bytes_[*lastDone_ + 1] &= static_cast<uint8_t>(~kDoneMore);
}

// ---------------------------------------------------------------------------------------------------------
// Reader

void Reader::Need(size_t n) const
{
    if (n > size_ - pos_)
        throw ProtocolError("message truncated");
}

uint8_t Reader::U8()
{
    Need(1);
    return data_[pos_++];
}

uint8_t Reader::Peek() const
{
    Need(1);
    return data_[pos_];
}

uint16_t Reader::U16()
{
    Need(2);
    const uint16_t v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}

uint16_t Reader::U16BigEndian()
{
    Need(2);
    const uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
}

uint32_t Reader::U32()
{
    Need(4);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | data_[pos_ + i];
    pos_ += 4;
    return v;
}

uint64_t Reader::U64()
{
    const uint64_t low = U32();
    const uint64_t high = U32();
    return low | (high << 32);
}

void Reader::Skip(size_t n)
{
    Need(n);
    pos_ += n;
}

void Reader::Seek(size_t pos)
{
    if (pos > size_)
        throw ProtocolError("offset out of the message");
    pos_ = pos;
}

std::u16string Reader::Utf16(size_t chars)
{
    if (chars > size_) // guards the multiplication below
        throw ProtocolError("message truncated");
    Need(chars * 2);
    std::u16string out(chars, u'\0');
    for (size_t i = 0; i < chars; ++i)
        out[i] = static_cast<char16_t>(data_[pos_ + 2 * i] | (data_[pos_ + 2 * i + 1] << 8));
    pos_ += chars * 2;
    return out;
}

std::vector<uint8_t> Reader::Bytes(size_t n)
{
    Need(n);
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// PRELOGIN

Prelogin ParsePrelogin(const std::vector<uint8_t>& payload)
{
    Prelogin result;
    Reader r(payload);
    for (;;) {
        const uint8_t option = r.U8();
        if (option == 0xFF)
            break;
        const uint16_t offset = r.U16BigEndian();
        const uint16_t length = r.U16BigEndian();
        if (static_cast<size_t>(offset) + length > payload.size())
            throw ProtocolError("PRELOGIN option out of the message");
        if (option == 0x01 && length >= 1)
            result.encryption = payload[offset];
    }
    return result;
}

std::vector<uint8_t> PreloginReply(uint8_t encryption)
{
    // VERSION 15.0.2000.0, ENCRYPTION, INSTOPT, THREADID (empty), MARS off.
    struct Option {
        uint8_t token;
        std::vector<uint8_t> data;
    };
    const Option options[] = {
        {0x00, {0x0F, 0x00, 0x07, 0xD0, 0x00, 0x00}},
        {0x01, {encryption}},
        {0x02, {0x00}},
        {0x03, {}},
        {0x04, {0x00}},
    };
    std::vector<uint8_t> out;
    size_t offset = std::size(options) * 5 + 1;
    for (const Option& o : options) {
        out.push_back(o.token);
        out.push_back(static_cast<uint8_t>(offset >> 8));
        out.push_back(static_cast<uint8_t>(offset));
        out.push_back(static_cast<uint8_t>(o.data.size() >> 8));
        out.push_back(static_cast<uint8_t>(o.data.size()));
        offset += o.data.size();
    }
    out.push_back(0xFF);
    for (const Option& o : options)
        out.insert(out.end(), o.data.begin(), o.data.end());
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// LOGIN7

std::u16string DecodePassword(const uint8_t* data, size_t bytes)
{
    std::vector<uint8_t> plain(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        const uint8_t b = data[i] ^ 0xA5;
        plain[i] = static_cast<uint8_t>((b << 4) | (b >> 4));
    }
    return Utf16FromBytes(plain);
}

Login7 ParseLogin7(const std::vector<uint8_t>& payload)
{
    constexpr size_t kFixedPart = 94;
    if (payload.size() < kFixedPart)
        throw ProtocolError("LOGIN7 too short");
    Reader r(payload);
    Login7 login;
    r.U32(); // total length
    login.tdsVersion = r.U32();
    login.packetSize = r.U32();
    r.Seek(25);
    login.integratedSecurity = (r.U8() & 0x80) != 0;
    r.Seek(27);
    const bool extension = (r.U8() & 0x10) != 0;

    auto field = [&](size_t at, bool password = false) {
        r.Seek(at);
        const uint16_t offset = r.U16();
        const uint16_t chars = r.U16();
        if (static_cast<size_t>(offset) + chars * 2u > payload.size())
            throw ProtocolError("LOGIN7 field out of the message");
        if (password)
            return DecodePassword(payload.data() + offset, chars * 2u);
        r.Seek(offset);
        return r.Utf16(chars);
    };
    login.hostName = field(36);
    login.userName = field(40);
    login.password = field(44, true);
    r.Seek(46);
    login.passwordBytes = r.U16() * 2u;
    login.appName = field(48);
    login.serverName = field(52);
    login.libraryName = field(60);
    login.language = field(64);
    login.database = field(68);
    // SSPI: ibSSPI and cbSSPI; from TDS 7.2 on cbSSPILong holds the length when cbSSPI is 0xFFFF.
    r.Seek(78);
    const size_t sspiAt = r.U16();
    size_t sspiLength = r.U16();
    if (sspiLength == 0xFFFF && (login.tdsVersion >> 24) >= 0x72) {
        r.Seek(90);
        sspiLength = r.U32();
    }
    if (sspiLength > 0) {
        if (sspiAt > payload.size() || sspiLength > payload.size() - sspiAt)
            throw ProtocolError("LOGIN7 SSPI data out of the message");
        login.sspi.assign(payload.begin() + static_cast<std::ptrdiff_t>(sspiAt),
                          payload.begin() + static_cast<std::ptrdiff_t>(sspiAt + sspiLength));
    }
    if (extension) {
        r.Seek(56);
        const uint16_t offset = r.U16();
        const uint16_t length = r.U16();
        if (length >= 4 && static_cast<size_t>(offset) + 4 <= payload.size()) {
            r.Seek(offset);
            const uint32_t featureAt = r.U32();
            login.hasFeatureExt = featureAt < payload.size();
        }
    }
    return login;
}

// ---------------------------------------------------------------------------------------------------------
// SQL batch and RPC

namespace {

void SkipAllHeaders(Reader& r, size_t payloadSize)
{
    const uint32_t total = r.U32();
    if (total < 4 || total > payloadSize)
        throw ProtocolError("bad ALL_HEADERS length");
    r.Skip(total - 4);
}

std::u16string ProcedureName(uint16_t id)
{
    static const char16_t* const names[] = {
        u"",           u"sp_cursor",      u"sp_cursoropen", u"sp_cursorprepare", u"sp_cursorexecute",
        u"sp_cursorprepexec", u"sp_cursorunprepare", u"sp_cursorfetch", u"sp_cursoroption", u"sp_cursorclose",
        u"sp_executesql", u"sp_prepare", u"sp_execute", u"sp_prepexec", u"sp_prepexecrpc", u"sp_unprepare",
    };
    if (id >= 1 && id < std::size(names))
        return names[id];
    return u"#" + FromUtf8(std::to_string(id));
}

std::vector<uint8_t> ReadPlp(Reader& r, bool& isNull)
{
    const uint64_t total = r.U64();
    std::vector<uint8_t> out;
    isNull = total == ~uint64_t{0};
    if (isNull)
        return out;
    for (;;) {
        const uint32_t chunk = r.U32();
        if (chunk == 0)
            break;
        if (out.size() + chunk > kMaxValueBytes)
            throw ProtocolError("value too large");
        const auto bytes = r.Bytes(chunk);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

int64_t SignedLittleEndian(const std::vector<uint8_t>& b, bool unsignedByte)
{
    if (b.size() == 1)
        return unsignedByte ? b[0] : static_cast<int8_t>(b[0]);
    uint64_t v = 0;
    for (size_t i = b.size(); i-- > 0;)
        v = (v << 8) | b[i];
    if (b.size() == 2)
        return static_cast<int16_t>(v);
    if (b.size() == 4)
        return static_cast<int32_t>(v);
    return static_cast<int64_t>(v);
}

double FloatLittleEndian(const std::vector<uint8_t>& b)
{
    if (b.size() == 4) {
        float f;
        std::memcpy(&f, b.data(), 4);
        return f;
    }
    double d = 0;
    if (b.size() == 8)
        std::memcpy(&d, b.data(), 8);
    return d;
}

void ReadValue(Reader& r, RpcParam& p, int index)
{
    const uint8_t type = r.U8();
    auto fixed = [&](size_t n, bool integer, bool floating) {
        const auto bytes = r.Bytes(n);
        if (integer)
            p.value = SignedLittleEndian(bytes, type == 0x30);
        else if (floating)
            p.value = FloatLittleEndian(bytes);
        else
            p.opaque = true;
    };
    switch (type) {
    case 0x1F: // NULL
        p.isNull = true;
        return;
    case 0x30: case 0x32: fixed(1, true, false); return;          // INT1, BIT
    case 0x34: fixed(2, true, false); return;                       // INT2
    case 0x38: fixed(4, true, false); return;                       // INT4
    case 0x7F: fixed(8, true, false); return;                       // INT8
    case 0x3B: fixed(4, false, true); return;                       // FLT4
    case 0x3E: fixed(8, false, true); return;                       // FLT8
    case 0x3A: case 0x7A: fixed(4, false, false); return;           // DATETIM4, MONEY4
    case 0x3C: case 0x3D: fixed(8, false, false); return;           // MONEY, DATETIME
    case 0x24: case 0x26: case 0x68: case 0x6D: case 0x6E: case 0x6F: { // GUID, INTN, BITN, FLTN, MONEYN, DATETIMN
        r.U8(); // maximum length
        const uint8_t length = r.U8();
        if (length == 0) {
            p.isNull = true;
            return;
        }
        const auto bytes = r.Bytes(length);
        if (type == 0x26 || type == 0x68)
            p.value = SignedLittleEndian(bytes, length == 1);
        else if (type == 0x6D)
            p.value = FloatLittleEndian(bytes);
        else
            p.opaque = true;
        return;
    }
    case 0x37: case 0x3F: case 0x6A: case 0x6C: { // DECIMAL, NUMERIC
        r.Skip(3); // maximum length, precision, scale
        const uint8_t length = r.U8();
        p.isNull = length == 0;
        r.Skip(length);
        p.opaque = !p.isNull;
        return;
    }
    case 0x28: { // DATE
        const uint8_t length = r.U8();
        p.isNull = length == 0;
        r.Skip(length);
        p.opaque = !p.isNull;
        return;
    }
    case 0x29: case 0x2A: case 0x2B: { // TIME, DATETIME2, DATETIMEOFFSET
        r.U8(); // scale
        const uint8_t length = r.U8();
        p.isNull = length == 0;
        r.Skip(length);
        p.opaque = !p.isNull;
        return;
    }
    case 0x2F: case 0x27: case 0x2D: case 0x25: { // CHAR, VARCHAR, BINARY, VARBINARY (short forms)
        r.U8();
        const uint8_t length = r.U8();
        auto bytes = r.Bytes(length);
        if (type == 0x2F || type == 0x27)
            p.value = Latin1(bytes);
        else
            p.value = std::move(bytes);
        return;
    }
    case 0xA5: case 0xAD: case 0xA7: case 0xAF: case 0xE7: case 0xEF: { // BIG*, NVARCHAR, NCHAR
        const uint16_t maxLength = r.U16();
        const bool character = type == 0xA7 || type == 0xAF || type == 0xE7 || type == 0xEF;
        if (character)
            r.Skip(5); // collation
        std::vector<uint8_t> bytes;
        if (maxLength == 0xFFFF) {
            bytes = ReadPlp(r, p.isNull);
        } else {
            const uint16_t length = r.U16();
            if (length == 0xFFFF) {
                p.isNull = true;
                return;
            }
            bytes = r.Bytes(length);
        }
        if (p.isNull)
            return;
        if (type == 0xE7 || type == 0xEF)
            p.value = Utf16FromBytes(bytes);
        else if (character)
            p.value = Latin1(bytes);
        else
            p.value = std::move(bytes);
        return;
    }
    case 0x23: case 0x63: case 0x22: { // TEXT, NTEXT, IMAGE
        r.U32(); // maximum length
        if (type != 0x22)
            r.Skip(5);
        const uint32_t length = r.U32();
        if (length == 0xFFFFFFFF) {
            p.isNull = true;
            return;
        }
        if (length > kMaxValueBytes)
            throw ProtocolError("value too large");
        auto bytes = r.Bytes(length);
        if (type == 0x63)
            p.value = Utf16FromBytes(bytes);
        else if (type == 0x23)
            p.value = Latin1(bytes);
        else
            p.value = std::move(bytes);
        return;
    }
    default:
        throw UnsupportedRpc(index, p.name, type);
    }
}

} // namespace

std::u16string ParseBatch(const std::vector<uint8_t>& payload, Dialect dialect)
{
    Reader r(payload);
    if (dialect.Tds72())
        SkipAllHeaders(r, payload.size());
    if (r.Remaining() % 2 != 0)
        throw ProtocolError("odd length of the batch text");
    return r.Utf16(r.Remaining() / 2);
}

std::vector<RpcCall> ParseRpc(const std::vector<uint8_t>& payload, Dialect dialect)
{
    Reader r(payload);
    if (dialect.Tds72())
        SkipAllHeaders(r, payload.size());
    std::vector<RpcCall> calls;
    while (!r.AtEnd()) {
        RpcCall call;
        const uint16_t nameLength = r.U16();
        if (nameLength == 0xFFFF)
            call.procedure = ProcedureName(r.U16());
        else
            call.procedure = r.Utf16(nameLength);
        r.U16(); // option flags
        int index = 0;
        while (!r.AtEnd()) {
            const uint8_t next = r.Peek();
            if (next == 0x80 || next == 0xFF || next == 0xFE) { // the next RPC of the same request
                r.U8();
                break;
            }
            RpcParam p;
            p.name = r.Utf16(r.U8());
            p.output = (r.U8() & 0x01) != 0;
            ReadValue(r, p, ++index);
            call.params.push_back(std::move(p));
        }
        calls.push_back(std::move(call));
    }
    if (calls.empty())
        throw ProtocolError("empty RPC request");
    return calls;
}

std::u16string RpcCall::Render() const
{
    std::u16string out = procedure;
    bool first = true;
    for (const RpcParam& p : params) {
        out += first ? u" " : u", ";
        first = false;
        if (!p.name.empty())
            out += p.name + u"=";
        if (p.isNull) {
            out += u"NULL";
        } else if (p.opaque) {
            out += u"?";
        } else if (const auto* s = std::get_if<std::u16string>(&p.value)) {
            out += u"N'";
            for (char16_t c : *s) {
                out += c;
                if (c == u'\'')
                    out += c;
            }
            out += u"'";
        } else if (const auto* n = std::get_if<int64_t>(&p.value)) {
            out += FromUtf8(std::to_string(*n));
        } else if (const auto* d = std::get_if<double>(&p.value)) {
            out += FromUtf8(std::to_string(*d));
        } else if (const auto* b = std::get_if<std::vector<uint8_t>>(&p.value)) {
            static const char digits[] = "0123456789ABCDEF";
            out += u"0x";
            for (uint8_t byte : *b) {
                out += static_cast<char16_t>(digits[byte >> 4]);
                out += static_cast<char16_t>(digits[byte & 15]);
            }
        }
        if (p.output)
            out += u" OUTPUT";
    }
    return out;
}

} // namespace tds
