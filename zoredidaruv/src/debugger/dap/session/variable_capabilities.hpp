#pragma once
// The DAP client's variable capabilities, read from its `initialize` arguments.

#include "zoredidaruv/src/debugger/mod.hpp"

#include <boost/json/value.hpp>

namespace zoredidaruv::debugger::dap::session {

struct VariableClientCapabilities {
    bool supports_variable_paging = false;    // supportsVariablePaging
    bool supports_variable_type = false;      // supportsVariableType
    bool supports_invalidated_event = false;  // supportsInvalidatedEvent
    friend bool operator==(const VariableClientCapabilities&, const VariableClientCapabilities&) = default;
};

// Absent keys, or arguments that are not an object, give false; a key that
// is present with anything but a boolean (null included) fails with
// InvalidInput "invalid variable client capability".
Result<VariableClientCapabilities> read_variable_client_capabilities(const boost::json::value& arguments);

}  // namespace zoredidaruv::debugger::dap::session
