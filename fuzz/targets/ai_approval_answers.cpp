// The user's short answers to a command approval and an elicitation: any
// text. An answer that is taken answers the pending request's own id, with
// a decision the request offers; only "for the session" choices are
// remembered.

#include "desktop/src/subsystems/ai/agent/message_approvals.hpp"
#include "fuzz/support/check.hpp"

// One text is tried against two pending requests in turn, a command approval and then an
// elicitation. Neither result affects the other, and a text that a reader does not take skips that
// reader's checks.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace approvals = quovanta::subsystems::ai::agent::message_approvals;
    namespace json = mcp::json;
    // A text of exactly 65536 bytes still runs; one byte more is skipped.
    if (size > (1 << 16)) return 0;
    const std::string_view text = fuzz::as_text(data, size);
    const approvals::PendingCommandApproval command{"command_execution:x", 41};
    if (auto decision = approvals::approval_decision(command, text)) {
        const json::Value* id = decision->response.get("id");
        // The id is compared as written JSON, so a string id would keep its quotes and fail: only
        // the number 41 passes.
        FUZZ_CHECK(id && json::write_compact(*id) == "41", "a decision for another request");
        const json::Value* result = decision->response.get("result");
        // A missing result leaves this null, so the check below reports it before anything is
        // dereferenced.
        const json::Value* chosen = result ? result->get("decision") : nullptr;
        FUZZ_CHECK(chosen, "a decision without its choice");
        if (chosen->is_string()) {
            const std::string& c = chosen->as_string();
            FUZZ_CHECK(c == "accept" || c == "acceptForSession" || c == "decline" || c == "cancel", "a decision nobody offered");
            // Holds both ways: "acceptForSession" must come with something to remember, and
            // "accept", "decline" or "cancel" must not.
            FUZZ_CHECK(decision->remember.has_value() == (c == "acceptForSession"), "remembered a choice not made for the session");
        } else {
            FUZZ_CHECK(chosen->get("acceptWithExecpolicyAmendment"), "an object decision without its amendment");
            FUZZ_CHECK(!decision->remember, "remembered an amendment");
        }
    }
    approvals::PendingElicitation elicitation;
    elicitation.mode = "form";
    elicitation.scope_key = "mcp:x";
    // Both options are on offer, so either may come back below.
    elicitation.persist_options = {"always", "session"};
    elicitation.request_id = 42;
    if (auto answer = approvals::elicitation_answer(elicitation, text)) {
        const std::string& a = answer->action;
        FUZZ_CHECK(a == "accept" || a == "decline" || a == "cancel", "an action nobody offered");
        if (answer->persist)
            FUZZ_CHECK(*answer->persist == "always" || *answer->persist == "session", "a persist option nobody offered");
        // An answer without a persist option, whatever its action, must leave nothing to remember.
        FUZZ_CHECK(answer->remember.has_value() == answer->persist.has_value(), "remembered without a persist option");
        auto response = approvals::rpc_response(elicitation.request_id, approvals::elicitation_response(elicitation.mode, a, answer->persist));
        FUZZ_CHECK(json::write_compact(*response.get("id")) == "42", "an answer for another request");
    }
    return 0;
}
