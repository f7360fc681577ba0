#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints.hpp"

#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"

namespace zoredidaruv::debugger::dap::native {

namespace json = boost::json;

namespace {

const json::value* line_of(const json::value& breakpoint) {
    const auto* object = breakpoint.if_object();
    return object ? object->if_contains("line") : nullptr;
}

}  // namespace

bool is_line_value(const json::value* value) {
    const auto line = arguments::integer_value(value);
    return line && *line >= 1 && *line <= std::numeric_limits<std::int32_t>::max();
}

Result<std::vector<json::object>> breakpoint_from_request(const json::array& requested) {
    std::vector<json::object> answers;
    answers.reserve(requested.size());
    for (const auto& breakpoint : requested) {
        const auto* line = line_of(breakpoint);
        if (!is_line_value(line)) return std::unexpected(invalid_input_error("invalid breakpoint line"));
        json::object answer;
        answer["verified"] = false;
        answer["line"] = *arguments::integer_value(line);
        answer["message"] = "A verified compiled-source breakpoint mapping is not available yet";
        answers.push_back(std::move(answer));
    }
    return answers;
}

Result<std::vector<std::uint32_t>> next_breakpoint_line(const json::array& requested) {
    std::vector<std::uint32_t> lines;
    lines.reserve(requested.size());
    for (const auto& breakpoint : requested) {
        const auto* line = line_of(breakpoint);
        if (!is_line_value(line)) return std::unexpected(invalid_input_error("invalid native DAP reference"));
        lines.push_back(static_cast<std::uint32_t>(*arguments::integer_value(line)));
    }
    return lines;
}

}  // namespace zoredidaruv::debugger::dap::native

namespace zoredidaruv::debugger::dap::native::runtime::breakpoints {

namespace json = boost::json;

namespace {

bool string_member_is(const json::object& object, std::string_view key, std::string_view expected) {
    const auto* value = object.if_contains(key);
    return value && value->is_string() && value->get_string() == expected;
}

}  // namespace

bool keep_after_internal_continuation(const json::value& message) {
    const auto* object = message.if_object();
    if (!object) return true;
    if (string_member_is(*object, "type", "response") && string_member_is(*object, "command", "continue")) {
        const auto seq = arguments::integer_value(object->if_contains("request_seq"));
        if (seq && *seq == kInternalContinueSeq) return false;
    }
    if (string_member_is(*object, "type", "event") && string_member_is(*object, "event", "continued")) return false;
    return true;
}

json::object logpoint_unavailable_output() {
    json::object body;
    body["category"] = "stderr";
    body["output"] = "Logpoint evaluation was unavailable or exceeded its limit; execution remains paused.\n";
    json::object event;
    event["type"] = "event";
    event["event"] = "output";
    event["body"] = std::move(body);
    return event;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::breakpoints
