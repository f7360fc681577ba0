#pragma once
// Content-Length frames on the debug pipe (the base protocol of the Debug
// Adapter Protocol): the client's greeting, every DAP message both ways and
// the mount's debugReady announcement.
//
// The reader waits without a limit for a frame to begin; once its first byte
// has arrived the whole frame must follow within 5 seconds on the given
// clock. Only Content-Length (required, once) and Content-Type (ignored)
// header lines are accepted; the header is at most 4096 bytes, the body at
// most the caller's limit, checked before the body is allocated. The writer
// refuses empty bodies and bodies over 4 MiB and finishes each frame within 5
// seconds. Errors are IoError values with a kind and a fixed message; after
// any error the connection's stream position is undefined and the caller
// ends the connection.

#include "mount/src/sql_service/transport.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace voduzo::debug_pipe::framing {

// The pipe handle and its 8 KiB buffered reader are the SQL pipe's: one
// shared reading and writing side of a connected socket.
using sql_service::FrameReader;
using sql_service::PipeHandle;

inline constexpr std::size_t kHeaderLimit = 4096;
inline constexpr auto kFrameDeadline = std::chrono::seconds(5);
inline constexpr std::uint64_t kWriteBodyLimit = 4194304;
inline constexpr auto kWriteDeadline = std::chrono::seconds(5);
// What a connection's socket may hold written and not yet read: a frame of
// the largest size then goes in one write, without waiting for the client
// to read part of it first (the system's maximum bounds it).
inline constexpr std::size_t kSendBufferBytes = kWriteBodyLimit;

// The stream ended before the first byte of a frame.
struct NoFrame {};
using FrameRead = std::variant<std::string, NoFrame, base::BoxedError>;

// Reads one frame: its body of exactly Content-Length bytes.
base::async::Awaitable<FrameRead> read_frame(FrameReader& reader, base::async::Clock& clock, std::uint64_t body_limit);

// The same into `body`, whose memory is kept from frame to frame (a relay
// of large messages then takes no new memory per message).
struct Framed {};
using FrameReadInto = std::variant<Framed, NoFrame, base::BoxedError>;
base::async::Awaitable<FrameReadInto> read_frame_into(FrameReader& reader, base::async::Clock& clock,
                                                      std::uint64_t body_limit, std::string& body);

// The checks of a complete header (its final CR LF CR LF included): the body
// length, or the error. Pure; the reader applies it once the terminator is in.
base::Result<std::uint64_t> parse_header(std::string_view header, std::uint64_t body_limit);

// Writes all of `bytes` (partial writes continue where they stopped; a write
// that takes nothing is a WriteZero error). No time limit of its own.
base::async::Awaitable<base::Result<void>> write_all(PipeHandle& pipe, std::string_view bytes);

// Appends the header of a frame of `body_size` bytes ("Content-Length:
// <n>\r\n\r\n") to `frames`, for its body to be written right after it;
// false, nothing appended, for a size write_frame refuses.
bool append_frame_header(std::uint64_t body_size, std::string& frames);

// Writes what the pipe takes of `bytes` now, without waiting: the number of
// bytes taken (all, some, or none when the pipe is full); an error only when
// it took none.
base::Result<std::size_t> write_at_once(PipeHandle& pipe, std::string_view bytes);
// The same for two pieces one after the other (a header and its body), in
// gathered writes: the count taken of both together.
base::Result<std::size_t> write_at_once(PipeHandle& pipe, std::string_view first, std::string_view second);

// Writes "Content-Length: <n>\r\n\r\n" and the body within 5 seconds, header
// and body gathered in each write.
base::async::Awaitable<base::Result<void>> write_frame(PipeHandle& pipe, base::async::Clock& clock, std::string_view body);

}  // namespace voduzo::debug_pipe::framing
