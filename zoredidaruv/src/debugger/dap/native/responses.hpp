#pragma once
// The native side's answers to DAP requests: every response a started
// session builds passes bounded_response, which checks that it is still a
// valid DAP message and fits the engine's message limit with the widest
// `seq` it could be given; the `source` response; and the failure response
// of a request the native engine could not complete, which explains the
// runtime's state in `variables` (texts only) and is shown to the user only
// where ordinary inspection would not have produced it.

#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>

namespace zoredidaruv::debugger::dap::native {

inline constexpr std::string_view kNativeFailureText = "Native debugger request could not be completed";

// Data "native DAP response exceeds its bounded representation" when it is
// no valid message; Data "native DAP response exceeds the configured message
// limit" when it is longer than the limit with `seq` 2147483647. Returned
// without `seq`.
Result<boost::json::object> bounded_response(const runtime::NativeRuntimeState& state, boost::json::object response);
// The same for a response that gets `added` more bytes of written length
// after the check, in values nested a few levels only (the rows of a page,
// measured as they were built): checked as if they were in it, without
// walking them again.
Result<boost::json::object> bounded_response(const runtime::NativeRuntimeState& state, boost::json::object response,
                                             std::uint64_t added);

// {type response, request_seq, command, success true, body}, bounded.
Result<boost::json::object> response_envelope(const runtime::NativeRuntimeState& state,
                                              const boost::json::object& request, boost::json::value body);

// The `source` response for the request that waited for the pages.
Result<boost::json::object> source_response(const runtime::NativeRuntimeState& state, std::int32_t request_seq,
                                            boost::json::object body);

// The `seq` of a validated request (0 when it has none).
std::int32_t request_seq_of(const boost::json::object& request);
std::string_view command_text(const boost::json::object& request);

}  // namespace zoredidaruv::debugger::dap::native

namespace zoredidaruv::debugger::dap::native::runtime {

// The failure response of a request the native engine could not complete.
// A refusal because of the program's state (Conflict), a hover and the
// quiet failures of inspection requests are not shown to the user.
boost::json::object native_failure_response(const NativeRuntimeState& state, const boost::json::object& request,
                                            zezuz::ErrorCategory category);

}  // namespace zoredidaruv::debugger::dap::native::runtime
