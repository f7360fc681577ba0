// The mount program as its own process on a real FUSE mount against host-sim
// whose debugged program was compiled from a member of the drive: an
// independent DAP client (the DAP test support package's DebugClient, in
// node) opens the member on the drive, sets a breakpoint on its path, which
// the debugger maps onto the compiled view by the member's exact text, saves
// an edit of the member through the drive that keeps the breakpoint's line,
// and runs to the breakpoint; the messages it received are checked against
// the protocol's published JSON schema (python jsonschema). Skips where FUSE
// cannot mount or the client tools are missing.

#include "mount/tests/metadata_pipe/pipe_client.hpp"
#include "mount/tests/program/child_process.hpp"
#include "mount/tests/program/program_support.hpp"

#include "platform/src/fuse/mount.hpp"
#include "rudiv/tests/support/host_client.hpp"

#include "base/testing/build_path.hpp"
#include "base/testing/python.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace mounted_debug_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using program_test::Child;
using program_test::remove_drive_folder;
using program_test::run_command;

// DBGLIB/QRPGLESRC(TALLY) on the drive; program DBGLIB/TALLY compiled from it.
json::object tally_host_config() {
    // Statement lines count from 1 into the member's own lines, so the two must be changed
    // together: statement 2 is "  total = 0;" and statement 5 is "  return;", while the dcl-proc
    // and end-proc lines carry none. Run to its end, the program takes TOTAL from 0 to 1 and then
    // to 3.
    return json::parse(R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Programs debugged from the drive",
    "sourceFiles": [{"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "text": "RPG",
      "members": [{"name": "TALLY", "type": "RPGLE", "text": "Tally",
        "lines": ["dcl-proc main;", "  total = 0;", "  total = total + 1;", "  total = total + 2;", "  return;",
                  "end-proc;"]}]}]}],
  "programs": [
    {"library": "DBGLIB", "name": "TALLY", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "TALLY",
       "pcml": "<pcml version=\"6.0\"><program name=\"TALLY\" path=\"/QSYS.LIB/DBGLIB.LIB/TALLY.PGM\"></program></pcml>",
       "views": [{"id": "TALLY.SRC", "kind": "SOURCE", "main": true,
                  "member": {"library": "DBGLIB", "file": "QRPGLESRC", "member": "TALLY"}}],
       "procedures": [{"name": "TALLY", "view": 0, "variables": [{"name": "TOTAL", "type": "INT4", "value": "0"}],
         "statements": [{"line": 2, "assign": "TOTAL", "value": "0"}, {"line": 3, "assign": "TOTAL", "add": 1},
                        {"line": 4, "assign": "TOTAL", "add": 2}, {"line": 5, "return": true}]}]}]}
  ]
})JSON")
        .as_object();
}

// Gives each test its own host, mount process and temporary folder. SetUp leaves the debug
// socket's path and a ready greeting line for the client; the tests themselves speak to the host
// only through host_member.
class MountedDebugDrive : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto available = platform::fuse::check_driver(); !available)
            GTEST_SKIP() << "FUSE cannot mount here: " << available.error()->display();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/voduzo-debug-drive-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        folder_ = pattern;
        // The mount point must exist before the program starts. The run folder becomes the child's
        // XDG_RUNTIME_DIR, which keeps that setting apart from the user's own session.
        fs::create_directory(mount_point());
        fs::create_directory(folder_ / "run");
        auto sim = hostsim::testing::HostSim::start(
            {.password_level = 2, .tls = hostsim::testing::TlsIdentity::None, .extra = tally_host_config()});
        ASSERT_TRUE(sim) << sim.error();
        sim_ = std::move(*sim);
        auto options = program_test::host_sim_options(rudiv::testing::ports_of(*sim_), mount_point().string());
        // The mount ID given here is the number the getDebugInfo request below repeats as eight
        // hex digits: 0x3C4D becomes 00003C4D. Change both together.
        options.insert(options.end(),
                       {"--mount-id", "0x3C4D", "--debugger-hub-port", std::to_string(sim_->port("debughub"))});
        mount_ = Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), std::move(options),
                              {{"ZEZUZ_PASSWORD", "Secret1"}, {"XDG_RUNTIME_DIR", (folder_ / "run").string()}});
        ASSERT_TRUE(mount_);
        // Waiting for this line comes first because the socket paths below are picked out of the
        // same error output.
        if (!mount_->wait_for_error_line("SQL instance ID: ")) {
            const std::string said = mount_->err();
            // Only an exit with status 1 whose output mentions FUSE counts as a machine that
            // cannot mount; any other early end is a test failure.
            if (mount_->wait_exit() == 1 && said.find("FUSE") != std::string::npos)
                GTEST_SKIP() << "FUSE cannot mount here: " << said;
            FAIL() << "the drive was not mounted: " << said;
        }
        command_socket_ = printed("Command socket: ");
        debug_socket_ = printed("Debug socket: ");
        const auto line = metadata_pipe_test::exchange(
            command_socket_, R"({"version":1,"zizirUr":"00003C4D","id":"dbg","type":"getDebugInfo"})"
                             "\n");
        ASSERT_TRUE(line);
        const auto info = json::parse(*line).as_object();
        // Checked before the debug object is read, since at() throws on a missing key and would
        // hide the host's answer.
        ASSERT_EQ(info.at("ok"), true) << *line;
        const auto& debug = info.at("debug").as_object();
        // The two values are pasted in without escaping, and the whole line later stands between
        // single quotes in a shell command, so neither may hold a quote or a backslash.
        greeting_ = R"({"version":2,"zizirUr":")" + std::string(debug.at("zizirUr").as_string()) +
                    R"(","instanceId":")" + std::string(debug.at("instanceId").as_string()) +
                    R"(","mode":"native","retainedStatusVersion":1})";
    }
    void TearDown() override {
        // The mount is null when SetUp returned before starting it. It is stopped while the host
        // still runs, so that a clean stop with status 0 can be expected.
        if (mount_) {
            mount_->write_input("stop\n");
            EXPECT_EQ(mount_->wait_exit(), 0) << mount_->err();
            mount_.reset();
        }
        sim_.reset();
        // An empty folder_ means no folder was made; mount_point() would then be the relative path
        // "drive".
        if (!folder_.empty()) remove_drive_folder(folder_, mount_point());
    }

    std::string printed(std::string_view label) const { return program_test::printed(mount_->err(), label); }
    // The host's records of the member.
    std::vector<std::string> host_member() {
        // A failed control call gives an empty list, on which the test's at(1) throws and so fails
        // the test instead of passing unnoticed.
        auto answer = sim_->control({{"memberRecords", {{"library", "DBGLIB"}, {"file", "QRPGLESRC"}, {"member", "TALLY"}}}});
        std::vector<std::string> lines;
        if (answer)
            for (const auto& record : answer->at("records").as_array())
                lines.emplace_back(record.as_object().at("text").as_string());
        return lines;
    }

    fs::path mount_point() const { return folder_ / "drive"; }

    fs::path folder_;
    // Declared before mount_, so that on destruction the mount goes first and its host after it.
    std::unique_ptr<hostsim::testing::HostSim> sim_;
    std::unique_ptr<Child> mount_;
    std::string command_socket_;
    std::string debug_socket_;
    std::string greeting_;
};

TEST_F(MountedDebugDrive, ABreakpointOnAMembersPathMapsByTextAndSurvivesAnEditThatKeepsItsLine) {
    const fs::path source(base::testing::build_path(QV_SOURCE_DIR));
    const auto modules = source / "tools/node/node_modules";
    // The shell's status is zero only when node was found and ran.
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    if (!fs::exists(modules / "@vscode/debugadapter-testsupport/package.json"))
        GTEST_SKIP() << "the DAP test-support client is not installed in tools/node (npm unavailable when the setup ran)";
    // One import proves both the interpreter and the module.
    if (std::system((base::testing::python3() + " -c 'import jsonschema' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3 with jsonschema is not installed";
    // The file's extension is the member's type in lower case.
    const auto member = mount_point() / "QSYS/DBGLIB/QRPGLESRC/TALLY.rpgle";
    ASSERT_TRUE(fs::exists(member)) << mount_->err();

    // Kept beside the drive, not on it: the client records its messages here and the schema check
    // reads them afterwards.
    const auto messages = (folder_ / "received-mounted.jsonl").string();
    // `timeout` only guards against a hang.
    const auto [client_output, client_status] =
        run_command("timeout 120 node '" + (source / "mount/tests/program/node/dap_client_check.mjs").string() + "' '" +
            modules.string() + "' '" + debug_socket_ + "' '" + greeting_ + "' '" + messages + "' mounted '" +
            member.string() + "' 2>&1");
    // A client killed by the time limit also ends with a nonzero status, so a hang fails here.
    EXPECT_EQ(client_status, 0) << client_output << mount_->err();
    // Catches a client that exits with 0 without reporting its totals. The text is exact enough
    // that "3 passed, 10 failed" does not match.
    EXPECT_NE(client_output.find(" passed, 0 failed"), std::string::npos) << client_output;
    std::cout << "mounted: " << client_output;
    // The client's save reached the host through the drive.
    EXPECT_EQ(host_member().at(1), "  total = 0; // counted from here");

    // Has to follow the client's run, which produces the messages it validates.
    const auto [schema_output, schema_status] = run_command(
        base::testing::python3() + " '" + (source / "mount/tests/program/python/dap_schema_check.py").string() + "' '" +
        (source / "mount/tests/program/data/dap_schema/debugAdapterProtocol.json").string() + "' '" + messages +
        "' 2>&1");
    EXPECT_EQ(schema_status, 0) << schema_output;
    // As with the client, a zero status alone is not enough: the totals must be printed too.
    EXPECT_NE(schema_output.find(" passed, 0 failed"), std::string::npos) << schema_output;
}

}  // namespace
}  // namespace mounted_debug_test
