#pragma once
// When a read of a plain host connection that finds nothing yet tries again
// for a moment before it waits in the event loop. A host on the same machine
// or close by answers a request within tens of microseconds; putting the
// thread to sleep for that and having the host's send wake it costs more than
// the wait itself (several times more on a virtual machine, where each
// wake-up crosses the hypervisor), on both sides. Trying again pays only
// while answers come that fast, so two tries in a row that end without data
// turn it off.
//
// Off, one read in kProbeEvery looks for kLongestWindow instead. Answers may
// be late only because the host was asleep too (a client that sleeps sends
// its next request late, the host finds nothing and sleeps, its answer comes
// after its wake-up, so the client's look misses again): a long look meets
// such an answer, the next request then leaves at once, and the look after
// it, long as well, sees whether the host now answers within kWindow, which
// turns the retries on again. Where answers take long whatever this side
// does (host work, an idle connection) the two long looks meet nothing
// quick and the retries stay off: a host's slowness is never spun through.
//
// A read that finds data at once returns at once, but after kAtOnceLimit of
// those in a row one read goes through the event loop, so that a steady
// stream of data does not keep the connection's other tasks from running.
//
// One per connection, used by the task that owns it. It keeps no clock: the
// caller says how long a look took to meet its data.

#include <chrono>

namespace zezuz::connection::transport {

class ReadRetry {
public:
    using Duration = std::chrono::steady_clock::duration;
    // How long a read tries again, and how long a probe of a read whose
    // retries are off looks.
    static constexpr std::chrono::microseconds kWindow{50};
    static constexpr std::chrono::microseconds kLongestWindow{250};
    static constexpr unsigned kMissLimit = 2;
    static constexpr unsigned kProbeEvery = 16;
    static constexpr unsigned kAtOnceLimit = 16;

    // How long the next read that finds nothing tries again.
    Duration window() const { return long_looks_ > 0 ? Duration(kLongestWindow) : Duration(kWindow); }

    // Whether the next read tries the socket itself (and, finding nothing,
    // tries again for window()) instead of going straight to the event loop.
    bool try_directly() {
        if (at_once_ >= kAtOnceLimit) {
            at_once_ = 0;
            return false;
        }
        return true;
    }
    // Whether a read that found nothing tries again before it waits.
    bool retry() {
        if (misses_ < kMissLimit || long_looks_ > 0) return true;
        if (++since_probe_ % kProbeEvery != 0) return false;
        long_looks_ = 2;
        return true;
    }
    // The read found data without waiting, at its first try or a retry that
    // met it `looked` after the read first found nothing.
    void found(bool after_retry, Duration looked = Duration::zero()) {
        ++at_once_;
        if (!after_retry) return;
        if (long_looks_ == 0 || looked <= kWindow) {
            misses_ = 0;
            long_looks_ = 0;
            return;
        }
        // Met late by a long look: one more long look (the request after
        // this answer leaves at once), then off as before.
        --long_looks_;
    }
    // The read waited in the event loop; `after_retry` when it tried again first.
    void waited(bool after_retry) {
        at_once_ = 0;
        if (!after_retry) return;
        long_looks_ = 0;
        if (misses_ < kMissLimit) ++misses_;
    }

private:
    unsigned misses_ = 0;
    unsigned since_probe_ = 0;
    unsigned long_looks_ = 0;  // long looks still to come
    unsigned at_once_ = 0;
};

}  // namespace zezuz::connection::transport
