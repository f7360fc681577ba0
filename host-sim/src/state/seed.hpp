#pragma once
// Puts the configuration's libraries, source files and members into the state.

#include "host-sim/src/config/config.hpp"
#include "host-sim/src/state/state.hpp"

#include <expected>
#include <string>

namespace hostsim::state {

// Existing objects are kept (a persistent database survives restarts).
std::expected<void, std::string> seed(State& state, const config::Config& config);

}  // namespace hostsim::state
