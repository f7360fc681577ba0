/*
 * Turns the process's effective user and group ids into a descriptor with fixed owner-only modes;
 * the ids are read anew on each current_user call, while a finished descriptor keeps the ones it
 * was given.
 */
#include "mount/src/filesystem/security/user_security.hpp"

#include <unistd.h>

namespace voduzo::filesystem::security {

UserIdentity current_user() { return UserIdentity{.uid = ::geteuid(), .gid = ::getegid()}; }

platform::volume::SecurityDescriptor user_security_descriptor(const UserIdentity& user) {
    return platform::volume::SecurityDescriptor{.owner_uid = user.uid,
                                                .group_gid = user.gid,
                                                .directory_mode = kOwnerOnlyDirectoryMode,
                                                .file_mode = kOwnerOnlyFileMode};
}

}  // namespace voduzo::filesystem::security
