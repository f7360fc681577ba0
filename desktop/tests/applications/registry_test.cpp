// The package registry as the SDK's commands meet it: answers before any
// discovery, exact permission names, and a holder that fails under the lock
// poisoning every later operation with its fixed message while the content
// stays whole.

#include "desktop/src/packages/application/registry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace quovanta::application;
namespace fs = std::filesystem;

// The main folder, /apps/mount/dist, differs from the root, so a lookup that mixed them up would
// show. One permission is listed twice, and the name has spaces around it that must come back
// unchanged.
RegisteredPackages one_package() {
    RegisteredPackages packages;
    packages["dev.quovanta.mount"] = {" Mount ", "/apps/mount", "/apps/mount/dist", {"fs:readWrite", "process:run", "fs:readWrite"}};
    return packages;
}

TEST(ApplicationRegistry, LookupsAreExactAndCopies) {
    ApplicationPackageRegistry registry;
    const std::string not_registered(kNotRegistered);
    // An unknown application simply has no permission, which is an answer and not an error; the
    // name and the folder have nothing to answer with and report that it is not registered.
    EXPECT_EQ(registry::has_permission(registry, "dev.quovanta.mount", "fs:readWrite"), false);
    EXPECT_EQ(registry::application_name(registry, "dev.quovanta.mount"), std::unexpected(not_registered));
    EXPECT_EQ(registry::main_directory(registry, "dev.quovanta.mount"), std::unexpected(not_registered));

    ASSERT_TRUE(registry.replace_all(one_package()));
    EXPECT_EQ(registry::has_permission(registry, "dev.quovanta.mount", "fs:readWrite"), true);
    // Neither letter case nor a trailing space is forgiven, in the permission or in the id.
    EXPECT_EQ(registry::has_permission(registry, "dev.quovanta.mount", "fs:ReadWrite"), false);
    EXPECT_EQ(registry::has_permission(registry, "dev.quovanta.mount", "fs:readWrite "), false);
    EXPECT_EQ(registry::has_permission(registry, "DEV.quovanta.mount", "fs:readWrite"), false);
    EXPECT_EQ(registry::application_name(registry, "dev.quovanta.mount"), " Mount ");
    EXPECT_EQ(registry::package_root(registry, "dev.quovanta.mount"), fs::path("/apps/mount"));
    EXPECT_EQ(registry::package_folder(registry, "dev.quovanta.mount"), fs::path("/apps/mount/dist"));
    EXPECT_EQ(registry::missing_permission_message("x", "window:create"), "application x does not have permission window:create");
}

TEST(ApplicationRegistry, AHolderThatFailsPoisonsItForGood) {
    ApplicationPackageRegistry registry;
    ASSERT_TRUE(registry.replace_all(one_package()));
    // The exception passes through with_read_lock to the caller, and the registry stays poisoned
    // after the lock is gone.
    EXPECT_THROW((void)registry.with_read_lock("dev.quovanta.mount",
                                               [](const RegisteredApplicationPackage*) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    const std::string poisoned(kRegistryPoisoned);
    // The same question gave false for an unknown application; here it is an error, so callers
    // must tell the two apart.
    EXPECT_EQ(registry::has_permission(registry, "dev.quovanta.mount", "fs:readWrite"), std::unexpected(poisoned));
    EXPECT_EQ(registry::application_name(registry, "dev.quovanta.mount"), std::unexpected(poisoned));
    // "nobody" was never registered, yet the answer is the poison message: that check comes before
    // the lookup.
    EXPECT_EQ(registry::package_root(registry, "nobody"), std::unexpected(poisoned));
    // Replacing the content does not heal the registry either.
    EXPECT_EQ(registry.replace_all({}), std::unexpected(poisoned));
}

}  // namespace
