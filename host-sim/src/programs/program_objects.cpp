/*
 * Gives each registered program whose library exists in the state a *PGM row in the objects table;
 * programs registered after the call get none from it.
 */
#include "host-sim/src/programs/program_objects.hpp"

#include "host-sim/src/programs/registry.hpp"
#include "host-sim/src/state/sql.hpp"

namespace hostsim::programs {

void seed_program_objects(state::State& state) {
    for (const auto& [library, name] : program_names()) {
        // No row is made without its library; the insert skips rows that conflict with existing
        // ones, so seeding can be repeated.
        if (!state.library_exists(library)) continue;
        // Kept prepared by the state: parsed once for all the programs.
        state::Statement(state,
                         "INSERT OR IGNORE INTO objects(library, name, type, attribute, text, created) "
                         "VALUES (?, ?, '*PGM', 'CLE', '', ?)")
            .bind(1, library)
            .bind(2, name)
            .bind(3, state::now_seconds())
            .step();
    }
}

}  // namespace hostsim::programs
