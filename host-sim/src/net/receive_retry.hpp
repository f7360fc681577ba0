#pragma once
// When a receive on a plain connection that finds nothing yet tries again for
// a moment before it waits in the event loop. A client on the same machine
// sends its next request within microseconds of taking a reply; sleeping for
// that and being woken by the client's send costs more processor time than
// the wait itself (several times more on a virtual machine, where a wake-up
// crosses the hypervisor), here and in the client. So while requests come
// that fast a receive tries again for up to its pace's window; a run of
// receives that end without data (two at the default pace) stops that. A
// server whose clients take longer between requests as a rule (a debugger
// waits for its editor's turn before the next step) gives its connections a
// longer window.
//
// Stopped, one receive in kProbeEvery looks for kLongestWindow (or the
// window, if longer) instead. A client may be late only because this side
// slept too (an answer sent after a wake-up reaches a client whose look has
// ended, and it sends late): a long look meets its request, the answer
// leaves at once, and the look after it, long as well, sees whether the
// client's next request now comes within the window, which starts the tries
// again. A client that takes long whatever this side does (its own work, an
// idle connection) is never spun through: the two long looks meet nothing
// quick and the tries stay stopped.
//
// A request the client owes now (a debugger asks for the stack and threads
// of the stop a step ends in, a few tens of microseconds after the step) is
// looked for at the pace's window even while the tries are stopped; met
// within it, it starts them again. So the tries stopped by a run of slow
// turns (the editor's, or this side's own slept answers) start again at the
// next step, not only at a probe, and the request that follows a stop is
// not slept for.
//
// Bytes that are there are taken at once, but after kAtOnceLimit of those in
// a row one receive first passes through the event loop, so that a stop of
// the connection's context is seen while a client keeps sending.
//
// One per connection, used on the connection's thread. It keeps no clock:
// the caller says how long a look took to meet its request.

#include <algorithm>
#include <chrono>

namespace hostsim::net {

class ReceiveRetry {
public:
    using Duration = std::chrono::steady_clock::duration;
    // How long a receive tries again, after how many tries in a row that
    // ended without data it stops trying (but for the probes), and whether
    // it yields in its tries: it lets the work posted on its connection run
    // before each try and gives up the processor now and then (see
    // kYieldEvery). A long look must not hold up the
    // connection's own work (a program run a request started, an event whose
    // time has come, which would otherwise go out behind answers to later
    // requests), nor keep a runnable thread of a busy machine (the client it
    // waits for, perhaps) off the core.
    struct Pace {
        std::chrono::microseconds window;
        unsigned miss_limit;
        bool yields = false;
    };
    static constexpr std::chrono::microseconds kWindow{50};
    static constexpr unsigned kMissLimit = 2;
    // The debug server's: a step's requests follow the editor's turn through
    // the debugger (its answer read, the next request sent), 100-200 us here
    // and now and then longer on a busy machine.
    static constexpr Pace kDebugPace{std::chrono::microseconds(400), 8, true};
    // A look that yields gives up the processor before its first try and
    // then before every kYieldEvery-th: a yield costs about a microsecond
    // here (a pass through the scheduler even with nothing else to run),
    // more than the try itself, so a yield before each try would meet a
    // request up to that much later; a runnable thread still gets the core
    // within a few tries.
    static constexpr unsigned kYieldEvery = 4;
    // How long a probe of stopped tries looks, at least.
    static constexpr std::chrono::microseconds kLongestWindow{250};
    static constexpr unsigned kProbeEvery = 16;
    static constexpr unsigned kAtOnceLimit = 16;

    // How long the next receive that finds nothing tries again.
    Duration window() const {
        if (long_looks_ == 0) return pace_.window;
        return std::max<Duration>(pace_.window, kLongestWindow);
    }
    bool yields() const { return pace_.yields; }
    // Whether the look's try `n` (0: its first) yields before it reads.
    bool yields_before(unsigned n) const { return pace_.yields && n % kYieldEvery == 0; }
    // Whether each try first lets the work posted on the connection run:
    // at a pace that yields, and in a probe's long look.
    bool lets_posted_work_run() const { return pace_.yields || long_looks_ > 0; }
    void set_pace(Pace pace) { pace_ = pace; }

    // Whether the next receive reads the socket at once (false: after a
    // pass through the event loop).
    bool try_directly() {
        if (at_once_ < kAtOnceLimit) return true;
        at_once_ = 0;
        return false;
    }
    // The client owes the next request now (see above): the next receive
    // that finds nothing looks for it.
    void expect_request() { expected_ = true; }
    // Whether a receive that found nothing tries again before it waits.
    bool retry() {
        if (misses_ < pace_.miss_limit || long_looks_ > 0 || expected_) return true;
        if (++since_probe_ % kProbeEvery != 0) return false;
        long_looks_ = 2;
        return true;
    }
    // The receive took bytes without waiting (`after_retry`: once it tried
    // again, meeting them `looked` after it first found nothing).
    void found(bool after_retry, Duration looked = Duration::zero()) {
        ++at_once_;
        expected_ = false;
        if (!after_retry) return;
        if (long_looks_ == 0 || looked <= pace_.window) {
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
        expected_ = false;
        if (!after_retry) return;
        long_looks_ = 0;
        if (misses_ < pace_.miss_limit) ++misses_;
    }

private:
    Pace pace_{kWindow, kMissLimit};
    unsigned misses_ = 0;
    unsigned since_probe_ = 0;
    unsigned long_looks_ = 0;  // long looks still to come
    unsigned at_once_ = 0;
    bool expected_ = false;  // a request owed now
};

}  // namespace hostsim::net
