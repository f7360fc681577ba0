#include "base/async/clock.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async/detail/waiters.hpp"
#include "base/async/task.hpp"

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace base::async {

struct ManualClock::State final : detail::WaiterOwner {
    mutable std::mutex mutex;
    TimePoint now;
    detail::WaiterList<boost::system::error_code> waiters;
    std::vector<std::pair<std::uint64_t, TimePoint>> deadlines;  // ids of dropped waiters are skipped

    void cancel_waiter(std::uint64_t id);
    void drop_waiters(asio::execution_context& context) override { detail::drop_waiters_of(mutex, waiters, context); }
};

TimePoint saturating_add(TimePoint now, Duration d) {
    if (d <= Duration::zero()) return now;
    if (now > TimePoint::max() - d) return TimePoint::max();
    return now + d;
}

void Clock::async_sleep_until(TimePoint when, Executor ex, SleepHandler handler) {
    // A coroutine: a select waits for it to unwind.
    detail::wait_outlives_cancellation() = true;
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::co_spawn(ex, sleep_until(when),
                   asio::bind_cancellation_slot(slot, [handler = std::move(handler)](std::exception_ptr e) mutable {
                       std::move(handler)(e ? boost::system::error_code(asio::error::operation_aborted)
                                            : boost::system::error_code());
                   }));
}

namespace {

// The real clock's sleepers on one execution context, woken by one Asio
// timer armed for the earliest of them. Most sleeps are deadlines that an
// operation beats (a frame's read, a write, a receipt); a sleep that ends
// early only leaves this list, and while other sleepers remain the timer
// stays armed for whatever is due next. Cancelling an Asio timer instead
// hands its wait to another thread of the context, waking it, and re-arms
// the kernel's timer: a wake-up and two system calls per bounded operation.
class SteadySleepers final : public detail::WaiterOwner, public std::enable_shared_from_this<SteadySleepers> {
public:
    explicit SteadySleepers(const Executor& ex) : timer_(unstranded(ex)) {}

    void add(TimePoint when, detail::Waiter<boost::system::error_code> waiter) {
        std::lock_guard lock(mutex_);
        const auto id = waiters_.add(std::move(waiter), shared_from_this());
        deadlines_.emplace_back(id, when);
        if (!armed_ || when < *armed_) arm_locked(when);
    }

    void cancel_waiter(std::uint64_t id) {
        std::optional<detail::Waiter<boost::system::error_code>> h;
        {
            std::lock_guard lock(mutex_);
            h = waiters_.take(id);
            std::erase_if(deadlines_, [id](const auto& d) { return d.first == id; });
            // The last sleeper gone, the timer goes too: an armed timer is
            // work that keeps a context's run() from returning.
            if (deadlines_.empty() && armed_) {
                armed_.reset();
                ++arming_;
                timer_.cancel();
            }
        }
        if (h) detail::complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted));
    }

    void drop_waiters(asio::execution_context& context) override {
        detail::drop_waiters_of(mutex_, waiters_, context);
    }

private:
    // Under the lock. Moving the expiry ends the wait under way (its handler
    // then belongs to an older arming and changes nothing).
    void arm_locked(TimePoint when) {
        armed_ = when;
        const auto arming = ++arming_;
        timer_.expires_at(when);
        timer_.async_wait([self = shared_from_this(), arming](boost::system::error_code) { self->fired(arming); });
    }

    // Sleepers found due together (the timer fired late on a busy machine)
    // are woken earliest deadline first, as separate timers would wake them.
    void fired(std::uint64_t arming) {
        std::vector<std::pair<TimePoint, detail::Waiter<boost::system::error_code>>> due;
        {
            std::lock_guard lock(mutex_);
            const TimePoint now = std::chrono::steady_clock::now();
            std::optional<TimePoint> next;
            std::erase_if(deadlines_, [&](const auto& d) {
                if (d.second > now) {
                    if (!next || d.second < *next) next = d.second;
                    return false;
                }
                if (auto h = waiters_.take(d.first)) due.emplace_back(d.second, std::move(*h));
                return true;
            });
            if (arming == arming_) {
                armed_.reset();
                if (next) arm_locked(*next);
            }
        }
        if (due.size() > 1)
            std::ranges::stable_sort(due, {}, &decltype(due)::value_type::first);
        for (auto& [when, h] : due) detail::complete_later(std::move(h), boost::system::error_code());
    }

    std::mutex mutex_;
    asio::steady_timer timer_;
    std::optional<TimePoint> armed_;
    std::uint64_t arming_ = 0;
    detail::WaiterList<boost::system::error_code> waiters_;
    std::vector<std::pair<std::uint64_t, TimePoint>> deadlines_;
};

// The sleepers of the context `ex` belongs to. A context's list lives while
// its timer waits; it goes with the context (which destroys that wait).
std::shared_ptr<SteadySleepers> sleepers_for(const Executor& ex) {
    static std::mutex mutex;
    static auto* lists = new std::vector<std::pair<const asio::execution_context*, std::weak_ptr<SteadySleepers>>>();
    const auto* context = &detail::context_of(ex);
    std::lock_guard lock(mutex);
    for (auto& [owner, list] : *lists) {
        if (owner != context) continue;
        if (auto alive = list.lock()) return alive;
        auto fresh = std::make_shared<SteadySleepers>(ex);
        list = fresh;
        return fresh;
    }
    std::erase_if(*lists, [](const auto& entry) { return entry.second.expired(); });
    auto fresh = std::make_shared<SteadySleepers>(ex);
    lists->emplace_back(context, fresh);
    return fresh;
}

}  // namespace

Awaitable<void> SteadyClock::sleep_until(TimePoint when) { return async_sleep(when, asio::use_awaitable); }

void SteadyClock::async_sleep_until(TimePoint when, Executor ex, SleepHandler handler) {
    detail::Waiter<boost::system::error_code> waiter(std::move(handler), ex);
    if (std::chrono::steady_clock::now() >= when) {
        detail::complete_later(std::move(waiter), boost::system::error_code());
        return;
    }
    sleepers_for(ex)->add(when, std::move(waiter));
}

Clock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

ManualClock::ManualClock(TimePoint start) : state_(std::make_shared<State>()) { state_->now = start; }

TimePoint ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

Awaitable<void> ManualClock::sleep_until(TimePoint when) { return async_sleep(when, asio::use_awaitable); }

void ManualClock::async_sleep_until(TimePoint when, Executor ex, SleepHandler handler) {
    detail::Waiter<boost::system::error_code> h(std::move(handler), std::move(ex));
    std::unique_lock lock(state_->mutex);
    if (state_->now >= when) {
        lock.unlock();
        detail::complete_later(std::move(h), boost::system::error_code());
        return;
    }
    auto id = state_->waiters.add(std::move(h), state_);
    state_->deadlines.emplace_back(id, when);
}

void ManualClock::advance(Duration d) {
    std::vector<detail::Waiter<boost::system::error_code>> due;
    {
        std::lock_guard lock(state_->mutex);
        state_->now = saturating_add(state_->now, d);
        auto& dl = state_->deadlines;
        // Wake in deadline order.
        std::stable_sort(dl.begin(), dl.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        auto it = dl.begin();
        for (; it != dl.end() && it->second <= state_->now; ++it) {
            if (auto h = state_->waiters.take(it->first)) due.push_back(std::move(*h));
        }
        dl.erase(dl.begin(), it);
    }
    for (auto& h : due) detail::complete_later(std::move(h), boost::system::error_code());
}

void ManualClock::State::cancel_waiter(std::uint64_t id) {
    std::optional<detail::Waiter<boost::system::error_code>> h;
    {
        std::lock_guard lock(mutex);
        h = waiters.take(id);
        std::erase_if(deadlines, [id](const auto& p) { return p.first == id; });
    }
    if (h) detail::complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted));
}

}  // namespace base::async
