#pragma once
// A debug client on the debug pipe for the debugger's benchmarks: host-sim
// with a program model, and one connection served as the mount serves it
// (a socket pair in place of the pipe, the real DAP session and native
// session run), driven with Content-Length frames.

#include "bench/bench_run.hpp"
#include "bench/dap_frames.hpp"

#include "mount/src/debug_pipe/connection.hpp"
#include "mount/src/debug_pipe/debugger_session.hpp"
#include "mount/src/debug_pipe/registry.hpp"
#include "mount/src/debug_pipe/service.hpp"

#include "zoredidaruv/src/debugger/dap/native/session_run.hpp"

#include "base/async/runtime.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/json/parse.hpp>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace bench {

namespace dp = voduzo::debug_pipe;
namespace json = boost::json;

// The runtime the mount gives its debug pipes; QV_BENCH_IDLE_SPIN_US sets
// another idle look (0: none) and QV_BENCH_ANSWER_SPIN_US another look for
// the host's answers (0: the idle look) to compare them in one build.
inline base::async::Runtime::Options debug_runtime_options() {
    base::async::Runtime::Options options{.worker_threads = dp::kDebugWorkerThreads,
                                          .idle_spin = dp::kDebugIdleSpin,
                                          .answer_spin = dp::kDebugAnswerSpin};
    if (const char* given = std::getenv("QV_BENCH_IDLE_SPIN_US"))
        options.idle_spin = std::chrono::microseconds(std::strtol(given, nullptr, 10));
    if (const char* given = std::getenv("QV_BENCH_ANSWER_SPIN_US"))
        options.answer_spin = std::chrono::microseconds(std::strtol(given, nullptr, 10));
    return options;
}

struct DebugHost {
    std::unique_ptr<hostsim::testing::HostSim> sim;
    std::optional<zezuz::SignedOnContext> context;
    std::string error;
};

// host-sim with the debugger's program model `model` (JSON text), and the
// test user signed on.
inline DebugHost start_debug_host(const char* model) {
    DebugHost out;
    auto sim = hostsim::testing::HostSim::start(
        {.tls = hostsim::testing::TlsIdentity::None, .extra = json::parse(model).as_object()});
    if (!sim) {
        out.error = sim.error();
        return out;
    }
    out.sim = std::move(*sim);
    auto context = bench_support::sign_on(bench_support::io(), *out.sim);
    if (!context) out.error = context.error().display();
    else out.context = std::move(*context);
    return out;
}

// One client connection of the debug pipe, served as the mount serves it,
// past its greeting and debugReady.
class PipeClient {
public:
    PipeClient(base::async::Runtime& runtime, const DebugHost& host) {
        dp::framing::PipeHandle::Socket served(runtime.executor()), client(runtime.executor());
        boost::asio::local::connect_pair(served, client);
        fd_ = client.release();
        const auto greeting = dp::announce(1, std::string(32, 'A'), 1);
        auto environment = std::make_shared<dp::DebugEnvironment>();
        environment->start_session =
            dp::debugger_session_starter(runtime.executor(), base::async::steady_clock(),
                                         zoredidaruv::debugger::dap::native::owner::native_session_services());
        auto [stop, watching] = base::async::watch<bool>(false);
        stop_ = std::move(stop);
        dp::ConnectionInput input{.pipe = std::make_shared<dp::framing::PipeHandle>(std::move(served)),
                                  .settings = {.connection = *host.context,
                                               .command_port = host.sim->port("command"),
                                               .file_port = host.sim->port("file"),
                                               .debugger_hub_port = host.sim->port("debughub")},
                                  .greeting = greeting,
                                  .mount_stop = watching,
                                  .registry = dp::registry::new_registry()};
        task_ = runtime.spawn(dp::serve_connection(std::move(input), std::move(environment)));
        runtime_ = &runtime;
        ready_ = bench::send_all(
                     fd_, bench::frame(R"({"version":2,"zizirUr":"00000001","instanceId":")" + std::string(32, 'A') +
                                       R"(","mode":"native","retainedStatusVersion":1})")) &&
                 next().contains("session");
    }
    ~PipeClient() {
        ::close(fd_);
        (void)runtime_->block_on(task_.join());
    }
    bool ready() const { return ready_; }

    bool send(std::string_view command, const std::string& arguments = "{}") {
        const std::string body = R"({"seq":)" + std::to_string(++seq_) + R"(,"type":"request","command":")" +
                                 std::string(command) + R"(","arguments":)" + arguments + "}";
        last_request_ = body.size();
        return bench::send_all(fd_, bench::frame(body));
    }
    // The next message; an empty object when the connection ended.
    json::object next() {
        std::string body;
        if (!bench::read_frame(fd_, pending_, body)) return {};
        sizes_.push_back(body.size());
        auto value = json::parse(body);
        if (!value.is_object()) return {};
        return std::move(value.as_object());
    }
    // Messages until one with this event or command; none at the end.
    std::optional<json::object> until(std::string_view name) {
        for (;;) {
            auto message = next();
            if (message.empty()) return std::nullopt;
            const auto* event = message.if_contains("event");
            const auto* command = message.if_contains("command");
            if ((event && event->as_string() == name) || (command && command->as_string() == name)) return message;
        }
    }
    // Frames until the answer to the request sent last, taken without
    // parsing it: true when it is that request's success response. The
    // session writes compact JSON with its keys in order, so a success
    // response ends `"command":"<name>","request_seq":<n>,"seq":<m>,
    // "success":true,"type":"response"}` (the body comes first); events
    // before it are passed over. `body` keeps the answer's text.
    bool answered(std::string_view command, std::string& body) {
        const std::string asked = R"("command":")" + std::string(command) + R"(","request_seq":)" +
                                  std::to_string(seq_) + R"(,"seq":)";
        for (;;) {
            if (!bench::read_frame(fd_, pending_, body)) return false;
            sizes_.push_back(body.size());
            if (body.ends_with(R"(,"type":"event"})")) continue;
            const auto at = body.rfind(asked);
            return at != std::string::npos && body.ends_with(R"(,"success":true,"type":"response"})") &&
                   body.find(R"(,"success":)", at) == body.size() - 34;
        }
    }
    // Initialize, launch, configure: stopped at entry; the thread.
    std::optional<std::int64_t> launch(std::string_view program) {
        // The benchmarks read arrays in pages, which a client announces.
        if (!send("initialize", R"({"adapterID":"bench","supportsVariablePaging":true})") || !until("initialize"))
            return std::nullopt;
        if (!send("launch", R"({"zezuz":{"contractVersion":1,"stopOnEntry":true,"parameters":{"mode":"confirmedNone"},)"
                            R"("program":{"library":"DBGLIB","name":")" +
                                std::string(program) + R"(","kind":"PGM"}}})") ||
            !until("initialized"))
            return std::nullopt;
        if (!send("configurationDone")) return std::nullopt;
        for (;;) {
            auto message = next();
            if (message.empty()) return std::nullopt;
            if (message.contains("event") && message.at("event") == "stopped")
                return message.at("body").at("threadId").to_number<std::int64_t>();
        }
    }
    // Its answer is the cleanup receipt.
    void disconnect() {
        if (send("disconnect")) (void)until("disconnect");
    }
    std::vector<std::size_t>& sizes() { return sizes_; }
    std::size_t last_request() const { return last_request_; }

private:
    base::async::Runtime* runtime_ = nullptr;
    int fd_ = -1;
    std::string pending_;
    int seq_ = 0;
    bool ready_ = false;
    std::size_t last_request_ = 0;
    std::vector<std::size_t> sizes_;
    base::async::WatchSender<bool> stop_;
    base::async::JoinHandle<base::Result<void>> task_;
};

// The whole process's CPU time and voluntary context switches (each a
// thread that went to sleep waiting for work: roughly one per wake-up) over
// a loop, per iteration, as "process_cpu" and "switches": steadier than wall
// time on a loaded machine.
class ProcessUsage {
public:
    ProcessUsage() { ::getrusage(RUSAGE_SELF, &start_); }
    void report(benchmark::State& state) const {
        rusage now{};
        ::getrusage(RUSAGE_SELF, &now);
        const auto micros = [](const rusage& u) {
            return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
        };
        state.counters["process_cpu"] =
            benchmark::Counter((micros(now) - micros(start_)) * 1e-6, benchmark::Counter::kAvgIterations);
        state.counters["switches"] = benchmark::Counter(static_cast<double>(now.ru_nvcsw - start_.ru_nvcsw),
                                                        benchmark::Counter::kAvgIterations);
    }

private:
    rusage start_{};
};

inline void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

}  // namespace bench
