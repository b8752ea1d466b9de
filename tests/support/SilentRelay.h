#pragma once
// A TCP relay on 127.0.0.1 in front of a real server, for tests on Linux and Windows alike: it passes the
// bytes both ways until Silence(). From then on it behaves like a server that has stopped (a process
// under SIGSTOP, a machine that hangs): connections are still taken and what the client sends is still
// received, but nothing is ever answered, on open connections and new ones alike. The server itself is
// never disturbed, so several tests can share it.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class SilentRelay {
public:
    SilentRelay(const std::string& host, int port) : host_(host), port_(port)
    {
#ifdef _WIN32
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
            throw std::runtime_error("WSAStartup failed");
#endif
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = Loopback(0);
        if (listener_ == kNone || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0)
            throw std::runtime_error("the relay cannot listen");
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        listenPort_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }

    ~SilentRelay()
    {
        quit_ = true;
        thread_.join();
        for (const Pair& pair : pairs_) {
            Close(pair.client);
            Close(pair.server);
        }
        Close(listener_);
#ifdef _WIN32
        WSACleanup();
#endif
    }

    SilentRelay(const SilentRelay&) = delete;
    SilentRelay& operator=(const SilentRelay&) = delete;

    int Port() const { return listenPort_; }
    // Nothing passes any more, in either direction.
    void Silence() { silent_ = true; }

private:
#ifdef _WIN32
    using Socket = SOCKET;
    static constexpr Socket kNone = INVALID_SOCKET;
    static void Close(Socket s)
    {
        if (s != kNone)
            closesocket(s);
    }
#else
    using Socket = int;
    static constexpr Socket kNone = -1;
    static void Close(Socket s)
    {
        if (s != kNone)
            close(s);
    }
#endif
    struct Pair {
        Socket client = kNone;
        Socket server = kNone;
    };

    sockaddr_in Loopback(int port) const
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    // Passes what `from` has to `to`; false when `from` is closed or fails.
    static bool Pass(Socket from, Socket to)
    {
        char buffer[16384];
        const int n = static_cast<int>(recv(from, buffer, sizeof buffer, 0));
        if (n <= 0)
            return false;
        for (int sent = 0; sent < n;) {
            const int m = static_cast<int>(send(to, buffer + sent, n - sent, 0));
            if (m <= 0)
                return false;
            sent += m;
        }
        return true;
    }

    void Run()
    {
        while (!quit_) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(listener_, &readable);
            Socket highest = listener_;
            const bool silent = silent_;
            if (!silent) {
                for (const Pair& pair : pairs_) {
                    FD_SET(pair.client, &readable);
                    FD_SET(pair.server, &readable);
                    highest = std::max({highest, pair.client, pair.server});
                }
            }
            timeval wait{0, 50 * 1000};
            if (select(static_cast<int>(highest + 1), &readable, nullptr, nullptr, &wait) <= 0)
                continue;
            if (FD_ISSET(listener_, &readable)) {
                Pair pair;
                pair.client = accept(listener_, nullptr, nullptr);
                if (pair.client != kNone && !silent_) {
                    // The server as the host the test names: 127.0.0.1 or a name that resolves to it.
                    pair.server = socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in address = Loopback(port_);
                    if (host_ != "127.0.0.1" && host_ != "localhost")
                        inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
                    if (connect(pair.server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                        Close(pair.server);
                        Close(pair.client);
                        continue;
                    }
                }
                if (pair.client != kNone)
                    pairs_.push_back(pair);
            }
            if (silent)
                continue;
            for (auto it = pairs_.begin(); it != pairs_.end();) {
                bool open = it->server != kNone;
                if (open && FD_ISSET(it->client, &readable))
                    open = Pass(it->client, it->server);
                if (open && FD_ISSET(it->server, &readable))
                    open = Pass(it->server, it->client);
                if (!open) {
                    Close(it->client);
                    Close(it->server);
                    it = pairs_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    std::string host_;
    int port_;
    Socket listener_ = kNone;
    int listenPort_ = 0;
    std::atomic<bool> quit_{false};
    std::atomic<bool> silent_{false};
    std::vector<Pair> pairs_;  // the relay thread's own
    std::thread thread_;
};
