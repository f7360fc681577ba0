// Many agents at once through plovern on one real mount (the mount program
// with the driver that mounts nothing, on host-sim), every program limited to
// 1,024 open files: each agent lists the mounts, runs CL commands and opens,
// uses and closes an SQL connection, all at the same time. No call may be
// refused for a reason that is not so: a described mount is never "changed",
// "missing" or without a permission it has because the broker could not ask
// it; a mount that has no place says it is busy, and nothing ran then.

#include "broker_process.hpp"

#include "base/testing/build_path.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/resource.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace broker_test;
namespace bj = boost::json;

constexpr int kAgents = 64;
constexpr int kRounds = 2;

// The open-files limit of an ordinary user's session, soft and hard.
void limit_open_files(pid_t pid) {
    const rlimit limit{1024, 1024};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
}

// One agent on its own connection to the broker pipe: each tool call's
// result, or the error code and text it failed with.
class Agent {
public:
    Agent(const std::string& endpoint, const std::string& instance) : client_(endpoint) {
        client_.write("{\"instanceId\":\"" + instance + "\",\"version\":1}\n"
                      R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n"
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
        ready_ = client_.connected && client_.line() && client_.line();
    }
    bool ready() const { return ready_; }

    struct Outcome {
        bj::value content;      // structuredContent
        std::string failure;    // "code: message", empty when it succeeded
    };
    Outcome call(const std::string& name, const std::string& arguments) {
        client_.write("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(++id_) +
                      ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + name + "\",\"arguments\":" + arguments +
                      "}}\n");
        const auto line = client_.line();
        if (!line) return {nullptr, "broker: the connection ended"};
        const auto reply = bj::parse(*line);
        const auto* result = reply.as_object().if_contains("result");
        const auto* content = result ? result->as_object().if_contains("structuredContent") : nullptr;
        if (content == nullptr) return {nullptr, "broker: " + *line};
        Outcome out{*content, ""};
        if (result->at("isError").as_bool()) {
            const auto* error = out.content.as_object().if_contains("error");
            const auto* code = error ? error->as_object().if_contains("code") : nullptr;
            const auto* message = error ? error->as_object().if_contains("message") : nullptr;
            if (code == nullptr || message == nullptr || !code->is_string() || !message->is_string())
                out.failure = "broker: " + *line;
            else
                out.failure = std::string(code->as_string()) + ": " + std::string(message->as_string());
        }
        return out;
    }

private:
    Client client_;
    bool ready_ = false;
    int id_ = 1;
};

TEST(PlovernUnderLoad, SixtyFourAgentsAtOnceAreToldOnlyWhatIsSo) {
    auto sim = hostsim::testing::HostSim::start({.password_level = 2,
                                                 .tls = hostsim::testing::TlsIdentity::None,
                                                 .extra = bj::parse(R"({"ifsRoot": "ifs"})").as_object()});
    ASSERT_TRUE(sim) << sim.error();
    std::filesystem::create_directories((*sim)->dir() / "ifs/docs");

    Sandbox sandbox;
    const std::string table = (sandbox.root / "mountinfo").string();
    std::ofstream(table).flush();
    auto mounted = fake_driver_mount(**sim, sandbox, table);
    auto& mount = *mounted;
    limit_open_files(mount.pid());
    ASSERT_TRUE(mount.wait_for_error("SQL instance ID: ")) << mount.error_text();

    ::setenv("VODUZO_TEST_MOUNT_TABLE", table.c_str(), 1);
    Broker broker(sandbox);
    ::unsetenv("VODUZO_TEST_MOUNT_TABLE");
    limit_open_files(broker.pid());
    auto ready = broker.line();
    ASSERT_TRUE(ready) << broker.error_text();
    ASSERT_NE(ready->find("instanceId"), std::string::npos) << *ready << broker.error_text();
    const std::string instance(bj::parse(*ready).at("instanceId").as_string());
    const std::string endpoint(bj::parse(slurp(sandbox.runtime_dir() / "broker.json")).at("endpoint").as_string());

    const std::string zz = "0000BEEF";
    std::mutex lock;
    std::map<std::string, int> failures;  // by "tool: code: message"
    std::atomic<int> commands_run{0}, statements_run{0}, lists{0};
    const auto note = [&](const std::string& tool, const Agent::Outcome& outcome) {
        if (outcome.failure.empty()) return true;
        std::lock_guard guard(lock);
        ++failures[tool + ": " + outcome.failure];
        return false;
    };
    std::vector<std::thread> agents;
    for (int a = 0; a < kAgents; ++a) {
        agents.emplace_back([&, a] {
            Agent agent(endpoint, instance);
            if (!agent.ready()) {
                std::lock_guard guard(lock);
                ++failures["initialize"];
                return;
            }
            for (int round = 0; round < kRounds; ++round) {
                if (note("list_mounts", agent.call("list_mounts", "{}"))) ++lists;
                const auto ran = agent.call("run_command", "{\"zizirUr\":\"" + zz + "\",\"command\":\"CRTLIB LIB(L" +
                                                               std::to_string(a) + "R" + std::to_string(round) + ")\"}");
                if (note("run_command", ran)) ++commands_run;
                const auto connected = agent.call("connect", "{\"zizirUr\":\"" + zz + "\"}");
                if (!note("connect", connected)) continue;
                const std::string id(connected.content.at("connectionId").as_string());
                if (note("execute", agent.call("execute", "{\"connectionId\":\"" + id +
                                                              "\",\"sql\":\"SELECT 1 FROM SYSIBM.SYSDUMMY1\"}")))
                    ++statements_run;
                note("disconnect", agent.call("disconnect", "{\"connectionId\":\"" + id + "\"}"));
            }
        });
    }
    for (auto& t : agents) t.join();

    // Only a busy mount may refuse, and it says so; nothing else fails.
    std::string report;
    int refused = 0;
    for (const auto& [what, count] : failures) {
        report += std::to_string(count) + " x " + what + "\n";
        const bool busy = what.find(": mountBusy: The Mount is busy, try again; ") != std::string::npos;
        EXPECT_TRUE(busy) << what;
        refused += count;
    }
    std::cout << lists << " lists, " << commands_run << " commands, " << statements_run << " statements; refused:\n"
              << report;
    EXPECT_EQ(lists + commands_run + statements_run + refused >= kAgents * kRounds * 3, true) << report;

    broker.send(R"({"event":"stop"})");
    EXPECT_EQ(broker.wait(), 0) << broker.error_text();
    mount.send("stop");
    EXPECT_EQ(mount.wait(), 0) << mount.error_text();
}

}  // namespace
