#include "zoredidaruv/src/debugger/dap/session/admission.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"

#include <mutex>

namespace zoredidaruv::debugger::dap::session {

namespace owner = native::owner;

bool SessionReportLink::publish_report(boost::json::object report, cleanup::native::ReportState state) {
    return session::publish_report(*writer_, RetainedReport{boost::json::value(std::move(report)), state});
}

bool SessionReportLink::try_relay(std::vector<boost::json::object>& batch, bool& wake) {
    if (!relay_) return false;
    std::lock_guard lock(relay_->lock);
    if (!relay_->state || !relay_->waiting || relay_->failure) return false;
    auto& state = *relay_->state;
    // Batches the owner queued before this one go first, through the session task.
    if (!state.native_owner || state.native_owner->output.size() != 0) return false;
    auto sent = send_messages_at_once(state, batch);
    if (!sent) return false;
    if (!*sent) {
        relay_->failure = std::move(*sent).error();
        wake = true;
    }
    return true;
}

namespace {

Result<owner::NativeOwnerHandle> admit(DapSessionState& state, std::optional<arguments::LaunchArguments> launch,
                                       std::optional<arguments::AttachArguments> target, std::string_view refusal) {
    auto& shared = *state.shared;
    std::lock_guard close(shared.close_lock);
    std::lock_guard slot(shared.owner_lock);
    if (shared.close_record || shared.owner_slot) return std::unexpected(conflict_error(refusal));
    if (!state.services.native.run_native_session) return std::unexpected(unsupported_error(kDriverUnavailable));

    owner::NativeSessionContext context;
    context.session = std::make_shared<SessionReportLink>(shared.token, state.report_writer, state.relay);
    context.channel_state = shared.channel_state;
    context.cleanup_report = shared.cleanup_record;
    context.limits = shared.limits;
    context.client_flags = {static_cast<std::uint8_t>(state.client.supports_variable_paging),
                            static_cast<std::uint8_t>(state.client.supports_variable_type),
                            static_cast<std::uint8_t>(state.client.supports_invalidated_event)};
    context.services = state.services.native;
    auto started = owner::start_native_owner(state.services.executor, state.clock(), state.settings,
                                             std::move(launch), std::move(target), std::move(context));
    if (!started) return std::unexpected(std::move(started).error());
    shared.owner_slot = started->control;
    return started;
}

}  // namespace

Result<owner::NativeOwnerHandle> admit_native_launch(DapSessionState& state, arguments::LaunchArguments launch) {
    return admit(state, std::move(launch), std::nullopt, kLaunchRefused);
}

Result<owner::NativeOwnerHandle> admit_native_target(DapSessionState& state, arguments::AttachArguments target) {
    return admit(state, std::nullopt, std::move(target), kTargetRefused);
}

}  // namespace zoredidaruv::debugger::dap::session
