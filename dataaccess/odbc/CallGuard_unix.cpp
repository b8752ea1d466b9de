#include "CallGuard.h"

#include <QDir>
#include <QStringList>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace {

// A socket of this process, told apart from a later one with the same number by its inode.
struct SocketId {
    int fd = -1;
    ino_t inode = 0;
    friend bool operator==(const SocketId&, const SocketId&) = default;
};

// The process's sockets that are connected to an IPv4 or IPv6 peer.
std::vector<SocketId> InternetSockets()
{
    std::vector<SocketId> sockets;
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        const int fd = entry.toInt(&ok);
        struct stat st {};
        if (!ok || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_storage peer {};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            continue;
        if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6)
            sockets.push_back({fd, st.st_ino});
    }
    return sockets;
}

std::vector<SocketId> Without(std::vector<SocketId> sockets, const std::vector<SocketId>& known)
{
    std::erase_if(sockets, [&](const SocketId& s) { return std::find(known.begin(), known.end(), s) != known.end(); });
    return sockets;
}

void ShutDown(const std::vector<SocketId>& sockets) noexcept
{
    for (const SocketId& s : sockets) {
        struct stat st {};
        // Only the very socket the connection opened: a number the driver closed may be in use again.
        if (fstat(s.fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == s.inode)
            shutdown(s.fd, SHUT_RDWR);
    }
}

}  // namespace

// While connecting, the connection's sockets are not known yet: every socket that is not in `before` is
// the connection's. Afterwards `sockets` holds them.
struct CallGuard::State {
    std::vector<SocketId> before;
    std::vector<SocketId> sockets;
};

CallGuard::CallGuard() : state_(std::make_unique<State>()) {}

CallGuard::~CallGuard() = default;

void CallGuard::ConnectStarting()
{
    connecting_ = true;
    state_->before = InternetSockets();
    state_->sockets.clear();
}

void CallGuard::ConnectEnded()
{
    connecting_ = false;
    state_->sockets = Without(InternetSockets(), state_->before);
}

void CallGuard::Cut() noexcept
{
    try {
        ShutDown(connecting_ ? Without(InternetSockets(), state_->before) : state_->sockets);
    } catch (...) {
        // Out of memory while listing the sockets: nothing can be cut.
    }
}

std::optional<SQLRETURN> CallGuard::Run(Call call, std::optional<Clock::time_point>)
{
    // Here the watchdog ends a call at its deadline by cutting the links under it: it always returns.
    return call();
}

void CallGuard::AfterGivenUp(std::function<void()> cleanup)
{
    cleanup();
}
