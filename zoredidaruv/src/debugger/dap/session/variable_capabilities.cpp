/*
 * Maps three optional boolean keys of the client's arguments onto flags, stopping at the first one
 * of the wrong type.
 */
#include "zoredidaruv/src/debugger/dap/session/variable_capabilities.hpp"

#include <array>
#include <utility>

namespace zoredidaruv::debugger::dap::session {

Result<VariableClientCapabilities> read_variable_client_capabilities(const boost::json::value& arguments) {
    VariableClientCapabilities capabilities;
    const auto* object = arguments.if_object();
    if (!object) return capabilities;
    // The pointers lead into the local result, so the loop below fills it directly.
    const std::array<std::pair<std::string_view, bool*>, 3> keys{{
        {"supportsVariablePaging", &capabilities.supports_variable_paging},
        {"supportsVariableType", &capabilities.supports_variable_type},
        {"supportsInvalidatedEvent", &capabilities.supports_invalidated_event},
    }};
    for (const auto& [key, flag] : keys) {
        const auto* value = object->if_contains(key);
        if (!value) continue;
        // Flags read earlier are discarded: paging true followed by a null type yields only the
        // error.
        if (!value->is_bool()) return std::unexpected(invalid_input_error("invalid variable client capability"));
        *flag = value->as_bool();
    }
    return capabilities;
}

}  // namespace zoredidaruv::debugger::dap::session
