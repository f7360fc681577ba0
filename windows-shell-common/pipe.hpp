#pragma once
// The client side of a running mount's command pipe: one request line sent,
// one reply line read back, on a connection of its own that is closed before
// the call returns, all within the caller's time limit.
//
// The pipe's name maps to a socket file through the platform's pipe layer,
// the rule every server uses. Before a byte is sent the server's uid
// (SO_PEERCRED) must be this process's effective uid: a socket of someone
// else is never told a request, and nothing it answers is taken.
//
// Errors are operating-system errors (base::IoError, "<text> (os error N)").
// The client raises two itself: ETIMEDOUT when the deadline has passed, and
// EBADMSG for a transfer of zero bytes (the server closed the connection
// before the line end) or a reply over 16 MiB.

#include "base/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace windows_shell_common::pipe {

// The longest reply line, without its line feed.
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;
// The bytes one read takes at most.
inline constexpr std::size_t kReadChunkBytes = 8192;

// The mount id as exactly eight upper-case hexadecimal digits, zero-padded.
std::string mount_identity(std::uint32_t mount_id);

// "\\.\pipe\VODUZO.Command.<mount identity>".
std::string command_pipe_name(std::uint32_t mount_id);

// Sends `request` (compact JSON without line ends) plus one line feed to the
// command pipe of mount `mount_id` and returns the bytes before the first line
// feed of the reply; bytes after it are dropped. The deadline is the moment of
// the call plus `time_limit`.
base::Result<std::string> send_pipe_request(std::uint32_t mount_id, std::string_view request,
                                            std::chrono::milliseconds time_limit);

// The same on an explicit socket file (the runtime directory already chosen).
base::Result<std::string> send_request_on_socket(const std::string& socket_path, std::string_view request,
                                                 std::chrono::milliseconds time_limit);

}  // namespace windows_shell_common::pipe
