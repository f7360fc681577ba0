#include "mount/src/line_pipe/line_server.hpp"

#include "mount/src/sql_service/race.hpp"

#include "base/async/deadline.hpp"
#include "base/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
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

// Reads up to and including the first line feed, or to the end of the stream,
// or until one byte more than a request may hold has arrived. `got` keeps what
// came, so a read cut by the budget still shows it.
Awaitable<ReceivedLine::End> read_line(Socket& socket, std::size_t max_bytes, std::string& got, std::string& error) {
    std::array<char, 8192> chunk{};
    for (;;) {
        const std::size_t room = max_bytes + 1 - got.size();
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), std::min(room, chunk.size())),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return ReceivedLine::End::EndOfStream;
        if (ec == asio::error::operation_aborted) base::async::throw_aborted();
        if (ec) {
            error = ec.message();
            co_return ReceivedLine::End::Failed;
        }
        const std::string_view part(chunk.data(), n);
        const auto feed = part.find('\n');
        if (feed != std::string_view::npos) {
            got.append(part.substr(0, feed + 1));
            co_return ReceivedLine::End::LineFeed;
        }
        got.append(part);
        if (got.size() > max_bytes) co_return ReceivedLine::End::TooLarge;
    }
}

// The bytes a client sends after the reply are ignored; its close (or any
// byte, or the budget) ends the wait.
Awaitable<bool> read_one_byte(Socket& socket) {
    char byte = 0;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) base::async::throw_aborted();
    co_return n == 1;
}

Awaitable<base::Result<void>> write_all(Socket& socket, const std::string& text) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) base::async::throw_aborted();
    if (ec) co_return std::unexpected(base::box<base::IoError>(base::IoError::from_error_code(ec)));
    if (n != text.size()) co_return std::unexpected(base::io_error(base::IoErrorKind::WriteZero, "write zero"));
    co_return base::Result<void>();
}

void close_socket(Socket& socket, std::string_view log_target) {
    boost::system::error_code ec;
    socket.shutdown(Socket::shutdown_both, ec);
    if (ec && ec != asio::error::not_connected)
        QV_DEBUG(log_target, "pipe client disconnect failed", {"error", ec.message()});
    socket.close(ec);
}

// One place among the connections in service, given back just before the
// connection's socket is closed (so a client that saw its connection end finds
// the place free).
class ServiceSlot {
public:
    explicit ServiceSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) { ++*count_; }
    ServiceSlot(ServiceSlot&& other) noexcept : count_(std::move(other.count_)) {}
    ServiceSlot& operator=(ServiceSlot&&) = delete;
    ~ServiceSlot() { release(); }
    void release() {
        if (count_) --*count_;
        count_.reset();
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

// One connection: the request line within the read budget, the handler's
// reply within the write budget, a bounded wait for the client's close.
Awaitable<void> connection_task(Socket socket, std::shared_ptr<const ServerSetup> setup, ServiceSlot slot) {
    auto& clock = *setup->clock;
    const auto& limits = setup->limits;
    // The request within the read budget.
    ReceivedLine line;
    auto reading = read_line(socket, limits.max_line_bytes, line.bytes, line.error);
    auto read = co_await base::async::timeout(clock, limits.read_budget, std::move(reading));
    line.end = read ? *read : ReceivedLine::End::TimedOut;
    const bool peer_ended = line.end == ReceivedLine::End::EndOfStream;
    const bool read_ok = line.end == ReceivedLine::End::LineFeed || peer_ended;
    auto answering = setup->handler(std::move(line));
    const std::string reply = co_await std::move(answering);
    // The reply within the write budget.
    if (!reply.empty()) {
        auto writing = write_all(socket, reply);
        auto written = co_await base::async::timeout(clock, limits.write_budget, std::move(writing));
        if (!written || !*written) {
            QV_DEBUG(setup->log_target, "pipe client disconnected",
                     {"error", written ? (*written).error()->display() : std::string("timed out")});
        } else if (read_ok && !peer_ended) {
            // The client's close (unless it has already ended its side), for a
            // bounded time: it reads the reply and closes first.
            auto waiting = read_one_byte(socket);
            (void)co_await base::async::timeout(clock, limits.close_wait, std::move(waiting));
        }
    }
    slot.release();
    close_socket(socket, setup->log_target);
}

using Listener = std::unique_ptr<platform::local_pipe::PipeListener>;

Awaitable<bool> sleep_then_true(base::async::Clock& clock, base::async::Duration duration) {
    co_await clock.sleep_for(duration);
    co_return true;
}

Awaitable<void> join_task(base::async::JoinHandle<void> task) { (void)co_await task.join(); }

// The accept loop, until the shutdown signal: a client over the cap is closed
// at once, the others served each by a task of its own; accept failures
// pause and retry.
Awaitable<void> accept_clients(Listener pipe, std::shared_ptr<const ServerSetup> setup,
                             std::shared_ptr<base::async::WatchSender<bool>> shutdown) {
    auto watching = shutdown->subscribe();
    auto ex = co_await asio::this_coro::executor;
    std::vector<base::async::JoinHandle<void>> tasks;
    auto in_service = std::make_shared<std::atomic<std::size_t>>(0);
    const auto& limits = setup->limits;
    auto backoff = limits.accept_backoff_first;
    for (;;) {
        if (watching.borrow()) break;
        std::erase_if(tasks, [](const auto& task) { return task.is_finished(); });
        auto race = sql_service::first_of(sql_service::signal_changed(watching), pipe->accept());
        auto next = co_await std::move(race);
        if (next.index() == 0) break;
        auto accepted = std::get<1>(std::move(next));
        if (!accepted) {
            // Out of descriptors and the like: wait and try again; the
            // listener only ends at the stop.
            QV_WARN(setup->log_target, "pipe accept failed; retrying", {"name", pipe->pipe_name()},
                    {"error", accepted.error()->display()},
                    {"retry_ms", std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()});
            auto sleeping = sleep_then_true(*setup->clock, backoff);
            auto pause = sql_service::first_of(sql_service::signal_changed(watching), std::move(sleeping));
            auto paused = co_await std::move(pause);
            if (paused.index() == 0) break;
            backoff = std::min(backoff * 2, limits.accept_backoff_max);
            continue;
        }
        backoff = limits.accept_backoff_first;
        if (in_service->load() >= limits.max_connections) {
            QV_DEBUG(setup->log_target, "pipe client closed: too many connections in service",
                     {"limit", limits.max_connections});
            close_socket(*accepted, setup->log_target);
            continue;
        }
        tasks.push_back(base::async::spawn(ex, connection_task(std::move(*accepted), setup, ServiceSlot(in_service))));
    }
    pipe->close();
    for (auto& task : tasks) task.abort();
    for (auto& task : tasks) (void)co_await task.join();
}

}  // namespace

LineServer::~LineServer() { stop(); }

void LineServer::stop() {
    if (!task_) return;
    shutdown_->send(true);
    auto task = std::move(*task_);
    task_.reset();
    runtime_->block_on(join_task(std::move(task)));
}

base::Result<std::unique_ptr<platform::local_pipe::PipeListener>> create_first_instance(
    base::async::Runtime& runtime, std::string_view pipe_name, const std::optional<std::string>& directory,
    const platform::local_pipe::PeerCheck& peer_check) {
    namespace lp = platform::local_pipe;
    return directory ? lp::PipeListener::bind_in(runtime.executor(), *directory, pipe_name, peer_check)
                     : lp::PipeListener::bind(runtime.executor(), pipe_name, peer_check);
}

base::Result<std::unique_ptr<LineServer>> start_line_server(base::async::Runtime& runtime, std::string pipe_name,
                                                            ServerSetup setup) {
    auto bound = create_first_instance(runtime, pipe_name, setup.directory, setup.peer_check);
    if (!bound) return std::unexpected(bound.error());
    std::unique_ptr<LineServer> server(new LineServer());
    server->runtime_ = &runtime;
    server->pipe_name_ = std::move(pipe_name);
    server->socket_path_ = (*bound)->socket_path();
    auto [sender, receiver] = base::async::watch(false);
    (void)receiver;
    server->shutdown_ = std::make_shared<base::async::WatchSender<bool>>(std::move(sender));
    server->task_.emplace(runtime.spawn(
        accept_clients(std::move(*bound), std::make_shared<const ServerSetup>(std::move(setup)), server->shutdown_)));
    return server;
}

}  // namespace voduzo::line_pipe
