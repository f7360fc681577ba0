#include "mount/src/archive_import/package/reader.hpp"

#include "mount/src/archive_export/package/format.hpp"
#include "mount/src/archive_import/package/container.hpp"
#include "mount/src/archive_import/package/manifest_reader.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voduzo::archive_import::package {

namespace fmt = voduzo::package;

namespace {

base::BoxedError refusal(std::string text) { return base::text_error(std::move(text)); }
base::BoxedError errno_error(int code) { return base::box<base::IoError>(base::IoError::from_errno(code)); }

constexpr const char* kChanged = "The save package changed after opening; choose it again";

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Identity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

Identity identity_of(const struct stat& st) { return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }


bool same_digits(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool is_package_path(const std::filesystem::path& path) {
    if (!path.is_absolute() || !path.has_filename()) return false;
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".savfx" && path.stem() != "";
}

base::Result<OpenedPackage> open_package(const std::string& path, const OpenOptions& options) {
    if (!is_package_path(path)) return std::unexpected(refusal(std::string(kChoosePackagePath)));
    // O_NONBLOCK: a FIFO put in the package's place must not hang the open.
    fmt::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP) return std::unexpected(refusal("Save package must be a regular file"));
        return std::unexpected(errno_error(errno));
    }
    struct stat opened{};
    if (::fstat(fd.get(), &opened) != 0) return std::unexpected(errno_error(errno));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(refusal("Save package must be a regular file"));

    auto container = check_container(fd.get());
    if (!container) return std::unexpected(container.error());
    if (container->manifest.size > fmt::kMaxManifestBytes) {
        return std::unexpected(refusal("Package manifest exceeds 8 MiB"));
    }
    std::string manifest_bytes;
    auto read = read_entry(fd.get(), container->manifest, [&](std::span<const char> chunk) -> base::Result<void> {
        manifest_bytes.append(chunk.data(), chunk.size());
        if (manifest_bytes.size() > fmt::kMaxManifestBytes) return std::unexpected(refusal("Package manifest exceeds 8 MiB"));
        return {};
    });
    if (!read) return std::unexpected(read.error());
    auto manifest = read_manifest(manifest_bytes, options.maximum_archive_bytes);
    if (!manifest) return std::unexpected(manifest.error());
    const auto& m = manifest->manifest;
    if (options.check_evidence) {
        if (auto checked = options.check_evidence(m, options.maximum_archive_bytes); !checked) {
            return std::unexpected(checked.error());
        }
    }

    const auto temp_dir = options.temp_directory.empty() ? std::filesystem::temp_directory_path() : options.temp_directory;
    auto save_file = fmt::TempFile::create(temp_dir, "quovanta-restore-", ".savf");
    if (!save_file) return std::unexpected(save_file.error());
    if (container->archive.size != m.archive_bytes) return std::unexpected(refusal("Archive length disagrees with manifest"));

    const std::uint64_t limit = std::min(options.maximum_archive_bytes, m.archive_bytes);
    std::uint64_t total = 0;
    fmt::Sha256 sha;
    std::uint64_t written = 0;
    auto copied = read_entry(
        fd.get(), container->archive,
        [&](std::span<const char> chunk) -> base::Result<void> {
            total += chunk.size();
            if (total > limit) return std::unexpected(refusal("Archive exceeds its declared size or budget"));
            sha.update(chunk.data(), chunk.size());
            if (auto w = fmt::write_all_at(save_file->fd(), chunk.data(), chunk.size(), written); !w) return w;
            written += chunk.size();
            return {};
        },
        [&]() -> base::Result<void> {
            if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
                return std::unexpected(refusal("Package validation cancelled"));
            }
            return {};
        });
    if (!copied) return std::unexpected(copied.error());
    if (total != m.archive_bytes || sha.hex() != m.archive_sha256) {
        return std::unexpected(refusal("Package SAVF checksum mismatch"));
    }
    if (auto synced = save_file->sync(); !synced) return std::unexpected(synced.error());

    std::string id = fmt::package_id(manifest_bytes, m.archive_sha256);
    if (options.expected_package_id && !same_digits(*options.expected_package_id, id)) {
        return std::unexpected(refusal(kChanged));
    }
    // Nothing may have replaced or changed the package while it was read.
    struct stat after_fd{};
    struct stat after_path{};
    if (::fstat(fd.get(), &after_fd) != 0) return std::unexpected(errno_error(errno));
    if (::lstat(path.c_str(), &after_path) != 0 || identity_of(after_fd) != identity_of(opened) ||
        identity_of(after_path) != identity_of(opened)) {
        return std::unexpected(refusal(kChanged));
    }
    if (options.check_evidence) {
        if (auto checked = options.check_evidence(m, options.maximum_archive_bytes); !checked) {
            return std::unexpected(checked.error());
        }
    }
    boost::json::object description{{"id", id},
                                    {"path", path},
                                    {"manifest", std::move(manifest->value)},
                                    {"localIntegrityChecked", true}};
    return OpenedPackage{.manifest = std::move(manifest->manifest),
                         .id = std::move(id),
                         .description = std::move(description),
                         .save_file = std::move(*save_file)};
}

}  // namespace voduzo::archive_import::package
