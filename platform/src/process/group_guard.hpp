#pragma once
// A guard that ends a child's process group when this process ends, however
// it ends (SIGKILL included). PR_SET_PDEATHSIG reaches only the child itself;
// what the child started in its group (an MCP server, a shell's children)
// would outlive us. The guard is a small forked process that joins the
// group and blocks reading a pipe whose only writer is this process: when
// the pipe's last writer closes, the guard sends SIGKILL to the group, itself
// included. Being a member, it also keeps the group's id from being reused
// while it waits, so its signal never reaches another group.
//
//   auto child = platform::process::spawn(options);
//   auto guard = platform::process::guard_group(child->pid);
//   ...
//   platform::process::signal_group(child->pid, SIGKILL);  // the guard goes too
//   co_await platform::process::wait_exit(*child);
//   co_await platform::process::wait_exit(guard->process);

#include "platform/src/process/child.hpp"

namespace platform::process {

struct GroupGuard {
    // The guard itself (only `pid` and `pidfd` are set): reap it like a child.
    Child process;
    // The pipe's write end; closing it (or this process ending) ends the group.
    base::UniqueFd keep_alive;
};

// Starts a guard in the process group `group` (a child of this process that
// has not been reaped). Fails with the system's error and leaves no process
// behind.
base::Result<GroupGuard> guard_group(pid_t group);

}  // namespace platform::process
