// RUNSQL's SQL statements in the simulated host: a statement of the host's
// dialect is translated for SQLite and run for a job against the host state.
// Whatever the text, SQLite runs at most that one statement: the host's own
// tables (libraries, members, source records, ...) are never dropped or
// altered behind the translator's back.

#include "fuzz/support/check.hpp"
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

// The definitions of the host's own tables, views and indexes (tables made
// by SQL statements are named "T:...").
std::set<std::string> own_schema(hostsim::state::State& state) {
    std::set<std::string> out;
    hostsim::state::Statement s(state.db(),
                                "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master "
                                "WHERE name NOT LIKE 'T:%'");
    while (s.row()) out.insert(s.text(0));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& f = fixture();
    // What the host had before any statement ran (it may add support tables
    // of its own later).
    static const std::set<std::string> schema = own_schema(*f.host->state);
    // A table of the job for statements to work on (again, if one dropped it).
    (void)hostsim::sql::run_statement(*f.host, *f.job, "CREATE TABLE QTEMP.T (A INTEGER, B VARCHAR(20))");
    (void)hostsim::sql::run_statement(*f.host, *f.job, fuzz::as_text(data, size), size % 2 == 0);
    const auto now = own_schema(*f.host->state);
    for (const auto& definition : schema) {
        FUZZ_CHECK(now.contains(definition), "a statement dropped or changed the host's own " + definition);
    }
    return 0;
}
