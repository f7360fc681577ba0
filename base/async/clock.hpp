#pragma once
// Time as a dependency. Code that waits (time-outs, retries, idle limits) takes
// a Clock& and a duration instead of sleeping on the steady clock itself, so
// tests drive time with a ManualClock and never wait for real.

#include "base/async/core.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>

namespace base::async {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// now + d without overflow (durations such as Duration::max() mean "never").
TimePoint saturating_add(TimePoint now, Duration d);

using SleepHandler = asio::any_completion_handler<void(boost::system::error_code)>;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Completes once now() >= when. Cancellable (ends with operation_aborted).
    virtual Awaitable<void> sleep_until(TimePoint when) = 0;
    Awaitable<void> sleep_for(Duration d) { return sleep_until(saturating_add(now(), d)); }

    // The same sleep as an asynchronous operation: `handler` gets an error
    // code (operation_aborted when cancelled through its cancellation slot)
    // instead of an exception, so that a race can cancel it cheaply. The
    // default runs sleep_until; the clocks here wait directly. `ex` is the
    // handler's own executor, on which it completes.
    virtual void async_sleep_until(TimePoint when, Executor ex, SleepHandler handler);
    template <class Token>
    auto async_sleep(TimePoint when, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [this, when](auto handler) {
                Executor ex = asio::get_associated_executor(handler);
                async_sleep_until(when, std::move(ex), SleepHandler(std::move(handler)));
            },
            token);
    }
};

// Real time: the steady clock with Asio timers.
class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    Awaitable<void> sleep_until(TimePoint when) override;
    void async_sleep_until(TimePoint when, Executor ex, SleepHandler handler) override;
};

// The process's real clock.
Clock& steady_clock();

// Time that moves only when advance() is called. Sleepers whose time has come
// are woken by advance(), on their own executors. Destroy it only after the
// tasks sleeping on it have ended.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));

    TimePoint now() const override;
    Awaitable<void> sleep_until(TimePoint when) override;
    void async_sleep_until(TimePoint when, Executor ex, SleepHandler handler) override;

    void advance(Duration d);
    // Number of suspended sleepers (lets tests wait until a task is asleep).
    std::size_t sleepers() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace base::async
