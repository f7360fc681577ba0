#pragma once
// A counting semaphore for tasks: a fixed number of permits, handed out in
// arrival order. A permit is an owned value that gives itself back when it is
// destroyed, also when the task that was about to receive it is torn down, and
// a waiter that is cancelled (task abort, elapsed deadline) leaves no claim
// behind: the next waiter is served instead.
//
// A permit may hold several of the semaphore's permits (try_acquire_up_to):
// a producer that queues a run of items, each counted, takes their places in
// one step rather than one by one, and gives them back together or in parts
// (split).
//
// A semaphore can be closed: from then on no permit is handed out, waiting
// acquires end with SemaphoreClosed and new ones fail at once. Permits already
// out stay valid and are simply given back.
//
//   base::async::Semaphore gate(4);
//   auto permit = co_await gate.acquire();   // waits while 4 are out
//   auto p = co_await gate.acquire_or_closed();   // expected<permit, SemaphoreClosed>
//   auto run = gate.try_acquire_up_to(8);   // 1 to 8 of the free permits, or none

#include "base/async/core.hpp"
#include "base/async/detail/waiters.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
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
    // Gives `n` permits back: one to each of the first waiters, in arrival
    // order, the rest to the pool.
    void release(std::size_t n = 1);
    // Refuses further permits and wakes every waiter with an empty permit.
    void close();
};

}  // namespace detail

// One or more permits of a semaphore, given back together; empty after a
// move.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count = 1)
        : state_(std::move(state)), count_(count) {}
    SemaphorePermit(SemaphorePermit&& other) noexcept
        : state_(std::move(other.state_)), count_(std::exchange(other.count_, 1)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
            count_ = std::exchange(other.count_, 1);
        }
        return *this;
    }
    ~SemaphorePermit() { reset(); }

    explicit operator bool() const { return state_ != nullptr; }
    // How many of the semaphore's permits this one holds (0 when empty).
    std::size_t count() const { return state_ ? count_ : 0; }
    // Takes `n` of the permits this one holds into a permit of its own (all
    // of them, leaving this one empty, when it holds no more than `n`); an
    // empty permit for none.
    SemaphorePermit split(std::size_t n) {
        if (!state_ || n == 0) return SemaphorePermit();
        if (n >= count_) return std::move(*this);
        count_ -= n;
        return SemaphorePermit(state_, n);
    }
    void reset() {
        if (auto state = std::move(state_)) state->release(std::exchange(count_, 1));
    }

private:
    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_ = 1;  // with a state
};

namespace detail {

// A permit's waiters, compiled once (semaphore.cpp) as the plain waits' are.
extern template struct Waiter<boost::system::error_code, SemaphorePermit>;
extern template class WaiterList<boost::system::error_code, SemaphorePermit>;
extern template void complete_later<boost::system::error_code, SemaphorePermit>(
    Waiter<boost::system::error_code, SemaphorePermit>, boost::system::error_code&&, SemaphorePermit&&);
extern template std::uint64_t WaiterList<boost::system::error_code, SemaphorePermit>::add<SemaphoreState>(
    Waiter<boost::system::error_code, SemaphorePermit>, const std::shared_ptr<SemaphoreState>&);

}  // namespace detail

class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
        state_->available = permits;
    }

    // Waits for a permit as an asynchronous operation for any completion
    // token (first come, first served): the permit (empty on a closed
    // semaphore) with an error code, operation_aborted when cancelled
    // through the token's cancellation slot, never an exception (for a
    // select). A permit on its way to a completion dropped unrun goes back.
    template <class Token>
    auto async_acquire(Token&& token) {
        auto state = state_;
        return asio::async_initiate<Token, void(boost::system::error_code, SemaphorePermit)>(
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
            token);
    }

    // The same wait as a coroutine. On a closed semaphore the permit is empty
    // (false); semaphores that may be closed are better served by
    // acquire_or_closed().
    Awaitable<SemaphorePermit> acquire();

    // Waits for a permit; SemaphoreClosed when the semaphore is closed before
    // one is handed out.
    Awaitable<std::expected<SemaphorePermit, SemaphoreClosed>> acquire_or_closed();

    // A permit when one is free, nobody waits and the semaphore is open, else nothing.
    std::optional<SemaphorePermit> try_acquire() {
        std::lock_guard lock(state_->mutex);
        if (state_->closed || state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
        --state_->available;
        return SemaphorePermit(state_);
    }

    // As many of the free permits as there are, up to `n`, in one permit,
    // when at least one is free, nobody waits and the semaphore is open;
    // else nothing (as try_acquire, which is this for n = 1).
    std::optional<SemaphorePermit> try_acquire_up_to(std::size_t n) {
        std::lock_guard lock(state_->mutex);
        if (n == 0 || state_->closed || state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
        const std::size_t taken = std::min(n, state_->available);
        state_->available -= taken;
        return SemaphorePermit(state_, taken);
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
