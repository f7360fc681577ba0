#pragma once
// When a read of a plain host connection that finds nothing yet tries again
// for a moment before it waits in the event loop. A host on the same machine
// or close by answers a request within tens of microseconds; putting the
// thread to sleep for that and having the host's send wake it costs more than
// the wait itself (several times more on a virtual machine, where each
// wake-up crosses the hypervisor), on both sides.
//
// How long it tries again follows the answers: at least kWindow, and after a
// read that slept for an answer that came within kLongestWindow, long enough
// to have met that answer (shrinking again while answers come sooner). Only
// answers that no look of kLongestWindow would have met count as misses, and
// two of those in a row turn the retries off; one read in kProbeEvery then
// tries again to see whether answers have become fast, and any read that
// sleeps but is answered within kLongestWindow turns them back on. So a host
// that is slow only because it was asleep itself (a sleeping client sends
// late, and the host, finding nothing, sleeps too) does not keep both sides
// asleep, while an idle connection, whose answers come late, stays off.
//
// A read that finds data at once returns at once, but after kAtOnceLimit of
// those in a row one read goes through the event loop, so that a steady
// stream of data does not keep the connection's other tasks from running.
//
// One per connection, used by the task that owns it. It keeps no clock: the
// caller says how long answers took.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace zezuz::connection::transport {

class ReadRetry {
public:
    using Duration = std::chrono::steady_clock::duration;
    // The shortest and the longest look of a read that finds nothing.
    static constexpr std::chrono::microseconds kWindow{50};
    static constexpr std::chrono::microseconds kLongestWindow{250};
    static constexpr unsigned kMissLimit = 2;
    static constexpr unsigned kProbeEvery = 64;
    static constexpr unsigned kAtOnceLimit = 16;

    // How long a read that found nothing tries again now.
    Duration window() const { return window_; }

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
        if (misses_ < kMissLimit) return true;
        return ++since_probe_ % kProbeEvery == 0;
    }
    // The read found data without waiting (at its first try or a retry,
    // `looked` after it first found nothing).
    void found(bool after_retry, Duration looked = Duration::zero()) {
        ++at_once_;
        if (!after_retry) return;
        misses_ = 0;
        // Twice the time the data took, but no shorter than kWindow: a window
        // widened by one late answer narrows again over a few quick ones.
        const Duration target = std::max<Duration>(kWindow, 2 * looked);
        if (target < window_) window_ -= (window_ - target) / 4;
    }
    // The read waited in the event loop; `after_retry` when it tried again
    // first, `answered` how long after it first found nothing the data came
    // (none when unknown: the wait failed or the read did not look first).
    void waited(bool after_retry, std::optional<Duration> answered = std::nullopt) {
        at_once_ = 0;
        if (answered && *answered <= kLongestWindow) {
            // A longer look would have met it (the time also holds this
            // thread's own wake-up, so it errs long, and narrows after).
            misses_ = 0;
            window_ = std::clamp<Duration>(*answered + *answered / 2, kWindow, kLongestWindow);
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

}  // namespace zezuz::connection::transport
