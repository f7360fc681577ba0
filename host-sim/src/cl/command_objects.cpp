#include "host-sim/src/cl/command_objects.hpp"

#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/state/sql.hpp"

namespace hostsim::cl {

void seed_command_objects(state::State& state) {
    // The state keeps the statement prepared: one parse for every command,
    // not one each, at every start of the host.
    for (const auto& name : command_names()) {
        state::Statement(state,
                         "INSERT OR IGNORE INTO objects(library, name, type, attribute, text, created) "
                         "VALUES ('QSYS', ?, '*CMD', '', '', ?)")
            .bind(1, name)
            .bind(2, state::now_seconds())
            .step();
    }
}

}  // namespace hostsim::cl
