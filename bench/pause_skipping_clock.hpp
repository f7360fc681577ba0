#pragma once
// Real time, except that a sleep of 150 to 200 ms (an editor run's 200 ms
// pause before each statement) passes at once by moving this clock on, so
// that a benchmark of runs measures the work and not the pauses. Every other
// wait stays real: the 10 ms wake-ups of an operation's wait, and the
// deadlines that time-outs sleep towards.

#include "base/async/clock.hpp"

#include <atomic>
#include <chrono>

namespace bench {

class PauseSkippingClock final : public base::async::Clock {
public:
    base::async::TimePoint now() const override {
        return std::chrono::steady_clock::now() + base::async::Duration(offset_.load());
    }
    base::async::Awaitable<void> sleep_until(base::async::TimePoint when) override {
        const auto wait = when - now();
        if (wait > std::chrono::milliseconds(150) && wait <= std::chrono::milliseconds(200)) {
            offset_ += wait.count();
            co_return;
        }
        co_await base::async::steady_clock().sleep_until(when - base::async::Duration(offset_.load()));
    }

private:
    std::atomic<base::async::Duration::rep> offset_{0};
};

}  // namespace bench
