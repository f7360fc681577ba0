// Consent requests of the app server as tables: which messages are consent
// requests, their scope keys and annotations, the short answers and what
// they answer, and the choices remembered for the session.
#include "ai_support.hpp"

#include "desktop/src/subsystems/ai/agent/message_approvals.hpp"

namespace ai_approvals_test {
namespace {

using namespace quovanta_test;
namespace json = mcp::json;
namespace approvals = quovanta::subsystems::ai::agent::message_approvals;

// The tests compare whole strings, so key order and spacing count. The expected texts list keys in
// sorted order: an input with "mode" before "_meta" is expected back as {"_meta":...,"mode":...}.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// Each row is parsed and read once. The result is checked on two sides: the record that comes
// back, and the "_bridge" object the call adds to the message's own params.
TEST(AiApprovals, WhatIsAConsentRequestAndItsScope) {
    struct Row {
        const char* message;
        const char* scope;  // null: not a consent request
        // Null in a row that has a scope means the annotation isn't compared there, not that it is
        // absent.
        const char* bridge; // the annotation, compact
    };
    // The first row's extra "x" stays out of the scope key, and the second shows absent fields
    // entering it as null. A network context replaces the command in the key, as in
    // network:h:https:443, with unknown-... words for missing parts. In the "persist" list, 3
    // stays in the scope but is no accepted choice, since it isn't text. The id must be an
    // integer: -3 passes, while "7", 1.5, a missing id and 18446744073709551615 (2^64-1, beyond a
    // signed 64-bit integer) make the message no request.
    const Row rows[] = {
        {R"({"id":7,"method":"item/commandExecution/requestApproval","params":{"command":"ls","cwd":"/w","reason":"r","x":1}})",
         R"(command_execution:{"command":"ls","cwd":"/w","reason":"r"})",
         R"({"acceptedChoices":["accept","acceptForSession","decline","cancel"],"alreadyAnswered":false,"rememberedChoice":null,"scopeKey":"command_execution:{\"command\":\"ls\",\"cwd\":\"/w\",\"reason\":\"r\"}"})"},
        {R"({"id":7,"method":"item/commandExecution/requestApproval","params":{"availableDecisions":["accept","decline"]}})",
         R"(command_execution:{"command":null,"cwd":null,"reason":null})",
         R"({"acceptedChoices":["accept","decline"],"alreadyAnswered":false,"rememberedChoice":null,"scopeKey":"command_execution:{\"command\":null,\"cwd\":null,\"reason\":null}"})"},
        {R"({"id":-3,"method":"item/commandExecution/requestApproval","params":{"networkApprovalContext":{"host":"h","protocol":"https","port":443}}})",
         "command_execution:network:h:https:443", nullptr},
        {R"({"id":3,"method":"item/commandExecution/requestApproval","params":{"networkApprovalContext":{}}})",
         "command_execution:network:unknown-host:unknown-protocol:unknown-port", nullptr},
        {R"({"id":9,"method":"mcpServer/elicitation/request","params":{"mode":"form","_meta":{"persist":["always",3]}}})",
         R"(mcp:mcpServer/elicitation/request:{"_meta":{"persist":["always",3]},"mode":"form"})",
         R"({"acceptedChoices":["accept","decline","cancel","always"],"alreadyAnswered":false,"rememberedChoice":null,"scopeKey":"mcp:mcpServer/elicitation/request:{\"_meta\":{\"persist\":[\"always\",3]},\"mode\":\"form\"}"})"},
        {R"({"id":9,"method":"mcpServer/elicitation/request","params":{"serverName":"db","_meta":{"codex_approval_kind":"mcp_tool_call","tool_params":{"toolName":"run_sql"}}}})",
         "mcp_tool_call:db:run_sql", nullptr},
        {R"({"id":"7","method":"item/commandExecution/requestApproval","params":{}})", nullptr, nullptr},
        {R"({"id":1.5,"method":"item/commandExecution/requestApproval","params":{}})", nullptr, nullptr},
        {R"({"id":18446744073709551615,"method":"item/commandExecution/requestApproval","params":{}})", nullptr, nullptr},
        {R"({"method":"item/commandExecution/requestApproval","params":{}})", nullptr, nullptr},
        {R"({"id":7,"method":"item/other","params":{}})", nullptr, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        json::Value message = parse(row.message);
        // The second argument is empty, so nothing is remembered, and the rows expect
        // "alreadyAnswered":false and "rememberedChoice":null. The message is changed in place,
        // hence a fresh parse for each row.
        auto record = approvals::read_approval_request(message, {});
        if (!row.scope) {
            EXPECT_FALSE(record);
            EXPECT_EQ(compact(message), compact(parse(row.message))) << "a message that is no request is left as it is";
            continue;
        }
        ASSERT_TRUE(record);
        // The record is a variant of the request kinds. The generic lambda reads the scope key
        // from whichever kind it holds.
        const std::string scope = std::visit([](const auto& r) { return r.scope_key; }, *record);
        EXPECT_EQ(scope, row.scope);
        if (row.bridge) {
            EXPECT_EQ(compact(*message.get("params")->get("_bridge")), row.bridge);
        }
    }
}

TEST(AiApprovals, ShortAnswersAndWhatTheyAnswer) {
    // 41 is the request's id, which has to come back in the response.
    const approvals::PendingCommandApproval command{"command_execution:k", 41};
    // Case and surrounding blanks don't matter, and "session" is short for acceptForSession. A
    // JSON object passes only in the amendment form with its inner object: the number 1 in its
    // place, or a ready-made {"decision":...}, is refused. Null marks text that is no answer.
    const std::pair<const char*, const char*> commands[] = {
        {"accept", R"({"decision":"accept"})"},
        {"  DECLINE ", R"({"decision":"decline"})"},
        {"cancel", R"({"decision":"cancel"})"},
        {"session", R"({"decision":"acceptForSession"})"},
        {"AcceptForSession", R"({"decision":"acceptForSession"})"},
        {R"({"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["ls"]}})",
         R"({"decision":{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["ls"]}}})"},
        {R"({"acceptWithExecpolicyAmendment":1})", nullptr},
        {R"({"decision":"accept"})", nullptr},
        {"yes", nullptr},
        {"accept please", nullptr},
        {"", nullptr},
    };
    for (const auto& [answer, result] : commands) {
        SCOPED_TRACE(answer);
        auto decision = approvals::approval_decision(command, answer);
        if (!result) {
            EXPECT_FALSE(decision);
            continue;
        }
        ASSERT_TRUE(decision);
        EXPECT_EQ(compact(decision->response), std::string(R"({"id":41,"jsonrpc":"2.0","result":)") + result + "}");
        // Only acceptance for the session leaves something to remember. A plain accept, a decline
        // and the amendment count once.
        EXPECT_EQ(decision->remember.has_value(), std::string(result).find("acceptForSession") != std::string::npos);
    }

    // The list holds the persist choices this request offers, and answers are matched against it.
    approvals::PendingElicitation elicitation{"url", "mcp:k", {"always", "Project"}, 42};
    // "PROJECT" matches without regard to case, but the answer carries the offered spelling,
    // "Project". "session" works for commands yet fails here, because this request doesn't offer
    // it.
    const std::pair<const char*, const char*> elicitations[] = {
        {"accept", R"({"action":"accept"})"},
        {"Decline", R"({"action":"decline"})"},
        {"cancel", R"({"action":"cancel"})"},
        {"PROJECT", R"({"action":"accept","persist":"Project"})"},
        {"always", R"({"action":"accept","persist":"always"})"},
        {"session", nullptr},
        {"", nullptr},
    };
    for (const auto& [answer, result] : elicitations) {
        SCOPED_TRACE(answer);
        auto taken = approvals::elicitation_answer(elicitation, answer);
        if (!result) {
            EXPECT_FALSE(taken);
            continue;
        }
        ASSERT_TRUE(taken);
        // This builds the bare result from the mode, action and persist choice, so the request's
        // id 42 doesn't appear in it.
        EXPECT_EQ(compact(approvals::elicitation_response(elicitation.mode, taken->action, taken->persist)), result);
        EXPECT_EQ(taken->remember.has_value(), taken->persist.has_value());
    }
    // A form's acceptance carries its (empty) content.
    EXPECT_EQ(compact(approvals::elicitation_response("form", "accept", std::nullopt)), R"({"action":"accept","content":{}})");
}

TEST(AiApprovals, RememberedChoicesAnswerOnlyTheirOwnScope) {
    approvals::RememberedChoices remembered;
    remembered.commands.push_back({"command_execution:a", "acceptForSession"});
    remembered.elicitations.push_back({"mcp:e", "form", "always"});
    const approvals::PendingCommandApproval same{"command_execution:a", 5}, other{"command_execution:b", 6};
    auto answer = approvals::remembered_command_answer(same, remembered.commands);
    ASSERT_TRUE(answer);
    EXPECT_EQ(compact(*answer), R"({"id":5,"jsonrpc":"2.0","result":{"decision":"acceptForSession"}})");
    EXPECT_FALSE(approvals::remembered_command_answer(other, remembered.commands));
    // Both requests share the scope "mcp:e" and differ in mode, so only the form matches the
    // choice stored above. It offers no persist choices itself, and the remembered "always" still
    // answers it.
    const approvals::PendingElicitation form{"form", "mcp:e", {}, 7}, url{"url", "mcp:e", {}, 8};
    auto elicited = approvals::remembered_elicitation_answer(form, remembered.elicitations);
    ASSERT_TRUE(elicited);
    EXPECT_EQ(compact(elicited->first), R"({"id":7,"jsonrpc":"2.0","result":{"action":"accept","content":{},"persist":"always"}})");
    EXPECT_FALSE(approvals::remembered_elicitation_answer(url, remembered.elicitations)) << "the same scope in another mode";

    // A resolved request leaves its slot and the queue.
    approvals::ApprovalState state;
    // Request 5 holds the slot and request 6 waits in the queue, so each call below can be seen to
    // remove its own id and leave the other in place.
    state.command = same;
    state.queue.push_back({other, json::Value()});
    approvals::drop_resolved_request(6, state);
    EXPECT_TRUE(state.queue.empty());
    EXPECT_TRUE(state.command);
    // The queue is already empty, so clearing id 5 leaves the slot free.
    approvals::clear_resolved_request(5, state);
    EXPECT_FALSE(state.slot_occupied());
}

}  // namespace
}  // namespace ai_approvals_test
