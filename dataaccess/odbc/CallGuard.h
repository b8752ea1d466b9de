#pragma once
// The part of a connection's watchdog (OdbcConnection::CallBound) that differs between platforms: how a
// driver call that its server leaves unanswered past its bound comes to an end. WATCHDOG.md beside this
// file has what was found out about the drivers.
//
// Linux: the call runs where it is made. At the deadline the watchdog cuts the connection's links: its
// sockets, found through /proc/self/fd, are shut down, so the driver's blocking read returns at once.
//
// Windows: the driver's sockets are out of reach (under Wine the driver is the host's library, and its
// sockets are the host's), and no ODBC call ends a call in progress on every driver: SQLCancel from
// another thread makes FreeTDS wait for the cancel's answer once more, and psqlODBC and MariaDB's driver
// open a connection of their own to the silent server to send it. So a bounded call runs on a thread of
// the guard's own while the caller waits for it, up to the deadline. A call that is still running then is
// given up: the caller goes on with a time-out error, the connection counts as lost, and that thread frees
// the connection's handles once the driver returns, if ever.

#include "Odbc.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class CallGuard {
public:
    using Clock = std::chrono::steady_clock;
    // One driver call. What the driver may still read or write once the call is given up must be the
    // call's own: captured by value (a copy of the text, a shared buffer), never by reference.
    using Call = std::function<SQLRETURN()>;

    CallGuard();
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

    // The driver is about to connect: what the process holds now is not the connection's. Under the
    // watchdog's lock.
    void ConnectStarting();
    // The connect has returned: what was opened since it started is the connection's. Under the lock.
    void ConnectEnded();
    // The watchdog's part at the deadline, from its thread and under its lock: cuts the connection's
    // links where they can be cut.
    void Cut() noexcept;

    // Runs `call`; with a deadline it has to be over by then. Null when it was given up.
    std::optional<SQLRETURN> Run(Call call, std::optional<Clock::time_point> deadline);
    // Once Run() gave up: `cleanup` runs when the call that was given up has returned, where that call
    // ran. Calls after this one run on a thread of their own.
    void AfterGivenUp(std::function<void()> cleanup);

private:
    struct State;
    std::unique_ptr<State> state_;
    bool connecting_ = false;
};
