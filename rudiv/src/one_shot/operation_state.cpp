/*
 * Builds the shared state of the one-shot operations and unpacks its ports.
 */
#include "rudiv/src/one_shot/operation_state.hpp"

#include <utility>

namespace rudiv::one_shot {

OneShotPorts ports_from_setting(std::uint64_t setting) {
    // 0x000000300020001 gives reserved 1, command_port 2 and file_port 3.
    return {static_cast<std::uint16_t>(setting & 0xFFFFu), static_cast<std::uint16_t>((setting >> 16) & 0xFFFFu),
            static_cast<std::uint16_t>((setting >> 32) & 0xFFFFu)};
}

OneShotOperationState new_operation_state(filesystem::SharedSessionHandle session, OneShotPorts ports) {
    OneShotOperationState state{std::move(session)};
    // Gate, budgets and clock keep their defaults.
    state.ports = ports;
    return state;
}

}  // namespace rudiv::one_shot
