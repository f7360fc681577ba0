#pragma once
// A stop that a blocking job waits on beside its own descriptor: set once,
// from any thread, and readable (an eventfd) from then on. A job that polls
// a file which may never have data (a fifo nobody writes, a device) polls
// this as well and gives up when it is set, so that its thread of the
// blocking pool comes back and the program can end.

#include "base/unique_fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace quovanta::yvo::server {

class StopEvent {
public:
    StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    void set() noexcept {
        if (set_.exchange(true)) return;
        const std::uint64_t one = 1;
        (void)!::write(fd_.get(), &one, sizeof one);
    }
    bool is_set() const noexcept { return set_.load(); }
    // Readable once set; negative when the system gave no eventfd (a poll
    // then skips it, and only `is_set` tells).
    int fd() const noexcept { return fd_.get(); }

private:
    base::UniqueFd fd_;
    std::atomic<bool> set_{false};
};

}  // namespace quovanta::yvo::server
