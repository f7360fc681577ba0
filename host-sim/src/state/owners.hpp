#pragma once
// Object owners (the user profile that owns each object) and library types. An object without a
// recorded owner is owned by the security officer, as the host's own objects
// are; a restore, CHGOBJOWN and a save's owner rule record one.

#include "host-sim/src/state/state.hpp"

#include <string>

namespace hostsim::state {

inline constexpr const char* kDefaultOwner = "QSECOFR";

std::string object_owner(State& state, const std::string& library, const std::string& name, const std::string& type);
bool set_object_owner(State& state, const std::string& library, const std::string& name, const std::string& type,
                      const std::string& owner);
void forget_object_owner(State& state, const std::string& library, const std::string& name, const std::string& type);

// A library's type (its extended attribute): PROD unless CRTLIB or a restore
// made it TEST.
std::string library_type(State& state, const std::string& library);
void set_library_type(State& state, const std::string& library, const std::string& type);

}  // namespace hostsim::state
