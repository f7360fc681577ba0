// The supervisor's reading of a messaging subsystem's output line, its one
// look at a text frame's layout against its general ways: the line as it
// came, and the same line after a blank (the same JSON, which the layout's
// look does not take), are read alike as a message or not, with the same
// target, id and payload text; a message's payload is the compact text of
// the payload's value, and its target and id the texts the value holds,
// whenever the line reads as a value.

#include "desktop/src/system/subsystem/routing.hpp"
#include "fuzz/support/check.hpp"

#include <string>

namespace {

namespace sys = quovanta::system;

std::string text_member(const mcp::json::Value& v, const char* key) {
    const auto* m = v.get(key);
    return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::ExactText line(fuzz::as_text(data, size));
    base::json::ObjectMembers members;
    sys::OutputLine looked;
    sys::read_output_line(line.view(), true, members, looked);
    const fuzz::ExactText blank(" ", fuzz::as_text(data, size), "");
    base::json::ObjectMembers other_members;
    sys::OutputLine general;
    sys::read_output_line(blank.view(), true, other_members, general);
    FUZZ_CHECK(looked.message == general.message, "a line is a message one way and not the other");
    if (!looked.message) return 0;
    FUZZ_CHECK(looked.target == general.target, "the target differs: " + std::string(looked.target));
    FUZZ_CHECK(looked.id == general.id, "the id differs: " + std::string(looked.id));
    FUZZ_CHECK(looked.payload == general.payload, "the payload differs: " + std::string(looked.payload));
    if (looked.id_as_written) FUZZ_CHECK(looked.id.find('\\') == std::string_view::npos, "an id as written holds an escape");

    std::string_view raw = fuzz::as_text(data, size);
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    const auto value = mcp::json::read(raw, {.max_bytes = sys::kMaxOutputLine, .max_depth = 127});
    if (!value || !value->is_object()) return 0;
    const auto* event = value->get("event");
    FUZZ_CHECK(event && event->is_string() && event->as_string() == "message", "a message without its event");
    FUZZ_CHECK(looked.target == text_member(*value, "target"), "the target is not the value's");
    FUZZ_CHECK(looked.id == text_member(*value, "id"), "the id is not the value's");
    const auto* payload = value->get("payload");
    const std::string compact = payload ? mcp::json::write_compact(*payload) : std::string("null");
    FUZZ_CHECK(looked.payload == compact, "the payload is not the compact text of its value: " + compact);
    return 0;
}
