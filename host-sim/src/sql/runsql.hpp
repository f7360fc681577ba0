#pragma once
// Runs one statement of the host's SQL dialect for a job against the host
// state: translated (translate.hpp) and evaluated by SQLite over the same
// database the servers use. Tables made by CREATE TABLE become data files of
// their library; QTEMP is the job's own.

#include "host-sim/src/net/host.hpp"
#include "host-sim/src/state/job.hpp"

#include <string>
#include <string_view>

namespace hostsim::sql {

struct SqlResult {
    bool ok = true;
    std::string message_id;  // SQL0204, ... when not ok
    std::string text;
    long long rows = 0;  // rows changed
};

// `allow_query`: whether a SELECT may run (RUNSQL refuses them).
// `under_commitment_control`: the statement's changes to source members join
// the job's unit of work (unit_of_work.hpp) instead of being final at once.
SqlResult run_statement(Host& host, state::Job& job, std::string_view statement, bool allow_query = false,
                        bool under_commitment_control = false);

}  // namespace hostsim::sql
