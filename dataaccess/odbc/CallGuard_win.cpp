#include "CallGuard.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// A thread that runs the calls handed to it, one after another.
class CallThread {
public:
    static std::shared_ptr<CallThread> Start()
    {
        auto self = std::make_shared<CallThread>();
        self->thread_ = std::thread([self] { self->Loop(); });
        return self;
    }

    void Post(std::function<void()> task)
    {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

    // Ends the thread once what was handed to it is done; waits for that unless it is let go.
    void Finish(bool wait)
    {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        if (wait)
            thread_.join();
        else
            thread_.detach();
    }

private:
    void Loop()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
                if (tasks_.empty())
                    return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool quit_ = false;
    std::thread thread_;
};

// What a call came to, shared by the caller who waits and the thread that runs it.
struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    SQLRETURN rc = SQL_ERROR;
};

}  // namespace

struct CallGuard::State {
    std::shared_ptr<CallThread> calls;      // runs the bounded calls
    std::shared_ptr<CallThread> givenUp;    // still in a call that was given up, until AfterGivenUp()
};

CallGuard::CallGuard() : state_(std::make_unique<State>()) {}

CallGuard::~CallGuard()
{
    if (state_->givenUp)
        state_->givenUp->Finish(false);
    if (state_->calls)
        state_->calls->Finish(true);
}

// The driver's sockets cannot be reached from here: the connect and the watchdog's deadline leave them.
void CallGuard::ConnectStarting()
{
    connecting_ = true;
}

void CallGuard::ConnectEnded()
{
    connecting_ = false;
}

void CallGuard::Cut() noexcept {}

std::optional<SQLRETURN> CallGuard::Run(Call call, std::optional<Clock::time_point> deadline)
{
    if (!deadline)
        return call();
    if (!state_->calls)
        state_->calls = CallThread::Start();
    auto outcome = std::make_shared<Outcome>();
    state_->calls->Post([call = std::move(call), outcome] {
        const SQLRETURN rc = call();
        {
            std::lock_guard lock(outcome->mutex);
            outcome->rc = rc;
            outcome->finished = true;
        }
        outcome->done.notify_one();
    });
    std::unique_lock lock(outcome->mutex);
    if (outcome->done.wait_until(lock, *deadline, [&] { return outcome->finished; }))
        return outcome->rc;
    // The thread stays in the driver; the connection's later calls, if any, get another one.
    state_->givenUp = std::move(state_->calls);
    return std::nullopt;
}

void CallGuard::AfterGivenUp(std::function<void()> cleanup)
{
    if (!state_->givenUp) {
        cleanup();
        return;
    }
    state_->givenUp->Post(std::move(cleanup));
    state_->givenUp->Finish(false);
    state_->givenUp.reset();
}
