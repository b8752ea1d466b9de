#pragma once
// Cuts the link between a connection's driver and its server, so that a driver call waiting for an answer
// that does not come returns with an error: what a connection's watchdog does when a call outlives its
// bound (OdbcConnection::CallBound). Its calls come from the watchdog's thread and the connection's alike,
// under the watchdog's lock.
//
// Where the driver's sockets can be reached (Linux, through /proc/self/fd) they are shut down; the driver's
// blocking read returns at once.

#include <memory>

class LinkCutter {
public:
    LinkCutter();
    ~LinkCutter();
    LinkCutter(const LinkCutter&) = delete;
    LinkCutter& operator=(const LinkCutter&) = delete;

    // The driver is about to connect: what the process holds now is not the connection's.
    void ConnectStarting();
    // The connect has returned: what was opened since it started is the connection's.
    void ConnectEnded();
    // Cuts the connection's links; while it connects, everything opened since it started.
    void Cut() noexcept;

private:
    struct Links;
    std::unique_ptr<Links> links_;
    bool connecting_ = false;
};
