#pragma once
// The wait for an owned database operation of a run: until its result comes,
// it tells the editor once that the operation is active on the server
// ("queryActive") and turns the editor's cancel into one cancel request to
// the server. A close request alone never cancels; the wait goes on.

#include "DEVORO/editor/src/editor/execution/slot.hpp"

#include "DEVORO/database/src/sql/cancel/owned.hpp"

#include "base/async/clock.hpp"
#include "base/async/notify.hpp"
#include "base/async/oneshot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace devoro::editor::execution {

// How often the wait looks at the operation while nothing wakes it.
inline constexpr std::chrono::milliseconds kObserveTick{10};

enum class OwnedState : std::uint8_t { idle, active, released };

// The operation's state, read under its shared state's lock.
OwnedState owned_state(sql::cancel::SqlOperationState& state);

// Waits for the first of: the result's arrival, a wake-up of the slot, one tick.
boost::asio::awaitable<void> wait_for_wake(base::async::Clock& clock, base::async::NotifyWaiter& result,
                                           base::async::NotifyWaiter& slot);

namespace detail {
template <class T>
boost::asio::awaitable<void> forward_owned_result(
    sql::SqlOwnedOperation<T> operation,
    base::async::OneshotSender<sql::Result<sql::OwnedOperationDelivery<T>>> sender,
    std::shared_ptr<base::async::Notify> arrived) {
    auto result = co_await await_owned_result(std::move(operation));
    sender.send(std::move(result));
    arrived->notify_all();
}
}  // namespace detail

// The operation's delivery, or the runner-lost error when its runner ended
// without one. The result wait runs as one task for the whole call.
template <class T>
boost::asio::awaitable<sql::Result<sql::OwnedOperationDelivery<T>>> observe_owned_operation(
    ExecutionSlot& slot, std::string_view phase, sql::SqlOwnedOperation<T> operation) {
    using Delivered = sql::Result<sql::OwnedOperationDelivery<T>>;
    std::shared_ptr<sql::cancel::SqlOperationState> shared = operation.state();
    const std::string identity = operation.operation_identity();
    auto arrived = std::make_shared<base::async::Notify>();
    auto [sender, receiver] = base::async::oneshot<Delivered>();
    auto executor = co_await boost::asio::this_coro::executor;
    auto forward = detail::forward_owned_result<T>(std::move(operation), std::move(sender), arrived);
    boost::asio::co_spawn(executor, std::move(forward), boost::asio::detached);

    bool event_attempted = false;
    bool stop_handled = false;
    bool woken = false;
    for (;;) {
        auto result_waiter = arrived->register_waiter();
        auto slot_waiter = slot.register_waiter();
        if (auto delivered = receiver.try_recv()) co_return std::move(*delivered);
        // The event only once the operation outlived a wake-up; a cancel at
        // every pass, the first included (it may have come before the wait
        // registered, and its wake-up would be lost).
        if (woken && !event_attempted && owned_state(*shared) == OwnedState::active) {
            event_attempted = true;
            (void)offer_query_active(slot, phase);
        }
        if (!stop_handled && cancel_requested(slot)) {
            const OwnedState now = owned_state(*shared);
            if (now == OwnedState::released) {
                stop_handled = true;
            } else if (now == OwnedState::active) {
                stop_handled = true;
                // What the cancel did shows in the operation's cancel report.
                (void)co_await sql::cancel::cancel_operation(shared, identity);
                continue;
            }
        }
        if (stop_handled) {
            co_await result_waiter.wait();
            continue;
        }
        co_await wait_for_wake(slot.clock(), result_waiter, slot_waiter);
        woken = true;
    }
}

}  // namespace devoro::editor::execution
