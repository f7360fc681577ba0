/*
 * Creates a uniquely named file, lets the caller fill it through its descriptor, and then either
 * moves it onto a destination name or deletes it. A non-empty path means the name still has to be
 * unlinked, a descriptor of 0 or more that it still has to be closed. The order of use is create,
 * write, sync, publish: publish flushes only the directory, so the data must have been flushed
 * before.
 */
#include "mount/src/archive_export/package/temp_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace voduzo::package {

namespace {

base::BoxedError errno_error(int code) { return base::box<base::IoError>(base::IoError::from_errno(code)); }

}  // namespace

base::Result<TempFile> TempFile::create(const std::filesystem::path& directory, std::string_view prefix,
                                        std::string_view suffix) {
    // mkostemps: O_EXCL creation, mode 0600, six random letters and digits;
    // it retries itself when a generated name is taken.
    std::string pattern = (directory / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    // The six X characters are replaced in place, so the buffer must be writable and the suffix
    // length exact.
    const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error(errno));
    TempFile file;
    file.path_ = pattern;
    file.fd_ = fd;
    return file;
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    // A moved-from path has an unspecified value; clearing it keeps the source's destructor from
    // unlinking the file now owned here.
    other.path_.clear();
    other.fd_ = -1;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed and removed first, or its descriptor and name would be
        // lost.
        discard();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        other.path_.clear();
        other.fd_ = -1;
    }
    return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    fd_ = -1;
    path_.clear();
}

base::Result<void> TempFile::sync() const {
    if (::fsync(fd_) != 0) return std::unexpected(errno_error(errno));
    return {};
}

base::Result<void> TempFile::publish(const std::filesystem::path& destination, bool replace) {
    if (replace) {
        if (::rename(path_.c_str(), destination.c_str()) != 0) return std::unexpected(errno_error(errno));
    } else if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
        const int code = errno;
        if (code != EINVAL && code != ENOSYS && code != ENOTSUP) return std::unexpected(errno_error(code));
        // A file system without the flag: link refuses an existing name as well.
        if (::link(path_.c_str(), destination.c_str()) != 0) return std::unexpected(errno_error(errno));
        ::unlink(path_.c_str());
    }
    // Cleared before the directory flush, so a failed flush returns an error with the file already
    // at its destination.
    path_.clear();  // published: no longer ours to remove
    return sync_directory(destination.parent_path());
}

base::Result<void> sync_directory(const std::filesystem::path& directory) {
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error(errno));
    const int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(errno_error(code));
    return {};
}

}  // namespace voduzo::package
