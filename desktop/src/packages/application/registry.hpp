#pragma once
// The application package registry: the installed applications that passed
// validation, by id, with their display name, package folder, main folder
// and declared permissions. Discovery is its only writer and swaps the
// whole map at once; every other caller only looks up, under the read lock,
// copying what it needs. A holder of the lock that fails abnormally (an
// exception thrown while it holds it) poisons the registry for good: every
// operation then reports its fixed message and no half-replaced content is
// ever served.
//
// Thread-safe; no operation takes another lock or touches a file while it
// holds this one, but for `with_read_lock`, whose caller says so.

#include <sys/stat.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quovanta::application {

// The manifest file as discovery read it: while the file at `path` is still
// this one, what was read of it holds.
struct ManifestStamp {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
};

struct RegisteredApplicationPackage {
    std::string name;                      // as the manifest writes it
    std::filesystem::path root;            // package folder, canonical
    std::filesystem::path main_directory;  // folder of the main file, canonical
    std::vector<std::string> permissions;  // in manifest order, repeats kept
    // Set by discovery: a package whose manifest has changed on disk since is
    // neither served nor granted anything until the next discovery reads it.
    std::optional<ManifestStamp> manifest;
};

// The stamp of the manifest at `path` as it is now; none when it cannot be
// looked at.
std::optional<ManifestStamp> stamp_of(const std::filesystem::path& path);

using RegisteredPackages = std::unordered_map<std::string, RegisteredApplicationPackage>;

inline constexpr std::string_view kRegistryPoisoned = "application package registry lock is poisoned";
inline constexpr std::string_view kNotRegistered = "application package is not registered";
inline constexpr std::string_view kChangedOnDisk =
    "application package changed on disk since it was loaded; it is loaded again at the next discovery";

class ApplicationPackageRegistry {
public:
    // Runs `body` under the read lock with the entry of `id` (null when
    // none): for a caller that must examine files while no discovery can
    // swap the map. Poisoned: the error. `body` that throws poisons.
    std::expected<void, std::string> with_read_lock(
        std::string_view id, const std::function<void(const RegisteredApplicationPackage*)>& body) const;

    // The write lock for the swap only.
    std::expected<void, std::string> replace_all(RegisteredPackages packages);

    bool poisoned() const { return poisoned_.load(); }

private:
    mutable std::shared_mutex lock_;
    RegisteredPackages packages_;
    mutable std::atomic<bool> poisoned_{false};
};

}  // namespace quovanta::application

namespace quovanta::application::registry {

// True when `id` is registered and its permissions hold `permission` byte
// for byte; false for an unknown id.
std::expected<bool, std::string> has_permission(const ApplicationPackageRegistry& registry, std::string_view id,
                                                std::string_view permission);
std::expected<std::string, std::string> application_name(const ApplicationPackageRegistry& registry,
                                                         std::string_view id);
std::expected<std::filesystem::path, std::string> package_root(const ApplicationPackageRegistry& registry,
                                                               std::string_view id);
std::expected<std::filesystem::path, std::string> main_directory(const ApplicationPackageRegistry& registry,
                                                                 std::string_view id);
// The SDK's base folder for relative paths: the main folder.
std::expected<std::filesystem::path, std::string> package_folder(const ApplicationPackageRegistry& registry,
                                                                 std::string_view id);

// The refusal of a command whose application lacks the permission.
std::string missing_permission_message(std::string_view id, std::string_view permission);

}  // namespace quovanta::application::registry
