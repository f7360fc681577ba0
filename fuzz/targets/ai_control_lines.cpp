// The AI service's control lines: any text read as a routed message whose
// `context` is read as an agent connection's open context, and whose
// `frame` is read as a relay frame. A context that reads holds exactly the
// text members the input gave.

#include "desktop/src/subsystems/ai/service.hpp"
#include "desktop/src/subsystems/protocol/relay.hpp"
#include "fuzz/support/check.hpp"

namespace {

// The member's text when the object gives one (once), else none.
std::optional<std::string> member_text(const mcp::json::Value& context, const char* name) {
    const mcp::json::Value* v = context.get(name);
    return v && v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ai = quovanta::subsystems::ai;
    namespace protocol = quovanta::subsystems::protocol;
    auto line = mcp::json::read(fuzz::as_text(data, size), {.max_bytes = 1 << 20, .max_depth = 127});
    if (!line) return 0;
    const mcp::json::Value* payload = line->get("payload");
    const mcp::json::Value* context = payload ? payload->get("context") : line->get("context");
    if (auto open = ai::read_open_context(context)) {
        const auto& r = open->request;
        FUZZ_CHECK(r.server_url == member_text(*context, "server_url"), "server_url differs from the input");
        FUZZ_CHECK(r.cookie == member_text(*context, "cookie"), "cookie differs from the input");
        FUZZ_CHECK(r.client_uuid == member_text(*context, "client_uuid"), "client_uuid differs from the input");
        FUZZ_CHECK(r.agent_uuid == member_text(*context, "agent_uuid"), "agent_uuid differs from the input");
        FUZZ_CHECK(r.artifact_base_url == member_text(*context, "artifact_base_url"), "artifact_base_url differs from the input");
    }
    if (const mcp::json::Value* frame = payload ? payload->get("frame") : nullptr)
        if (auto read = protocol::read_frame_data(*frame)) (void)protocol::frame_to_message(std::move(*read));
    return 0;
}
