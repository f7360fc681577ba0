#include "host-sim/src/cl/command_objects.hpp"

#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/state/sql.hpp"

namespace hostsim::cl {

void seed_command_objects(state::State& state) {
    for (const auto& name : command_names()) {
        state::Statement(state.db(),
                         "INSERT OR IGNORE INTO objects(library, name, type, attribute, text, created) "
                         "VALUES ('QSYS', ?, '*CMD', '', '', ?)")
            .bind(1, name)
            .bind(2, state::now_seconds())
            .step();
    }
}

}  // namespace hostsim::cl
