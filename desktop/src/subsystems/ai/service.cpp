/*
 * Runs the AI subsystem's control service: it announces itself as ready, reads control lines, and
 * opens, feeds and stops sessions as they ask. One task forwards input and one task per session
 * reports its end, both into a single channel that run_ai_service empties. ControlLoop is
 * therefore used by one coroutine alone and needs no lock. Commands reach a session through its
 * inbox. On a stop or the end of input the sessions get a limited time to finish before they are
 * aborted.
 */
#include "desktop/src/subsystems/ai/service.hpp"

#include "desktop/src/subsystems/protocol/control_input.hpp"
#include "desktop/src/subsystems/protocol/line_writer.hpp"
#include "desktop/src/subsystems/protocol/relay.hpp"

#include "base/async/select.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"

#include <map>
#include <span>
#include <variant>
#include <vector>

namespace quovanta::subsystems::ai {

namespace json = mcp::json;
namespace session = agent::session;
using base::async::Awaitable;
using session::SessionEvent;
using session::SessionKey;

namespace {

constexpr const char* kServiceLog = "quovanta_lib::subsystems::ai";

// What the control loop waits for: an input item or a finished session.
// An input item holds one of a few places until the loop has handled it, so
// that input waits in the pipe while the loop is busy.
struct LoopEvent {
    std::variant<ControlInput, SessionKey> item;
    // Stays empty for a finished session, whose report does not wait for an input place.
    base::async::SemaphorePermit place;
};
constexpr std::size_t kInputAhead = 8;
using LoopSender = base::async::Sender<LoopEvent>;

// A session as the control loop holds it. Dropping the handle ends the
// session's frames.
class SessionHandle {
public:
    explicit SessionHandle(std::shared_ptr<session::SessionInbox> inbox) : inbox_(std::move(inbox)) {}
    // The moved-from handle has no inbox left, so its destructor ends nothing and handles can be
    // moved into the table.
    SessionHandle(SessionHandle&&) = default;
    SessionHandle& operator=(SessionHandle&&) = default;
    ~SessionHandle() {
        if (!inbox_) return;
        // The end signal goes out apart from the queue, whose try_send may fail unnoticed here.
        inbox_->end.send(true);
        SessionEvent e;
        e.kind = SessionEvent::Kind::FramesEnded;
        (void)inbox_->events.try_send(std::move(e));
    }
    // The handle still exists afterwards, so its destructor posts FramesEnded behind this Stop.
    void stop() const {
        inbox_->end.send(true);
        SessionEvent e;
        e.kind = SessionEvent::Kind::Stop;
        (void)inbox_->events.try_send(std::move(e));
    }
    session::SessionInbox& inbox() const { return *inbox_; }

private:
    std::shared_ptr<session::SessionInbox> inbox_;
};

json::Value event_line(std::initializer_list<std::pair<std::string, json::Value>> members) {
    json::Object o;
    for (const auto& [k, v] : members) o.set(k, v);
    return o;
}

Awaitable<void> forward_input(std::unique_ptr<ControlSource> input, LoopSender loop) {
    base::async::Semaphore places(kInputAhead);
    for (;;) {
        LoopEvent event;
        // The place is taken before the read. With eight items not yet handled, the ninth is not
        // asked for until the loop lets one go.
        event.place = co_await places.acquire();
        ControlInput item = co_await input->next();
        // End and ReadError are both final: they are passed on, and nothing is read after them.
        const bool last = item.kind != ControlInput::Kind::Line;
        event.item = std::move(item);
        if (!loop.try_send(std::move(event))) co_return;
        if (last) co_return;
    }
}

// The key is sent only once the session's task is over; finished() then settles the loop's tables.
Awaitable<void> watch_session(session::SessionTaskInputs inputs, LoopSender loop) {
    auto task = session::run_session_task(std::move(inputs));
    SessionKey key = co_await std::move(task);
    LoopEvent event;
    event.item = std::move(key);
    (void)loop.try_send(std::move(event));
}

// Holds the table of open sessions and the tasks behind them. A session leaves the table as soon
// as it is told to stop, while its task may run on, so the two are counted separately.
class ControlLoop {
public:
    ControlLoop(base::async::Executor executor, agent::app_state::SharedAppState state, const ServiceOptions& options, LoopSender loop)
        : executor_(std::move(executor)),
          state_(std::move(state)),
          clock_(options.clock ? *options.clock : base::async::steady_clock()),
          options_(options),
          loop_(std::move(loop)) {}

    // A line; the error of a failed write ends the service. True to stop.
    Awaitable<base::Result<bool>> line(const std::string& text) {
        // Bad JSON, a missing event name and unknown events are passed over with false, which
        // means go on. An error comes back only when a reply could not be written.
        auto value = json::read(text);
        if (!value) {
            QV_WARN(kServiceLog, "Ignored invalid AI subsystem control message");
            co_return false;
        }
        const json::Value* event = value->get("event");
        if (!event || !event->is_string()) co_return false;
        const std::string& name = event->as_string();
        if (name == "stop") co_return true;
        if (name == "subsystem-unavailable") {
            if (const json::Value* subsystem = value->get("subsystem"); subsystem && subsystem->is_string()) unavailable(subsystem->as_string());
            co_return false;
        }
        if (name != "message") co_return false;
        const json::Value* source = value->get("source");
        const json::Value* id = value->get("id");
        if (!source || !source->is_string() || !id || !id->is_string()) co_return false;
        const json::Value* payload = value->get("payload");
        auto routed = message(SessionKey{source->as_string(), id->as_string()}, payload ? *payload : json::Value(nullptr));
        co_return co_await std::move(routed);
    }

    void finished(const SessionKey& key) {
        // Finds nothing when the session was closed before and its entry already taken out. The
        // task count still goes down, since it covers closed sessions too.
        sessions_.erase(key);
        --running_;
    }

    // Signals every session and drops its handle, in key order.
    void stop_all() {
        // The handles live in this local table until the function returns, so every session has
        // its Stop before the first handle is destroyed.
        std::map<SessionKey, SessionHandle> table = std::move(sessions_);
        sessions_.clear();
        for (auto& [key, handle] : table) handle.stop();
    }

    std::size_t running() const { return running_; }
    // The handles stay in tasks_, so that the caller can still join them after the abort.
    void abort_all() {
        for (auto& task : tasks_)
            if (!task.is_finished()) task.abort();
    }
    std::vector<base::async::JoinHandle<void>>& tasks() { return tasks_; }

private:
    Awaitable<base::Result<bool>> message(SessionKey key, json::Value payload) {
        const json::Value* action = payload.get("action");
        if (!action || !action->is_string()) co_return false;
        const std::string& name = action->as_string();
        if (name == "open") {
            // A second open for a key in the table is ignored and leaves the running session as it
            // is.
            if (sessions_.contains(key)) co_return false;
            auto context = read_open_context(payload.get("context"));
            if (!context) {
                json::Value reply = json::object({{"action", "error"}, {"message", "Invalid AI session context"}});
                auto sent = co_await protocol::send_message(key.source, key.id, std::move(reply));
                if (!sent) co_return std::unexpected(sent.error());
                co_return false;
            }
            open(std::move(key), std::move(*context));
        } else if (name == "frame") {
            auto it = sessions_.find(key);
            // Frames for a session that is not open, or was closed, are dropped without an answer.
            if (it == sessions_.end()) co_return false;
            const json::Value* member = payload.get("frame");
            auto frame = protocol::read_frame_data(member ? *member : json::Value(nullptr));
            if (!frame) co_return false;
            deliver(it->second.inbox(), protocol::frame_to_message(std::move(*frame)));
        } else if (name == "close") {
            // Taken out of the table first, so later frames no longer find the session. The handle
            // ends with this block, after the Stop.
            auto node = sessions_.extract(key);
            if (!node.empty()) node.mapped().stop();
        }
        co_return false;
    }

    void open(SessionKey key, session::OpenContext context) {
        auto [events_tx, events_rx] = base::async::channel<SessionEvent>(session::kInboxCapacity);
        // The inbox gets a copy of the sender here, before the original is moved into the inputs
        // as the session's own.
        auto inbox = std::make_shared<session::SessionInbox>(events_tx);
        session::SessionTaskInputs inputs;
        inputs.key = key;
        inputs.context = std::move(context);
        inputs.events = std::move(events_rx);
        inputs.self = std::move(events_tx);
        inputs.state = state_;
        inputs.clock = &clock_;
        inputs.limits = options_.limits;
        // Must be read before the next statement moves the inbox into the table.
        inputs.end = inbox->ended;
        sessions_.emplace(key, SessionHandle(std::move(inbox)));
        ++running_;
        // Handles of finished tasks are swept out at each open, so the list does not grow with
        // every session ever run.
        std::erase_if(tasks_, [](const base::async::JoinHandle<void>& t) { return t.is_finished(); });
        tasks_.push_back(base::async::spawn(executor_, watch_session(std::move(inputs), loop_)));
    }

    void deliver(session::SessionInbox& inbox, protocol::RelayMessage message) {
        // After an overflow the session gets no more frames and no second overflow event.
        if (inbox.overflowed) return;
        // fetch_add returns the count before this frame. If the limit were 4, the frame that finds
        // 4 queued is refused and its own count taken back.
        const std::size_t queued = inbox.queued_frames->fetch_add(1, std::memory_order_relaxed);
        if (queued >= session::kMaxQueuedFrames) {
            inbox.queued_frames->fetch_sub(1, std::memory_order_relaxed);
            inbox.overflowed = true;
            SessionEvent e;
            e.kind = SessionEvent::Kind::FramesOverflow;
            (void)inbox.events.try_send(std::move(e));
            return;
        }
        SessionEvent e;
        e.kind = SessionEvent::Kind::Frame;
        e.frame = std::move(message);
        // The frame's count now travels with the event as its ticket; nothing in this class takes
        // it off again.
        e.ticket = session::FrameTicket(inbox.queued_frames);
        (void)inbox.events.try_send(std::move(e));
    }

    void unavailable(const std::string& subsystem) {
        // The keys are collected first, because extracting an entry while walking the map would
        // invalidate the iterator in use.
        std::vector<SessionKey> keys;
        for (const auto& [key, handle] : sessions_)
            if (key.source == subsystem) keys.push_back(key);
        for (const auto& key : keys) {
            auto node = sessions_.extract(key);
            node.mapped().stop();
        }
    }

    base::async::Executor executor_;
    agent::app_state::SharedAppState state_;
    // Sessions get this clock by address, so it must outlive their tasks.
    base::async::Clock& clock_;
    ServiceOptions options_;
    LoopSender loop_;
    std::map<SessionKey, SessionHandle> sessions_;
    std::vector<base::async::JoinHandle<void>> tasks_;
    // Sessions whose end has not been reported yet, including those no longer in sessions_. The
    // shutdown waits for it to reach 0.
    std::size_t running_ = 0;
};

// Standard input: the supervisor's pipe read on the runtime, else (any other
// input) by the reader thread.
class StandardInput final : public ControlSource {
public:
    Awaitable<ControlInput> next() override {
        // Opened at the first call, as the executor can only be asked for inside a coroutine.
        // Without a stream the reader thread takes over for good.
        if (!opened_) {
            opened_ = true;
            const auto executor = base::async::unstranded(co_await boost::asio::this_coro::executor);
            stream_ = protocol::ControlInputStream::open(executor, 0, kMaxControlLine);
            if (!stream_) start_reader();
        }
        if (stream_) {
            // Passes over empty runs. run_ is a view of the stream's lines, so the next run is
            // fetched only when each line of this one has been converted.
            while (at_ == run_.size()) {
                run_ = co_await stream_->next();
                at_ = 0;
            }
            co_return convert(run_[at_++]);
        }
        // An item counts as taken only when the caller comes back for the next one, so the first
        // call reports nothing.
        if (handed_) reader_->taken();
        handed_ = true;
        auto item = co_await items_.recv();
        // A closed channel is treated as the end of input, which leads to an orderly stop.
        if (!item) {
            ControlInput out;
            out.kind = ControlInput::Kind::End;
            co_return out;
        }
        co_return convert(*item);
    }

private:
    void start_reader() {
        auto [tx, rx] = base::async::channel<protocol::ControlInput>(protocol::kMaxUntakenLines);
        // The receiver is in place before the reader starts and can deliver.
        items_ = std::move(rx);
        reader_.emplace([tx = std::move(tx)](protocol::ControlInput item) mutable { return tx.try_send(std::move(item)).has_value(); }, 0,
                        kMaxControlLine);
    }

    static ControlInput convert(const protocol::ControlInput& item) { return convert(protocol::ControlLine{item.kind, item.text}); }
    // Copies the text, so the result does not depend on the stream's or the reader's buffer.
    static ControlInput convert(const protocol::ControlLine& item) {
        ControlInput out;
        switch (item.kind) {
            case protocol::ControlInput::Kind::Line:
                out.text = item.text;
                break;
            case protocol::ControlInput::Kind::NotUtf8:
                // Becomes a read error, so one such line ends the service with a failure, while
                // bad JSON is merely skipped.
                out.kind = ControlInput::Kind::ReadError;
                out.text = "stream did not contain valid UTF-8";
                break;
            case protocol::ControlInput::Kind::End:
                out.kind = ControlInput::Kind::End;
                break;
            case protocol::ControlInput::Kind::ReadError:
                out.kind = ControlInput::Kind::ReadError;
                out.text = item.text;
                break;
        }
        return out;
    }

    bool opened_ = false;
    std::unique_ptr<protocol::ControlInputStream> stream_;
    std::span<const protocol::ControlLine> run_;
    std::size_t at_ = 0;
    base::async::Receiver<protocol::ControlInput> items_;
    // Declared after items_, so it is destroyed before the channel it feeds.
    std::optional<protocol::ControlInputReader> reader_;
    bool handed_ = false;
};

}  // namespace

std::unique_ptr<ControlSource> standard_input_source() { return std::make_unique<StandardInput>(); }

// An absent or null member leaves its field unset, while one of a wrong type refuses the whole
// context: {"cookie": null} is accepted, {"cookie": 5} is not. Other members are ignored.
std::optional<session::OpenContext> read_open_context(const json::Value* context) {
    if (!context || !context->is_object()) return std::nullopt;
    const auto& object = context->as_object();
    session::OpenContext out;
    const auto read = [&](const char* name, std::optional<std::string>& field) {
        // A repeated member is refused, as it would be unclear which of its values counts.
        if (object.is_repeated(name)) return false;
        const json::Value* v = object.find(name);
        if (!v || v->is_null()) return true;
        if (!v->is_string()) return false;
        field = v->as_string();
        return true;
    };
    auto& r = out.request;
    if (!read("server_url", r.server_url) || !read("cookie", r.cookie) || !read("client_uuid", r.client_uuid) ||
        !read("agent_uuid", r.agent_uuid) || !read("artifact_base_url", r.artifact_base_url))
        return std::nullopt;
    return out;
}

Awaitable<base::Result<void>> run_ai_service(std::filesystem::path project_dir, std::unique_ptr<ControlSource> input,
                                             ServiceOptions options) {
    // Resolved before anything is written, so a failure here returns without a "ready" line.
    auto resolved = agent::app_state::resolve_app_state(project_dir, options.resolve ? *options.resolve : agent::app_state::inputs_from_environment());
    if (!resolved) co_return std::unexpected(resolved.error());
    auto state = std::make_shared<const agent::app_state::AppState>(std::move(*resolved));

    const auto executor = base::async::unstranded(co_await boost::asio::this_coro::executor);
    // Input fills at most 8 of the 65536 places. The rest is room for the keys of finished
    // sessions, which are sent without waiting.
    auto [loop_tx, loop_rx] = base::async::channel<LoopEvent>(64 * 1024);
    ControlLoop loop(executor, state, options, loop_tx);
    json::Value ready = event_line({{"event", "ready"}, {"subsystem", "ai"}});
    if (auto w = co_await protocol::write_event_line(ready); !w) co_return w;
    auto reader = base::async::spawn(executor, forward_input(std::move(input), loop_tx));

    base::Result<void> failure;
    for (;;) {
        // `next` keeps its input place until the round ends, so a line frees it only after it has
        // been handled.
        auto next = co_await loop_rx.recv();
        if (!next) break;
        if (auto* key = std::get_if<SessionKey>(&next->item)) {
            loop.finished(*key);
            continue;
        }
        auto& item = std::get<ControlInput>(next->item);
        if (item.kind == ControlInput::Kind::End) break;
        if (item.kind == ControlInput::Kind::ReadError) {
            failure = std::unexpected(base::io_error(base::IoErrorKind::InvalidData, item.text));
            break;
        }
        auto handled = loop.line(item.text);
        auto stop = co_await std::move(handled);
        if (!stop) {
            failure = std::unexpected(stop.error());
            break;
        }
        if (*stop) break;
    }
    // No further input is read from here on. Items already queued are received below but not acted
    // on.
    reader.abort();
    // After a failure there is no stop wait and neither a "stopping" nor a "stopped" line; the
    // sessions are aborted and the error returned.
    if (!failure) {
        loop.abort_all();
        co_return failure;
    }

    json::Value stopping = event_line({{"event", "stopping"}});
    if (auto w = co_await protocol::write_event_line(stopping); !w) {
        loop.abort_all();
        co_return w;
    }
    loop.stop_all();
    // The sessions get their stop wait; whatever still runs then is torn
    // down, which ends its app server's process group.
    auto deadline = options.clock ? options.clock->now() + options.stop_wait : base::async::steady_clock().now() + options.stop_wait;
    auto& clock = options.clock ? *options.clock : base::async::steady_clock();
    while (loop.running() > 0) {
        auto next = loop_rx.recv();
        auto wait = clock.sleep_until(deadline);
        // The deadline is a fixed moment, so a session that ends does not extend it: with a wait
        // of 5 seconds, ends after 1 and 4 seconds still leave the others 1 second.
        auto outcome = co_await base::async::first_of(std::move(next), std::move(wait));
        if (outcome.index() == 1) {
            QV_WARN(kServiceLog, "AI sessions did not end in time; ending them", {"sessions", loop.running()});
            loop.abort_all();
            // The aborted tasks are joined so that they are over before "stopped" is written.
            for (auto& task : loop.tasks()) (void)co_await task.join();
            break;
        }
        auto& received = std::get<0>(outcome);
        if (!received) break;
        if (auto* key = std::get_if<SessionKey>(&received->item)) loop.finished(*key);
    }
    // Written with code 0 even when sessions had to be aborted.
    json::Value stopped = event_line({{"code", 0}, {"event", "stopped"}});
    co_return co_await protocol::write_event_line(stopped);
}

}  // namespace quovanta::subsystems::ai
