#pragma once
// When a receive on a plain connection that finds nothing yet tries again for
// a moment before it waits in the event loop. A client on the same machine
// sends its next request within microseconds of taking a reply; sleeping for
// that and being woken by the client's send costs more processor time than
// the wait itself (several times more on a virtual machine, where a wake-up
// crosses the hypervisor), here and in the client. So while requests come
// that fast a receive tries again for up to kWindow; two in a row that end
// without data stop that, and one receive in kProbeEvery then tries again to
// see whether requests have become fast. Bytes that are there are taken at
// once, but after kAtOnceLimit of those in a row one receive goes through the
// event loop, so that a stop of the connection's context is seen while a
// client keeps sending. A server whose clients take longer between requests
// as a rule (a debugger waits for its editor's turn before the next step)
// gives its connections a longer window.
//
// One per connection, used on the connection's thread.

#include <chrono>

namespace hostsim::net {

class ReceiveRetry {
public:
    // How long a receive tries again, after how many tries in a row that
    // ended without data it stops trying (but for the probes), and whether
    // it yields before each try: it lets the work posted on its connection
    // run and gives up the processor. A long look must not hold up the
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
    static constexpr unsigned kProbeEvery = 64;
    static constexpr unsigned kAtOnceLimit = 16;

    std::chrono::microseconds window() const { return pace_.window; }
    bool yields() const { return pace_.yields; }
    void set_pace(Pace pace) { pace_ = pace; }

    // Whether the next receive reads the socket itself before it waits.
    bool try_directly() {
        if (at_once_ < kAtOnceLimit) return true;
        at_once_ = 0;
        return false;
    }
    // Whether a receive that found nothing tries again before it waits.
    bool retry() { return misses_ < pace_.miss_limit || ++since_probe_ % kProbeEvery == 0; }
    // The receive took bytes without waiting (`after_retry`: once it tried again).
    void found(bool after_retry) {
        ++at_once_;
        if (after_retry) misses_ = 0;
    }
    // The receive waited in the event loop.
    void waited(bool after_retry) {
        at_once_ = 0;
        if (after_retry && misses_ < pace_.miss_limit) ++misses_;
    }

private:
    Pace pace_{kWindow, kMissLimit};
    unsigned misses_ = 0;
    unsigned since_probe_ = 0;
    unsigned at_once_ = 0;
};

}  // namespace hostsim::net
