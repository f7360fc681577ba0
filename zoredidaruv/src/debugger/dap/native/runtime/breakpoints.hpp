#pragma once
// What the client sees of breakpoints and logpoints while a native session
// has no verified mapping from compiled lines to host statements: the
// unverified answer to each requested line, the reading of requested lines,
// the filter that hides the owner's own resume after a breakpoint it handled
// without the client, and the notice of a logpoint that could not be
// evaluated. Pure functions on JSON values.

#include "zoredidaruv/src/debugger/mod.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <vector>

namespace zoredidaruv::debugger::dap::native {

// The request sequence of the `continue` the owner sends itself.
inline constexpr std::int64_t kInternalContinueSeq = std::numeric_limits<std::int32_t>::max();

// A JSON integer (no fraction, no exponent) from 1 to 2,147,483,647.
bool is_line_value(const boost::json::value* value);

// {"verified": false, "line", "message"} per requested breakpoint, in
// order; the first invalid line refuses the whole list with InvalidInput
// "invalid breakpoint line".
Result<std::vector<boost::json::object>> breakpoint_from_request(const boost::json::array& requested);

// The requested lines, in order; the first invalid one refuses the list
// with InvalidInput "invalid native DAP reference".
Result<std::vector<std::uint32_t>> next_breakpoint_line(const boost::json::array& requested);

}  // namespace zoredidaruv::debugger::dap::native

namespace zoredidaruv::debugger::dap::native::runtime::breakpoints {

// False for the response to the owner's own `continue` and for every
// `continued` event; true for everything else.
bool keep_after_internal_continuation(const boost::json::value& message);

// The stderr output event of a logpoint that was not evaluated.
boost::json::object logpoint_unavailable_output();

}  // namespace zoredidaruv::debugger::dap::native::runtime::breakpoints
