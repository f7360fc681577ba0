/*
 * Runs an accept loop and one coroutine per client on a single thread that drives one io_context.
 * Each line a client sends is counted, parsed and handed to the script, whose bytes go back
 * unchanged. All of it shares the state and the request counter by plain pointer, so the thread
 * must have ended before either goes.
 */
#include "mount-sql/testing/stand_in_mount.hpp"

#include "platform/src/local_pipe/local_pipe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <stdexcept>

namespace mount_sql_testing {

namespace asio = boost::asio;
using Socket = platform::local_pipe::Socket;

struct StandInMount::State {
    asio::io_context io;
    std::unique_ptr<platform::local_pipe::PipeListener> listener;
    Script script;
};

namespace {

// The script runs on the io thread, so calls never overlap, but one that blocks holds up every
// connection.
asio::awaitable<void> serve_client(Socket socket, StandInMount::State* state,
                                   std::atomic<std::size_t>* requests) {
    // A line that fills 16 MiB without an LF makes the read fail, which closes the connection.
    asio::streambuf buffer(16 * 1024 * 1024);
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await asio::async_read_until(socket, buffer, '\n',
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // n counts the LF, hence n - 1; bytes read beyond it stay buffered as the start of the
        // next request.
        std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
        buffer.consume(n);
        ++*requests;
        boost::json::value request;
        boost::system::error_code parse_error;
        request = boost::json::parse(line, parse_error);
        if (parse_error) request = nullptr;
        const auto answer = state->script(request, line);
        if (!answer) co_return;
        co_await asio::async_write(socket, asio::buffer(*answer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

asio::awaitable<void> accept_clients(StandInMount::State* state, std::atomic<std::size_t>* requests) {
    for (;;) {
        auto client = co_await state->listener->accept();
        if (!client) co_return;
        asio::co_spawn(state->io, serve_client(std::move(*client), state, requests), asio::detached);
    }
}

}  // namespace

StandInMount::StandInMount(const std::string& socket_directory, const std::string& pipe_name, Script script)
    : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    auto listener = platform::local_pipe::PipeListener::bind_in(state_->io.get_executor(), socket_directory, pipe_name);
    if (!listener) throw std::runtime_error("stand-in mount: " + listener.error()->display());
    state_->listener = std::move(*listener);
    // The coroutines hold the state by plain pointer: the state outlives the
    // thread, and its io_context destroys whatever is still suspended.
    asio::co_spawn(state_->io, accept_clients(state_.get(), &requests_), asio::detached);
    thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

StandInMount::~StandInMount() {
    // Posted because the accept loop uses the listener on that thread. Without stop(), run() would
    // not return while a client stays connected, and join() would hang.
    asio::post(state_->io, [state = state_.get()] {
        state->listener->close();
        state->io.stop();
    });
    thread_.join();
}

}  // namespace mount_sql_testing
