#pragma once
// The relay of an agent WebSocket between the environment manager and the AI
// subsystem: one WebSocket message as it travels in a routed message (the
// relay frame, `Frame`), the same message as the connections hold it
// (`RelayMessage`), and the relay payloads (`open`, `frame`, `close` towards
// the AI subsystem; `frame`, `error`, `closed` back). Pure conversions; no I/O.
//
// A frame in JSON: {"data": ..., "kind": "text"|"binary"|"ping"|"pong"|"close"}
// (or the array [kind, data]); `data` is the text for "text", the byte
// values 0-255 for "binary", "ping" and "pong", and absent or null for
// "close".

#include "base/json/members.hpp"
#include "product-mcp/src/json/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::subsystems::protocol {

enum class FrameKind { Text, Binary, Ping, Pong, Close };

std::string_view frame_kind_name(FrameKind kind);

// "text" ... "close"; any other name: "unknown variant `x`, expected one of
// `text`, `binary`, `ping`, `pong`, `close`".
std::expected<FrameKind, std::string> read_frame_kind(std::string_view name);

// One WebSocket message. `data` holds the text of a text message and the
// payload bytes of the others (empty for close).
struct RelayMessage {
    FrameKind kind = FrameKind::Text;
    std::string data;
    // Close only: the status code and reason, when the message carries them.
    std::optional<std::uint16_t> close_code;
    std::string close_reason;
};

// A relay frame is the same record; only its JSON form differs.
using Frame = RelayMessage;

// Reads a frame from its JSON form, with the reader's error texts ("missing
// field `data`", "invalid type: ...", "duplicate field `kind`", ...).
std::expected<Frame, std::string> read_frame_data(const mcp::json::Value& value);

// The frame of a relay payload read as its members (its member `frame`),
// with read_frame_data's errors; `frame` is where the frame's members are
// read (its buffers kept from call to call). A text frame is taken where it
// stands; another form is read as a value.
std::expected<Frame, std::string> read_payload_frame(const base::json::ObjectMembers& payload, base::json::ObjectMembers& frame);

// The text of a text frame's relay payload written as its writers write it,
// {"action":"frame","frame":{"data":<text>,"kind":"text"}} byte for byte
// around the text's literal (a checked text), decoded into `text` (its room
// kept): what reading the payload's action and read_payload_frame give for
// it, in one pass over the literal. False for any other payload, which is
// then read as its members.
bool text_of_text_frame_payload(std::string_view payload, std::string& text);

// A message line of a text frame in the relay's layout, byte for byte
// around its three string literals:
//   {"event":"message","id":<id>,"payload":{"action":"frame","frame":
//   {"data":<text>,"kind":"text"}},<peer member>:<peer>}
// the id's and the peer's bodies plain (printable ASCII without a quote or a
// backslash), `to_peer` the fixed text from the payload's end to the peer's
// body (R"(,"source":")" on the way to a subsystem, R"(,"target":")" on the
// way from one). Its pieces as they stand; the text's literal is the
// caller's to check. None for any other line.
struct TextFrameLine {
    std::string_view id;
    std::string_view peer;
    std::string_view payload;
    std::string_view literal;  // the text's, inside the payload
};
std::optional<TextFrameLine> split_text_frame_line(std::string_view line, std::string_view to_peer);

// A routed message's control line as the supervisor writes it for a text
// frame: {"event":"message","id":<id>,"payload":{"action":"frame","frame":
// {"data":<text>,"kind":"text"}},"source":<peer>} byte for byte around its
// three string literals, the id's and the peer's plain (printable ASCII
// without a quote or a backslash) and the text's a strict JSON string.
// Such a line is one the strict reader accepts, and its members read give
// the same id, peer (source) and payload text; so it is taken in one look
// and one check of the text's literal. Any other line gives none (and is
// then read as its members).
struct RoutedTextFrame {
    std::string_view id;
    std::string_view source;
    std::string_view payload;  // as it stands in the line
};
std::optional<RoutedTextFrame> routed_text_frame_line(std::string_view line);
// The same, the text's literal checked and decoded in one pass: its text is
// appended to `text` when the line is taken (else `text` is as it was).
std::optional<RoutedTextFrame> routed_text_frame_line(std::string_view line, std::string& text);

// The JSON form: members in byte order (`data` before `kind`).
mcp::json::Value frame_to_value(const Frame& frame);

// The message a frame stands for; a close carries neither code nor reason.
RelayMessage frame_to_message(Frame frame);

// The request context of one agent connection, each member optional.
struct AgentRequestContext {
    std::optional<std::string> server_url;
    std::optional<std::string> cookie;
    std::optional<std::string> client_uuid;
    std::optional<std::string> agent_uuid;
    // Where the agent's artifacts are served: "http://<listening address>/api/artifacts".
    std::optional<std::string> artifact_base_url;
};

// {"agent_uuid":...,"artifact_base_url":...,"client_uuid":...,"cookie":...,
// "server_url":...}, absent members as null.
mcp::json::Value context_to_value(const AgentRequestContext& context);

// The relay payloads the environment manager sends.
mcp::json::Value open_payload(const mcp::json::Value& context);
mcp::json::Value frame_payload(const Frame& frame);
mcp::json::Value close_payload();

}  // namespace quovanta::subsystems::protocol
