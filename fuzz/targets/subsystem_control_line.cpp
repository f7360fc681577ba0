// A subsystem program's control lines: any line of standard input, read as
// the stop command, a routed line delivered into the pending routes, or
// something ignored; nothing ends the program. A route registered before
// may receive answers; a stop is only ever the text "stop". A line the
// routed text frame's one look takes is one the strict read of its members
// takes too, with the same id, peer and payload; the look that decodes the
// text takes the same lines and gives the text the payload holds.

#include "desktop/src/bin/yvo-subsystem/protocol.hpp"
#include "desktop/src/subsystems/protocol/pending_routes.hpp"
#include "desktop/src/subsystems/protocol/relay.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace protocol = quovanta::subsystems::protocol;
    protocol::PendingRouteTable routes;
    auto answers = routes.register_route("7", "ai");
    const auto text = fuzz::as_text(data, size);
    const auto action = quovanta::yvo_subsystem::read_control_line(text, routes);
    if (action == quovanta::yvo_subsystem::ControlAction::Stop) {
        auto value = mcp::json::read(text);
        FUZZ_CHECK(value.has_value(), "a stop that is no JSON");
        auto command = quovanta::yvo_subsystem::read_subsystem_command(*value);
        FUZZ_CHECK(command && *command == "stop", "a stop that is no stop command");
    }
    if (const auto look = protocol::routed_text_frame_line(text)) {
        const base::json::ReadOptions checks{
            .max_bytes = text.size() + 1, .max_depth = 127, .duplicate_keys = base::json::DuplicateKeys::KeepLast};
        base::json::ObjectMembers members;
        FUZZ_CHECK(members.read(text, checks) && members.is_object() && !members.has_infinite_number(),
                   "a line the one look takes that the strict read refuses");
        FUZZ_CHECK(members.string("event") == "message", "a line the one look takes that is no message");
        FUZZ_CHECK(members.string("id") == look->id, "the one look's id differs");
        FUZZ_CHECK(members.string("source") == look->source, "the one look's peer differs");
        const auto* payload = members.find("payload");
        FUZZ_CHECK(payload && payload->text == look->payload, "the one look's payload differs");
    }
    // The look that decodes the text in the same pass takes the same lines,
    // and the text it gives is the one the frame's members hold.
    std::string text_of_frame = "kept";
    const auto decoding = protocol::routed_text_frame_line(text, text_of_frame);
    FUZZ_CHECK(decoding.has_value() == protocol::routed_text_frame_line(text).has_value(),
               "the decoding look takes other lines");
    if (decoding) {
        std::string expected;
        FUZZ_CHECK(protocol::text_of_text_frame_payload(decoding->payload, expected) && text_of_frame == "kept" + expected,
                   "the decoding look's text differs");
    } else {
        FUZZ_CHECK(text_of_frame == "kept", "a line not taken left a text behind");
    }
    while (answers.try_recv()) {
    }
    FUZZ_CHECK(routes.size() <= 1, "a delivery added a route");
    return 0;
}
