// The whole road as a user meets it: host-sim, the mount program (its build
// with the driver that mounts nothing, its drive listed in a mount-table
// file), plovern and the connector, each its own process, driven by an
// independent MCP client (the published JavaScript SDK): mounts listed, SQL
// run in both commitment modes, the catalogue browsed, a slow statement
// cancelled by its operation id, a CL command run, connections closed with
// their cleanup facts, and a drain that closes what is still open.

#include "broker_process.hpp"

#include "base/testing/build_path.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <map>

namespace {

using namespace broker_test;
namespace bj = boost::json;

// The library the agent works in, with a table that has a key.
bj::object host_config() {
    return bj::parse(R"({
      "ifsRoot": "ifs",
      "libraries": [{"name": "MCPLIB", "text": "Agent tests"}]
    })")
        .as_object();
}

TEST(ThroughAMount, AnAgentWorksOnAMountedHostThroughTheConnector) {
    const fs::path source = base::testing::build_path(QV_SOURCE_DIR);
    const fs::path modules = source / "tools/node/node_modules";
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    if (!fs::exists(modules / "@modelcontextprotocol/sdk/package.json"))
        GTEST_SKIP() << "the MCP JavaScript SDK is not installed in tools/node (npm unavailable when the setup ran)";
    auto sim = hostsim::testing::HostSim::start(
        {.password_level = 2, .tls = hostsim::testing::TlsIdentity::None, .extra = host_config()});
    ASSERT_TRUE(sim) << sim.error();
    fs::create_directories((*sim)->dir() / "ifs/docs");

    Sandbox sandbox;
    const std::string table = (sandbox.root / "mountinfo").string();
    std::ofstream(table).flush();
    const std::string xdg = "XDG_RUNTIME_DIR=" + (sandbox.root / "xdg").string();
    auto mounted = fake_driver_mount(**sim, sandbox, table);
    auto& mount = *mounted;
    ASSERT_TRUE(mount.wait_for_error("SQL instance ID: ")) << mount.error_text();

    ::setenv("VODUZO_TEST_MOUNT_TABLE", table.c_str(), 1);
    Broker broker(sandbox);
    ::unsetenv("VODUZO_TEST_MOUNT_TABLE");
    auto ready = broker.line();
    ASSERT_TRUE(ready);
    const std::string instance(bj::parse(*ready).at("instanceId").as_string());

    const std::string script = (source / "mount-sql/tests/node/through_a_mount_check.mjs").string();
    Process agent("/usr/bin/env",
                  {"node", script, modules.string(), base::testing::build_path(CONNECTOR_BINARY),
                   sandbox.runtime_dir().string(), std::to_string((*sim)->control_port())},
                  {xdg});
    std::string output;
    std::optional<std::string> left_open;
    while (auto line = agent.line()) {
        output += *line + "\n";
        // The agent keeps one connection open and waits for the drain.
        if (line->starts_with("drain ")) {
            left_open = line->substr(6);
            broker.send(R"({"event":"drain","id":"e2e","instanceId":")" + instance + "\"}");
        }
    }
    EXPECT_EQ(agent.wait(), 0) << output << agent.error_text();
    EXPECT_NE(output.find(" passed, 0 failed"), std::string::npos) << output << agent.error_text();
    std::cout << output;
    ASSERT_TRUE(left_open) << output;
    auto receipt = broker.line();
    ASSERT_TRUE(receipt);
    const auto r = bj::parse(*receipt);
    EXPECT_EQ(r.at("event"), "drain-receipt") << *receipt;
    EXPECT_EQ(r.at("code"), "closed") << *receipt;
    EXPECT_EQ(r.at("connectionId"), left_open->c_str()) << *receipt;
    EXPECT_EQ(r.at("verified"), true) << *receipt;
    auto drained = broker.line();
    ASSERT_TRUE(drained);
    EXPECT_EQ(bj::parse(*drained).at("receiptCount"), 1) << *drained;
    broker.send(R"({"event":"stop"})");
    EXPECT_EQ(broker.wait(), 0) << broker.error_text();
    mount.send("stop");
    EXPECT_EQ(mount.wait(), 0) << mount.error_text();
    EXPECT_EQ(mount.error_text().find("SQL cleanup receipt"), std::string::npos) << mount.error_text();
}

}  // namespace
