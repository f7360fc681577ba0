#pragma once
// One DAP session per debug connection: its limits, the shared record that
// the connection's reader and writer and the session task all reach, and
// the operations that close the session and publish how it ended.
//
// The record has three locks. The close lock is always taken before the
// owner-slot lock; the input path may take the close lock while it holds the
// input lock, nothing takes them the other way round; no lock is held across
// a wait. Three single-writer signals carry the closing flag, the session's
// termination and its final cleanup report. A session closes once: the first
// reason and its deadline stay, and every later close still reaches the
// native owner and still sets the closing signal.

#include "zoredidaruv/src/debugger/dap/cleanup/native.hpp"
#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/native/owner.hpp"
#include "zoredidaruv/src/debugger/server/channel/state.hpp"

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/watch.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zoredidaruv::debugger::dap::session {

using message::DapMessage;
using native::owner::DapSessionLimits;
// How the session task ended: Running (not finished), Ended, or Failed
// with a category and a text. The debug pipe reads it as the controller's
// completion.
using SessionTermination = native::owner::ControllerOutcome;
using TerminationState = SessionTermination::State;

// Close reasons.
inline constexpr std::string_view kHostShutdown = native::owner::kHostShutdown;
inline constexpr std::string_view kOutputClosed = native::owner::kOutputClosed;
inline constexpr std::string_view kDisconnect = "disconnect";
inline constexpr std::string_view kNativeFailure = native::owner::kNativeFailure;
inline constexpr std::string_view kInputClosed = native::owner::kInputClosed;

inline constexpr std::string_view kInputClosedText = "DAP session input is closed";
inline constexpr std::string_view kControllerStoppedText =
    "DAP controller stopped unexpectedly; cleanup outcome is unknown";
inline constexpr std::string_view kFinalMessagesText =
    "DAP output could not accept final messages; retained cleanup is independent";

// The session's final cleanup report with its state, published once.
struct RetainedReport {
    boost::json::value report;
    cleanup::native::ReportState state = cleanup::native::ReportState::Unknown;
};
using RetainedReportSignal = base::async::WatchSender<std::optional<RetainedReport>>;
// Written by the session's finish or by its native owner, whoever comes
// first; shared so that the signal's publisher is gone only when both are.
using RetainedReportWriter = std::shared_ptr<RetainedReportSignal>;

// Publishes `report` unless one is published already; true when it was.
bool publish_report(RetainedReportSignal& signal, RetainedReport report);

struct CloseRecord {
    std::string_view reason;
    // The message that caused the close (a plain disconnect), for the
    // session task to answer.
    std::optional<DapMessage> message;
    base::async::TimePoint deadline;
};

struct InputState {
    std::int32_t last_seq = 0;
    bool disconnect_received = false;
};

// The transport's writer, reached by the session task itself: a message
// made while the transport has nothing of the session's in hand is written
// from there, without a pass through the output queue and the transport's
// own task. Implemented by the transport; called with the output lock held.
class DirectOutput {
public:
    virtual ~DirectOutput() = default;
    // Takes the messages and writes them now, in order (their whole
    // frames, or a start with the rest handed on so that it still goes
    // before anything written after it); false, the messages untouched, when
    // that cannot be done at once (they then go through the output queue).
    virtual bool try_write(std::span<DapMessage> messages) = 0;
};

struct DapSessionShared {
    DapSessionShared(std::string token, DapSessionLimits limits, base::async::Clock& clock);

    // Guarded by owner_lock: the native owner's control handle, once admitted.
    std::mutex owner_lock;
    std::optional<native::owner::NativeTerminator> owner_slot;

    const std::string token;
    base::async::WatchReceiver<std::optional<RetainedReport>> retained_report;
    base::async::WatchReceiver<SessionTermination> termination;

    // Guarded by close_lock, written once.
    std::mutex close_lock;
    std::optional<CloseRecord> close_record;

    server::channel::SharedChannelState channel_state;
    cleanup::native::NativeCleanupReport cleanup_record;
    base::async::WatchSender<bool> closing;
    const DapSessionLimits limits;

    // Guarded by input_lock.
    std::mutex input_lock;
    InputState input;

    // Guarded by output_lock, taken with none of the other locks held (only
    // the transport's own are taken under it): the transport's direct
    // writer while its output half lives, and the messages put on the output
    // queue that the transport has not yet written (one taken counts until
    // the transport asks for the next). Only with none of those is a
    // message written directly, so the order stays the queue's.
    std::mutex output_lock;
    std::shared_ptr<DirectOutput> direct_output;
    std::size_t unwritten = 0;

    base::async::Clock& clock;
};
using SharedSession = std::shared_ptr<DapSessionShared>;

// InvalidInput "invalid DAP queue, size or coordination limits" unless the
// limits are within their bounds (native::owner::check_session_limits).
Result<void> check_limits(const DapSessionLimits& limits);

// 32 upper-case hexadecimal digits of 16 bytes from the system's random source.
Result<std::string> new_session_token();

// The one close: the first reason, message and deadline stay (without an
// owner now + coordinationTimeout; with one its cleanup deadline, else now
// + 30 s); every call marks the channel closing, tells an attached owner
// and sets the closing signal.
void close_input(DapSessionShared& shared, std::string_view reason, std::optional<DapMessage> message);

// The session's closed error: the published failure, else Connection "DAP
// session input is closed".
ZezuzError input_closed_error(const DapSessionShared& shared);

// Failed with the error's category and "DAP output could not accept final
// messages; retained cleanup is independent".
SessionTermination final_messages_failure(const ZezuzError& error);

std::optional<RetainedReport> retained_report_snapshot(const DapSessionShared& shared);

// Publishes the report of a session that has no native owner, built from
// the session's cleanup record and channel, unless one is published already.
void publish_session_report(DapSessionShared& shared, RetainedReportSignal& signal, std::string_view trigger,
                            bool controller_lost);

// Held by the session task from its start. Releasing it without a finish
// (the task dropped or stopped early) records the controller's unexpected
// stop; then the writers are let go, so that waiters on the termination
// and report signals see their publisher gone.
class CompletionGuard {
public:
    CompletionGuard(SharedSession shared, base::async::WatchSender<SessionTermination> termination,
                    RetainedReportWriter report);
    CompletionGuard(CompletionGuard&&) noexcept = default;
    CompletionGuard& operator=(CompletionGuard&&) = delete;
    ~CompletionGuard();

    const SharedSession& shared() const { return shared_; }
    const RetainedReportWriter& report_writer() const { return report_; }

    // The session task's normal end: the report of an owner-less session
    // for its close reason, then the termination value; the guard is spent.
    void finish_session(SessionTermination termination);

private:
    void record_controller_stopped();
    void release();

    SharedSession shared_;
    std::optional<base::async::WatchSender<SessionTermination>> termination_;
    RetainedReportWriter report_;
};

}  // namespace zoredidaruv::debugger::dap::session
