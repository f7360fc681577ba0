#pragma once
// The protocol checks of one request line of the SQL pipe, before anything
// acts on it: the frame bound, the object form, the record, and the rules of
// members by request type. A line that fails any of them ends the session
// ("protocolRejected"); these checks only decide, they answer nothing.

#include "DEVORO/editor/src/editor/execution/slot.hpp"
#include "DEVORO/editor/src/editor/records.hpp"
#include "DEVORO/src/lsp/status/status.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace devoro::editor {

// 1 MiB + 4 KiB: the SQL frame budget.
inline constexpr std::size_t kMaxRequestLine = 1'052'672;
inline constexpr std::size_t kMaxParametersLine = 524'288;
inline constexpr std::size_t kMaxInputs = 128;
inline constexpr std::size_t kMaxRunIdBytes = 256;
inline constexpr std::uint32_t kValueProfile = 5;

// The status words of refusals, shared by the editor session and the
// language server's bridge into it.
using lsp::LspStatus;
using lsp::to_string;

// One line as a request: at most kMaxRequestLine bytes, its first byte other
// than space, tab, line feed, form feed and carriage return `{`, read whole.
ReadResult<Request> read_request_line(std::string_view line);

// Exactly 32 bytes, each 0-9 or A-F, is valid.
bool is_invalid_challenge_id(std::string_view challenge_id);
// 1 to 256 bytes without a zero byte is valid.
bool is_invalid_run_id(std::string_view run_id);

// The rules a read request must meet against the last accepted seq: version
// 1, seq above 0 and above the last, members present exactly for the types
// that take them, and the bounds of parameters, inputs and identities.
bool request_admissible(const Request& request, std::size_t line_bytes, std::int32_t last_seq);

// {version: 1, zizirUr, instanceId, ownerId, seq, type, result}.
boost::json::object response_envelope(const execution::EventRoute& route, std::int32_t seq, RequestType type,
                                      boost::json::value body);

}  // namespace devoro::editor
