#pragma once
// The tests a DAP session makes of a client request's `arguments` before it
// acts on the request: whether a `disconnect` is the plain one that ends the
// client's input, whether its flags and argument types are acceptable, and
// whether the arguments of `initialize` and `setExceptionBreakpoints` have
// the shapes the session accepts. Pure functions of the message.

#include "zoredidaruv/src/debugger/dap/message/message.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace zoredidaruv::debugger::dap::session {

using message::DapMessage;

// A `disconnect` request whose `arguments` are absent, or an object in
// which `suspendDebuggee` is absent or false and `restart` and
// `terminateDebuggee` each absent or a boolean (ignored: not offered). The
// input side takes it as the end of the client's input.
bool is_plain_disconnect(const DapMessage& message);

// `arguments` absent or not an object, or `suspendDebuggee` not true.
bool disconnect_flags_clear(const DapMessage& message);

// A disconnect whose `flag_name` (terminateDebuggee or restart, the flags
// the adapter ignores) is true.
bool asks_ignored_flag(const DapMessage& message, std::string_view flag_name);

// `arguments` absent, or an object in which each present flag is a boolean.
bool disconnect_arguments_valid(const DapMessage& message);

// `arguments` an object with a non-empty string `adapterID`; booleans where
// present for `linesStartAt1`, `columnsStartAt1` and the three variable
// capabilities (`supportsVariablePaging`, `supportsVariableType`,
// `supportsInvalidatedEvent`); `pathFormat`, where present, "path" or "uri".
bool initialize_arguments_valid(const DapMessage& message);

// An object with only `filters` (present, an array of strings),
// `filterOptions` and `exceptionOptions` (where present, arrays of objects).
bool exception_arguments_valid(const boost::json::value* arguments);

// At least one member of the object is a non-empty array.
bool any_nonempty_array_value(const boost::json::object& object);

}  // namespace zoredidaruv::debugger::dap::session
