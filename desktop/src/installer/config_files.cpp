/*
 * Reads configuration files with the metadata that identifies them, and replaces one only after a
 * second read matches the first. read_config_snapshot brackets its read with checks of the name,
 * the open descriptor and the descriptor again. write_config gives the replacement step a callback
 * that takes a fresh snapshot and compares it through same_snapshot. The plain read and write
 * helpers report failures as errno values, which os_error_text turns into messages.
 */
#include "desktop/src/installer/config_files.hpp"

#include "base/error.hpp"
#include "base/json/writer.hpp"
#include "base/unique_fd.hpp"
#include "platform/src/files/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quovanta::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotBounded = "Config must be a bounded regular file";
constexpr std::string_view kChangedWhileReading = "Config changed while reading";

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Only ENOENT counts as not found; ENOTDIR, for one, stays an ordinary error, which configure
// reports as "config-unavailable".
std::unexpected<SnapshotError> failure(int code) { return std::unexpected(SnapshotError{code == ENOENT, os_error_text(code)}); }

std::unexpected<SnapshotError> failure(std::string_view text) { return std::unexpected(SnapshotError{false, std::string(text)}); }

}  // namespace

// Any stat failure gives false, so a file behind a folder that may not be searched looks the same
// as a missing one.
bool names_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<std::string, int> read_bounded_file(const fs::path& path, std::size_t limit) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    // Opening a folder read-only succeeds, so it has to be caught here.
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return bytes;
        // Checked before the append and on the bytes really read, not on st_size: with a limit of
        // 100000, reads of 65536 and 34465 bytes make 100001 and give EFBIG.
        if (bytes.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(EFBIG);
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

int write_all_and_sync(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take fewer bytes than asked; the rest goes out on the next round.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

std::string os_error_text(int code) { return base::IoError::from_errno(code).display(); }

std::string shown_path(const fs::path& path) { return base::json::to_valid_utf8(path.native()); }

std::expected<ConfigSnapshot, SnapshotError> read_config_snapshot(const fs::path& path) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) return failure(errno);
    if (!S_ISREG(named.st_mode) || static_cast<std::uint64_t>(named.st_size) > kConfigSizeLimit) return failure(kNotBounded);
    // O_NOFOLLOW: a link put in the file's place after the look above is
    // refused, never read through.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return errno == ELOOP ? failure(kNotBounded) : failure(errno);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return failure(errno);
    // The name may have come to mean another file since lstat, so type and size are checked again
    // on the descriptor.
    if (!S_ISREG(opened.st_mode) || static_cast<std::uint64_t>(opened.st_size) > kConfigSizeLimit) return failure(kNotBounded);
    // An inode number is unique only within its device, so both are compared.
    if (opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) return failure(kChangedWhileReading);
    ConfigSnapshot snapshot;
    snapshot.device = opened.st_dev;
    snapshot.inode = opened.st_ino;
    snapshot.modified = opened.st_mtim;
    snapshot.mode = opened.st_mode;
    snapshot.uid = opened.st_uid;
    snapshot.gid = opened.st_gid;
    snapshot.size = opened.st_size;
    char buffer[65536];
    // A file that keeps growing ends the loop at most one buffer past the limit, and the length
    // check below then refuses it.
    while (snapshot.content.size() <= kConfigSizeLimit) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(errno);
        }
        if (n == 0) break;
        snapshot.content.append(buffer, static_cast<std::size_t>(n));
    }
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) return failure(errno);
    // The length catches growth and truncation; the time catches a rewrite of equal length, such
    // as "a = 1" to "a = 2".
    if (snapshot.content.size() != static_cast<std::size_t>(opened.st_size) || !same_time(after.st_mtim, opened.st_mtim))
        return failure(kChangedWhileReading);
    return snapshot;
}

// A file swapped for another with the same text still differs by inode.
bool same_snapshot(const ConfigSnapshot& a, const ConfigSnapshot& b) {
    return a.content == b.content && a.device == b.device && a.inode == b.inode && same_time(a.modified, b.modified) &&
           a.mode == b.mode && a.uid == b.uid && a.gid == b.gid;
}

std::expected<ConfigWrite, std::string> write_config(const fs::path& path, const ConfigSnapshot& snapshot, std::string_view text) {
    if (text.size() > kConfigSizeLimit) return std::unexpected(std::string("Candidate config exceeds the existing file limit"));
    // Read-only is the absence of every write bit: the owner's choice,
    // which holds for a privileged installer too.
    if ((snapshot.mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return std::unexpected(std::string("Config is read-only"));
    // Carries the fresh read's own text out of the callback. A file deleted since the snapshot
    // thus ends as an error with that text, not as Changed.
    std::string fresh_failure;
    const auto still_current = [&]() -> base::Result<bool> {
        auto fresh = read_config_snapshot(path);
        if (!fresh) {
            fresh_failure = fresh.error().text;
            return std::unexpected(base::text_error(fresh_failure));
        }
        return same_snapshot(*fresh, snapshot);
    };
    auto replaced = platform::files::replace_file_if(path, text, {snapshot.mode, snapshot.uid, snapshot.gid}, still_current);
    if (!replaced) return std::unexpected(fresh_failure.empty() ? replaced.error()->display() : fresh_failure);
    return *replaced ? ConfigWrite::Written : ConfigWrite::Changed;
}

}  // namespace quovanta::installer
