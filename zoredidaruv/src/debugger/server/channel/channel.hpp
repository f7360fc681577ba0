#pragma once
// The persistent native channel: the debug-server connection of one session
// turned into two tasks with bounded queues between them and the session
// owner, a heartbeat that proves every second that the server still
// answers, and one end record that says why the channel stopped.
//
//   reader task:  frames -> decoded events -> event queue (64) -> the owner's controller;
//                 why it stopped -> the channel task
//   channel task: cleanup queue (1), general queue (8) -> one frame each, written once;
//                 the heartbeat tick; the reader's end; the end record.
//
// The channel never repeats a request and never reconnects: a failure of
// the connection, a write, the heartbeat or the event queue ends it, and the
// owner decides what follows. Nothing in it grows with the traffic: a slow
// owner fills the event queue and ends the channel; requests wait for room
// (round trips) or are refused (cleanup requests).
//
// Both tasks run on one strand (they share the connection, which may be a
// TLS stream); they share the channel state (its one lock), the pending
// heartbeat (its own lock), the stop signal and the end record. No lock is
// held across a wait.

#include "zoredidaruv/src/debugger/hub.hpp"
#include "zoredidaruv/src/debugger/mod.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"
#include "zoredidaruv/src/debugger/server/channel/state.hpp"

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/select.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "base/secure_buffer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zoredidaruv::debugger::server::channel {

// Why the channel ended, when it ended for a reason.
struct NativeChannelEnd {
    std::string message;
    zezuz::ErrorCategory category = zezuz::ErrorCategory::Unknown;
    friend bool operator==(const NativeChannelEnd&, const NativeChannelEnd&) = default;
};
// Nothing while the channel runs (and after a stop without a reason).
using EndRecord = std::optional<NativeChannelEnd>;

// A request as a caller supplies it: its admission rule, the frame kind it
// is written with, and its payload (wiped when released).
struct NativeCommand {
    CommandKind command_kind = CommandKind::Inspection;
    std::uint32_t operation = 0;
    base::SecureBuffer payload;
};

// The outcome a request's completion carries: written, or why not.
using Completion = Result<void>;
using CompletionReceiver = base::async::OneshotReceiver<Completion>;

// A request in one of the channel's queues.
struct NativeRequest {
    base::SecureBuffer payload;
    std::uint32_t operation = 0;
    CommandKind command_kind = CommandKind::Inspection;
    // The caller's cancellation signal; none for a cleanup request, which is never cancelled.
    std::optional<CancellationReceiver> cancel;
    base::async::OneshotSender<Completion> completion;
    // Admitted already, by a caller that found the socket unable to take it at once.
    bool admitted = false;
};

// The connection's write side, shared by the channel task and the callers
// of round_trip (see channel.cpp).
struct FrameWriter;

// What one frame read gives the reader: a decoded event, or why no more will come.
using ReaderItem = Result<protocol::NativeEvent>;

struct PendingHeartbeat {
    struct Sent {
        std::int32_t sequence = 0;
        base::async::TimePoint deadline;
    };
    std::mutex mutex;
    std::optional<Sent> sent;
};

inline constexpr std::size_t kGeneralQueue = 8;
inline constexpr std::size_t kCleanupQueue = 1;
inline constexpr std::size_t kEventQueue = 64;
inline constexpr std::uint32_t kHeartbeatRequest = 541;
inline constexpr std::uint32_t kLocalsRequest = 511;

// The channel's handle, held by the session owner.
class NativeChannel {
public:
    NativeChannel(NativeChannel&&) noexcept = default;
    NativeChannel& operator=(NativeChannel&&) noexcept = default;
    ~NativeChannel() = default;

    double data_version() const { return data_version_; }
    std::uint64_t frame_byte_limit() const { return frame_byte_limit_; }
    const SharedChannelState& state() const { return state_; }

private:
    NativeChannel() = default;
    friend struct ChannelAccess;

    base::async::WatchReceiver<EndRecord> end_record_;
    double data_version_ = 0;
    std::optional<base::async::JoinHandle<void>> channel_task_;
    base::async::Sender<NativeRequest> general_;
    base::async::Sender<NativeRequest> cleanup_;
    base::async::Receiver<protocol::NativeEvent> events_;
    std::shared_ptr<CancellationSender> stop_;
    std::shared_ptr<FrameWriter> writer_;
    std::uint64_t frame_byte_limit_ = 0;
    WaitDuration step_deadline_;
    SharedChannelState state_;
};

// Opens the channel on a fresh session (InvalidInput "persistent native
// channel requires a fresh server session" otherwise, nothing started) and
// spawns its two tasks on one strand of `runtime` (the runtime's executor,
// not a task's strand). `clock` drives the heartbeat and every deadline and
// must outlive the tasks.
Result<NativeChannel> open_persistent_channel(base::async::Executor runtime, hub::DebugServerSession session,
                                              SharedChannelState state, base::async::Clock& clock);

// The next event, or the error that explains why none will come: the
// recorded end (even while events are still queued), Protocol "native event
// stream ended" once the queued events are consumed, Protocol "native
// controller ended" when the channel task finished without a reason. One
// caller at a time.
base::async::Awaitable<Result<protocol::NativeEvent>> watch_controller(NativeChannel& channel);
// What watch_controller would return at once, without a coroutine; nothing
// when it would wait.
std::optional<Result<protocol::NativeEvent>> take_controller_item(NativeChannel& channel);

// A select source that is ready once watch_controller would return at once
// (an event queued, the queue ended, or the end record changed); takes
// nothing. It refers to the channel, which must outlive it.
class ControllerSource final : public base::async::SelectSource {
public:
    explicit ControllerSource(NativeChannel& channel);
    ControllerSource(const ControllerSource&) = delete;
    ControllerSource& operator=(const ControllerSource&) = delete;
    ~ControllerSource() override;
    bool take_ready() override;
    base::async::Awaitable<void> until_ready() override;
    // The same wait without a coroutine (a select cancels it cheaply).
    void async_until_ready(base::async::Executor ex, base::async::ReadyHandler handler) override;
    // The sources the wait is made of (the event queue, the end record), for
    // a select that waits on them beside its own: one wait for all instead
    // of a wait of its own for these two at every wake-up.
    std::span<base::async::SelectSource* const> parts() const;

private:
    struct Parts;
    NativeChannel& channel_;
    std::unique_ptr<Parts> parts_;
};

// The recorded end, without waiting.
EndRecord recorded_end(const NativeChannel& channel);
// The recorded end as an error: its category, its message as text.
ZezuzError termination_error(const NativeChannelEnd& end);

// Sets the stop signal, wakes everything that waits on it, and waits until
// the channel task has finished. Calling it again only sets the signal again.
base::async::Awaitable<void> signal_shutdown(NativeChannel& channel);

// The status snapshot of the channel's state.
NativeChannelStatus read_channel_status(const NativeChannel& channel);

// ---- requests -------------------------------------------------------------------------

// Checks that the operation belongs to the command kind and the payload fits
// the frame byte limit, queues the request (waiting for room, raced against
// `cancel`) and waits for its completion: nothing when the frame was written.
// The server's answer arrives later as an event. A request that finds
// nothing queued or being written before it is written by the caller
// itself, when the socket takes it at once, without a pass through the
// channel task; admission and the written record are the same either way.
base::async::Awaitable<Result<void>> round_trip(const NativeChannel& channel, NativeCommand command,
                                                CancellationReceiver cancel);

// The first half of round_trip when the queue has room at once: the same
// checks, then the request queued and its completion to await (with
// await_completion). Nothing, and `command` untouched, when the queue is
// full: round_trip waits for room.
Result<std::optional<CompletionReceiver>> queue_round_trip(const NativeChannel& channel, NativeCommand& command,
                                                           const CancellationReceiver& cancel);

// queue_round_trip for several requests at once, in order: the completions
// of those taken are appended to `completions`, and the count taken is
// returned. A request not taken is untouched: the first one not taken was
// refused by the checks (the error; those before it are taken) or found the
// queue full (a count below the number given). Inspections that find
// nothing queued or being written leave in one write of the socket, so that
// the host receives them together.
Result<std::size_t> queue_round_trips(const NativeChannel& channel, std::span<NativeCommand> commands,
                                      const CancellationReceiver& cancel,
                                      std::vector<CompletionReceiver>& completions);

// A cleanup request: takes the one cleanup place at once or fails (Conflict,
// or Connection once the channel is gone, "native cleanup admission failed
// without replay"). Not checked against the operation table; admission
// still applies. Returns the completion to await.
Result<CompletionReceiver> send_cleanup_request(const NativeChannel& channel, CommandKind command_kind,
                                                std::uint32_t operation, base::SecureBuffer payload);

// The completion's outcome, or Protocol "native request completion lost".
base::async::Awaitable<Result<void>> await_completion(CompletionReceiver completion);

// Whether the round trip lets `kind` carry `operation` with `payload`.
bool operation_matches_kind(CommandKind kind, std::uint32_t operation, base::ByteSpan payload);

}  // namespace zoredidaruv::debugger::server::channel
