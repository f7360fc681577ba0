#pragma once
// Registered programs exist as *PGM objects, so CHKOBJ and the object APIs see them.

#include "host-sim/src/state/state.hpp"

namespace hostsim::programs {

void seed_program_objects(state::State& state);

}  // namespace hostsim::programs
