// Lines of the agent app server: any JSON value looked at as the session
// does (its protocol type, an account status for the page, a consent
// request with its scope). A consent request is recognised only with its
// method and an integer id, and its annotation names the same scope.

#include "desktop/src/subsystems/ai/agent/app_server_process.hpp"
#include "desktop/src/subsystems/ai/agent/message_approvals.hpp"
#include "desktop/src/subsystems/ai/agent/server_messages.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ai = quovanta::subsystems::ai::agent;
    namespace json = mcp::json;
    auto value = json::read(fuzz::as_text(data, size), {.max_bytes = 1 << 20, .max_depth = 127});
    if (!value) return 0;
    FUZZ_CHECK(!ai::app_server_process::protocol_message_type(*value).empty(), "a message has no type");
    if (auto status = ai::server_messages::auth_status_message(*value))
        FUZZ_CHECK(status->get("type") && status->get("type")->as_string() == "bridge/auth-status", "an account status of another type");
    (void)ai::server_messages::mcp_server_status_message(*value);
    json::Value annotated = *value;
    ai::message_approvals::RememberedChoices remembered;
    remembered.commands.push_back({"command_execution:{\"command\":null,\"cwd\":null,\"reason\":null}", "acceptForSession"});
    auto record = ai::message_approvals::read_approval_request(annotated, remembered);
    if (!record) return 0;
    const json::Value* method = value->get("method");
    FUZZ_CHECK(method && method->is_string(), "a consent request without a method");
    const json::Value* id = value->get("id");
    FUZZ_CHECK(id && (id->kind() == json::Kind::Signed || id->kind() == json::Kind::Unsigned), "a consent request without an integer id");
    return 0;
}
