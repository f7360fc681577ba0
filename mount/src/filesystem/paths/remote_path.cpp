/*
 * Checks the form of a remote path as text, without asking the host. The length is tested first,
 * so the scans that follow run over at most 4096 bytes, and the first failing scan ends the check.
 */
#include "mount/src/filesystem/paths/remote_path.hpp"

#include "mount/src/filesystem/paths/text.hpp"

namespace voduzo::filesystem::paths {

namespace {

// Each pass takes one character off the local view, so the loop ends at the empty text or at the
// first refusal.
bool has_control_character(std::string_view text) {
    while (!text.empty()) {
        const auto c = take_code_point(text);
        if (!c || is_control(*c)) return true;  // text that is not UTF-8 is refused with the controls
    }
    return false;
}

// Compares whole components, the last one included: "a/../b" is refused, while "a..b" and "..."
// pass.
bool has_dot_component(std::string_view path) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view component = path.substr(start, end == path.npos ? path.npos : end - start);
        if (component == "." || component == "..") return true;
        if (end == path.npos) return false;
        start = end + 1;
    }
}

// Looks at the first two bytes only: "C:" and "c:/x" match, "/C:/x" does not.
bool has_drive_prefix(std::string_view path) {
    if (path.size() < 2 || path[1] != ':') return false;
    const char letter = path[0];
    return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
}

}  // namespace

base::BoxedError invalid_input(std::string message) {
    return base::io_error(base::IoErrorKind::InvalidInput, std::move(message));
}

base::Result<void> validate_remote_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxRemotePathBytes) {
        return std::unexpected(invalid_input("remote path must contain between 1 and 4096 bytes"));
    }
    if (path.find('\\') != path.npos || has_control_character(path) || has_dot_component(path) ||
        has_drive_prefix(path)) {
        return std::unexpected(
            invalid_input("remote path contains an invalid separator, drive or traversal component"));
    }
    return {};
}

}  // namespace voduzo::filesystem::paths
