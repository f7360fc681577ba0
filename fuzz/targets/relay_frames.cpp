// The relay frames of the agent connection: any JSON value read as a frame;
// a frame that reads is written back and reads again as the same frame.

#include "desktop/src/subsystems/protocol/relay.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace protocol = quovanta::subsystems::protocol;
    auto value = mcp::json::read(fuzz::as_text(data, size), {.max_bytes = 1 << 20, .max_depth = 127});
    if (!value) return 0;
    auto frame = protocol::read_frame_data(*value);
    if (!frame) {
        FUZZ_CHECK(frame.error().find('\n') == std::string::npos, "an error text spans lines");
        return 0;
    }
    auto again = protocol::read_frame_data(protocol::frame_to_value(*frame));
    FUZZ_CHECK(again.has_value(), "a written frame does not read");
    FUZZ_CHECK(again->kind == frame->kind && again->data == frame->data, "a frame changed on its way back");
    return 0;
}
