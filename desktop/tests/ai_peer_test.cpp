// kestrune as its peers meet it: desktop/tests/python/kestrune_peer_check.py
// starts the packaged kestrune, plays its supervisor and the relay of agent
// pages on its standard streams, and plays every session's app server
// through desktop/tests/python/kestrune_app_server.py (started by kestrune
// as CODEX_APP_SERVER_BIN), which hands the script every line kestrune
// writes and writes what the script says: the JSON-RPC exchange, approvals
// and elicitations, app servers that misbehave, several pages at once, the
// session folder's files read with tomllib.
#include "ai_support.hpp"
#include "program.hpp"

#include "base/testing/python.hpp"

namespace ai_peer_test {
namespace {

using namespace quovanta_test;

TEST(KestrunePeers, AnIndependentAppServerPagesAndSupervisor) {
    if (std::system((base::testing::python3() + " -c 'import tomllib' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3 with tomllib (3.11 or later) is not installed";
    TempDir scratch;
    Program check(base::testing::python3(),
                  {source_dir() + "/desktop/tests/python/kestrune_peer_check.py", "--kestrune", ai_package_dir() + "/kestrune", "--package",
                   ai_package_dir(), "--scratch", scratch.path().string()},
                  {});
    std::vector<std::string> failures;
    std::string summary;
    // The script bounds its own waits; this bound only guards against a hang.
    while (auto line = check.line(std::chrono::seconds(120))) {
        if (line->starts_with("FAIL ")) failures.push_back(*line);
        else summary = *line;
    }
    EXPECT_EQ(check.exit_code(), 0) << check.errors();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_TRUE(summary.ends_with(" passed, 0 failed")) << summary << check.errors();
}

}  // namespace
}  // namespace ai_peer_test
