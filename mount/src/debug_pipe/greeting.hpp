#pragma once
// The debug pipe's announcement and the greeting a debug client opens with.
//
// The mount announces one `DebugGreeting` per run (the command pipe hands it
// out); a client connects to the debug pipe it names and sends, as its first
// frame, a greeting that echoes the announced mount id and instance id. The
// greeting is one of two shapes told apart by their keys alone: the legacy
// one (version, zizirUr, instanceId) or the retained one, which also names a
// mode ("transportOnly" or "native") and the status protocol version. Pure
// functions; no I/O.

#include "base/error.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace voduzo::debug_pipe {

inline constexpr std::string_view kLogTarget = "voduzo::debug_pipe";

// The largest outbound DAP body, announced as maxMessageBytes.
inline constexpr std::uint64_t kMaxOutboundMessageBytes = 4194304;

// The record that describes the running debug pipe.
struct DebugGreeting {
    std::uint32_t version = 1;
    std::string zizir_ur;     // the mount id as 8 upper-case hexadecimal digits
    std::string instance_id;  // the debug instance token
    std::string pipe;         // the debug pipe's name
    std::uint32_t process_id = 0;
    std::uint32_t api_version = 1;
    bool native_execution = true;
    std::uint64_t max_message_bytes = kMaxOutboundMessageBytes;

    // The JSON object with the eight keys written in declared order:
    // version, zizirUr, instanceId, pipe, processId, apiVersion,
    // nativeExecution, maxMessageBytes.
    std::string serialize() const;
    // The same members as a JSON object (for messages written with sorted keys).
    boost::json::object to_json() const;

    friend bool operator==(const DebugGreeting&, const DebugGreeting&) = default;
};

// The mount id as exactly 8 upper-case hexadecimal digits.
std::string mount_id_text(std::uint32_t mount_id);
// "\\.\pipe\VODUZO.Debug.<mount id text>.<token>".
std::string debug_pipe_name(std::string_view mount_text, std::string_view token);
// "\\.\pipe\VODUZO.DebugStatus.<zizirUr>.<instanceId>" of the greeting.
std::string status_pipe_name(const DebugGreeting& greeting);

// The announcement of a mount run: version 1, apiVersion 1, native execution,
// 4 MiB messages.
DebugGreeting announce(std::uint32_t mount_id, std::string token, std::uint32_t process_id);

// A fresh token: 128 random bits from the system as 32 upper-case hexadecimal
// digits. Names one run's debug pipes; debug session ids are drawn the same way.
base::Result<std::string> new_token();

enum class HelloMode { TransportOnly, Native };

struct LegacyHello {
    std::uint32_t version = 0;
    std::string zizir_ur;
    std::string instance_id;
};

struct RetainedHello {
    std::uint32_t version = 0;
    std::string zizir_ur;
    std::string instance_id;
    HelloMode mode = HelloMode::TransportOnly;
    std::uint32_t retained_status_version = 0;
};

using Hello = std::variant<LegacyHello, RetainedHello>;

// The largest greeting body.
inline constexpr std::size_t kMaxGreetingBytes = 2048;

// Reads a greeting body: one JSON value (white space may follow), an object
// with exactly the keys of one shape (any order, none twice) or an array of
// its values in field order. Nothing when it matches neither shape.
std::optional<Hello> parse_greeting(std::string_view body);

// Checks a greeting body against the announcement; the native-execution grant
// (true only for a retained greeting in mode "native") or an InvalidData error
// "Invalid debug greeting" / "Debug instance or negotiation mismatch".
base::Result<bool> check_greeting(std::string_view body, const DebugGreeting& announced);

inline constexpr std::string_view kInvalidGreeting = "Invalid debug greeting";
inline constexpr std::string_view kGreetingMismatch = "Debug instance or negotiation mismatch";

}  // namespace voduzo::debug_pipe
