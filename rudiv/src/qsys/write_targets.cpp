#include "rudiv/src/qsys/write_targets.hpp"

#include "rudiv/src/qsys/names.hpp"
#include "rudiv/src/qsys/paths.hpp"

#include "ZEZUZ/src/limits/limits.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace rudiv::qsys {

namespace {

std::string unicode_upper(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string trim_trailing_white_space(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    int32_t end = u.length();
    while (end > 0) {
        const UChar32 c = u.char32At(end - 1);
        if (!u_isUWhiteSpace(c)) break;
        end = u.moveIndex32(end, -1);
    }
    std::string out;
    u.tempSubString(0, end).toUTF8String(out);
    return out;
}

std::vector<std::string> split_white_space(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::vector<std::string> out;
    icu::UnicodeString current;
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        if (u_isUWhiteSpace(c)) {
            if (!current.isEmpty()) {
                std::string s;
                current.toUTF8String(s);
                out.push_back(std::move(s));
                current.remove();
            }
        } else {
            current.append(c);
        }
        i = u.moveIndex32(i, 1);
    }
    if (!current.isEmpty()) {
        std::string s;
        current.toUTF8String(s);
        out.push_back(std::move(s));
    }
    return out;
}

std::expected<void, base::BoxedError> reject_qsys_object_content(std::string_view path) {
    if (path_starts_in_qsys(path))
        return std::unexpected(base::io_error(base::IoErrorKind::Unsupported, "QSYS object content is unavailable"));
    return {};
}

zezuz::Result<void> source_member_write_target(std::string_view path) {
    if (!path_starts_in_qsys(path)) return {};
    auto member = parse_native_path(path);
    if (!member)
        return std::unexpected(
            zezuz::error::from_message("ordinary file writes in QSYS are not supported; a source member is required"));
    if (member->source_type) {
        if (auto r = source_type_for(*member->source_type); !r)
            return std::unexpected(zezuz::error::from_message(r.error()));
    }
    return {};
}

zezuz::Result<void> linked_member_write_target(std::string_view path) {
    if (path_starts_in_qsys(path)) return source_member_write_target(path);
    std::string normal(path);
    std::replace(normal.begin(), normal.end(), '\\', '/');
    const auto slash = normal.rfind('/');
    const std::string name = slash == std::string::npos ? normal : normal.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    const auto extension = std::string_view(name).substr(dot + 1);
    if (ascii_iequals(extension, "h") || ascii_iequals(extension, "mbr")) return {};
    auto checked = source_type_for(extension);
    if (checked) return {};
    return std::unexpected(zezuz::error::with_category(
        zezuz::ErrorCategory::Unsupported,
        base::IoError(base::IoErrorKind::Other, "linked source-member write is not supported for " +
                                                    quote_literal(path) + ": " + checked.error())));
}

std::vector<std::uint8_t> copy_clamped_range(std::vector<std::uint8_t> content, std::uint64_t offset,
                                             std::uint32_t length) {
    const std::uint64_t size = content.size();
    const std::uint64_t start = std::min(offset, size);
    const std::uint64_t stop = std::min(start + length, size);
    return {content.begin() + static_cast<std::ptrdiff_t>(start), content.begin() + static_cast<std::ptrdiff_t>(stop)};
}

bool is_not_found_message(std::string_view text) {
    return text.find("file not found") != std::string_view::npos ||
           text.find("path not found") != std::string_view::npos;
}

PathEntry unresolved_target(std::string_view path) {
    PathEntry entry;
    entry.path = std::string(path);
    return entry;
}

bool generic_name_matches(const std::optional<std::string>& pattern, const std::optional<std::string>& name,
                          bool normalise) {
    if (!pattern) return true;
    if (!name) return false;
    const std::string p = normalise ? unicode_upper(*pattern) : *pattern;
    const std::string n = normalise ? unicode_upper(trim_trailing_white_space(*name)) : *name;
    if (p.empty()) return n.empty();
    const bool leading = p.front() == '*';
    const bool trailing = p.size() > 1 && p.back() == '*';
    std::string_view core = p;
    if (leading) core.remove_prefix(1);
    if (trailing) core.remove_suffix(1);
    const std::string_view nv = n;
    if (leading && (trailing || p == "*")) return nv.find(core) != std::string_view::npos;
    if (leading) return nv.ends_with(core);
    if (trailing) return nv.starts_with(core);
    return nv == p;
}

bool name_filter_matches(const std::optional<std::string>& filter, const std::optional<std::string>& name) {
    if (!filter) return true;
    for (auto& piece : split_white_space(*filter))
        if (generic_name_matches(piece, name, true)) return true;
    return false;
}

}  // namespace rudiv::qsys

namespace rudiv::filesystem {

std::expected<void, std::string> check_range_write_within(std::vector<std::uint8_t>& buffer, std::uint64_t offset,
                                                          std::span<const std::uint8_t> data, std::uint64_t limit) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, static_cast<std::uint64_t>(data.size()), &end))
        return std::unexpected("source write range overflow");
    if (end > limit) return std::unexpected("source write exceeds the " + std::to_string(limit) + " byte limit");
    if (buffer.size() < end) buffer.resize(static_cast<std::size_t>(end), 0x20);
    std::copy(data.begin(), data.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

std::expected<void, std::string> check_range_write(std::vector<std::uint8_t>& buffer, std::uint64_t offset,
                                                   std::span<const std::uint8_t> data) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, static_cast<std::uint64_t>(data.size()), &end))
        return std::unexpected("source write range overflow");
    auto limit = zezuz::limits::max_file_size_bytes();
    if (!limit) return std::unexpected(limit.error());
    return check_range_write_within(buffer, offset, data, *limit);
}

}  // namespace rudiv::filesystem
