// One remote-command round trip (run a CL command, read and parse its reply)
// against host-sim on loopback, next to a raw loopback TCP echo of a request of
// the same size, so the protocol's own cost can be told from the socket's;
// host-sim's own CPU time per round trip is the counter "hostsim_cpu".

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"

#include "bench/bench_run.hpp"
#include "bench/hostsim_cpu.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <optional>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace rc = zezuz::remote_command;

constexpr const char* kCommand = "SNDPGMMSG MSG('benchmark')";

using bench_support::run;

void RemoteCommandRoundTrip(benchmark::State& state) {
    hostsim::testing::Options options;
    options.tls = hostsim::testing::TlsIdentity::None;
    // At the host's default log level (the tests log every request).
    options.extra["logLevel"] = "info";
    auto sim = hostsim::testing::HostSim::start(options);
    if (!sim) {
        state.SkipWithError(sim.error().c_str());
        return;
    }
    asio::io_context io;
    const auto ports = bench_support::ports_of(**sim);
    auto ctx = bench_support::sign_on(io, **sim);
    if (!ctx) {
        state.SkipWithError(ctx.error().display().c_str());
        return;
    }
    auto channel = run(io, rc::channel::connect(*ctx, ports.command_port));
    if (!channel) {
        state.SkipWithError(channel.error().display().c_str());
        return;
    }
    const bench::HostSimCpu cpu(**sim);
    // All round trips in one coroutine, as a caller issuing commands one
    // after another runs them: no event-loop start per command.
    run(io, [&]() -> asio::awaitable<bool> {
        for (auto _ : state) {
            auto frame = co_await rc::channel::run_command(*channel, kCommand);
            if (!frame) {
                state.SkipWithError(frame.error().display().c_str());
                break;
            }
            auto result = rc::protocol::parse_run_command_reply(*frame, channel->job_ccsid());
            benchmark::DoNotOptimize(result);
        }
        co_return true;
    }());
    cpu.report(state);
    (void)run(io, rc::channel::end_job(std::move(*channel)));
}

void RawLoopbackEchoRoundTrip(benchmark::State& state) {
    // An echo peer on its own thread; the client writes a request-sized buffer
    // and reads it back, blocking, once per iteration.
    asio::io_context server_io;
    tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::thread server([&] {
        tcp::socket peer(server_io);
        acceptor.accept(peer);
        std::array<char, 4096> buf;
        boost::system::error_code ec;
        for (;;) {
            const std::size_t n = peer.read_some(asio::buffer(buf), ec);
            if (ec) break;
            asio::write(peer, asio::buffer(buf.data(), n), ec);
            if (ec) break;
        }
    });
    asio::io_context io;
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    const std::size_t size = 31 + 2 * std::strlen(kCommand);
    std::vector<char> out(size, 'x'), in(size);
    for (auto _ : state) {
        asio::write(client, asio::buffer(out));
        asio::read(client, asio::buffer(in));
    }
    client.close();
    server.join();
}

BENCHMARK(RemoteCommandRoundTrip)->UseRealTime();
BENCHMARK(RawLoopbackEchoRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
