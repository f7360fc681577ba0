// The command capture of the host, run in-process against a host state: job
// environment variables, the QSH shell's quoting, expansion and redirections,
// `system` running a CL command of the same job, and CHGATR's CCSID tag.

#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/control/control.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/state/seed.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Gives each test an in-memory state database, a temporary directory that stands for the root of
// the host's file system, and one job that run() passes its commands to. Variables added by one
// run() are there for the next because they stay on that job. A path such as /tmp/out.txt in a
// command is the file tmp/out.txt under root_, which slurp() reads back.
class QshCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side apart; tests within one
        // process share the name, so TearDown has to empty it for the next one.
        root_ = fs::path(::testing::TempDir()) / ("qsh-ifs-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "tmp");
        hostsim::config::Config config;
        auto state = hostsim::state::State::open(":memory:");
        ASSERT_TRUE(state);
        ASSERT_TRUE(hostsim::state::seed(**state, config));
        (*state)->set_ifs_root(root_);
        host_ = std::make_unique<hostsim::Host>(io_, config, std::move(*state));
        job_ = host_->jobs.start("TESTUSER");
        // Differs from the 1208 that some scripts export, so the bytes of an output file show
        // which of the two CCSIDs was used.
        job_->ccsid = 277;
        host_->state->create_library(job_->qtemp_key(), "");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The ids of the messages, the failing one last.
    std::pair<bool, std::string> run(const std::string& text) {
        auto outcome = hostsim::cl::run_command(*host_, *job_, text);
        std::string ids;
        // Joined in order with single blanks, so comparing with one id also proves that no other
        // message came.
        for (const auto& m : outcome.messages) ids += (ids.empty() ? "" : " ") + m.id;
        return {outcome.ok, ids};
    }
    std::string slurp(const std::string& name) {
        // Binary, as the content may be EBCDIC. A file that was not written reads as an empty
        // string and shows up as a mismatch in the caller's comparison.
        std::ifstream in(root_ / "tmp" / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Declared before host_, which is built on it, so that it is destroyed after the host.
    boost::asio::io_context io_;
    fs::path root_;
    std::unique_ptr<hostsim::Host> host_;
    std::shared_ptr<hostsim::state::Job> job_;
};

TEST_F(QshCapture, JobVariablesKeepTheirCaseAndRefuseDuplicates) {
    // The steps build on each other: the second add fails because the first made Cmd_ab, CMD_AB
    // counts as a separate variable, and its second removal finds nothing.
    const std::pair<const char*, std::pair<bool, std::string>> steps[] = {
        {"ADDENVVAR ENVVAR(Cmd_ab) VALUE('SNDPGMMSG MSG(''it''''s'')') LEVEL(*JOB) REPLACE(*NO)", {true, "CPCA980"}},
        {"ADDENVVAR ENVVAR(Cmd_ab) VALUE('x') LEVEL(*JOB) REPLACE(*NO)", {false, "CPFA980"}},
        {"ADDENVVAR ENVVAR(CMD_AB) VALUE('y') LEVEL(*JOB)", {true, "CPCA980"}},
        {"ADDENVVAR ENVVAR(X) VALUE('y') LEVEL(*SYS)", {false, "CPFA982"}},
        {"RMVENVVAR ENVVAR(CMD_AB) LEVEL(*JOB)", {true, "CPCA981"}},
        {"RMVENVVAR ENVVAR(CMD_AB) LEVEL(*JOB)", {false, "CPFA981"}},
    };
    for (const auto& [command, expected] : steps) EXPECT_EQ(run(command), expected) << command;
    // CL halves the doubled quotes once: ''it''''s'' is stored as 'it''s'. The value also shows
    // that the refused add and the removal of CMD_AB left Cmd_ab alone.
    EXPECT_EQ(job_->environment.at("Cmd_ab"), "SNDPGMMSG MSG('it''s')");
}

TEST_F(QshCapture, TheWrapperWritesOutputAndStatusFilesWithTheUmaskAndInUtf8) {
    ASSERT_TRUE(run("ADDENVVAR ENVVAR(Cmd_1) VALUE('NOSUCHCMD') LEVEL(*JOB)").first);
    ASSERT_TRUE(
        run("ADDENVVAR ENVVAR(Cmd_2) VALUE('CHGATR OBJ(''/tmp/none'') ATR(*CCSID) VALUE(1208)') LEVEL(*JOB)").first);
    struct Case {
        const char* variable;
        const char* output;
        const char* status;
    };
    const Case cases[] = {
        {"Cmd_1", "CPD0030: Command NOSUCHCMD in library *LIBL not found.\nCPF0006: Errors occurred in command.\n",
         "255\n"},
        {"Cmd_2", "CPFA0A9: Object not found.  Object is /tmp/none.\nCPFB414: Attribute not changed.\n", "255\n"},
    };
    for (const auto& c : cases) {
        // The command travels in a variable, so the script needs no further level of quotes for
        // it. 2>&1 follows the redirection to send both streams to the file, and rc=$? comes
        // directly after system because the next command would replace the status.
        const std::string script = std::string("QSH CMD('umask 077; export -s QIBM_CCSID=1208; system -i \"$") +
                                   c.variable +
                                   "\" > /tmp/out.txt 2>&1; rc=$?; printf \"%d\\n\" $rc > /tmp/status.txt')";
        // QSH itself completes normally although the command inside failed; that failure shows
        // only in the status file.
        EXPECT_EQ(run(script), (std::pair<bool, std::string>{true, "QSH0005"})) << c.variable;
        EXPECT_EQ(slurp("out.txt"), c.output) << c.variable;
        EXPECT_EQ(slurp("status.txt"), c.status) << c.variable;
        struct stat st {};
        ASSERT_EQ(::stat((root_ / "tmp/out.txt").c_str(), &st), 0);
        // A new file asks for 0666, and umask 077 leaves 0600.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A umask applies only when a file is created, so the next case must start without these
        // files.
        fs::remove(root_ / "tmp/out.txt");
        fs::remove(root_ / "tmp/status.txt");
    }

    // Quoting, expansion and appending; without QIBM_CCSID the job's CCSID.
    EXPECT_TRUE(
        run("QSH CMD('a=\"x y\"; echo ''$a'' \"$a\" ${a}z \\$a >> /tmp/echo.txt; echo two >> /tmp/echo.txt')").first);
    // Single quotes keep $a, double quotes give x y, the unquoted ${a}z splits into x and yz, and
    // \$a stays literal. The second echo appends its line.
    auto expected = hostsim::wire::encode("$a x y x yz $a\ntwo\n", 277);
    ASSERT_TRUE(expected);
    EXPECT_EQ(slurp("echo.txt"), std::string(expected->begin(), expected->end()));
}

// The Morvane compiler compiles a stream file and prints its listing, which a
// capture sees through QSH `system`, whether the compile succeeds or fails.
TEST_F(QshCapture, TheStreamFileCompilerPrintsItsListing) {
    host_->state->create_library("DEMO", "");
    std::ofstream(root_ / "tmp/app.mrv") << "module app\r\nlet total = amount * 2\nshow total\n";
    ASSERT_TRUE(run("ADDENVVAR ENVVAR(Cmd_c) VALUE('CRTMRVPGM PGM(DEMO/APP) SRCSTMF(''/tmp/app.mrv'')') LEVEL(*JOB)")
                    .first);
    struct Case {
        const char* script;
        const char* output;
        bool created;
    };
    const Case cases[] = {
        {R"({"compileScript": {"command": "CRTMRVPGM", "diagnostics": [
             {"id": "MRV3001", "text": "AMOUNT is not defined.", "severity": 30, "match": "amount"},
             {"id": "MRV1002", "text": "SHOW is slow.", "severity": 10, "match": "show"}]}})",
         "/tmp/app.mrv:2:13: error MRV3001: AMOUNT is not defined.\n"
         "/tmp/app.mrv:3:1: warning MRV1002: SHOW is slow.\n"
         "2 diagnostic(s), highest severity 30.\n"
         "MRV0002: Program APP in library DEMO not created.\n",
         false},
        {R"({"compileScript": {"command": "*", "diagnostics": [
             {"id": "MRV0100", "text": "Module APP.", "severity": 0, "match": "module"}]}})",
         "/tmp/app.mrv:1:1: information MRV0100: Module APP.\n"
         "1 diagnostic(s), highest severity 0.\n"
         "MRV0001: Program APP placed in library DEMO.\n",
         true},
    };
    for (const auto& c : cases) {
        // Clears the rules of the previous case, so that only this case's diagnostics can appear
        // in the listing.
        ASSERT_EQ(hostsim::control::handle_line(*host_, R"({"clearCompileScripts": true})"), R"({"ok":true})");
        ASSERT_EQ(hostsim::control::handle_line(*host_, c.script), R"({"ok":true})");
        // Succeeds for the failing compile too, so the result is judged by the listing and by
        // whether the program object exists.
        EXPECT_TRUE(run("QSH CMD('export -s QIBM_CCSID=1208; system \"$Cmd_c\" > /tmp/listing.txt 2>&1')").first);
        EXPECT_EQ(slurp("listing.txt"), c.output);
        EXPECT_EQ(host_->state->object("DEMO", "APP", "*PGM").has_value(), c.created);
        fs::remove(root_ / "tmp/listing.txt");
    }
    ASSERT_EQ(hostsim::control::handle_line(*host_, R"({"clearCompileScripts": true})"), R"({"ok":true})");
    // Run without QSH, so the compiler's own failure and message id come back directly.
    EXPECT_EQ(run("CRTMRVPGM PGM(DEMO/APP) SRCSTMF('/tmp/none.mrv')"), (std::pair<bool, std::string>{false, "CPFA0A9"}));
}

TEST_F(QshCapture, ChgatrTagsAStreamFile) {
    std::ofstream(root_ / "tmp/tagged.txt") << "x";
    EXPECT_EQ(run("CHGATR OBJ('/tmp/tagged.txt') ATR(*CCSID) VALUE(1208)"),
              (std::pair<bool, std::string>{true, "CPCB414"}));
    EXPECT_EQ(run("CHGATR OBJ('/tmp/tagged.txt') ATR(*CCSID) VALUE(99999)").first, false);
    EXPECT_EQ(run("CHGATR OBJ('/tmp/tagged.txt') ATR(*USECOUNT) VALUE(1)").first, false);
    // Asked after both refused changes, so the answer also shows that they left the tag at 1208.
    auto answer = hostsim::control::handle_line(*host_, R"({"streamCcsid": "/tmp/tagged.txt"})");
    EXPECT_NE(answer.find("\"ccsid\":1208"), std::string::npos) << answer;
}

}  // namespace
