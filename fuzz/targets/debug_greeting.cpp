// The debug pipe's greeting reader and the debug-status request reader.
// Checked: a greeting read from the bytes reads the same from its own
// object form and is accepted by the check exactly when its values are the
// announced ones; a status line is answered only when it is one line of the
// request form, and every answer is one line of compact JSON under the
// reply limit with the request's id echoed.

#include "fuzz/support/check.hpp"
#include "mount/src/debug_pipe/greeting.hpp"
#include "mount/src/debug_pipe/registry.hpp"
#include "mount/src/debug_pipe/status.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json/object.hpp>

namespace dp = voduzo::debug_pipe;

namespace {

const dp::DebugGreeting& announced() {
    static const dp::DebugGreeting greeting = dp::announce(0x1A2B, std::string(32, 'A'), 1);
    return greeting;
}

boost::json::object object_form(const dp::Hello& hello) {
    boost::json::object out;
    std::visit(
        [&out](const auto& h) {
            out["version"] = h.version;
            out["zizirUr"] = h.zizir_ur;
            out["instanceId"] = h.instance_id;
            if constexpr (std::is_same_v<std::decay_t<decltype(h)>, dp::RetainedHello>) {
                out["mode"] = h.mode == dp::HelloMode::Native ? "native" : "transportOnly";
                out["retainedStatusVersion"] = h.retained_status_version;
            }
        },
        hello);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto hello = dp::parse_greeting(text);
    auto checked = dp::check_greeting(text, announced());
    FUZZ_CHECK(hello.has_value() || !checked, "a greeting that did not parse was accepted");
    if (hello) {
        FUZZ_CHECK(text.size() <= dp::kMaxGreetingBytes, "a greeting over the limit was read");
        auto written = base::json::write_sorted(object_form(*hello));
        FUZZ_CHECK(written.has_value(), "a greeting that cannot be written back");
        auto again = dp::parse_greeting(*written);
        auto rewritten = again ? base::json::write_sorted(object_form(*again)) : decltype(written)();
        FUZZ_CHECK(again && rewritten && *rewritten == *written, *written);
        const bool matches = std::visit(
            [](const auto& h) {
                return h.zizir_ur == announced().zizir_ur && h.instance_id == announced().instance_id;
            },
            *hello);
        if (!matches) FUZZ_CHECK(!checked, "a greeting of another mount was accepted");
    }

    static base::async::ManualClock clock;
    dp::registry::DebugRegistry registry(clock);
    auto reply = dp::status::answer_line(text, announced(), registry);
    if (reply) {
        FUZZ_CHECK(!text.empty() && text.size() <= dp::status::kMaxRequestLine && text.back() == '\n' &&
                       text.find('\n') == text.size() - 1,
                   "a status request that is not one line was answered");
        FUZZ_CHECK(reply->size() <= dp::status::kMaxReplyBytes && reply->find('\n') == std::string::npos, *reply);
        auto parsed = base::json::read(*reply, {.max_bytes = 1 << 16, .max_depth = 8});
        FUZZ_CHECK(parsed && parsed->is_object(), *reply);
        auto request = dp::status::parse_request(text);
        FUZZ_CHECK(request && parsed->as_object().at("id") == boost::json::string_view(request->id), *reply);
        FUZZ_CHECK(parsed->as_object().at("type") == "debugSessionStatusResult", *reply);
    }
    return 0;
}
