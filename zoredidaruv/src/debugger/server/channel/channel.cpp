#include "zoredidaruv/src/debugger/server/channel/channel.hpp"

#include "zoredidaruv/src/debugger/protocol/locals_budget.hpp"
#include "zoredidaruv/src/debugger/wire.hpp"

#include "base/async/answer_due.hpp"
#include "base/async/notify.hpp"
#include "base/async/resume.hpp"
#include "base/bytes.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace zoredidaruv::debugger::server::channel {

using base::async::Awaitable;
using zezuz::ErrorCategory;

// The connection's write side. Whoever writes a frame holds the writer for
// it (`busy`), so that frames never interleave: the channel task for queued
// requests and heartbeats, or a caller of round_trip that finds nothing
// queued and nothing being written. Such a caller writes its request itself
// when the socket takes it whole at once (the usual request: one system
// call, no hand-off to the channel task and back); a socket that takes part
// of it hands the rest to a task on the channel's strand, which holds the
// writer until the frame is complete; a socket that takes nothing leaves the
// request to the queue. Counting the queued requests keeps a caller from
// overtaking one queued before it.
struct FrameWriter {
    std::mutex mutex;
    // Gone once the channel has ended, with the connection's write side.
    std::optional<wire::WriteHalf> half;
    wire::WriterGate gate;
    bool busy = false;
    // Requests queued for the channel task and not yet handled by it.
    std::size_t queued = 0;
    // Rung when the writer is let go.
    base::async::Notify freed;

    // Fixed once the channel is open (a strand cannot be made empty).
    std::optional<boost::asio::strand<base::async::Executor>> strand;
    base::async::Clock* clock = nullptr;
    CancellationReceiver stop;
    SharedChannelState state;
    // Why the channel ends, when the rest of a caller's frame could not be
    // written; the channel task finds it before it writes anything more,
    // and is woken for it through the queue of the reader's end.
    EndRecord failed;
    base::async::Sender<NativeChannelEnd> wake;
    // Set as a request that the host answers within its turn leaves, until
    // the reader takes the next frame: while the host owes that answer, the
    // runtime's idle thread looks longer for it before it sleeps (see
    // base::async::AnswerDue). Shared with the reader.
    std::shared_ptr<base::async::AnswerDue> answer_due;
};

struct ChannelAccess {
    static NativeChannel make() { return NativeChannel(); }
    static base::async::WatchReceiver<EndRecord>& end_record(NativeChannel& c) { return c.end_record_; }
    static const base::async::WatchReceiver<EndRecord>& end_record(const NativeChannel& c) { return c.end_record_; }
    static base::async::Receiver<protocol::NativeEvent>& events(NativeChannel& c) { return c.events_; }
    static void fill(NativeChannel& c, base::async::WatchReceiver<EndRecord> end, double version,
                     base::async::JoinHandle<void> task, base::async::Sender<NativeRequest> general,
                     base::async::Sender<NativeRequest> cleanup, base::async::Receiver<protocol::NativeEvent> events,
                     std::shared_ptr<CancellationSender> stop, std::shared_ptr<FrameWriter> writer, std::uint64_t limit,
                     WaitDuration deadline, SharedChannelState state) {
        c.end_record_ = std::move(end);
        c.data_version_ = version;
        c.channel_task_ = std::move(task);
        c.general_ = std::move(general);
        c.cleanup_ = std::move(cleanup);
        c.events_ = std::move(events);
        c.stop_ = std::move(stop);
        c.writer_ = std::move(writer);
        c.frame_byte_limit_ = limit;
        c.step_deadline_ = deadline;
        c.state_ = std::move(state);
    }
    static std::shared_ptr<CancellationSender>& stop(NativeChannel& c) { return c.stop_; }
    static std::optional<base::async::JoinHandle<void>>& task(NativeChannel& c) { return c.channel_task_; }
    static const base::async::Sender<NativeRequest>& queue_for(const NativeChannel& c, CommandKind kind) {
        return static_cast<std::uint8_t>(kind) >= static_cast<std::uint8_t>(CommandKind::HaltRelease) ? c.cleanup_
                                                                                                      : c.general_;
    }
    static const base::async::Sender<NativeRequest>& cleanup(const NativeChannel& c) { return c.cleanup_; }
    static FrameWriter& writer(const NativeChannel& c) { return *c.writer_; }
    static const std::shared_ptr<FrameWriter>& shared_writer(const NativeChannel& c) { return c.writer_; }
};

namespace {

using CA = ChannelAccess;

constexpr auto kHeartbeatPeriod = std::chrono::seconds(1);

// A continue (or an attached job's release) is answered when the program
// next stops, which may be long after; every other request within the
// host's turn.
constexpr std::uint32_t kRunRequest = 509;

// An answer is due for a request about to leave (see FrameWriter::answer_due).
void expect_answer(FrameWriter& writer, std::uint32_t operation) {
    if (operation != kRunRequest) writer.answer_due->expect();
}

EndRecord end_for(std::string_view message, ErrorCategory category) {
    return NativeChannelEnd{std::string(message), category};
}

// ---- the reader -----------------------------------------------------------------------

// Ends the reader's frame reads at the stop signal or at the read deadline
// without a race armed for every frame: the reads run under one cancellation
// signal of their own, which the stop signal and the deadline emit. The
// deadline is one sleep on the clock, armed for the first read's deadline;
// when it comes it either ends the read then in progress (that read's own
// deadline reached) or is armed again for that read's deadline, so a frame
// that arrives in time costs only the record of its deadline. Used on the
// reader's strand only.
class ReadWatch final : public std::enable_shared_from_this<ReadWatch> {
public:
    enum class Ended { No, Elapsed, Stopped };

    ReadWatch(base::async::Executor strand, base::async::Clock& clock) : strand_(std::move(strand)), clock_(clock) {}

    // The slot the reads are bound to.
    boost::asio::cancellation_slot slot() { return reads_.slot(); }

    // Ends the read in progress once `stop` is set or its publisher is gone.
    void watch_stop(CancellationReceiver stop) {
        stop.async_wait_until(
            [](bool set) { return set; },
            boost::asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
                if (ec != boost::asio::error::operation_aborted) self->end(Ended::Stopped);
            }));
    }

    // A read starts, with its deadline (none: it has none).
    void begin_read(std::optional<base::async::TimePoint> deadline) {
        reading_ = true;
        ended_ = Ended::No;
        deadline_ = deadline;
        if (deadline_ && !armed_) arm(*deadline_);
    }
    // The read finished; what ended it early, if anything did.
    Ended end_read() {
        reading_ = false;
        return ended_;
    }

    // No more reads: the sleep is given up.
    void finish() {
        finished_ = true;
        if (armed_) sleep_cancel_.emit(boost::asio::cancellation_type::terminal);
    }

private:
    void end(Ended why) {
        if (!reading_ || ended_ == Ended::Stopped) return;
        const bool first = ended_ == Ended::No;
        // The stop wins over an elapsed deadline.
        ended_ = why;
        if (first) reads_.emit(boost::asio::cancellation_type::terminal);
    }

    void arm(base::async::TimePoint at) {
        armed_ = true;
        clock_.async_sleep_until(
            at, strand_,
            boost::asio::bind_cancellation_slot(
                sleep_cancel_.slot(), [self = shared_from_this()](boost::system::error_code ec) { self->slept(ec); }));
    }

    void slept(boost::system::error_code ec) {
        armed_ = false;
        if (ec || finished_ || !reading_ || !deadline_) return;
        if (clock_.now() >= *deadline_) end(Ended::Elapsed);
        else arm(*deadline_);
    }

    base::async::Executor strand_;
    base::async::Clock& clock_;
    boost::asio::cancellation_signal reads_;
    boost::asio::cancellation_signal sleep_cancel_;
    std::optional<base::async::TimePoint> deadline_;
    Ended ended_ = Ended::No;
    bool reading_ = false;
    bool armed_ = false;
    bool finished_ = false;
};

struct ReaderContext {
    wire::ReadHalf half;
    std::uint64_t per_read_limit = 0;
    WaitDuration read_deadline;
    bool gate_open = true;
    CancellationReceiver stop;
    SharedChannelState state;
    std::shared_ptr<PendingHeartbeat> heartbeat;
    // Decoded events go straight to the owner's queue; why the reader
    // stopped goes to the channel task, which records it.
    base::async::Sender<protocol::NativeEvent> events;
    base::async::Sender<NativeChannelEnd> ended;
    double data_version = 0;
    base::async::Clock* clock = nullptr;
    // The writer's mark of an answer due: a frame taken settles it.
    std::shared_ptr<base::async::AnswerDue> answer_due;
};

// Whether a heartbeat reply answers the one pending (at its deadline still
// counts); an accepted reply empties the slot.
bool accept_heartbeat(PendingHeartbeat& pending, std::uint32_t number, base::async::TimePoint now) {
    std::lock_guard lock(pending.mutex);
    if (!pending.sent || number != static_cast<std::uint32_t>(pending.sent->sequence) || now > pending.sent->deadline)
        return false;
    pending.sent.reset();
    return true;
}

// One frame read under the watch: the stop ends it as "debugger operation
// cancelled", the deadline as "debugger operation timed out". The deadline
// counts from `from` when given (the moment the previous frame was handed
// on), otherwise from now.
// The frame's payload may lie in the read-ahead: it is decoded before the
// next read.
Awaitable<Result<wire::FrameInPlace>> watched_read(ReaderContext& ctx, ReadWatch& watch, wire::ReadLimits& limits,
                                                   std::optional<base::async::TimePoint> from) {
    const auto duration = to_duration(ctx.read_deadline);
    watch.begin_read(duration ? std::optional(base::async::saturating_add(from.value_or(ctx.clock->now()), *duration))
                              : std::nullopt);
    std::optional<Result<wire::FrameInPlace>> read;
    try {
        read = co_await wire::read_frame_in_place(ctx.half, limits);
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted) throw;
    }
    const auto ended = watch.end_read();
    if (read) co_return std::move(*read);
    // The emitted signal stays recorded in the coroutine: cleared, so that
    // what the reader still awaits is not ended by it as well.
    co_await boost::asio::this_coro::reset_cancellation_state();
    if (ended == ReadWatch::Ended::Elapsed) co_return std::unexpected(timeout_error());
    co_return std::unexpected(cancellation_error());
}

// One frame read (the gate and the stop signal checked first) and decoded;
// every failure is recorded in the channel state. `from`: see watched_read.
wire::ReadLimits read_limits(const ReaderContext& ctx) {
    return {.per_read_limit = ctx.per_read_limit,
            .read_deadline = ctx.read_deadline,
            .take_bulk_allowance = [state = ctx.state] { return take_locals_allowance(*state); },
            .admitted_bulk = false,
            .effective_limit = ctx.per_read_limit,
            .last_header = {}};
}

// The event of a read (its failure recorded): apart from read_one, so that
// the decoding's values are no part of the coroutine's frame, which then
// stays small enough for the thread's cache of frames.
ReaderItem event_of_read(ReaderContext& ctx, const wire::ReadLimits& limits, Result<wire::FrameInPlace> read) {
    if (!read) {
        std::optional<NativeReadFailure::Header> header;
        if (limits.last_header.present)
            header = NativeReadFailure::Header{static_cast<std::int32_t>(limits.last_header.header.kind),
                                               static_cast<std::int32_t>(limits.last_header.header.payload_length)};
        record_read_failure(*ctx.state, kFrameStage, header, limits.effective_limit, read.error());
        return std::unexpected(std::move(read).error());
    }
    const NativeReadFailure::Header header{static_cast<std::int32_t>(read->kind),
                                           static_cast<std::int32_t>(read->payload.size())};
    // A bulk Locals reply may keep its payload (the indexed form): it gets
    // one of its own. Any other frame is decoded where it lies.
    auto decoded = limits.admitted_bulk
                       ? protocol::locals_budget::decode_locals_event(std::move(*read).to_owned(), ctx.data_version)
                       : protocol::decode_event(read->kind, read->payload, ctx.data_version);
    if (!decoded) record_read_failure(*ctx.state, kEventDecodeStage, header, limits.effective_limit, decoded.error());
    return decoded;
}

Awaitable<ReaderItem> read_one(ReaderContext& ctx, ReadWatch& watch, std::optional<base::async::TimePoint> from) {
    auto limits = read_limits(ctx);
    // The error texts are made only for a read that fails.
    if (!ctx.gate_open)
        co_return event_of_read(ctx, limits,
                                std::unexpected(protocol_error("debugger reader has an incomplete exchange")));
    if (is_cancelled(ctx.stop)) co_return event_of_read(ctx, limits, std::unexpected(cancellation_error()));
    ctx.gate_open = false;
    auto read = co_await watched_read(ctx, watch, limits, from);
    if (read) ctx.gate_open = true;
    co_return event_of_read(ctx, limits, std::move(read));
}

// A decode failure of a frame taken from the read-ahead, recorded once the
// owner has had the frames before it (as it would have had them when each
// frame took a read of its own).
struct UnrecordedFailure {
    NativeReadFailure::Header header;
    std::uint64_t limit = 0;
    ZezuzError error;
};

// Frames handed on together before the owner resumes, at most: it then
// takes them all before it waits again, so a burst of frames in one read
// never fills the event queue while the owner keeps up.
constexpr std::size_t kFramesTogether = 8;

// The next frame when the read-ahead already holds it whole, decoded
// where it lies without a wait (see wire::view_buffered_frame); nothing
// when it does not.
std::optional<ReaderItem> take_buffered(ReaderContext& ctx, std::optional<UnrecordedFailure>& unrecorded) {
    if (!ctx.gate_open) return std::nullopt;
    auto limits = read_limits(ctx);
    auto frame = wire::view_buffered_frame(ctx.half, limits);
    if (!frame) return std::nullopt;
    const NativeReadFailure::Header header{static_cast<std::int32_t>(frame->kind),
                                           static_cast<std::int32_t>(frame->payload.size())};
    auto decoded = protocol::decode_event(frame->kind, frame->payload, ctx.data_version);
    if (!decoded) unrecorded = UnrecordedFailure{header, limits.effective_limit, decoded.error()};
    return decoded;
}

// Reads, decodes and hands on events until a read fails, the event queue is
// full or closed, or the channel stops. Why it ended (but for a stop) goes to
// the channel task.
Awaitable<std::optional<NativeChannelEnd>> read_events(ReaderContext& ctx, ReadWatch& watch) {
    std::optional<base::async::TimePoint> next_read_from;
    for (;;) {
        ReaderItem item = co_await read_one(ctx, watch, std::exchange(next_read_from, std::nullopt));
        // How this pass ends, when the reader ends with it (an inner
        // nothing: a stop or a closed queue, without a reason).
        std::optional<std::optional<NativeChannelEnd>> ended;
        bool lost = false;
        std::optional<UnrecordedFailure> unrecorded;
        {
            // The owner, waiting for the event, takes it at once on this
            // thread: the writes it makes in answer leave before this
            // reader's next read (which would mostly find nothing yet) and
            // without a turn of the event loop in between. The frames that
            // came whole with it in the same read (the stack and threads
            // answers of a stop) are handed on first, so that the owner
            // takes them all in that one turn instead of waiting again
            // between them.
            base::async::ResumeWoken woken;
            for (std::size_t taken = 1;; ++taken) {
                ctx.answer_due->arrived();
                // Stopped meanwhile: nothing more is handed on.
                if (is_cancelled(ctx.stop)) {
                    ended.emplace();
                    break;
                }
                bool accepted_beat = false;
                if (item) {
                    if (const auto* beat = std::get_if<protocol::HeartbeatEvent>(&*item)) {
                        accepted_beat = accept_heartbeat(*ctx.heartbeat, beat->number, ctx.clock->now());
                        if (!accepted_beat)
                            item = std::unexpected(protocol_error("uncorrelated or expired native heartbeat"));
                    }
                }
                if (!item) {
                    lost = true;
                    ended.emplace(NativeChannelEnd{"native event read failed", item.error().category()});
                    break;
                }
                if (!accepted_beat) {
                    // The next read's deadline counts from the hand-off, not
                    // from when the owner lets it start.
                    next_read_from = ctx.clock->now();
                    const auto sent = ctx.events.try_send(std::move(*item));
                    // A slow owner that lets the queue fill ends the channel.
                    if (!sent) {
                        if (sent.error() == base::async::TrySendError::Closed) ended.emplace();
                        else
                            ended.emplace(NativeChannelEnd{"native event queue capacity exceeded",
                                                           ErrorCategory::Conflict});
                        break;
                    }
                }
                if (taken == kFramesTogether) break;
                auto more = take_buffered(ctx, unrecorded);
                if (!more) break;
                item = std::move(*more);
            }
            woken.resume();
        }
        if (unrecorded)
            record_read_failure(*ctx.state, kEventDecodeStage, unrecorded->header, unrecorded->limit,
                                unrecorded->error);
        if (lost) mark_authority_lost(*ctx.state);
        if (ended) co_return std::move(*ended);
    }
}

Awaitable<void> run_channel_reader(ReaderContext ctx) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto watch = std::make_shared<ReadWatch>(ex, *ctx.clock);
    watch->watch_stop(ctx.stop);
    struct FinishWatch {
        ReadWatch& watch;
        ~FinishWatch() { watch.finish(); }
    };
    std::optional<NativeChannelEnd> ended;
    try {
        const FinishWatch finish{*watch};
        // The reads run as a coroutine of their own, bound to the watch's
        // signal (built apart from the co_await: GCC 12 mishandles
        // temporaries there).
        auto reading =
            boost::asio::co_spawn(ex, read_events(ctx, *watch),
                                  boost::asio::bind_cancellation_slot(watch->slot(), boost::asio::use_awaitable));
        ended = co_await std::move(reading);
    } catch (const std::exception&) {
        // The end queue has another sender (the writer): its closing would not tell.
        ended = NativeChannelEnd{"native reader ended", ErrorCategory::Connection};
    }
    if (ended) (void)ctx.ended.try_send(std::move(*ended));
    // The events already queued stay for the owner, and the queue ends only
    // once the channel task has published its end record (it sets the stop
    // signal after that), so that the owner finds the reason first.
    co_await wait_cancellation(ctx.stop);
    auto events = std::move(ctx.events);
}

// ---- the channel task ---------------------------------------------------------------------

struct ChannelContext {
    std::shared_ptr<FrameWriter> writer;
    std::uint64_t frame_byte_limit = 0;
    WaitDuration step_deadline;
    base::async::Receiver<NativeRequest> general;
    base::async::Receiver<NativeRequest> cleanup;
    base::async::Receiver<NativeChannelEnd> reader;
    std::shared_ptr<PendingHeartbeat> heartbeat;
    SharedChannelState state;
    std::shared_ptr<CancellationSender> stop;
    CancellationReceiver stop_rx;
    base::async::WatchSender<EndRecord> end;
    base::async::JoinHandle<void> reader_task;
    base::async::Clock* clock = nullptr;
    // When the channel opened: the heartbeats count from it, not from the
    // task's first turn (which may come after the first events were taken).
    base::async::TimePoint opened_at;
};

bool heartbeat_overdue(PendingHeartbeat& pending, base::async::TimePoint now) {
    std::lock_guard lock(pending.mutex);
    return pending.sent && now >= pending.sent->deadline;
}

bool heartbeat_pending(PendingHeartbeat& pending) {
    std::lock_guard lock(pending.mutex);
    return pending.sent.has_value();
}

// Waits until no caller's frame is on its way, taking the writer when `take`.
Awaitable<void> await_writer(FrameWriter& writer, bool take) {
    for (;;) {
        auto waiter = writer.freed.register_waiter();
        {
            std::lock_guard lock(writer.mutex);
            if (!writer.busy) {
                writer.busy = take;
                co_return;
            }
        }
        co_await waiter.wait();
    }
}

void let_writer_go(FrameWriter& writer) {
    {
        std::lock_guard lock(writer.mutex);
        writer.busy = false;
    }
    writer.freed.notify_all();
}

// Why the channel ends when a caller's frame could not be completed.
EndRecord writer_failure(FrameWriter& writer) {
    std::lock_guard lock(writer.mutex);
    return writer.failed;
}

// One frame written by the channel task, holding the writer; nothing, and
// nothing written, once a caller's frame has failed (the channel then ends
// with that failure).
Awaitable<std::optional<Result<void>>> write_held(ChannelContext& ctx, std::uint32_t kind, base::ByteSpan payload) {
    auto& writer = *ctx.writer;
    co_await await_writer(writer, true);
    if (writer_failure(writer)) {
        let_writer_go(writer);
        co_return std::nullopt;
    }
    expect_answer(writer, kind);
    auto written = co_await wire::write_frame(*writer.half, writer.gate, *ctx.clock, ctx.stop_rx, kind, payload);
    let_writer_go(writer);
    co_return written;
}

Awaitable<EndRecord> send_heartbeat(ChannelContext& ctx, std::int32_t& next_sequence) {
    if (heartbeat_pending(*ctx.heartbeat)) co_return std::nullopt;
    if (next_sequence == std::numeric_limits<std::int32_t>::max())
        co_return end_for("native heartbeat sequence exhausted", ErrorCategory::Protocol);
    const std::int32_t sequence = next_sequence++;
    if (ctx.frame_byte_limit < 4) co_return end_for("native heartbeat encoding failed", ErrorCategory::Protocol);
    base::SecureBuffer payload;
    base::append_u32(payload, static_cast<std::uint32_t>(sequence));
    {
        const auto now = ctx.clock->now();
        std::lock_guard lock(ctx.heartbeat->mutex);
        ctx.heartbeat->sent = PendingHeartbeat::Sent{
            sequence, deadline_after(now, ctx.step_deadline).value_or(base::async::TimePoint::max())};
    }
    auto written = co_await write_held(ctx, kHeartbeatRequest, payload.bytes());
    if (!written) co_return writer_failure(*ctx.writer);
    if (!*written) {
        // The owner's stop, come after the tick was taken, ended the write:
        // that is the stop (the channel task ends at once, without a reason),
        // not a failed write. A heartbeat carries no request of the owner's,
        // so nothing the host holds is left uncertain by it.
        if (is_cancelled(ctx.stop_rx)) co_return std::nullopt;
        co_return end_for("native heartbeat write failed", ErrorCategory::Connection);
    }
    co_return std::nullopt;
}

Awaitable<EndRecord> write_request(ChannelContext& ctx, NativeRequest request) {
    if (request.cancel && is_cancelled(*request.cancel)) {
        request.completion.send(std::unexpected(cancellation_error()));
        co_return std::nullopt;
    }
    if (auto admitted = request.admitted ? Result<void>{} : admit_request(*ctx.state, request.command_kind);
        !admitted) {
        request.completion.send(std::unexpected(std::move(admitted).error()));
        co_return std::nullopt;
    }
    if (request.operation == kLocalsRequest) {
        if (auto began = begin_locals_receipt(*ctx.state); !began) {
            request.completion.send(std::unexpected(std::move(began).error()));
            co_return end_for("native locals receipt permit conflict", ErrorCategory::Protocol);
        }
    }
    auto held = co_await write_held(ctx, request.operation, request.payload.bytes());
    // Left unanswered, as the requests still queued when the channel ends.
    if (!held) co_return writer_failure(*ctx.writer);
    auto& written = *held;
    if (written) {
        // The state shows the write before the caller learns of it.
        record_written_request(*ctx.state, request.command_kind);
        request.completion.send(Completion{});
        co_return std::nullopt;
    }
    const ErrorCategory category = written.error().category();
    request.completion.send(std::unexpected(std::move(written).error()));
    mark_authority_lost(*ctx.state);
    co_return end_for("native write failed without replay", category);
}

// A request taken from a queue, handled; it no longer counts as queued.
Awaitable<EndRecord> handle_request(ChannelContext& ctx, NativeRequest request) {
    auto ended = co_await write_request(ctx, std::move(request));
    std::lock_guard lock(ctx.writer->mutex);
    --ctx.writer->queued;
    co_return ended;
}

// The channel task's loop; its result is why it ends (nothing for a stop or
// a closed request queue).
Awaitable<EndRecord> serve_channel(ChannelContext& ctx) {
    // The first heartbeat a period after the channel opened.
    base::async::IntervalSource tick(*ctx.clock, kHeartbeatPeriod,
                                     base::async::saturating_add(ctx.opened_at, kHeartbeatPeriod));
    std::int32_t next_sequence = 1;
    base::async::WatchSource<bool> stop(ctx.stop_rx, [](bool set) { return set; });
    base::async::ReceiverSource<NativeRequest> cleanup(ctx.cleanup);
    base::async::ReceiverSource<NativeChannelEnd> reader(ctx.reader);
    base::async::ReceiverSource<NativeRequest> general(ctx.general);
    // The stop signal first, the cleanup queue second, then the reader, the
    // general queue and the tick from a random start, so that none starves.
    std::array<base::async::SelectSource*, 5> sources{&stop, &cleanup, &reader, &general, &tick};
    const auto picker = base::async::random_start_picker();
    for (;;) {
        // A caller's frame still on its way is finished before anything is
        // taken from the queues (its rest is bounded by the write deadline
        // and the stop).
        co_await await_writer(*ctx.writer, false);
        if (auto failed = writer_failure(*ctx.writer)) co_return failed;
        if (heartbeat_overdue(*ctx.heartbeat, ctx.clock->now()))
            co_return end_for("native heartbeat deadline exceeded", ErrorCategory::Connection);
        const std::size_t won = co_await base::async::select_random_start(sources, 2, picker);
        if (won == 0) co_return std::nullopt;
        if (won == 1 || won == 3) {
            auto request = won == 1 ? cleanup.take() : general.take();
            // Every sender gone: the channel's handle was dropped.
            if (!request) co_return std::nullopt;
            if (auto ended = co_await handle_request(ctx, std::move(*request))) co_return ended;
            // Requests queued together (the stack and threads of a stop)
            // leave together, up to a queue's worth, unless the stop or a
            // cleanup request is waiting.
            for (std::size_t more = 1; won == 3 && more < kGeneralQueue; ++more) {
                if (stop.take_ready()) co_return std::nullopt;
                if (cleanup.take_ready()) {
                    auto first = cleanup.take();
                    if (!first) co_return std::nullopt;
                    if (auto ended = co_await handle_request(ctx, std::move(*first))) co_return ended;
                    break;
                }
                if (!general.take_ready()) break;
                auto next = general.take();
                if (!next) co_return std::nullopt;
                if (auto ended = co_await handle_request(ctx, std::move(*next))) co_return ended;
            }
        } else if (won == 2) {
            // The reader stopped: a failed read, or an owner that let the
            // event queue fill.
            auto ended = reader.take();
            if (!ended) co_return end_for("native reader ended", ErrorCategory::Connection);
            co_return std::move(*ended);
        } else {
            if (auto ended = co_await send_heartbeat(ctx, next_sequence)) co_return ended;
            // A stop that came while the heartbeat was on its way.
            if (is_cancelled(ctx.stop_rx)) co_return std::nullopt;
        }
    }
}

Awaitable<void> run_native_channel(ChannelContext ctx) {
    const EndRecord reason = co_await serve_channel(ctx);
    // The reason is published first, so that a controller waiting on the
    // queues finds it when they close.
    if (reason) {
        mark_authority_lost(*ctx.state);
        ctx.end.send(reason);
    }
    {
        // Requests still queued are dropped unanswered; events already queued
        // stay for the controller (the reader closes their queue once it
        // has stopped).
        auto general = std::move(ctx.general);
        auto cleanup = std::move(ctx.cleanup);
        auto reader = std::move(ctx.reader);
        auto heartbeat = std::move(ctx.heartbeat);
    }
    ctx.stop->send(true);
    // The connection's write half goes, once a caller's frame on its way has
    // ended (the stop ends it at once).
    co_await await_writer(*ctx.writer, true);
    {
        std::lock_guard lock(ctx.writer->mutex);
        ctx.writer->half.reset();
    }
    (void)co_await ctx.reader_task.join();
}

// ---- the controller -----------------------------------------------------------------------

// Ready when the queue has a value or has ended; takes nothing.
class QueueReady final : public base::async::SelectSource {
public:
    explicit QueueReady(base::async::Receiver<protocol::NativeEvent>& rx) : rx_(rx) {}
    bool take_ready() override { return rx_.is_ready(); }
    Awaitable<void> until_ready() override { return rx_.wait_ready(); }
    void async_until_ready(base::async::Executor ex, base::async::ReadyHandler handler) override {
        rx_.async_wait_ready(boost::asio::bind_executor(ex, std::move(handler)));
    }

private:
    base::async::Receiver<protocol::NativeEvent>& rx_;
};

// Ready when the end record changed or its publisher is gone; marks nothing seen.
class EndChanged final : public base::async::SelectSource {
public:
    explicit EndChanged(base::async::WatchReceiver<EndRecord>& rx) : rx_(rx) {}
    bool take_ready() override { return rx_.changed_or_closed(); }
    Awaitable<void> until_ready() override {
        auto copy = rx_;
        (void)co_await copy.changed();
    }
    void async_until_ready(base::async::Executor ex, base::async::ReadyHandler handler) override {
        rx_.async_changed(boost::asio::bind_executor(ex, std::move(handler)));
    }

private:
    base::async::WatchReceiver<EndRecord>& rx_;
};

}  // namespace

struct ControllerSource::Parts {
    explicit Parts(NativeChannel& channel) : queue(CA::events(channel)), end(CA::end_record(channel)) {}
    QueueReady queue;
    EndChanged end;
    std::array<base::async::SelectSource*, 2> sources{&queue, &end};
};

ControllerSource::ControllerSource(NativeChannel& channel)
    : channel_(channel), parts_(std::make_unique<Parts>(channel)) {}

ControllerSource::~ControllerSource() = default;

bool ControllerSource::take_ready() {
    return CA::events(channel_).is_ready() || CA::end_record(channel_).changed_or_closed();
}

Awaitable<void> ControllerSource::until_ready() { (void)co_await base::async::select_in_order(parts_->sources); }

void ControllerSource::async_until_ready(base::async::Executor ex, base::async::ReadyHandler handler) {
    base::async::async_until_any_ready(parts_->sources, std::move(ex), std::move(handler));
}

std::span<base::async::SelectSource* const> ControllerSource::parts() const { return parts_->sources; }

std::optional<Result<protocol::NativeEvent>> take_controller_item(NativeChannel& channel) {
    auto& end = CA::end_record(channel);
    auto& events = CA::events(channel);
    // A recorded end wins over the events still queued, at every wake-up.
    if (auto recorded = end.borrow_and_update()) return std::unexpected(termination_error(*recorded));
    if (events.is_ready()) {
        if (auto event = events.try_recv()) return std::move(*event);
        return std::unexpected(protocol_error("native event stream ended"));
    }
    if (end.is_closed()) return std::unexpected(protocol_error("native controller ended"));
    return std::nullopt;
}

Awaitable<Result<protocol::NativeEvent>> watch_controller(NativeChannel& channel) {
    for (;;) {
        if (auto item = take_controller_item(channel)) co_return std::move(*item);
        ControllerSource source(channel);
        co_await source.until_ready();
    }
}

EndRecord recorded_end(const NativeChannel& channel) { return CA::end_record(channel).borrow(); }

ZezuzError termination_error(const NativeChannelEnd& end) { return category_error(end.category, end.message); }

Awaitable<void> signal_shutdown(NativeChannel& channel) {
    if (auto& stop = CA::stop(channel)) stop->send(true);
    if (auto& task = CA::task(channel)) {
        auto handle = std::move(*task);
        task.reset();
        (void)co_await handle.join();
    }
}

NativeChannelStatus read_channel_status(const NativeChannel& channel) { return read_channel_status(*channel.state()); }

Result<NativeChannel> open_persistent_channel(base::async::Executor runtime, hub::DebugServerSession session,
                                              SharedChannelState state, base::async::Clock& clock) {
    if (!session.is_fresh())
        return std::unexpected(invalid_input_error("persistent native channel requires a fresh server session"));
    auto [general_tx, general_rx] = base::async::channel<NativeRequest>(kGeneralQueue);
    auto [cleanup_tx, cleanup_rx] = base::async::channel<NativeRequest>(kCleanupQueue);
    auto [events_tx, events_rx] = base::async::channel<protocol::NativeEvent>(kEventQueue);
    auto [end_tx, end_rx] = base::async::watch<EndRecord>(std::nullopt);
    auto [reader_tx, reader_rx] = base::async::channel<NativeChannelEnd>(1);
    auto [stop_tx, stop_rx] = cancellation_signal();
    auto stop = std::make_shared<CancellationSender>(std::move(stop_tx));
    auto heartbeat = std::make_shared<PendingHeartbeat>();
    // The reader reads ahead: its next read starts as soon as a frame is
    // taken, before the request that the next frame answers has left, so
    // trying again before waiting would only keep the runtime's thread from
    // sending that request.
    session.read_half.transport().set_read_retry(false);

    // One strand for both tasks: they share the connection.
    auto strand = base::async::task_strand(runtime);
    auto writer = std::make_shared<FrameWriter>();
    writer->half.emplace(std::move(session.write_half));
    writer->gate = session.writer;
    writer->strand.emplace(strand);
    writer->clock = &clock;
    writer->stop = stop_rx;
    writer->state = state;
    writer->wake = reader_tx;
    writer->answer_due = std::make_shared<base::async::AnswerDue>(runtime);
    auto reader = base::async::spawn_on(strand, run_channel_reader(ReaderContext{
                                                    .half = std::move(session.read_half),
                                                    .per_read_limit = session.per_read_limit,
                                                    .read_deadline = session.read_deadline,
                                                    .gate_open = session.read_gate_open,
                                                    .stop = stop_rx,
                                                    .state = state,
                                                    .heartbeat = heartbeat,
                                                    .events = std::move(events_tx),
                                                    .ended = std::move(reader_tx),
                                                    .data_version = session.server_data_version,
                                                    .clock = &clock,
                                                    .answer_due = writer->answer_due,
                                                }));
    auto task = base::async::spawn_on(strand, run_native_channel(ChannelContext{
                                                  .writer = writer,
                                                  .frame_byte_limit = session.limits.frame_byte_limit,
                                                  .step_deadline = session.limits.deadline,
                                                  .general = std::move(general_rx),
                                                  .cleanup = std::move(cleanup_rx),
                                                  .reader = std::move(reader_rx),
                                                  .heartbeat = heartbeat,
                                                  .state = state,
                                                  .stop = stop,
                                                  .stop_rx = stop_rx,
                                                  .end = std::move(end_tx),
                                                  .reader_task = std::move(reader),
                                                  .clock = &clock,
                                                  .opened_at = clock.now(),
                                              }));
    auto channel = CA::make();
    // The receiver has seen the initial value.
    end_rx.borrow_and_update();
    CA::fill(channel, std::move(end_rx), session.server_data_version, std::move(task), std::move(general_tx),
             std::move(cleanup_tx), std::move(events_rx), std::move(stop), std::move(writer),
             session.limits.frame_byte_limit, session.limits.deadline, std::move(state));
    return channel;
}

// ---- requests -----------------------------------------------------------------------------

bool operation_matches_kind(CommandKind kind, std::uint32_t operation, base::ByteSpan payload) {
    static constexpr std::array<std::uint8_t, 8> kConfigurationRelease = {0, 0, 0, 3, 0, 0, 0, 0};
    switch (kind) {
        case CommandKind::Start:
            return operation == 501;
        case CommandKind::ConfigurationRelease:
            return (operation == 507 && std::equal(payload.begin(), payload.end(), kConfigurationRelease.begin(),
                                                   kConfigurationRelease.end())) ||
                   (operation == 509 && payload.empty());
        case CommandKind::Inspection:
            switch (operation) {
                case 503:
                case 505:
                case 506:
                case 511:
                case 512:
                case 513:
                case 514:
                case 516:
                case 537:
                    return true;
                default:
                    return false;
            }
        case CommandKind::VariableChange:
            return operation == 515;
        case CommandKind::ExecutionControl:
            return operation == 507 || operation == 509 || operation == 518;
        case CommandKind::CleanupBreakpointRemoval:
            return false;
        case CommandKind::HaltRelease:
            return operation == 509 && payload.empty();
        case CommandKind::TargetEnd:
            return operation == 520;
        case CommandKind::EndDebug:
            return operation == 502;
    }
    return false;
}

namespace {

CompletionReceiver completed(Completion outcome) {
    auto [tx, rx] = base::async::oneshot<Completion>();
    tx.send(std::move(outcome));
    return std::move(rx);
}

// The rest of a caller's frame that the socket took only part of, written on
// the channel's strand while the caller's hold on the writer lasts.
Awaitable<void> finish_direct_write(std::shared_ptr<FrameWriter> writer,
                                    std::array<std::uint8_t, wire::kHeaderBytes> header, base::SecureBuffer payload,
                                    std::size_t taken, CommandKind kind,
                                    base::async::OneshotSender<Completion> completion) {
    std::array<base::ByteSpan, 2> pieces{base::ByteSpan(header), payload.bytes()};
    wire::drop_written(pieces, taken);
    auto written = co_await bounded_operation(*writer->clock, writer->stop, writer->gate.write_deadline,
                                              wire::write_frame_bytes(writer->half->transport(), pieces));
    if (written) {
        record_written_request(*writer->state, kind);
        {
            std::lock_guard lock(writer->mutex);
            writer->gate.open = true;
        }
        let_writer_go(*writer);
        completion.send(Completion{});
        co_return;
    }
    // The gate stays closed: the host may have part of a frame.
    mark_authority_lost(*writer->state);
    const NativeChannelEnd failed{"native write failed without replay", written.error().category()};
    {
        std::lock_guard lock(writer->mutex);
        writer->failed = failed;
    }
    let_writer_go(*writer);
    (void)writer->wake.try_send(failed);
    completion.send(std::unexpected(std::move(written).error()));
}

// The request written by its caller when nothing is queued or being written
// and the socket takes it (see FrameWriter): its completion, already there
// or to come once the rest is written. Nothing when it is left to the queue
// (`admitted` then says whether it was admitted on the way).
std::optional<CompletionReceiver> write_directly(const NativeChannel& channel, NativeCommand& command, bool& admitted) {
    // A locals request takes the one permit of its reply; the channel task
    // deals with a conflict there.
    if (command.operation == kLocalsRequest) return std::nullopt;
    auto& writer = CA::writer(channel);
    std::unique_lock lock(writer.mutex);
    if (writer.busy || writer.queued != 0 || !writer.half || !writer.gate.open || is_cancelled(writer.stop) ||
        command.payload.size() > writer.gate.byte_limit || command.payload.size() > 0x7FFF'FFFFu)
        return std::nullopt;
    if (auto admission = admit_request(*writer.state, command.command_kind); !admission)
        return completed(std::unexpected(std::move(admission).error()));
    admitted = true;
    const auto header = wire::frame_header(command.operation, static_cast<std::uint32_t>(command.payload.size()));
    const std::array<base::ByteSpan, 2> pieces{base::ByteSpan(header), command.payload.bytes()};
    // Marked first: on another thread the answer may be read before this
    // call returns.
    expect_answer(writer, command.operation);
    // Nothing taken (a full socket, TLS, a failure): the channel task writes it.
    auto taken = writer.half->transport().try_write(pieces);
    if (!taken || *taken == 0) return std::nullopt;
    if (*taken == header.size() + command.payload.size()) {
        // The state shows the write before the caller learns of it, and
        // before another caller writes.
        record_written_request(*writer.state, command.command_kind);
        return completed(Completion{});
    }
    writer.busy = true;
    writer.gate.open = false;
    lock.unlock();
    auto [completion_tx, completion_rx] = base::async::oneshot<Completion>();
    (void)base::async::spawn_on(
        *writer.strand, finish_direct_write(CA::shared_writer(channel), header, std::move(command.payload), *taken,
                                            command.command_kind, std::move(completion_tx)));
    return std::move(completion_rx);
}

// A request about to be queued counts before the channel task can take it.
void count_queued(const NativeChannel& channel) {
    auto& writer = CA::writer(channel);
    std::lock_guard lock(writer.mutex);
    ++writer.queued;
}

// What a request must pass before it takes a place.
Result<void> check_command(const NativeChannel& channel, const NativeCommand& command,
                           const CancellationReceiver& cancel) {
    if (!operation_matches_kind(command.command_kind, command.operation, command.payload.bytes()))
        return std::unexpected(invalid_input_error("native command kind does not match its protocol operation"));
    if (command.payload.size() > channel.frame_byte_limit())
        return std::unexpected(invalid_input_error("debugger frame exceeds its byte limit"));
    if (is_cancelled(cancel)) return std::unexpected(cancellation_error());
    return {};
}

using Place = base::async::SendPermit<NativeRequest>;

// Inspections that hold their places, written by their caller in one write
// when nothing is queued or being written (see write_directly). Each frame
// the socket takes whole is complete; a frame it takes part of is finished
// by a task on the channel's strand while the writer stays held; those it
// does not reach go to the queue behind it, admitted, in their order. False,
// with nothing written and the places untouched, when they cannot go this
// way (the writer not free, a frame over the writer's limit, an admission
// refused, a socket that takes nothing): each then goes its own way.
bool write_together(const NativeChannel& channel, std::span<NativeCommand> commands, std::span<Place> places,
                    const CancellationReceiver& cancel, std::vector<CompletionReceiver>& completions) {
    const std::size_t count = commands.size();
    if (count < 2 || count > kGeneralQueue) return false;
    auto& writer = CA::writer(channel);
    std::unique_lock lock(writer.mutex);
    if (writer.busy || writer.queued != 0 || !writer.half || !writer.gate.open || is_cancelled(writer.stop))
        return false;
    for (const auto& command : commands)
        if (command.payload.size() > writer.gate.byte_limit || command.payload.size() > 0x7FFF'FFFFu) return false;
    // An inspection's admission changes nothing: all are checked before any is written.
    for (const auto& command : commands)
        if (!admit_request(*writer.state, command.command_kind)) return false;
    std::array<std::array<std::uint8_t, wire::kHeaderBytes>, kGeneralQueue> headers;
    std::array<base::ByteSpan, 2 * kGeneralQueue> pieces;
    for (std::size_t i = 0; i < count; ++i) {
        headers[i] = wire::frame_header(commands[i].operation, static_cast<std::uint32_t>(commands[i].payload.size()));
        pieces[2 * i] = base::ByteSpan(headers[i]);
        pieces[2 * i + 1] = commands[i].payload.bytes();
    }
    // Inspections, each answered at once.
    writer.answer_due->expect();
    auto taken = writer.half->transport().try_write(std::span(pieces.data(), 2 * count));
    if (!taken || *taken == 0) return false;
    std::size_t whole = 0;
    std::size_t offset = 0;
    for (; whole < count; ++whole) {
        const std::size_t frame = wire::kHeaderBytes + commands[whole].payload.size();
        if (*taken < offset + frame) break;
        offset += frame;
        // The state shows each write before its caller learns of it.
        record_written_request(*writer.state, commands[whole].command_kind);
        completions.push_back(completed(Completion{}));
    }
    if (whole == count) return true;
    const bool cut = *taken > offset;
    if (cut) {
        writer.busy = true;
        writer.gate.open = false;
    }
    const std::size_t queued_from = whole + (cut ? 1 : 0);
    // Counted before the lock goes, so that no caller overtakes them.
    writer.queued += count - queued_from;
    lock.unlock();
    if (cut) {
        auto [completion_tx, completion_rx] = base::async::oneshot<Completion>();
        (void)base::async::spawn_on(*writer.strand,
                                    finish_direct_write(CA::shared_writer(channel), headers[whole],
                                                        std::move(commands[whole].payload), *taken - offset,
                                                        commands[whole].command_kind, std::move(completion_tx)));
        completions.push_back(std::move(completion_rx));
    }
    for (std::size_t i = queued_from; i < count; ++i) {
        auto [completion_tx, completion_rx] = base::async::oneshot<Completion>();
        std::move(places[i]).send(NativeRequest{.payload = std::move(commands[i].payload),
                                                .operation = commands[i].operation,
                                                .command_kind = commands[i].command_kind,
                                                .cancel = cancel,
                                                .completion = std::move(completion_tx),
                                                .admitted = true});
        completions.push_back(std::move(completion_rx));
    }
    return true;
}

}  // namespace

Result<std::optional<CompletionReceiver>> queue_round_trip(const NativeChannel& channel, NativeCommand& command,
                                                           const CancellationReceiver& cancel) {
    if (auto checked = check_command(channel, command, cancel); !checked) return std::unexpected(checked.error());
    // A free place is taken at once (none is while others wait for one).
    auto queue = CA::queue_for(channel, command.command_kind);
    auto at_once = queue.try_reserve();
    if (!at_once) {
        if (at_once.error() == base::async::TrySendError::Closed)
            return std::unexpected(protocol_error("native request channel closed"));
        return std::optional<CompletionReceiver>();
    }
    // With the place held, a request that the caller writes itself gives it
    // back, and one left to the queue still has it.
    bool admitted = false;
    if (auto direct = write_directly(channel, command, admitted)) return std::optional(std::move(*direct));
    auto [completion_tx, completion_rx] = base::async::oneshot<Completion>();
    count_queued(channel);
    std::move(*at_once).send(NativeRequest{.payload = std::move(command.payload),
                                           .operation = command.operation,
                                           .command_kind = command.command_kind,
                                           .cancel = cancel,
                                           .completion = std::move(completion_tx),
                                           .admitted = admitted});
    return std::optional<CompletionReceiver>(std::move(completion_rx));
}

Result<std::size_t> queue_round_trips(const NativeChannel& channel, std::span<NativeCommand> commands,
                                      const CancellationReceiver& cancel,
                                      std::vector<CompletionReceiver>& completions) {
    const bool inspections = std::ranges::all_of(commands, [](const NativeCommand& command) {
        return command.command_kind == CommandKind::Inspection && command.operation != kLocalsRequest;
    });
    if (inspections && commands.size() >= 2 && commands.size() <= kGeneralQueue) {
        // The places first, for as many as pass their checks and find room.
        std::vector<Place> places;
        places.reserve(commands.size());
        std::optional<ZezuzError> refused;
        auto queue = CA::queue_for(channel, CommandKind::Inspection);
        for (const auto& command : commands) {
            if (auto checked = check_command(channel, command, cancel); !checked) {
                refused = checked.error();
                break;
            }
            auto place = queue.try_reserve();
            if (!place) {
                if (place.error() == base::async::TrySendError::Closed)
                    refused = protocol_error("native request channel closed");
                break;
            }
            places.push_back(std::move(*place));
        }
        if (write_together(channel, commands.first(places.size()), places, cancel, completions)) {
            if (refused) return std::unexpected(std::move(*refused));
            return places.size();
        }
    }
    // One at a time, as round_trip would take them.
    std::size_t taken = 0;
    for (auto& command : commands) {
        auto queued = queue_round_trip(channel, command, cancel);
        if (!queued) return std::unexpected(std::move(queued).error());
        if (!*queued) break;
        completions.push_back(std::move(**queued));
        ++taken;
    }
    return taken;
}

Awaitable<Result<void>> round_trip(const NativeChannel& channel, NativeCommand command, CancellationReceiver cancel) {
    auto queued = queue_round_trip(channel, command, cancel);
    if (!queued) co_return std::unexpected(std::move(queued).error());
    if (*queued) co_return co_await await_completion(std::move(**queued));
    // The queue is full: the wait for a place is raced against the caller's
    // cancellation.
    auto [completion_tx, completion_rx] = base::async::oneshot<Completion>();
    NativeRequest request{.payload = std::move(command.payload),
                          .operation = command.operation,
                          .command_kind = command.command_kind,
                          .cancel = cancel,
                          .completion = std::move(completion_tx)};
    // A sender of its own for this one send: the caller may drop the channel meanwhile.
    auto queue = CA::queue_for(channel, command.command_kind);
    auto place = co_await race_cancellation(cancel, queue.reserve());
    if (!place) co_return std::unexpected(cancellation_error());
    if (!*place) co_return std::unexpected(protocol_error("native request channel closed"));
    count_queued(channel);
    std::move(**place).send(std::move(request));
    co_return co_await await_completion(std::move(completion_rx));
}

Result<CompletionReceiver> send_cleanup_request(const NativeChannel& channel, CommandKind command_kind,
                                                std::uint32_t operation, base::SecureBuffer payload) {
    auto [completion_tx, completion_rx] = base::async::oneshot<Completion>();
    if (payload.size() > channel.frame_byte_limit())
        return std::unexpected(invalid_input_error("debugger frame exceeds its byte limit"));
    auto queue = CA::cleanup(channel);
    auto place = queue.try_reserve();
    if (!place) {
        const auto category =
            place.error() == base::async::TrySendError::Full ? ErrorCategory::Conflict : ErrorCategory::Connection;
        return std::unexpected(category_error(category, "native cleanup admission failed without replay"));
    }
    count_queued(channel);
    std::move(*place).send(NativeRequest{.payload = std::move(payload),
                                         .operation = operation,
                                         .command_kind = command_kind,
                                         .cancel = std::nullopt,
                                         .completion = std::move(completion_tx)});
    return std::move(completion_rx);
}

Awaitable<Result<void>> await_completion(CompletionReceiver completion) {
    // A request its caller wrote is complete already: no wait.
    if (auto now = completion.try_recv()) co_return std::move(*now);
    auto outcome = co_await completion.recv();
    if (!outcome) co_return std::unexpected(protocol_error("native request completion lost"));
    co_return std::move(*outcome);
}

}  // namespace zoredidaruv::debugger::server::channel
