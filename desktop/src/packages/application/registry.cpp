#include "desktop/src/packages/application/registry.hpp"

#include <algorithm>
#include <mutex>

namespace quovanta::application {

std::expected<void, std::string> ApplicationPackageRegistry::with_read_lock(
    std::string_view id, const std::function<void(const RegisteredApplicationPackage*)>& body) const {
    if (poisoned_.load()) return std::unexpected(std::string(kRegistryPoisoned));
    std::shared_lock guard(lock_);
    if (poisoned_.load()) return std::unexpected(std::string(kRegistryPoisoned));
    auto it = packages_.find(std::string(id));
    try {
        body(it == packages_.end() ? nullptr : &it->second);
    } catch (...) {
        poisoned_.store(true);
        throw;
    }
    return {};
}

std::expected<void, std::string> ApplicationPackageRegistry::replace_all(RegisteredPackages packages) {
    if (poisoned_.load()) return std::unexpected(std::string(kRegistryPoisoned));
    std::unique_lock guard(lock_);
    if (poisoned_.load()) return std::unexpected(std::string(kRegistryPoisoned));
    // A swap cannot fail part-way; the old map is destroyed after the lock.
    packages_.swap(packages);
    guard.unlock();
    return {};
}

}  // namespace quovanta::application

namespace quovanta::application::registry {

namespace {

template <class T>
std::expected<T, std::string> lookup(const ApplicationPackageRegistry& registry, std::string_view id,
                                     T (*copy)(const RegisteredApplicationPackage&)) {
    std::optional<T> out;
    auto locked = registry.with_read_lock(id, [&](const RegisteredApplicationPackage* entry) {
        if (entry) out = copy(*entry);
    });
    if (!locked) return std::unexpected(locked.error());
    if (!out) return std::unexpected(std::string(kNotRegistered));
    return std::move(*out);
}

}  // namespace

std::expected<bool, std::string> has_permission(const ApplicationPackageRegistry& registry, std::string_view id,
                                                std::string_view permission) {
    bool held = false;
    auto locked = registry.with_read_lock(id, [&](const RegisteredApplicationPackage* entry) {
        if (!entry) return;
        held = std::any_of(entry->permissions.begin(), entry->permissions.end(),
                           [&](const std::string& p) { return p == permission; });
    });
    if (!locked) return std::unexpected(locked.error());
    return held;
}

std::expected<std::string, std::string> application_name(const ApplicationPackageRegistry& registry,
                                                         std::string_view id) {
    return lookup<std::string>(registry, id, [](const RegisteredApplicationPackage& e) { return e.name; });
}

std::expected<std::filesystem::path, std::string> package_root(const ApplicationPackageRegistry& registry,
                                                               std::string_view id) {
    return lookup<std::filesystem::path>(registry, id, [](const RegisteredApplicationPackage& e) { return e.root; });
}

std::expected<std::filesystem::path, std::string> main_directory(const ApplicationPackageRegistry& registry,
                                                                 std::string_view id) {
    return lookup<std::filesystem::path>(registry, id,
                                         [](const RegisteredApplicationPackage& e) { return e.main_directory; });
}

std::expected<std::filesystem::path, std::string> package_folder(const ApplicationPackageRegistry& registry,
                                                                 std::string_view id) {
    return main_directory(registry, id);
}

std::string missing_permission_message(std::string_view id, std::string_view permission) {
    return "application " + std::string(id) + " does not have permission " + std::string(permission);
}

}  // namespace quovanta::application::registry
