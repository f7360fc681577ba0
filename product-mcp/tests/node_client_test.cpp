// Both programs driven by an independent client: the MCP project's published
// JavaScript SDK, with every inputSchema checked by Ajv against JSON Schema
// 2020-12. Skipped where node or the npm packages are missing.
#include "base/testing/build_path.hpp"
#include "product-mcp/testing/bridge_stand_in.hpp"
#include "product-mcp/testing/web_stand_in.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

TEST(IndependentClient, DrivesBothPrograms) {
    const fs::path modules = fs::path(base::testing::build_path(QV_SOURCE_DIR)) / "tools/node/node_modules";
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    if (!fs::exists(modules / "@modelcontextprotocol/sdk/package.json") || !fs::exists(modules / "ajv/package.json"))
        GTEST_SKIP() << "the MCP JavaScript SDK or Ajv is not installed in tools/node (npm unavailable when the setup ran)";
    mcp_testing::BridgeStandIn bridge;
    bridge.set_behaviour(mcp_testing::WebClientBehaviour::Silent);
    mcp_testing::WebStandIn web;
    mcp_test::WorkDir dir;
    dir.write("notes.txt", "hello\n");
    const std::string script =
        base::testing::build_path(QV_SOURCE_DIR) + "/product-mcp/tests/node/mcp_client_check.mjs";
    const std::string command = "exec node '" + script + "' '" + modules.string() + "' '" +
                                base::testing::build_path(QUOVANTA_MCP_BINARY) + "' '" +
                                base::testing::build_path(DRAVENHOL_MCP_BINARY) + "' '" + dir.path().string() + "' " +
                                std::to_string(bridge.port()) + " '" + web.base_url() + "'\n";
    auto r = mcp_test::run_program("/bin/sh", command);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" passed, 0 failed"), std::string::npos) << r.out << r.err;
}

}  // namespace
