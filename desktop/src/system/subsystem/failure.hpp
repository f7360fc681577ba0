#pragma once
// A subsystem's failure as the user reads it, one text for every way it
// fails (its start, its end while it runs, its stop): the subsystem's name
// and id, what happened, and the subsystem's own last word on it, the last
// line of its standard error or its last "error" event:
//
//   Environment manager (yvo) exited before it was ready (exit status 1):
//   127.0.0.1:4875 is in use, perhaps by another user's Quovanta
//
// RunWatch is what one run of a subsystem shares between its router, which
// reads its output and sees it end, and the supervisor, which started it
// and may be stopping it: whether its end was asked for, and its last words.

#include "desktop/src/system/process/types.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quovanta::system {

// The longest last line kept (a longer one is cut, and said so with "...").
inline constexpr std::size_t kLastWordsBytes = 512;

struct SubsystemLabel {
    std::string id;
    std::string name;  // the manifest's name; the id when it has none
};

// "<name> (<id>) <what>: <last message>"; no ": ..." without a last message.
std::string subsystem_failure_text(const SubsystemLabel& label, std::string_view what, std::string_view last_message);

// "exit status 1", "signal 9", or the supervisor's own failure text.
std::string end_text(const process::ProcessState& state);

class RunWatch {
public:
    // A piece of the child's standard error, as it came.
    void diagnostics(std::string_view bytes);
    // The text of an "error" event of its output.
    void error_event(std::string_view text);
    // Its last word: its last "error" event (what it says of its failure
    // in the protocol), else the last line of its standard error (the
    // unfinished one at its end, if any).
    std::string last_message() const;

    // The router saw the child's state go to Stopping (asked to stop, or
    // its input ended): what it says from then on is not its last word.
    void stop_seen();
    // The supervisor asks the child to stop (or drains it): its end is then
    // no failure of its own.
    void stop_asked();
    // Whether it ended and its end was not asked for.
    bool ended_on_its_own() const;
    // The router saw the child's end.
    void ended(const process::ProcessState& state);
    std::optional<process::ProcessState> end() const;
    // Whether the child ended on its own after its start had been answered;
    // true for exactly one of these two calls, whichever comes second, so
    // that the end is reported once and with every word the router read:
    // the router's, once it has read all the child's output, and the
    // start's, once the start has been answered.
    bool router_done();
    bool start_answered();

private:
    bool report_now() const;

    mutable std::mutex mutex_;
    std::string partial_;
    std::string last_line_;
    std::string last_error_;
    bool started_ = false;
    bool router_done_ = false;
    bool stop_seen_ = false;
    bool stop_asked_ = false;
    std::optional<process::ProcessState> end_;
};

}  // namespace quovanta::system
