#pragma once
// A stop that a blocking job waits on beside its own descriptor: set once,
// from any thread, and readable (an eventfd) from then on. A job that polls
// a file which may never have data (a fifo nobody writes, a device) polls
// this as well and gives up when it is set, so that its thread of the
// blocking pool comes back and the program can end.
//
// The eventfd is made when a job first asks for it: every /ws connection
// has a stop of its own, and few of them ever read such a file.

#include "base/unique_fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace quovanta::yvo::server {

class StopEvent {
public:
    StopEvent() = default;
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    void set() noexcept {
        std::lock_guard lock(mutex_);
        if (set_.exchange(true)) return;
        if (fd_.get() >= 0) signal();
    }
    bool is_set() const noexcept { return set_.load(); }
    // Readable once set; negative when the system gave no eventfd (a poll
    // then skips it, and only `is_set` tells).
    int fd() const noexcept {
        std::lock_guard lock(mutex_);
        if (fd_.get() < 0) {
            fd_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (fd_.get() >= 0 && set_.load()) signal();
        }
        return fd_.get();
    }

private:
    void signal() const noexcept {
        const std::uint64_t one = 1;
        (void)!::write(fd_.get(), &one, sizeof one);
    }

    mutable std::mutex mutex_;
    mutable base::UniqueFd fd_;
    std::atomic<bool> set_{false};
};

}  // namespace quovanta::yvo::server
