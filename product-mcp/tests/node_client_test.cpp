// Both programs driven by independent clients: the MCP project's published
// JavaScript SDK, with every inputSchema checked by Ajv against JSON Schema
// 2020-12, and a raw peer that writes and reads the bytes itself. Skipped
// where node or the npm packages are missing.
#include "base/testing/build_path.hpp"
#include "product-mcp/testing/bridge_stand_in.hpp"
#include "product-mcp/testing/web_stand_in.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

class IndependentClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
        if (!fs::exists(modules_ / "@modelcontextprotocol/sdk/package.json") || !fs::exists(modules_ / "ajv/package.json"))
            GTEST_SKIP() << "the MCP JavaScript SDK or Ajv is not installed in tools/node (npm unavailable when the setup ran)";
        silent_.set_behaviour(mcp_testing::WebClientBehaviour::Silent);
        answering_.set_behaviour(mcp_testing::WebClientBehaviour::Answer);
        dir_.write("notes.txt", "hello\n");
    }

    // Runs a check script of tests/node with the given arguments after its name.
    void run_script(const std::string& script, const std::vector<std::string>& args) {
        std::string command = "exec node '" + base::testing::build_path(QV_SOURCE_DIR) + "/product-mcp/tests/node/" + script + "'";
        for (const auto& a : args) command += " '" + a + "'";
        auto r = mcp_test::run_program("/bin/sh", command + "\n");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(" passed, 0 failed"), std::string::npos) << r.out << r.err;
    }

    std::string quovanta() const { return base::testing::build_path(QUOVANTA_MCP_BINARY); }
    std::string dravenhol() const { return base::testing::build_path(DRAVENHOL_MCP_BINARY); }

    const fs::path modules_ = fs::path(base::testing::build_path(QV_SOURCE_DIR)) / "tools/node/node_modules";
    mcp_testing::BridgeStandIn silent_;
    mcp_testing::BridgeStandIn answering_;
    mcp_testing::WebStandIn web_;
    mcp_test::WorkDir dir_;
};

TEST_F(IndependentClient, DrivesBothPrograms) {
    run_script("mcp_client_check.mjs", {modules_.string(), quovanta(), dravenhol(), dir_.path().string(),
                                        std::to_string(silent_.port()), web_.base_url(), std::to_string(answering_.port())});
}

TEST_F(IndependentClient, RawPeerMeetsBothPrograms) {
    run_script("mcp_lifecycle_check.mjs",
               {quovanta(), dravenhol(), dir_.path().string(), std::to_string(silent_.port()), web_.base_url()});
}

}  // namespace
