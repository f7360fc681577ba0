#pragma once
// Every CL command the host runs is also a *CMD object in QSYS, so that
// object lookups (QUSROBJD, CHKOBJ, object lists) find the commands.

#include "host-sim/src/state/state.hpp"

namespace hostsim::cl {

void seed_command_objects(state::State& state);

}  // namespace hostsim::cl
