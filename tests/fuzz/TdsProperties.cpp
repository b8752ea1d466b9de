#include "Properties.h"

#include "TdsSql.h"
#include "TdsWire.h"

#include <exception>
#include <typeinfo>

namespace fuzz {

// Selector bits 0-2: PRELOGIN, LOGIN7, SQL batch (and its text through the SQL parser), RPC, the payload
// as UTF-16LE SQL text; bit 3: TDS 7.1 instead of 7.4 (no ALL_HEADERS). A malformed message is a
// ProtocolError (the server closes the connection) or, for an RPC, UnsupportedRpc; nothing else.
Violations CheckTdsMessage(const uint8_t* data, size_t size)
{
    if (size == 0)
        return {};
    const uint8_t selector = data[0];
    const std::vector<uint8_t> payload(data + 1, data + size);
    tds::Dialect dialect;
    dialect.version = (selector & 0x08) ? 0x71000001 : 0x74000004;
    auto parseSql = [](const std::u16string& text) -> Violations {
        const tds::ParsedBatch batch = tds::ParseSql(text);
        if (batch.error && batch.error->text.empty())
            return {"ParseSql reports an error without a message"};
        return {};
    };
    const char* what = "?";
    try {
        switch (selector & 0x07) {
        case 0:
            what = "ParsePrelogin";
            tds::ParsePrelogin(payload);
            break;
        case 1:
            what = "ParseLogin7";
            tds::ParseLogin7(payload);
            break;
        case 2: what = "ParseBatch"; return parseSql(tds::ParseBatch(payload, dialect));
        case 3:
            what = "ParseRpc";
            for (const tds::RpcCall& call : tds::ParseRpc(payload, dialect))
                call.Render();
            break;
        default: {
            what = "ParseSql";
            std::u16string text(payload.size() / 2, u'\0');
            for (size_t i = 0; i < text.size(); ++i)
                text[i] = static_cast<char16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
            return parseSql(text);
        }
        }
    } catch (const tds::ProtocolError&) {
    } catch (const tds::UnsupportedRpc&) {
        if ((selector & 0x07) != 3)
            return {std::string(what) + " threw UnsupportedRpc"};
    } catch (const std::exception& e) {
        return {std::string(what) + " threw " + typeid(e).name() + ": " + e.what()};
    } catch (...) {
        return {std::string(what) + " threw something that is not an exception"};
    }
    return {};
}

} // namespace fuzz
