/*
 * Carries a debug session from its first close to its published end. close_input records the
 * close, raises the closing signal and tells the native owner if there is one. CompletionGuard
 * ends the session task by one of two routes, finish_session or its destructor. Both publish the
 * report of an ownerless session before the termination, so a reader woken by the termination can
 * already find it; with an owner present the guard publishes no report.
 */
#include "zoredidaruv/src/debugger/dap/session/shared.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"

#include "rudiv/src/qsys/commands.hpp"

#include "base/bytes.hpp"

#include <array>

namespace zoredidaruv::debugger::dap::session {

using base::async::TimePoint;

namespace {

// A receiver subscribed to a signal the record keeps the sender of.
base::async::WatchSender<bool> closing_sender() {
    auto [sender, receiver] = base::async::watch(false);
    (void)receiver;
    return std::move(sender);
}

TimePoint saturated_deadline(TimePoint now, WaitDuration budget) { return deadline_after(now, budget).value_or(TimePoint::max()); }

}  // namespace

// The slot is tested inside the update itself. Returning false keeps the first report and leaves
// the new one unmoved, so a second writer cannot replace what readers may have seen.
bool publish_report(RetainedReportSignal& signal, RetainedReport report) {
    return signal.send_if_modified([&](std::optional<RetainedReport>& slot) {
        if (slot) return false;
        slot = std::move(report);
        return true;
    });
}

// The clock is kept by reference and must outlive the record. The two receivers, retained_report
// and termination, are not connected to a sender here.
DapSessionShared::DapSessionShared(std::string token_text, DapSessionLimits session_limits, base::async::Clock& clk)
    : token(std::move(token_text)),
      channel_state(server::channel::make_channel_state()),
      cleanup_record(cleanup::native::new_cleanup_report()),
      closing(closing_sender()),
      limits(session_limits),
      clock(clk) {}

Result<void> check_limits(const DapSessionLimits& limits) { return native::owner::check_session_limits(limits); }

Result<std::string> new_session_token() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto drawn = rudiv::qsys::random_token(bytes); !drawn)
        return std::unexpected(unknown_error("DAP session token could not be drawn from the system's random source"));
    return base::to_hex(bytes, base::HexCase::Upper);
}

// Takes close_lock and then owner_lock, neither of them recursive, so a caller must hold neither.
// Repeated calls are expected; the message of a later one is dropped.
void close_input(DapSessionShared& shared, std::string_view reason, std::optional<DapMessage> message) {
    std::lock_guard close(shared.close_lock);
    std::optional<native::owner::NativeTerminator> owner;
    {
        std::lock_guard slot(shared.owner_lock);
        // Copied so that owner_lock is free again before the owner is told to end.
        owner = shared.owner_slot;
    }
    server::channel::set_channel_flag(*shared.channel_state);
    if (!shared.close_record) {
        const auto now = shared.clock.now();
        TimePoint deadline;
        if (owner) {
            // An owner whose termination is already recorded has a deadline, which is taken over;
            // otherwise it gets 30 seconds from now.
            const auto entry = owner->termination->entry();
            deadline = entry ? entry->deadline : saturated_deadline(now, seconds(30));
        } else {
            deadline = saturated_deadline(now, shared.limits.coordination_timeout);
        }
        shared.close_record = CloseRecord{reason, std::move(message), deadline};
    }
    // The session loop hears of the close before the owner is told to end: an
    // owner that ends at once must not be taken for one that ended by itself
    // (the loop would report it ended without its terminated event). The
    // close record is read under the lock held here, so the loop's draining
    // still sees the termination recorded.
    shared.closing.send(true);
    // Passes this call's reason but the first close's deadline. If a close at second 100 with a
    // 5-second timeout fixed 105, a close at 103 still passes 105.
    if (owner) native::owner::record_termination(*owner, reason, shared.close_record->deadline);
}

ZezuzError input_closed_error(const DapSessionShared& shared) {
    const auto termination = shared.termination.borrow();
    if (termination.state == TerminationState::Failed) return category_error(termination.category, termination.message);
    return connection_error(kInputClosedText);
}

SessionTermination final_messages_failure(const ZezuzError& error) {
    return SessionTermination{TerminationState::Failed, error.category(), std::string(kFinalMessagesText)};
}

std::optional<RetainedReport> retained_report_snapshot(const DapSessionShared& shared) {
    return shared.retained_report.borrow();
}

void publish_session_report(DapSessionShared& shared, RetainedReportSignal& signal, std::string_view trigger,
                            bool controller_lost) {
    // Only saves building a report that would be discarded; publish_report tests again, since the
    // owner may publish in between.
    if (signal.borrow()) return;
    const auto status = server::channel::read_channel_status(*shared.channel_state);
    auto [report, state] =
        cleanup::native::build_cleanup_report(*shared.cleanup_record, shared.token, trigger, status, controller_lost);
    (void)publish_report(signal, RetainedReport{boost::json::value(std::move(report)), state});
}

// ---- the completion guard -----------------------------------------------------------

CompletionGuard::CompletionGuard(SharedSession shared, base::async::WatchSender<SessionTermination> termination,
                                 RetainedReportWriter report)
    : shared_(std::move(shared)), termination_(std::move(termination)), report_(std::move(report)) {}

// An empty shared_ marks a guard that was finished or moved from, and such a guard records
// nothing. termination_ could not serve as the mark, because an optional stays engaged after a
// move.
CompletionGuard::~CompletionGuard() {
    if (!shared_) return;
    record_controller_stopped();
    release();
}

void CompletionGuard::release() {
    termination_.reset();
    report_.reset();
    shared_.reset();
}

void CompletionGuard::finish_session(SessionTermination termination) {
    if (!shared_) return;
    auto& shared = *shared_;
    std::string_view reason;
    {
        std::lock_guard close(shared.close_lock);
        // The recorded reason wins over the outcome: a session closed by a disconnect that then
        // fails is still reported under disconnect.
        if (shared.close_record) reason = shared.close_record->reason;
        else reason = termination.state == TerminationState::Failed ? kNativeFailure : kInputClosed;
    }
    bool has_owner;
    {
        std::lock_guard slot(shared.owner_lock);
        has_owner = shared.owner_slot.has_value();
    }
    if (!has_owner) publish_session_report(shared, *report_, reason, false);
    termination_->send(std::move(termination));
    // Published: the stop record below finds it and does nothing.
    record_controller_stopped();
    release();
}

void CompletionGuard::record_controller_stopped() {
    auto& shared = *shared_;
    if (termination_->borrow().state != TerminationState::NotFinished) return;
    // An earlier close keeps its own reason in the close record, yet the report below is still
    // triggered by kNativeFailure with the controller marked lost.
    close_input(shared, kNativeFailure, std::nullopt);
    bool has_owner;
    {
        std::lock_guard slot(shared.owner_lock);
        has_owner = shared.owner_slot.has_value();
    }
    if (!has_owner) publish_session_report(shared, *report_, kNativeFailure, true);
    termination_->send(SessionTermination{TerminationState::Failed, zezuz::ErrorCategory::Unknown,
                                          std::string(kControllerStoppedText)});
}

}  // namespace zoredidaruv::debugger::dap::session
