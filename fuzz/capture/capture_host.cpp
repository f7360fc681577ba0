// fuzz-capture-host: stands in for host-sim to record real exchanges as fuzz
// seeds. It starts the real host-sim with the same arguments, puts a
// recording relay in front of each plain server port, and announces the
// relays' ports in host-sim's ready line. Every byte of every connection is
// relayed unchanged and appended to <QV_CAPTURE_DIR>/<server>-<pid>-<n>.c2s
// (what the client sent) and .s2c (what the host answered); the configuration
// file is copied there too. TLS ports, whose bytes would be ciphertext, and
// the control port are announced unchanged.
//
// Test support starts it instead of host-sim when HOSTSIM_BINARY names it
// (see scripts/fuzz-seeds.sh).

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Capture {
    fs::path dir;
    int connections = 0;
};

// Relays one direction until either side ends, appending every byte to `log`.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                           std::shared_ptr<std::ofstream> log) {
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        auto [read_error, n] = co_await from->async_read_some(asio::buffer(buffer), use_tuple);
        if (read_error) break;
        log->write(buffer.data(), static_cast<std::streamsize>(n));
        log->flush();
        auto [write_error, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), use_tuple);
        if (write_error) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
    from->shutdown(tcp::socket::shutdown_receive, ignored);
}

asio::awaitable<void> relay(tcp::acceptor acceptor, std::string server, std::uint16_t host_port, Capture& capture) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto client = std::make_shared<tcp::socket>(ex);
        auto [accept_error] = co_await acceptor.async_accept(*client, use_tuple);
        if (accept_error) co_return;
        auto host = std::make_shared<tcp::socket>(ex);
        auto [connect_error] = co_await host->async_connect({asio::ip::address_v4::loopback(), host_port}, use_tuple);
        if (connect_error) continue;  // the client sees its connection close
        const auto stem =
            capture.dir / (server + "-" + std::to_string(::getpid()) + "-" + std::to_string(++capture.connections));
        auto sent = std::make_shared<std::ofstream>(stem.string() + ".c2s", std::ios::binary);
        auto answered = std::make_shared<std::ofstream>(stem.string() + ".s2c", std::ios::binary);
        asio::co_spawn(ex, pump(client, host, sent), asio::detached);
        asio::co_spawn(ex, pump(host, client, answered), asio::detached);
    }
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("QV_CAPTURE_DIR");
    if (!dir) {
        std::fprintf(stderr, "fuzz-capture-host: QV_CAPTURE_DIR is not set\n");
        return 2;
    }
    Capture capture{fs::path(dir)};
    fs::create_directories(capture.dir);
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--config" || option == "-c") {
            std::error_code ec;
            fs::copy_file(argv[i + 1], capture.dir / ("config-" + std::to_string(::getpid()) + ".json"), ec);
        }
    }

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return 2;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        std::vector<char*> args(argv, argv + argc);
        args[0] = const_cast<char*>(HOSTSIM_BINARY);
        args.push_back(nullptr);
        ::execv(HOSTSIM_BINARY, args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    const std::string line = read_line(out[0]);
    auto ready = base::json::read(line, {.max_bytes = 64 * 1024, .max_depth = 8});
    if (!ready || !ready->is_object()) {
        std::fprintf(stderr, "fuzz-capture-host: host-sim did not start: %s\n", line.c_str());
        ::kill(child, SIGKILL);
        return 2;
    }

    asio::io_context io;
    auto& announced = ready->as_object();
    if (auto* ports = announced.if_contains("ports"); ports && ports->is_object()) {
        for (auto& [server, port] : ports->as_object()) {
            if (!port.is_int64()) continue;
            tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
            const auto host_port = static_cast<std::uint16_t>(port.as_int64());
            port = acceptor.local_endpoint().port();
            asio::co_spawn(io, relay(std::move(acceptor), std::string(server), host_port, capture), asio::detached);
        }
    }
    std::printf("%s\n", base::json::write_sorted(announced).value_or("{}").c_str());
    std::fflush(stdout);

    // Ends with host-sim: a signal to this process goes on to host-sim, and
    // once host-sim has ended (host-sim's stdout closes) so does the relay.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int number) {
        ::kill(child, number);
        io.stop();
    });
    asio::posix::stream_descriptor host_out(io, out[0]);
    std::array<char, 256> sink;
    std::function<void(boost::system::error_code, std::size_t)> drain = [&](boost::system::error_code ec, std::size_t) {
        if (ec) {
            io.stop();
            return;
        }
        host_out.async_read_some(asio::buffer(sink), drain);
    };
    host_out.async_read_some(asio::buffer(sink), drain);
    io.run();
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
