// zezuz-cmd as its own process against host-sim: what it says and the status
// it ends with when the command line is wrong, when the host does not answer
// in time and when the host's certificate is refused.

#include "base/testing/build_path.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using hostsim::testing::HostSim;

struct CmdRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string cmd_text_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program with `arguments` (no quoting needed: the tests' words have no
// blanks but the command's, which is passed quoted).
CmdRun run_cmd(const std::vector<std::string>& arguments) {
    char pattern[] = "/tmp/zezuz-cmd-XXXXXX";
    if (!::mkdtemp(pattern)) return {};
    const std::filesystem::path folder = pattern;
    std::string line = "ZEZUZ_PASSWORD=Secret1 ZEZUZ_HOST= ZEZUZ_USER= ZEZUZ_TLS= ZEZUZ_TLS_CA= '" +
                       base::testing::build_path(ZEZUZ_CMD_BINARY) + "'";
    for (const auto& argument : arguments) line += " '" + argument + "'";
    line += " </dev/null >'" + (folder / "out").string() + "' 2>'" + (folder / "err").string() + "'";
    const int raw = std::system(line.c_str());
    CmdRun result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, cmd_text_of(folder / "out"), cmd_text_of(folder / "err")};
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return result;
}

TEST(ZezuzCmd, UsageErrorsEndWithStatusOneAndHelpWithZero) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string said;  // a piece of standard output or error
    } cases[] = {
        {"help", {"--help"}, 0, "--command-timeout"},
        {"nothing given", {}, 1, "--host is required"},
        {"unknown option", {"--host", "h", "--user", "u", "--bogus", "CMD"}, 1, "--bogus"},
        {"time-out out of range", {"--host", "h", "--user", "u", "--command-timeout", "0", "CMD"}, 1, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = run_cmd(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
    }
}

TEST(ZezuzCmd, ACommandWithoutReplyIsReportedAsATimeOut) {
    auto sim = HostSim::start({.password_level = 2,
                               .tls = hostsim::testing::TlsIdentity::None,
                               .faults = {{.name = "hang", .server = "command", .request = "run-command"}}});
    ASSERT_TRUE(sim) << sim.error();
    const auto run = run_cmd({"--host", "127.0.0.1", "--user", "TESTUSER", "--signon-port",
                              std::to_string((*sim)->port("signon")), "--command-port",
                              std::to_string((*sim)->port("command")), "--command-timeout", "1", "DSPLIB QGPL"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "error [timeout]: No reply to the command within 1 seconds; its outcome on the host is unknown. Do not "
              "automatically retry.\n");
    EXPECT_EQ(run.err.find("Unable to connect"), std::string::npos);
}

TEST(ZezuzCmd, ARefusedCertificateSaysWhy) {
    auto sim = HostSim::start({.password_level = 2, .tls = hostsim::testing::TlsIdentity::Expired});
    ASSERT_TRUE(sim) << sim.error();
    const auto run = run_cmd({"--host", "localhost", "--user", "TESTUSER", "--tls", "--tls-ca",
                              (*sim)->ca_bundle().string(), "--signon-port", std::to_string((*sim)->tls_port("signon")),
                              "--command-port", std::to_string((*sim)->tls_port("command")), "DSPLIB QGPL"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("error [connection]: The certificate of localhost was refused: it has expired.\n"))
        << run.err;
}

}  // namespace
