#pragma once
// The two compound statements RUNSQL runs for the debugger's job checks: a
// count of the active jobs of one qualified name in QSYS2.ACTIVE_JOB_INFO
// that always ends in a SIGNAL, whose message text is a marker when the
// count is the expected one (exactly one job for an attach, none for the
// end of a target). Every other compound statement is refused.

#include "host-sim/src/rmtcmd/messages.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace hostsim {
struct Host;
namespace state {
struct Job;
}
}  // namespace hostsim

namespace hostsim::debugger {

struct StatementOutcome {
    bool ok = false;
    std::vector<rmtcmd::HostMessage> messages;
};

// Nothing for a statement that is not compound (BEGIN ... END); otherwise
// what RUNSQL answers for it.
std::optional<StatementOutcome> run_compound_statement(Host& host, state::Job& job, std::string_view sql);

}  // namespace hostsim::debugger
