#pragma once
// Private access checks: the broker trusts nothing that does not belong to the
// user it runs as. On this platform identities are user ids: a folder is
// private when it is a real directory (not a link) owned by the effective uid
// with no group or other mode bits and no access entry for anyone else; a
// pipe peer is trusted when its SO_PEERCRED uid is the effective uid (and its
// pid the expected one, where one is known in advance).

#include "base/async/core.hpp"
#include "base/error.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

namespace mount_sql::ipc::windows {

// The mode that restricts a new object to its owner: 0700 for a folder
// (`inherit` true: what it holds is reached through it), 0600 for a socket.
mode_t private_security_attributes(bool inherit);

// Checks that `path` is this user's private folder; with `create`, a missing
// folder is made first with its missing parents, only the last one private.
// An existing folder is never changed. Errors: "Expected private runtime
// directory" (not a directory, or a link), "Runtime directory owner/ACL
// mismatch" (another owner), "Runtime directory permits another identity"
// (group or other bits, or an access-list entry for another user or a group),
// or the system's error.
base::Result<void> check_private_dir(const std::string& path, bool create);

// Checks the process at the other end of a pipe: "Pipe process identity
// mismatch" when an expected pid is given and differs (checked first),
// "Pipe peer belongs to another user" when its uid is not `own_uid`.
base::Result<void> verify_pipe_peer(const platform::local_pipe::PeerCredentials& peer,
                                    std::optional<pid_t> expected_pid, uid_t own_uid = ::geteuid());

// Connects to a pipe by name once (no waiting for a server, no retry) and
// checks its server with `verify_pipe_peer`; a server that fails is closed.
base::async::Awaitable<base::Result<platform::local_pipe::Socket>> connect_pipe_checked(
    std::string pipe_name, std::optional<pid_t> expected_pid);
// The same with the pipe's socket in `socket_directory`.
base::async::Awaitable<base::Result<platform::local_pipe::Socket>> connect_pipe_checked_in(
    std::string socket_directory, std::string pipe_name, std::optional<pid_t> expected_pid);

}  // namespace mount_sql::ipc::windows
