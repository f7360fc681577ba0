// Opening a database session against host-sim on loopback: seed exchange,
// start server and server attributes (plain, then with the structured
// attributes), and the open followed by the environment set-up (library
// list, current library and schema set, read back and verified). The counter
// "round_trips" is the requests one open costs; host-sim's own CPU time per
// open is "hostsim_cpu".

#include "DEVORO/database/src/sql/environment/environment.hpp"
#include "DEVORO/database/src/sql/exchange/session.hpp"

#include "bench/hostsim_cpu.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

namespace {

namespace asio = boost::asio;
using devoro::sql::SqlConnectRequest;

void OpenSession(benchmark::State& state, bool environment) {
    const bool structured = state.range(0) != 0;
    hostsim::testing::Options options;
    options.tls = hostsim::testing::TlsIdentity::None;
    options.extra["logLevel"] = "info";
    options.extra["libraries"] = boost::json::array{boost::json::object{{"name", "APP"}, {"text", "Application"}}};
    auto sim = hostsim::testing::HostSim::start(options);
    if (!sim) {
        state.SkipWithError(sim.error().c_str());
        return;
    }
    auto signon = std::make_shared<zezuz::connection::SignOnState>();
    signon->user_profile = "TESTUSER";
    signon->password = base::SecureString(std::string_view("Secret1"));
    signon->password_level = static_cast<std::uint8_t>(options.password_level);
    const zezuz::SignedOnContext context{std::make_shared<const std::string>("localhost"), signon, nullptr};

    const devoro::sql::environment::SqlEnvironmentSettings settings{
        .current_library = "APP", .library_list = std::vector<std::string>{"APP"}, .default_schema = "APP"};
    asio::io_context io;
    const bench::HostSimCpu cpu(**sim);
    std::uint32_t requests = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) {
                // Built before the co_await: g++ 12 frees a temporary request in the awaited call twice.
                SqlConnectRequest request{.host = "127.0.0.1",
                                          .port = (*sim)->port("database"),
                                          .timeout = std::chrono::seconds(20),
                                          .target = {.server_name = "localhost"},
                                          .context = context,
                                          .structured_metadata = structured};
                auto session = co_await devoro::sql::connect_session(std::move(request));
                if (!session) {
                    state.SkipWithError(session.error().display().c_str());
                    break;
                }
                if (environment) {
                    auto snapshot = co_await devoro::sql::environment::apply_environment(*session, settings);
                    if (!snapshot) {
                        state.SkipWithError(snapshot.error().display().c_str());
                        break;
                    }
                }
                // Seed exchange and start server, then one request per correlation id.
                requests = 2 + session->correlation_id;
            }
        },
        asio::detached);
    io.run();
    state.counters["round_trips"] = requests;
    cpu.report(state);
}
BENCHMARK_CAPTURE(OpenSession, plain, false)->Arg(0)->Arg(1)->ArgName("structured")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OpenSession, environment, true)->Arg(0)->ArgName("structured")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
