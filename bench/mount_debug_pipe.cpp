// The debug pipe's forwarding: a DAP message of 1 KiB or 1 MiB sent by a
// client, taken by a session that answers it with a message of the same size,
// and read back by the client; next to a raw Unix-socket copy of the same
// bytes (a thread that reads a frame and writes it back). Bytes per second
// count both directions.

#include "bench/dap_frames.hpp"

#include "mount/src/debug_pipe/connection.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/json/serialize.hpp>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace {

namespace dp = voduzo::debug_pipe;
namespace dap = voduzo::dap;
namespace json = boost::json;
using bench::frame;
using bench::read_frame;
using bench::send_all;

// A session that answers every message with an event carrying the same body.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
public:
    EchoSession() {
        auto [tx, rx] = base::async::channel<dap::DapSessionOutput::Next>(16);
        tx_ = std::move(tx);
        rx_ = std::move(rx);
    }
    dap::StartedDapSession start() {
        dap::StartedDapSession started;
        started.input = std::make_shared<Input>(shared_from_this());
        started.output = std::make_unique<Output>(std::move(rx_));
        return started;
    }

private:
    class Input final : public dap::DapSessionInput {
    public:
        explicit Input(std::shared_ptr<EchoSession> s) : s_(std::move(s)) {}
        base::Result<void> enqueue_input(dap::DapMessage) override { return {}; }
        base::async::Awaitable<base::Result<Offer>> run_input_task(dap::DapMessage message,
                                                                   base::async::WatchReceiver<bool>) override {
            dap::DapMessage event = std::move(message);
            event.object()["type"] = "event";
            event.object()["event"] = "output";
            event.kind = zoredidaruv::debugger::dap::message::MessageKind::Event;
            (void)s_->tx_.try_send(std::move(event));
            co_return Offer::Accepted;
        }

    private:
        std::shared_ptr<EchoSession> s_;
    };
    class Output final : public dap::DapSessionOutput {
    public:
        explicit Output(base::async::Receiver<Next> rx) : rx_(std::move(rx)) {}
        base::async::Awaitable<Next> next_message() override {
            auto next = co_await rx_.recv();
            if (!next) co_return End{};
            co_return std::move(*next);
        }

    private:
        base::async::Receiver<Next> rx_;
    };

    base::async::Sender<dap::DapSessionOutput::Next> tx_;
    base::async::Receiver<dap::DapSessionOutput::Next> rx_;
};

// Sends a frame and reads the answer; a large frame is sent from a helper
// thread, since the answer may start before the whole frame is taken.
bool exchange(int fd, const std::string& bytes, std::string& pending, std::string& body) {
    if (bytes.size() <= 65536) return send_all(fd, bytes) && read_frame(fd, pending, body);
    std::thread writer([&] { send_all(fd, bytes); });
    const bool ok = read_frame(fd, pending, body);
    writer.join();
    return ok;
}

std::string message_of(std::size_t size, int seq) {
    std::string head = R"({"seq":)" + std::to_string(seq) + R"(,"type":"request","command":"evaluate","arguments":{"expression":")";
    const std::string tail = "\"}}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

void BM_DebugPipeForwarding(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    base::async::Runtime rt({.worker_threads = 2});
    dp::framing::PipeHandle::Socket a(rt.executor()), b(rt.executor());
    boost::asio::local::connect_pair(a, b);
    const int client = b.release();
    auto pipe = std::make_shared<dp::framing::PipeHandle>(std::move(a));
    auto session = std::make_shared<EchoSession>();
    auto started = session->start();
    auto registry = dp::registry::new_registry();
    auto id = registry->register_session();
    auto [stop, watching] = base::async::watch<bool>(false);
    auto environment = std::make_shared<const dp::DebugEnvironment>();
    dp::ForwardInput in{.reader = std::make_shared<dp::framing::FrameReader>(pipe),
                        .pipe = pipe,
                        .debug_session_id = *id,
                        .greeting = dp::announce(1, std::string(32, 'A'), 1),
                        .input = started.input,
                        .output = std::move(started.output),
                        .mount_stop = watching,
                        .registry = registry};
    auto task = rt.spawn(dp::forward_session(std::move(in), environment));
    std::string pending, body;
    if (!read_frame(client, pending, body)) {
        state.SkipWithError("no debugReady");
        return;
    }
    int seq = 0;
    for (auto _ : state) {
        const std::string bytes = frame(message_of(size, ++seq));
        const bool ok = exchange(client, bytes, pending, body);
        if (!ok) {
            state.SkipWithError("forwarding ended");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size) * 2);
    ::close(client);
    (void)rt.block_on(task.join());
}
BENCHMARK(BM_DebugPipeForwarding)->Arg(1024)->Arg(1 << 20)->UseRealTime();

// The same bytes copied back by a thread reading frames off a socket pair.
void BM_RawSocketCopy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread echo([fd = fds[1]] {
        std::string pending, body;
        while (read_frame(fd, pending, body))
            if (!send_all(fd, frame(body))) break;
    });
    std::string pending, body;
    int seq = 0;
    for (auto _ : state) {
        const std::string bytes = frame(message_of(size, ++seq));
        const bool ok = exchange(fds[0], bytes, pending, body);
        if (!ok) break;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size) * 2);
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_RawSocketCopy)->Arg(1024)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
