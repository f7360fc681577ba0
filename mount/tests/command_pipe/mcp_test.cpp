// The MCP command policy and mcpCapture's order of checks: another run's
// instance, then the policy, and only then the command queue.

#include "mount/src/command_pipe/mcp.hpp"

#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace mcp_test {
namespace {

namespace mcp = voduzo::command_pipe::mcp;
using voduzo::stdin_commands::CaptureOutcome;
using voduzo::stdin_commands::CaptureRecord;

// Gives a reply a fixed key order for comparison as text; an object that cannot be written yields
// a marker that matches no expected reply.
std::string sorted(const boost::json::object& object) {
    auto text = base::json::write_sorted(object);
    return text ? *text : std::string("(not writable)");
}

TEST(McpCommands, ThePolicyNamesThisRunOfTheMount) {
    // The mount id is written as eight upper-case hexadecimal digits with leading zeros, so 0x1A2B
    // becomes 00001A2B, and the same text ends the pipe name.
    auto policy = mcp::make_command_policy(0x1A2B, false);
    ASSERT_TRUE(policy.has_value()) << policy.error()->display();
    EXPECT_EQ(policy->zizir_ur, "00001A2B");
    EXPECT_EQ(policy->instance_id.size(), 32u);
    // The letter case matters: mcp_capture compares ids exactly, and the same digits in lower case
    // are refused in the test below.
    EXPECT_EQ(policy->instance_id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(policy->process_id, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(policy->pipe, "\\\\.\\pipe\\VODUZO.Command.00001A2B");
    // The arguments and the process are the same as before, so a different id shows that it is
    // made afresh on each call and not derived from the mount id or the process id.
    auto again = mcp::make_command_policy(0x1A2B, false);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->instance_id, policy->instance_id) << "a restarted mount has a new instance id";

    boost::json::object reply;
    // The reply has "ok" true although commands are not allowed: the question was answered, and
    // "allowed" carries the answer.
    mcp::command_info_reply(reply, *policy);
    EXPECT_EQ(sorted(reply), R"({"commands":{"allowed":false,"instanceId":")" + policy->instance_id +
                                 R"(","pipe":"\\\\.\\pipe\\VODUZO.Command.00001A2B","processId":)" +
                                 std::to_string(::getpid()) +
                                 R"(,"version":1,"zizirUr":"00001A2B"},"ok":true,"type":"commandInfoResult"})");
}

TEST(McpCommands, CaptureChecksInstanceThenPolicyThenSubmits) {
    mcp::CommandPolicy policy{.zizir_ur = "000000FF", .instance_id = "00112233445566778899AABBCCDDEEFF",
                              .process_id = 7, .allowed = true, .pipe = "p"};
    // Shares the instance id with the first policy, so the two differ in nothing but permission.
    mcp::CommandPolicy disabled = policy;
    disabled.allowed = false;
    const std::string id = policy.instance_id;
    // A refusal has a known outcome because nothing was run, hence "outcomeKnown" true beside
    // "submitted" false.
    const std::string rejected_tail = R"(,"ok":false,"outcomeKnown":true,"submitted":false,"type":"captureResult","warnings":[]})";
    // The disabled policy with a foreign instance id would fail both checks; the answer
    // mountChanged shows that the instance is compared first. Refusals return the policy's own id,
    // not the caller's. A nonzero return code gives "ok" false with a known outcome, while a queue
    // error leaves the outcome unknown.
    const struct {
        const char* name;
        const mcp::CommandPolicy* policy;
        std::optional<std::string> instance;
        std::string command;
        std::string reply;
        bool submitted;
    } cases[] = {
        {"no instance id", &policy, std::nullopt, "DSPLIBL",
         R"({"code":"mountChanged","instanceId":")" + id + "\"" + rejected_tail, false},
        {"lower-case instance id", &policy, "00112233445566778899aabbccddeeff", "DSPLIBL",
         R"({"code":"mountChanged","instanceId":")" + id + "\"" + rejected_tail, false},
        {"another run, not allowed either", &disabled, "FFEEDDCCBBAA99887766554433221100", "DSPLIBL",
         R"({"code":"mountChanged","instanceId":")" + id + "\"" + rejected_tail, false},
        {"not allowed", &disabled, id, "DSPLIBL",
         R"({"code":"mcpCommandsDisabled","instanceId":")" + id + "\"" + rejected_tail, false},
        {"exit status 2", &policy, id, "CHKOBJ X",
         R"({"command":"CHKOBJ X","instanceId":")" + id +
             R"(","messages":["CPF9801: Object X not found."],"ok":false,"outcomeKnown":true,"output":"","returnCode":2,"type":"captureResult","warnings":[]})",
         true},
        {"success", &policy, id, "DSPLIBL",
         R"({"command":"DSPLIBL","instanceId":")" + id +
             R"(","messages":[],"ok":true,"outcomeKnown":true,"output":"QSYS\n","returnCode":0,"type":"captureResult","warnings":[]})",
         true},
        {"queue full", &policy, id, "FULL",
         R"({"command":"FULL","error":"Command queue is full; request was not submitted","instanceId":")" + id +
             R"(","ok":false,"outcomeKnown":false,"output":"","type":"captureResult"})",
         true},
    };
    base::async::Runtime runtime(base::async::Runtime::Options{.worker_threads = 1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool submitted = false;
        // The coroutine reaches its capture through the lambda object, so submit is a named local
        // that outlives the block_on call. The command is taken by value and lives in the
        // coroutine's own frame.
        voduzo::command_pipe::CaptureSubmit submit = [&submitted](std::string command)
            -> base::async::Awaitable<CaptureOutcome> {
            submitted = true;
            CaptureRecord record;
            if (command == "FULL") co_return std::unexpected(std::string("Command queue is full; request was not submitted"));
            if (command == "CHKOBJ X") {
                record.return_code = 2;
                record.messages.push_back({"CPF9801", "Object X not found."});
            } else {
                record.output = "QSYS\n";
            }
            co_return record;
        };
        auto reply = runtime.block_on(mcp::mcp_capture(*c.policy, c.instance, c.command, submit));
        EXPECT_EQ(sorted(reply), c.reply);
        // The reply text alone would not prove that a refused command stayed away from the queue;
        // this flag does.
        EXPECT_EQ(submitted, c.submitted);
    }
}

}  // namespace
}  // namespace mcp_test
