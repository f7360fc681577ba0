#include "mount-sql/src/runtime/lifecycle/lifecycle.hpp"

#include "base/async/channel.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "base/free_memory.hpp"
#include "base/json/writer.hpp"
#include "mount-sql/src/framing/framing.hpp"
#include "mount-sql/src/native/backend.hpp"
#include "mount-sql/src/runtime/lifecycle/claim.hpp"
#include "mount-sql/src/tools/json_strict.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <variant>

namespace mount_sql::runtime::lifecycle {

namespace bj = boost::json;
namespace asio = boost::asio;
using broker::CleanupFacts;

namespace {

constexpr std::string_view kSubsystem = "mount-sql";
// Sessions that end before freed memory is given back at a burst's end.
constexpr std::size_t kSessionsPerGiveBack = 64;

struct SessionEnded {
    bool abnormal;
};
struct FactsArrived {
    CleanupFacts facts;
    base::async::SemaphorePermit place;
};
struct ClientArrived {
    platform::local_pipe::Socket socket;
};
struct ControlLine {
    std::optional<std::string> line;  // none: the end of the control input
    base::async::SemaphorePermit place;
};
// The listening socket failed for good (running out of descriptors only
// pauses the accept loop).
struct AcceptEnded {};
using Event = std::variant<SessionEnded, FactsArrived, ClientArrived, ControlLine, AcceptEnded>;

// A descriptor that cannot wait in the reactor (a regular file, /dev/null):
// reads never block on it, so they are made in place.
struct PlainFdStream {
    int fd;

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                ssize_t n;
                do {
                    n = ::read(fd, b.data(), b.size());
                } while (n < 0 && errno == EINTR);
                boost::system::error_code ec;
                if (n < 0) ec = boost::system::error_code(errno, boost::system::system_category());
                else if (n == 0) ec = asio::error::eof;
                std::move(handler)(ec, n < 0 ? 0 : static_cast<std::size_t>(n));
            },
            token, buffers);
    }
};

// Control lines into the event queue, waiting while 16 wait there; the end
// of input, a read error, an over-long or unterminated line: the end mark,
// then nothing more is read.
template <class Stream>
base::async::Awaitable<void> read_lines(Stream& stream, base::async::Semaphore& room,
                                        base::async::Sender<Event> events) {
    framing::BufferedReader<Stream> reader(stream);
    for (;;) {
        auto frame = co_await framing::read_frame_with_limit(reader, MAX_CONTROL_LINE_BYTES);
        auto place = co_await room.acquire();
        if (!frame || !frame->has_value()) {
            (void)events.try_send(ControlLine{std::nullopt, std::move(place)});
            co_return;
        }
        if (!events.try_send(ControlLine{std::move(**frame), std::move(place)})) co_return;
    }
}

}  // namespace

// The control-line reader task.
base::async::Awaitable<void> read_control_lines(int fd, base::async::Semaphore& room,
                                                base::async::Sender<Event> events) {
    const auto executor = co_await asio::this_coro::executor;
    const int own = ::dup(fd);
    asio::posix::stream_descriptor stream(executor);
    boost::system::error_code ec;
    if (own >= 0) stream.assign(own, ec);
    if (own >= 0 && !ec) {
        co_await read_lines(stream, room, std::move(events));
        co_return;
    }
    if (own >= 0) ::close(own);
    PlainFdStream plain{fd};
    co_await read_lines(plain, room, std::move(events));
}

namespace {

class EventWriter {
public:
    explicit EventWriter(int fd) : fd_(fd) {}

    base::Result<void> write(const bj::value& event) {
        auto text = base::json::write_sorted(event);
        if (!text) return std::unexpected(base::io_error(base::IoErrorKind::InvalidData, text.error().display()));
        text->push_back('\n');
        return write_text(*text);
    }

    base::Result<void> write_text(std::string_view line) {
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(os_error(errno));
            if (n == 0) return std::unexpected(base::io_error(base::IoErrorKind::WriteZero, "failed to write whole buffer"));
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

private:
    int fd_;
};

bj::value error_event(std::string_view code, bool with_subsystem) {
    bj::object out{{"code", bj::string_view(code.data(), code.size())}, {"event", "error"}};
    if (with_subsystem) out["subsystem"] = bj::string_view(kSubsystem.data(), kSubsystem.size());
    return out;
}

// A session task as the lifecycle sees it: its end, normal or not.
base::async::Awaitable<void> session_task(broker::SessionInputs inputs, broker::SessionLimits limits,
                                          base::async::Sender<Event> events) {
    bool abnormal = false;
    try {
        co_await broker::client::serve(std::move(inputs), limits);
    } catch (...) {
        abnormal = true;
    }
    (void)events.try_send(SessionEnded{abnormal});
}

// Hands every client over; the listener's accept loop meets a burst beyond
// the descriptors (it pauses and tries again), so this ends only when the
// listener is closed (aborted) or its socket fails for good.
base::async::Awaitable<void> accept_clients(PipeListener& listener, base::async::Sender<Event> events) {
    for (;;) {
        auto client = co_await listen_pipe(listener);
        if (!client) {
            (void)events.try_send(AcceptEnded{});
            co_return;
        }
        if (!events.try_send(ClientArrived{std::move(*client)})) co_return;
    }
}

// A stop signal, delivered as the end of the control input: the same stop,
// drained sessions and withdrawn descriptor and socket.
base::async::Awaitable<void> stop_on_signals(asio::signal_set& signals, base::async::Sender<Event> events) {
    auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)events.try_send(ControlLine{std::nullopt, {}});
}

// The tasks of the broker's life and what they borrow from it. Each is
// aborted and joined before the life ends, by a stop or by a failure alike:
// an abort only asks, and a task that goes on running on another thread
// would touch the control queue's room or the listener after they are gone.
struct LifeTasks {
    base::async::Semaphore control_room{CONTROL_QUEUE_LINES};
    std::optional<base::async::JoinHandle<void>> control;
    // Taken before `ready` is written, so that a signal from then on stops.
    std::optional<asio::signal_set> stop_signals;
    std::optional<base::async::JoinHandle<void>> signals;
    std::optional<base::async::JoinHandle<void>> acceptor;
    std::vector<base::async::JoinHandle<void>> sessions;

    base::async::Awaitable<void> end() {
        if (control) control->abort();
        if (signals) signals->abort();
        if (acceptor) acceptor->abort();
        for (auto& s : sessions) s.abort();
        if (control) (void)co_await control->join();
        if (signals) (void)co_await signals->join();
        if (acceptor) (void)co_await acceptor->join();
        for (auto& s : sessions) (void)co_await s.join();
    }
};

base::async::Awaitable<base::Result<void>> run_claimed(RuntimeClaim& claim, native::NativeBackend* backend,
                                                       LifecycleIo io, LifeTasks& tasks) {
    const auto executor = co_await asio::this_coro::executor;
    const std::string instance_text = claim.instance().hyphenated();

    auto context = std::make_shared<broker::BrokerContext>();
    context->backend = backend;
    context->clock = io.clock;

    auto [events_tx, events_rx] = base::async::channel<Event>(static_cast<std::size_t>(-1));
    tasks.control = base::async::spawn(executor, read_control_lines(io.control_fd, tasks.control_room, events_tx));
    if (!io.stop_signals.empty()) {
        tasks.stop_signals.emplace(executor);
        for (const int number : io.stop_signals) tasks.stop_signals->add(number);
        tasks.signals = base::async::spawn(executor, stop_on_signals(*tasks.stop_signals, events_tx));
    }
    auto facts = std::make_shared<broker::FactsQueue>();
    facts->deliver = [tx = events_tx](CleanupFacts f, base::async::SemaphorePermit place) mutable {
        return tx.try_send(FactsArrived{std::move(f), std::move(place)}).has_value();
    };
    auto [stop_tx, stop_rx] = base::async::watch<bool>(false);
    if (backend != nullptr) backend->set_stop_signal(stop_rx);

    auto& sessions = tasks.sessions;
    std::size_t running = 0;
    base::BurstEnd bursts(kSessionsPerGiveBack);
    std::optional<bj::value> drain_id;
    std::optional<std::string> drained_line;
    std::uint64_t receipt_count = 0, unverified_count = 0;
    bool prior_cleanup = false, stop_requested = false, shut_down = false;
    EventWriter out(io.event_fd);

    const auto fail = [](base::BoxedError error) -> base::Result<void> { return std::unexpected(std::move(error)); };

    if (auto ready = out.write(bj::object{{"event", "ready"},
                                          {"instanceId", bj::string_view(instance_text.data(), instance_text.size())},
                                          {"protocolVersion", 1},
                                          {"subsystem", bj::string_view(kSubsystem.data(), kSubsystem.size())}});
        !ready)
        co_return fail(ready.error());
    if (claim.listener().pipe) claim.listener().pipe->set_accept_pace({.clock = io.clock});
    tasks.acceptor = base::async::spawn(executor, accept_clients(claim.listener(), events_tx));
    auto& acceptor = *tasks.acceptor;

    const auto write_receipt = [&](const CleanupFacts& f) -> base::Result<void> {
        ++receipt_count;
        if (!f.verified) ++unverified_count;
        const std::string connection = f.connectionId.hyphenated();
        return out.write(bj::object{{"code", bj::string_view(f.code.data(), f.code.size())},
                                    {"connectionId", bj::string_view(connection.data(), connection.size())},
                                    {"event", "drain-receipt"},
                                    {"id", *drain_id},
                                    {"instanceId", bj::string_view(instance_text.data(), instance_text.size())},
                                    {"receiptSeq", receipt_count},
                                    {"subsystem", bj::string_view(kSubsystem.data(), kSubsystem.size())},
                                    {"verified", f.verified}});
    };
    const auto owner_failed = CleanupFacts{.code = "ownerFailed", .connectionId = {}, .verified = false};

    // Stop and drain begin alike; doing it again changes nothing.
    const auto begin_shutdown = [&]() -> base::async::Awaitable<base::Result<void>> {
        context->stopping.store(true);
        stop_tx.send(true);
        if (!shut_down) {
            shut_down = true;
            acceptor.abort();
            (void)co_await acceptor.join();
            if (claim.listener().pipe) {
                claim.listener().pipe->close();
                claim.listener().pipe.reset();
            }
            remove_own_descriptor(claim);
        }
        if (prior_cleanup) {
            prior_cleanup = false;
            co_return write_receipt(CleanupFacts{.code = "priorCleanupUnknown", .connectionId = {}, .verified = false});
        }
        co_return base::Result<void>{};
    };

    std::deque<Event> pending;
    for (;;) {
        if (drain_id && running == 0 && !drained_line) {
            while (auto waiting = events_rx.try_recv()) {
                if (auto* f = std::get_if<FactsArrived>(&*waiting)) {
                    if (auto r = write_receipt(f->facts); !r) co_return fail(r.error());
                } else {
                    pending.push_back(std::move(*waiting));
                }
            }
            bj::value drained = bj::object{{"event", "drained"},
                                           {"id", *drain_id},
                                           {"instanceId", bj::string_view(instance_text.data(), instance_text.size())},
                                           {"receiptCount", receipt_count},
                                           {"subsystem", bj::string_view(kSubsystem.data(), kSubsystem.size())},
                                           {"unverifiedCount", unverified_count},
                                           {"verified", unverified_count == 0}};
            auto text = base::json::write_sorted(drained);
            drained_line = (text ? *text : std::string()) + "\n";
            if (auto r = out.write_text(*drained_line); !r) co_return fail(r.error());
        }
        if (stop_requested && running == 0) break;

        Event event;
        if (!pending.empty()) {
            event = std::move(pending.front());
            pending.pop_front();
        } else {
            auto next = co_await events_rx.recv();
            if (!next) break;  // cannot happen: the lifecycle holds a sender
            event = std::move(*next);
        }

        if (auto* ended = std::get_if<SessionEnded>(&event)) {
            --running;
            // The last client of a burst gone: what the sessions' threads
            // freed goes back to the system, not kept at the burst's size.
            if (bursts.ended()) (void)base::give_back_free_memory();
            if (ended->abnormal) {
                if (drain_id) {
                    if (auto r = write_receipt(owner_failed); !r) co_return fail(r.error());
                } else {
                    prior_cleanup = true;
                }
            }
        } else if (auto* f = std::get_if<FactsArrived>(&event)) {
            if (drain_id) {
                if (auto r = write_receipt(f->facts); !r) co_return fail(r.error());
            } else if (!f->facts.verified) {
                prior_cleanup = true;
            }
        } else if (auto* client = std::get_if<ClientArrived>(&event)) {
            if (shut_down) continue;  // accepted just before the listener closed: dropped unanswered
            auto session = std::make_shared<broker::McpClientSession>(context);
            broker::SessionInputs inputs{.pipe = std::move(client->socket),
                                         .instance = claim.instance(),
                                         .session = std::move(session),
                                         .stop = stop_rx,
                                         .facts = facts};
            ++running;
            bursts.started();
            sessions.push_back(base::async::spawn(executor, session_task(std::move(inputs), io.limits, events_tx)));
            std::erase_if(sessions, [](const auto& s) { return s.is_finished(); });
        } else if (std::holds_alternative<AcceptEnded>(event)) {
            // Nobody accepts any more: the socket file goes, so that clients
            // are refused at once instead of waiting for ever.
            if (claim.listener().pipe) {
                claim.listener().pipe->close();
                claim.listener().pipe.reset();
            }
        } else if (auto* control_line = std::get_if<ControlLine>(&event)) {
            if (stop_requested) continue;
            const auto stop = [&]() -> base::async::Awaitable<base::Result<void>> {
                stop_requested = true;
                if (!drain_id) drain_id = bj::value(nullptr);
                co_return co_await begin_shutdown();
            };
            if (!control_line->line) {
                if (auto r = co_await stop(); !r) co_return fail(r.error());
                continue;
            }
            auto parsed = tools::parse_json_strict(*control_line->line);
            if (!parsed) {
                if (auto r = out.write(error_event("invalidControl", true)); !r) co_return fail(r.error());
                continue;
            }
            const auto* object = parsed->if_object();
            const auto* event_member = object ? object->if_contains("event") : nullptr;
            const auto kind = event_member ? tools::json_text(*event_member) : std::nullopt;
            if (kind == "stop") {
                if (auto r = co_await stop(); !r) co_return fail(r.error());
            } else if (kind == "drain") {
                const auto* instance_member = object->if_contains("instanceId");
                const auto instance = instance_member ? tools::json_text(*instance_member) : std::nullopt;
                const auto* id_member = object->if_contains("id");
                const auto id = id_member ? tools::json_text(*id_member) : std::nullopt;
                if (instance != instance_text || !id || id->empty() || id->size() > 128) {
                    if (auto r = out.write(error_event("invalidDrain", true)); !r) co_return fail(r.error());
                } else if (drained_line) {
                    const bool same = drain_id && tools::json_text(*drain_id) == id;
                    auto r = same ? out.write_text(*drained_line) : out.write(error_event("alreadyDrained", false));
                    if (!r) co_return fail(r.error());
                } else if (!drain_id) {
                    drain_id = bj::value(bj::string(id->data(), id->size()));
                    if (auto r = co_await begin_shutdown(); !r) co_return fail(r.error());
                }
            }
        }
    }
    co_return base::Result<void>{};
}

}  // namespace

base::async::Awaitable<base::Result<void>> run(std::optional<std::string> runtime_dir, native::NativeBackend* backend,
                                               LifecycleIo io) {
    const auto executor = co_await asio::this_coro::executor;
    std::string folder;
    if (runtime_dir) {
        folder = *runtime_dir;
    } else {
        auto fallback = default_runtime_dir();
        if (!fallback) co_return std::unexpected(fallback.error());
        folder = std::move(*fallback);
    }
    auto claimed = claim_runtime_dir(executor, folder);
    if (!claimed) co_return std::unexpected(claimed.error());
    std::unique_ptr<RuntimeClaim> claim = std::move(*claimed);
    LifeTasks tasks;
    auto result = co_await run_claimed(*claim, backend, io, tasks);
    co_await tasks.end();
    co_return result;
}

}  // namespace mount_sql::runtime::lifecycle
