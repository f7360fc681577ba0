#pragma once
// One drive request on an IFS stream file without a host handle kept between
// requests: open, one read or one write, close.

#include "rudiv/src/ifs/write.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace rudiv::ifs::virtual_file {

struct ByteRange {
    std::uint32_t length = 0;
    std::uint64_t offset = 0;
};

// Opens, checks the size against min(maximum file size, cap), reads the range
// (or the whole file) and always closes; a close failure replaces the result.
Task<std::vector<std::uint8_t>> read(FileServiceSession& session, std::string_view path, std::optional<ByteRange> range,
                                     std::uint64_t cap);

// `offset`: positioned write (never shortens). Else `size`: size change. Else
// whole content (shortened to the data when the file was longer). Returns the
// length of `data`; a write failure wins over a close failure.
Task<std::uint64_t> write(std::optional<std::uint64_t> offset, std::optional<std::uint64_t> size,
                          FileServiceSession& session, std::string_view path, std::span<const std::uint8_t> data,
                          bool create, bool overwrite);

}  // namespace rudiv::ifs::virtual_file
