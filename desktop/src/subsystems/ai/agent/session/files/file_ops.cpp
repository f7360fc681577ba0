/*
 * Thin wrappers over the platform's file and folder helpers and a few system calls, which turn
 * errno codes into the program's own error type and fix the private modes in one place.
 */
#include "desktop/src/subsystems/ai/agent/session/files/file_ops.hpp"

#include "platform/src/files/whole_file.hpp"
#include "platform/src/folders/folders.hpp"

#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quovanta::subsystems::ai::agent::session::files {

namespace fs = std::filesystem;

namespace {

base::BoxedError errno_error(int code) { return base::box<base::IoError>(base::IoError::from_errno(code)); }

}  // namespace

base::Result<std::string> read_text_file(const fs::path& path, std::size_t limit) {
    return platform::files::read_text_file(path, limit);
}

base::Result<void> write_private_file(const fs::path& path, std::string_view text) {
    return platform::files::replace_file(path, text, 0600);
}

base::Result<void> truncate_private_file(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a link. The mode applies
    // only to a file created here; an existing one keeps its own.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(errno_error(errno));
    return {};
}

base::Result<void> create_private_dirs(const fs::path& path) {
    if (const auto failed = platform::folders::create_directories(path, 0700))
        return std::unexpected(errno_error(failed.value()));
    return {};
}

bool path_present(const fs::path& path) {
    // stat follows links, so a link whose target is missing counts as absent.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool metadata_readable(const fs::path& path) { return path_present(path); }

}  // namespace quovanta::subsystems::ai::agent::session::files
