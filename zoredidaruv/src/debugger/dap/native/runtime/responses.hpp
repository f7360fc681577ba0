#pragma once
// Ready-made answers of the runtime of a stopped program, and the deadline
// it arms once for an awaited stop.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "base/async/clock.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>

namespace zoredidaruv::debugger::dap::native::runtime {

inline constexpr std::string_view kIdentifierUnavailable = "Native identifier value was not available or verified";

// The failed `evaluate` response of a value the debug server did not
// deliver or confirm (category Data).
boost::json::object identifier_unavailable_response(std::int64_t request_seq, bool show_user);
// The same for a `variables` request (its command "variables"), not shown
// to the user.
boost::json::object variables_request_for(std::int64_t request_seq);

// Arms an absent deadline at now + 15 s (left absent when that overflows);
// a present deadline is never moved.
std::optional<base::async::TimePoint> start_deadline_once(std::optional<base::async::TimePoint>& deadline,
                                                          base::async::Clock& clock);

}  // namespace zoredidaruv::debugger::dap::native::runtime
