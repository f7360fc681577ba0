#pragma once
// The native side of a DAP session once its program has started: the small
// checks every request handler of the session shares, and the routing of the
// client's requests to the runtime of the stopped program.

#include "zoredidaruv/src/debugger/mod.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace zoredidaruv::debugger::dap::native {

// Every element's "line" is a JSON integer from 1 to 2,147,483,647.
bool all_lines_valid(const boost::json::array& breakpoints);

// The native response exists and its "success" is the JSON value true.
bool response_succeeded(const boost::json::object* response);

}  // namespace zoredidaruv::debugger::dap::native
