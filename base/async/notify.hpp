#pragma once
// A notify-all signal for tasks, with registration before the check, so that a
// notification between "the condition is not met yet" and "suspend" is never
// lost:
//
//   auto waiter = changed.register_waiter();   // 1. register
//   if (condition_holds()) return;              // 2. check (e.g. under a lock)
//   co_await waiter.wait();                     // 3. wait; 4. check again
//
// notify_all() wakes every task waiting at that moment, and every registered
// waiter that has not started waiting yet completes its wait() at once. A
// notification reaches only waiters registered before it; none is stored for
// later registrations. A cancelled wait (task abort, elapsed deadline) leaves
// nothing behind, and a registration dropped without waiting costs nothing.

#include "base/async/core.hpp"
#include "base/async/detail/waiters.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace base::async {

namespace detail {

struct NotifyState final : WaiterOwner {
    std::mutex mutex;
    std::uint64_t epoch = 0;  // raised by every notification
    WaiterList<boost::system::error_code> waiters;

    void drop_waiters(asio::execution_context& context) override;
    void cancel_waiter(std::uint64_t id);
    void notify_all();
};

}  // namespace detail

// One registration on a Notify. Its wait() completes once a notification
// has been sent after the registration was made.
class NotifyWaiter {
public:
    NotifyWaiter(std::shared_ptr<detail::NotifyState> state, std::uint64_t epoch)
        : state_(std::move(state)), epoch_(epoch) {}

    Awaitable<void> wait();

    // Whether a notification has come since the registration.
    bool notified() const {
        std::lock_guard lock(state_->mutex);
        return state_->epoch != epoch_;
    }

private:
    std::shared_ptr<detail::NotifyState> state_;
    std::uint64_t epoch_;
};

class Notify {
public:
    Notify() : state_(std::make_shared<detail::NotifyState>()) {}
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Registers a waiter: every notification from now on completes its wait().
    NotifyWaiter register_waiter() {
        std::lock_guard lock(state_->mutex);
        return NotifyWaiter(state_, state_->epoch);
    }

    // Wakes every waiting task and every registration made before this call.
    void notify_all() { state_->notify_all(); }

    // Tasks suspended in wait() (for tests and diagnostics).
    std::size_t waiting() const {
        std::lock_guard lock(state_->mutex);
        return state_->waiters.size();
    }

private:
    std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace base::async
