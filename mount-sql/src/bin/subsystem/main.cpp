// plovern: the mount-SQL broker, a subsystem program of the desktop
// application. Standard output carries its event lines, standard input the
// supervisor's control lines; standard error only the parser's messages,
// fatal error texts and the failure line.

#include "base/async/runtime.hpp"
#include "base/open_files.hpp"
#include "mount-sql/src/bin/subsystem/options.hpp"
#include "mount-sql/src/native/backend.hpp"
#include "mount-sql/src/runtime/lifecycle/claim.hpp"
#include "mount-sql/src/runtime/lifecycle/lifecycle.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <variant>

namespace mount_sql::bin::subsystem {

int main(int argc, char** argv) {
    auto parsed = parse_options(argc, argv);
    if (auto* early = std::get_if<EarlyExit>(&parsed)) {
        std::fputs(early->text.c_str(), early->status == 0 ? stdout : stderr);
        return early->status;
    }
    auto options = std::get<Options>(std::move(parsed));
    // A supervisor that goes away must not kill the broker with SIGPIPE: the
    // failed write is reported and handled as such.
    std::signal(SIGPIPE, SIG_IGN);
    // Every client holds descriptors (its socket, its mount's channel): all
    // the system allows, so that a burst of clients meets the hard limit,
    // not the usual soft one. A refusal leaves the limit as it was.
    (void)base::raise_open_file_limit();
    // Discovery takes its mounts from the mount table; the directory names
    // where their sockets are looked for.
    std::unique_ptr<base::async::Runtime> runtime;
    try {
        // Two threads: the broker's work is waiting on pipes, and a thread
        // per core only added hand-offs between threads to every message (a
        // long request took half again the CPU time).
        runtime = std::make_unique<base::async::Runtime>(base::async::Runtime::Options{.worker_threads = 2});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Broker runtime: %s\n", e.what());
        return 101;
    }
    native::NativeBackend backend(options.mount_directory, {});
    // SIGTERM and SIGINT stop the broker as a stop line does: sessions
    // drained, broker.json and the socket withdrawn, status 0.
    auto lifecycle = runtime::lifecycle::run(options.runtime_dir, &backend,
                                             runtime::lifecycle::LifecycleIo{.stop_signals = {SIGTERM, SIGINT}});
    auto result = runtime->block_on(std::move(lifecycle));
    runtime.reset();
    if (!result) {
        if (const auto* fatal = result.error()->as<runtime::lifecycle::FatalError>()) {
            std::fprintf(stderr, "%s\n", fatal->display().c_str());
            return 101;
        }
        // A refused claim says which folder and why before the failure line.
        if (const auto* refused = result.error()->as<runtime::lifecycle::ClaimRefusal>())
            std::fprintf(stderr, "%s\n", refused->display().c_str());
        std::fputs("Mount SQL subsystem failed; inspect local permissions and lifecycle state. No SQL was retried.\n",
                   stderr);
        return 1;
    }
    return 0;
}

}  // namespace mount_sql::bin::subsystem

int main(int argc, char** argv) { return mount_sql::bin::subsystem::main(argc, argv); }
