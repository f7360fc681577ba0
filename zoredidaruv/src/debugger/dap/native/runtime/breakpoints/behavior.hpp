#pragma once
// What a line breakpoint does when the program reaches it beyond stopping:
// its hit condition (stop on the N-th hit, from the N-th on, or on every
// N-th) and its log message (a logpoint: print instead of stopping), parsed
// from one `setBreakpoints` element; the behaviours the runtime keeps per
// native line with their hit counters, carried over when a client sends the
// same breakpoint again; and the decision at a hit. Pure functions.

#include "zoredidaruv/src/debugger/mod.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime::breakpoints {

enum class HitConditionKind : std::uint8_t { Exact = 0, AtLeast = 1, Every = 2 };

struct HitCondition {
    HitConditionKind kind = HitConditionKind::Exact;
    // 1 to 18,446,744,073,709,551,615.
    std::uint64_t count = 1;
    friend bool operator==(const HitCondition&, const HitCondition&) = default;
};

// A piece of a log message: literal text (never empty), or the name of a
// variable whose value is printed in its place.
struct LogSegment {
    bool identifier = false;
    std::string text;
    friend bool operator==(const LogSegment&, const LogSegment&) = default;
};
using LogTemplate = std::vector<LogSegment>;

struct BreakpointBehavior {
    std::optional<HitCondition> hit_condition;
    // Present for a logpoint; an empty message is a logpoint with no parts.
    std::optional<LogTemplate> log_message;
    friend bool operator==(const BreakpointBehavior&, const BreakpointBehavior&) = default;
};

inline constexpr std::size_t kMaxHitConditionBytes = 64;
inline constexpr std::size_t kMaxLogMessageBytes = 4096;
inline constexpr std::size_t kMaxLogIdentifiers = 8;
inline constexpr std::size_t kMaxLogIdentifierChars = 128;

// Reads `hitCondition` and `logMessage` of one source breakpoint (the hit
// condition first). InvalidInput "invalid or oversized breakpoint hit
// condition", "hit condition must be N, >=N, or %N with positive N",
// "logpoint message must be a string", "invalid or oversized logpoint
// message", "unmatched closing brace in logpoint message", "logpoints
// support at most eight simple identifier interpolations".
Result<BreakpointBehavior> parse_breakpoint_behavior(const boost::json::object& breakpoint);

// The behaviour of one native breakpoint, with the breakpoint it belongs to
// and how often the program reached it.
struct InstalledBehavior {
    BreakpointBehavior behavior;
    std::string condition;
    std::int32_t id = 0;
    std::uint64_t hits = 0;
};
// By native line.
using SourceBehaviors = std::map<std::int32_t, InstalledBehavior>;
using BehaviorsBySource = std::map<std::int32_t, SourceBehaviors>;

// A breakpoint the debug server holds: its condition and its DAP id.
struct RegisteredBreakpoint {
    std::string condition;
    std::int32_t id = 0;
    friend bool operator==(const RegisteredBreakpoint&, const RegisteredBreakpoint&) = default;
};
// By native line.
using RegisteredLines = std::map<std::int32_t, RegisteredBreakpoint>;

// Replaces the source's behaviours after its breakpoints were placed: each
// requested line, lowest first, whose native line (by `line_map`) holds a
// registered breakpoint and that is the first to reach it, keeps its
// behaviour there; the hit counter carries over from the old behaviour of
// that native line when its id, condition and behaviour are all equal.
// An empty result removes the source's entry.
void install_behaviors(BehaviorsBySource& behaviors, std::int32_t source,
                       const std::map<std::int32_t, std::int32_t>& line_map,
                       std::map<std::int32_t, BreakpointBehavior> requested, const RegisteredLines* registered);

// What a hit of the breakpoint decides, after its counter went up by one.
enum class HitOutcome : std::uint8_t { Stop, Log, Continue };
HitOutcome record_hit(InstalledBehavior& installed);

// The text of a log message with `value_of` giving each variable's text.
template <class ValueOf>
std::string format_log_message(const LogTemplate& segments, ValueOf&& value_of) {
    std::string text;
    for (const auto& segment : segments) text += segment.identifier ? value_of(segment.text) : segment.text;
    return text;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::breakpoints
