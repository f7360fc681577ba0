#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoint_condition.hpp"

#include <string_view>

namespace zoredidaruv::debugger::dap::native::runtime::breakpoints {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

Result<std::string> parse_breakpoint_condition(const boost::json::object& source_breakpoint) {
    const auto* condition = source_breakpoint.if_contains("condition");
    if (!condition) return std::string();
    if (!condition->is_string()) return std::unexpected(invalid_input_error("breakpoint condition must be a string"));
    std::string_view text = condition->get_string();
    if (text.size() > kMaxConditionBytes || text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return std::unexpected(invalid_input_error("invalid or oversized breakpoint condition"));
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::breakpoints
