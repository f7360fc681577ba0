#include "ZEZUZ/src/limits/limits.hpp"

#include "ZEZUZ/src/ccsid/detail.hpp"

#include <cstdlib>

namespace zezuz::limits {
namespace {

constexpr std::uint64_t kMiB = 1048576;

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes leading and trailing Unicode White_Space from valid UTF-8.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto step = ccsid::detail::next_utf8(text, begin);
        if (step.length == 0 || !is_white_space(step.code_point)) break;
        begin += step.length;
    }
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        auto step = ccsid::detail::next_utf8(text, pos);
        pos += step.length ? step.length : 1;
        if (step.length == 0 || !is_white_space(step.code_point)) end = pos;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_max_file_size_mib(std::optional<std::string_view> value) {
    if (!value) return 64 * kMiB;
    if (ccsid::detail::validate_utf8(*value))
        return std::unexpected(std::string("invalid ZEZUZ_MAX_FILE_SIZE_MIB: expected a positive integer"));
    const std::string invalid =
        "invalid ZEZUZ_MAX_FILE_SIZE_MIB: expected a positive integer from 1 to 4095 (within platform allocation "
        "limits)";
    std::string_view text = trim(*value);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::unexpected(invalid);
    std::uint64_t mib = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(invalid);
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (mib > (UINT64_MAX - digit) / 10) return std::unexpected(invalid);
        mib = mib * 10 + digit;
    }
    if (mib < 1 || mib > 4095) return std::unexpected(invalid);
    return mib * kMiB;
}

std::expected<std::uint64_t, std::string> max_file_size_bytes() {
    static const std::expected<std::uint64_t, std::string> cached = [] {
        const char* raw = std::getenv("ZEZUZ_MAX_FILE_SIZE_MIB");
        return parse_max_file_size_mib(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    }();
    return cached;
}

}  // namespace zezuz::limits
