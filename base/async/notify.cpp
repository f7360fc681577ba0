/*
 * Wakes tasks by comparing epochs: a wait suspends only while the epoch is still the one seen at
 * registration, and waiters are completed after the mutex is released.
 */
#include "base/async/notify.hpp"

namespace base::async {

namespace detail {

void NotifyState::drop_waiters(asio::execution_context& context) { drop_waiters_of(mutex, waiters, context); }

void NotifyState::cancel_waiter(std::uint64_t id) {
    std::optional<Waiter<boost::system::error_code>> h;
    {
        std::lock_guard lock(mutex);
        h = waiters.take(id);
    }
    // Empty when notify_all() took the waiter first, so it completes only once.
    if (h) complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted));
}

void NotifyState::notify_all() {
    std::vector<Waiter<boost::system::error_code>> woken;
    {
        std::lock_guard lock(mutex);
        // Raised under the same lock that empties the list, so no wait() can queue itself between
        // the two steps.
        ++epoch;
        woken = waiters.take_all();
    }
    for (auto& h : woken) complete_later(std::move(h), boost::system::error_code());
}

}  // namespace detail

Awaitable<void> NotifyWaiter::wait() {
    auto state = state_;
    const std::uint64_t epoch = epoch_;
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [state, epoch](auto handler) {
            auto h = detail::Waiter<boost::system::error_code>::make(std::move(handler));
            {
                std::lock_guard lock(state->mutex);
                // Registered at epoch 4 and notified once, the state holds 5: the wait completes
                // at once instead of queueing.
                if (state->epoch == epoch) {
                    state->waiters.add(std::move(h), state);
                    return;
                }
            }
            detail::complete_later(std::move(h), boost::system::error_code());
        },
        asio::use_awaitable);
    co_await std::move(op);
}

}  // namespace base::async
