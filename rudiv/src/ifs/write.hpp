#pragma once
// The write side of the file service: open for writing under explicit create
// and overwrite permissions, positioned writes cut into the server's block
// size, whole-content replacement, and source-member writes that rewrite only
// the changed records (retrying while the member is in use).

#include "rudiv/src/ifs/read.hpp"

#include "base/async/clock.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace rudiv::ifs::write {

inline constexpr int kInUseAttempts = 10;
inline constexpr std::chrono::milliseconds kInUseStep{50};

// Open option for positioned writes (1, 4, 8) and whole-content writes (2, 4, 16);
// nullopt when neither permission is set.
std::optional<std::uint16_t> positioned_open_option(bool create, bool overwrite);
std::optional<std::uint16_t> replace_open_option(bool create, bool overwrite);

Task<OpenedFile> open_for_write(FileServiceSession& session, std::string_view path, bool create, bool overwrite);
// Blocks of the session's server_word bytes (0 used as 1); no checks of its own.
Task<std::uint64_t> write_at(FileServiceSession& session, std::span<const std::uint8_t> data, std::string_view path,
                             std::uint64_t offset, std::uint32_t handle);
// write_at after the size, overflow and datastream-level checks.
Task<std::uint64_t> write_file(FileServiceSession& session, std::span<const std::uint8_t> data, std::string_view path,
                               std::uint64_t offset, std::uint32_t handle);
// Opens, writes from offset 0 and closes within the call.
Task<std::uint64_t> replace_file_content(FileServiceSession& session, std::string_view path,
                                         std::span<const std::uint8_t> data, bool create, bool overwrite);

struct ByteRangeHalfOpen {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const ByteRangeHalfOpen&, const ByteRangeHalfOpen&) = default;
};

// Runs of whole records of `next` that differ from `previous` at the same offset.
std::vector<ByteRangeHalfOpen> changed_ranges(std::span<const std::uint8_t> previous,
                                              std::span<const std::uint8_t> next, std::size_t width);

// Stores `text` into the member at `path`; returns the byte length of `text`.
// Waits between in-use attempts run on `clock`.
Task<std::uint64_t> write_source_member(FileServiceSession& session, std::string_view path, std::string_view text,
                                        std::string_view previous_text, std::uint64_t record_length,
                                        std::uint16_t ccsid, base::async::Clock& clock = base::async::steady_clock());
Task<std::uint16_t> source_member_ccsid(FileServiceSession& session, std::string_view path);

}  // namespace rudiv::ifs::write
