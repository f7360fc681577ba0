/*
 * Builds volume labels that stay within a fixed number of UTF-16 units without splitting a
 * character. Text is UTF-8, so the helpers walk it by character, advancing in bytes while counting
 * in units. default_volume_label shortens host and path separately so that both stay recognisable,
 * and the other labels go through fit_volume_label.
 */
#include "mount/src/filesystem/volume_label.hpp"

#include "mount/src/filesystem/paths/remote_path.hpp"
#include "mount/src/filesystem/paths/text.hpp"
#include "platform/src/volume/names.hpp"

#include <fmt/format.h>

#include <vector>

namespace voduzo::filesystem {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …, one unit

using platform::volume::utf16_units;

// The characters of a text as byte lengths; a byte that starts no valid
// sequence is one character.
std::vector<std::size_t> character_lengths(std::string_view text) {
    std::vector<std::size_t> lengths;
    while (!text.empty()) {
        std::string_view rest = text;
        // take_code_point shortens `rest` by the character it reads, so the difference in size is
        // that character's byte length.
        const std::size_t length = paths::take_code_point(rest) ? text.size() - rest.size() : 1;
        lengths.push_back(length);
        text.remove_prefix(length);
    }
    return lengths;
}

// The longest head of whole characters of at most `units` units.
std::string_view head_within(std::string_view text, std::size_t units) {
    std::size_t bytes = 0;
    std::size_t used = 0;
    for (std::size_t length : character_lengths(text)) {
        const std::size_t cost = utf16_units(text.substr(bytes, length));
        if (used + cost > units) break;
        used += cost;
        bytes += length;
    }
    return text.substr(0, bytes);
}

// The longest tail of whole characters of at most `units` units.
std::string_view tail_within(std::string_view text, std::size_t units) {
    const std::vector<std::size_t> lengths = character_lengths(text);
    std::size_t start = text.size();
    std::size_t used = 0;
    // Lengths are found from the front, where character starts are known, and then used from the
    // back to move `start`.
    for (auto it = lengths.rbegin(); it != lengths.rend(); ++it) {
        const std::size_t cost = utf16_units(text.substr(start - *it, *it));
        if (used + cost > units) break;
        used += cost;
        start -= *it;
    }
    return text.substr(start);
}

}  // namespace

std::string truncate_utf16(std::string_view text, std::size_t units) {
    if (utf16_units(text) <= units) return std::string(text);
    // Returns before `units - 1` below could wrap around. With 4 units, "abcdef" becomes "abc…";
    // the result may be shorter still when the next character needs two units.
    if (units == 0) return {};
    return std::string(head_within(text, units - 1)) + std::string(kEllipsis);
}

std::string fit_volume_label(std::string_view text) {
    if (utf16_units(text) <= kMaxVolumeLabelUnits) return std::string(text);
    // The ")" is taken off and put back after the cut: 40 units ending in ")" become 30 units, "…"
    // and ")", 32 in all.
    if (text.ends_with(')')) return truncate_utf16(text.substr(0, text.size() - 1), kMaxVolumeLabelUnits - 1) + ")";
    return truncate_utf16(text, kMaxVolumeLabelUnits);
}

std::string default_volume_label(std::string_view host, const mount_layout::MountLayout& layout) {
    if (layout.empty() || layout.front().mount_at != "/") return fit_volume_label(host);
    const std::string_view path = layout.front().path;
    std::string candidate = fmt::format("{} ({})", host, path);
    if (utf16_units(candidate) <= kMaxVolumeLabelUnits) return candidate;

    const std::string host_part = truncate_utf16(host, 20);
    const std::size_t host_units = utf16_units(host_part);
    const std::size_t room = kMaxVolumeLabelUnits > host_units ? kMaxVolumeLabelUnits - host_units : 0;
    // The 3 units are the space and the two parentheses. A 25-unit host is cut to 20, leaving room
    // for 12 and a path budget of 9; a longer path becomes "…" and its last 8 units.
    const std::size_t budget = room > 3 ? room - 3 : 0;
    std::string path_part;
    if (utf16_units(path) <= budget) {
        path_part = path;
    } else if (room > 3) {
        path_part = std::string(kEllipsis) + std::string(tail_within(path, budget - 1));
    }
    return fmt::format("{} ({})", host_part, path_part);
}

base::Result<std::string> apply_volume_label(std::string_view current, std::string_view requested) {
    if (requested.find('\0') != requested.npos) {
        return std::unexpected(paths::invalid_input("volume label must not contain null bytes"));
    }
    std::string_view trimmed = requested;
    while (paths::starts_with_white_space(trimmed)) {
        std::string_view rest = trimmed;
        paths::take_code_point(rest);
        trimmed = rest;
    }
    // Trimming serves only this blank test; the label below is fitted from `requested`, outer
    // spaces included.
    if (trimmed.empty()) return std::string(current);
    return fit_volume_label(requested);
}

}  // namespace voduzo::filesystem
