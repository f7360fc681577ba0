#pragma once
// When a read of a plain host connection that finds nothing yet tries again
// for a moment before it waits in the event loop. A host on the same machine
// or close by answers a request within tens of microseconds; putting the
// thread to sleep for that and having the host's send wake it costs more than
// the wait itself (several times more on a virtual machine, where each
// wake-up crosses the hypervisor), on both sides. Trying again pays only
// while answers come that fast, so two tries in a row that end without data
// turn it off; one read in kProbeEvery tries again to see whether answers
// have become fast. A read that finds data at once returns at once, but after
// kAtOnceLimit of those in a row one read goes through the event loop, so
// that a steady stream of data does not keep the connection's other tasks
// from running.
//
// One per connection, used by the task that owns it.

#include <chrono>
#include <cstdint>

namespace zezuz::connection::transport {

class ReadRetry {
public:
    // How long a read tries again before it waits.
    static constexpr std::chrono::microseconds kWindow{50};
    static constexpr unsigned kMissLimit = 2;
    static constexpr unsigned kProbeEvery = 64;
    static constexpr unsigned kAtOnceLimit = 16;

    // Whether the next read tries the socket itself (and, finding nothing,
    // tries again for kWindow) instead of going straight to the event loop.
    bool try_directly() {
        if (at_once_ >= kAtOnceLimit) {
            at_once_ = 0;
            return false;
        }
        return true;
    }
    // Whether a read that found nothing tries again before it waits.
    bool retry() {
        if (misses_ < kMissLimit) return true;
        return ++since_probe_ % kProbeEvery == 0;
    }
    // The read found data without waiting (at its first try or a retry).
    void found(bool after_retry) {
        ++at_once_;
        if (after_retry) misses_ = 0;
    }
    // The read waited in the event loop; `after_retry` when it tried again first.
    void waited(bool after_retry) {
        at_once_ = 0;
        if (after_retry && misses_ < kMissLimit) ++misses_;
    }

private:
    unsigned misses_ = 0;
    unsigned since_probe_ = 0;
    unsigned at_once_ = 0;
};

}  // namespace zezuz::connection::transport
