#pragma once
// The decoded debug-server events as the session owner, its start-ups and
// their diagnostics read them. Kept here until the channel's own event
// decoder provides these records; then this header goes.

#include "base/secure_buffer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zoredidaruv::debugger::protocol {

// The kind names of decoded events, by number; None stands for "no event yet".
enum class NativeEventKind : std::uint8_t {
    None = 0,
    Started = 1,
    Ended = 2,
    Information = 3,
    Console = 4,
    Heartbeat = 5,
    ProgramViews = 6,
    Source = 7,
    Context = 8,
    Breakpoints = 9,
    Variables = 10,
    VariableModified = 11,
    Monitors = 12,
    Threads = 13,
    Completed = 14,
    Stack = 15,
    Locals = 16,
    Other = 17,
};

std::string_view kind_name(NativeEventKind kind);

// A host message carried at the end of an event.
struct NativeEventMessage {
    std::string message_id;
    base::SecureBuffer replacement_data;
    std::string message_file;
    std::string message_file_library;
    std::uint32_t number1 = 0;
    std::uint32_t severity = 0;
    std::uint32_t number3 = 0;
};

// One compiled view of one module of one program.
struct ProgramViewRow {
    std::string program;
    std::string library;
    std::string module;
    std::string view_id;
    std::string view_text;
    std::uint32_t program_kind = 0;
    std::uint32_t view_kind = 0;
    std::int32_t line_count = 0;
    std::uint32_t compiler = 0;
    bool has_main = false;
    friend bool operator==(const ProgramViewRow&, const ProgramViewRow&) = default;
};

struct StartedEvent {
    std::string library;
    std::string program;
    std::uint32_t program_kind = 0;
    std::string job;
    bool affirmative = false;
    std::optional<NativeEventMessage> message;
};

struct EndedEvent {
    std::uint32_t number = 0;
};

struct ConsoleEvent {
    std::string text;
    std::optional<NativeEventMessage> message;
};

struct ProgramViewsEvent {
    std::vector<ProgramViewRow> rows;
    std::optional<NativeEventMessage> message;
};

struct ContextEvent {
    std::string view;
    std::uint32_t line = 0;
    std::uint32_t mask = 0;
    std::uint32_t watch = 0;
    std::optional<std::uint32_t> program_type;
    std::optional<std::string> program;
    std::optional<std::string> module;
    std::optional<NativeEventMessage> message;
};

// Every other event, by its kind name only.
struct UnreadEvent {
    NativeEventKind kind = NativeEventKind::Other;
};

using NativeEvent = std::variant<StartedEvent, EndedEvent, ConsoleEvent, ProgramViewsEvent, ContextEvent, UnreadEvent>;

NativeEventKind event_kind(const NativeEvent& event);

}  // namespace zoredidaruv::debugger::protocol
