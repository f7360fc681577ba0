#include "platform/src/process/group_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform::process {

namespace {

base::BoxedError guard_error(int code) { return std::make_shared<const base::IoError>(base::IoError::from_errno(code)); }

void reap_now(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// What the guard runs: the shell reads its input until the end, then ends
// its own process group (kill 0), itself included. A shell is small: a fork
// of this process kept waiting would come to hold private copies of every
// page this process goes on writing.
constexpr const char* kGuardShell = "/bin/sh";
constexpr const char* kGuardScript = "while read -r line; do :; done; kill -s KILL 0";

// The child between fork and exec. Only async-signal-safe calls: the parent
// has other threads.
[[noreturn]] void run_guard(pid_t group, int watched, int null_fd, int report_fd, char* const* argv, char* const* envp) {
    // No signal but SIGKILL reaches it (the group's own signals included):
    // the mask stays across the exec.
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    int error = 0;
    if (::setpgid(0, group) != 0 || ::dup2(watched, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) {
        error = errno;
    } else {
        // It holds nothing of the parent's but its report pipe until the
        // exec: a pipe or socket kept open here would hide the parent's end
        // from its peers.
        if (::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd) - 1u, 0) != 0 ||
            ::syscall(SYS_close_range, static_cast<unsigned>(report_fd) + 1u, ~0u, 0) != 0) {
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != report_fd) ::close(fd);
        }
        ::execve(kGuardShell, argv, envp);
        error = errno;
    }
    ssize_t ignored = ::write(report_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

base::Result<GroupGuard> guard_group(pid_t group) {
    if (group <= 0) return std::unexpected(guard_error(EINVAL));
    std::string shell = kGuardShell, dash_c = "-c", script = kGuardScript, path = "PATH=/usr/bin:/bin";
    char* argv[] = {shell.data(), dash_c.data(), script.data(), nullptr};
    char* envp[] = {path.data(), nullptr};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(guard_error(errno));
    base::UniqueFd watched(fds[0]);
    base::UniqueFd keep_alive(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(guard_error(errno));
    base::UniqueFd report_read(fds[0]);
    base::UniqueFd report_write(fds[1]);
    base::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.get() < 0) return std::unexpected(guard_error(errno));
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(guard_error(errno));
    if (pid == 0) run_guard(group, watched.get(), null_fd.get(), report_write.get(), argv, envp);
    watched = base::UniqueFd();
    report_write = base::UniqueFd();
    const auto fail = [pid](int e) -> base::Result<GroupGuard> {
        ::kill(pid, SIGKILL);
        reap_now(pid);
        return std::unexpected(guard_error(e));
    };
    // Set from both sides, so the guard is a member before either goes on.
    if (::setpgid(pid, group) != 0 && errno != EACCES && ::getpgid(pid) != group) return fail(errno);
    // The report pipe closes at the exec; an error number means it failed.
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof error)) return fail(error);
    GroupGuard guard;
    guard.process.pid = pid;
    guard.process.pidfd = base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (guard.process.pidfd.get() < 0) return fail(errno);
    ::fcntl(guard.process.pidfd.get(), F_SETFD, FD_CLOEXEC);
    guard.keep_alive = std::move(keep_alive);
    return guard;
}

}  // namespace platform::process
