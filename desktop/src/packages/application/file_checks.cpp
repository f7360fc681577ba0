/*
 * Splits, compares and inspects paths so that package containment is decided on whole names and on
 * the entry's own file type; nothing here resolves links, so callers canonicalize before they
 * compare.
 */
#include "desktop/src/packages/application/file_checks.hpp"

#include <sys/stat.h>

#include <cstring>

namespace quovanta::application {

namespace fs = std::filesystem;

std::string system_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string errno_text(int error) { return system_text(std::error_code(error, std::generic_category())); }

std::optional<std::vector<std::string>> package_relative_parts(std::string_view path) {
    if (path.size() < 2 || path[0] != '.' || (path[1] != '/' && path[1] != '\\')) return std::nullopt;
    // A NUL byte would end the name the system sees early.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t at = 2;
    while (at <= path.size()) {
        // In "./a//b" the parts start at 2, 4 and 5: "a", an empty one that is skipped, then "b".
        const auto next = std::min(path.find_first_of("/\\", at), path.size());
        const auto part = path.substr(at, next - at);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        at = next + 1;
    }
    return parts;
}

bool is_within(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    // Whole names must match, so "/apps/one" does not contain "/apps/one-more" although the text
    // is a prefix.
    for (; o != outer.end(); ++o, ++i) {
        // "/a/" iterates as "/", "a" and an empty name; without this stop it would not contain
        // "/a/b".
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

bool same_path(const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace quovanta::application
