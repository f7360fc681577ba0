#pragma once
// Changes of a member's identity that keep its records: a new name within its
// file (RNMM) and a new source type (CHGPFM). Each is one transaction.

#include "host-sim/src/state/state.hpp"

#include <string>

namespace hostsim::state {

// MemberNotFound, AlreadyExists (the new name is taken) or Ok.
Status rename_member(State& state, const std::string& library, const std::string& file, const std::string& member,
                     const std::string& new_name);
// MemberNotFound or Ok; the change time moves on.
Status change_member_type(State& state, const std::string& library, const std::string& file, const std::string& member,
                          const std::string& type);
// MemberNotFound or Ok; the change time moves on.
Status change_member_text(State& state, const std::string& library, const std::string& file, const std::string& member,
                          const std::string& text);

}  // namespace hostsim::state
