#pragma once
// The owner task's ties to its DAP session at the end: why it failed and
// where its start-up stood (both for the cleanup report), and its last act,
// the hand-over, which builds the session's final cleanup report from the
// cleanup record and the channel's state, publishes it (the first published
// report stays) and then publishes the owner's completion, which the
// session task waits for. Run on the owner task only; none of them fails.

#include "zoredidaruv/src/debugger/dap/native/diagnostics.hpp"
#include "zoredidaruv/src/debugger/dap/native/owner.hpp"

#include <boost/json/object.hpp>

#include <optional>

namespace zoredidaruv::debugger::dap::native::owner {

// Records the error as the session's native failure and, when it was
// recorded (not a cancellation after the shutdown was published), the
// start-up diagnostics of the owner's stage as the report's work failure
// (a failure stored earlier stays).
void record_owner_failure(NativeSessionTask& task, const ZezuzError& error, diagnostics::StartupStage stage,
                          protocol::NativeEventKind kind, std::optional<boost::json::object> detail);

// Publishes the cleanup report for the recorded termination reason (with
// `unclean_end` as the controller-lost input), then the completion: Unknown
// when the owner keeps resources retained, else `final_category`, else the
// recorded native failure, else Unknown for an unclean end and a clean end
// otherwise.
void hand_over_retained_owner(NativeSessionTask& task, std::optional<zezuz::ErrorCategory> final_category,
                              bool unclean_end, bool retained);

}  // namespace zoredidaruv::debugger::dap::native::owner

namespace zoredidaruv::debugger::dap::native::diagnostics {

// The start-up diagnostics as the owner's state stands: an attach's current
// stage, event kind and recorded facts; for a launch, stage launchPreparation
// whatever it reached.
boost::json::object current_startup_diagnostics(const owner::NativeSessionTask& task, zezuz::ErrorCategory category);

}  // namespace zoredidaruv::debugger::dap::native::diagnostics
