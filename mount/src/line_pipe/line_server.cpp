#include "mount/src/line_pipe/line_server.hpp"

#include "base/async/deadline.hpp"
#include "base/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace voduzo::line_pipe {

namespace asio = boost::asio;
using base::async::Awaitable;
using platform::local_pipe::Socket;

std::string hex8(std::uint32_t value) {
    std::array<char, 9> text{};
    std::snprintf(text.data(), text.size(), "%08X", value);
    return std::string(text.data(), 8);
}

namespace {

using base::async::TimePoint;

// A reply up to this size fits the socket's send buffer as the system makes it.
constexpr std::size_t kDefaultSendBuffer = 64 * 1024;
// The largest send buffer asked for.
constexpr std::size_t kMaxSendBuffer = 4 * 1024 * 1024;

// The time limit of the phase a connection is in (reading the request,
// writing the reply, waiting for the client's close), watched by one sleeper
// per connection rather than a race per operation: phases only move their
// deadline later, so the sleeper, woken at a deadline its phase has left,
// sleeps on to the new one. The sleeper starts only when a phase has to wait
// for the client: a request that is already there and a reply the socket
// takes whole need none. When a timed
// phase's deadline passes, the socket's operations are cancelled and the
// phase ends as timed out. The connection and its sleeper run on the
// connection's strand.
struct PhaseDeadline {
    TimePoint at = TimePoint::max();
    std::uint64_t phase = 0;
    bool timed = false;     // the phase has a deadline (the handler's has none)
    bool expired = false;   // the current phase's deadline passed
    bool watching = false;  // a sleeper is running
    bool done = false;      // the connection has ended; the socket is gone
    Socket* socket = nullptr;
    // Ends the running sleeper; kept alive by the sleeper's completion too.
    std::shared_ptr<asio::cancellation_signal> stop;
};

Awaitable<void> watch_deadline(base::async::Clock& clock, std::shared_ptr<PhaseDeadline> deadline) {
    for (;;) {
        const auto phase = deadline->phase;
        // Ended by the connection (the usual way, once per request): an error
        // code rather than an exception, whose unwinding takes a lock all the
        // server's threads share.
        auto [ended] = co_await clock.async_sleep(deadline->at, asio::as_tuple(asio::use_awaitable));
        if (ended || deadline->done) co_return;
        if (deadline->phase != phase && deadline->timed) continue;  // a later deadline
        if (!deadline->timed) break;  // the handler's phase: started again when a phase waits
        deadline->expired = true;
        boost::system::error_code ignored;
        deadline->socket->cancel(ignored);
        break;
    }
    deadline->watching = false;
}

// Enters the next phase: timed (a budget from now) or not.
void enter_phase(base::async::Clock& clock, PhaseDeadline& deadline, std::optional<base::async::Duration> budget) {
    ++deadline.phase;
    deadline.expired = false;
    deadline.timed = budget.has_value();
    if (budget) deadline.at = base::async::saturating_add(clock.now(), *budget);
}

// Before a timed phase waits for the client: starts the sleeper when none
// is running.
void watch_phase(const asio::any_io_executor& ex, base::async::Clock& clock,
                 const std::shared_ptr<PhaseDeadline>& deadline) {
    if (!deadline->timed || deadline->watching) return;
    deadline->watching = true;
    auto stop = std::make_shared<asio::cancellation_signal>();
    deadline->stop = stop;
    asio::co_spawn(ex, watch_deadline(clock, deadline),
                   asio::bind_cancellation_slot(stop->slot(), [stop](const std::exception_ptr&) {}));
}

// Ends the sleeper with the connection: before its socket is closed (a
// client that saw its connection end finds no sleeper of it left), and in
// any case before the socket goes.
struct PhaseDeadlineEnd {
    std::shared_ptr<PhaseDeadline> deadline;
    void end() {
        if (deadline->done) return;
        deadline->done = true;
        deadline->socket = nullptr;
        if (deadline->watching && deadline->stop) deadline->stop->emit(asio::cancellation_type::terminal);
    }
    ~PhaseDeadlineEnd() { end(); }
};

// An operation that ended with operation_aborted: the phase's budget ran
// out, or the connection is being stopped.
bool budget_ran_out(const PhaseDeadline& deadline, const boost::system::error_code& ec) {
    if (ec != asio::error::operation_aborted) return false;
    if (!deadline.expired) base::async::throw_aborted();
    return true;
}

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Takes a received part of the request: the line ends at its first line feed,
// and past one byte more than a request may hold it is too large.
std::optional<ReceivedLine::End> take_part(std::string_view part, std::size_t max_bytes, std::string& got) {
    const auto feed = part.find('\n');
    if (feed != std::string_view::npos) {
        got.append(part.substr(0, feed + 1));
        return ReceivedLine::End::LineFeed;
    }
    got.append(part);
    if (got.size() > max_bytes) return ReceivedLine::End::TooLarge;
    return std::nullopt;
}

// Reads up to and including the first line feed, or to the end of the stream,
// or until one byte more than a request may hold has arrived, or until the
// phase's budget runs out. What has already arrived is taken without waiting;
// the wait for the rest is watched. `got` keeps what came, so a read cut by
// the budget still shows it.
Awaitable<ReceivedLine::End> read_line(Socket& socket, const std::shared_ptr<PhaseDeadline>& deadline,
                                       base::async::Clock& clock, std::size_t max_bytes, std::string& got,
                                       std::string& error) {
    std::array<char, 8192> chunk{};
    const auto ex = co_await asio::this_coro::executor;
    bool waits = false;  // the socket had nothing more: wait for the client
    for (;;) {
        if (deadline->expired) co_return ReceivedLine::End::TimedOut;
        const auto room = asio::buffer(chunk.data(), std::min(max_bytes + 1 - got.size(), chunk.size()));
        boost::system::error_code ec;
        std::size_t n = 0;
        if (!waits) {
            n = socket.read_some(room, ec);
            if (would_block(ec)) {
                waits = true;
                continue;
            }
        } else {
            watch_phase(ex, clock, deadline);
            std::tie(ec, n) = co_await socket.async_read_some(room, asio::as_tuple(asio::use_awaitable));
            waits = false;
        }
        if (ec == asio::error::eof) co_return ReceivedLine::End::EndOfStream;
        if (budget_ran_out(*deadline, ec)) co_return ReceivedLine::End::TimedOut;
        if (ec) {
            error = ec.message();
            co_return ReceivedLine::End::Failed;
        }
        if (auto end = take_part(std::string_view(chunk.data(), n), max_bytes, got)) co_return *end;
    }
}

// The bytes a client sends after the reply are ignored; its close (or any
// byte, or the budget) ends the wait.
Awaitable<void> read_one_byte(Socket& socket, const std::shared_ptr<PhaseDeadline>& deadline,
                              base::async::Clock& clock) {
    if (deadline->expired) co_return;
    watch_phase(co_await asio::this_coro::executor, clock, deadline);
    char byte = 0;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    (void)n;
    (void)budget_ran_out(*deadline, ec);
}

// Makes the socket's send buffer large enough for a reply of `total` bytes,
// so that the reply usually goes in one system call and the client reads it
// without the server waking for every part (the system caps the size).
void size_send_buffer(Socket& socket, std::size_t total) {
    if (total <= kDefaultSendBuffer) return;
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(std::min(total, kMaxSendBuffer))),
                      ignored);
}

// The reply's bytes [from, to), in at most three parts.
struct ReplyRange {
    std::array<asio::const_buffer, 3> parts{};
    std::size_t count = 0;
    std::span<const asio::const_buffer> buffers() const { return {parts.data(), count}; }
};

ReplyRange range_of(const ReplyLine& reply, std::size_t from, std::size_t to) {
    const std::array<asio::const_buffer, 3> whole = {
        asio::buffer(reply.head), reply.middle ? asio::buffer(*reply.middle) : asio::const_buffer(),
        asio::buffer(reply.tail)};
    ReplyRange range;
    std::size_t at = 0;  // where the current buffer starts in the reply
    for (const auto& buffer : whole) {
        const std::size_t begin = std::max(from, at);
        const std::size_t end = std::min(to, at + buffer.size());
        if (begin < end)
            range.parts[range.count++] =
                asio::buffer(static_cast<const char*>(buffer.data()) + (begin - at), end - begin);
        at += buffer.size();
    }
    return range;
}

// What the socket takes at once of the reply's bytes [from, to), in one
// system call: none when it is full, and `ec` set when it failed.
std::size_t write_now(Socket& socket, const ReplyLine& reply, std::size_t from, std::size_t to,
                      boost::system::error_code& ec) {
    if (from >= to) return 0;
    const std::size_t sent = socket.write_some(range_of(reply, from, to).buffers(), ec);
    if (!would_block(ec)) return sent;
    ec = {};
    return 0;
}

base::Result<void> write_failure(const boost::system::error_code& ec) {
    return std::unexpected(base::box<base::IoError>(base::IoError::from_error_code(ec)));
}

// The reply's bytes [from, to): as many as the socket takes at once, the rest
// as the client reads, watched by the write budget.
Awaitable<base::Result<void>> write_range(Socket& socket, const std::shared_ptr<PhaseDeadline>& deadline,
                                          base::async::Clock& clock, const ReplyLine& reply, std::size_t from,
                                          std::size_t to) {
    if (deadline->expired) co_return std::unexpected(base::async::timed_out_error("timed out"));
    const std::size_t total = to - from;
    boost::system::error_code ec;
    std::size_t sent = write_now(socket, reply, from, to, ec);
    if (!ec && sent < total) {
        watch_phase(co_await asio::this_coro::executor, clock, deadline);
        const auto rest = range_of(reply, from + sent, to);
        const std::vector<asio::const_buffer> left(rest.buffers().begin(), rest.buffers().end());
        std::size_t n = 0;
        std::tie(ec, n) = co_await asio::async_write(socket, left, asio::as_tuple(asio::use_awaitable));
        if (budget_ran_out(*deadline, ec)) co_return std::unexpected(base::async::timed_out_error("timed out"));
        sent += n;
    }
    if (ec) co_return write_failure(ec);
    if (sent != total) co_return std::unexpected(base::io_error(base::IoErrorKind::WriteZero, "write zero"));
    co_return base::Result<void>();
}

void close_socket(Socket& socket, std::string_view log_target) {
    boost::system::error_code ec;
    socket.shutdown(Socket::shutdown_both, ec);
    if (ec && ec != asio::error::not_connected)
        QV_DEBUG(log_target, "pipe client disconnect failed", {"error", ec.message()});
    socket.close(ec);
}

// One place among the connections counted by `count`, given back just
// before the connection's socket is closed or it moves on to a phase counted
// apart (so a client that saw its connection end finds the place free).
class ServiceSlot {
public:
    ServiceSlot(ServiceSlot&& other) noexcept
        : count_(std::move(other.count_)), held_(std::exchange(other.held_, false)) {}
    ServiceSlot& operator=(ServiceSlot&&) = delete;
    ~ServiceSlot() { release(); }
    void release() {
        if (held_) --*count_;
        held_ = false;
    }
    // Takes a place again after `release` when fewer than `cap` are taken
    // (the one given back may have gone to another client meanwhile).
    bool take_again(std::size_t cap) {
        if (!held_ && count_) held_ = take(*count_, cap);
        return held_;
    }
    // A place when fewer than `cap` are taken.
    static std::optional<ServiceSlot> try_take(const std::shared_ptr<std::atomic<std::size_t>>& count,
                                               std::size_t cap) {
        if (!take(*count, cap)) return std::nullopt;
        return ServiceSlot(count);
    }

private:
    explicit ServiceSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)), held_(true) {}
    static bool take(std::atomic<std::size_t>& count, std::size_t cap) {
        for (auto taken = count.load(); taken < cap;)
            if (count.compare_exchange_weak(taken, taken + 1)) return true;
        return false;
    }
    std::shared_ptr<std::atomic<std::size_t>> count_;
    bool held_ = false;
};

// The connections counted against the cap: those in service (reading the
// request, answering it, waiting for the client to read the part of the
// reply the socket did not take at once, up to its last byte), and apart
// from them those that write what the socket takes at once (the whole reply
// as a rule), or the last byte, and wait for their client's close. A
// client that read its reply and connects again at once may come before its
// server noticed the close, or even before the thread that wrote the reply
// ran again; it is not refused for that. The waits have a cap of their own
// (a connection finds none free: it closes at once), so clients that never
// close cannot gather descriptors either.
struct Places {
    std::shared_ptr<std::atomic<std::size_t>> in_service = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<std::size_t>> closing = std::make_shared<std::atomic<std::size_t>>(0);
};

// One connection: the request line within the read budget, the handler's
// reply within the write budget, a bounded wait for the client's close.
Awaitable<void> connection_task(Socket socket, std::shared_ptr<const ServerSetup> setup, ServiceSlot slot,
                                std::shared_ptr<const Places> places) {
    auto& clock = *setup->clock;
    const auto& limits = setup->limits;
    auto deadline = std::make_shared<PhaseDeadline>();
    deadline->socket = &socket;
    PhaseDeadlineEnd ending{deadline};
    // The socket's own operations never wait: what is there is taken at once.
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    // The request within the read budget.
    ReceivedLine line;
    enter_phase(clock, *deadline, limits.read_budget);
    line.end = co_await read_line(socket, deadline, clock, limits.max_line_bytes, line.bytes, line.error);
    const bool peer_ended = line.end == ReceivedLine::End::EndOfStream;
    const bool read_ok = line.end == ReceivedLine::End::LineFeed || peer_ended;
    enter_phase(clock, *deadline, std::nullopt);
    auto answering = setup->handler(std::move(line));
    const ReplyLine reply = co_await std::move(answering);
    // The reply within the write budget.
    if (!reply.empty()) {
        enter_phase(clock, *deadline, limits.write_budget);
        const std::size_t total = reply.size();
        size_send_buffer(socket, total);
        // The client has its reply with the last byte and may connect again
        // as soon as it has it: the place in service is given back before
        // the bytes the socket takes at once go, never after (a client whose
        // server thread is slow to resume would be refused), so that a reply
        // that fits goes in one system call. Writing them and the wait for
        // the client's close take a place among their own; with none free
        // the connection stays in service until it closes. A reply the
        // socket does not take whole waits for its client in service again
        // (when a place is free), up to its last byte.
        // A reply larger than the largest send buffer asked for is never
        // taken whole: it keeps its place in service up to its last byte, so
        // that no other client takes the place between its first write and
        // the wait for its client.
        const bool may_go_whole = total <= kMaxSendBuffer;
        base::Result<void> written;
        if (!may_go_whole) written = co_await write_range(socket, deadline, clock, reply, 0, total - 1);
        std::optional<ServiceSlot> waiting =
            written ? ServiceSlot::try_take(places->closing, limits.max_connections) : std::nullopt;
        if (waiting) slot.release();
        if (may_go_whole) {
            boost::system::error_code ec;
            const std::size_t sent = write_now(socket, reply, 0, total, ec);
            if (ec) written = write_failure(ec);
            if (!ec && sent < total) {
                if (waiting && sent + 1 < total) (void)slot.take_again(limits.max_connections);
                written = co_await write_range(socket, deadline, clock, reply, sent, total - 1);
                if (waiting) slot.release();
                if (written) written = co_await write_range(socket, deadline, clock, reply, total - 1, total);
            }
        } else if (written) {
            written = co_await write_range(socket, deadline, clock, reply, total - 1, total);
        }
        if (setup->reply_written) setup->reply_written();
        if (!written) {
            QV_DEBUG(setup->log_target, "pipe client disconnected", {"error", written.error()->display()});
        } else if (waiting && read_ok && !peer_ended) {
            // The client's close (unless it has already ended its side), for a
            // bounded time: it reads the reply and closes first.
            enter_phase(clock, *deadline, limits.close_wait);
            co_await read_one_byte(socket, deadline, clock);
        }
    }
    ending.end();
    slot.release();
    close_socket(socket, setup->log_target);
}

using Listener = std::unique_ptr<platform::local_pipe::PipeListener>;

Awaitable<void> join_task(base::async::JoinHandle<void> task) { (void)co_await task.join(); }

}  // namespace

// The server's threads, each with an event loop of its own and an accept
// loop on its own view of the pipe's socket: a client is taken by the thread
// the system wakes first and served there, so a request is one wake-up away
// from its reply (dealt out by one accepting thread, each request waited for
// a second thread to wake), and a thread busy computing a reply or paused by
// the system takes no new clients while the others do.
struct LineServer::SocketThreads {
    struct One {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
        std::thread thread{[this] { io.run(); }};

        ~One() {
            work.reset();
            io.stop();
            thread.join();
        }
    };

    explicit SocketThreads(std::size_t count) {
        for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) threads.push_back(std::make_unique<One>());
    }

    base::async::Executor first() const { return threads.front()->io.get_executor(); }

    std::vector<std::unique_ptr<One>> threads;
};

struct LineServer::Connections {
    std::mutex mutex;
    std::vector<base::async::JoinHandle<void>> tasks;
};

namespace {

// One accept loop, until its task is aborted by the stop: a client over the
// cap is closed at once, the others served each by a task of its own on the
// loop's thread; accept failures pause (doubling up to a maximum) and retry.
Awaitable<void> accept_clients(Listener pipe, std::shared_ptr<const ServerSetup> setup,
                               std::shared_ptr<LineServer::Connections> connections,
                               std::shared_ptr<const Places> places) {
    const auto& limits = setup->limits;
    const auto executor = co_await asio::this_coro::executor;
    auto backoff = limits.accept_backoff_first;
    for (;;) {
        auto accepted = co_await pipe->accept();
        if (!accepted) {
            // Out of descriptors and the like: wait and try again; the
            // listener only ends at the stop.
            QV_WARN(setup->log_target, "pipe accept failed; retrying", {"name", pipe->pipe_name()},
                    {"error", accepted.error()->display()},
                    {"retry_ms", std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()});
            co_await setup->clock->sleep_for(backoff);
            backoff = std::min(backoff * 2, limits.accept_backoff_max);
            continue;
        }
        backoff = limits.accept_backoff_first;
        auto slot = ServiceSlot::try_take(places->in_service, limits.max_connections);
        if (!slot) {
            QV_DEBUG(setup->log_target, "pipe client closed: too many connections in service",
                     {"limit", limits.max_connections});
            close_socket(*accepted, setup->log_target);
            continue;
        }
        auto task = base::async::spawn(executor, connection_task(std::move(*accepted), setup, std::move(*slot), places));
        {
            std::lock_guard lock(connections->mutex);
            std::erase_if(connections->tasks, [](const auto& running) { return running.is_finished(); });
            connections->tasks.push_back(std::move(task));
        }
        // The connection first, up to its first wait: a client that came
        // meanwhile is left to the other threads instead of waiting here.
        co_await asio::post(executor, asio::use_awaitable);
    }
}

}  // namespace

LineServer::~LineServer() { stop(); }

void LineServer::stop() {
    if (accepting_.empty()) return;
    // The accept loops first (the socket is closed and removed as the first
    // one ends), then the connections they started.
    auto loops = std::move(accepting_);
    accepting_.clear();
    for (auto& loop : loops) loop.abort();
    for (auto& loop : loops) runtime_->block_on(join_task(std::move(loop)));
    std::vector<base::async::JoinHandle<void>> tasks;
    {
        std::lock_guard lock(connections_->mutex);
        tasks.swap(connections_->tasks);
    }
    for (auto& running : tasks) running.abort();
    for (auto& running : tasks) runtime_->block_on(join_task(std::move(running)));
    // Every socket is closed with the tasks that owned them.
    sockets_.reset();
}

base::Result<std::unique_ptr<platform::local_pipe::PipeListener>> create_first_instance(
    const base::async::Executor& executor, std::string_view pipe_name, const std::optional<std::string>& directory,
    const platform::local_pipe::PeerCheck& peer_check) {
    namespace lp = platform::local_pipe;
    return directory ? lp::PipeListener::bind_in(executor, *directory, pipe_name, peer_check)
                     : lp::PipeListener::bind(executor, pipe_name, peer_check);
}

base::Result<std::unique_ptr<LineServer>> start_line_server(base::async::Runtime& runtime, std::string pipe_name,
                                                            ServerSetup setup) {
    auto sockets = std::make_unique<LineServer::SocketThreads>(setup.limits.server_threads);
    // The listener waits for readiness on the server's first thread.
    auto bound = create_first_instance(sockets->first(), pipe_name, setup.directory, setup.peer_check);
    if (!bound) return std::unexpected(bound.error());
    std::unique_ptr<LineServer> server(new LineServer());
    server->sockets_ = std::move(sockets);
    server->runtime_ = &runtime;
    server->pipe_name_ = std::move(pipe_name);
    server->socket_path_ = (*bound)->socket_path();
    // A stand-in accept failure is met by one accept loop (on the first
    // thread), so that its calls follow that loop's tries.
    const bool one_loop = static_cast<bool>(setup.accept_fault);
    if (setup.accept_fault) (*bound)->set_accept_fault(std::move(setup.accept_fault));
    std::vector<Listener> listeners;
    listeners.push_back(std::move(*bound));
    for (std::size_t i = 1; !one_loop && i < server->sockets_->threads.size(); ++i) {
        auto view = listeners.front()->also_on(server->sockets_->threads[i]->io.get_executor());
        if (!view) return std::unexpected(view.error());
        listeners.push_back(std::move(*view));
    }
    server->connections_ = std::make_shared<LineServer::Connections>();
    // The accept loops and the connections they start run on the server's
    // threads: a readiness event resumes its connection on the thread that
    // saw it. On the runtime's threads every accept, read and close was
    // handed from thread to thread (a wake-up each), which cost more than the
    // requests' own work. A handler's waits (host lookups, queued commands)
    // still run where they belong and resume the connection on its thread.
    auto shared = std::make_shared<const ServerSetup>(std::move(setup));
    auto places = std::make_shared<const Places>();
    for (std::size_t i = 0; i < listeners.size(); ++i)
        server->accepting_.push_back(base::async::spawn(
            server->sockets_->threads[i]->io.get_executor(),
            accept_clients(std::move(listeners[i]), shared, server->connections_, places)));
    return server;
}

}  // namespace voduzo::line_pipe
