#pragma once
// The program's own standard error, written without ever holding up the
// caller: a server's or a supervisor's diagnostics must not stop it when
// whoever reads its standard error (a pipe, a terminal paused with ^S)
// stops reading. Bytes go out at once while the stream takes them; when it
// would wait, they queue (at most `kStderrHeld` bytes) for a writer thread
// of their own, and what finds the queue full is dropped and counted. Once
// the stream takes bytes again, the count goes out as one line:
//
//   standard error: 12 lines (3456 bytes) dropped: it was not read in time
//
// Order is kept: nothing is written at once while bytes queue.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base::log {

inline constexpr std::size_t kStderrHeld = std::size_t(1) << 20;

// Writes `bytes` (best whole lines: a piece that is dropped is dropped whole).
void write_stderr(std::string_view bytes);

struct StderrCounts {
    std::uint64_t dropped_lines = 0;  // since the start, reported or not
    std::uint64_t dropped_bytes = 0;
    std::size_t queued_bytes = 0;
};
StderrCounts stderr_counts();

// Waits at most `budget` for the queued bytes to go out (before a program
// ends through _Exit; at a normal exit this runs with half a second).
void flush_stderr(std::chrono::milliseconds budget);

}  // namespace base::log
