// The environment manager as its peers and a hostile local page meet it:
// desktop/tests/python/yvo_peer_check.py, a client of its own (Python's
// http.client and raw sockets, WebSocket frames written from RFC 6455, curl),
// against the server on a clock this test moves when the script asks (its
// slow clients), as its own process; then desktop/tests/node/
// yvo_ws_peer_check.mjs, the ws package's client as a page uses it.
#include "program.hpp"
#include "yvo_support.hpp"

#include "base/testing/python.hpp"

namespace yvo_peer_test {
namespace {

using namespace quovanta_test;
namespace fs = std::filesystem;
namespace server = quovanta::yvo::server;

TEST(YvoPeers, IndependentClientsAndAHostileLocalPage) {
    if (std::system((base::testing::python3() + " --version >/dev/null 2>&1").c_str()) != 0 ||
        std::system("curl --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 or curl is not installed";
    base::async::ManualClock clock;
    TempDir data, scratch;
    server::Config config;
    config.clock = &clock;
    config.data_dir = data.path().string();
    auto yvo = YvoServer::start(config);
    ASSERT_TRUE(yvo);
    const fs::path artifacts = data.path() / "ai/session-1/.codex/artifacts";
    Program check(base::testing::python3(),
                  {source_dir() + "/desktop/tests/python/yvo_peer_check.py", "--port", std::to_string(yvo->port()), "--token",
                   kToken, "--origin", kAllowedOrigin, "--artifacts", artifacts.string(), "--scratch", scratch.path().string(),
                   "--clock"},
                  {});
    std::vector<std::string> failures;
    std::string summary;
    while (auto line = check.line(std::chrono::seconds(60))) {
        if (line->starts_with("advance ")) {
            // A slow client waits on the server's clock: move it once the
            // connection's budget is asleep on it.
            const bool moved = run(advance_when_asleep(clock, std::chrono::seconds(std::stoi(line->substr(8)))));
            check.send(moved ? "advanced\n" : "stuck\n");
        } else if (line->starts_with("FAIL ")) {
            failures.push_back(*line);
        } else {
            summary = *line;
        }
    }
    EXPECT_EQ(check.exit_code(), 0) << check.errors();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_TRUE(summary.ends_with(" passed, 0 failed")) << summary << check.errors();

    const fs::path modules = fs::path(source_dir()) / "tools/node/node_modules";
    if (std::system("node --version >/dev/null 2>&1") == 0 && fs::exists(modules / "ws")) {
        std::string command = "node";
        for (const auto& a : {source_dir() + "/desktop/tests/node/yvo_ws_peer_check.mjs", modules.string(),
                              std::to_string(yvo->port()), kToken, kAllowedOrigin})
            command += " " + platform::process::shell_single_quote(a);
        const auto [status, out] = run_command(command);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
    }
    EXPECT_TRUE(yvo->stop().has_value());
}

}  // namespace
}  // namespace yvo_peer_test
