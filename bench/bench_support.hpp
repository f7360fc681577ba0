#pragma once
// What the desktop benchmarks share: latency samples with their p50 and
// p99, the environment manager run in process, a bare server for the
// baselines, a private folder and the process's peak resident memory.

#include "desktop/src/bin/yvo-subsystem/run.hpp"
#include "desktop/src/subsystems/protocol/worker_threads.hpp"
#include "desktop/src/subsystems/yvo/server/server.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace quovanta_bench {

class Latencies {
public:
    void add(std::chrono::steady_clock::duration d) { samples_.push_back(std::chrono::duration<double, std::micro>(d).count()); }
    void merge(const Latencies& other) { samples_.insert(samples_.end(), other.samples_.begin(), other.samples_.end()); }
    double percentile(double p) {
        if (samples_.empty()) return 0;
        std::sort(samples_.begin(), samples_.end());
        const auto at = static_cast<std::size_t>(p * static_cast<double>(samples_.size() - 1));
        return samples_[at];
    }
    // p50_us and p99_us as the benchmark's counters.
    void report(benchmark::State& state) {
        state.counters["p50_us"] = percentile(0.50);
        state.counters["p99_us"] = percentile(0.99);
        state.counters["requests"] = static_cast<double>(samples_.size());
    }

private:
    std::vector<double> samples_;
};

inline std::filesystem::path temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quovanta-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// The peak resident memory of this process, in KiB (VmHWM).
inline long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return 0;
}

// The environment manager's server in this process, on a free loopback port.
class InProcessYvo {
public:
    explicit InProcessYvo(quovanta::yvo::server::Config config, unsigned threads = program_threads())
        : runtime_({.worker_threads = threads}) {
        // Warnings only ($QUOVANTA_BENCH_LOG for more): the server logs every
        // request at info.
        base::log::init("QUOVANTA_BENCH_LOG", base::log::Level::Warn);
        namespace server = quovanta::yvo::server;
        auto routes = std::make_shared<quovanta::subsystems::protocol::PendingRouteTable>();
        state_ = std::make_shared<server::ServerState>(std::move(config), routes, runtime_.executor());
        auto [tx, rx] = base::async::watch(false);
        state_->shutdown_signal.emplace(std::move(tx));
        auto [ready_tx, ready_rx] = base::async::oneshot<server::Readiness>();
        ::setenv("YVO_BIND_ADDRESS", "127.0.0.1:0", 1);
        task_ = runtime_.spawn(server::start_yvo_server(state_, std::move(rx), std::move(ready_tx)));
        auto ready = runtime_.block_on(ready_rx.recv());
        if (!ready || !std::holds_alternative<boost::asio::ip::tcp::endpoint>(*ready)) std::abort();
        port_ = std::get<boost::asio::ip::tcp::endpoint>(*ready).port();
    }
    ~InProcessYvo() {
        quovanta::yvo::server::request_shutdown(*state_);
        (void)runtime_.block_on(task_.join());
        runtime_.shutdown();
    }
    // The program's runtime size ($YVO_WORKER_THREADS, as the program reads it).
    static unsigned program_threads() {
        return quovanta::subsystems::protocol::worker_threads_from_environment(quovanta::yvo_subsystem::kWorkerVariable);
    }
    unsigned short port() const { return port_; }
    quovanta::yvo::server::ServerState& state() { return *state_; }
    base::async::Runtime& runtime() { return runtime_; }

private:
    base::async::Runtime runtime_;
    std::shared_ptr<quovanta::yvo::server::ServerState> state_;
    base::async::JoinHandle<base::Result<void>> task_;
    unsigned short port_ = 0;
};

// A bare server on a free loopback port, for the baselines: each accepted
// connection is served by `serve` on a strand of its own, on a runtime of
// two threads.
class BareServer {
public:
    using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
    explicit BareServer(Serve serve) : serve_(std::move(serve)), runtime_({.worker_threads = 2}), acceptor_(runtime_.context()) {
        namespace asio = boost::asio;
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen(128);
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(runtime_.context(), accept(), asio::detached);
    }
    ~BareServer() {
        boost::asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
        runtime_.shutdown();
    }
    unsigned short port() const { return port_; }

private:
    boost::asio::awaitable<void> accept() {
        namespace asio = boost::asio;
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(runtime_.context()), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(socket.get_executor(), serve_(std::move(socket)), asio::detached);
        }
    }
    Serve serve_;
    base::async::Runtime runtime_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
};

}  // namespace quovanta_bench
