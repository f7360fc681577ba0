#pragma once
// What the member commands (ADDPFM, RMVM, RNMM, CHGPFM) check before they
// change a member, with the host messages a refusal carries: the user's
// authority to the file, and another job's allocation of the member or file.

#include "host-sim/src/cl/registry.hpp"

#include <string>

namespace hostsim::cl {

// False (with the failure recorded on `ctx`) when the "member-not-authorized"
// knob names the command: CPF2189 "Not authorized to object ...".
bool member_authority(CommandContext& ctx, const std::string& command, const std::string& library,
                      const std::string& file);
// False (with the failure recorded) when another job holds a lock on the
// member or its file, or when the "member-in-use" knob names the command:
// CPF3203 "Cannot allocate member ...".
bool member_free(CommandContext& ctx, const std::string& command, const std::string& library, const std::string& file,
                 const std::string& member);
// Records the refusal of a command on a member that does not exist.
bool member_not_found(CommandContext& ctx, const std::string& library, const std::string& file,
                      const std::string& member);

}  // namespace hostsim::cl
