#include "DEVORO/src/lsp/io/transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>

#include "base/async/channel.hpp"
#include "base/async/deadline.hpp"
#include "base/async/task.hpp"

#include "DEVORO/src/lsp/io/framing.hpp"
#include "DEVORO/src/lsp/server/oversized.hpp"

namespace devoro::lsp::io {

namespace {

namespace asio = boost::asio;

struct Event {
    enum class Kind : std::uint8_t { Body, Dropped, End, Failed, Wake } kind = Kind::Wake;
    std::string body;
    base::BoxedError error;
    OversizedMessage dropped;
};

// Wakes the transport task from any thread; wakes coalesce into one event.
struct WakeState {
    std::atomic<bool> pending{false};
    base::async::Sender<Event> events;
    explicit WakeState(base::async::Sender<Event> tx) : events(std::move(tx)) {}
    void wake() {
        // A refused send leaves no wake queued, so the next one must be able to try again.
        if (!pending.exchange(true) && !events.try_send(Event{Event::Kind::Wake, {}, {}, {}})) pending.store(false);
    }
};

// What the reading task uses, owned by it: a session that is cancelled (its
// listener stopping) unwinds at once, while its reading task ends only once
// its read has been aborted, a turn later, and must find its stream, buffer
// and hand-off queue still there.
struct ReadSide {
    ReadSide(asio::posix::stream_descriptor stream, base::async::Receiver<int> go)
        : input(std::move(stream)), reader(input), next(std::move(go)) {}
    ReadSide(const ReadSide&) = delete;
    ReadSide& operator=(const ReadSide&) = delete;

    asio::posix::stream_descriptor input;
    LspReader reader;  // reads `input`
    base::async::Receiver<int> next;
    // What a body over the bound says of itself, as it is read and dropped.
    OversizedMessageScan scan;
};

// One message: its first byte waited for without a limit, then the rest
// within the timing's limit.
base::async::Awaitable<base::Result<std::optional<LspBody>>> read_timed_message(ReadSide& side,
                                                                               const TransportTiming& timing) {
    // At the end of the stream the read below finds it again.
    // (No co_await inside a condition: GCC 12 miscompiles those frames.)
    auto first = co_await side.reader.wait_for_bytes();
    if (!first) co_return std::unexpected(std::move(first.error()));
    const auto due = base::async::saturating_add(timing.clock->now(), timing.unfinished_message);
    auto reading = read_lsp_message(side.reader, [&side](std::string_view piece) { side.scan.feed(piece); });
    auto message = co_await base::async::timeout(*timing.clock, timing.unfinished_message, std::move(reading));
    // The read cut by the limit ends as a failed read: the limit is the cause.
    if (!message || (!*message && timing.clock->now() >= due))
        co_return std::unexpected(base::io_error(base::IoErrorKind::TimedOut, "LSP message timed out"));
    co_return std::move(*message);
}

// Reads one message at a time; the next read starts only when the transport
// has taken the previous body.
base::async::Awaitable<void> read_messages(std::shared_ptr<ReadSide> side, base::async::Sender<Event> events,
                                           TransportTiming timing) {
    while (true) {
        auto message = co_await read_timed_message(*side, timing);
        if (!message) {
            (void)events.try_send(Event{Event::Kind::Failed, {}, std::move(message.error()), {}});
            co_return;
        }
        if (!*message) {
            (void)events.try_send(Event{Event::Kind::End, {}, {}, {}});
            co_return;
        }
        Event event{Event::Kind::Body, {}, {}, {}};
        if (auto* dropped = std::get_if<DroppedBody>(&**message)) {
            event.kind = Event::Kind::Dropped;
            event.dropped = side->scan.finish(dropped->length);
        } else {
            event.body = std::move(std::get<std::string>(**message));
        }
        if (!events.try_send(std::move(event))) co_return;
        if (!co_await side->next.recv()) co_return;
    }
}

// Asks the reading task to end on every way out of the session, a
// cancellation's included (which skips the session's own abort and join).
struct AbortOnExit {
    const base::async::JoinHandle<void>& task;
    ~AbortOnExit() { task.abort(); }
};

// The response as the answer already wrote it, else written now. (One awaited
// call per branch: GCC 12 miscompiles a conditional expression of two coroutine calls.)
base::async::Awaitable<base::Result<void>> write_answer(asio::posix::stream_descriptor& output, const AnswerPoll& polled) {
    if (polled.written) co_return co_await write_lsp_text(output, *polled.written);
    co_return co_await write_lsp_message(output, polled.response);
}

// The pushed diagnostics of each changed document, due when it has stayed
// unchanged for the delay; a new change moves its time on.
class DiagnosticPushes {
public:
    explicit DiagnosticPushes(TransportTiming timing) : timing_(timing) {}

    void changed(std::vector<std::string> uris) {
        const auto at = base::async::saturating_add(timing_.clock->now(), timing_.push_delay);
        for (auto& uri : uris) due_[std::move(uri)] = at;
    }
    // The wait until the next is due, or none while nothing is.
    std::optional<base::async::Duration> wait() const {
        if (due_.empty()) return std::nullopt;
        auto first = due_.begin()->second;
        for (const auto& [uri, at] : due_) first = std::min(first, at);
        return std::max(base::async::Duration::zero(), first - timing_.clock->now());
    }
    std::vector<std::string> take_due() {
        std::vector<std::string> out;
        const auto now = timing_.clock->now();
        for (auto it = due_.begin(); it != due_.end();) {
            if (it->second > now) {
                ++it;
                continue;
            }
            out.push_back(it->first);
            it = due_.erase(it);
        }
        return out;
    }
    base::async::Clock& clock() const { return *timing_.clock; }

private:
    TransportTiming timing_;
    std::map<std::string, base::async::TimePoint> due_;
};

// Takes what the server queued to send unasked.
std::vector<boost::json::value> take_outbox(LspServer& server, DiagnosticPushes& pushes) {
    std::vector<boost::json::value> notifications;
    std::vector<std::string> changed;
    {
        auto& session = *server.session();
        std::lock_guard guard(session.lock);
        notifications.swap(session.outbox.notifications);
        changed.swap(session.outbox.diagnosticsChanged);
    }
    pushes.changed(std::move(changed));
    return notifications;
}

}  // namespace

std::optional<AnswerPoll> take_finished_answer(std::vector<LspAnswer>& pending, const LspWaker& waker) {
    for (std::size_t i = 0; i < pending.size(); ++i) {
        auto polled = response::answer_request(pending[i], waker);
        if (polled.state == AnswerState::Pending) continue;
        if (i + 1 != pending.size()) pending[i] = std::move(pending.back());
        pending.pop_back();
        return polled;
    }
    return std::nullopt;
}

base::async::Awaitable<base::Result<void>> serve_lsp_transport(asio::posix::stream_descriptor input,
                                                              asio::posix::stream_descriptor& output,
                                                              LspServer& server, TransportTiming timing) {
    // Room for one body, one end and one coalesced wake at a time.
    auto [tx, events] = base::async::channel<Event>(4);
    auto [go, next] = base::async::channel<int>(1);
    auto wake_state = std::make_shared<WakeState>(tx);
    const LspWaker waker = [weak = std::weak_ptr<WakeState>(wake_state)] {
        if (auto state = weak.lock()) state->wake();
    };
    auto side = std::make_shared<ReadSide>(std::move(input), std::move(next));
    auto reading = base::async::spawn(co_await asio::this_coro::executor, read_messages(std::move(side), tx, timing));
    const AbortOnExit stop_reading{reading};
    std::vector<LspAnswer> pending;

    // Writes every pending answer that has finished, until none has; events
    // are taken in arrival order, so neither reading nor answers starve.
    base::Result<void> outcome;
    auto drain = [&]() -> base::async::Awaitable<base::Result<void>> {
        while (auto finished = take_finished_answer(pending, waker)) {
            if (finished->state != AnswerState::Response) continue;
            auto written = co_await write_answer(output, *finished);
            if (!written) co_return written;
        }
        co_return base::Result<void>{};
    };

    DiagnosticPushes pushes(timing);
    auto send_unasked = [&]() -> base::async::Awaitable<base::Result<void>> {
        for (auto& notification : take_outbox(server, pushes)) {
            auto written = co_await write_lsp_message(output, notification);
            if (!written) co_return written;
        }
        for (const auto& uri : pushes.take_due()) {
            auto notification = diagnostics_notification(server, uri);
            if (!notification) continue;
            auto written = co_await write_lsp_message(output, *notification);
            if (!written) co_return written;
        }
        co_return base::Result<void>{};
    };

    while (true) {
        std::optional<Event> event;
        if (const auto wait = pushes.wait()) {
            auto received = co_await base::async::timeout(pushes.clock(), *wait, events.recv());
            if (!received) {
                outcome = co_await send_unasked();
                if (!outcome) break;
                continue;
            }
            event = std::move(*received);
        } else {
            event = co_await events.recv();
        }
        if (!event) break;
        if (event->kind == Event::Kind::Wake) {
            wake_state->pending.store(false);
            outcome = co_await drain();
            if (!outcome) break;
            continue;
        }
        if (event->kind == Event::Kind::End) break;
        if (event->kind == Event::Kind::Failed) {
            outcome = std::unexpected(std::move(event->error));
            break;
        }
        outcome = co_await drain();
        if (!outcome) break;
        auto answer = event->kind == Event::Kind::Dropped ? serve_oversized_message(server, event->dropped)
                                                          : serve_message(server, event->body);
        auto polled = response::answer_request(answer, waker);
        if (polled.state == AnswerState::Response) {
            outcome = co_await write_answer(output, polled);
            if (!outcome) break;
        } else if (polled.state == AnswerState::Pending) {
            if (pending.size() >= kMaxPendingAnswers) {
                outcome = std::unexpected(base::io_error(base::IoErrorKind::InvalidData, "LSP pending response limit"));
                break;
            }
            pending.push_back(std::move(answer));
        }
        outcome = co_await send_unasked();
        if (!outcome) break;
        {
            auto& session = *server.session();
            std::lock_guard guard(session.lock);
            if (session.state == Lifecycle::Exited) break;
        }
        (void)go.try_send(1);
    }
    // Unfinished answers go unanswered; the reader stops before the stream can go.
    pending.clear();
    reading.abort();
    (void)co_await reading.join();
    co_return outcome;
}

base::async::Awaitable<base::Result<void>> serve_lsp_connection(int input_fd, int output_fd,
                                                               std::shared_ptr<DocumentOwnerTable> owners,
                                                               TransportTiming timing) {
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor input(executor, input_fd);
    // One socket for both directions: the write half gets a descriptor of its own.
    const int write_fd = output_fd == input_fd ? ::fcntl(input_fd, F_DUPFD_CLOEXEC, 0) : output_fd;
    if (write_fd < 0) {
        const int code = errno;
        co_return std::unexpected(base::io_error(base::io_kind_from_errno(code), "LSP output could not be opened"));
    }
    asio::posix::stream_descriptor output(executor, write_fd);
    LspServer server = new_server(std::move(owners));
    co_return co_await serve_lsp_transport(std::move(input), output, server, timing);
}

}  // namespace devoro::lsp::io
