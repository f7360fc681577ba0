/*
 * Maps a decoded event to its kind and a kind to its text, both without failing on an unusual kind
 * number.
 */
#include "zoredidaruv/src/debugger/dap/native/event_types.hpp"

#include <array>

namespace zoredidaruv::debugger::protocol {

std::string_view kind_name(NativeEventKind kind) {
    // The position is the enumerator's number, so both orders must stay equal: Context is 8 and
    // finds "context".
    static constexpr std::array<std::string_view, 18> kNames = {
        "none",      "started",          "ended",    "information", "console",   "heartbeat",
        "programViews", "source",        "context",  "breakpoints", "variables", "variableModified",
        "monitors",  "threads",          "completed", "stack",      "locals",    "other"};
    const auto index = static_cast<std::size_t>(kind);
    // A number of 18 or more reads the last entry, "other", instead of running past the table.
    return index < kNames.size() ? kNames[index] : kNames.back();
}

NativeEventKind event_kind(const NativeEvent& event) {
    // There is no catch-all overload, so a new alternative in NativeEvent does not compile until
    // it gets its kind here.
    struct Visitor {
        NativeEventKind operator()(const StartedEvent&) const { return NativeEventKind::Started; }
        NativeEventKind operator()(const EndedEvent&) const { return NativeEventKind::Ended; }
        NativeEventKind operator()(const ConsoleEvent&) const { return NativeEventKind::Console; }
        NativeEventKind operator()(const ProgramViewsEvent&) const { return NativeEventKind::ProgramViews; }
        NativeEventKind operator()(const ContextEvent&) const { return NativeEventKind::Context; }
        NativeEventKind operator()(const UnreadEvent& e) const { return e.kind; }
    };
    return std::visit(Visitor{}, event);
}

}  // namespace zoredidaruv::debugger::protocol
