#pragma once
// The condition of a source breakpoint as the client gives it in
// `setBreakpoints`, before it goes into a native breakpoint request.

#include "zoredidaruv/src/debugger/mod.hpp"

#include <boost/json/object.hpp>

#include <string>

namespace zoredidaruv::debugger::dap::native::runtime::breakpoints {

inline constexpr std::size_t kMaxConditionBytes = 4096;

// Empty when absent; otherwise a string (InvalidInput "breakpoint condition
// must be a string") of at most 4,096 bytes without NUL, line feed or
// carriage return (InvalidInput "invalid or oversized breakpoint
// condition"), checked before its surrounding white space is trimmed.
Result<std::string> parse_breakpoint_condition(const boost::json::object& source_breakpoint);

}  // namespace zoredidaruv::debugger::dap::native::runtime::breakpoints
