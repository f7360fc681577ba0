/*
 * Turns the owner task's state into start-up facts, a cleanup report and a completion status. A
 * failure is recorded first, with its facts stored in the cleanup record; the hand-over later
 * builds the report from that record and sends the completion last. Both work on the one
 * NativeSessionTask.
 */
#include "zoredidaruv/src/debugger/dap/native/hand_over.hpp"

#include "zoredidaruv/src/debugger/dap/cleanup/native.hpp"

namespace zoredidaruv::debugger::dap::native::owner {

void record_owner_failure(NativeSessionTask& task, const ZezuzError& error, diagnostics::StartupStage stage,
                          protocol::NativeEventKind kind, std::optional<boost::json::object> detail) {
    // Null while no runtime has been built; the module then counts as not requested.
    const auto* runtime = task.runtime.get();
    const bool module_present = runtime && runtime->requested_module.has_value();
    auto facts = diagnostics::startup_diagnostics(error.category(), diagnostics::StartupOrigin::NativeOwner, stage,
                                                  runtime, kind, std::move(detail), module_present, *task.clock);
    if (native_failure_from_error(task.terminator, error)) task.cleanup_report->store_work_failure(std::move(facts));
}

void hand_over_retained_owner(NativeSessionTask& task, std::optional<zezuz::ErrorCategory> final_category,
                              bool unclean_end, bool retained) {
    // `trigger` is a view, and without a recorded termination the report names kNativeFailure.
    const auto entry = task.terminator.termination->entry();
    const std::string_view trigger = entry ? entry->reason : kNativeFailure;
    const auto status = server::channel::read_channel_status(*task.channel_state);
    auto [report, state] =
        cleanup::native::build_cleanup_report(*task.cleanup_report, task.session->cleanup_id(), trigger, status,
                                              unclean_end);
    (void)task.session->publish_report(std::move(report), state);

    // The entry is read anew after publishing, so a termination recorded since the first read can
    // still decide the completion.
    const auto recorded = task.terminator.termination->entry();
    std::optional<zezuz::ErrorCategory> failure;
    // The order of the tests is the precedence: a retained owner with `final_category` Connection
    // still ends as Failed with Unknown.
    if (retained) failure = zezuz::ErrorCategory::Unknown;
    else if (final_category) failure = final_category;
    else if (recorded && recorded->failure_category) failure = recorded->failure_category;
    else if (unclean_end) failure = zezuz::ErrorCategory::Unknown;
    // Sent after the report, so whoever wakes on the completion finds a report already published.
    task.status.send(failure ? OwnerStatus{OwnerStatus::State::Failed, failure} : OwnerStatus{OwnerStatus::State::Ended, {}});
}

}  // namespace zoredidaruv::debugger::dap::native::owner

namespace zoredidaruv::debugger::dap::native::diagnostics {

boost::json::object current_startup_diagnostics(const owner::NativeSessionTask& task, zezuz::ErrorCategory category) {
    const auto* runtime = task.runtime.get();
    // The task is const here, so the attach's event facts are copied and stay available for a
    // later report.
    if (const auto* attach = std::get_if<attach::AttachContext>(&task.startup))
        return startup_diagnostics(category, StartupOrigin::AttachStartup, attach->stage, runtime,
                                   attach->receipt_kind, attach->event_diagnostics, attach->module.has_value(),
                                   *task.clock);
    // An attach has returned above; std::get would throw if the variant held anything but the
    // launch state.
    const auto& launch = std::get<startup::LaunchStartupState>(task.startup);
    return startup_diagnostics(category, StartupOrigin::LaunchStartup, StartupStage::LaunchPreparation, runtime,
                               protocol::NativeEventKind::None, std::nullopt, launch.launch.module.has_value(),
                               *task.clock);
}

}  // namespace zoredidaruv::debugger::dap::native::diagnostics
