#pragma once
// The value requests of a stop (`variables`, `evaluate`, `setVariable`) and
// the native receipts that answer them (Locals, array windows, monitors,
// variable changes), with the host console failure that marks the read in
// flight as not to be trusted. Owner task only.

#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <optional>

namespace zoredidaruv::debugger::dap::native::runtime {

// The answer of a value request, or none for another command.
base::async::Awaitable<Result<std::optional<Messages>>> dispatch_value_request(NativeRuntimeState& state,
                                                                               const boost::json::object& request);

// The answer of a value receipt, or none for another event.
Result<std::optional<Messages>> apply_value_event(NativeRuntimeState& state, protocol::NativeEvent& event);

// A host console failure blames the one read in flight: its receipt is
// then answered as unreadable. False when no read can be blamed.
bool mark_console_failure(NativeRuntimeState& state);

}  // namespace zoredidaruv::debugger::dap::native::runtime
