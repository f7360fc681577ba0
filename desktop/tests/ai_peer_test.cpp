// kestrune as its peers meet it: desktop/tests/python/kestrune_peer_check.py
// starts the packaged kestrune, plays its supervisor and the relay of agent
// pages on its standard streams, and plays every session's app server
// through desktop/tests/python/kestrune_app_server.py (started by kestrune
// as CODEX_APP_SERVER_BIN), which hands the script every line kestrune
// writes and writes what the script says: the JSON-RPC exchange, approvals
// and elicitations, app servers that misbehave, several pages at once, the
// session folder's files read with tomllib. Then the same app server behind
// the supervisor's packages, with the script as agent pages on the
// environment manager's /agent (RFC 6455 frames written in the script).
#include "ai_support.hpp"
#include "program.hpp"
#include "yvo_support.hpp"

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

TEST(KestrunePeers, AgentPagesThroughTheEnvironmentManager) {
    if (std::system((base::testing::python3() + " -c 'import tomllib' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3 with tomllib (3.11 or later) is not installed";
    namespace fs = std::filesystem;
    TempDir scratch, run_dir;
    fs::permissions(run_dir.path(), fs::perms::owner_all);
    const unsigned short port = unused_listen_port();
    ASSERT_NE(port, 0);
    const std::string origin = "https://webapp.example:8443";
    const fs::path root = scratch.path();
    fs::create_directories(root / "home");
    // The app server the script writes and listens for (its own world's
    // paths, kestrune_peer_check.py `world`).
    Program harness(base::testing::build_path(HARNESS_BINARY), {"--resource-dir", ai_resource_dir()},
                    {{"XDG_DATA_HOME", (root / "data").string()},
                     {"HOME", (root / "home").string()},
                     {"CODEX_APP_SERVER_BIN", (root / "bin/codex-app-server").string()},
                     {"KESTRUNE_PEER_SOCKET", (root / "app.sock").string()},
                     {"KESTRUNE_LOG", "info"},
                     {"PATH", "/usr/bin:/bin"},
                     {"XDG_RUNTIME_DIR", run_dir.path().string()},
                     {"YVO_BIND_ADDRESS", "127.0.0.1:" + std::to_string(port)},
                     {"YVO_ALLOWED_ORIGINS", origin},
                     {"YVO_OPENER", opener_stub()}});
    const std::vector<std::string> lines = harness.lines_until_started();
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), R"({"kind":"running"})") << harness.errors();
    const std::string token_text = read_file(run_dir.path() / "voduzo/yvo-access-token");
    const std::string token = token_text.substr(0, token_text.find('\n'));
    Program check(base::testing::python3(),
                  {source_dir() + "/desktop/tests/python/kestrune_peer_check.py", "--kestrune", ai_package_dir() + "/kestrune", "--package",
                   ai_package_dir(), "--scratch", root.string(), "--yvo-port", std::to_string(port), "--token", token, "--origin", origin,
                   "--origin-folder", "webapp_example_8443"},
                  {});
    std::vector<std::string> failures;
    std::string summary;
    // The harness's own output is read on the way, so that it never waits
    // on a full pipe; the bound only guards against a hang.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (summary.find(" passed, ") == std::string::npos && std::chrono::steady_clock::now() < guard) {
        while (harness.line(std::chrono::milliseconds(0))) {
        }
        auto line = check.line(std::chrono::milliseconds(50));
        if (!line) continue;
        if (line->starts_with("FAIL ")) failures.push_back(*line);
        else summary = *line;
    }
    EXPECT_EQ(check.exit_code(), 0) << check.errors();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_TRUE(summary.ends_with(" passed, 0 failed")) << summary << check.errors();
    EXPECT_EQ(stop_harness(harness), kTwoPackageStop);
    EXPECT_EQ(harness.exit_code(), 0);
    for (const std::string& secret : {token, std::string("sk-peer-check-5f1e2d3c4b5a69788796a5b4")})
        EXPECT_EQ(harness.errors().find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace ai_peer_test
