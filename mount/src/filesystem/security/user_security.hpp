#pragma once
// Everything the mount shows on the workstation belongs to the user who runs
// it: the drive's entries and the mount's local endpoints are owned by the
// mounting user and group, directories 0700 and files 0600, with no access
// for anyone else.

#include "platform/src/volume/records.hpp"

#include <cstdint>

namespace voduzo::filesystem::security {

struct UserIdentity {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

inline constexpr std::uint32_t kOwnerOnlyDirectoryMode = 0700;
inline constexpr std::uint32_t kOwnerOnlyFileMode = 0600;

// The user the mount runs as (effective ids: whose files the drive's entries
// appear to be).
UserIdentity current_user();

// The owner-only descriptor of `user`. Pure; each call gives a new value.
platform::volume::SecurityDescriptor user_security_descriptor(const UserIdentity& user);

}  // namespace voduzo::filesystem::security
