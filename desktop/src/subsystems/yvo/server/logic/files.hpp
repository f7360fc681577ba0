#pragma once
// File helpers the local-file and host-file work share (blocking calls: run
// them on the blocking pool).

#include "desktop/src/subsystems/yvo/server/logic/logic.hpp"

#include "base/uuid.hpp"

#include <sys/types.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quovanta::yvo::logic {

// A path with a NUL byte names no file: the system would take only what is
// before it, another file. Every operation refuses it with this text.
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The system's text for an errno, then " (os error N)".
std::string os_text(int code);

// The whole file, at most `limit` bytes; a read failing part-way fails. A
// file that is not a regular one (a fifo, a device) is read as its data
// comes, until its end, and given up (Kind::Stopped) once one of `stops` is
// set or the peer of `client` (a connected socket, or -1) has ended its
// side or gone; a fifo with no writer yet waits for one. `client` is only
// polled, never read: what its peer sent stays for its reader.
std::expected<std::string, ReadFailure> read_whole_file(const std::string& path, std::size_t limit,
                                                        std::span<const server::StopEvent* const> stops = {},
                                                        int client = -1);

// The same from a descriptor opened already (O_NONBLOCK), `path` for the
// messages; the descriptor stays the caller's.
std::expected<std::string, ReadFailure> read_whole_fd(int fd, const std::string& path, std::size_t limit,
                                                      std::span<const server::StopEvent* const> stops = {},
                                                      int client = -1);

// Writes `content` to a temporary file beside `path` and renames it over
// `path` (an existing file keeps its mode; a new one gets `mode`).
Failure write_file_replacing(const std::string& path, std::string_view content, mode_t mode, bool create_folders = false);

}  // namespace quovanta::yvo::logic
