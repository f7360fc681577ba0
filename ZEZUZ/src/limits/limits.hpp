#pragma once
// The largest file the host clients hold in memory, from ZEZUZ_MAX_FILE_SIZE_MIB
// (1 to 4095 MiB, default 64). Read once per process, at the first call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zezuz::limits {

// The limit in bytes, or the cached error text.
std::expected<std::uint64_t, std::string> max_file_size_bytes();

// The evaluation behind max_file_size_bytes, for a given value of the variable
// (nullopt when unset). Exposed so the parsing rules can be checked without the cache.
std::expected<std::uint64_t, std::string> parse_max_file_size_mib(std::optional<std::string_view> value);

}  // namespace zezuz::limits
