#pragma once
// When the one thread of a runtime, finding nothing to run, keeps looking for
// its next completion before it sleeps, and how long (see
// Runtime::Options::idle_spin). Looking pays only while the next completion
// comes within the window (a peer on the same machine answering, a client
// sending its next request at once): on a virtual machine a sleep and the
// wake-up after it cost tens of microseconds, and hundreds once the
// processor has gone idle. So `miss_limit` looks in a row that find nothing
// turn the looking off; once off, one idle turn in `probe_every` looks again
// to see whether completions have become quick.
//
// A runtime keeps two of these: one for every idle turn, and one for the
// turns in which a peer owes one of its connections an answer (AnswerDue):
// an answer to a request just sent is the next completion the runtime is
// waiting for, and its look may last longer than a look for whatever comes
// next (a client whose next request follows its user's turn). The two count
// their misses apart, so that slow turns of a client do not stop the looks
// for the host's quick answers, nor a slow host the looks for the client.
//
// It keeps no clock: the caller says whether the look it made met work.

#include <chrono>

namespace base::async {

class IdleLook {
public:
    struct Pace {
        std::chrono::microseconds window{0};
        unsigned miss_limit = 8;
        unsigned probe_every = 64;
    };

    explicit IdleLook(Pace pace) : pace_(pace) {}

    std::chrono::microseconds window() const { return pace_.window; }

    // Whether this idle turn looks before it sleeps.
    bool look() {
        if (pace_.window <= std::chrono::microseconds::zero()) return false;
        if (misses_ < pace_.miss_limit) return true;
        return pace_.probe_every != 0 && ++since_probe_ % pace_.probe_every == 0;
    }
    // What the look met: work within the window, or nothing.
    void looked(bool found) {
        if (found) {
            misses_ = 0;
            since_probe_ = 0;
        } else if (misses_ < pace_.miss_limit) {
            ++misses_;
        }
    }

private:
    Pace pace_;
    unsigned misses_ = 0;
    unsigned since_probe_ = 0;
};

}  // namespace base::async
