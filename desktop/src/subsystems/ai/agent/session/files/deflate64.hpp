#pragma once
// Deflate64 ("enhanced deflate", ZIP method 9), which the distribution's ZIP
// reader does not decode: deflate with a 64 KiB window, length code 285
// meaning 3 + 16 extra bits (up to 65,538) and distance codes 30 and 31
// (up to 65,536 back). The stream is pulled through `read` and the output
// pushed through `write` in pieces of at most 64 KiB; memory stays at the
// window and one input buffer whatever the stream says.
//
// A stream that would put out more than `max_output` bytes stops before the
// byte past the bound reaches `write`.

#include "base/error.hpp"

#include <cstdint>
#include <functional>
#include <span>

namespace quovanta::subsystems::ai::agent::session::files {

// Fills the buffer with the next input bytes; 0 at the end of the input.
using Deflate64Read = std::function<base::Result<std::size_t>(std::span<std::uint8_t>)>;
// Takes the next output bytes.
using Deflate64Write = std::function<base::Result<void>(std::span<const std::uint8_t>)>;

inline constexpr std::size_t kDeflate64Window = 65536;

// The number of bytes put out. Damaged data fails with InvalidData and a
// text saying what was wrong; `read`'s and `write`'s errors pass unchanged.
base::Result<std::uint64_t> inflate_deflate64(const Deflate64Read& read, const Deflate64Write& write, std::uint64_t max_output);

}  // namespace quovanta::subsystems::ai::agent::session::files
