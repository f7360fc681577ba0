#pragma once
// The native side of a DAP session once its program has started: the small
// checks every request handler of the session shares, and the routing of the
// client's requests to the runtime of the stopped program.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace zoredidaruv::debugger::dap::native {

// Every element's "line" is a JSON integer from 1 to 2,147,483,647.
bool all_lines_valid(const boost::json::array& breakpoints);

// The native response exists and its "success" is the JSON value true.
bool response_succeeded(const boost::json::object* response);

}  // namespace zoredidaruv::debugger::dap::native

namespace zoredidaruv::debugger::dap::native::owner {

inline constexpr std::size_t kMaxBreakpointsPerSet = 4096;
// The frame kind of a source page request.
inline constexpr std::uint32_t kSourcePageRequest = 505;

// One DAP request of a started session: refused while the engine stops or a
// control waits, answered by the runtime when it knows how, otherwise the
// compiled source text (read from the host page by page: no messages now,
// the answer follows with the page), unverified breakpoints, or the list of
// compiled sources; anything else Unsupported "native engine operation is
// not wired yet".
base::async::Awaitable<Result<runtime::Messages>> route_native_request(runtime::NativeRuntimeState& state,
                                                                      const boost::json::object& request,
                                                                      CancellationReceiver cancel,
                                                                      base::async::Clock& clock);

}  // namespace zoredidaruv::debugger::dap::native::owner
