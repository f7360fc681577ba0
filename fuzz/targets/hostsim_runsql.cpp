// RUNSQL's SQL statements in the simulated host: a statement of the host's
// dialect is translated for SQLite and run for a job against the host state.
// Whatever the text, SQLite runs at most that one statement: the host's own
// tables (libraries, members, source records, ...) are never dropped or
// altered behind the translator's back, and none of their rows comes or goes.

#include "fuzz/support/check.hpp"
#include "fuzz/support/host_state.hpp"
#include "fuzz/support/sql_host.hpp"
#include "host-sim/src/sql/runsql.hpp"
#include "host-sim/src/state/sql.hpp"

#include <set>
#include <string>

namespace {

fuzz::SqlHost& fixture() {
    static fuzz::SqlHost* f = fuzz::make_sql_host("", {"QSYS"}, {"QTEMP", "DEMO"});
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
        fuzz::BoundedWork work;
        hostsim::state::WatchedStatements watched(work);
        (void)hostsim::sql::run_statement(*f.host, *f.job, fuzz::as_text(data, size), size % 2 == 0);
    }
    fuzz::check_host_state_kept(before, fuzz::host_state_snapshot(*f.host->state));
    return 0;
}
