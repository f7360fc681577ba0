// The environment manager's HTTP cost beside a bare Beast server: GET
// /debug/ping and POST /api/ifs (a folder listing of 16 entries) over 1 and
// 64 keep-alive connections, each connection a client thread sending one
// request after another; p50 and p99 of a request's round trip. The bare
// server answers the ping with fixed bytes and lists the folder with the
// same node reader and writer inline, from one coroutine per connection on
// the same runtime size (goal: p99 within 1.5x).

#include "bench_support.hpp"

#include "desktop/src/subsystems/yvo/server/models/models.hpp"
#include "desktop/src/subsystems/yvo/server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;
using namespace quovanta_bench;

// The bare server's connection: reads a request, answers `body(request)`,
// keeps alive.
using Answer = std::function<std::string(const bhttp::request<bhttp::string_body>&)>;
BareServer::Serve answering(Answer body) {
    return [body = std::move(body)](tcp::socket socket) -> asio::awaitable<void> {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
            res.set(bhttp::field::content_type, "application/json");
            res.body() = body(req);
            res.keep_alive(true);
            res.prepare_payload();
            auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
    };
}

// The folder listing of /api/ifs done the plain way, on the connection's
// own thread: the same node reader and JSON writer, no server around them.
std::string plain_listing(const fs::path& folder) {
    std::vector<quovanta::yvo::models::IfsTreeNode> nodes;
    for (const auto& entry : fs::directory_iterator(folder))
        if (auto node = quovanta::yvo::models::ifs_node_from_path(entry.path().string())) nodes.push_back(std::move(*node));
    return quovanta::yvo::models::ifs_nodes_to_http_json(nodes);
}

struct Request {
    bhttp::verb method;
    std::string target;
    std::string body;
};

// `connections` client threads, each on its own keep-alive connection.
Latencies drive(unsigned short port, const Request& r, int connections, int per_connection) {
    std::vector<std::thread> threads;
    std::vector<Latencies> parts(static_cast<std::size_t>(connections));
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            asio::io_context io;
            beast::tcp_stream stream(io);
            stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            beast::flat_buffer buffer;
            bhttp::request<bhttp::string_body> req{r.method, r.target, 11};
            req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
            req.set(bhttp::field::authorization, "Bearer " + std::string(64, 'b'));
            if (!r.body.empty()) {
                req.set(bhttp::field::content_type, "application/json");
                req.body() = r.body;
            }
            req.keep_alive(true);
            req.prepare_payload();
            for (int i = 0; i < per_connection; ++i) {
                const auto start = std::chrono::steady_clock::now();
                bhttp::write(stream, req);
                bhttp::response<bhttp::string_body> res;
                bhttp::read(stream, buffer, res);
                parts[static_cast<std::size_t>(c)].add(std::chrono::steady_clock::now() - start);
                if (res.result_int() != 200) std::abort();
            }
        });
    }
    for (auto& t : threads) t.join();
    Latencies all;
    for (auto& p : parts) all.merge(p);
    return all;
}

struct Fixture {
    Fixture() {
        dir = temp_dir();
        for (int i = 0; i < 16; ++i) std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << "x";
        quovanta::yvo::server::Config config;
        config.token = std::string(64, 'b');
        yvo = std::make_unique<InProcessYvo>(std::move(config));
    }
    ~Fixture() { fs::remove_all(dir); }
    fs::path dir;
    std::unique_ptr<InProcessYvo> yvo;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

Request ping_request() { return {bhttp::verb::get, "/debug/ping", ""}; }
Request ifs_request() { return {bhttp::verb::post, "/api/ifs", R"({"kind":"folder","path":")" + fixture().dir.string() + "\"}"}; }

void run_case(benchmark::State& state, unsigned short port, const Request& r) {
    const int connections = static_cast<int>(state.range(0));
    const int per = connections == 1 ? 2000 : 100;
    Latencies total;
    for (auto _ : state) total.merge(drive(port, r, connections, per));
    total.report(state);
}

void YvoPing(benchmark::State& state) { run_case(state, fixture().yvo->port(), ping_request()); }
void BarePing(benchmark::State& state) {
    static BareServer bare(answering([](const auto&) { return std::string(R"({"ok":true,"pid":12345})"); }));
    run_case(state, bare.port(), ping_request());
}
void YvoIfsFolder(benchmark::State& state) { run_case(state, fixture().yvo->port(), ifs_request()); }
void BareIfsFolder(benchmark::State& state) {
    static BareServer bare(answering([](const auto&) { return plain_listing(fixture().dir); }));
    run_case(state, bare.port(), ifs_request());
}

BENCHMARK(YvoPing)->Arg(1)->Arg(64)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BarePing)->Arg(1)->Arg(64)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(YvoIfsFolder)->Arg(1)->Arg(64)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareIfsFolder)->Arg(1)->Arg(64)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
