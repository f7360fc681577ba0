// The application roots and the desktop client's launch from them: the
// roots from the executable's place and the per-user folder, and a client
// stand-in that records how it was started (its arguments, its session, its
// standard streams).

#include "package_fixture.hpp"

#include "desktop/src/packages/application/roots.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace discovery = quovanta::application::discovery;
using Paths = std::vector<fs::path>;
using PathOrError = std::expected<fs::path, std::string>;

// The installation root is the folder `applications` beside the executable: /opt/quovanta/quovanta
// gives /opt/quovanta/applications. When the executable lies in the user's own Quovanta folder,
// both roots are the same path and it is listed once.
TEST(ApplicationRoots, InstallationRootFirstAndTheLocalOneUnlessTheSame) {
    EXPECT_EQ(discovery::application_roots(PathOrError("/opt/quovanta/quovanta"),
                                           PathOrError("/home/u/.local/share/Quovanta/applications")),
              (Paths{"/opt/quovanta/applications", "/home/u/.local/share/Quovanta/applications"}));
    EXPECT_EQ(discovery::application_roots(PathOrError("/home/u/.local/share/Quovanta/quovanta"),
                                           PathOrError("/home/u/.local/share/Quovanta/applications")),
              (Paths{"/home/u/.local/share/Quovanta/applications"}));
    // A failure to find the executable gets a prefix, while the error for the local folder in the
    // next check is passed on as it came.
    EXPECT_EQ(discovery::application_roots(std::unexpected(std::string("gone")), PathOrError("/x")),
              std::unexpected(std::string("could not resolve the Quovanta executable: gone")));
    EXPECT_EQ(discovery::application_roots(PathOrError("/opt/q"), std::unexpected(std::string("no folder"))),
              std::unexpected(std::string("no folder")));
    // A bare file name has an empty parent path, so there is no folder to put `applications` in.
    EXPECT_EQ(discovery::application_roots(PathOrError("quovanta"), PathOrError("/x")),
              std::unexpected(std::string("the Quovanta executable has no parent directory")));

    quovanta_test::ScopedEnv data("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(quovanta::application::local_applications_dir(), fs::path("/data/home/Quovanta/applications"));
    // A relative XDG_DATA_HOME does not count, and with HOME unset as well no source is left. Both
    // overrides are needed to reach the error.
    quovanta_test::ScopedEnv relative("XDG_DATA_HOME", "relative");
    quovanta_test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(quovanta::application::local_applications_dir(),
              std::unexpected(std::string("the operating system did not provide a local application data directory")));
}

// Runs through the launch in order: nothing installed, a client that starts, a folder others can
// write to, and a client that cannot be started.
TEST(ApplicationRoots, TheClientStartsDetachedFromTheDiscoveredPlatformPackage) {
    quovanta_test::PackageTree tree;
    const fs::path record = tree / "record";
    // The streams are read before the braces, because inside them standard output already points
    // to the record. The sixth field of /proc/$$/stat is the session id. The record is written
    // under another name and then moved, so once the test sees it, it is complete.
    const std::string client_script =
        "#!/bin/sh\n"
        "streams=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"\n"
        "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
        "  echo \"$streams\"; echo \"sid $(cut -d' ' -f6 /proc/$$/stat)\"; } > '" +
        record.string() +
        ".tmp'\n"
        "mv '" +
        record.string() + ".tmp' '" + record.string() + "'\n";
    // The test needs at least two names, as the first becomes a folder and the last the script.
    const auto names = quovanta_lib::platform_client_candidates();
    // The errors below are compared as plain text with paths built from this one, so it is
    // resolved first and holds no links.
    const fs::path package = fs::canonical(tree.folder("local/dev.quovanta.platforms"));
    // A folder in place of a candidate is passed over; the later name is found.
    fs::create_directories(package / "bin" / names.front());
    tree.file("local/dev.quovanta.platforms/bin/" + names.back(), client_script);
    ::chmod((package / "bin" / names.back()).c_str(), 0755);
    quovanta::application::ApplicationPackageRegistry registry;
    // Each call replaces the whole registry, so installing the broken package later also removes
    // the working one. ASSERT_TRUE needs a function that returns void, which this lambda does.
    const auto install = [&](const fs::path& root) {
        quovanta::application::RegisteredPackages packages;
        packages["dev.quovanta.platforms"] = {"Platforms", root, root, {"process:run"}};
        ASSERT_TRUE(registry.replace_all(std::move(packages)));
    };

    EXPECT_EQ(quovanta_lib::launch_platform_client(registry, "s", "t"),
              std::unexpected(std::string("the Platform application is not installed")));
    install(package);
    // Success means the client was started, not that it has finished, hence the wait for the
    // record. The quotes and spaces in the title show that it arrives as one argument, untouched
    // by a shell.
    ASSERT_TRUE(quovanta_lib::launch_platform_client(registry, "http://127.0.0.1:4875", "My \"quoted\" title"));
    ASSERT_TRUE(quovanta_test::eventually_blocking([&] { return fs::exists(record); }));
    const std::string text = quovanta_test::read_file(record);
    // The [1.1.24] after [-r] is the current version, so this text changes with it.
    EXPECT_TRUE(
        text.starts_with("[-s]\n[http://127.0.0.1:4875]\n[-t]\n[My \"quoted\" title]\n[-r]\n[1.1.24]\n[-m]\n"
                         "/dev/null /dev/null /dev/null\n"))
        << text;
    // Detached: not in the desktop's session (nor its process group).
    EXPECT_EQ(text.find("sid " + std::to_string(::getsid(0)) + "\n"), std::string::npos) << text;

    // A folder on the way that others may write to: not run.
    ::chmod((package / "bin").c_str(), 0777);
    // The message names the folder at fault, not the client inside it.
    EXPECT_EQ(quovanta_lib::launch_platform_client(registry, "s", "t"),
              std::unexpected((package / "bin").string() + ": writable by other users"));
    ::chmod((package / "bin").c_str(), 0755);

    const fs::path broken = fs::canonical(tree.folder("broken/dev.quovanta.platforms"));
    fs::create_directories(broken / "bin");
    // Without the execute bit the file is still picked as the client, but starting it fails. That
    // failure has to come back to the caller even though the client runs detached.
    quovanta_test::write_file(broken / "bin" / names.front(), "not a program");
    ::chmod((broken / "bin" / names.front()).c_str(), 0644);
    install(broken);
    auto failed = quovanta_lib::launch_platform_client(registry, "s", "t");
    ASSERT_FALSE(failed);
    // Checked only up to the colon; the system's reason after it is left open.
    EXPECT_TRUE(failed.error().starts_with("could not start " + (broken / "bin" / names.front()).string() + ": "))
        << failed.error();
}

}  // namespace
