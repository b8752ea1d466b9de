#pragma once
// The server side of TLS for the test TDS server, over memory buffers: the session decides where the
// encrypted bytes travel (inside PRELOGIN packets during the handshake, on the bare socket afterwards).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace tds {

// A certificate and key to present. At most TLS 1.2, as SQL Server speaks it inside TDS 7.x; no session
// tickets (a ticket sent after the handshake would land in the clear part of a login-only connection).
class TlsContext {
public:
    TlsContext(const std::string& certificatePem, const std::string& keyPem); // throws std::runtime_error
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    ssl_ctx_st* Get() const { return ctx_; }

private:
    ssl_ctx_st* ctx_ = nullptr;
};

class TlsSession {
public:
    explicit TlsSession(std::shared_ptr<const TlsContext> context);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Encrypted bytes from the peer.
    void Feed(const uint8_t* data, size_t size);
    // Encrypted bytes for the peer, produced since the last call.
    std::vector<uint8_t> TakeOutput();

    enum class Step { Done, NeedInput, Failed };
    Step Handshake();
    // Decrypted bytes into `data`: the count, 0 when more input is needed, -1 when the peer closed or
    // the stream is broken.
    long Read(uint8_t* data, size_t size);
    bool Write(const uint8_t* data, size_t size);
    // Why the handshake failed, as OpenSSL says it.
    const std::string& Failure() const { return failure_; }

private:
    std::shared_ptr<const TlsContext> context_;
    ssl_st* ssl_ = nullptr;
    std::string failure_;
};

} // namespace tds
