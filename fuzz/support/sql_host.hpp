#pragma once
// The simulated host the SQL fuzz targets run statements in: one library DEMO
// with a source file, an in-memory state, and one job with its QTEMP, made
// once per process. Also the watch that ends a statement after a bounded
// amount of work (a query may run forever).

#include "host-sim/src/net/host.hpp"
#include "host-sim/src/state/seed.hpp"
#include "host-sim/src/state/statement_memory.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace fuzz {

struct BoundedWork : hostsim::state::StatementWatch {
    int checks = 0;
    bool stop() override { return ++checks > 2000; }
};

struct SqlHost {
    boost::asio::io_context io;
    std::unique_ptr<hostsim::Host> host;
    std::shared_ptr<hostsim::state::Job> job;
};

// The host with a job started for `server` (empty: the default), its system
// and user library lists as given and DEMO its current library. Never freed:
// it lives as long as the fuzzing process.
inline SqlHost* make_sql_host(const std::string& server, std::vector<std::string> system_libraries,
                              std::vector<std::string> libraries) {
    spdlog::set_level(spdlog::level::off);
    auto* made = new SqlHost;
    hostsim::config::Config config;
    hostsim::config::Library demo{"DEMO", "Demo library", {}};
    demo.files.push_back({"QRPGLESRC", 92, 37, "", {{"HELLO", "RPGLE", "", {"dcl-s x int(10);", "return;"}}}});
    config.libraries = {demo};
    config.statement_memory_bytes = 32 * 1024 * 1024;
    auto state = hostsim::state::State::open(":memory:");
    if (!state || !hostsim::state::seed(**state, config)) std::abort();
    made->host = std::make_unique<hostsim::Host>(made->io, config, std::move(*state));
    made->job = server.empty() ? made->host->jobs.start("FUZZ") : made->host->jobs.start("FUZZ", server);
    made->job->system_library_list = std::move(system_libraries);
    made->job->library_list = std::move(libraries);
    made->job->current_library = "DEMO";
    made->host->state->create_library(made->job->qtemp_key(), "");
    return made;
}

}  // namespace fuzz
