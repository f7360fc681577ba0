#include "zoredidaruv/src/debugger/dap/native.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints.hpp"

#include <algorithm>

namespace zoredidaruv::debugger::dap::native {

namespace json = boost::json;

bool all_lines_valid(const json::array& breakpoints) {
    return std::all_of(breakpoints.begin(), breakpoints.end(), [](const json::value& breakpoint) {
        const auto* object = breakpoint.if_object();
        return object && is_line_value(object->if_contains("line"));
    });
}

bool response_succeeded(const json::object* response) {
    if (!response) return false;
    const auto* success = response->if_contains("success");
    return success && success->is_bool() && success->get_bool();
}

}  // namespace zoredidaruv::debugger::dap::native
