/*
 * Normalises the path a user chose, records what is there, and later turns a staged save file into
 * a package at that path. write_package is a chain in which each step relies on the one before:
 * the staging file is hashed against the manifest, the container is written to a temporary file
 * beside the destination, flushed, read back and compared, and the destination is compared with
 * its earlier snapshot before the rename. The cancel flag is polled during the long reads and
 * between steps, and an early return leaves the removal of the staging file and the temporary
 * package to their destructors.
 */
#include "mount/src/archive_export/package/writer.hpp"

#include "mount/src/archive_export/package/container_writer.hpp"
#include "mount/src/archive_export/package/temp_file.hpp"
#include "mount/src/archive_export/package/format.hpp"
#include "mount/src/archive_import/package/container.hpp"

#include "windows-shell-common/library_copy.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace voduzo::archive_export::package {

namespace fmt = voduzo::package;
namespace container = voduzo::archive_import::package;

namespace {

constexpr const char* kOnDrive = "Choose a destination outside an VODUZO mount";

base::BoxedError fail(std::string text) { return base::text_error(std::move(text)); }
base::BoxedError errno_error(int code) { return base::box<base::IoError>(base::IoError::from_errno(code)); }


// "Export cancelled" once the flag is set.
base::Result<void> check_export_cancelled(const std::atomic<bool>& cancel) {
    if (cancel.load(std::memory_order_relaxed)) return std::unexpected(fail("Export cancelled"));
    return {};
}

// Reads the file to its end and returns its length and lower-case SHA-256. It stops as soon as the
// total passes `expected`, so a file that is too long or still growing is not read much further. A
// file that is too short is no error here: the caller has to compare the returned length.
base::Result<std::pair<std::uint64_t, std::string>> hash_file(const std::filesystem::path& path, std::uint64_t expected,
                                                              const std::atomic<bool>& cancel) {
    fmt::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno_error(errno));
    std::vector<char> buffer(fmt::kChunkBytes);
    fmt::Sha256 sha;
    std::uint64_t total = 0;
    for (;;) {
        // Polled before each read, so a cancel waits for one chunk of 64 KiB at most; a read
        // interrupted by a signal comes back through this test too.
        if (auto go_on = check_export_cancelled(cancel); !go_on) return std::unexpected(go_on.error());
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno));
        }
        if (n == 0) break;
        // Tested before the addition, because an unsigned sum would wrap to a small value and pass
        // the length test below.
        if (total > UINT64_MAX - static_cast<std::uint64_t>(n)) return std::unexpected(fail("Archive size overflow"));
        total += static_cast<std::uint64_t>(n);
        if (total > expected) return std::unexpected(fail("Archive exceeds its verified length"));
        sha.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return std::pair{total, sha.hex()};
}

// Streams one package entry, counting its bytes against `expected` and
// hashing them: (length, lower-case SHA-256). The reader's errors, its CRC-32
// check included, come back unchanged.
base::Result<std::pair<std::uint64_t, std::string>> hash_package_archive(int fd, const container::EntryExtent& entry,
                                                                         std::uint64_t expected,
                                                                         const std::atomic<bool>& cancel) {
    fmt::Sha256 sha;
    std::uint64_t total = 0;
    auto hashed = container::read_entry(
        fd, entry,
        [&](std::span<const char> chunk) -> base::Result<void> {
            if (total > UINT64_MAX - chunk.size()) return std::unexpected(fail("Archive size overflow"));
            total += chunk.size();
            if (total > expected) return std::unexpected(fail("Archive exceeds its verified length"));
            sha.update(chunk.data(), chunk.size());
            return {};
        },
        [&]() { return check_export_cancelled(cancel); });
    if (!hashed) return std::unexpected(hashed.error());
    return std::pair{total, sha.hex()};
}

// Reads the written package back through the reader's container check and
// holds both entries to what was meant to be written.
base::Result<void> verify_written_package(int fd, std::string_view manifest_text, const fmt::Manifest& manifest,
                                          const std::atomic<bool>& cancel) {
    auto checked = container::check_container(fd);
    if (!checked) return std::unexpected(checked.error());
    // The declared size is tested before reading, since the whole manifest is collected in memory.
    if (checked->manifest.size > fmt::kMaxManifestBytes) return std::unexpected(fail("Manifest exceeds 8 MiB"));
    std::string stored;
    auto read = container::read_entry(fd, checked->manifest, [&](std::span<const char> chunk) -> base::Result<void> {
        stored.append(chunk.data(), chunk.size());
        return {};
    });
    if (!read) return std::unexpected(read.error());
    // Byte equality is enough here because the manifest has one fixed text form, so nothing needs
    // parsing.
    if (stored != manifest_text) return std::unexpected(fail("Package manifest does not match verified source evidence"));
    if (checked->archive.size != manifest.archive_bytes) return std::unexpected(fail("Package archive length mismatch"));
    auto hashed = hash_package_archive(fd, checked->archive, manifest.archive_bytes, cancel);
    if (!hashed) return std::unexpected(hashed.error());
    // The length is compared again because hash_package_archive reports only an excess as an
    // error, not a shortfall.
    if (hashed->first != manifest.archive_bytes || hashed->second != manifest.archive_sha256) {
        return std::unexpected(fail("Package archive integrity check failed"));
    }
    return {};
}

// The staging save file is removed when the write returns.
struct RemoveOnReturn {
    std::filesystem::path path;
    ~RemoveOnReturn() { ::unlink(path.c_str()); }
};

}  // namespace

base::Result<std::filesystem::path> export_destination(const std::string& text, const std::string& mount_table) {
    std::filesystem::path path(text);
    const auto name = path.filename().string();
    // Tested before normalising, which would hide these cases: "/a/b/.." becomes "/a/". A path
    // ending in a slash has an empty file name and is refused as well.
    if (!path.is_absolute() || name.empty() || name == "." || name == "..") {
        return std::unexpected(fail("Choose an absolute save-file path"));
    }
    path = path.lexically_normal();
    // The last extension is replaced; a leading dot belongs to the stem.
    const auto dot = name.rfind('.');
    // "report.tar.gz" becomes "report.tar.savfx", "notes" becomes "notes.savfx" and ".hidden"
    // becomes ".hidden.savfx".
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    path.replace_filename(stem + ".savfx");

    // On a drive of the caller's (a link to one included), or undecidable
    // because the mount table cannot be read: refused either way.
    const auto drive = windows_shell_common::library_copy::mount_for_path(path.string(), true, mount_table);
    if (!drive || *drive) return std::unexpected(fail(kOnDrive));
    return path;
}

base::Result<DestinationSnapshot> destination_state(const std::filesystem::path& path) {
    struct statx sx{};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        // A missing parent directory gives ENOENT too and counts as an absent file here; creating
        // the temporary file in that directory then fails in write_package.
        if (errno == ENOENT) return DestinationSnapshot{};
        return std::unexpected(errno_error(errno));
    }
    // The link itself is examined, not its target, so a link to a regular file fails this test.
    if (!S_ISREG(sx.stx_mode)) {
        return std::unexpected(fail("The destination must be a regular file, not a directory or link"));
    }
    DestinationSnapshot s;
    s.present = true;
    s.size = sx.stx_size;
    s.mtime_sec = sx.stx_mtime.tv_sec;
    s.mtime_nsec = sx.stx_mtime.tv_nsec;
    // The mask tells whether the file system supplied a creation time. Without one both fields
    // stay 0 in every snapshot and do not disturb the comparison.
    if ((sx.stx_mask & STATX_BTIME) != 0) {
        s.btime_sec = sx.stx_btime.tv_sec;
        s.btime_nsec = sx.stx_btime.tv_nsec;
    }
    // The major number fills the upper 32 bits and the minor number the lower: 8 and 1 give
    // 0x800000001. Inode numbers are unique only within one device, so both are kept.
    s.dev = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    s.ino = sx.stx_ino;
    return s;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

base::Result<PackageFile> write_package(const std::filesystem::path& staging, const std::filesystem::path& destination,
                                        const DestinationSnapshot& captured, const fmt::Manifest& manifest,
                                        const std::atomic<bool>& cancel) {
    // Set up before the first check, so that every return below removes the staging file.
    RemoveOnReturn staging_guard{staging};
    if (auto go_on = check_export_cancelled(cancel); !go_on) return std::unexpected(go_on.error());
    const std::uint64_t length = manifest.archive_bytes;
    // Zero needs its own test because 0 % 528 is 0. A length of 1056 passes as two records, 1000
    // is refused.
    if (length == 0 || length % fmt::kSaveRecordBytes != 0) {
        return std::unexpected(fail("Invalid SAVF length in verified receipt"));
    }
    auto first = hash_file(staging, length, cancel);
    if (!first) return std::unexpected(first.error());
    if (first->first != length || first->second != manifest.archive_sha256) {
        return std::unexpected(fail("Local SAVF read-back failed"));
    }
    const auto parent = destination.parent_path();
    if (parent.empty() || destination.filename().empty()) return std::unexpected(fail("Missing output directory"));
    // Created in the destination's own directory, because a rename works only within one file
    // system.
    auto temp = fmt::TempFile::create(parent, ".quovanta-package-", ".partial");
    if (!temp) return std::unexpected(temp.error());
    auto text = fmt::manifest_text(manifest);
    if (!text) return std::unexpected(text.error());
    if (text->size() > fmt::kMaxManifestBytes) return std::unexpected(fail("Manifest exceeds 8 MiB"));

    fmt::Fd staging_fd(::open(staging.c_str(), O_RDONLY | O_CLOEXEC));
    if (staging_fd.get() < 0) return std::unexpected(errno_error(errno));
    auto written = write_container(temp->fd(), staging_fd.get(), length, *text, cancel);
    if (!written) return std::unexpected(written.error());
    if (auto synced = temp->sync(); !synced) return std::unexpected(synced.error());
    // Compares the package with the same text that was written and with the manifest's digest, so
    // a staging file that changed after the first hash is noticed here.
    if (auto verified = verify_written_package(temp->fd(), *text, manifest, cancel); !verified) {
        return std::unexpected(verified.error());
    }
    // The last point at which a cancel is honoured; once publishing starts it runs to its end.
    if (auto go_on = check_export_cancelled(cancel); !go_on) return std::unexpected(go_on.error());
    auto now = destination_state(destination);
    if (!now) return std::unexpected(now.error());
    if (*now != captured) return std::unexpected(fail("The destination changed during export; choose the file again"));
    // A destination that was absent when chosen is published without replacing, so a file that
    // appears after the comparison above makes this fail instead of being overwritten.
    if (auto published = temp->publish(destination, captured.present); !published) {
        // A failed rename leaves the temporary file to its removal; a failed
        // directory flush after the rename is reported as it is.
        return std::unexpected(published.error());
    }
    return PackageFile{.path = destination.string(),
                       .package_bytes = written->package_bytes,
                       .archive_bytes = length,
                       .sha256 = manifest.archive_sha256};
}

}  // namespace voduzo::archive_export::package
