// The relay frames of the agent connection: any JSON value read as a frame;
// a frame that reads is written back and reads again as the same frame, one
// that does not is refused with one line of text (a line break in it comes
// only from a key or string of the input it names).
// The input read as a relay payload's members too: the frame its member
// `frame` holds, taken where it stands, is the one (or the refusal) reading
// that member as a value gives, and a payload in the text frame's written
// layout gives that frame's text.

#include "desktop/src/subsystems/protocol/relay.hpp"
#include "fuzz/support/check.hpp"
#include "fuzz/support/json_value.hpp"

#include "base/json/members.hpp"

namespace {

namespace protocol = quovanta::subsystems::protocol;

void check_payload(std::string_view text) {
    const base::json::ReadOptions checks{
        .max_bytes = 1 << 20, .max_depth = 127, .duplicate_keys = base::json::DuplicateKeys::KeepLast};
    base::json::ObjectMembers payload, frame_members;
    if (!payload.read(text, checks) || !payload.is_object() || payload.has_infinite_number()) return;
    const auto taken = protocol::read_payload_frame(payload, frame_members);
    std::string frame_text = "kept";
    if (protocol::text_of_text_frame_payload(text, frame_text)) {
        FUZZ_CHECK(taken && taken->kind == protocol::FrameKind::Text, "a text frame's payload read as another frame");
        FUZZ_CHECK(frame_text == taken->data, "a text frame's payload gives another text");
    }
    const auto value = mcp::json::read(text, {.max_bytes = 1 << 20, .max_depth = 127});
    if (!value) return;
    const mcp::json::Value* member = value->get("frame");
    const auto read = protocol::read_frame_data(member ? *member : mcp::json::Value());
    FUZZ_CHECK(taken.has_value() == read.has_value(),
               taken ? "a frame taken where it stands that its value refuses: " + read.error() : "refused: " + taken.error());
    if (!read) {
        FUZZ_CHECK(taken.error() == read.error(), taken.error() + " for " + read.error());
        return;
    }
    FUZZ_CHECK(taken->kind == read->kind && taken->data == read->data, "a frame taken where it stands differs from its value's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_payload(fuzz::as_text(data, size));
    auto value = mcp::json::read(fuzz::as_text(data, size), {.max_bytes = 1 << 20, .max_depth = 127});
    if (!value) return 0;
    auto frame = protocol::read_frame_data(*value);
    if (!frame) {
        FUZZ_CHECK(frame.error().find('\n') == std::string::npos || fuzz::holds_line_feed(*value),
                   "an error text spans lines");
        return 0;
    }
    auto again = protocol::read_frame_data(protocol::frame_to_value(*frame));
    FUZZ_CHECK(again.has_value(), "a written frame does not read");
    FUZZ_CHECK(again->kind == frame->kind && again->data == frame->data, "a frame changed on its way back");
    return 0;
}
