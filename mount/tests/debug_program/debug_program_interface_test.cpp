// The debuggable interface of host programs asked of the mount program on its
// command socket, started as its own process against host-sim with the
// driver that mounts nothing: the instance id of getDebugInfo, then
// getDebugProgramInterface for programs described by PCML, free-form RPG
// source and an ILE CL header, with the values-only answer; a program whose
// entry carries two PCML documents; each answer after the host job of its
// metadata session has ended.

#include "mount/tests/debug_pipe/program_model.hpp"
#include "mount/tests/metadata_pipe/pipe_client.hpp"
#include "mount/tests/program/child_process.hpp"
#include "mount/tests/program/program_support.hpp"

#include "rudiv/tests/support/host_client.hpp"
#include "rudiv/tests/support/sim_suite.hpp"

#include "base/testing/build_path.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace debug_interface_program_test {
using namespace program_test;
namespace {

namespace json = boost::json;

class DebugProgramInterfaceProgram : public rudiv::testing::SimSuite<DebugProgramInterfaceProgram> {
public:
    static json::object host_config() { return debug_program_model::model(); }

protected:
    void SetUp() override {
        rudiv::testing::SimSuite<DebugProgramInterfaceProgram>::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "debug-interface-run-XXXXXX").string();
        runtime_dir_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        std::filesystem::remove_all(runtime_dir_);
        rudiv::testing::SimSuite<DebugProgramInterfaceProgram>::TearDown();
    }
    std::vector<std::string> jobs() {
        auto listed = sim_->jobs();
        auto out = listed.value_or(std::vector<std::string>{});
        std::sort(out.begin(), out.end());
        return out;
    }
    // The host jobs once those that are ending have gone. The command job of a
    // description is confirmed ended before the answer; the file-server job
    // of its source read ends when the host sees the connection close, which
    // may come just after the answer.
    std::vector<std::string> jobs_once_settled(const std::vector<std::string>& expected) {
        auto now = jobs();
        for (int i = 0; i < 500 && now != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = jobs();
        }
        return now;
    }
    std::string runtime_dir_;
};

TEST_F(DebugProgramInterfaceProgram, InterfacesOnTheCommandSocket) {
    auto options = host_sim_options(rudiv::testing::ports_of(*sim_), "/tmp/voduzo-debug-interface-test");
    options.insert(options.end(), {"--mount-id", "0x2B3C"});
    auto child = Child::start(base::testing::build_path(FAKE_DRIVER_MOUNT_BINARY), std::move(options),
                              {{"ZEZUZ_PASSWORD", "Secret1"}, {"XDG_RUNTIME_DIR", runtime_dir_}});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for_error_line("SQL instance ID: ")) << child->err();
    const std::string socket = printed(child->err(), "Command socket: ");
    const auto ask = [&](const std::string& members) -> json::object {
        const std::string line = metadata_pipe_test::exchange(
                                     socket, R"({"version":1,"zizirUr":"00002B3C","id":"dpi",)" + members + "}\n")
                                     .value_or("no answer");
        boost::system::error_code ec;
        auto parsed = json::parse(line, ec);
        EXPECT_FALSE(ec) << line;
        return ec || !parsed.is_object() ? json::object() : parsed.as_object();
    };
    auto info = ask(R"("type":"getDebugInfo")");
    ASSERT_EQ(info["ok"], true) << json::serialize(info);
    const std::string instance(info["debug"].as_object()["instanceId"].as_string());
    EXPECT_EQ(instance, printed(child->err(), "Debug instance ID: "));
    const auto interface_of = [&](std::string_view program) {
        return ask(R"("type":"getDebugProgramInterface","instanceId":")" + instance + R"(","program":["dbglib",")" +
                   std::string(program) + R"(","PGM"])");
    };

    struct Case {
        std::string_view program;
        std::string_view provenance;
        std::size_t parameters;
        bool value_only;
    };
    const Case cases[] = {
        {"PCMLPGM", "pcml", 2, true},
        {"FREERPG", "source", 2, true},
        {"ILECL", "source", 2, true},
        {"NOPARMS", "programInfo", 0, false},
    };
    const auto jobs_before = jobs();
    for (const auto& c : cases) {
        auto reply = interface_of(c.program);
        ASSERT_EQ(reply["ok"], true) << c.program << ": " << json::serialize(reply)  << child->err();
        EXPECT_EQ(reply["type"], "debugProgramInterfaceResult");
        EXPECT_EQ(reply["instanceId"], instance.c_str());
        const auto& found = reply["programInterface"].as_object();
        EXPECT_EQ(found.at("provenance"), json::value(json::string(c.provenance))) << c.program;
        EXPECT_EQ(found.at("parameters").as_array().size(), c.parameters) << c.program;
        EXPECT_EQ(found.at("valueOnlyArguments"), json::value(c.value_only)) << c.program;
        // The answer comes once the host job of the description's session has ended.
        EXPECT_EQ(jobs_once_settled(jobs_before), jobs_before) << c.program;
    }
    auto ambiguous = interface_of("TWOPCML");
    EXPECT_EQ(ambiguous["ok"], false);
    EXPECT_EQ(ambiguous["category"], "Protocol") << json::serialize(ambiguous);
    EXPECT_EQ(ambiguous["error"], "ambiguous embedded entry PCML");
    EXPECT_EQ(jobs_once_settled(jobs_before), jobs_before);

    child->write_input("stop\n");
    EXPECT_EQ(child->wait_exit(), 0) << child->err();
}

}  // namespace
}  // namespace debug_interface_program_test
