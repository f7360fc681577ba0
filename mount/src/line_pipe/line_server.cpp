#include "mount/src/line_pipe/line_server.hpp"

#include "base/async/deadline.hpp"
#include "base/async/select.hpp"
#include "base/async/watch.hpp"
#include "base/free_memory.hpp"
#include "base/log/log.hpp"
#include "base/unique_fd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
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
// Connections that end before freed memory is given back at a burst's end.
constexpr std::size_t kConnectionsPerGiveBack = 64;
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

// Enters the next phase, timed until `at` (a budget that began earlier).
void enter_phase_until(PhaseDeadline& deadline, TimePoint at) {
    ++deadline.phase;
    deadline.expired = false;
    deadline.timed = true;
    deadline.at = at;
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

// What bounds one request's read: its most bytes, and the pipe's early look
// at a long one (once).
struct LineBound {
    std::size_t max_bytes;
    std::size_t early_check_bytes = 0;
    const std::function<bool(std::string_view)>* refuse_early = nullptr;
    bool early_checked = false;
};

// Takes a received part of the request: the line ends at its first line feed,
// and past one byte more than a request may hold it is too large (or sooner,
// when the pipe's early look at it says so).
std::optional<ReceivedLine::End> take_part(std::string_view part, LineBound& bound, std::string& got) {
    const auto feed = part.find('\n');
    if (feed != std::string_view::npos) {
        got.append(part.substr(0, feed + 1));
        return ReceivedLine::End::LineFeed;
    }
    got.append(part);
    if (got.size() > bound.max_bytes) return ReceivedLine::End::TooLarge;
    if (bound.early_check_bytes != 0 && !bound.early_checked && got.size() > bound.early_check_bytes &&
        bound.refuse_early && *bound.refuse_early) {
        bound.early_checked = true;
        if ((*bound.refuse_early)(got)) return ReceivedLine::End::TooLarge;
    }
    return std::nullopt;
}

// Reads up to and including the first line feed, or to the end of the stream,
// or until one byte more than a request may hold has arrived, or until the
// phase's budget runs out. What has already arrived is taken without waiting;
// the wait for the rest is watched. `got` keeps what came, so a read cut by
// the budget still shows it.
Awaitable<ReceivedLine::End> read_line(Socket& socket, const std::shared_ptr<PhaseDeadline>& deadline,
                                       base::async::Clock& clock, LineBound bound, std::string& got,
                                       std::string& error) {
    const std::size_t max_bytes = bound.max_bytes;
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
        if (auto end = take_part(std::string_view(chunk.data(), n), bound, got)) co_return *end;
    }
}

// Ends once the client has closed its connection while its request is
// being answered, so that a request whose client has gone is ended with its
// work and gives its place in service back. Bytes the client sends
// meanwhile are dropped (as those after its request line are), up to a bound
// past which the watch gives up. A client that only ended its sending side
// still waits for its reply: then only its full close (the socket's hang-up)
// ends the watch.
Awaitable<void> until_client_gone(Socket& socket, std::size_t drop_limit) {
    std::array<char, 4096> scratch{};
    std::size_t dropped = 0;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) base::async::throw_aborted();
        if (ec && ec != asio::error::eof) co_return;  // reset: gone
        if (ec) break;
        dropped += n;
        if (dropped > drop_limit) break;
    }
    pollfd hung{socket.native_handle(), 0, 0};
    if (::poll(&hung, 1, 0) == 1 && (hung.revents & (POLLHUP | POLLERR)) != 0) co_return;
    auto [ec] = co_await socket.async_wait(Socket::wait_error, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) base::async::throw_aborted();
}

// The bytes a client sends after the reply are ignored; its close (or any
// byte, or the budget) ends the wait.
Awaitable<void> read_one_byte(Socket& socket, const std::shared_ptr<PhaseDeadline>& deadline,
                              base::async::Clock& clock) {
    if (deadline->expired) co_return;
    char byte = 0;
    // Most clients have closed by now: no wait then.
    boost::system::error_code now;
    (void)socket.read_some(asio::buffer(&byte, 1), now);
    if (!would_block(now)) co_return;
    watch_phase(co_await asio::this_coro::executor, clock, deadline);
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

// Waits until the socket takes more of the reply, watched by the write budget.
Awaitable<base::Result<void>> wait_writable(Socket& socket, const std::shared_ptr<PhaseDeadline>& deadline,
                                            base::async::Clock& clock) {
    if (deadline->expired) co_return std::unexpected(base::async::timed_out_error("timed out"));
    watch_phase(co_await asio::this_coro::executor, clock, deadline);
    auto [ec] = co_await socket.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (budget_ran_out(*deadline, ec)) co_return std::unexpected(base::async::timed_out_error("timed out"));
    if (ec) co_return write_failure(ec);
    co_return base::Result<void>();
}

// A client the pipe has no place for gets the busy line in one write that
// never waits (a new connection's send buffer takes a short line whole; one
// that does not is closed all the same).
void tell_busy(Socket& socket, const std::string& line) {
    if (line.empty()) return;
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (!ec) (void)socket.write_some(asio::buffer(line), ec);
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
    ServiceSlot& operator=(ServiceSlot&& other) noexcept {
        if (this != &other) {
            release();
            count_ = std::move(other.count_);
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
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

}  // namespace

// The connections the stop ends: every task the server starts (a
// connection's service, its wait for the client after the reply, an accept's
// back-off) is kept here, and none starts once the stop has begun. Each
// server thread keeps the tasks it starts in a list of its own, which only
// it and the stop touch: one lock that every thread took several times per
// client kept them all waiting whenever the thread holding it was switched
// out (up to milliseconds on a busy machine).
struct LineServer::Connections {
    class Started {
    public:
        // Starts `body` on `executor` unless the stop has begun (then `body`
        // is dropped unstarted, closing what it owns).
        bool start(const base::async::Executor& executor, Awaitable<void> body) {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            std::erase_if(tasks_, [](const auto& running) { return running.is_finished(); });
            tasks_.push_back(base::async::spawn(executor, std::move(body)));
            return true;
        }
        // Ends the list: nothing starts from it from now on. What it held.
        std::vector<base::async::JoinHandle<void>> close() {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            return std::exchange(tasks_, {});
        }

    private:
        std::mutex mutex_;
        bool stopping_ = false;
        std::vector<base::async::JoinHandle<void>> tasks_;
    };

    explicit Connections(std::size_t lists) {
        started.reserve(lists);
        for (std::size_t i = 0; i < lists; ++i) started.push_back(std::make_unique<Started>());
    }

    // Ends every list; the tasks they held.
    std::vector<base::async::JoinHandle<void>> close_all() {
        stopping.store(true);
        std::vector<base::async::JoinHandle<void>> tasks;
        for (auto& list : started) {
            auto held = list->close();
            std::move(held.begin(), held.end(), std::back_inserter(tasks));
        }
        return tasks;
    }

    // Set as the stop begins, for the server threads to see without a lock.
    std::atomic<bool> stopping{false};
    // One per server thread, fixed while the server runs.
    std::vector<std::unique_ptr<Started>> started;
};

namespace {

// What every connection of one server shares.
struct Service {
    std::shared_ptr<const ServerSetup> setup;
    Places places;
    std::shared_ptr<LineServer::Connections> connections;
    // The loop that waits for the clients after their reply: the rest of a
    // reply the socket did not take at once, and the client's close.
    base::async::Executor waiter;
    // The connections counted in bursts: when a burst's last one ends, what
    // the server's threads freed goes back to the system.
    std::shared_ptr<base::BurstEnd> bursts = std::make_shared<base::BurstEnd>(kConnectionsPerGiveBack);
    // The reason of a stop that answers the requests still being answered;
    // none until such a stop.
    std::shared_ptr<base::async::WatchSender<std::optional<std::string>>> parting =
        std::make_shared<base::async::WatchSender<std::optional<std::string>>>(
            base::async::watch(std::optional<std::string>()).first);
    // The connections between their request and their reply's first write.
    std::shared_ptr<base::async::WatchSender<std::size_t>> answering =
        std::make_shared<base::async::WatchSender<std::size_t>>(base::async::watch(std::size_t{0}).first);
};

// A connection counted among those being answered until its reply has been
// written (or it ends).
class Answering {
public:
    explicit Answering(const Service& service) : count_(service.answering.get()) {
        count_->send_if_modified([](std::size_t& n) {
            ++n;
            return true;
        });
    }
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;
    ~Answering() { done(); }
    void done() {
        if (!std::exchange(counted_, false)) return;
        count_->send_if_modified([](std::size_t& n) {
            --n;
            return true;
        });
    }

private:
    base::async::WatchSender<std::size_t>* count_;
    bool counted_ = true;
};

// The handler's reply, or the stopped reply once a stop with a reason has
// begun (the handler then ends, its work with it).
Awaitable<ReplyLine> answered_unless_stopped(Awaitable<ReplyLine> answering, std::shared_ptr<const Service> service,
                                             std::string request) {
    auto parting = service->parting->subscribe();
    auto stopping = parting.wait_for([](const std::optional<std::string>& reason) { return reason.has_value(); });
    auto race = base::async::first_of(std::move(answering), std::move(stopping));
    auto outcome = co_await std::move(race);
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    const auto& reason = std::get<1>(outcome);
    if (!reason || !*reason) co_return ReplyLine();
    co_return service->setup->stopped_reply(request, **reason);
}

// A connection's count in its server's bursts, for as long as any part of it
// runs (its thread's task, then the wait for its client).
std::shared_ptr<void> count_in_burst(const std::shared_ptr<base::BurstEnd>& bursts) {
    bursts->started();
    return std::shared_ptr<void>(nullptr, [bursts](void*) {
        if (bursts->ended()) (void)base::give_back_free_memory();
    });
}

// A connection whose reply waits for its client: what is left of it, for the
// waiter loop.
struct ReplyRest {
    ReplyLine reply;
    std::size_t sent = 0;       // the reply's bytes the socket has taken
    bool hook_done = false;     // `reply_written` has run
    bool await_close = false;   // wait for the client's close after the reply
    TimePoint write_deadline;
    // When the client's close is due, for a reply the socket took whole (the
    // budget counts from its write); none: from the reply's last byte.
    std::optional<TimePoint> close_deadline;
    ServiceSlot slot;           // the place in service, when still held
    std::optional<ServiceSlot> waiting;  // a place among the waits for the close
    std::shared_ptr<void> turn;  // the connection's count in the server's bursts
};

// The rest of a connection on the waiter loop: the reply's bytes the socket
// has not taken yet, as the client reads them within the write budget, then
// the wait for the client's close.
Awaitable<void> finish_on_waiter(Socket socket, std::shared_ptr<const Service> service, ReplyRest rest) {
    const auto& setup = *service->setup;
    auto& clock = *setup.clock;
    auto deadline = std::make_shared<PhaseDeadline>();
    deadline->socket = &socket;
    PhaseDeadlineEnd ending{deadline};
    const auto& reply = rest.reply;
    base::Result<void> written;
    if (rest.sent < reply.size()) {
        enter_phase_until(*deadline, rest.write_deadline);
        written = co_await write_range(socket, deadline, clock, reply, rest.sent, reply.size());
    }
    if (!rest.hook_done && setup.reply_written) setup.reply_written();
    if (!written) {
        QV_DEBUG(setup.log_target, "pipe client disconnected", {"error", written.error()->display()});
    } else if (rest.waiting && rest.await_close) {
        // The client's close (unless it has already ended its side), for a
        // bounded time: it reads the reply and closes first.
        if (rest.close_deadline) enter_phase_until(*deadline, *rest.close_deadline);
        else enter_phase(clock, *deadline, setup.limits.close_wait);
        co_await read_one_byte(socket, deadline, clock);
    }
    ending.end();
    rest.slot.release();
    close_socket(socket, setup.log_target);
}

// Moves the connection's socket to the waiter loop and its rest there. The
// server's thread is then free for the next client.
void hand_to_waiter(Socket& socket, const std::shared_ptr<const Service>& service,
                    LineServer::Connections::Started& started, ReplyRest rest) {
    boost::system::error_code ec;
    const int fd = socket.release(ec);
    if (ec) {
        QV_DEBUG(service->setup->log_target, "pipe client dropped", {"error", ec.message()});
        close_socket(socket, service->setup->log_target);
        return;
    }
    Socket moved(service->waiter);
    moved.assign(asio::local::stream_protocol(), fd, ec);
    if (!ec) moved.non_blocking(true, ec);
    if (ec) {
        ::close(fd);
        QV_DEBUG(service->setup->log_target, "pipe client dropped", {"error", ec.message()});
        return;
    }
    // At the stop the rest is dropped and the socket closed.
    (void)started.start(service->waiter, finish_on_waiter(std::move(moved), service, std::move(rest)));
}

// One connection on the thread that took it: the request line within the
// read budget, the handler's reply within the write budget while the
// connection holds a place in service. What waits for the client without
// one (the reply's last byte when the socket does not take it at once, the
// client's close) goes on on the waiter loop, leaving the thread to the next
// client.
Awaitable<void> connection_task(Socket socket, std::shared_ptr<const Service> service, ServiceSlot slot,
                                LineServer::Connections::Started& started, std::shared_ptr<void> turn) {
    const auto& setup = *service->setup;
    auto& clock = *setup.clock;
    const auto& limits = setup.limits;
    auto deadline = std::make_shared<PhaseDeadline>();
    deadline->socket = &socket;
    PhaseDeadlineEnd ending{deadline};
    // The socket's own operations never wait: what is there is taken at once.
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    // The request within the read budget.
    ReceivedLine line;
    enter_phase(clock, *deadline, limits.read_budget);
    LineBound bound{.max_bytes = limits.max_line_bytes,
                    .early_check_bytes = setup.early_check_bytes,
                    .refuse_early = &setup.refuse_early};
    line.end = co_await read_line(socket, deadline, clock, bound, line.bytes, line.error);
    const bool peer_ended = line.end == ReceivedLine::End::EndOfStream;
    const bool read_ok = line.end == ReceivedLine::End::LineFeed || peer_ended;
    enter_phase(clock, *deadline, std::nullopt);
    const bool await_close = read_ok && !peer_ended;
    Answering answered(*service);
    std::string request = setup.stopped_reply ? line.bytes : std::string();
    auto handled = setup.handler(std::move(line));
    auto answering = setup.stopped_reply ? answered_unless_stopped(std::move(handled), service, std::move(request))
                                         : std::move(handled);
    ReplyLine reply;
    if (await_close) {
        // A client that leaves while its request is answered ends the
        // request (its work with it) and frees its place at once.
        auto leaving = until_client_gone(socket, limits.max_line_bytes);
        auto race = base::async::first_of(std::move(answering), std::move(leaving));
        auto outcome = co_await std::move(race);
        if (outcome.index() == 1) {
            QV_DEBUG(setup.log_target, "pipe client left before its reply; its request was ended");
            ending.end();
            slot.release();
            close_socket(socket, setup.log_target);
            co_return;
        }
        reply = std::get<0>(std::move(outcome));
    } else {
        reply = co_await std::move(answering);
    }
    // The reply within the write budget.
    std::optional<ServiceSlot> waiting;
    base::Result<void> written;
    const std::size_t total = reply.size();
    std::size_t sent = 0;
    std::optional<TimePoint> close_deadline;
    const auto to_waiter = [&](bool hook_done) {
        answered.done();
        ending.end();
        hand_to_waiter(socket, service, started,
                       {.reply = std::move(reply), .sent = sent, .hook_done = hook_done, .await_close = await_close,
                        .write_deadline = deadline->at, .close_deadline = close_deadline, .slot = std::move(slot),
                        .waiting = std::move(waiting), .turn = turn});
    };
    if (total > 0) {
        enter_phase(clock, *deadline, limits.write_budget);
        size_send_buffer(socket, total);
        boost::system::error_code ec;
        // The client has its reply with the last byte and may connect again as
        // soon as it has it: the place in service is given back before a
        // write that may complete the reply, never after (a client whose
        // server thread is slow to resume would be refused). Writing it and
        // the wait for the client's close take a place among their own; with
        // none free the connection closes as soon as the reply is written.
        if (total <= kMaxSendBuffer) {
            // A reply that fits goes in one system call.
            waiting = ServiceSlot::try_take(service->places.closing, limits.max_connections);
            slot.release();
            // Read before the client can have its reply, so that the wait for
            // its close is due a budget after a time the client saw.
            const TimePoint written_at = clock.now();
            sent = write_now(socket, reply, 0, total, ec);
            answered.done();
            if (!ec && sent == total) close_deadline = base::async::saturating_add(written_at, limits.close_wait);
            if (ec) written = write_failure(ec);
        }
        // A reply the socket did not take whole (one larger than the largest
        // send buffer asked for never is) waits for its client in service up
        // to its last byte, so that no other client takes the place between
        // its first write and the wait for its client; its place among the
        // waits is free meanwhile and taken again for the last byte. With no
        // place in service free, the rest waits for its client on the waiter
        // loop (or, with no place at all, on this thread).
        if (written && sent + 1 < total) {
            if (slot.take_again(limits.max_connections)) {
                waiting.reset();
            } else if (waiting) {
                to_waiter(false);
                co_return;
            }
            written = co_await write_range(socket, deadline, clock, reply, sent, total - 1);
            // The budget may have run out as the last part went: the reply is
            // cut then.
            if (written && deadline->expired) written = std::unexpected(base::async::timed_out_error("timed out"));
            if (written) {
                sent = total - 1;
                waiting = ServiceSlot::try_take(service->places.closing, limits.max_connections);
            }
        }
        if (written && sent < total && waiting) {
            slot.release();
            sent += write_now(socket, reply, sent, total, ec);
            if (ec) written = write_failure(ec);
            if (!ec && sent < total) {
                to_waiter(false);
                co_return;
            }
        }
        // No place among the waits: the last byte waits for the socket in
        // service; the place is given back just before each try.
        while (written && sent < total) {
            slot.release();
            sent += write_now(socket, reply, sent, total, ec);
            if (ec) written = write_failure(ec);
            if (ec || sent == total) break;
            (void)slot.take_again(limits.max_connections);
            written = co_await wait_writable(socket, deadline, clock);
            if (written && deadline->expired) written = std::unexpected(base::async::timed_out_error("timed out"));
        }
        if (setup.reply_written) setup.reply_written();
        if (!written) {
            QV_DEBUG(setup.log_target, "pipe client disconnected", {"error", written.error()->display()});
        } else if (waiting && await_close) {
            to_waiter(true);
            co_return;
        }
    }
    ending.end();
    slot.release();
    close_socket(socket, setup.log_target);
}

using Listener = std::unique_ptr<platform::local_pipe::PipeListener>;

Awaitable<void> join_task(base::async::JoinHandle<void> task) { (void)co_await task.join(); }

// A failure the system gave as an errno, with what was being done.
base::BoxedError os_failure(int code, std::string what) {
    const auto error = base::IoError::from_errno(code);
    return base::box<base::IoError>(error.kind(), std::move(what) + ": " + error.message(), code);
}

Awaitable<void> pause_for(base::async::Clock& clock, base::async::Duration pause) { co_await clock.sleep_for(pause); }

}  // namespace

// The server's threads. Each serves one client at a time, the way a thread
// per client does: an idle thread waits for the next client in a wait the
// system ends for one waiter only (the listening socket is in an event set
// of each idle thread's own, marked exclusive), takes it and serves it on its
// own event loop while the connection holds a place in service, and only
// then waits for a client again. So a client is one wake-up away from its reply and
// never queues behind another client's reply on the same thread, and a new
// client wakes one idle thread, not every one. There is always one thread
// more than connections in service, to close a client over the cap at once.
// What waits for a client without a place in service (a reply's last byte
// the socket did not take at once, the client's close) runs on one more
// thread, the waiter.
struct LineServer::SocketThreads {
    struct Server {
        asio::io_context io{1};
        base::UniqueFd wait_set;  // the listening socket (exclusive) and the stop's event
        std::optional<platform::local_pipe::AcceptBackoff> backoff;  // the pauses of this thread's accepts
        LineServer::Connections::Started* started = nullptr;  // the tasks this thread starts
        std::thread thread;
    };

    SocketThreads(std::size_t count, std::shared_ptr<Service> service_in)
        : service(std::move(service_in)), stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        servers.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            servers.push_back(std::make_unique<Server>());
            servers.back()->started = service->connections->started[i].get();
            const auto& limits = service->setup->limits;
            servers.back()->backoff.emplace(
                platform::local_pipe::AcceptPace{.first = limits.accept_backoff_first, .max = limits.accept_backoff_max});
        }
    }

    ~SocketThreads() { end(); }

    // Sets the waits up and starts the threads; the error when the system
    // refuses an event set.
    base::Result<void> start(Listener bound) {
        listener = std::move(bound);
        if (stop_event.get() < 0) return std::unexpected(system_error("cannot create the stop event"));
        // A stand-in accept failure is met by one thread, so that its calls
        // follow that thread's tries.
        fault = service->setup->accept_fault;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            auto& server = *servers[i];
            server.wait_set = base::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
            if (server.wait_set.get() < 0) return std::unexpected(system_error("cannot create an event set"));
            epoll_event stop{};
            stop.events = EPOLLIN;
            stop.data.fd = stop_event.get();
            if (::epoll_ctl(server.wait_set.get(), EPOLL_CTL_ADD, stop_event.get(), &stop) != 0)
                return std::unexpected(system_error("cannot watch the stop event"));
            if (fault && i > 0) continue;
            epoll_event clients{};
            clients.events = EPOLLIN | EPOLLEXCLUSIVE;
            clients.data.fd = listener->native_handle();
            if (::epoll_ctl(server.wait_set.get(), EPOLL_CTL_ADD, listener->native_handle(), &clients) != 0)
                return std::unexpected(system_error("cannot watch pipe " + listener->pipe_name()));
        }
        for (auto& server : servers) server->thread = std::thread([this, s = server.get()] { serve(*s); });
        waiter_thread = std::thread([this] { waiter.run(); });
        return {};
    }

    // Ends the threads once the stop has ended their tasks, then the
    // listening socket (its file removed).
    void end() {
        if (stop_event.get() >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(stop_event.get(), &one, sizeof one);
        }
        for (auto& server : servers)
            if (server->thread.joinable()) server->thread.join();
        waiter_work.reset();
        waiter.stop();
        if (waiter_thread.joinable()) waiter_thread.join();
        listener.reset();
    }

    static base::BoxedError system_error(std::string what) { return os_failure(errno, std::move(what)); }

    // One server thread: its client (and any back-off) first, then the wait
    // for the next client.
    void serve(Server& server) {
        const auto& setup = *service->setup;
        for (;;) {
            server.io.restart();
            server.io.run();
            if (stopping()) return;
            const bool watches = !fault || &server == servers.front().get();
            const int failure = watches && fault ? fault() : 0;
            epoll_event events[2];
            const int n = ::epoll_wait(server.wait_set.get(), events, 2, -1);
            if (n < 0 && errno != EINTR) {
                QV_WARN(setup.log_target, "pipe wait failed", {"error", std::string(std::strerror(errno))});
                return;
            }
            if (stopping()) return;
            bool client = false;
            for (int i = 0; i < n; ++i) client = client || events[i].data.fd == listener->native_handle();
            if (!client) continue;
            if (failure != 0) {
                back_off(server, os_failure(failure, "cannot accept on pipe " + listener->pipe_name()));
                continue;
            }
            take_client(server);
        }
    }

    // Takes the next waiting client: served on this thread, or closed at once
    // when every place in service is taken (then the next waiting one).
    void take_client(Server& server) {
        const auto& setup = *service->setup;
        const auto& limits = setup.limits;
        for (;;) {
            auto accepted = listener->accept_now(server.io.get_executor());
            if (!accepted) {
                back_off(server, accepted.error());
                return;
            }
            if (!*accepted) return;  // another thread took it
            server.backoff->reset();
            auto slot = ServiceSlot::try_take(service->places.in_service, limits.max_connections);
            if (!slot) {
                QV_DEBUG(setup.log_target, "pipe client closed: too many connections in service",
                         {"limit", limits.max_connections});
                tell_busy(**accepted, setup.busy_line);
                close_socket(**accepted, setup.log_target);
                continue;
            }
            (void)server.started->start(server.io.get_executor(),
                                        connection_task(std::move(**accepted), service, std::move(*slot),
                                                        *server.started, count_in_burst(service->bursts)));
            return;
        }
    }

    // Out of descriptors and the like: this thread waits and tries again
    // (the pauses of every pipe's accept loop); the listener only ends at the
    // stop.
    void back_off(Server& server, const base::BoxedError& error) {
        const auto& setup = *service->setup;
        const auto pause = server.backoff->next();
        QV_WARN(setup.log_target, "pipe accept failed; retrying", {"name", listener->pipe_name()},
                {"error", error->display()},
                {"retry_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()});
        (void)server.started->start(server.io.get_executor(), pause_for(*setup.clock, pause));
    }

    bool stopping() const { return service->connections->stopping.load(); }

    std::shared_ptr<Service> service;
    Listener listener;
    platform::local_pipe::AcceptFault fault;
    base::UniqueFd stop_event;
    std::vector<std::unique_ptr<Server>> servers;
    asio::io_context waiter{1};
    asio::executor_work_guard<asio::io_context::executor_type> waiter_work = asio::make_work_guard(waiter);
    std::thread waiter_thread;
    // The loop the listening socket is registered with; no thread runs it
    // (the server threads wait for clients on the socket themselves).
    asio::io_context idle{1};
};

LineServer::~LineServer() { stop(); }

namespace {

// Until no connection is being answered, at most `budget`.
Awaitable<void> until_answered(base::async::WatchReceiver<std::size_t> count, base::async::Clock& clock,
                               base::async::Duration budget) {
    auto none = count.wait_for([](std::size_t n) { return n == 0; });
    auto race = base::async::first_of(std::move(none), pause_for(clock, budget));
    (void)co_await std::move(race);
}

}  // namespace

void LineServer::stop(std::optional<std::string> reason) {
    if (!sockets_) return;
    // The requests being answered get their stopped reply first.
    if (const auto& service = *sockets_->service; reason && service.setup->stopped_reply) {
        service.parting->send(std::move(reason));
        runtime_->block_on(
            until_answered(service.answering->subscribe(), *service.setup->clock, service.setup->limits.write_budget));
    }
    // No task starts from now on; the ones running are ended and waited for,
    // then the threads and the listening socket.
    auto tasks = connections_->close_all();
    const std::uint64_t one = 1;
    (void)!::write(sockets_->stop_event.get(), &one, sizeof one);
    for (auto& running : tasks) running.abort();
    for (auto& running : tasks) runtime_->block_on(join_task(std::move(running)));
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
    auto service = std::make_shared<Service>();
    const std::size_t threads = std::max(setup.limits.server_threads, setup.limits.max_connections + 1);
    service->connections = std::make_shared<LineServer::Connections>(threads);
    service->setup = std::make_shared<const ServerSetup>(std::move(setup));
    auto sockets = std::make_unique<LineServer::SocketThreads>(threads, service);
    service->waiter = sockets->waiter.get_executor();
    auto bound = create_first_instance(sockets->idle.get_executor(), pipe_name, service->setup->directory,
                                       service->setup->peer_check);
    if (!bound) return std::unexpected(bound.error());
    std::unique_ptr<LineServer> server(new LineServer());
    server->runtime_ = &runtime;
    server->pipe_name_ = std::move(pipe_name);
    server->socket_path_ = (*bound)->socket_path();
    server->connections_ = service->connections;
    if (auto started = sockets->start(std::move(*bound)); !started) return std::unexpected(started.error());
    server->sockets_ = std::move(sockets);
    return server;
}

}  // namespace voduzo::line_pipe
