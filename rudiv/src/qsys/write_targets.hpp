#pragma once
// What the drive may read and write under QSYS, and the generic names ('QRPG*',
// '*SRC', '*PG*') of the listing filters.

#include "ZEZUZ/src/error/error.hpp"

#include "base/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::qsys {

// The entry that stands in for a path whose object was not found: the path, and
// every other field empty or zero.
struct PathEntry {
    std::string path;
    std::optional<std::uint64_t> size;
    std::optional<std::string> text;
    std::uint64_t number = 0;
    std::uint32_t attributes = 0;
    std::uint8_t flag_a = 0;
    std::uint8_t flag_b = 0;
    friend bool operator==(const PathEntry&, const PathEntry&) = default;
};

// "QSYS object content is unavailable" (I/O kind Unsupported) for a QSYS path.
std::expected<void, base::BoxedError> reject_qsys_object_content(std::string_view path);
zezuz::Result<void> source_member_write_target(std::string_view path);
zezuz::Result<void> linked_member_write_target(std::string_view path);
std::vector<std::uint8_t> copy_clamped_range(std::vector<std::uint8_t> content, std::uint64_t offset,
                                             std::uint32_t length);
bool is_not_found_message(std::string_view text);
PathEntry unresolved_target(std::string_view path);
// Unicode white space: the value without its trailing white space, and the
// pieces of a text split at any run of white space.
std::string trim_trailing_white_space(std::string_view text);
std::vector<std::string> split_white_space(std::string_view text);
// A generic name ('A', 'A*', '*A', '*A*', '*'); with `normalise`, the value's
// trailing white space is dropped and both sides are upper-cased (full Unicode).
bool generic_name_matches(const std::optional<std::string>& pattern, const std::optional<std::string>& name,
                          bool normalise);
// Any of the white-space separated generic names of `filter` (normalised);
// an absent filter matches everything, an empty or blank one nothing.
bool name_filter_matches(const std::optional<std::string>& filter, const std::optional<std::string>& name);

}  // namespace rudiv::qsys

namespace rudiv::filesystem {
// Writes `data` at `offset` into a member's text buffer, blank-filling a gap,
// within the host clients' file-size limit. The buffer changes only on success.
std::expected<void, std::string> check_range_write(std::vector<std::uint8_t>& buffer, std::uint64_t offset,
                                                   std::span<const std::uint8_t> data);
// The same with an explicit limit (tests and callers that know it).
std::expected<void, std::string> check_range_write_within(std::vector<std::uint8_t>& buffer, std::uint64_t offset,
                                                          std::span<const std::uint8_t> data, std::uint64_t limit);
}  // namespace rudiv::filesystem
