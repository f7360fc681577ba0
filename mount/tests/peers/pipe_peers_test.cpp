// The mount's command, metadata and debug sockets driven by a client of
// their own (mount/tests/program/python/pipe_peers_check.py, which speaks
// the wire as the editor tools and the desktop's command runner do, without
// this project's client code), against the mount program on a real FUSE
// mount of host-sim: every answer compared with what the drive shows and
// what the host holds, then peers that misbehave, after each of which the
// mount still serves the others. Skips where FUSE cannot mount.

#include "mount/tests/program/child_process.hpp"
#include "mount/tests/program/drive_support.hpp"
#include "mount/tests/program/program_support.hpp"

#include "base/testing/build_path.hpp"
#include "base/testing/python.hpp"
#include "base/testing/read_file.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "rudiv/tests/support/host_client.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace program_test {
namespace {

namespace fs = std::filesystem;

std::string data_file(const std::string& name) {
    return (fs::path(base::testing::build_path(QV_SOURCE_DIR)) / "mount/tests/program/data" / name).string();
}

// The text after `label` up to the end of its line in `text`.
std::string printed_after(const std::string& text, std::string_view label) {
    const auto at = text.find(label);
    if (at == std::string::npos) return {};
    const auto from = at + label.size();
    return text.substr(from, text.find('\n', from) - from);
}

// The mount program with its diagnostic log (-v) kept in `log`, apart from
// what it says on standard error (the banner, the stop), which reaches the
// test as before. A log line is taken out of the stream where it starts, so
// that one written between the pieces of a banner line leaves that line
// whole; the filter drains the log as it comes, so the program never waits
// for the test to read it.
std::unique_ptr<Child> start_logged_mount(std::vector<std::string> options, const fs::path& log,
                                          std::map<std::string, std::string> variables) {
    static constexpr std::string_view kSplit = R"(import re, sys
start = re.compile(rb"\d{4}-\d\d-\d\dT[\d:.]+Z +(TRACE|DEBUG|INFO|WARN|ERROR) ")
with open(sys.argv[1], "ab") as log:
    for line in sys.stdin.buffer:
        log.write(line)
        found = start.search(line)
        sys.stderr.buffer.write(line[:found.start()] if found else line)
        sys.stderr.buffer.flush()
)";
    variables.insert({{"QV_LOG_SPLIT", std::string(kSplit)}, {"QV_DRIVE_LOG", log.string()},
                      {"QV_PYTHON", base::testing::python3()}});
    options.insert(options.begin(), {"-c", R"(exec "$@" 2> >(exec "$QV_PYTHON" -u -c "$QV_LOG_SPLIT" "$QV_DRIVE_LOG" >&2))",
                                      "drive", base::testing::build_path(VODUZO_MOUNT_BINARY), "-v"});
    return Child::start("/bin/bash", std::move(options), variables);
}

// The end of the drive's log, for a failure's message.
std::string log_end(const fs::path& log) {
    constexpr std::size_t kShown = 256 * 1024;
    const std::string text = base::testing::read_file(log);
    return "\n--- the drive's log" + std::string(text.size() > kShown ? ", its end" : "") + " ---\n" +
           text.substr(text.size() > kShown ? text.size() - kShown : 0);
}

TEST(PipePeers, CommandMetadataAndDebugSocketsAnswerPeersAsTheWireSays) {
    const auto checker = python_check("ctypes", "pipe_peers_check.py");
    if (!checker) GTEST_SKIP() << "python3 is not installed";
    std::string fuse_missing;
    const fs::path folder = drive_folder("/tmp/voduzo-peers-XXXXXX", {"drive", "drive2", "run"}, fuse_missing);
    if (!fuse_missing.empty()) GTEST_SKIP() << "FUSE cannot mount here: " << fuse_missing;
    ASSERT_FALSE(folder.empty());
    struct Cleanup {
        fs::path folder;
        ~Cleanup() { remove_drive_folder(folder, folder / "drive"); }
    } cleanup{folder};
    ASSERT_EQ(::chmod((folder / "run").c_str(), 0700), 0);

    std::ifstream host_file(data_file("pipe_peers_host.json"));
    std::stringstream host_text;
    host_text << host_file.rdbuf();
    // The located compiles read the compiler's events in the job CCSID 277.
    auto sim = hostsim::testing::HostSim::start({.job_ccsid = 277,
                                                 .tls = hostsim::testing::TlsIdentity::None,
                                                 .extra = boost::json::parse(host_text.str()).as_object()});
    ASSERT_TRUE(sim) << sim.error();
    const auto ports = rudiv::testing::ports_of(**sim);

    const std::string environment =
        R"({"title":"Peers","currentLibrary":"PEERLIB","libraryList":["PEERLIB","QGPL"],"variables":{"tools":"TOOLLIB"}})";
    auto options = host_sim_options(ports, (folder / "drive").string());
    options.insert(options.end(),
                   {"--mount-id", "0xC0DE", "--commands-config", data_file("pipe_peers_commands.json")});
    const fs::path log = folder / "drive.log";
    auto mount = start_logged_mount(std::move(options), log,
                                    {{"ZEZUZ_PASSWORD", "Secret1"},
                                     {"XDG_RUNTIME_DIR", (folder / "run").string()},
                                     {"VODUZO_COMMAND_ENVIRONMENT", environment}});
    ASSERT_TRUE(mount);
    // The pipe services are printed after the banner, the SQL pipe's last.
    ASSERT_TRUE(mount->wait_for_error_line("SQL instance ID: ")) << mount->err();
    const std::string banner = mount->err();
    // A second mount of the same host whose drive shows two mount folders
    // (the driver that mounts nothing: its sockets are what is looked at).
    auto folders = host_sim_options(ports, (folder / "drive2").string());
    folders.insert(folders.end(), {"--mount-id", "0xC0DF", "--commands-config", data_file("pipe_peers_commands.json"),
                                   "--paths", R"([{"path":"/QSYS/PEERLIB","mountAt":"/lib"},)"
                                              R"({"path":"/peer","mountAt":"/work","readOnly":true}])"});
    auto second = Child::start(base::testing::build_path(FAKE_DRIVER_MOUNT_BINARY), std::move(folders),
                               {{"ZEZUZ_PASSWORD", "Secret1"}, {"XDG_RUNTIME_DIR", (folder / "run").string()}});
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->wait_for_error_line("SQL instance ID: ")) << second->err();

    const auto run = run_script(*checker + " \"$@\"",
                                {{"PEER_COMMAND_SOCKET", printed_after(banner, "Command socket: ")},
                                 {"PEER_METADATA_SOCKET", printed_after(banner, "Metadata socket: ")},
                                 {"PEER_DEBUG_SOCKET", printed_after(banner, "Debug socket: ")},
                                 {"PEER_DEBUG_INSTANCE", printed_after(banner, "Debug instance ID: ")},
                                 {"PEER_MOUNT_ID", "0000C0DE"},
                                 {"PEER_MOUNT_POINT", (folder / "drive").string()},
                                 {"PEER_HOST_IFS", ((*sim)->dir() / "ifs").string()},
                                 {"PEER_HOST_CONTROL", std::to_string((*sim)->control_port())},
                                 {"PEER_HOST_CONFIG", data_file("pipe_peers_host.json")},
                                 {"PEER_COMMANDS", data_file("pipe_peers_commands.json")},
                                 {"PEER_ENVIRONMENT", environment},
                                 {"PEER_FOLDERS_COMMAND_SOCKET", printed_after(second->err(), "Command socket: ")},
                                 {"PEER_FOLDERS_METADATA_SOCKET", printed_after(second->err(), "Metadata socket: ")}});
    EXPECT_EQ(run.status, 0) << run.out << run.err << log_end(log);
    EXPECT_EQ(run.err, "");

    second->write_input("stop\n");
    EXPECT_EQ(second->wait_exit(), 0) << second->err();
    // Still up after all of it, and it ends as asked: the debug connections
    // refused above ended with their errors, which the stop reports as
    // sessions whose cleanup is not known to be complete.
    mount->write_input("stop\n");
    EXPECT_EQ(mount->wait_exit(), 1) << mount->err() << log_end(log);
    EXPECT_NE(mount->err().find("Stopping mount...\nError: Debug listener or session cleanup failed\n"),
              std::string::npos)
        << mount->err();
}

}  // namespace
}  // namespace program_test
