#pragma once
// A counting semaphore for tasks: a fixed number of permits, handed out in
// arrival order. A permit is an owned value that gives itself back when it is
// destroyed, also when the task that was about to receive it is torn down.
//
//   base::async::Semaphore gate(4);
//   auto permit = co_await gate.acquire();   // waits while 4 are out

#include "base/async/core.hpp"
#include "base/async/detail/waiters.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base::async {

class SemaphorePermit;

namespace detail {

struct SemaphoreState final : WaiterOwner, std::enable_shared_from_this<SemaphoreState> {
    std::mutex mutex;
    std::size_t available = 0;
    WaiterList<boost::system::error_code, SemaphorePermit> waiters;

    void drop_waiters(asio::execution_context& context) override;
    void cancel_waiter(std::uint64_t id);
    // Gives one permit back: to the first waiter, else to the pool.
    void release();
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

}  // namespace detail

class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
        state_->available = permits;
    }

    // Waits for a permit (first come, first served).
    Awaitable<SemaphorePermit> acquire() {
        auto state = state_;
        auto wait =
            asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, SemaphorePermit)>(
                [state](auto handler) {
                    auto h = detail::Waiter<boost::system::error_code, SemaphorePermit>::make(std::move(handler));
                    std::unique_lock lock(state->mutex);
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

    // A permit when one is free and nobody waits, else nothing.
    std::optional<SemaphorePermit> try_acquire() {
        std::lock_guard lock(state_->mutex);
        if (state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
        --state_->available;
        return SemaphorePermit(state_);
    }

    std::size_t available_permits() const {
        std::lock_guard lock(state_->mutex);
        return state_->available;
    }

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace base::async
