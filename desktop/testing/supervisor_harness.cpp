// supervisor-harness: does with the subsystem supervisor what the desktop
// shell will do, for tests and for trying the subsystems by hand (not a
// user program, not installed).
//
//   supervisor-harness --resource-dir DIR [--restarts N] [--restart-delay MS]
//                      [--output-share BYTES]
//
// It discovers the packages (DIR/resources/subsystems, then the user's
// $XDG_DATA_HOME/Quovanta/subsystems), makes the run's access token (written
// to the per-user runtime directory, given to every subsystem as
// YVO_ACCESS_TOKEN), starts them all and prints every lifecycle event as one
// JSON line on standard output (written as it comes: a reader that stops
// reading holds up the supervisor's events). "stop" on standard input, its
// end, SIGINT or SIGTERM drain the subsystems that opted in (each outcome on
// standard error) and stop them all; the exit status is 0 after a clean run,
// 1 when the start or the stop failed, 2 for a bad command line. A
// subsystem that ends on its own while it runs is started again, at most N
// times (3) after a back-off from MS milliseconds (1000), doubled each time;
// a required one that keeps ending stops the run (status 1). Of each
// subsystem's standard error at most BYTES (16 MiB) a minute go on to the
// harness's own, and as much of its output lines as "subsystemOutput".

#include "desktop/src/subsystems/protocol/stream_memory.hpp"
#include "desktop/src/subsystems/yvo/server/server.hpp"
#include "desktop/src/system/subsystem/discovery.hpp"
#include "desktop/src/system/subsystem/manager.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/log/stderr_out.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

using namespace quovanta::system;
using base::async::Awaitable;

std::mutex print_mutex;

void print_line(const std::string& line) {
    std::lock_guard lock(print_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Completes when "stop" is read, standard input ends, a signal comes
// (`signals`, taken from the start on: one that came while the subsystems
// started is waiting in it), or `fire` is called.
Awaitable<void> wait_for_stop(boost::asio::signal_set& signals, base::async::OneshotReceiver<std::monostate> rx,
                              std::function<void()> fire) {
    signals.async_wait([fire](boost::system::error_code ec, int) {
        if (!ec) fire();
    });
    std::thread([fire] {
        std::string line;
        while (std::getline(std::cin, line))
            if (line == "stop" || line == "{\"event\":\"stop\"}") break;
        fire();
    }).detach();
    (void)co_await rx.recv();
    signals.cancel();
}

Awaitable<void> keep_running(SubsystemManager& manager, base::async::Mutex& lock, RestartPolicy policy,
                             std::function<void()> fire, std::shared_ptr<std::atomic<bool>> failed) {
    const auto reason = co_await keep_subsystems_running(manager, lock, policy);
    if (reason) {
        failed->store(true);
        fire();
    }
}

Awaitable<int> run(base::async::Executor executor, std::filesystem::path resource_dir, RestartPolicy policy,
                   OutputShare share) {
    // SIGINT and SIGTERM stop the run from here on: one during the start
    // once ended the harness there, without stopping the subsystems.
    boost::asio::signal_set signals(executor, SIGINT, SIGTERM);
    SubsystemManager manager([](const LifecycleEvent& e) { print_line(e.to_json()); }, executor);
    manager.output_share = share;
    auto roots = subsystem_roots(resource_dir);
    if (!roots) {
        std::fprintf(stderr, "supervisor-harness: %s\n", roots.error().c_str());
        co_return 1;
    }
    std::filesystem::path placeholder_dir = resource_dir;
    if (const char* v = std::getenv("YVO_SUBSYSTEM_RESOURCE_DIR")) placeholder_dir = v;
    if (auto found = discover_subsystems(manager, *roots, placeholder_dir); !found) {
        std::fprintf(stderr, "supervisor-harness: %s\n", found.error().c_str());
        co_return 1;
    }
    // One token per run, for the environment manager and whoever may talk
    // to it (the pages get it from the desktop, local tools from the file).
    const std::string token = quovanta::yvo::server::new_access_token();
    if (auto file = quovanta::yvo::server::write_access_token_file(token); !file)
        std::fprintf(stderr, "supervisor-harness: access token file not written: %s\n", file.error()->display().c_str());
    manager.shared_environment.emplace_back("YVO_ACCESS_TOKEN", token);

    // The start, the restarts of a child that ended, the drain and the stop
    // each under this lock.
    base::async::Mutex lock;
    {
        auto guard = co_await lock.lock();
        auto started = co_await start_subsystems(manager);
        if (!started) co_return 1;
    }
    auto [stop_tx, stop_rx] = base::async::oneshot<std::monostate>();
    auto shared = std::make_shared<base::async::OneshotSender<std::monostate>>(std::move(stop_tx));
    auto once = std::make_shared<std::once_flag>();
    std::function<void()> fire = [shared, once] { std::call_once(*once, [&] { shared->send(std::monostate{}); }); };
    // A required subsystem that keeps failing has stopped them all: the run ends.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto keeper = base::async::spawn(executor, keep_running(manager, lock, policy, fire, failed));
    co_await wait_for_stop(signals, std::move(stop_rx), fire);
    auto guard = co_await lock.lock();
    keeper.abort();
    (void)co_await keeper.join();
    if (failed->load()) co_return 1;
    for (const auto& o : co_await drain_subsystems(manager))
        std::fprintf(stderr, "supervisor-harness: drained %s: %s receipts=%llu unverified=%llu verified=%s\n", o.subsystem.c_str(),
                     o.code.c_str(), static_cast<unsigned long long>(o.receipt_count),
                     static_cast<unsigned long long>(o.unverified_count), o.verified ? "true" : "false");
    auto stopped = co_await stop_subsystems(manager);
    co_return stopped ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The routers relay streams between the children in runs of lines
    // (read chunks, gathered input writes): their buffers stay in the heap.
    quovanta::subsystems::protocol::keep_stream_buffers_in_the_heap();
    ::signal(SIGPIPE, SIG_IGN);
    base::log::init("QUOVANTA_LOG");
    std::optional<std::filesystem::path> resource_dir;
    RestartPolicy policy;
    OutputShare share;
    const char* usage =
        "usage: supervisor-harness --resource-dir DIR [--restarts N] [--restart-delay MS] [--output-share BYTES]\n";
    const auto count = [](const char* text, unsigned long most) -> std::optional<unsigned long> {
        char* end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(text, &end, 10);
        if (errno != 0 || end == text || *end != '\0' || n > most || text[0] == '-') return std::nullopt;
        return n;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--resource-dir" && i + 1 < argc) {
            resource_dir = argv[++i];
        } else if (a == "--restarts" && i + 1 < argc) {
            auto n = count(argv[++i], 100);
            if (!n) return std::fprintf(stderr, "%s", usage), 2;
            policy.attempts = static_cast<unsigned>(*n);
        } else if (a == "--output-share" && i + 1 < argc) {
            auto n = count(argv[++i], std::size_t(1) << 40);
            if (!n) return std::fprintf(stderr, "%s", usage), 2;
            share.bytes = *n;
        } else if (a == "--restart-delay" && i + 1 < argc) {
            auto n = count(argv[++i], 3'600'000);
            if (!n) return std::fprintf(stderr, "%s", usage), 2;
            policy.first_delay = std::chrono::milliseconds(*n);
        } else {
            std::fprintf(stderr, "%s", usage);
            return 2;
        }
    }
    if (!resource_dir) {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    // One thread: the supervisor's tasks mostly hand bytes from one pipe to
    // another, and every hand-over between threads costs a wake-up (with a
    // thread per core, routed messages moved at a third of the speed).
    base::async::Runtime runtime({.worker_threads = 1});
    const int status = runtime.block_on(run(runtime.executor(), std::filesystem::absolute(*resource_dir), policy, share));
    runtime.shutdown();
    base::log::flush_stderr(std::chrono::milliseconds(500));
    std::_Exit(status);
}
