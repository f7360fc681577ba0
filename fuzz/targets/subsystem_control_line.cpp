// A subsystem program's control lines: any line of standard input, read as
// the stop command, a routed line delivered into the pending routes, or
// something ignored; nothing ends the program. A route registered before
// may receive answers; a stop is only ever the text "stop". A line the
// routed text frame's one look takes is one the strict read of its members
// takes too, with the same id, peer and payload; the look that decodes the
// text takes the same lines and gives the text the payload holds. The
// input's lines read as one run into a route, each as it came and again
// after a blank (which the look does not take): the page gets the same
// texts and frames from the route either way, a text decoded where its line
// was read behind the WebSocket header of its length.

#include "desktop/src/bin/yvo-subsystem/protocol.hpp"
#include "desktop/src/subsystems/protocol/pending_routes.hpp"
#include "desktop/src/subsystems/protocol/relay.hpp"
#include "desktop/src/subsystems/protocol/text_frame_header.hpp"
#include "fuzz/support/check.hpp"

#include "base/json/members.hpp"
#include "base/log/log.hpp"

#include <string>
#include <vector>

namespace {

namespace protocol = quovanta::subsystems::protocol;

// What the page's relay takes from a route's payload: a text frame's text,
// or the payload's text for anything else.
std::string page_piece(std::string_view payload) {
    std::string text;
    if (protocol::text_of_text_frame_payload(payload, text)) return "text:" + text;
    base::json::ObjectMembers members, frame_members;
    const base::json::ReadOptions checks{
        .max_bytes = payload.size() + 1, .max_depth = 127, .duplicate_keys = base::json::DuplicateKeys::KeepLast};
    if (members.read(payload, checks) && members.is_object() && members.string("action") == "frame")
        if (auto frame = protocol::read_payload_frame(members, frame_members); frame && frame->kind == protocol::FrameKind::Text)
            return "text:" + frame->data;
    return "payload:" + std::string(payload);
}

// The lines of `text` read as one run; what route "7" received, as the page
// takes it.
std::vector<std::string> run_of_lines(std::string_view text, bool blank) {
    protocol::PendingRouteTable routes;
    auto answers = routes.register_route("7", "ai");
    {
        protocol::RouteRun run(routes);
        for (std::string_view rest = text; !rest.empty();) {
            const auto nl = rest.find('\n');
            const std::string line = (blank ? " " : "") + std::string(rest.substr(0, nl));
            (void)quovanta::yvo_subsystem::read_control_line(line, run);
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
    std::vector<std::string> pieces;
    while (auto reply = answers.try_recv()) {
        if (const auto* one = std::get_if<protocol::RoutedPayload>(&*reply)) {
            pieces.push_back(page_piece(one->json.text()));
        } else if (const auto* run = std::get_if<protocol::RoutedPayloads>(&*reply)) {
            std::size_t next_payload = 0;
            for (std::size_t i = 0; i < run->size(); ++i) {
                if (const auto text = run->texts.text(i)) {
                    unsigned char header[protocol::kMaxTextFrameHeader];
                    const std::size_t header_size = protocol::text_frame_header(text->size(), header);
                    FUZZ_CHECK(run->texts.frames(i, i + 1) ==
                                   std::string(reinterpret_cast<const char*>(header), header_size) + std::string(*text),
                               "a text's frame is not its header and its text");
                    pieces.push_back("text:" + std::string(*text));
                    continue;
                }
                FUZZ_CHECK(next_payload < run->json.size(), "an entry without its payload");
                pieces.push_back(page_piece(run->json.text(next_payload++)));
            }
        } else {
            pieces.push_back("failure:" + std::get<protocol::RoutedFailure>(*reply).message);
        }
    }
    return pieces;
}

}  // namespace

// The program's warnings about ignored lines are not wanted: each input
// gives some, and a run writes millions.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    base::log::set_filter(base::log::Filter(base::log::Level::Error));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
    FUZZ_CHECK(run_of_lines(text, false) == run_of_lines(text, true), "a run of lines reaches the page otherwise when read the general way");
    return 0;
}
