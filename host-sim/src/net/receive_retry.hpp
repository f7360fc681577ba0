#pragma once
// When a receive on a plain connection that finds nothing yet tries again for
// a moment before it waits in the event loop. A client on the same machine
// sends its next request within microseconds of taking a reply; sleeping for
// that and being woken by the client's send costs more processor time than
// the wait itself (several times more on a virtual machine, where a wake-up
// crosses the hypervisor), here and in the client. So while requests come
// that fast a receive tries again for up to kWindow; two in a row that end
// without data stop that.
//
// Stopped, one receive in kProbeEvery looks for kLongestWindow instead. A
// client may be late only because this side slept too (an answer sent after
// a wake-up reaches a client whose look has ended, and it sends late): a long
// look meets its request, the answer leaves at once, and the look after it,
// long as well, sees whether the client's next request now comes within
// kWindow, which starts the tries again. A client that takes long whatever
// this side does (its own work, an idle connection) is never spun through:
// the two long looks meet nothing quick and the tries stay stopped.
//
// Bytes that are there are taken at once, but after kAtOnceLimit of those in
// a row one receive goes through the event loop, so that a stop of the
// connection's context is seen while a client keeps sending.
//
// One per connection, used on the connection's thread. It keeps no clock:
// the caller says how long a look took to meet its request.

#include <chrono>

namespace hostsim::net {

class ReceiveRetry {
public:
    using Duration = std::chrono::steady_clock::duration;
    // How long a receive tries again, and how long a probe of a receive
    // whose tries are stopped looks.
    static constexpr std::chrono::microseconds kWindow{50};
    static constexpr std::chrono::microseconds kLongestWindow{250};
    static constexpr unsigned kMissLimit = 2;
    static constexpr unsigned kProbeEvery = 16;
    static constexpr unsigned kAtOnceLimit = 16;

    // How long the next receive that finds nothing tries again.
    Duration window() const { return long_looks_ > 0 ? Duration(kLongestWindow) : Duration(kWindow); }

    // Whether the next receive reads the socket itself before it waits.
    bool try_directly() {
        if (at_once_ < kAtOnceLimit) return true;
        at_once_ = 0;
        return false;
    }
    // Whether a receive that found nothing tries again before it waits.
    bool retry() {
        if (misses_ < kMissLimit || long_looks_ > 0) return true;
        if (++since_probe_ % kProbeEvery != 0) return false;
        long_looks_ = 2;
        return true;
    }
    // The receive took bytes without waiting (`after_retry`: once it tried
    // again, meeting them `looked` after it first found nothing).
    void found(bool after_retry, Duration looked = Duration::zero()) {
        ++at_once_;
        if (!after_retry) return;
        if (long_looks_ == 0 || looked <= kWindow) {
            misses_ = 0;
            long_looks_ = 0;
            return;
        }
        // Met late by a long look: one more (the answer to this request
        // leaves at once), then stopped as before.
        --long_looks_;
    }
    // The receive waited in the event loop.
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

}  // namespace hostsim::net
