// The mount program's trust boundaries as a hostile local user meets them
// (mount/tests/program/python/trust_boundaries_check.py): the runtime
// folder's and the sockets' modes under umask 0, another user's peers, what
// is already where a socket or the runtime folder goes, and the password
// kept out of logs, command lines, environments and left files. The script
// starts its own mounts (the driver that mounts nothing, and a FUSE mount
// where FUSE can mount) of this host-sim.

#include "mount/tests/program/drive_support.hpp"

#include "base/testing/build_path.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "platform/src/fuse/mount.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace program_test {
namespace {

namespace fs = std::filesystem;

TEST(TrustBoundaries, SocketsSecretsAndWhatIsAlreadyThereAsAHostileUserMeetsThem) {
    const auto checker = python_check("json", "trust_boundaries_check.py");
    if (!checker) GTEST_SKIP() << "python3 is not installed";
    // Short: the runtime folders below it must leave room for socket names.
    std::string pattern = "/tmp/vtb-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path scratch = pattern;
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } cleanup{scratch};
    // Passable, so that another user's peer can be let through to the sockets.
    ASSERT_EQ(::chmod(scratch.c_str(), 0711), 0);

    const std::string password = "Tb7pw" + std::to_string(::getpid());
    auto sim = hostsim::testing::HostSim::start(
        {.users = {{"TESTUSER", password}}, .tls = hostsim::testing::TlsIdentity::None});
    ASSERT_TRUE(sim) << sim.error();
    boost::json::object ports;
    for (const char* name : {"signon", "command", "file"}) ports[name] = (*sim)->port(name);
    const bool fuse = static_cast<bool>(platform::fuse::check_driver());

    const auto run = run_script(*checker + " \"$@\"",
                                {{"TRUST_MOUNT", base::testing::build_path(VODUZO_MOUNT_BINARY)},
                                 {"TRUST_FAKE", base::testing::build_path(FAKE_DRIVER_MOUNT_BINARY)},
                                 {"TRUST_FUSE", fuse ? "1" : "0"},
                                 {"TRUST_PORTS", boost::json::serialize(ports)},
                                 {"TRUST_USER", "testuser"},
                                 {"TRUST_PASSWORD", password},
                                 {"TRUST_SCRATCH", scratch.string()}});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace program_test
