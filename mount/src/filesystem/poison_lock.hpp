#pragma once
// A blocking lock around a value that remembers a holder's failure: when a
// holder unwinds with an exception while holding it, the lock is poisoned and
// every later lock() answers STATUS_UNEXPECTED_NETWORK_ERROR instead of handing
// out state that may be half changed. The drive's short table locks (caches,
// tables) use it; they are held only for map work, never across a host request
// or a task suspension. An open entry's state lock is the exception: a drive
// operation holds it across its host work (see lock_state_from_runtime).
//
//   PoisonLock<Table> table;
//   auto locked = table.lock();
//   if (!locked) return std::unexpected(locked.error());
//   (*locked)->insert(...);

#include "mount/src/filesystem/errors/status.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace voduzo::filesystem {

template <class T>
class PoisonLock {
public:
    // Access to the value while the lock is held. Poisons the lock when it is
    // destroyed by an exception that started while it was held.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
                owner_->poisoned_.store(true, std::memory_order_release);
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

        // Blocks on `signal`, releasing the lock while it waits (a wake-up may
        // be spurious: check the condition again).
        void wait(std::condition_variable& signal) { signal.wait(lock_); }
        // Releases the lock early; the guard is empty afterwards.
        void unlock() {
            if (lock_.owns_lock()) lock_.unlock();
            owner_ = nullptr;
        }

    private:
        friend class PoisonLock;
        explicit Guard(PoisonLock& owner, std::unique_lock<std::mutex> lock)
            : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

        PoisonLock* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    PoisonLock() = default;
    template <class... Args>
    explicit PoisonLock(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    PoisonLock(const PoisonLock&) = delete;
    PoisonLock& operator=(const PoisonLock&) = delete;

    // The value, or STATUS_UNEXPECTED_NETWORK_ERROR when a holder failed.
    std::expected<Guard, errors::NtStatus> lock() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
        return Guard(*this, std::move(lock));
    }

    // The value when the lock is free and not poisoned; nothing otherwise.
    // Never waits.
    std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || poisoned_.load(std::memory_order_acquire)) return std::nullopt;
        return Guard(*this, std::move(lock));
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace voduzo::filesystem
