#pragma once
// The command pipe's request: one line of JSON with fifteen known keys (or an
// array of the fifteen values in key order), read strictly and then checked
// for the mount it addresses, its size, its id and what its type requires.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::command_pipe {

// The longest request line the server reads (its line feed included).
inline constexpr std::size_t kMaxLineBytes = 8u << 20;
// The longest line of any request but a copy context.
inline constexpr std::size_t kMaxPlainLineBytes = 64u << 10;
inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kMaxCommandIdBytes = 128;
inline constexpr std::size_t kMaxCopyPaths = 300;
inline constexpr std::size_t kMaxNesting = 128;
// Requests in service at once: the broker's commands (at most as many at once
// as the command queue takes, each holding its connection while it runs) and
// its one description at a time, with the eight places of the desktop, its
// file manager and the command runner beside them. A client beyond them is
// told the busy line.
inline constexpr std::size_t kCommandPipePlaces = 24;

// The refusals, exactly as a reply carries them.
inline constexpr std::string_view kInvalidRequest = "Invalid command request";
inline constexpr std::string_view kTooLarge = "Request is too large";
inline constexpr std::string_view kMismatch = "Mount identity or protocol version mismatch";
inline constexpr std::string_view kInvalidId = "Invalid request ID";
inline constexpr std::string_view kInvalidCompile = "Invalid compile diagnostics request";
inline constexpr std::string_view kUnexpectedCopy = "Unexpected copy selection";
inline constexpr std::string_view kUnexpectedRevision = "Unexpected action revision";
inline constexpr std::string_view kUnexpectedProgram = "Unexpected debugger program selection";
inline constexpr std::string_view kUnsupported = "Unsupported command request";
inline constexpr std::string_view kMissingCapture = "Missing capture command";
inline constexpr std::string_view kMissingMcpInstance = "Missing MCP command instance";
inline constexpr std::string_view kBusy = "The Mount is busy, try again";

struct DebugProgramRequest {
    std::string library;
    std::string name;
    std::string kind;
    bool operator==(const DebugProgramRequest&) const = default;
};

// A key whose value is JSON null is absent.
struct Request {
    std::uint32_t version = 0;
    std::string zizir_ur;
    std::string id;
    std::string type;
    std::optional<std::string> command;
    std::optional<std::string> path;
    std::optional<std::string> command_id;
    // Field name -> value; a name given twice keeps its last value; held in
    // ascending byte order.
    std::optional<std::map<std::string, std::string>> values;
    std::optional<std::string> revision;
    std::optional<std::vector<std::string>> paths;
    std::optional<std::string> ticket;
    std::optional<std::string> instance_id;
    std::optional<DebugProgramRequest> program;
    std::optional<std::uint32_t> diagnostics_version;
    std::optional<std::string> run_id;
};

// Reads the record from JSON text (an object or the fifteen-value array);
// nothing when it is not one (unknown, repeated or missing key, wrong type,
// nesting deeper than 128, anything but white space after it).
std::optional<Request> read_request(std::string_view text);

// The record of a request line (its line feed included) checked for the
// mount `mount_id`, or the refusal the reply carries.
std::expected<Request, std::string> validate_request(std::string_view line, std::uint32_t mount_id);

// What the first bytes of a request that has not all arrived already give,
// read by the same rules as far as they go: its members so far (a type and
// an id once they were read whole), or none when those bytes cannot begin a
// request. A request whose type is known and is not getCopyContext may not
// be longer than kMaxPlainLineBytes, so it is refused before the rest comes.
std::optional<Request> read_request_so_far(std::string_view prefix);
bool too_large_so_far(std::string_view prefix);

// Value rules of the requests.
bool is_hex_digit(char c);
bool is_action_revision(std::string_view text);  // 64 hexadecimal digits
bool is_instance_token(std::string_view text);   // 32 hexadecimal digits
bool is_run_id(std::string_view text);           // a version-4 UUID's text form
// 1..10 bytes: a letter, '#', '$' or '@' first, then also digits and '_'.
bool is_zid_i_name(std::string_view text);

}  // namespace voduzo::command_pipe
