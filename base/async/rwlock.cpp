/*
 * Grants and releases holds of the lock by keeping the counts and the queue under one mutex. A
 * release or a cancelled wait changes the state, then admit_front() picks the waiters that now fit
 * and hand_out() completes them after the mutex is let go.
 */
#include "base/async/rwlock.hpp"

namespace base::async {

namespace detail {

void RwHold::reset() {
    // Moving the pointer out first makes a second reset() do nothing.
    if (auto state = std::move(state_)) state->release(write_);
}

void RwLockState::drop_waiters(asio::execution_context& context) {
    // Declared outside the locked block: destroying a waiter may destroy a guard it owns, whose
    // release() locks this mutex.
    std::vector<W> dropped;
    {
        std::lock_guard lock(mutex);
        dropped = waiters.take_for_context(context);
        if (waiters.empty()) wants_write.clear();
    }
}

// Counts each hold before its waiter resumes, so no newcomer can slip in between. With the lock
// free and read, read, write, read queued, it admits two readers and stops at the writer; the
// second release then admits that writer alone.
std::vector<std::pair<RwLockState::W, bool>> RwLockState::admit_front() {
    std::vector<std::pair<W, bool>> admitted;
    while (auto id = waiters.front_id()) {
        const bool write = wants_write[*id];
        if (write ? (writer || readers > 0) : writer) break;
        if (write) writer = true;
        else ++readers;
        wants_write.erase(*id);
        admitted.emplace_back(std::move(*waiters.take_front()), write);
        if (write) break;
    }
    return admitted;
}

void RwLockState::hand_out(std::vector<std::pair<W, bool>> admitted) {
    for (auto& [h, write] : admitted)
        complete_later(std::move(h), boost::system::error_code(), RwHold(shared_from_this(), write));
}

void RwLockState::release(bool write) {
    std::vector<std::pair<W, bool>> admitted;
    {
        std::lock_guard lock(mutex);
        if (write) writer = false;
        else --readers;
        admitted = admit_front();
    }
    hand_out(std::move(admitted));
}

void RwLockState::cancel_waiter(std::uint64_t id) {
    std::optional<W> h;
    std::vector<std::pair<W, bool>> admitted;
    {
        std::lock_guard lock(mutex);
        h = waiters.take(id);
        wants_write.erase(id);
        admitted = admit_front();
    }
    // Empty when the waiter has already left the queue; then nothing is aborted.
    if (h) complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted), RwHold{});
    hand_out(std::move(admitted));
}

std::optional<RwHold> RwLockState::try_acquire(bool write) {
    std::lock_guard lock(mutex);
    if (!waiters.empty() || writer || (write && readers > 0)) return std::nullopt;
    if (write) writer = true;
    else ++readers;
    // The move into the optional empties the temporary hold, so its destructor does not lock the
    // mutex again.
    return RwHold(shared_from_this(), write);
}

}  // namespace detail

Awaitable<ReadGuard> RwLock::read() { co_return ReadGuard(co_await acquire(false)); }

Awaitable<WriteGuard> RwLock::write() { co_return WriteGuard(co_await acquire(true)); }

Awaitable<detail::RwHold> RwLock::acquire(bool write) {
    // The coroutine's own reference keeps the state alive while it waits, even if the RwLock goes.
    auto state = state_;
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, detail::RwHold)>(
        [state, write](auto handler) { state->acquire(std::move(handler), write, state); }, asio::use_awaitable);
    co_return co_await std::move(wait);
}

}  // namespace base::async
