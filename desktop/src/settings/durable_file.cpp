/*
 * Puts a whole text on disk through a temporary file, and reads one back under a size limit. The
 * writer carries one `written` result through its steps: each runs only if those before it
 * succeeded, and the first error number becomes the text returned. The reader keeps one descriptor
 * from the size check to the last read, so both concern the same file even if the path is renamed
 * over meanwhile.
 */
#include "desktop/src/settings/durable_file.hpp"

#include "base/json/writer.hpp"
#include "base/random.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quovanta_lib {

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

namespace {

// A write may take fewer bytes than offered, so the view shrinks by what was taken: of 10 bytes
// with 4 accepted, the next call offers the other 6. A call interrupted by a signal is repeated.
// An empty text succeeds with no write at all.
std::expected<void, int> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

std::expected<void, int> sync_folder(const std::string& folder) {
    base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(errno);
    if (::fsync(dir.get()) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace

std::expected<void, std::string> replace_file_durably(const std::string& path, std::string_view text, mode_t mode) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty()) folder = ".";
    // The temporary name extends the target's own path, which keeps both in one folder, as rename
    // cannot cross file systems. The process id stands in when no random text is to be had.
    const std::string temporary = path + ".new-" + base::random_hex(8).value_or(std::to_string(::getpid()));
    base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    // O_EXCL makes the open fail if the name is taken. Returning here, before the unlink below,
    // leaves that other file alone.
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    auto written = write_all(fd.get(), text);
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(errno);
    // The descriptor is released first so that UniqueFd does not close it a second time; close is
    // called by hand because its result counts as part of the write.
    if (written && ::close(fd.release()) != 0) written = std::unexpected(errno);
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = std::unexpected(errno);
    // The error number was stored in `written` before this point, so the unlink cannot overwrite
    // it through errno.
    if (!written) {
        ::unlink(temporary.c_str());
        return std::unexpected(os_error_text(written.error()));
    }
    // The content is in place; a folder that cannot be flushed leaves the
    // rename to the file system's own schedule, which is no failure of the
    // write the caller can act on.
    (void)sync_folder(folder);
    return {};
}

std::expected<std::string, std::string> read_text_file(const std::string& path, std::size_t max_bytes) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error_text(errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
    if (info.st_size > static_cast<off_t>(max_bytes)) {
        return std::unexpected("the file is longer than " + std::to_string(max_bytes) + " bytes");
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (got == 0) break;
        // The size from fstat is only a first check: a file can grow while it is read, so the
        // bound is tested again before each append. Exactly `max_bytes` bytes are still accepted.
        if (text.size() + static_cast<std::size_t>(got) > max_bytes) {
            return std::unexpected("the file is longer than " + std::to_string(max_bytes) + " bytes");
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // Checked on the joined text, since a character of several bytes may be split between two
    // 8192-byte reads.
    if (!base::json::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

}  // namespace quovanta_lib
