#pragma once
// A mutual-exclusion lock for tasks, handed out in arrival order (FIFO). The
// lock is held by a MutexGuard, an owned value that unlocks when it is
// destroyed, also when the task that was about to receive it is torn down. A
// waiter that is cancelled (task abort, elapsed deadline) never takes the lock
// and leaves no claim behind: the next waiter is served.
//
// The wait never blocks a thread; hold the guard across suspensions as long as
// the protected work lasts. It is not reentrant: a task that locks twice waits
// for itself.
//
//   base::async::Mutex session_lock;
//   auto guard = co_await session_lock.lock();
//   if (auto g = session_lock.try_lock()) ...;   // only when free and nobody waits

#include "base/async/core.hpp"
#include "base/async/semaphore.hpp"

#include <optional>
#include <utility>

namespace base::async {

// Holds a Mutex; empty after a move or unlock().
class MutexGuard {
public:
    MutexGuard() = default;
    explicit MutexGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}

    explicit operator bool() const { return static_cast<bool>(permit_); }
    // Unlocks before the guard goes out of scope.
    void unlock() { permit_.reset(); }

private:
    SemaphorePermit permit_;
};

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Waits until the lock is free and every earlier waiter has had it.
    Awaitable<MutexGuard> lock();

    // The lock when it is free and nobody waits, else nothing.
    std::optional<MutexGuard> try_lock() {
        auto permit = permits_.try_acquire();
        if (!permit) return std::nullopt;
        return MutexGuard(std::move(*permit));
    }

    bool is_locked() const { return permits_.available_permits() == 0; }

private:
    Semaphore permits_{1};
};

}  // namespace base::async
