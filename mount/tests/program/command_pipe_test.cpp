// The command pipe of the mount program, started as its own process against
// host-sim with the driver that mounts nothing: the socket it prints, the
// descriptions of the mount, a captured command run on the host, and the
// socket gone at stop.

#include "mount/tests/fs_host/support.hpp"
#include "mount/tests/metadata_pipe/pipe_client.hpp"
#include "mount/tests/program/child_process.hpp"
#include "mount/tests/program/program_support.hpp"

#include "base/testing/build_path.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace program_test {
namespace {

class CommandPipeProgram : public drive_test::HostFixture {
protected:
    void SetUp() override {
        drive_test::HostFixture::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "command-run-XXXXXX").string();
        runtime_dir_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        std::filesystem::remove_all(runtime_dir_);
        drive_test::HostFixture::TearDown();
    }
    std::string runtime_dir_;
};

TEST_F(CommandPipeProgram, DescriptionsAndCapturesOnThePrintedSocket) {
    const std::string catalogue = runtime_dir_ + "/commands.json";
    std::ofstream(catalogue) << R"json({"version":1,"commands":[
        {"id":"touch","type":"cmd","title":"Touch","prompt":false,"objectType":"*IFS","cmd":"CHGATR OBJ('&IFS_PATH') ATR(*READONLY) VALUE(*NO)"}]})json";
    auto options = host_sim_options(rudiv::testing::ports_of(*sim_), "/tmp/voduzo-command-pipe-test");
    options.insert(options.end(),
                   {"--remote-root", "/docs", "--mount-id", "0x1A2B", "--commands-config", catalogue});
    auto child = Child::start(base::testing::build_path(FAKE_DRIVER_MOUNT_BINARY), std::move(options),
                              {{"ZEZUZ_PASSWORD", "Secret1"}, {"XDG_RUNTIME_DIR", runtime_dir_}});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for_error_line("SQL instance ID: ")) << child->err();
    const std::string err = child->err();
    const std::string socket = printed(err, "Command socket: ");
    EXPECT_EQ(socket, *platform::local_pipe::socket_path_for_pipe(runtime_dir_ + "/voduzo",
                                                                   "\\\\.\\pipe\\VODUZO.Command.00001A2B"));
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto ask = [&](const std::string& members) -> boost::json::object {
        const std::string line = metadata_pipe_test::exchange(
                                     socket, R"({"version":1,"zizirUr":"00001A2B","id":"e2e",)" + members + "}\n")
                                     .value_or("no answer");
        boost::system::error_code ec;
        auto parsed = boost::json::parse(line, ec);
        EXPECT_FALSE(ec) << line;
        if (ec || !parsed.is_object()) return {};
        EXPECT_EQ(parsed.as_object()["id"], "e2e") << line;
        EXPECT_EQ(parsed.as_object()["zizirUr"], "00001A2B") << line;
        return parsed.as_object();
    };
    auto config = ask(R"("type":"getCommandsConfig")");
    EXPECT_EQ(config["remoteRoot"], "/docs");
    EXPECT_EQ(boost::json::serialize(config["config"]),
              R"json({"commands":[{"cmd":"CHGATR OBJ('&IFS_PATH') ATR(*READONLY) VALUE(*NO)","id":"touch",)json"
              R"json("objectType":"*IFS","prompt":false,"title":"Touch","type":"cmd"}],"version":1})json");

    // The actions of a file on the drive, asked of the host, and one run.
    auto actions = ask(R"("type":"getActions","path":"a.txt")");
    EXPECT_EQ(actions["ok"], true) << boost::json::serialize(actions);
    ASSERT_TRUE(actions["actions"].is_array());
    ASSERT_EQ(actions["actions"].as_array().size(), 1u) << boost::json::serialize(actions);
    const auto& action = actions["actions"].as_array()[0].as_object();
    EXPECT_EQ(action.at("id"), "touch");
    const std::string revision(action.at("revision").as_string());
    auto ran = ask(R"("type":"executeAction","path":"a.txt","commandId":"touch","values":{},"revision":")" + revision +
                   "\"");
    EXPECT_EQ(ran["command"], "CHGATR OBJ('/docs/a.txt') ATR(*READONLY) VALUE(*NO)") << boost::json::serialize(ran);
    EXPECT_EQ(ran["type"], "captureResult");
    EXPECT_TRUE(ran.contains("returnCode")) << boost::json::serialize(ran);
    auto folder = ask(R"("type":"getActions","path":"")");
    EXPECT_EQ(folder["ok"], true) << boost::json::serialize(folder);
    EXPECT_TRUE(folder["actions"].as_array().empty()) << boost::json::serialize(folder);
    EXPECT_EQ(boost::json::serialize(config["mountPaths"]), R"([{"mountAt":"/","path":"/docs","readOnly":false}])");
    // The signed-on mount serves the debugger's descriptions.
    EXPECT_EQ(config["nativeDebugger"], true);

    auto sql = ask(R"("type":"getSqlInfo")");
    EXPECT_EQ(sql["ok"], true);
    EXPECT_EQ(sql["sql"].as_object()["pipe"],
              ("\\\\.\\pipe\\VODUZO.Sql.00001A2B." + printed(err, "SQL instance ID: ")).c_str());
    EXPECT_EQ(sql["sql"].as_object()["instanceId"], printed(err, "SQL instance ID: ").c_str());
    EXPECT_TRUE(sql["recentCleanup"].is_array());

    // The MCP command policy of this run: commands through MCP not allowed.
    auto policy = ask(R"("type":"getCommandInfo")");
    EXPECT_EQ(policy["ok"], true) << boost::json::serialize(policy);
    EXPECT_EQ(policy["commands"].as_object()["allowed"], false) << boost::json::serialize(policy);
    const std::string instance(policy["commands"].as_object()["instanceId"].as_string());
    auto refused = ask(R"("type":"mcpCapture","command":"CHGLIBL","instanceId":")" + instance + "\"");
    EXPECT_EQ(refused["code"], "mcpCommandsDisabled") << boost::json::serialize(refused);

    auto debug = ask(R"("type":"getDebugInfo")");
    EXPECT_EQ(debug["ok"], true) << boost::json::serialize(debug);
    EXPECT_EQ(debug["debug"].as_object()["instanceId"], printed(err, "Debug instance ID: ").c_str());
    // Each description names the process that serves its pipe.
    EXPECT_EQ(debug["debug"].as_object()["processId"], child->pid()) << boost::json::serialize(debug);
    EXPECT_EQ(sql["sql"].as_object()["processId"], child->pid()) << boost::json::serialize(sql);

    // A command run on the host with its output captured.
    auto captured = ask(R"("type":"capture","command":"CHGLIBL")");
    EXPECT_EQ(captured["type"], "captureResult");
    EXPECT_TRUE(captured.contains("returnCode")) << boost::json::serialize(captured);

    child->write_input("stop\n");
    EXPECT_EQ(child->wait_exit(), 0) << child->err();
    EXPECT_FALSE(std::filesystem::exists(socket));
}

// A capture still waiting for the host when the host falls silent (it takes
// every request and answers none) is answered when the mount stops for the
// lost host: its client is told, in the words the mount ends with, that the
// host was lost and the command's outcome on the host is unknown, instead of
// meeting a closed connection.
TEST_F(CommandPipeProgram, ACaptureUnderWayWhenTheHostFallsSilentIsToldTheHostWasLost) {
    auto options = host_sim_options(rudiv::testing::ports_of(*sim_), "/tmp/voduzo-command-pipe-test");
    options.insert(options.end(), {"--remote-root", "/docs", "--mount-id", "0x1A2C"});
    auto child = Child::start(base::testing::build_path(FAKE_DRIVER_MOUNT_BINARY), std::move(options),
                              {{"ZEZUZ_PASSWORD", "Secret1"}, {"XDG_RUNTIME_DIR", runtime_dir_}});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for_error_line("SQL instance ID: ")) << child->err();
    const std::string socket = printed(child->err(), "Command socket: ");
    // The captured command and the drive's health check both wait for ever.
    ASSERT_TRUE(sim_->set_fault({.name = "hang", .server = "command", .request = "run-command"}));
    ASSERT_TRUE(sim_->set_fault({.name = "hang", .server = "command", .request = "call-program"}));
    metadata_pipe_test::PipeClient client(socket);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(R"({"version":1,"zizirUr":"00001A2C","id":"lost","type":"capture","command":"CHGLIBL"})"
                            "\n"));
    // Bounded far beyond the health check's interval and time limit.
    const auto line = client.read_to_end(120'000);
    ASSERT_TRUE(line) << "no answer in time";
    boost::system::error_code ec;
    auto parsed = boost::json::parse(*line, ec);
    ASSERT_FALSE(ec) << "not one JSON line: '" << *line << "'";
    ASSERT_TRUE(parsed.is_object()) << *line;
    const auto& reply = parsed.as_object();
    EXPECT_EQ(reply.at("id"), "lost") << *line;
    EXPECT_EQ(reply.at("type"), "captureResult") << *line;
    EXPECT_EQ(reply.at("ok"), false) << *line;
    EXPECT_EQ(reply.at("error"),
              "Connection to ZID i host '127.0.0.1' was lost. Check the VPN or network connection, then reconnect the "
              "mount. The command's outcome on the host is unknown. Do not automatically retry.")
        << *line;
    EXPECT_EQ(child->wait_exit(), 1) << child->err();
    EXPECT_TRUE(child->err().ends_with("Error: Connection to ZID i host '127.0.0.1' was lost. Check the VPN or network "
                                       "connection, then reconnect the mount.\n"))
        << child->err();
}

}  // namespace
}  // namespace program_test
