// A native launch start-up against host-sim, step by step, as the launch
// runs them: the metadata session, the program information (PGMI0100), the
// interface discovery (RPII0100 and the entry PCML), the typed CALL check,
// the debugger hub with its authentication, the handover and the persistent
// channel, the one start request with its Started receipt, and the started
// job's information (JOBI0400). Each step's milliseconds per launch are a
// counter; host-sim's CPU beside them. The program has one 4-byte integer
// parameter, so every step runs.

#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/interface/discovery.hpp"
#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"
#include "zoredidaruv/src/debugger/dap/native/credentials.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/custody.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/exchanges.hpp"
#include "zoredidaruv/src/debugger/dap/native/startup.hpp"
#include "zoredidaruv/src/debugger/dap/native/target_descriptor.hpp"
#include "zoredidaruv/src/debugger/hub.hpp"
#include "zoredidaruv/src/debugger/metadata/debugger_metadata.hpp"
#include "zoredidaruv/src/debugger/server/channel.hpp"

#include "bench/bench_run.hpp"
#include "bench/hostsim_cpu.hpp"
#include "host-sim/testing/host_sim.hpp"

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

namespace dbg = zoredidaruv::debugger;
namespace native = dbg::dap::native;
namespace ch = dbg::server::channel;
using Steady = std::chrono::steady_clock;

// The library, program and single 4-byte integer must agree with counter_launch and with the
// literals in launch_once. The backslashes before the quotes in the PCML belong to JSON: the raw
// string passes them through and the JSON parser removes them.
constexpr const char* kModel = R"JSON({
  "libraries": [{"name": "DBGLIB"}],
  "programs": [
    {"library": "DBGLIB", "name": "COUNTER", "attribute": "RPGLE", "minParameters": 1, "maxParameters": 1,
     "modules": [{"name": "COUNTER",
       "pcml": "<pcml version=\"6.0\"><program name=\"COUNTER\" path=\"/QSYS.LIB/DBGLIB.LIB/COUNTER.PGM\"><data name=\"PCOUNT\" type=\"int\" length=\"4\" precision=\"31\" usage=\"input\"/></program></pcml>",
       "views": [{"id": "COUNTER.SRC", "kind": "SOURCE", "main": true, "lines": ["start", "end"]}],
       "procedures": [{"name": "COUNTER", "parameters": ["PCOUNT"], "variables": [{"name": "PCOUNT", "type": "INT4"}],
         "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]}]
})JSON";

// Describes nothing; a launch only needs it bound and told of commands.
class BenchProvider final : public dbg::metadata::MetadataProvider {
public:
    // Being a coroutine, it hands over the error when awaited, not when called.
    base::async::Awaitable<dbg::Result<dbg::metadata::ObjectDescription>> describe_object(
        dbg::metadata::MetadataSession&, std::string, std::string, std::string) override {
        co_return std::unexpected(dbg::unsupported_error("not described"));
    }
    base::async::Awaitable<dbg::Result<dbg::metadata::SourceFileMetadata>> describe_source_file(
        dbg::metadata::MetadataSession&, std::string, std::string) override {
        co_return std::unexpected(dbg::unsupported_error("not described"));
    }
    // Reports success because this provider keeps nothing that a command could make stale.
    dbg::Result<void> invalidate_after_command(dbg::metadata::MetadataSession&) override { return {}; }
};
class BenchFactory final : public dbg::metadata::MetadataProviderFactory {
public:
    // Makes a new provider for each binding and ignores the session, as the provider has no state
    // tied to one.
    dbg::Result<std::unique_ptr<dbg::metadata::MetadataProvider>> bind(const dbg::metadata::MetadataSession&) override {
        return std::make_unique<BenchProvider>();
    }
};

// The position of a name is the step number launch_once passes to Timer::lap, so a new or moved
// step must change both places.
constexpr std::array<const char*, 8> kSteps = {"metadata_ms", "program_ms", "discovery_ms", "call_check_ms",
                                               "hub_ms",      "handover_ms", "started_ms",  "job_read_ms"};

// Adds up the time of each step over all launches of one benchmark run. The launches run one after
// another, so it needs no lock.
struct Timer {
    std::array<double, kSteps.size()> ms{};
    Steady::time_point mark = Steady::now();
    // Charges the time since the last mark to the given step, then moves the mark to the same
    // instant, so no time falls between steps. With laps at 3 ms and 5 ms after the mark, step 0
    // gets 3 and step 1 gets 2. The step must be below kSteps.size().
    void lap(std::size_t step) {
        const auto now = Steady::now();
        ms[step] += std::chrono::duration<double, std::milli>(now - mark).count();
        mark = now;
    }
};

// COUNTER with its one argument, 5, as a launch request gives it.
dbg::dap::arguments::LaunchArguments counter_launch() {
    // The argument travels as the text "5" with its type and length beside it; it is the same
    // value that the CALL check writes as X'00000005'.
    auto launch = dbg::dap::arguments::parse_launch_arguments(
        boost::json::parse(R"({"seq":1,"type":"request","command":"launch","arguments":{"zezuz":{"contractVersion":1,)"
                           R"("stopOnEntry":true,"program":{"library":"DBGLIB","name":"COUNTER","kind":"PGM"},)"
                           R"("parameters":{"mode":"manual","definitions":[{"position":1,"passing":"reference",)"
                           R"("usage":"input","type":"int32","byteLength":4,"scale":0}],)"
                           R"("values":[{"position":1,"value":"5"}]}}}})")
            .as_object());
    if (!launch) {
        std::fprintf(stderr, "launch: %s\n", launch.error().display().c_str());
        std::abort();
    }
    return std::move(*launch);
}

template <class T>
T checked(dbg::Result<T> result, const char* step) {
    // A failed step ends the process with its name and error, since the launch coroutine has no
    // benchmark state through which it could skip.
    if (!result) {
        std::fprintf(stderr, "%s: %s\n", step, result.error().display().c_str());
        std::abort();
    }
    // A Result<void> has no value to move out, so that case must not compile the return.
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// One launch up to the started job's information; the channel and the
// metadata session are closed afterwards, outside the timed steps.
base::async::Awaitable<void> launch_once(const dbg::DebuggerConnectionSettings& settings, base::async::Executor ex,
                                         base::async::Clock& clock, Timer& timer) {
    // One cancel signal serves the hub connection, the handover and the start request. The sender
    // stays in scope for the whole launch and is not used to cancel.
    auto [cancel_sender, cancel] = dbg::cancellation_signal();
    // Restarts the clock for every launch; otherwise the closing work of the previous one would be
    // charged to the metadata step.
    timer.mark = Steady::now();
    auto connecting_session = dbg::metadata::connect_metadata_session(settings.connection, settings.command_port);
    auto session = checked(co_await std::move(connecting_session), "metadata");
    // The descriptor takes over the session, so later steps reach it through the descriptor, which
    // must live until the session is closed at the end.
    auto descriptor = native::new_target_descriptor(std::move(session), "DBGLIB", "COUNTER", 0);
    checked(native::normalize_target_names(descriptor, settings.metadata_provider), "names");
    timer.lap(0);
    auto inspecting = dbg::metadata::debugger_metadata::inspect_program_metadata(
        *descriptor.session, "DBGLIB", "COUNTER", 1024,
        dbg::metadata::debugger_metadata::ProgramMetadataFormat::ProgramInformation);
    auto pgmi = checked(co_await std::move(inspecting), "program");
    timer.lap(1);
    // Building the interface counts towards discovery. It is moved into the discovery below, while
    // the program information is passed on again beside it.
    auto launch = checked(dbg::dap::interface::build_launch_interface(pgmi, 37, "DBGLIB", "COUNTER"), "interface");
    auto discovering =
        dbg::dap::interface::discovery::discover_program(std::move(launch), pgmi, "DBGLIB", "COUNTER", descriptor,
                                                         settings, clock);
    (void)checked(co_await std::move(discovering), "discovery");
    timer.lap(2);
    // The literal is the value 5 as four bytes, matching the one 4-byte integer parameter of
    // COUNTER.
    auto checking = native::preparation::check_typed_call(descriptor, "DBGLIB", "COUNTER", "X'00000005'", clock);
    checked(co_await std::move(checking), "call check");
    timer.lap(3);
    const std::string host = *settings.connection.host;
    auto credentials = checked(native::debugger_credentials(settings.connection), "credentials");
    const dbg::hub::ExchangeLimits limits{1024 * 1024, dbg::seconds(15)};
    auto endpoint = checked(dbg::hub::new_hub_endpoint(host, settings.hub_port), "endpoint");
    // Only the endpoint is moved; the credentials, limits and cancel signal are needed again for
    // the handover.
    dbg::hub::HubConnectRequest hub_request{credentials, limits, std::move(endpoint), cancel};
    auto connecting = dbg::hub::connect_hub(std::move(hub_request), clock);
    auto hub = co_await std::move(connecting);
    // The hub's error type wraps the common error, so the inner one is put into a Result<void> to
    // go through the same report and abort.
    if (!hub) checked(dbg::Result<void>(std::unexpected(hub.error().error)), "hub");
    timer.lap(4);
    // The hub connection is given up to the handover; from here on the launch talks to the server
    // it returns.
    dbg::hub::HandoverRequest handover{std::move(*hub), credentials, limits, cancel};
    auto handing = dbg::hub::hand_over(std::move(handover), clock);
    auto server = checked(co_await std::move(handing), "handover");
    auto channel = checked(ch::open_persistent_channel(ex, std::move(server), ch::make_channel_state(), clock), "channel");
    timer.lap(5);
    // The launch request is parsed here as well, so that small cost is part of started_ms.
    auto body = checked(native::startup::prepare_discovered_arguments(counter_launch()), "body");
    // Each awaitable built apart from its co_await (GCC 12 destroys
    // temporaries there twice).
    ch::NativeCommand start{ch::CommandKind::Start, native::startup::kStartRequest, std::move(body)};
    auto sending = ch::round_trip(channel, std::move(start), cancel);
    checked(co_await std::move(sending), "start");
    // The start request must have had its reply before this waits for the event that reports the
    // started job.
    auto watching = ch::watch_controller(channel);
    auto started = checked(co_await std::move(watching), "started");
    timer.lap(6);
    // std::get throws if the controller delivered any other kind of event, so a launch that did
    // not start cannot pass for one that did.
    const auto job = std::get<dbg::protocol::StartedEvent>(started).job;
    // The job is read through the descriptor's metadata session, not the debug channel, so both
    // are still open at this point.
    auto reading = native::preparation::read_target_job(descriptor, job, clock);
    auto receiver = checked(co_await std::move(reading), "job read");
    (void)checked(native::startup::read_target_job_receiver(receiver, job, 37), "receiver");
    timer.lap(7);
    // Closing comes after the last lap and so enters no counter, but it still runs within the
    // iteration: the benchmark's own time per launch is larger than the sum of the steps.
    auto stopping = ch::signal_shutdown(channel);
    co_await std::move(stopping);
    auto closing = native::preparation::close_metadata_session(descriptor, clock);
    (void)co_await std::move(closing);
}

void LaunchStartup(benchmark::State& state) {
    hostsim::testing::Options options;
    options.tls = hostsim::testing::TlsIdentity::None;
    options.extra = boost::json::parse(kModel).as_object();
    // Each call of this function starts its own host-sim, and the library may call it several
    // times while it settles the iteration count. Start and sign-on stay outside the loop.
    auto sim = hostsim::testing::HostSim::start(std::move(options));
    if (!sim) {
        state.SkipWithError(sim.error().c_str());
        return;
    }
    auto context = bench_support::sign_on(bench_support::io(), **sim);
    if (!context) {
        state.SkipWithError(context.error().display().c_str());
        return;
    }
    // Up to here a failure skips the benchmark; from here on it aborts through checked.
    auto settings = checked(dbg::build_settings(*context, (*sim)->port("command"), (*sim)->port("debughub")), "settings");
    settings.native_execution = true;
    settings.metadata_provider = std::make_shared<BenchFactory>();
    base::async::Runtime runtime({.worker_threads = 2});
    auto& clock = base::async::steady_clock();
    Timer timer;
    const bench::HostSimCpu cpu(**sim);
    // The coroutine holds references to settings, clock and timer. They stay valid because
    // block_on returns only when the launch is done.
    for (auto _ : state) runtime.block_on(launch_once(settings, runtime.executor(), clock, timer));
    // The timer holds totals, and kAvgIterations divides them by the number of launches: 50 ms
    // over 10 launches is shown as 5.
    for (std::size_t i = 0; i < kSteps.size(); ++i)
        state.counters[kSteps[i]] = benchmark::Counter(timer.ms[i], benchmark::Counter::kAvgIterations);
    cpu.report(state);
}
// Wall time decides the iteration count, because a launch spends much of its time waiting, which
// the calling thread's CPU time would leave out.
BENCHMARK(LaunchStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
