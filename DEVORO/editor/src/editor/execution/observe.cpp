/*
 * Reduces an operation's state to what observe_owned_operation decides on, and gives its loop a
 * sleep with three ways to end. The state is a snapshot: the lock is released on return, so the
 * operation may move on before the caller acts.
 */
#include "DEVORO/editor/src/editor/execution/observe.hpp"

namespace devoro::editor::execution {
namespace asio = boost::asio;

OwnedState owned_state(sql::cancel::SqlOperationState& state) {
    std::lock_guard lock(state.mutex);
    switch (state.main_state) {
        case sql::cancel::MainState::idle:
            return OwnedState::idle;
        case sql::cancel::MainState::running:
            return OwnedState::active;
        // Both leave nothing to cancel, so the observing loop sends no cancel request and just
        // awaits the result.
        case sql::cancel::MainState::finished:
        case sql::cancel::MainState::settled:
            return OwnedState::released;
    }
    return OwnedState::released;
}

asio::awaitable<void> wait_for_wake(base::async::Clock& clock, base::async::NotifyWaiter& result,
                                    base::async::NotifyWaiter& slot) {
    auto executor = co_await asio::this_coro::executor;
    // Built apart from the co_await (GCC 12 mishandles some temporaries there).
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, result.wait(), asio::deferred),
                                                         asio::co_spawn(executor, slot.wait(), asio::deferred),
                                                         asio::co_spawn(executor, clock.sleep_for(kObserveTick),
                                                                        asio::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The first wait to end cancels the others, and the group completes once all three have ended,
    // so neither waiter reference is used after the return.
    auto outcome = co_await std::move(group);
    (void)outcome;
}

}  // namespace devoro::editor::execution
