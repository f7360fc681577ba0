#pragma once
// The debug-status pipe: one getDebugSessionStatus request line and one
// debugSessionStatusResult reply line per connection, answered from the
// registry. It is how an editor reaches a session's cleanup receipt after the
// debug connection that carried the session has gone. Every failure closes
// the connection without a reply.

#include "mount/src/debug_pipe/framing.hpp"
#include "mount/src/debug_pipe/greeting.hpp"
#include "mount/src/debug_pipe/registry.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/error.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace voduzo::debug_pipe::status {

inline constexpr std::size_t kMaxRequestLine = 4096;      // line feed included
inline constexpr std::size_t kMaxReplyBytes = 32767;      // before the line feed
inline constexpr auto kRequestDeadline = std::chrono::seconds(5);
inline constexpr auto kWriteDeadline = std::chrono::seconds(5);
inline constexpr auto kCloseWait = std::chrono::seconds(1);

inline constexpr std::string_view kInvalidFrame = "Invalid debug status frame";
inline constexpr std::string_view kInvalidRequest = "Invalid debug status request";
inline constexpr std::string_view kInvalidIdentity = "Invalid debug status identity";
inline constexpr std::string_view kReplyTooLarge = "Debug status response exceeds limit";
inline constexpr std::string_view kOneRequestOnly = "Only one debug status request is allowed";

struct Request {
    std::uint32_t version = 0;
    std::string zizir_ur;
    std::string id;
    std::string type;
    std::string instance_id;
    std::string debug_session_id;
};

// The request form: a JSON object with exactly the six members (white space
// may follow it), at most 128 levels deep. Nothing when it is not.
std::optional<Request> parse_request(std::string_view line);

// The identity rules: version 1, the mount id text byte for byte,
// "getDebugSessionStatus", an id of 1 to 128 bytes, ids of 32 hexadecimal
// digits (either case).
bool identity_is_valid(const Request& request, const DebugGreeting& announced);

// The reply text (without its line feed) to one request line (with its line
// feed), or the error that closes the connection without a reply.
base::Result<std::string> answer_line(std::string_view line, const DebugGreeting& announced,
                                      registry::DebugRegistry& registry);

// One connection: the request within 5 s, the reply within 5 s, then at most
// 1 s for the client to close. The error says why a connection ended without
// a reply or with a second request; it is only logged.
base::async::Awaitable<base::Result<void>> serve_request(std::shared_ptr<framing::PipeHandle> pipe,
                                                         DebugGreeting announced, registry::SharedRegistry registry,
                                                         base::async::Clock& clock);

}  // namespace voduzo::debug_pipe::status
