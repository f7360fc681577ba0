#pragma once
// Admission of a session's one native owner: the step between a parsed
// `launch` or `attach` and the running owner task. Under the close lock and
// then the owner-slot lock it checks that the session is not closing and
// has no owner, starts the owner (which validates, creates its queues and
// spawns its task without waiting for the host) and records its control
// handle in the owner slot, so that a close recorded afterwards reaches it
// and a close recorded before is seen here.

#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/native/owner.hpp"
#include "zoredidaruv/src/debugger/dap/session/state.hpp"

#include <memory>
#include <string_view>

namespace zoredidaruv::debugger::dap::session {

inline constexpr std::string_view kLaunchRefused = "debugger session is stopping or already owns a native launch";
inline constexpr std::string_view kTargetRefused = "session already has a native target or Stop request";
inline constexpr std::string_view kDriverUnavailable = "native debug sessions are not available in this build";

// The owner's view of the session: its token, its retained-report signal,
// and the relay through which the owner's task hands batches to the client
// while the session task waits.
class SessionReportLink final : public native::owner::DapSessionLink {
public:
    // Without a relay, every batch goes through the session task.
    SessionReportLink(std::string token, RetainedReportWriter writer, std::shared_ptr<SessionRelay> relay = nullptr)
        : token_(std::move(token)), writer_(std::move(writer)), relay_(std::move(relay)) {}
    std::string_view cleanup_id() const override { return token_; }
    bool publish_report(boost::json::object report, cleanup::native::ReportState state) override;
    bool try_relay(std::vector<boost::json::object>& batch, bool& wake) override;

private:
    std::string token_;
    RetainedReportWriter writer_;
    std::shared_ptr<SessionRelay> relay_;
};

// Conflict refusals as above; Unsupported "native debug sessions are not
// available in this build" when the session has no native session run;
// otherwise the owner start's own error, unchanged.
Result<native::owner::NativeOwnerHandle> admit_native_launch(DapSessionState& state,
                                                             arguments::LaunchArguments launch);
Result<native::owner::NativeOwnerHandle> admit_native_target(DapSessionState& state,
                                                             arguments::AttachArguments target);

}  // namespace zoredidaruv::debugger::dap::session
