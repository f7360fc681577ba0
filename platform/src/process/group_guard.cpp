#include "platform/src/process/group_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform::process {

namespace {

base::BoxedError guard_error(int code) { return std::make_shared<const base::IoError>(base::IoError::from_errno(code)); }

void reap_now(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The guard's whole life. Only async-signal-safe calls: the parent has other
// threads, and nothing is executed.
[[noreturn]] void run_guard(pid_t group, int watched) {
    // No signal but SIGKILL reaches it (the group's own signals included),
    // and none of the parent's handlers can run here.
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    if (::setpgid(0, group) != 0) ::_exit(126);
    // It holds nothing of the parent's: a pipe or socket kept open here would
    // hide the parent's end from its peers.
    if (::syscall(SYS_close_range, 0u, static_cast<unsigned>(watched) - 1u, 0) != 0 ||
        ::syscall(SYS_close_range, static_cast<unsigned>(watched) + 1u, ~0u, 0) != 0) {
        for (int fd = 0; fd < 1024; ++fd)
            if (fd != watched) ::close(fd);
    }
    char byte;
    for (;;) {
        const ssize_t n = ::read(watched, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::kill(-group, SIGKILL);
    ::_exit(0);
}

}  // namespace

base::Result<GroupGuard> guard_group(pid_t group) {
    if (group <= 0) return std::unexpected(guard_error(EINVAL));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(guard_error(errno));
    base::UniqueFd watched(fds[0]);
    base::UniqueFd keep_alive(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(guard_error(errno));
    if (pid == 0) run_guard(group, watched.get());
    watched = base::UniqueFd();
    // Set from both sides, so the guard is a member before either goes on.
    if (::setpgid(pid, group) != 0 && ::getpgid(pid) != group) {
        const int e = errno;
        ::kill(pid, SIGKILL);
        reap_now(pid);
        return std::unexpected(guard_error(e));
    }
    GroupGuard guard;
    guard.process.pid = pid;
    guard.process.pidfd = base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (guard.process.pidfd.get() < 0) {
        const int e = errno;
        ::kill(pid, SIGKILL);
        reap_now(pid);
        return std::unexpected(guard_error(e));
    }
    ::fcntl(guard.process.pidfd.get(), F_SETFD, FD_CLOEXEC);
    guard.keep_alive = std::move(keep_alive);
    return guard;
}

}  // namespace platform::process
