// The mount's SQL and SQL-MCP sockets driven by a client of their own
// (mount/tests/program/python/sql_pipe_peer_check.py, which speaks the
// editor protocol from its description, without this project's client
// code), against the mount program on a real FUSE mount of host-sim: every
// answer compared with what the host holds and what a fresh session reads,
// then peers that misbehave, after each of which the mount still serves the
// others. Skips where FUSE cannot mount.

#include "mount/tests/program/child_process.hpp"
#include "mount/tests/program/drive_support.hpp"
#include "mount/tests/program/program_support.hpp"

#include "base/testing/build_path.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "rudiv/tests/support/host_client.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace program_test {
namespace {

namespace fs = std::filesystem;

TEST(SqlPipePeers, EditorSessionsAnswerPeersAsTheWireSaysAndAgreeWithTheHost) {
    const auto checker = python_check("ctypes", "sql_pipe_peer_check.py");
    if (!checker) GTEST_SKIP() << "python3 is not installed";
    std::string fuse_missing;
    const fs::path folder = drive_folder("/tmp/voduzo-sqlpeers-XXXXXX", {"drive", "run"}, fuse_missing);
    if (!fuse_missing.empty()) GTEST_SKIP() << "FUSE cannot mount here: " << fuse_missing;
    ASSERT_FALSE(folder.empty());
    struct Cleanup {
        fs::path folder;
        ~Cleanup() { remove_drive_folder(folder, folder / "drive"); }
    } cleanup{folder};
    ASSERT_EQ(::chmod((folder / "run").c_str(), 0700), 0);

    auto sim = hostsim::testing::HostSim::start({.tls = hostsim::testing::TlsIdentity::None});
    ASSERT_TRUE(sim) << sim.error();
    auto options = host_sim_options(rudiv::testing::ports_of(**sim), (folder / "drive").string());
    options.insert(options.end(),
                   {"--mount-id", "0xC0DA", "--sql-port", std::to_string((*sim)->port("database"))});
    auto mount = Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), std::move(options),
                              {{"ZEZUZ_PASSWORD", "Secret1"}, {"XDG_RUNTIME_DIR", (folder / "run").string()}});
    ASSERT_TRUE(mount);
    ASSERT_TRUE(mount->wait_for_error_line("SQL instance ID: ")) << mount->err();
    const std::string banner = mount->err();

    const auto run = run_script(*checker + " \"$@\"",
                                {{"PEER_SQL_SOCKET", printed(banner, "SQL socket: ")},
                                 {"PEER_MCP_SOCKET", printed(banner, "SQL-MCP socket: ")},
                                 {"PEER_COMMAND_SOCKET", printed(banner, "Command socket: ")},
                                 {"PEER_INSTANCE", printed(banner, "SQL instance ID: ")},
                                 {"PEER_MOUNT_ID", "0000C0DA"},
                                 {"PEER_HOST_CONTROL", std::to_string((*sim)->control_port())}});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");

    // Still up after all of it; every session it served was cleaned up.
    mount->write_input("stop\n");
    EXPECT_EQ(mount->wait_exit(), 0) << mount->err();
    EXPECT_EQ(mount->err().find("SQL cleanup receipt"), std::string::npos) << mount->err();
}

}  // namespace
}  // namespace program_test
