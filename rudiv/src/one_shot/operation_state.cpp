#include "rudiv/src/one_shot/operation_state.hpp"

#include <utility>

namespace rudiv::one_shot {

OneShotOperationState new_operation_state(filesystem::SharedSessionHandle session, std::uint64_t setting) {
    OneShotOperationState state{std::move(session)};
    state.setting_low = static_cast<std::uint32_t>(setting & 0xFFFF'FFFFu);
    state.setting_high = static_cast<std::uint16_t>((setting >> 32) & 0xFFFFu);
    return state;
}

}  // namespace rudiv::one_shot
