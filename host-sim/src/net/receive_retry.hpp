#pragma once
// When a receive on a plain connection that finds nothing yet tries again for
// a moment before it waits in the event loop. A client on the same machine
// sends its next request within microseconds of taking a reply; sleeping for
// that and being woken by the client's send costs more processor time than
// the wait itself (several times more on a virtual machine, where a wake-up
// crosses the hypervisor), here and in the client.
//
// How long it tries again follows the requests: at least kWindow, and after
// a receive that slept for a request that came within kLongestWindow, long
// enough to have met it (shrinking again while requests come sooner). Only
// requests that no look of kLongestWindow would have met count as misses,
// and two of those in a row stop the tries; one receive in kProbeEvery then
// tries again to see whether requests have become fast, and a receive that
// sleeps but gets its request within kLongestWindow starts them again. So a
// client that is late only because it was asleep itself (a host that sleeps
// answers late, and the client, finding no answer, sleeps too) does not keep
// both sides asleep, while an idle connection stays off.
//
// Bytes that are there are taken at once, but after kAtOnceLimit of those in
// a row one receive goes through the event loop, so that a stop of the
// connection's context is seen while a client keeps sending.
//
// One per connection, used on the connection's thread. It keeps no clock:
// the caller says how long requests took.

#include <algorithm>
#include <chrono>
#include <optional>

namespace hostsim::net {

class ReceiveRetry {
public:
    using Duration = std::chrono::steady_clock::duration;
    // The shortest and the longest look of a receive that finds nothing.
    static constexpr std::chrono::microseconds kWindow{50};
    static constexpr std::chrono::microseconds kLongestWindow{250};
    static constexpr unsigned kMissLimit = 2;
    static constexpr unsigned kProbeEvery = 64;
    static constexpr unsigned kAtOnceLimit = 16;

    // How long a receive that found nothing tries again now.
    Duration window() const { return window_; }

    // Whether the next receive reads the socket itself before it waits.
    bool try_directly() {
        if (at_once_ < kAtOnceLimit) return true;
        at_once_ = 0;
        return false;
    }
    // Whether a receive that found nothing tries again before it waits.
    bool retry() { return misses_ < kMissLimit || ++since_probe_ % kProbeEvery == 0; }
    // The receive took bytes without waiting (`after_retry`: once it tried
    // again, `looked` after it first found nothing).
    void found(bool after_retry, Duration looked = Duration::zero()) {
        ++at_once_;
        if (!after_retry) return;
        misses_ = 0;
        // Twice the time the request took, no shorter than kWindow: a window
        // widened by one late request narrows again over a few quick ones.
        const Duration target = std::max<Duration>(kWindow, 2 * looked);
        if (target < window_) window_ -= (window_ - target) / 4;
    }
    // The receive waited in the event loop; `after_retry` when it tried again
    // first, `arrived` how long after it first found nothing the request came
    // (none when unknown).
    void waited(bool after_retry, std::optional<Duration> arrived = std::nullopt) {
        at_once_ = 0;
        if (arrived && *arrived <= kLongestWindow) {
            // A longer look would have met it (the time also holds this
            // thread's own wake-up, so it errs long, and narrows after).
            misses_ = 0;
            window_ = std::clamp<Duration>(*arrived + *arrived / 2, kWindow, kLongestWindow);
            return;
        }
        if (after_retry && misses_ < kMissLimit) ++misses_;
    }

private:
    Duration window_ = kWindow;
    unsigned misses_ = 0;
    unsigned since_probe_ = 0;
    unsigned at_once_ = 0;
};

}  // namespace hostsim::net
