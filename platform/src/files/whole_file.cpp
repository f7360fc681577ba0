#include "platform/src/files/whole_file.hpp"

#include "base/json/writer.hpp"
#include "base/unique_fd.hpp"
#include "base/uuid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform::files {

namespace fs = std::filesystem;

namespace {

// A name for a temporary file beside its target.
std::string temporary_suffix() {
    static std::atomic<unsigned> counter{0};
    if (auto id = base::uuid::new_v4()) return id->simple();
    return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

base::BoxedError errno_error(int code) { return base::box<base::IoError>(base::IoError::from_errno(code)); }

base::Result<void> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

base::Result<std::string> read_text_file(const fs::path& path, std::size_t limit) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_error(EISDIR));
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno));
        }
        if (n == 0) break;
        if (text.size() + static_cast<std::size_t>(n) > limit)
            return std::unexpected(base::io_error(base::IoErrorKind::InvalidData,
                                                  "file too large (more than " + std::to_string(limit) + " bytes)"));
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!base::json::is_valid_utf8(text))
        return std::unexpected(base::io_error(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    return text;
}

namespace {

// The one replacement both forms use: `ownership` (when given) is put on the
// temporary file, `still_current` (when given) asked before the rename.
base::Result<bool> replace(const fs::path& path, std::string_view text, mode_t mode, const Ownership* ownership,
                           const std::function<base::Result<bool>()>* still_current) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const fs::path temporary = folder / ("." + path.filename().string() + "." + temporary_suffix() + ".tmp");
    base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) return std::unexpected(errno_error(errno));
    base::Result<bool> written = true;
    if (ownership) {
        // Another owner is only possible for a privileged process; an
        // ordinary one keeps its own, which is the replaced file's anyway.
        if (::fchown(fd.get(), ownership->uid, ownership->gid) != 0 && errno != EPERM) written = std::unexpected(errno_error(errno));
        if (written && ::fchmod(fd.get(), ownership->mode & 07777) != 0) written = std::unexpected(errno_error(errno));
    }
    if (written) {
        if (auto all = write_all(fd.get(), text); !all) written = std::unexpected(all.error());
    }
    if (written && ::fsync(fd.get()) != 0 && errno != EINVAL) written = std::unexpected(errno_error(errno));
    if (written && ::close(fd.release()) != 0) written = std::unexpected(errno_error(errno));
    if (written && still_current) written = (*still_current)();
    if (written && *written && ::rename(temporary.c_str(), path.c_str()) != 0) written = std::unexpected(errno_error(errno));
    if (!written || !*written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // The content is in place; a folder that cannot be flushed leaves the
    // new name to the file system's own schedule, no failure of the write.
    base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return true;
}

}  // namespace

base::Result<void> replace_file(const fs::path& path, std::string_view text, mode_t mode) {
    auto replaced = replace(path, text, mode, nullptr, nullptr);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    return {};
}

base::Result<bool> replace_file_if(const fs::path& path, std::string_view text, const Ownership& ownership,
                                   const std::function<base::Result<bool>()>& still_current) {
    return replace(path, text, 0600, &ownership, &still_current);
}

}  // namespace platform::files
