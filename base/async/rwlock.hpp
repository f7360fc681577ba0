#pragma once
// A reader-writer lock for tasks, served in arrival order (FIFO): any number of
// readers hold it together, a writer holds it alone. Waiters are served
// strictly in the order they asked, so a waiting writer holds off every reader
// that arrives after it (no writer starves), and the readers queued behind a
// writer are let in together once it is done.
//
// A hold is an owned guard (ReadGuard, WriteGuard) that releases the lock when
// it is destroyed, also when the task that was about to receive it is torn
// down. A waiter that is cancelled (task abort, elapsed deadline) never takes
// the lock and leaves no claim behind; if it was a writer at the head of the
// queue, the readers behind it go ahead.
//
//   base::async::RwLock gate;
//   auto shared = co_await gate.read();      // side by side with other readers
//   auto alone = co_await gate.write();      // after every earlier hold ends

#include "base/async/core.hpp"
#include "base/async/detail/waiters.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base::async {

namespace detail {

struct RwLockState;

// One hold of the lock (read or write); releases it when destroyed.
class RwHold {
public:
    RwHold() = default;
    RwHold(std::shared_ptr<RwLockState> state, bool write) : state_(std::move(state)), write_(write) {}
    RwHold(RwHold&& other) noexcept : state_(std::move(other.state_)), write_(other.write_) {}
    RwHold& operator=(RwHold&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
            write_ = other.write_;
        }
        return *this;
    }
    ~RwHold() { reset(); }

    explicit operator bool() const { return state_ != nullptr; }
    void reset();

private:
    std::shared_ptr<RwLockState> state_;
    bool write_ = false;
};

struct RwLockState final : WaiterOwner, std::enable_shared_from_this<RwLockState> {
    using W = Waiter<boost::system::error_code, RwHold>;

    std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    WaiterList<boost::system::error_code, RwHold> waiters;
    std::unordered_map<std::uint64_t, bool> wants_write;  // per waiting id

    void drop_waiters(asio::execution_context& context) override;

    // Takes the waiters at the head of the queue that may hold the lock now.
    // Called with the mutex held.
    std::vector<std::pair<W, bool>> admit_front();
    void hand_out(std::vector<std::pair<W, bool>> admitted);
    void release(bool write);
    void cancel_waiter(std::uint64_t id);

    // Grants at once when allowed and nobody waits; else queues `h`.
    template <class H>
    void acquire(H&& handler, bool write, const std::shared_ptr<RwLockState>& self) {
        auto h = W::make(std::forward<H>(handler));
        {
            std::lock_guard lock(mutex);
            const bool free_now = waiters.empty() && (write ? !writer && readers == 0 : !writer);
            if (!free_now) {
                const auto id = waiters.add(std::move(h), self);
                wants_write[id] = write;
                return;
            }
            if (write) writer = true;
            else ++readers;
        }
        complete_later(std::move(h), boost::system::error_code(), RwHold(self, write));
    }

    std::optional<RwHold> try_acquire(bool write);
};

}  // namespace detail

// A shared hold of an RwLock; empty after a move or unlock().
class ReadGuard {
public:
    ReadGuard() = default;
    explicit ReadGuard(detail::RwHold hold) : hold_(std::move(hold)) {}
    explicit operator bool() const { return static_cast<bool>(hold_); }
    void unlock() { hold_.reset(); }

private:
    detail::RwHold hold_;
};

// The exclusive hold of an RwLock; empty after a move or unlock().
class WriteGuard {
public:
    WriteGuard() = default;
    explicit WriteGuard(detail::RwHold hold) : hold_(std::move(hold)) {}
    explicit operator bool() const { return static_cast<bool>(hold_); }
    void unlock() { hold_.reset(); }

private:
    detail::RwHold hold_;
};

class RwLock {
public:
    RwLock() : state_(std::make_shared<detail::RwLockState>()) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    // Waits for a shared hold: no writer holds the lock and nobody waits ahead.
    Awaitable<ReadGuard> read();
    // Waits for the exclusive hold: after every hold and waiter ahead of it.
    Awaitable<WriteGuard> write();

    // A hold when it can be had at once and nobody waits, else nothing.
    std::optional<ReadGuard> try_read() {
        auto hold = state_->try_acquire(false);
        if (!hold) return std::nullopt;
        return ReadGuard(std::move(*hold));
    }
    std::optional<WriteGuard> try_write() {
        auto hold = state_->try_acquire(true);
        if (!hold) return std::nullopt;
        return WriteGuard(std::move(*hold));
    }

    // Figures for tests and diagnostics.
    std::size_t readers() const {
        std::lock_guard lock(state_->mutex);
        return state_->readers;
    }
    bool write_locked() const {
        std::lock_guard lock(state_->mutex);
        return state_->writer;
    }
    std::size_t waiting() const {
        std::lock_guard lock(state_->mutex);
        return state_->waiters.size();
    }

private:
    Awaitable<detail::RwHold> acquire(bool write);

    std::shared_ptr<detail::RwLockState> state_;
};

}  // namespace base::async
