/*
 * Collects facts about a debug session under one lock and finally folds them, together with the
 * channel's status flags, into a JSON report. The report works on a single copy of the facts, so
 * recording may go on while it is built. Doubtful points go through add_issue, and the issue list
 * alone decides between "complete" and "unknown"; a new doubtful state therefore needs an issue as
 * well as a field value.
 */
#include "zoredidaruv/src/debugger/dap/cleanup/native.hpp"

#include <boost/json/array.hpp>

namespace zoredidaruv::debugger::dap::cleanup::native {

namespace json = boost::json;

void NativeCleanupRecord::store_work_failure(json::value failure) {
    std::lock_guard guard(lock_);
    if (!facts_.work_failure) facts_.work_failure = std::move(failure);
}

void NativeCleanupRecord::store_target_job(std::string job) {
    std::lock_guard guard(lock_);
    facts_.target_job = std::move(job);
}

// Sets native_start_began as well, which is enough for build_cleanup_report to choose the native
// layout even when the channel admitted no start.
void NativeCleanupRecord::record_debug_server_start() {
    std::lock_guard guard(lock_);
    facts_.native_start_began = true;
    facts_.debug_server_session_created = true;
}

void NativeCleanupRecord::record_preparation_start() {
    std::lock_guard guard(lock_);
    facts_.native_start_began = true;
    facts_.preparation_created = true;
}

void NativeCleanupRecord::record_preparation_cleanup() {
    std::lock_guard guard(lock_);
    facts_.preparation_cleanup_verified = true;
}

// An invocation can complete without the target having ended. With `ended` false the target flag
// keeps its value, and unless another call sets it, a launch report carries
// target_termination_unverified.
void NativeCleanupRecord::record_invocation_end(bool ended) {
    std::lock_guard guard(lock_);
    facts_.invocation_completed = true;
    if (ended) facts_.target_terminated = true;
}

void NativeCleanupRecord::record_end_debug_acknowledged() {
    std::lock_guard guard(lock_);
    facts_.end_debug_acknowledged = true;
}

void NativeCleanupRecord::store_recovery(json::value recovery) {
    std::lock_guard guard(lock_);
    facts_.recovery = std::move(recovery);
}

void NativeCleanupRecord::record_session_release_verified() {
    std::lock_guard guard(lock_);
    facts_.debug_server_session_release_verified = true;
}

void NativeCleanupRecord::record_target_reclaimed() {
    std::lock_guard guard(lock_);
    facts_.target_reclaim_verified = true;
}

// While change 5 has no outcome, tracking 6 is ignored, and so is a later outcome for 6. Once 5
// has its outcome, 6 replaces it and the stored outcome is cleared so that it cannot be read as
// that of 6.
void NativeCleanupRecord::track_variable_change(std::uint64_t number) {
    std::lock_guard guard(lock_);
    if (facts_.tracked_variable_change && !facts_.variable_change_outcome) return;
    facts_.tracked_variable_change = number;
    facts_.variable_change_outcome.reset();
}

void NativeCleanupRecord::record_variable_change_outcome(std::uint64_t number, bool acknowledged, bool native_error) {
    std::lock_guard guard(lock_);
    // An empty optional equals no number, so an outcome that arrives before tracking began is
    // dropped too.
    if (facts_.tracked_variable_change != number) return;
    // A native error takes precedence over an acknowledgement when both are given.
    facts_.variable_change_outcome = native_error ? "nativeError" : acknowledged ? "acknowledged" : "unverified";
    // This flag outlives the tracked change: when the next number replaces it, the earlier doubt
    // still reaches the report.
    if (!acknowledged && !native_error) facts_.unverified_earlier = true;
}

// Returns a copy, so the caller reads a consistent set of facts without holding the lock.
CleanupFacts NativeCleanupRecord::snapshot() const {
    std::lock_guard guard(lock_);
    return facts_;
}

namespace {

// Adding an entry has an effect beyond the list: a single issue turns the status of the whole
// report to "unknown".
void add_issue(json::array& issues, std::string_view code, std::string_view stage) {
    json::object issue;
    issue["category"] = "Unknown";
    issue["code"] = code;
    issue["stage"] = stage;
    issues.emplace_back(std::move(issue));
}

// A written release wins over an admitted one; admitted but not written means the transmission may
// have begun.
std::string_view release_state(bool transmitted, bool admitted) {
    return transmitted ? "transmitted" : admitted ? "transmissionStarted" : "notSent";
}

// Used when nothing native began. The fields are fixed, and only a lost controller, which also
// replaces the caller's trigger, or a work failure changes the result.
json::object none_report(const CleanupFacts& r, std::string_view trigger, bool controller_lost, json::array& issues) {
    json::object report;
    report["mode"] = "none";
    report["trigger"] = controller_lost ? std::string_view("nativeFailure") : trigger;
    json::object execution;
    execution["callState"] = "notSent";
    execution["invocationOutcome"] = "notStarted";
    report["execution"] = std::move(execution);
    report["endDebug"] = "notStarted";
    report["targetPolicy"] = "none";
    report["targetEndRequest"] = "notRequired";
    report["targetAction"] = "notCreated";
    report["targetVerification"] = "notRequired";
    report["targetJobReclamation"] = "notApplicable";
    report["debugServerJobReclamation"] = "notCreated";
    if (controller_lost) add_issue(issues, "controller_completion_lost", "report");
    if (r.work_failure) report["workFailure"] = *r.work_failure;
    return report;
}

// Combines two sources: the recorded facts tell what was confirmed, the channel status tells what
// was let through or written. Where the channel shows an attempt and no fact confirms its result,
// the field says "unknown" instead of claiming success or absence.
json::object native_report(const CleanupFacts& r, const NativeChannelStatus& s, std::string_view trigger,
                           bool controller_lost, json::array& issues) {
    const bool attach = s.external_target;
    const bool started = s.start_admitted;
    json::object report;
    report["mode"] = attach ? "attach" : "launch";
    report["trigger"] = trigger;

    json::object execution;
    if (attach) {
        execution["callState"] = "notApplicable";
        execution["invocationOutcome"] = "notApplicable";
    } else if (started) {
        // A recorded completion outranks the channel flags, because a finished call must have been
        // sent.
        execution["callState"] = r.invocation_completed ? "completed"
                                 : s.start_written  ? "transmitted"
                                                        : "transmissionStarted";
        execution["invocationOutcome"] = r.invocation_completed ? "completed" : "unknown";
    } else {
        execution["callState"] = s.start_written ? "transmitted" : "notSent";
        execution["invocationOutcome"] = "notStarted";
    }
    execution["configurationReleaseState"] =
        release_state(s.configuration_release_written, s.configuration_release_admitted);
    execution["cleanupInitialHaltReleaseState"] = release_state(s.halt_release_written, s.halt_release_admitted);
    report["execution"] = std::move(execution);
    report["targetPolicy"] = attach ? "preserve" : "endOwned";
    // An admitted end request is reported as "unknown", since this field does not look at the
    // target's fate; targetAction below does.
    report["targetEndRequest"] =
        attach || !started ? "notRequired" : s.target_end_admitted ? "unknown" : "notSent";

    std::string_view action = "notCreated";
    std::string_view verification = "notRequired";
    std::string_view reclamation = "notApplicable";
    // The branches run from the strongest evidence to the weakest, so their order matters. An
    // attached target must be left alive, which is why an admitted end request is an issue there
    // even if the release was confirmed.
    if (started && attach) {
        if (s.target_end_admitted) add_issue(issues, "external_target_end_attempted", "target");
        if (r.end_debug_acknowledged && r.debug_server_session_release_verified) {
            action = "released";
            verification = "nativeSessionRelease";
        } else {
            add_issue(issues, "external_association_release_unverified", "target");
            action = "unknown";
            verification = "none";
        }
    } else if (started && r.target_terminated && r.target_reclaim_verified) {
        action = "terminated";
        verification = "authoritativeJobQuery";
        reclamation = "observed";
    } else if (started && r.target_terminated) {
        add_issue(issues, "target_reclamation_unverified", "target");
        action = "terminated";
        verification = "nativeEvent";
        reclamation = "notVerified";
    } else if (started) {
        add_issue(issues, "target_termination_unverified", "target");
        action = "unknown";
        verification = "none";
        reclamation = "unknown";
    }
    report["targetAction"] = action;
    report["targetVerification"] = verification;
    report["targetJobReclamation"] = reclamation;

    // The acknowledgement is tested first. Without it, a started target or an admitted request
    // already leaves the end of debugging in doubt; "notStarted" needs both to be absent.
    if (r.end_debug_acknowledged) {
        report["endDebug"] = "acknowledged";
    } else if (started || s.end_debug_admitted) {
        add_issue(issues, "end_debug_unverified", "endDebug");
        report["endDebug"] = "unknown";
    } else {
        report["endDebug"] = "notStarted";
    }

    if (r.debug_server_session_created) {
        if (r.debug_server_session_release_verified) {
            // A released session does not prove that the server's job is gone, hence
            // "notVerified". No issue is added for this, so the report can still be "complete".
            report["debugServerJobReclamation"] = "notVerified";
            report["debugServerSessionRelease"] = "acknowledgedAndClosed";
        } else {
            add_issue(issues, "debug_server_session_release_unverified", "debugServer");
            report["debugServerJobReclamation"] = "unknown";
            report["debugServerSessionRelease"] = "unknown";
        }
    } else {
        report["debugServerJobReclamation"] = "notCreated";
        report["debugServerSessionRelease"] = "notStarted";
    }

    if (s.authority_lost) add_issue(issues, "native_channel_authority_lost", "report");
    if (controller_lost) add_issue(issues, "controller_completion_lost", "report");
    if (r.preparation_created && !r.preparation_cleanup_verified)
        add_issue(issues, "preparation_cleanup_unverified", "preparation");
    if (r.recovery) add_issue(issues, "preparation_quarantined", "preparation");
    // The change is in doubt once the channel's sequence has reached its number and no firm
    // outcome is stored. With change 4 tracked and no outcome, sequence 3 raises no issue and
    // gives "notSent", while sequence 4 raises one.
    const bool tracked_unverified = r.tracked_variable_change &&
                                    s.variable_change_sequence >= *r.tracked_variable_change &&
                                    (!r.variable_change_outcome || *r.variable_change_outcome == "unverified");
    if (r.unverified_earlier || tracked_unverified) add_issue(issues, "variable_change_outcome_unverified", "variableChange");

    if (r.target_job) report["targetJob"] = *r.target_job;
    if (r.work_failure) report["workFailure"] = *r.work_failure;
    if (r.recovery) report["recovery"] = *r.recovery;
    if (r.tracked_variable_change) {
        const auto n = *r.tracked_variable_change;
        json::object change;
        // Compares the number with what was written, then with what was numbered: for change 4,
        // written 4 gives "sent", written 3 with sequence 4 gives "possible", and sequence 3 gives
        // "notSent".
        change["transmission"] = s.written_variable_changes >= n ? "sent"
                                 : s.variable_change_sequence >= n  ? "possible"
                                                                     : "notSent";
        // A change the channel has not reached is "notSent" whatever outcome was recorded for it.
        change["outcome"] = s.variable_change_sequence < n ? std::string("notSent")
                            : r.variable_change_outcome     ? *r.variable_change_outcome
                                                            : std::string("unknown");
        change["unverifiedEarlier"] = r.unverified_earlier;
        report["valueChange"] = std::move(change);
    }
    return report;
}

}  // namespace

std::pair<json::object, ReportState> build_cleanup_report(const NativeCleanupRecord& record,
                                                          std::string_view cleanup_id, std::string_view trigger,
                                                          const NativeChannelStatus& status, bool controller_lost) {
    const auto facts = record.snapshot();
    json::array issues;
    // One sign of native activity is enough, from the record or from the channel; an external
    // target counts even before a start was admitted.
    const bool native = facts.native_start_began || status.start_admitted || status.external_target;
    auto report = native ? native_report(facts, status, trigger, controller_lost, issues)
                         : none_report(facts, trigger, controller_lost, issues);
    // The state has to be taken before `issues` is moved into the report below.
    const auto state = issues.empty() ? ReportState::Complete : ReportState::Unknown;
    report["contractVersion"] = 1;
    report["cleanupId"] = cleanup_id;
    report["status"] = state == ReportState::Complete ? "complete" : "unknown";
    report["issues"] = std::move(issues);
    return {std::move(report), state};
}

}  // namespace zoredidaruv::debugger::dap::cleanup::native
