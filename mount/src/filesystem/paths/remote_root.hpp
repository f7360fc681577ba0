#pragma once
// The remote root of a mount without mount paths (--remote-root /
// VODUZO_REMOTE_ROOT): a friendly QSYS path or an absolute IFS path, made
// into the one-entry layout. A root that a Git-Bash shell rewrote into a
// Windows path ('/home/me' arriving as 'C:/Program Files/Git/home/me', '/tmp/x'
// as a file in the temporary folder) is turned back first.

#include "base/error.hpp"
#include "mount/src/filesystem/context.hpp"
#include "mount/src/mount_layout/mount_paths.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace voduzo::filesystem::paths {

// What the rewriting undo needs of the environment. Values that are not
// UTF-8 count as absent (MSYSTEM counts as set whatever its value).
struct ShellEnvironment {
    bool msystem_set = false;
    std::optional<std::string> shell;    // SHELL
    std::optional<std::string> exepath;  // EXEPATH
    // The first of TMPDIR, TEMP, TMP that is present.
    std::optional<std::string> temp_dir;
};

// Reads the process environment (each call reads it again).
ShellEnvironment read_shell_environment();

// The root with a Git-Bash rewriting undone, or the text as given when the
// environment is no Git-Bash one, the root starts with "/", or no known root
// matches.
std::string undo_shell_rewrite(std::string_view root, const ShellEnvironment& environment);

// The one-entry layout of a remote root: the undo, then the shape check
// ("remote root must be a friendly path or an absolute ZID i IFS path"),
// trailing "/" removed ("/" when nothing is left), then the remote-path check.
base::Result<mount_layout::MountLayout> remote_root_layout(std::string_view root, const ShellEnvironment& environment);

// The context of a mount without mount paths: the environment read once, the
// one-entry layout of `root` (its error is the result, before anything
// connects), then create_context with that layout in place of `inputs.layout`.
base::Result<SharedContext> resolve_remote_root(std::string_view root, ContextInputs inputs);

}  // namespace voduzo::filesystem::paths
