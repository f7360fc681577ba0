#include "host-sim/src/debugger/knobs.hpp"

#include <limits>

namespace hostsim::debugger {
namespace {

const faults::FaultRegistrar knob_names[] = {
    // Handshakes (hub-reply, server-reply) and authentication (hub-result, server-result).
    faults::FaultRegistrar{{"debug-version", "report data version `value` in hundred-thousandths (760000 is 7.6)"}},
    faults::FaultRegistrar{{"debug-selector", "report authentication selector `value` (default 2)"}},
    faults::FaultRegistrar{{"debug-indicator", "report additional-authentication indicator `value` (default 1)"}},
    faults::FaultRegistrar{{"debug-seed-length", "report a seed of `value` bytes (default 7)"}},
    faults::FaultRegistrar{{"debug-system-name", "report another system name: 1 (default) another, 2 in lower case"}},
    faults::FaultRegistrar{{"debug-field-length", "report a system-name field of `value` bytes (default 4097)"}},
    faults::FaultRegistrar{{"debug-refusal", "answer the authentication with result `value` (default 0x0003000B)"}},
    faults::FaultRegistrar{{"debug-close", "close the connection at that step without answering"}},
    // Heartbeats.
    faults::FaultRegistrar{{"heartbeat-none", "leave a heartbeat unanswered"}},
    faults::FaultRegistrar{{"heartbeat-late", "answer a heartbeat `value` ms late (default 16000)"}},
    faults::FaultRegistrar{{"heartbeat-wrong", "answer a heartbeat with its number + `value` (default 1)"}},
    faults::FaultRegistrar{{"heartbeat-unsolicited", "send a heartbeat answer numbered `value` (default 999) unasked"}},
    // The Started receipt.
    faults::FaultRegistrar{{"started-console-first", "send a console message before the Started receipt"}},
    faults::FaultRegistrar{{"started-none", "send no Started receipt"}},
    faults::FaultRegistrar{{"started-not-affirmative", "Started receipt not affirmative"}},
    faults::FaultRegistrar{{"started-wrong-job", "Started receipt naming another job"}},
    faults::FaultRegistrar{{"started-refusal", "refuse the start with message CPF1999 (value 2: naming another job)"}},
    faults::FaultRegistrar{{"debug-job-ccsid", "a launched job runs under CCSID `value` (default 65535)"}},
    // Stack and threads receipts (request point 1509, 1510).
    faults::FaultRegistrar{{"stack-frames", "the stopped frame 0 times (value 0) or twice (value 2, default)"}},
    faults::FaultRegistrar{{"threads-two", "the threads receipt lists two threads"}},
    faults::FaultRegistrar{{"thread-identity", "the thread has another identity than before"}},
    // Source pages (1504), breakpoints (1505), monitors (1511), changes (1513), windows (1514).
    faults::FaultRegistrar{{"source-final-line", "a SOURCE page that reaches the last line comes back empty with CPF + `value` (9565 or 9598)"}},
    faults::FaultRegistrar{{"source-changed", "source pages come with CPF + `value` (9561, 9566, 9596, 9597; default 9566)"}},
    faults::FaultRegistrar{{"source-legacy", "source pages in the job CCSID with the UTF-16 flag clear"}},
    faults::FaultRegistrar{{"breakpoint-reject", "refuse the breakpoint request (an error, no rows)"}},
    faults::FaultRegistrar{{"breakpoint-moved", "place an added breakpoint `value` lines (default 1) further on"}},
    faults::FaultRegistrar{{"breakpoint-other-view", "the receipt's row names another view"}},
    faults::FaultRegistrar{{"breakpoint-state", "the receipt's row has state `value` (default 3)"}},
    faults::FaultRegistrar{{"monitor-failure", "a monitor fails as for an unknown name (CPF7E12)"}},
    faults::FaultRegistrar{{"write-rounded", "a variable change rounds the value to the variable's scale"}},
    faults::FaultRegistrar{{"write-ignored", "a variable change is answered but not made"}},
    faults::FaultRegistrar{{"write-identity", "a variable change answers with another variable's name"}},
    faults::FaultRegistrar{{"child-count", "the Locals receipt's first structure tells `value` (default 1; negative: fewer) more children than it sends"}},
    faults::FaultRegistrar{{"locals-bytes", "the Locals receipt made exactly `value` bytes (default 4194304) by blanks after the last top-level value"}},
    faults::FaultRegistrar{{"window-bounds", "an array window answers bounds shifted by `value` (default 1)"}},
    faults::FaultRegistrar{{"window-count", "an array window answers one element fewer"}},
    faults::FaultRegistrar{{"window-unavailable", "an array window is answered as not available (CPF7E12, no elements)"}},
    // Events (request point: the event kind, or "*").
    faults::FaultRegistrar{{"frame-length-top-bit", "send the event with the top bit of its length set"}},
    faults::FaultRegistrar{{"frame-over-limit", "pad the event's payload to `value` bytes (default 1048577)"}},
    faults::FaultRegistrar{{"frame-truncated", "send `value` bytes of the event frame (default half), then close"}},
    faults::FaultRegistrar{{"frame-trailing", "append `value` bytes (default 1) to the event's payload"}},
    faults::FaultRegistrar{{"bad-boolean", "the event's first boolean word is `value` (default 2)"}},
    faults::FaultRegistrar{{"count-over", "the event's first count is `value` (default 16385)"}},
    faults::FaultRegistrar{{"long-name", "object names of the event with 11 characters"}},
    faults::FaultRegistrar{{"lone-surrogate", "the event's first text holds a lone surrogate"}},
    faults::FaultRegistrar{{"burst-events", "send `value` (default 65) information events before the event"}},
    faults::FaultRegistrar{{"information-between", "send an information event before the event"}},
    faults::FaultRegistrar{{"silence", "do not send the event"}},
    faults::FaultRegistrar{{"repeat-event", "send the event twice"}},
    faults::FaultRegistrar{{"late-event", "send the event `value` ms late (default 16000)"}},
    faults::FaultRegistrar{{"hold-event", "send the event once the fault is cleared (set it without once)"}},
};

}  // namespace

std::optional<std::int64_t> knob(Host& host, std::string_view point, std::string_view name, std::int64_t fallback) {
    auto f = host.faults.take(kHubServer, point, name);
    if (!f) return std::nullopt;
    return f->value.value_or(fallback);
}

double version_from_knob(std::int64_t value) {
    if (value == 999999999) return std::numeric_limits<double>::infinity();
    if (value == 999999998) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(value) / 100000.0;
}

}  // namespace hostsim::debugger
