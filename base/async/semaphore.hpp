#pragma once
// A counting semaphore for tasks: a fixed number of permits, handed out in
// arrival order. A permit is an owned value that gives itself back when it is
// destroyed, also when the task that was about to receive it is torn down, and
// a waiter that is cancelled (task abort, elapsed deadline) leaves no claim
// behind: the next waiter is served instead.
//
// A semaphore can be closed: from then on no permit is handed out, waiting
// acquires end with SemaphoreClosed and new ones fail at once. Permits already
// out stay valid and are simply given back.
//
//   base::async::Semaphore gate(4);
//   auto permit = co_await gate.acquire();   // waits while 4 are out
//   auto p = co_await gate.acquire_or_closed();   // expected<permit, SemaphoreClosed>

#include "base/async/core.hpp"
#include "base/async/detail/waiters.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace base::async {

class SemaphorePermit;

// The semaphore was closed before a permit could be handed out.
struct SemaphoreClosed {
    friend bool operator==(SemaphoreClosed, SemaphoreClosed) = default;
};

namespace detail {

struct SemaphoreState final : WaiterOwner, std::enable_shared_from_this<SemaphoreState> {
    std::mutex mutex;
    std::size_t available = 0;
    bool closed = false;
    WaiterList<boost::system::error_code, SemaphorePermit> waiters;

    void drop_waiters(asio::execution_context& context) override;
    void cancel_waiter(std::uint64_t id);
    // Gives one permit back: to the first waiter, else to the pool.
    void release();
    // Refuses further permits and wakes every waiter with an empty permit.
    void close();
};

}  // namespace detail

// One permit of a semaphore; empty after a move.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    SemaphorePermit(SemaphorePermit&& other) noexcept : state_(std::move(other.state_)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~SemaphorePermit() { reset(); }

    explicit operator bool() const { return state_ != nullptr; }
    void reset() {
        if (auto state = std::move(state_)) state->release();
    }

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

namespace detail {

inline void SemaphoreState::drop_waiters(asio::execution_context& context) { drop_waiters_of(mutex, waiters, context); }

inline void SemaphoreState::cancel_waiter(std::uint64_t id) {
    std::optional<Waiter<boost::system::error_code, SemaphorePermit>> h;
    {
        std::lock_guard lock(mutex);
        h = waiters.take(id);
    }
    if (h) complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted), SemaphorePermit{});
}

inline void SemaphoreState::release() {
    std::optional<Waiter<boost::system::error_code, SemaphorePermit>> h;
    {
        std::lock_guard lock(mutex);
        h = waiters.take_front();
        if (!h) ++available;
    }
    // The permit travels with the completion: if the waiter is destroyed
    // before it runs, the permit comes back here.
    if (h) complete_later(std::move(*h), boost::system::error_code(), SemaphorePermit(shared_from_this()));
}

inline void SemaphoreState::close() {
    std::vector<Waiter<boost::system::error_code, SemaphorePermit>> woken;
    {
        std::lock_guard lock(mutex);
        closed = true;
        woken = waiters.take_all();
    }
    for (auto& h : woken) complete_later(std::move(h), boost::system::error_code(), SemaphorePermit{});
}

}  // namespace detail

class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
        state_->available = permits;
    }

    // Waits for a permit (first come, first served). On a closed semaphore the
    // permit is empty (false); semaphores that may be closed are better served
    // by acquire_or_closed().
    Awaitable<SemaphorePermit> acquire() {
        auto state = state_;
        auto wait =
            asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, SemaphorePermit)>(
                [state](auto handler) {
                    auto h = detail::Waiter<boost::system::error_code, SemaphorePermit>::make(std::move(handler));
                    std::unique_lock lock(state->mutex);
                    if (state->closed) {
                        lock.unlock();
                        detail::complete_later(std::move(h), boost::system::error_code(), SemaphorePermit{});
                        return;
                    }
                    if (state->available > 0 && state->waiters.empty()) {
                        --state->available;
                        lock.unlock();
                        detail::complete_later(std::move(h), boost::system::error_code(), SemaphorePermit(state));
                        return;
                    }
                    state->waiters.add(std::move(h), state);
                },
                asio::use_awaitable);
        co_return co_await std::move(wait);
    }

    // Waits for a permit; SemaphoreClosed when the semaphore is closed before
    // one is handed out.
    Awaitable<std::expected<SemaphorePermit, SemaphoreClosed>> acquire_or_closed() {
        auto permit = co_await acquire();
        if (!permit) co_return std::unexpected(SemaphoreClosed{});
        co_return permit;
    }

    // A permit when one is free, nobody waits and the semaphore is open, else nothing.
    std::optional<SemaphorePermit> try_acquire() {
        std::lock_guard lock(state_->mutex);
        if (state_->closed || state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
        --state_->available;
        return SemaphorePermit(state_);
    }

    // Wakes every waiter with SemaphoreClosed and refuses later acquires.
    // Permits already out are unaffected.
    void close() { state_->close(); }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    std::size_t available_permits() const {
        std::lock_guard lock(state_->mutex);
        return state_->available;
    }

    // Tasks waiting for a permit (a long holder gives them a turn).
    std::size_t waiting() const {
        std::lock_guard lock(state_->mutex);
        return state_->waiters.size();
    }

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace base::async
