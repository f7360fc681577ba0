// RUNSQL's SQL statements in the simulated host: a statement of the host's
// dialect is translated for SQLite and run for a job against the host state.
// Whatever the text, SQLite runs at most that one statement: the host's own
// tables (libraries, members, source records, ...) are never dropped or
// altered behind the translator's back, and none of their rows comes or goes.

#include "fuzz/support/check.hpp"
#include "fuzz/support/host_state.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/sql/runsql.hpp"
#include "host-sim/src/state/seed.hpp"
#include "host-sim/src/state/sql.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <set>
#include <string>

namespace {

// Ends a statement after a bounded amount of work (a query may run forever).
struct BoundedWork : hostsim::state::StatementWatch {
    int checks = 0;
    bool stop() override { return ++checks > 2000; }
};

struct Fixture {
    boost::asio::io_context io;
    std::unique_ptr<hostsim::Host> host;
    std::shared_ptr<hostsim::state::Job> job;
};

Fixture& fixture() {
    static Fixture* f = [] {
        spdlog::set_level(spdlog::level::off);
        auto* made = new Fixture;
        hostsim::config::Config config;
        hostsim::config::Library demo{"DEMO", "Demo library", {}};
        demo.files.push_back({"QRPGLESRC", 92, 37, "", {{"HELLO", "RPGLE", "", {"dcl-s x int(10);", "return;"}}}});
        config.libraries = {demo};
        config.statement_memory_bytes = 32 * 1024 * 1024;
        auto state = hostsim::state::State::open(":memory:");
        if (!state || !hostsim::state::seed(**state, config)) std::abort();
        made->host = std::make_unique<hostsim::Host>(made->io, config, std::move(*state));
        made->job = made->host->jobs.start("FUZZ");
        made->job->system_library_list = {"QSYS"};
        made->job->library_list = {"QTEMP", "DEMO"};
        made->job->current_library = "DEMO";
        made->host->state->create_library(made->job->qtemp_key(), "");
        return made;
    }();
    return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& f = fixture();
    // A table of the job for statements to work on (again, if one dropped it).
    (void)hostsim::sql::run_statement(*f.host, *f.job, "CREATE TABLE QTEMP.T (A INTEGER, B VARCHAR(20))");
    // What the host had before the statement (it may add support tables of
    // its own on the way).
    const auto before = fuzz::host_state_snapshot(*f.host->state);
    {
        BoundedWork work;
        hostsim::state::WatchedStatements watched(work);
        (void)hostsim::sql::run_statement(*f.host, *f.job, fuzz::as_text(data, size), size % 2 == 0);
    }
    fuzz::check_host_state_kept(before, fuzz::host_state_snapshot(*f.host->state));
    return 0;
}
