/*
 * Holds the installed application packages behind a shared lock and answers questions about a
 * single id. Lookups run a callback under the read lock and copy a field out, so no pointer into
 * the map outlives the lock. Before answering, they stat the manifest again and compare it with
 * the stored stamp, so a package altered on disk is refused instead of served from old data. An
 * exception thrown by a callback sets a flag that makes later reads and replacements return an
 * error.
 */
#include "desktop/src/packages/application/registry.hpp"

#include <algorithm>
#include <mutex>

namespace quovanta::application {

// Keeps the path beside the file's identity so that unchanged() can stat the same name again
// later. stat follows symbolic links, so the stamp describes the file a link leads to.
std::optional<ManifestStamp> stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return ManifestStamp{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// The entry passed to `body` is valid only until `body` returns, because replace_all may swap the
// map once the lock is free. `body` must not call replace_all on the same registry, since that
// would wait for the read lock it holds itself.
std::expected<void, std::string> ApplicationPackageRegistry::with_read_lock(
    std::string_view id, const std::function<void(const RegisteredApplicationPackage*)>& body) const {
    if (poisoned_.load()) return std::unexpected(std::string(kRegistryPoisoned));
    std::shared_lock guard(lock_);
    // Tested again because a callback may have thrown while this thread waited for the lock.
    if (poisoned_.load()) return std::unexpected(std::string(kRegistryPoisoned));
    auto it = packages_.find(std::string(id));
    try {
        body(it == packages_.end() ? nullptr : &it->second);
    } catch (...) {
        // Set while the guard is still held, so a writer waiting for the lock sees the flag as
        // soon as it gets in. The exception still reaches the caller.
        poisoned_.store(true);
        throw;
    }
    return {};
}

std::expected<void, std::string> ApplicationPackageRegistry::replace_all(RegisteredPackages packages) {
    if (poisoned_.load()) return std::unexpected(std::string(kRegistryPoisoned));
    std::unique_lock guard(lock_);
    // A refusal here leaves the current map untouched and drops the new one.
    if (poisoned_.load()) return std::unexpected(std::string(kRegistryPoisoned));
    // A swap cannot fail part-way; the old map is destroyed after the lock.
    packages_.swap(packages);
    guard.unlock();
    return {};
}

}  // namespace quovanta::application

namespace quovanta::application::registry {

namespace {

// The manifest is still the one discovery read (or the entry has none).
bool unchanged(const RegisteredApplicationPackage& entry) {
    if (!entry.manifest) return true;
    const auto now = stamp_of(entry.manifest->path);
    const auto& then = *entry.manifest;
    // Device and inode reveal a file put in place under the same name, size and time one rewritten
    // in place. A manifest that can no longer be looked at counts as changed.
    return now && now->device == then.device && now->inode == then.inode && now->size == then.size &&
           now->modified.tv_sec == then.modified.tv_sec && now->modified.tv_nsec == then.modified.tv_nsec;
}

// T can't be deduced from a lambda, so callers name it, and their lambdas must capture nothing to
// convert to the function pointer. The stamp test and the copy share one hold of the lock, so both
// concern the same entry.
template <class T>
std::expected<T, std::string> lookup(const ApplicationPackageRegistry& registry, std::string_view id,
                                     T (*copy)(const RegisteredApplicationPackage&)) {
    std::optional<T> out;
    bool changed = false;
    auto locked = registry.with_read_lock(id, [&](const RegisteredApplicationPackage* entry) {
        if (!entry) return;
        if (!unchanged(*entry)) changed = true;
        else out = copy(*entry);
    });
    if (!locked) return std::unexpected(locked.error());
    if (changed) return std::unexpected(std::string(kChangedOnDisk));
    if (!out) return std::unexpected(std::string(kNotRegistered));
    return std::move(*out);
}

}  // namespace

// Only a poisoned registry gives an error; an unknown id or a changed manifest gives false.
// Callers must test the value as well as the result, since a result holding false still converts
// to true.
std::expected<bool, std::string> has_permission(const ApplicationPackageRegistry& registry, std::string_view id,
                                                std::string_view permission) {
    bool held = false;
    // A package replaced on disk keeps none of its old permissions.
    auto locked = registry.with_read_lock(id, [&](const RegisteredApplicationPackage* entry) {
        if (!entry || !unchanged(*entry)) return;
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
