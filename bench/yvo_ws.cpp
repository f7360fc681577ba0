// The environment manager's /ws cost: a ping request's round trip (its
// reply written back through the request task and the forwarder) beside a
// bare Beast WebSocket echo of the same bytes (goal: within 2x at p50); and
// an ifsbin request for a 16 MiB file (the reply is ~58 MB of JSON) beside
// reading the same file, with the process's peak resident memory after it.

#include "bench_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/websocket.hpp>

#include <fstream>
#include <random>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;
using namespace quovanta_bench;

// The server's config and the client's handshake header both take this value, and they must agree.
const std::string kBenchToken(64, 'b');

// The bare echo's connection: every message written back as it came.
asio::awaitable<void> echo_messages(tcp::socket socket) {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    // as_tuple returns errors as values, so a client that disconnects ends the coroutine quietly
    // instead of by an exception.
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ws.text(true);
        auto [wec, wn] = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
        // Reads append to the buffer, so without this each echo would also carry all earlier
        // messages. It has to wait until the write has finished with the data.
        buffer.consume(buffer.size());
    }
}

// A blocking client: the constructor connects, upgrades and returns ready for round_trip.
struct Client {
    explicit Client(unsigned short port, const std::string& target) : ws(io) {
        beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // The decorator edits the upgrade request, so it must be set before the handshake to carry
        // the token.
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer " + kBenchToken); }));
        ws.handshake("127.0.0.1:" + std::to_string(port), target);
        // Raises the limit to 256 MiB, since Beast's default of 16 MiB would fail the ifsbin
        // reply.
        ws.read_message_max(std::size_t(256) << 20);
        ws.text(true);
    }
    // Takes the next message as the reply, without matching ids. A message the server sends
    // unasked must be read beforehand, or every result lags one behind.
    std::string round_trip(const std::string& text) {
        ws.write(asio::buffer(text));
        buffer.consume(buffer.size());
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    // Declared before ws, which is constructed from it and must be destroyed first.
    asio::io_context io;
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
};

// Started on first use and shared by both benchmarks that talk to the manager, so neither times
// its start.
InProcessYvo& yvo() {
    static InProcessYvo server([] {
        quovanta::yvo::server::Config c;
        c.token = kBenchToken;
        return c;
    }());
    return server;
}

const std::string kPing = R"({"id":"1","type":"ping"})";

// Each iteration adds 2000 samples, so the three registered iterations report on 6000 round trips.
void YvoWsPing(benchmark::State& state) {
    Client c(yvo().port(), "/ws");
    c.ws.read(c.buffer);  // the init message
    Latencies l;
    for (auto _ : state) {
        for (int i = 0; i < 2000; ++i) {
            const auto t = std::chrono::steady_clock::now();
            (void)c.round_trip(kPing);
            l.add(std::chrono::steady_clock::now() - t);
        }
    }
    l.report(state);
}

// The echo sends nothing unasked, so there is no first message to read here. The reply-sized text
// travels in both directions, whereas YvoWsPing sends the shorter request.
void BareWsEcho(benchmark::State& state) {
    static BareServer echo(echo_messages);
    Client c(echo.port(), "/");
    // The same bytes as the ping's reply come back.
    const std::string reply = R"({"value":{"conn_id":"5f0c6a52-8a1e-4c1b-9e4e-2d7f3b9a1c10","message":"pong","success":true},"id":"1"})";
    Latencies l;
    for (auto _ : state) {
        for (int i = 0; i < 2000; ++i) {
            const auto t = std::chrono::steady_clock::now();
            (void)c.round_trip(reply);
            l.add(std::chrono::steady_clock::now() - t);
        }
    }
    l.report(state);
}

// The first call writes the file and later calls reuse it. Callers ask for the path before their
// loop, which keeps the writing out of the timing.
fs::path big_file() {
    static fs::path path = [] {
        auto dir = temp_dir();
        auto p = dir / "big.bin";
        std::ofstream out(p, std::ios::binary);
        // The fixed seed gives the same bytes in every run, so reply sizes stay comparable.
        std::mt19937 rng(7);
        std::string chunk(1 << 20, '\0');
        // 16 chunks of 1 MiB; the stream closes when the lambda returns, before a reader opens the
        // file.
        for (int i = 0; i < 16; ++i) {
            for (auto& c : chunk) c = static_cast<char>(rng());
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        return p;
    }();
    return path;
}

void YvoWsIfsBin16MiB(benchmark::State& state) {
    const auto path = big_file();
    Client c(yvo().port(), "/ws");
    c.ws.read(c.buffer);
    const std::string request = R"({"id":"b","type":"ifsbin","payload":{"kind":"","path":")" + path.string() + "\"}}";
    std::size_t bytes = 0;
    for (auto _ : state) bytes = c.round_trip(request).size();
    // The size is from the last iteration, in units of a million bytes, while the memory counter
    // uses MiB.
    state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}

void ReadFile16MiB(benchmark::State& state) {
    const auto path = big_file();
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Keeps the compiler from dropping a read whose result is otherwise unused.
        benchmark::DoNotOptimize(data);
    }
}

// Real time is used because much of the work happens off the benchmark's own thread, where its CPU
// time would miss it.
BENCHMARK(YvoWsPing)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareWsEcho)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadFile16MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
// The peak covers the process's whole life, so benchmarks run earlier count towards it too.
BENCHMARK(YvoWsIfsBin16MiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
