/*
 * Installs JSON defaults in two passes that meet in a list of pending copies. The first pass
 * reads, parses and checks each default whose target is missing, holding its bytes in memory. Only
 * when that pass ends without error does the second create the target folder and write new files.
 * The storage folder's path comes from a separate function, so install_mount_defaults works with
 * whatever target it is given.
 */
#include "desktop/src/installer/mount_defaults.hpp"

#include "base/json/reader.hpp"
#include "base/unique_fd.hpp"
#include "desktop/src/installer/config_files.hpp"
#include "platform/src/folders/folders.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace quovanta::installer {

namespace fs = std::filesystem;

namespace {

// A file name and the root member that must hold its array.
struct MountDefault {
    const char* file_name;
    const char* array_key;
};

constexpr std::array<MountDefault, 2> kDefaults{{{"mount-command-groups.json", "groups"}, {"mount-commands.json", "commands"}}};

// A defaults file is a small document; this bounds the read before parsing.
constexpr std::size_t kDefaultsLimit = std::size_t(16) << 20;

// Bytes that have passed the checks. They are written from memory, so a source file that changes
// in between has no effect.
struct PendingCopy {
    fs::path target;
    std::string bytes;
};

// Boost.JSON keeps signed and unsigned integers apart, so both forms of 1 pass; a double fails.
// The array's elements are not looked at.
bool valid_document(const boost::json::value& document, const char* array_key) {
    const auto* root = document.if_object();
    if (!root) return false;
    const auto* version = root->if_contains("version");
    const bool one = version && ((version->is_int64() && version->as_int64() == 1) || (version->is_uint64() && version->as_uint64() == 1));
    const auto* list = root->if_contains(array_key);
    return one && list && list->is_array();
}

}  // namespace

std::expected<fs::path, std::string> mount_storage_folder() {
    auto data = platform::folders::quovanta_data_dir();
    if (!data) return std::unexpected(std::string("could not locate the user's local application-data directory"));
    return fs::path(*data) / "application-data" / "dev.quovanta.mount";
}

std::expected<void, std::string> install_mount_defaults(const fs::path& defaults, const fs::path& target) {
    std::vector<PendingCopy> pending;
    for (const auto& item : kDefaults) {
        const fs::path target_path = target / item.file_name;
        // Skipped before its source is read, so a bad default is no error for a user who already
        // has the file.
        if (names_file(target_path)) continue;
        auto bytes = read_bounded_file(defaults / item.file_name, kDefaultsLimit);
        if (!bytes) return std::unexpected("could not read default " + std::string(item.file_name) + ": " + os_error_text(bytes.error()));
        auto document = base::json::read(*bytes, {kDefaultsLimit, 256});
        if (!document) return std::unexpected("invalid default " + std::string(item.file_name) + ": " + document.error().display());
        if (!valid_document(*document, item.array_key)) return std::unexpected("invalid default " + std::string(item.file_name) + " document");
        pending.push_back({target_path, std::move(*bytes)});
    }
    // With nothing to copy, the target folder is not even created.
    if (pending.empty()) return {};
    if (auto ec = platform::folders::create_directories(target, 0700))
        return std::unexpected("could not create " + shown_path(target) + ": " + os_error_text(ec.value()));
    std::vector<fs::path> created;
    // Unlinks just the paths in created; the folder itself stays.
    const auto fail = [&](std::string text) -> std::expected<void, std::string> {
        for (const auto& path : created) ::unlink(path.c_str());
        return std::unexpected(std::move(text));
    };
    for (const auto& copy : pending) {
        base::UniqueFd fd(::open(copy.target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            // Saved at once, because the calls that follow may change errno.
            const int error = errno;
            // Another program made the file since the check: it stays theirs.
            if (error == EEXIST && names_file(copy.target)) continue;
            return fail("could not create " + shown_path(copy.target) + ": " + os_error_text(error));
        }
        // Recorded before the write, so that a half-written file is taken back too.
        created.push_back(copy.target);
        if (int error = write_all_and_sync(fd.get(), copy.bytes))
            return fail("could not install " + shown_path(copy.target) + ": " + os_error_text(error));
    }
    return {};
}

}  // namespace quovanta::installer
