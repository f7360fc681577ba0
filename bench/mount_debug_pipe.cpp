// The debug pipe's forwarding: a DAP message of 1 KiB or 1 MiB sent by a
// client, taken by a session that answers it with a message of the same size,
// and read back by the client; next to a raw Unix-socket copy of the same
// bytes (a thread that reads a frame and writes it back from where it came)
// and a copy through strings (the same thread keeping each message as text,
// as the first form of this benchmark's copy did). Bytes per second
// count both directions; process_cpu_us is the CPU time of the whole process
// (client, pipe or copying thread) per message pair, which a busy machine
// moves less than the wall time. The pipe runs on a runtime of the mount's
// size for its debug pipes, its socket prepared as the listener prepares an
// accepted one.

#include "mount/src/debug_pipe/connection.hpp"
#include "mount/src/debug_pipe/service.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/json/serialize.hpp>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace dp = voduzo::debug_pipe;
namespace dap = voduzo::dap;
namespace json = boost::json;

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

// The process's CPU time in microseconds.
double process_cpu_us() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

void report_cpu(benchmark::State& state, double since) {
    if (state.iterations() > 0)
        state.counters["process_cpu_us"] = (process_cpu_us() - since) / static_cast<double>(state.iterations());
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Frames read off a socket into memory kept from frame to frame: received
// bytes go straight into the buffer, and a frame's body is seen where it
// arrived.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}

    // The next frame (header and body), valid until the next call; empty when
    // the stream ended or the frame is malformed.
    std::string_view next() {
        buffer_.erase(0, used_);
        used_ = 0;
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!receive(65536)) return {};
        const auto colon = buffer_.find(':');
        if (colon == std::string::npos || colon > end) return {};
        const std::size_t total = end + 4 + std::strtoul(buffer_.c_str() + colon + 1, nullptr, 10);
        while (buffer_.size() < total)
            if (!receive(total - buffer_.size())) return {};
        used_ = total;
        return std::string_view(buffer_).substr(0, total);
    }
    // The body of a frame next() gave.
    static std::string_view body_of(std::string_view frame) { return frame.substr(frame.find("\r\n\r\n") + 4); }

private:
    bool receive(std::size_t want) {
        const std::size_t at = buffer_.size();
        ssize_t n = 0;
        buffer_.resize_and_overwrite(at + want, [&](char* data, std::size_t size) {
            n = ::recv(fd_, data + at, size - at, 0);
            return at + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        return n > 0;
    }

    int fd_;
    std::string buffer_;
    std::size_t used_ = 0;
};

// A request of `size` bytes whose sequence number takes ten characters
// (padded with spaces, as JSON allows before a value), so that each message
// rewrites it in place.
std::string message_of(std::size_t size) {
    std::string head = R"({"seq":          ,"type":"request","command":"evaluate","arguments":{"expression":")";
    const std::string tail = "\"}}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string frame(std::string_view body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The client of both rows: one frame made once, its sequence number
// rewritten for each message; a large frame is sent by a thread of its own
// (started once) while the answer is read, since the answer may start before
// the whole frame is taken. Nothing is allocated per message, so the client
// costs the two rows the same.
class Client {
public:
    Client(int fd, std::size_t size) : fd_(fd), frame_(frame(message_of(size))), reader_(fd) {
        seq_at_ = frame_.find(R"("seq":)") + 6;
        if (frame_.size() > 65536) writer_ = std::thread([this] { write_when_asked(); });
    }
    ~Client() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (writer_.joinable()) writer_.join();
    }

    FrameReader& reader() { return reader_; }

    // Sends message `seq` and reads the answer.
    bool exchange(int seq) {
        const std::string digits = std::to_string(seq);
        std::fill_n(frame_.begin() + static_cast<std::ptrdiff_t>(seq_at_), 10, ' ');
        frame_.replace(seq_at_ + 10 - digits.size(), digits.size(), digits);
        if (!writer_.joinable()) return send_all(fd_, frame_) && !reader_.next().empty();
        {
            std::lock_guard lock(mutex_);
            asked_ = true;
        }
        wake_.notify_all();
        const bool answered = !reader_.next().empty();
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !asked_; });
        return answered && sent_;
    }

private:
    void write_when_asked() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return asked_ || stop_; });
            if (stop_) return;
            lock.unlock();
            const bool sent = send_all(fd_, frame_);
            lock.lock();
            sent_ = sent;
            asked_ = false;
            wake_.notify_all();
        }
    }

    int fd_;
    std::string frame_;
    std::size_t seq_at_ = 0;
    FrameReader reader_;
    std::thread writer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool asked_ = false, sent_ = false, stop_ = false;
};

void BM_DebugPipeForwarding(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    base::async::Runtime rt({.worker_threads = dp::kDebugWorkerThreads});
    dp::framing::PipeHandle::Socket a(rt.executor()), b(rt.executor());
    boost::asio::local::connect_pair(a, b);
    const int client = b.release();
    auto pipe = std::make_shared<dp::framing::PipeHandle>(std::move(a));
    pipe->widen_send_buffer(dp::framing::kSendBufferBytes);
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
    {
        Client peer(client, size);
        if (peer.reader().next().empty()) {
            state.SkipWithError("no debugReady");
            return;
        }
        int seq = 0;
        const double cpu = process_cpu_us();
        for (auto _ : state) {
            if (!peer.exchange(++seq)) {
                state.SkipWithError("forwarding ended");
                break;
            }
        }
        report_cpu(state, cpu);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size) * 2);
    ::close(client);
    (void)rt.block_on(task.join());
}
BENCHMARK(BM_DebugPipeForwarding)->Arg(1024)->Arg(1 << 20)->UseRealTime();

// The same bytes copied back over a socket pair by a thread: `echo` is given
// the thread's end and the frames it reads.
template <class Echo>
void socket_copy(benchmark::State& state, Echo echo_frames) {
    const auto size = static_cast<std::size_t>(state.range(0));
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread echo([fd = fds[1], &echo_frames] { echo_frames(fd); });
    {
        Client peer(fds[0], size);
        int seq = 0;
        const double cpu = process_cpu_us();
        for (auto _ : state)
            if (!peer.exchange(++seq)) break;
        report_cpu(state, cpu);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size) * 2);
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

// A raw copy: each frame written back from where it was received.
void BM_RawSocketCopy(benchmark::State& state) {
    socket_copy(state, [](int fd) {
        FrameReader frames(fd);
        for (auto got = frames.next(); !got.empty(); got = frames.next())
            if (!send_all(fd, got)) break;
    });
}
BENCHMARK(BM_RawSocketCopy)->Arg(1024)->Arg(1 << 20)->UseRealTime();

// A copy through strings, as this benchmark's copying thread first did it:
// received into a growing string, the body copied out, a new frame built
// around it for each message (three copies in user space and a new frame's
// memory per message).
void BM_SocketCopyThroughStrings(benchmark::State& state) {
    socket_copy(state, [](int fd) {
        std::string pending, body;
        for (;;) {
            std::size_t end;
            bool ok = true;
            while (ok && (end = pending.find("\r\n\r\n")) == std::string::npos) {
                char chunk[65536];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                ok = n > 0;
                if (ok) pending.append(chunk, static_cast<std::size_t>(n));
            }
            if (!ok) return;
            const std::size_t length = std::strtoul(pending.c_str() + pending.find(':') + 1, nullptr, 10);
            const std::size_t total = end + 4 + length;
            while (pending.size() < total) {
                char chunk[262144];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                pending.append(chunk, static_cast<std::size_t>(n));
            }
            body.assign(pending, end + 4, length);
            pending.erase(0, total);
            if (!send_all(fd, frame(body))) return;
        }
    });
}
BENCHMARK(BM_SocketCopyThroughStrings)->Arg(1024)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
