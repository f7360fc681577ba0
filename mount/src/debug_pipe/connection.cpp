#include "mount/src/debug_pipe/connection.hpp"

#include "mount/src/sql_service/race.hpp"

#include "base/async/answer_due.hpp"
#include "base/async/channel.hpp"
#include "base/async/deadline.hpp"
#include "base/async/idle_call.hpp"
#include "base/async/resume.hpp"
#include "base/async/task.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace voduzo::debug_pipe {

namespace json = boost::json;
using base::async::Awaitable;
using sql_service::first_of;
using sql_service::first_ready;
using sql_service::signal_changed;

namespace {

base::BoxedError io(base::IoErrorKind kind, std::string_view message) {
    return base::io_error(kind, std::string(message));
}

}  // namespace

dap::DapSessionLimits session_limits() {
    return dap::DapSessionLimits{4194304, 8, 8, zoredidaruv::debugger::seconds(30)};
}

std::string debug_ready_message(const DebugGreeting& greeting, std::string_view debug_session_id,
                                bool native_execution_allowed) {
    json::object session;
    session["debugSessionId"] = debug_session_id;
    session["nativeExecutionAllowed"] = native_execution_allowed;
    session["statusPipe"] = status_pipe_name(greeting);
    session["statusVersion"] = 1;
    json::object message;
    message["debug"] = greeting.to_json();
    message["session"] = std::move(session);
    message["type"] = "debugReady";
    auto text = base::json::write_sorted(message);
    return text ? std::move(*text) : std::string();
}

// ---- forwarding ---------------------------------------------------------------

namespace {

// Body bytes read but not yet accepted by the session; taken without waiting.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t total) : free_(total) {}
    bool try_take(std::size_t n) {
        std::size_t current = free_.load();
        while (current >= n)
            if (free_.compare_exchange_weak(current, current - n)) return true;
        return false;
    }
    void give(std::size_t n) { free_ += n; }

private:
    std::atomic<std::size_t> free_;
};

class BudgetHold {
public:
    BudgetHold(std::shared_ptr<ByteBudget> budget, std::size_t n) : budget_(std::move(budget)), n_(n) {}
    BudgetHold(BudgetHold&& other) noexcept : budget_(std::move(other.budget_)), n_(other.n_) {}
    BudgetHold& operator=(BudgetHold&& other) noexcept {
        if (this != &other) {
            if (budget_) budget_->give(n_);
            budget_ = std::move(other.budget_);
            n_ = other.n_;
        }
        return *this;
    }
    ~BudgetHold() {
        if (budget_) budget_->give(n_);
    }

private:
    std::shared_ptr<ByteBudget> budget_;
    std::size_t n_;
};

struct PendingInput {
    dap::DapMessage message;
    BudgetHold hold;
};

enum class Loop { Output = 0, Input = 1, Delivery = 2, CloseTimer = 3 };
struct LoopEnd {
    Loop loop;
    base::Result<void> result;
};

// The pipe's writing side as the session reaches it: a message the session
// makes while the output loop has none in hand is encoded and written from
// the session's own task when the pipe takes it at once, which saves the
// output loop's turn. A frame the pipe takes only part of is finished by a
// task of its own within the frame's 5 seconds, and the output loop writes
// nothing before it is; its failure ends the forwarding as the output
// loop's would. Closed when the forwarding ends.
//
// A step's answer (its response and `continued` event) is held back for
// the stop that follows it within the host's turn, so that the client is
// woken once for all three: they leave together with the next frames made,
// or when the runtime's thread has nothing left to do and would sleep
// (base::async::IdleCall), whichever comes first, in the same order and
// bytes as ever. On a runtime without that moment nothing is held.
class PipeWriter final : public dap::DirectOutput, public std::enable_shared_from_this<PipeWriter> {
public:
    PipeWriter(std::shared_ptr<framing::PipeHandle> pipe, base::async::Executor ex, base::async::Clock& clock,
               registry::SharedRegistry registry, std::string debug_session_id, base::async::Sender<LoopEnd> ends,
               std::shared_ptr<base::async::AnswerDue> request_due)
        : pipe_(std::move(pipe)),
          ex_(std::move(ex)),
          clock_(clock),
          registry_(std::move(registry)),
          debug_session_id_(std::move(debug_session_id)),
          ends_(std::move(ends)),
          request_due_(std::move(request_due)) {
        auto [pending, watching] = base::async::watch<bool>(false);
        rest_pending_ = std::move(pending);
        rest_watch_ = std::move(watching);
    }

    bool try_write(std::span<dap::DapMessage> messages) override {
        std::lock_guard lock(mutex_);
        if (closed_ || rest_pending_.borrow()) return false;
        // The frames of a batch go in one write (after any held ones), each
        // body written straight after its header, which is made from the
        // body's measured length (checked once written). A message the loop
        // would refuse is left to it, to fail the same way; so is a large
        // one, which the loop writes without a copy.
        const std::size_t kept = holding_ ? frame_.size() : 0;
        if (!holding_) frame_.clear();
        if (kept == 0 && messages.size() == 1 && messages.front().is_written() && !dap::is_step_answer(messages))
            return write_alone(messages.front());
        bool disconnect = false;
        bool stopped = false;
        for (const auto& message : messages) {
            if (message.size > kDirectBodyLimit || !framing::append_frame_header(message.size, frame_)) {
                frame_.resize(kept);
                return false;
            }
            const auto body = frame_.size();
            if (!zoredidaruv::debugger::dap::message::append_encoded_message(message, frame_) ||
                frame_.size() - body != message.size) {
                frame_.resize(kept);
                return false;
            }
            disconnect = disconnect || dap::is_successful_disconnect_response(message);
            stopped = stopped || dap::is_stopped_event(message);
        }
        if (frame_.size() == kept) return false;
        if (disconnect) registry_->mark_cleaning(debug_session_id_);
        if (!disconnect && !stopped && dap::is_step_answer(messages) && hold()) return true;
        stop_holding();
        if (stopped) request_due_->expect();
        // Held frames are the session's already: whatever happens to this
        // write, they are not given back.
        return send(kept != 0);
    }

    // Held frames leave now (the runtime is idle, or the output loop has
    // more to write after them).
    void flush_held() {
        std::lock_guard lock(mutex_);
        if (!holding_ || closed_) return;
        stop_holding();
        (void)send(true);
    }

    // Waits until a frame begun here is complete: its failure, if it failed.
    Awaitable<base::Result<void>> until_written() {
        if (!rest_watch_.borrow()) co_return written();
        auto waiting = rest_watch_.wait_for([](bool pending) { return !pending; });
        (void)co_await std::move(waiting);
        co_return written();
    }

    // No more direct writes; a rest still being written is stopped.
    Awaitable<void> close() {
        std::optional<base::async::JoinHandle<void>> rest;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            rest = std::move(rest_task_);
            rest_task_.reset();
        }
        if (!rest) co_return;
        rest->abort();
        (void)co_await rest->join();
    }

private:
    // A lone written message (a page's answer, most often) leaves from its
    // own text right after its header, in one gathered write, instead of
    // being copied into the frame first; the same checks and bytes as the
    // batch's way above. One that would be held (a step's answer) goes that
    // way.
    bool write_alone(const dap::DapMessage& message) {
        const auto text = message.written_text();
        if (message.size > kDirectBodyLimit || text.size() != message.size ||
            !framing::append_frame_header(message.size, frame_)) {
            frame_.clear();
            return false;
        }
        if (dap::is_successful_disconnect_response(message)) registry_->mark_cleaning(debug_session_id_);
        stop_holding();
        if (dap::is_stopped_event(message)) request_due_->expect();
        return send(false, text);
    }

    base::Result<void> written() {
        std::lock_guard lock(mutex_);
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

    // Keeps the frames for the stop that follows, with the idle call armed
    // to send them at the latest. False when the runtime has no such moment.
    bool hold() {
        if (holding_) return true;
        if (!idle_) {
            std::weak_ptr<PipeWriter> weak = weak_from_this();
            idle_.emplace(ex_, [weak] {
                if (auto self = weak.lock()) self->flush_held();
            });
        }
        if (!idle_->arm()) return false;
        holding_ = true;
        return true;
    }

    // The held frames go now another way: the idle call is not needed.
    void stop_holding() {
        holding_ = false;
        if (idle_) idle_->disarm();
    }

    // Writes `frame_` and then `tail` (a body not copied into it), under the
    // lock: true when the pipe took them or a start of them (the rest then
    // copied and finished by a task of its own). When it took nothing, false
    // with the frames left to the caller, unless they must go (`committed`):
    // the rest task then writes them all, and a failure ends the forwarding
    // as the output loop's would.
    bool send(bool committed, std::string_view tail = {}) {
        auto taken = framing::write_at_once(*pipe_, frame_, tail);
        if (taken && *taken == frame_.size() + tail.size()) return true;
        if (!committed && (!taken || *taken == 0)) return false;
        if (!taken) {
            failure_ = taken.error();
            (void)ends_.try_send(LoopEnd{Loop::Output, std::unexpected(taken.error())});
            return true;
        }
        rest_pending_.send(true);
        const auto in_frame = std::min(*taken, frame_.size());
        std::string rest = frame_.substr(in_frame);
        rest.append(tail.substr(*taken - in_frame));
        rest_task_.emplace(base::async::spawn(ex_, finish_rest(shared_from_this(), std::move(rest))));
        return true;
    }

    // Holds the writer (and its pipe) until the rest is written or stopped.
    static Awaitable<void> finish_rest(std::shared_ptr<PipeWriter> self, std::string rest) {
        auto writing = framing::write_all(*self->pipe_, rest);
        auto outcome = co_await base::async::timeout(self->clock_, framing::kWriteDeadline, std::move(writing));
        std::optional<base::BoxedError> failure;
        if (!outcome) failure = io(base::IoErrorKind::TimedOut, "DAP write timed out");
        else if (!*outcome) failure = outcome->error();
        std::lock_guard lock(self->mutex_);
        if (failure) {
            self->failure_ = *failure;
            (void)self->ends_.try_send(LoopEnd{Loop::Output, std::unexpected(*failure)});
        }
        self->rest_pending_.send(false);
    }

    // Larger frames go through the output loop.
    static constexpr std::size_t kDirectBodyLimit = 65536;

    const std::shared_ptr<framing::PipeHandle> pipe_;
    const base::async::Executor ex_;
    base::async::Clock& clock_;
    const registry::SharedRegistry registry_;
    const std::string debug_session_id_;
    base::async::Sender<LoopEnd> ends_;
    const std::shared_ptr<base::async::AnswerDue> request_due_;
    std::mutex mutex_;
    bool closed_ = false;
    // The frames being written, kept from message to message; while
    // `holding_`, the held frames not yet written.
    std::string frame_;
    bool holding_ = false;
    // Sends held frames at the runtime's idle moment; made at the first hold.
    std::optional<base::async::IdleCall> idle_;
    base::async::WatchSender<bool> rest_pending_;
    base::async::WatchReceiver<bool> rest_watch_;
    std::optional<base::async::JoinHandle<void>> rest_task_;
    std::optional<base::BoxedError> failure_;
};

struct ForwardState {
    std::shared_ptr<framing::FrameReader> reader;
    std::shared_ptr<framing::PipeHandle> pipe;
    std::string debug_session_id;
    std::shared_ptr<dap::DapSessionInput> input;
    std::unique_ptr<dap::DapSessionOutput> output;
    registry::SharedRegistry registry;
    base::async::Clock* clock = nullptr;
    std::shared_ptr<ByteBudget> budget = std::make_shared<ByteBudget>(kPendingBytes);
    base::async::WatchSender<bool> stop_flag;
    base::async::WatchReceiver<bool> stop_seen;
    // Messages handed to the delivery loop and not yet offered to the
    // session: while there are none, the input loop offers a message itself.
    std::atomic<std::size_t> undelivered{0};
    std::shared_ptr<PipeWriter> writer;
    // Set as a `stopped` event leaves, until the next frame comes: an
    // editor asks for the threads and the stack of each stop it is told of
    // at once, so the runtime's idle thread looks longer for that request
    // before it sleeps (see base::async::AnswerDue).
    std::shared_ptr<base::async::AnswerDue> request_due;
};

// Whether the next message is already buffered. Only then does the input
// loop let the other tasks run before it goes on; otherwise its next read
// waits for the client, and that read's completion never runs inline.
bool more_buffered(const ForwardState& state) { return !state.reader->buffered().empty(); }

Awaitable<void> park() {
    // Never ends on its own; the forwarding aborts it.
    auto [keep, wait] = base::async::watch<bool>(false);
    (void)co_await wait.changed();
    (void)keep;
    for (;;) co_await base::async::yield_now();
}

Awaitable<base::Result<void>> input_loop(std::shared_ptr<ForwardState> state,
                                         base::async::Sender<PendingInput> queue) {
    // Given up at a Stop: the delivery loop, waiting on the queue alone, then
    // learns of the Stop from the queue's end, and nothing is queued after it.
    std::optional<base::async::Sender<PendingInput>> pending(std::move(queue));
    std::int32_t last = 0;
    // Every frame's body is read into the same memory.
    std::string body;
    for (;;) {
        auto first = co_await state->reader->fill();
        if (!first) co_return std::unexpected(first.error());
        if (!*first) co_return base::Result<void>();
        auto read = co_await framing::read_frame_into(*state->reader, *state->clock, kMaxInboundBody, body);
        if (auto* error = std::get_if<base::BoxedError>(&read)) co_return std::unexpected(std::move(*error));
        if (std::holds_alternative<framing::NoFrame>(read)) co_return base::Result<void>();
        state->request_due->arrived();
        auto message = zoredidaruv::debugger::dap::message::decode_body(body);
        if (!message) co_return std::unexpected(io(base::IoErrorKind::InvalidData, "Invalid DAP message"));
        if (message->seq <= last || state->stop_flag.borrow())
            co_return std::unexpected(io(base::IoErrorKind::InvalidData, "DAP input sequence or Stop state is invalid"));
        last = message->seq;
        if (zoredidaruv::debugger::dap::session::is_plain_disconnect(*message)) {
            if (!state->input->enqueue_input(std::move(*message)))
                co_return std::unexpected(io(base::IoErrorKind::InvalidData, "DAP Stop was not accepted"));
            state->stop_flag.send(true);
            pending.reset();
            continue;
        }
        // Nothing waits for delivery: the message goes to the session at once
        // when its queue has room (the delivery loop's turn saved), in the
        // same order, and waits for delivery only when it has none.
        if (state->undelivered.load() == 0) {
            // The task that takes the message (the owner, or the session)
            // goes on with it at once on this thread, before this loop's
            // next read: a request's host write leaves without a turn of the
            // event loop in between.
            std::optional<base::Result<void>> taken;
            {
                base::async::ResumeWoken woken;
                taken = state->input->try_input(*message);
                woken.resume();
            }
            if (taken) {
                if (!*taken) co_return std::unexpected(io(base::IoErrorKind::InvalidData, "DAP input was not accepted"));
                if (more_buffered(*state)) co_await base::async::yield_now();
                continue;
            }
        }
        if (!state->budget->try_take(body.size()))
            co_return std::unexpected(io(base::IoErrorKind::InvalidData, "DAP pending input byte budget exceeded"));
        PendingInput item{std::move(*message), BudgetHold(state->budget, body.size())};
        ++state->undelivered;
        if (!pending->try_send(std::move(item)))
            co_return std::unexpected(io(base::IoErrorKind::InvalidData, "DAP pending input message budget exceeded"));
        if (more_buffered(*state)) co_await base::async::yield_now();
    }
}

Awaitable<base::Result<void>> delivery_loop(std::shared_ptr<ForwardState> state,
                                            base::async::Receiver<PendingInput> pending) {
    auto stop = state->stop_seen;
    for (;;) {
        // The queue ends when the client closed or at a Stop (the input loop
        // sets the stop flag first): an item taken after the Stop is dropped
        // with its permits, so nothing queued behind a Stop is delivered.
        auto next = co_await pending.recv();
        if (!next || stop.borrow()) break;
        auto offered = co_await state->input->run_input_task(std::move(next->message), stop);
        --state->undelivered;
        if (!offered) co_return std::unexpected(io(base::IoErrorKind::InvalidData, "DAP input was not accepted"));
        if (*offered == dap::DapSessionInput::Offer::StopChanged) break;
    }
    co_await park();
    co_return base::Result<void>();
}

Awaitable<base::Result<void>> output_loop(std::shared_ptr<ForwardState> state) {
    // Every message is written from the same memory.
    std::string bytes;
    for (;;) {
        auto next = co_await state->output->next_message();
        // What the session wrote itself goes before anything more, held
        // frames included.
        state->writer->flush_held();
        if (auto before = co_await state->writer->until_written(); !before) co_return before;
        if (std::holds_alternative<dap::DapSessionOutput::End>(next)) co_return base::Result<void>();
        if (std::holds_alternative<base::BoxedError>(next))
            co_return std::unexpected(io(base::IoErrorKind::Other, "DAP output failed"));
        auto& message = std::get<dap::DapMessage>(next);
        if (dap::is_successful_disconnect_response(message)) state->registry->mark_cleaning(state->debug_session_id);
        if (dap::is_stopped_event(message)) state->request_due->expect();
        if (!zoredidaruv::debugger::dap::message::encode_message_into(message, bytes))
            co_return std::unexpected(io(base::IoErrorKind::InvalidData, "DAP output encoding failed"));
        auto written = co_await framing::write_frame(*state->pipe, *state->clock, bytes);
        if (!written) co_return std::unexpected(written.error());
    }
}

Awaitable<void> report_end(Awaitable<base::Result<void>> loop, base::async::Sender<LoopEnd> ends, Loop which) {
    auto result = co_await std::move(loop);
    (void)ends.try_send(LoopEnd{which, std::move(result)});
}

Awaitable<base::Result<void>> close_timer(base::async::Clock& clock, base::async::Duration wait) {
    co_await clock.sleep_for(wait);
    co_return std::unexpected(io(base::IoErrorKind::TimedOut, "Debug client did not close"));
}


// Waits for the next loop end; none when the mount stop won.
Awaitable<std::optional<LoopEnd>> next_end(base::async::WatchReceiver<bool>& mount_stop,
                                           base::async::Receiver<LoopEnd>& ends) {
    if (mount_stop.has_changed()) co_return std::nullopt;
    auto race = first_ready(signal_changed(mount_stop), ends.recv());
    auto got = co_await std::move(race);
    if (mount_stop.has_changed() || got.first) {
        (void)mount_stop.borrow_and_update();
        co_return std::nullopt;
    }
    if (!got.second || !*got.second) co_return std::nullopt;
    co_return std::move(**got.second);
}

}  // namespace

Awaitable<base::Result<void>> forward_session(ForwardInput in, SharedDebugEnvironment environment) {
    auto& clock = *environment->clock;
    // Announcement, before any loop runs; not raced against the mount stop.
    const std::string ready = debug_ready_message(in.greeting, in.debug_session_id, in.native_execution_allowed);
    if (auto written = co_await framing::write_frame(*in.pipe, clock, ready); !written)
        co_return std::unexpected(written.error());

    auto [flag_sender, flag_receiver] = base::async::watch<bool>(false);
    auto state = std::make_shared<ForwardState>();
    state->reader = in.reader;
    state->pipe = in.pipe;
    state->debug_session_id = in.debug_session_id;
    state->input = in.input;
    state->output = std::move(in.output);
    state->registry = in.registry;
    state->clock = &clock;
    state->stop_flag = std::move(flag_sender);
    state->stop_seen = flag_receiver;

    auto [pending_tx, pending_rx] = base::async::channel<PendingInput>(kPendingMessages);
    // One place for each loop, and one for the writer's failure.
    auto [ends_tx, ends_rx] = base::async::channel<LoopEnd>(5);
    auto ex = co_await boost::asio::this_coro::executor;
    state->request_due = std::make_shared<base::async::AnswerDue>(ex);
    state->writer = std::make_shared<PipeWriter>(state->pipe, ex, clock, state->registry, state->debug_session_id,
                                                 ends_tx, state->request_due);
    state->output->set_direct_output(state->writer);
    auto delivery = base::async::spawn(ex, report_end(delivery_loop(state, std::move(pending_rx)), ends_tx, Loop::Delivery));
    auto output = base::async::spawn(ex, report_end(output_loop(state), ends_tx, Loop::Output));
    auto input = base::async::spawn(ex, report_end(input_loop(state, std::move(pending_tx)), ends_tx, Loop::Input));
    std::optional<base::async::JoinHandle<void>> timer;

    base::Result<void> outcome;
    bool closing = false;
    std::optional<base::Result<void>> ended[4];
    for (;;) {
        auto end = co_await next_end(in.mount_stop, ends_rx);
        if (!end) {
            outcome = std::unexpected(io(base::IoErrorKind::Interrupted, kMountStopped));
            break;
        }
        ended[static_cast<int>(end->loop)] = std::move(end->result);
        while (auto more = ends_rx.try_recv()) ended[static_cast<int>(more->loop)] = std::move(more->result);
        if (in.mount_stop.has_changed()) {
            outcome = std::unexpected(io(base::IoErrorKind::Interrupted, kMountStopped));
            break;
        }
        if (!closing && ended[0]) {
            if (!*ended[0]) {
                outcome = std::move(*ended[0]);
                break;
            }
            // The session ended cleanly: the client has a while to close.
            closing = true;
            timer.emplace(base::async::spawn(
                ex, report_end(close_timer(clock, environment->limits.client_close_wait), ends_tx, Loop::CloseTimer)));
        }
        if (ended[1]) {
            outcome = std::move(*ended[1]);
            break;
        }
        if (ended[2]) {
            outcome = std::move(*ended[2]);
            break;
        }
        if (closing && ended[3]) {
            outcome = std::move(*ended[3]);
            break;
        }
    }
    // Release: the session's own writes first, the loops where they stand,
    // then the session output (which tells the session its output closed).
    co_await state->writer->close();
    delivery.abort();
    output.abort();
    input.abort();
    if (timer) timer->abort();
    (void)co_await delivery.join();
    (void)co_await output.join();
    (void)co_await input.join();
    if (timer) (void)co_await timer->join();
    state->output.reset();
    co_return outcome;
}

// ---- the connection -------------------------------------------------------------

namespace {

struct StartedDebugSession {
    std::string debug_session_id;
    dap::StartedDapSession session;
    bool native_execution = false;
};

Awaitable<base::Result<StartedDebugSession>> start_session(framing::FrameReader& reader, const DebugGreeting& greeting,
                                                           registry::DebugRegistry& registry,
                                                           const DebugSettingsSource& settings,
                                                           const DebugEnvironment& environment) {
    auto read = co_await framing::read_frame(reader, *environment.clock, kMaxGreetingBytes);
    if (std::holds_alternative<framing::NoFrame>(read))
        co_return std::unexpected(io(base::IoErrorKind::InvalidData, kMissingGreeting));
    if (auto* error = std::get_if<base::BoxedError>(&read)) co_return std::unexpected(std::move(*error));
    auto grant = check_greeting(std::get<std::string>(read), greeting);
    if (!grant) co_return std::unexpected(grant.error());
    auto id = registry.register_session();
    if (!id) co_return std::unexpected(id.error());
    auto built = build_debugger_settings(settings);
    std::optional<dap::StartedDapSession> started;
    if (built && environment.start_session) {
        built->native_execution = *grant;
        auto session = environment.start_session(std::move(*built), session_limits());
        if (session) started = std::move(*session);
    }
    if (!started) {
        (void)registry.finish_session(*id, std::nullopt, true, true);
        co_return std::unexpected(io(base::IoErrorKind::InvalidData, kCouldNotStart));
    }
    co_return StartedDebugSession{std::move(*id), std::move(*started), *grant};
}

Awaitable<base::Result<StartedDebugSession>> race_greeting(framing::FrameReader& reader, ConnectionInput& input,
                                                           const DebugEnvironment& environment) {
    if (input.mount_stop.has_changed()) co_return std::unexpected(io(base::IoErrorKind::Interrupted, kMountStopped));
    auto phase = start_session(reader, input.greeting, *input.registry, input.settings, environment);
    auto bounded = base::async::timeout(*environment.clock, environment.limits.greeting_deadline, std::move(phase));
    auto race = first_of(signal_changed(input.mount_stop), std::move(bounded));
    auto outcome = co_await std::move(race);
    if (outcome.index() == 0) co_return std::unexpected(io(base::IoErrorKind::Interrupted, kMountStopped));
    auto within = std::get<1>(std::move(outcome));
    if (!within) co_return std::unexpected(io(base::IoErrorKind::TimedOut, kGreetingTimedOut));
    co_return std::move(*within);
}

Awaitable<std::optional<json::value>> await_report(base::async::WatchReceiver<std::optional<dap::RetainedReport>> slot) {
    auto waiting = slot.wait_for([](const std::optional<dap::RetainedReport>& report) { return report.has_value(); });
    auto got = co_await std::move(waiting);
    if (!got || !*got) co_return std::nullopt;
    co_return std::move((*got)->report);
}

}  // namespace

Awaitable<base::Result<void>> serve_connection(ConnectionInput input, SharedDebugEnvironment environment) {
    struct Closer {
        std::shared_ptr<framing::PipeHandle> pipe;
        ~Closer() { pipe->close(); }
    } closer{input.pipe};
    auto reader = std::make_shared<framing::FrameReader>(input.pipe);
    auto started = co_await race_greeting(*reader, input, *environment);
    if (!started) co_return std::unexpected(started.error());
    auto& session = started->session;

    auto subscription = session.control->cleanup_subscription();
    std::optional<base::BoxedError> transport_failure;
    if (auto bound = input.registry->bind_cleanup_id(started->debug_session_id,
                                                     subscription.cleanup_id ? *subscription.cleanup_id : "");
        !bound) {
        transport_failure = bound.error();
    } else {
        ForwardInput forward{.reader = reader,
                             .pipe = input.pipe,
                             .debug_session_id = started->debug_session_id,
                             .greeting = input.greeting,
                             .native_execution_allowed = started->native_execution,
                             .input = session.input,
                             .output = std::move(session.output),
                             .mount_stop = input.mount_stop,
                             .registry = input.registry};
        auto ex = co_await boost::asio::this_coro::executor;
        auto task = base::async::spawn(ex, forward_session(std::move(forward), environment));
        auto joined = co_await task.join();
        if (!joined) transport_failure = io(base::IoErrorKind::Other, "Debug forwarding task failed");
        else if (!*joined) transport_failure = joined->error();
    }
    input.registry->mark_cleaning(started->debug_session_id);
    session.control->notify_host_shutdown();
    // A session that never publishes its report must not hold the mount's
    // stop: the wait is bounded, and then no report is available.
    auto waiting = await_report(std::move(subscription.report));
    auto report = co_await base::async::timeout(*environment->clock, environment->limits.cleanup_report_wait,
                                                std::move(waiting));
    std::optional<json::value> published;
    if (report && *report) published = std::move(**report);
    const bool unavailable = !published;
    auto finished = input.registry->finish_session(started->debug_session_id, std::move(published),
                                                   transport_failure.has_value(), unavailable);
    session.output.reset();
    if (transport_failure)
        QV_DEBUG(kLogTarget, "Debug transport ended with an error", {"error", (*transport_failure)->display()});
    if (!finished || !*finished) {
        QV_WARN(kLogTarget, "Debug session cleanup failed; outcome is unknown");
        co_return std::unexpected(io(base::IoErrorKind::Other, kOutcomeUnknown));
    }
    co_return base::Result<void>();
}

}  // namespace voduzo::debug_pipe
