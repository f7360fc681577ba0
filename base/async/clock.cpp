#include "base/async/clock.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async/detail/waiters.hpp"

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <mutex>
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
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::co_spawn(ex, sleep_until(when),
                   asio::bind_cancellation_slot(slot, [handler = std::move(handler)](std::exception_ptr e) mutable {
                       std::move(handler)(e ? boost::system::error_code(asio::error::operation_aborted)
                                            : boost::system::error_code());
                   }));
}

Awaitable<void> SteadyClock::sleep_until(TimePoint when) {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
}

void SteadyClock::async_sleep_until(TimePoint when, Executor ex, SleepHandler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto timer = std::make_shared<asio::steady_timer>(ex, when);
    timer->async_wait(asio::bind_cancellation_slot(
        slot, asio::bind_executor(ex, [timer, handler = std::move(handler)](boost::system::error_code ec) mutable {
            std::move(handler)(ec);
        })));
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
