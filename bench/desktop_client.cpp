// The desktop client's start, each beside what the same signal costs
// without the client:
//  - from starting quovanta_client to its splash page loaded (the web
//    process started, the page served from the packed table and laid out);
//  - from the ready request (GET /api/ready) to the main window shown, the
//    client waiting on /ready; beside a bare WebSocket waiter on /ready
//    that hears "on_ready" for the same request (the environment manager's
//    own share).
// The client runs on an X server of the benchmark's own (Xvfb, with a
// session bus), against the environment manager in this process; its test
// hooks tell when each step is done. Each case starts the client anew.

#include "bench_programs.hpp"
#include "bench_support.hpp"

#include <boost/beast/websocket.hpp>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quovanta_bench;

const std::string kBenchToken(64, 'c');

InProcessYvo& yvo() {
    static InProcessYvo server([] {
        quovanta::yvo::server::Config c;
        c.token = kBenchToken;
        return c;
    }());
    return server;
}

// The display, the session bus and the client's folders, for the whole run.
struct Desktop {
    Desktop()
        : xvfb("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}),
          bus("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}),
          home(temp_dir()) {
        display = ":" + xvfb.lines->next().value_or("");
        bus_address = bus.lines->next().value_or("");
        fs::create_directories(home / "run/voduzo");
        fs::permissions(home / "run", fs::perms::owner_all);
        fs::permissions(home / "run/voduzo", fs::perms::owner_all);
        const fs::path token = home / "run/voduzo/yvo-access-token";
        std::ofstream(token) << kBenchToken << "\n";
        fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
    }
    ~Desktop() {
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
    Program xvfb, bus;
    fs::path home;
    std::string display, bus_address;
};

Desktop& desktop() {
    static Desktop d;
    return d;
}

// The client, sent to the environment manager's own ping page (an address
// it knows: its allowed origin).
std::unique_ptr<Program> start_client() {
    const std::string base = "http://127.0.0.1:" + std::to_string(yvo().port());
    Desktop& d = desktop();
    return std::make_unique<Program>(CLIENT_BINARY, std::vector<std::string>{"-s", base + "/debug/ping", "-t", "Bench"},
                                     std::vector<std::pair<std::string, std::string>>{
                                         {"DISPLAY", d.display},
                                         {"DBUS_SESSION_BUS_ADDRESS", d.bus_address},
                                         {"GDK_BACKEND", "x11"},
                                         {"NO_AT_BRIDGE", "1"},
                                         {"XDG_RUNTIME_DIR", (d.home / "run").string()},
                                         {"XDG_DATA_HOME", (d.home / "data").string()},
                                         {"YVO_BIND_ADDRESS", "127.0.0.1:" + std::to_string(yvo().port())},
                                         {"YVO_ALLOWED_ORIGINS", base},
                                         {"QUOVANTA_CLIENT_TEST_HOOKS", "1"}});
}

void close_client(Program& client) {
    client.send("close main\n");
    (void)client.wait();
}

// The ready request, as the host's page makes it.
void request_ready() {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), yvo().port()));
    beast::http::request<beast::http::empty_body> request(beast::http::verb::get, "/api/ready", 11);
    request.set(beast::http::field::host, "127.0.0.1:" + std::to_string(yvo().port()));
    request.set(beast::http::field::authorization, "Bearer " + kBenchToken);
    beast::http::write(stream, request);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    beast::http::read(stream, buffer, response);
}

void ClientStartToSplash(benchmark::State& state) {
    (void)yvo();
    (void)desktop();
    for (auto _ : state) {
        const auto start = Clock::now();
        auto client = start_client();
        if (!client->until("\"splash-loaded\"")) state.SkipWithError("the client showed no splash");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        close_client(*client);
    }
}

void ReadyToMainWindowShown(benchmark::State& state) {
    for (auto _ : state) {
        auto client = start_client();
        if (!client->until("\"ready-waiting\"")) state.SkipWithError("the client did not wait");
        const auto start = Clock::now();
        request_ready();
        if (!client->until("\"main-shown\"")) state.SkipWithError("the main window was not shown");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        close_client(*client);
    }
}

void BareReadyWaiter(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), yvo().port()));
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
            r.set(beast::http::field::sec_websocket_protocol, "quovanta, quovanta.token." + kBenchToken);
        }));
        ws.handshake("127.0.0.1:" + std::to_string(yvo().port()), "/ready");
        const auto start = Clock::now();
        request_ready();
        beast::flat_buffer buffer;
        ws.read(buffer);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (beast::buffers_to_string(buffer.data()) != "on_ready") state.SkipWithError("no on_ready");
    }
}

}  // namespace

BENCHMARK(ClientStartToSplash)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(ReadyToMainWindowShown)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BareReadyWaiter)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
BENCHMARK_MAIN();
