#pragma once
// Commands that wait for another job's lock: a command whose only failure is
// an allocation another job holds (ALCOBJ with WAIT(n)) is run again until the
// lock goes, its wait has passed, or the connection that asked has closed.
// The host state is locked for each run only, never while waiting, so the
// other job can go on and release what it holds.

#include "host-sim/src/cl/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace hostsim::cl {

// The outcome of the last run. `peer_gone` is asked between runs; when it
// answers true the wait ends at once with the last failure.
boost::asio::awaitable<CommandOutcome> run_command_waiting(Host& host, state::Job& job, std::string text,
                                                           std::function<bool()> peer_gone);

}  // namespace hostsim::cl
