/*
 * Brings remote paths into one form and answers questions about them by comparing text, without
 * asking the host. normalize_remote_path comes first, since refuse_root_modification and
 * is_qsys_member_path recognise the normalised spelling. Letter case is folded for ASCII alone.
 * The last function classifies QSYS objects by type and attribute in the same manner.
 */
#include "rudiv/src/ifs/paths.hpp"

#include "rudiv/src/qsys/paths.hpp"

#include <fmt/format.h>

namespace rudiv::ifs {
namespace {

// The code points with the Unicode White_Space property. The zero width space U+200B is not among
// them and survives trimming.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The character starting at `at` and its byte length (invalid bytes count as
// one non-white-space character).
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    // The lead byte gives the length: 0xE3 >> 4 is 14, so three bytes. For E3 80 80 the value
    // starts at 3 and grows to 192 and then 12288, which is U+3000, an ideographic space.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text counts as one ordinary character, so no byte past
    // the end is read.
    if (at + n > s.size()) return {0xFFFD, 1};
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    return {c, n};
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [c, n] = char_at(s, begin);
        if (!is_white_space(c)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        auto [c, n] = char_at(s, start);
        // The character must end exactly at `end`. A stray continuation byte fails this test and
        // stops the trimming, so it is kept.
        if (start + n != end || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

}  // namespace

std::string normalize_remote_path(std::string_view path) {
    const auto trimmed = trim_unicode(path);
    if (trimmed.empty()) return "/";
    std::string p(trimmed);
    for (auto& c : p)
        if (c == '\\') c = '/';
    if (p.front() != '/') p.insert(p.begin(), '/');
    if (p.size() > 1) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
    }
    return qsys::native_path_for(p);
}

std::expected<void, std::string> refuse_root_modification(std::string_view path) {
    if (path == "/") return std::unexpected(std::string(kRootRefusal));
    return {};
}

// Expects slashes, as normalize_remote_path leaves them. "/QSYS.LIB/A.LIB/B.FILE/c.mbr" passes;
// the prefix guarantees that rfind finds a slash.
bool is_qsys_member_path(std::string_view path) {
    if (path.size() < 10 || !iequals(path.substr(0, 10), "/qsys.lib/")) return false;
    const auto last = path.substr(path.rfind('/') + 1);
    if (last.size() < 4) return false;
    return iequals(last.substr(last.size() - 4), ".MBR");
}

bool is_qsys_library_path(std::string_view path) {
    std::size_t at = 0;
    while (at < path.size()) {
        if (path[at] == '/' || path[at] == '\\') {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
        const auto first = path.substr(at, end - at);
        // The first component settles it: "\qsys\x" and "//QSYS.LIB" match, "/home/QSYS.LIB" does
        // not.
        return iequals(first, "QSYS.LIB") || iequals(first, "QSYS");
    }
    return false;
}

std::expected<void, base::IoError> reject_qsys_object_read(std::string_view path, bool allow_members) {
    if (!is_qsys_library_path(path)) return {};
    // The member test is the narrower one, so a member path written with backslashes or under
    // "/QSYS/" is still refused here unless it was normalised before.
    if (allow_members && is_qsys_member_path(path)) return {};
    return std::unexpected(base::IoError(base::IoErrorKind::Unsupported, std::string(kQsysReadRefusal)));
}

std::expected<void, std::string> check_offset_datastream_level(std::uint64_t offset, std::uint16_t datastream_level) {
    // The short request forms carry 32 bits of offset: 4294967301, which is 2^32 + 5, would go out
    // as 5 and address the wrong place.
    if ((offset >> 32) != 0 && datastream_level < 16)
        return std::unexpected(
            fmt::format("file offset {} requires file-service data stream level 16 or newer", offset));
    return {};
}

}  // namespace rudiv::ifs

namespace rudiv::qsys {

// Undetermined means type and attribute do not settle the question, as for a FILE with attribute
// PF or none, and the caller has to find out otherwise. A FILE with another attribute, such as LF,
// is NotContainer.
QsysContainerKind object_container_kind(std::string_view object_type, std::string_view object_attribute) {
    object_type = bare_object_type(object_type);
    auto eq = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
            if (up(a[i]) != up(b[i])) return false;
        }
        return true;
    };
    if (eq(object_type, "LIB")) return QsysContainerKind::Container;
    if (eq(object_type, "FILE")) {
        if (object_attribute.empty() || eq(object_attribute, "PF")) return QsysContainerKind::Undetermined;
        if (eq(object_attribute, "PF-SRC")) return QsysContainerKind::Container;
        return QsysContainerKind::NotContainer;
    }
    return QsysContainerKind::NotContainer;
}

}  // namespace rudiv::qsys
