/*
 * Turns the root text given for a mount into a one-entry layout and, from that, a context. The
 * text passes through the shell undo, the shape check and the trimming of trailing slashes in this
 * order, since each step works on the result of the one before. The undo takes its environment as
 * a value, so its result depends only on its arguments; the process environment is read
 * separately.
 */
#include "mount/src/filesystem/paths/remote_root.hpp"

#include "base/json/writer.hpp"
#include "mount/src/filesystem/paths/remote_path.hpp"
#include "mount/src/filesystem/paths/text.hpp"

#include <algorithm>
#include <cstdlib>

namespace voduzo::filesystem::paths {

namespace {

// Leaves room for a folder prefix in front of a root of the largest permitted length: 8192 bytes
// in all.
constexpr std::size_t kMaxRootTextBytes = 2 * kMaxRemotePathBytes;

std::optional<std::string> unicode_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !base::json::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string forward_slashes(std::string_view text) {
    std::string out(text);
    std::ranges::replace(out, '\\', '/');
    return out;
}

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::optional<std::string> shell_root(const std::optional<std::string>& shell) {
    if (!shell) return std::nullopt;
    const std::string value = forward_slashes(*shell);
    std::string_view head;
    if (value.size() > 16 && value.ends_with("/usr/bin/bash.exe")) {
        head = std::string_view(value).substr(0, value.size() - 17);
    } else if (value.ends_with("/usr/bin/bash")) {
        head = std::string_view(value).substr(0, value.size() - 13);
    }
    if (head.empty()) return std::nullopt;
    // The head is a view into the local `value`, so it is copied out before that string goes.
    return std::string(head);
}

// Whether `text` begins with `root`, ASCII letters compared without case.
bool starts_with_folded(std::string_view text, std::string_view root) {
    return text.size() >= root.size() && ascii_iequals(text.substr(0, root.size()), root);
}

// The rest of `working` from the "/" after `root`, when it continues so.
std::optional<std::string_view> below(std::string_view working, std::string_view root) {
    // The slash must follow directly: root "C:/Git" matches "c:/git/home" and leaves "/home", but
    // does not match "C:/GitHub/x". The result views the caller's text, which must outlive it.
    if (!starts_with_folded(working, root) || working.size() == root.size() || working[root.size()] != '/') {
        return std::nullopt;
    }
    return working.substr(root.size());
}

}  // namespace

ShellEnvironment read_shell_environment() {
    ShellEnvironment environment;
    environment.msystem_set = std::getenv("MSYSTEM") != nullptr;
    environment.shell = unicode_variable("SHELL");
    environment.exepath = unicode_variable("EXEPATH");
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        if (std::getenv(name) != nullptr) {
            environment.temp_dir = unicode_variable(name);
            // The first variable present decides, even when its value is not UTF-8: the temporary
            // folder then stays absent and the later names are not tried.
            break;
        }
    }
    return environment;
}

std::string undo_shell_rewrite(std::string_view root, const ShellEnvironment& environment) {
    if (!environment.msystem_set || root.starts_with('/')) return std::string(root);
    const std::string working = forward_slashes(root);

    // The first matching prefix wins, the shell's folder before EXEPATH, and both before the
    // temporary folder.
    for (const std::optional<std::string>& prefix :
         {shell_root(environment.shell),
          environment.exepath ? std::optional(without_trailing_slashes(forward_slashes(*environment.exepath)))
                              : std::nullopt}) {
        if (!prefix) continue;
        if (auto rest = below(working, *prefix)) return std::string(*rest);
    }
    if (environment.temp_dir) {
        const std::string temp = without_trailing_slashes(forward_slashes(*environment.temp_dir));
        // The folder itself needs its own case because below() wants a slash after the prefix.
        // With "C:\T" as the temporary folder, "C:/T" becomes "/tmp" and "C:/T/x" becomes
        // "/tmp/x".
        if (working.size() == temp.size() && starts_with_folded(working, temp)) return "/tmp";
        if (auto rest = below(working, temp)) return "/tmp" + std::string(*rest);
    }
    // Returns the text as it came, not the slashed copy, so a backslash in an unmatched root still
    // reaches the shape check and is refused there.
    return std::string(root);
}

base::Result<mount_layout::MountLayout> remote_root_layout(std::string_view root, const ShellEnvironment& environment) {
    // The undo takes off at most a folder prefix: a text this long cannot
    // become a remote path, and is refused before it is copied.
    if (root.size() > kMaxRootTextBytes) {
        return std::unexpected(invalid_input("remote path must contain between 1 and 4096 bytes"));
    }
    std::string path = undo_shell_rewrite(root, environment);
    bool traversal = false;
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find('/', start);
        if (std::string_view(path).substr(start, end == path.npos ? path.npos : end - start) == "..") traversal = true;
        if (end == path.npos) break;
        start = end + 1;
    }
    if (path.empty() || path.find('\\') != path.npos || traversal) {
        return std::unexpected(invalid_input("remote root must be a friendly path or an absolute ZID i IFS path"));
    }
    // Trimmed only after the emptiness test, so an empty root is refused while "/" or "//" ends up
    // as "/".
    path = without_trailing_slashes(std::move(path));
    if (path.empty()) path = "/";
    return mount_layout::from_remote_root(path);
}

base::Result<SharedContext> resolve_remote_root(std::string_view root, ContextInputs inputs) {
    auto layout = remote_root_layout(root, read_shell_environment());
    if (!layout) return std::unexpected(std::move(layout.error()));
    inputs.layout = std::make_shared<const mount_layout::MountLayout>(std::move(*layout));
    return create_context(std::move(inputs));
}

}  // namespace voduzo::filesystem::paths
