#include "platform/src/process/child.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>

extern char** environ;

// glibc's own name of clone(2)'s wrapper. ThreadSanitizer's interceptor of
// `clone` treats the child as a fork's (it resets its bookkeeping there),
// which in a child that shares this process's memory would reset the
// parent's; its own name is not intercepted.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace platform::process {

namespace {

namespace asio = boost::asio;

base::BoxedError os_error(int code) { return std::make_shared<const base::IoError>(base::IoError::from_errno(code)); }

base::Result<std::pair<base::UniqueFd, base::UniqueFd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    return std::pair{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// What the child reports through the exec pipe before it dies: the stage
// that failed and its errno.
struct ExecFailure {
    int stage;
    int error;
};

enum Stage : int { kStageDevNull = 1, kStageDup = 2, kStageChdir = 3, kStageExec = 4, kStageSetup = 5 };

int stream_source(StreamMode mode, int pipe_end, int dev_null, int file, int own) {
    switch (mode) {
        case StreamMode::Pipe:
            return pipe_end;
        case StreamMode::Null:
            return dev_null;
        case StreamMode::File:
            return file;
        case StreamMode::Inherit:
            return own;
    }
    return own;
}

// The file of a stream given as File, opened close-on-exec (the child gets
// its own copy in place of the stream); none for the other modes.
base::Result<base::UniqueFd> open_stream_file(StreamMode mode, const std::string& path, bool input) {
    if (mode != StreamMode::File) return base::UniqueFd();
    const int flags = input ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
    base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd.get() < 0) return std::unexpected(os_error(errno));
    return fd;
}

// Everything the child does between its start and the exec, made ready by
// the parent. The child shares the parent's memory until it execs or ends
// (the parent waits meanwhile), so a start costs no copy of the parent's
// page tables, no write protection of its pages and no page faults after:
// from a process with several threads that copy took longer than the rest of
// the start. The child therefore only reads this plan (and fills the one
// slot set aside for it) and makes system calls directly: no allocation, no
// libc wrapper that a sanitizer intercepts (its bookkeeping is the
// parent's), no signal handler of the parent's run in it.
struct ChildPlan {
    int sources[3];
    int report_fd;
    bool die_with_parent;
    pid_t parent;
    const char* cwd;
    char* const* argv;
    char* const* envp;
    // The paths to try in order (one, or the PATH entries for a bare name),
    // null-terminated; `script_argv` runs a found file that is no program with
    // /bin/sh, as the shell's own lookup does (its slot 1 is the file).
    const char* const* candidates;
    char** script_argv;
    // The descriptor limit to set, or null.
    const struct rlimit* open_files;
    // The descriptor of the file to run in place of the candidates, or -1.
    int program_fd;
};

// Kernel layout of a signal action (x86-64 and the other 64-bit ports).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void child_fail(const ChildPlan& plan,
                                                                                             int stage, long result) {
    ExecFailure failure{stage, static_cast<int>(-result)};
    (void)::syscall(SYS_write, plan.report_fd, &failure, sizeof failure);
    for (;;) ::syscall(SYS_exit_group, 127);
}

// A raw call's result: the value, or minus the errno.
__attribute__((no_sanitize("address", "thread", "undefined"))) inline long call_result(long value) {
    return value == -1 ? -static_cast<long>(errno) : value;
}

__attribute__((no_sanitize("address", "thread", "undefined"))) int run_child(void* arg) {
    const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
    long r = call_result(::syscall(SYS_setpgid, 0, 0));
    if (r < 0) child_fail(plan, kStageSetup, r);
    if (plan.die_with_parent) {
        r = call_result(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0));
        if (r < 0) child_fail(plan, kStageSetup, r);
        // The parent may have ended before the prctl.
        if (::syscall(SYS_getppid) != plan.parent) for (;;) ::syscall(SYS_exit_group, 127);
    }
    // The parent's handlers go (they would run on the parent's memory), and
    // SIGPIPE, which the parent ignores, goes back to its default; other
    // ignored signals stay ignored, as across an exec. Then no signal stays
    // blocked (the parent blocked them all for the start).
    for (int sig = 1; sig < 65; ++sig) {
        KernelSigaction old{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof old.mask) != 0) continue;
        const bool handled = old.handler != SIG_DFL && old.handler != SIG_IGN;
        if (handled || (sig == SIGPIPE && old.handler == SIG_IGN)) {
            KernelSigaction dfl{};
            dfl.handler = SIG_DFL;
            (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
        }
    }
    const unsigned long none = 0;
    (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    for (int target = 0; target < 3; ++target) {
        const int source = plan.sources[target];
        if (source == target) {
            // Already in place: only its close-on-exec flag must go.
            const long flags = ::syscall(SYS_fcntl, target, F_GETFD);
            if (flags >= 0) (void)::syscall(SYS_fcntl, target, F_SETFD, flags & ~FD_CLOEXEC);
            continue;
        }
        r = call_result(::syscall(SYS_dup3, source, target, 0));
        if (r < 0) child_fail(plan, kStageDup, r);
    }
    // Blocking streams for the child, whatever the parent set.
    for (int target = 0; target < 3; ++target) {
        const long flags = ::syscall(SYS_fcntl, target, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK)) (void)::syscall(SYS_fcntl, target, F_SETFL, flags & ~O_NONBLOCK);
    }
    // Nothing but the three streams and the report pipe goes on: a
    // descriptor some library opened without close-on-exec (a socket) must
    // not stay open in the child.
    // The program's descriptor stays too (close-on-exec, as the caller's).
    unsigned kept[2] = {static_cast<unsigned>(plan.report_fd), static_cast<unsigned>(plan.program_fd)};
    if (plan.program_fd < 0 || kept[1] == kept[0]) kept[1] = kept[0];
    if (kept[1] < kept[0]) {
        const unsigned t = kept[0];
        kept[0] = kept[1];
        kept[1] = t;
    }
    bool closed = true;
    if (kept[0] > 3u && ::syscall(SYS_close_range, 3u, kept[0] - 1u, 0) != 0) closed = false;
    if (kept[1] > kept[0] + 1u && ::syscall(SYS_close_range, kept[0] + 1u, kept[1] - 1u, 0) != 0) closed = false;
    if (::syscall(SYS_close_range, kept[1] + 1u, ~0u, 0) != 0) closed = false;
    if (!closed) {
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != plan.report_fd && fd != plan.program_fd) (void)::syscall(SYS_close, fd);
    }
    if (plan.open_files) {
        r = call_result(::syscall(SYS_setrlimit, RLIMIT_NOFILE, plan.open_files));
        if (r < 0) child_fail(plan, kStageSetup, r);
    }
    if (plan.cwd) {
        r = call_result(::syscall(SYS_chdir, plan.cwd));
        if (r < 0) child_fail(plan, kStageChdir, r);
    }
    if (plan.program_fd >= 0) {
        r = call_result(::syscall(SYS_execveat, plan.program_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH));
        // A script through a close-on-exec descriptor: its interpreter could
        // not reopen it ("/dev/fd/N" would be closed by then). Again with the
        // descriptor left open across the exec.
        if (r == -ENOENT) {
            const long flags = ::syscall(SYS_fcntl, plan.program_fd, F_GETFD);
            if (flags >= 0 && (flags & FD_CLOEXEC) &&
                ::syscall(SYS_fcntl, plan.program_fd, F_SETFD, flags & ~FD_CLOEXEC) == 0)
                r = call_result(::syscall(SYS_execveat, plan.program_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH));
        }
        child_fail(plan, kStageExec, r);
    }
    // As the shell's lookup: a missing or unreadable candidate gives way to
    // the next; EACCES wins over a later ENOENT.
    long failure = -ENOENT;
    bool denied = false;
    for (const char* const* c = plan.candidates; *c; ++c) {
        r = call_result(::syscall(SYS_execve, *c, plan.argv, plan.envp));
        if (r == -ENOEXEC && plan.script_argv) {
            plan.script_argv[1] = const_cast<char*>(*c);
            r = call_result(::syscall(SYS_execve, "/bin/sh", plan.script_argv, plan.envp));
        }
        failure = r;
        if (r == -EACCES) {
            denied = true;
            continue;
        }
        if (r == -ENOENT || r == -ENOTDIR || r == -ESTALE || r == -ENODEV || r == -ETIMEDOUT) continue;
        break;
    }
    if (denied && (failure == -ENOENT || failure == -ENOTDIR)) failure = -EACCES;
    child_fail(plan, kStageExec, failure);
}

}  // namespace

base::Result<Child> spawn(const SpawnOptions& options) {
    // A write to a child whose input has closed must fail with EPIPE, not end
    // this process (the child gets the default back before its exec).
    if (options.stdin_mode == StreamMode::Pipe) {
        static std::once_flag once;
        std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
    }
    // Everything the child needs is built before the fork.
    std::vector<std::string> argv_text;
    argv_text.push_back(options.program);
    for (const auto& a : options.arguments) argv_text.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> env_map;
    std::vector<std::string> env_order;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const std::string name(entry.substr(0, eq));
        if (std::ranges::find(options.unset_environment, name) != options.unset_environment.end()) continue;
        if (!env_map.contains(name)) env_order.push_back(name);
        env_map[name] = eq == std::string_view::npos ? std::string() : std::string(entry.substr(eq + 1));
    }
    for (const auto& [name, value] : options.environment) {
        if (!env_map.contains(name)) env_order.push_back(name);
        env_map[name] = value;
    }
    std::vector<std::string> env_text;
    env_text.reserve(env_order.size());
    for (const auto& name : env_order) env_text.push_back(name + "=" + env_map[name]);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::optional<std::pair<base::UniqueFd, base::UniqueFd>> in, out, err;
    if (options.stdin_mode == StreamMode::Pipe) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        in = std::move(*p);
    }
    if (options.stdout_mode == StreamMode::Pipe) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        out = std::move(*p);
    }
    if (options.stderr_mode == StreamMode::Pipe) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        err = std::move(*p);
    }
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());
    base::UniqueFd dev_null;
    if (options.stdin_mode == StreamMode::Null || options.stdout_mode == StreamMode::Null ||
        options.stderr_mode == StreamMode::Null) {
        dev_null = base::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (dev_null.get() < 0) return std::unexpected(os_error(errno));
    }
    auto in_file = open_stream_file(options.stdin_mode, options.stdin_file, true);
    if (!in_file) return std::unexpected(in_file.error());
    auto out_file = open_stream_file(options.stdout_mode, options.stdout_file, false);
    if (!out_file) return std::unexpected(out_file.error());
    auto err_file = open_stream_file(options.stderr_mode, options.stderr_file, false);
    if (!err_file) return std::unexpected(err_file.error());
    ChildPlan plan{};
    plan.sources[0] = stream_source(options.stdin_mode, in ? in->first.get() : -1, dev_null.get(), in_file->get(), 0);
    plan.sources[1] = stream_source(options.stdout_mode, out ? out->second.get() : -1, dev_null.get(), out_file->get(), 1);
    plan.sources[2] = stream_source(options.stderr_mode, err ? err->second.get() : -1, dev_null.get(), err_file->get(), 2);
    struct rlimit open_files{};
    if (options.open_files) {
        open_files.rlim_cur = open_files.rlim_max = static_cast<rlim_t>(*options.open_files);
        plan.open_files = &open_files;
    }
    plan.report_fd = report->second.get();
    // A descriptor among the three streams would be replaced by them before
    // the exec: a copy above them is run.
    base::UniqueFd program_copy;
    plan.program_fd = options.program_fd;
    if (options.program_fd >= 0 && options.program_fd < 3) {
        program_copy = base::UniqueFd(::fcntl(options.program_fd, F_DUPFD_CLOEXEC, 3));
        if (program_copy.get() < 0) return std::unexpected(os_error(errno));
        plan.program_fd = program_copy.get();
    }
    plan.die_with_parent = options.die_with_parent;
    plan.parent = ::getpid();
    plan.cwd = options.working_directory ? options.working_directory->c_str() : nullptr;
    plan.argv = argv.data();
    plan.envp = envp.data();
    // A name without a slash is looked up in this process's PATH (the
    // system's default path without one), an empty entry meaning the current
    // folder.
    std::vector<std::string> candidate_text;
    std::vector<char*> script_argv;
    if (options.program.find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::string_view dirs = path ? path : "/bin:/usr/bin";
        for (;;) {
            const auto colon = dirs.find(':');
            const std::string_view dir = dirs.substr(0, colon);
            candidate_text.push_back(dir.empty() ? options.program : std::string(dir) + "/" + options.program);
            if (colon == std::string_view::npos) break;
            dirs.remove_prefix(colon + 1);
        }
        script_argv.push_back(const_cast<char*>("/bin/sh"));
        script_argv.push_back(nullptr);
        for (std::size_t i = 1; i + 1 < argv.size(); ++i) script_argv.push_back(argv[i]);
        script_argv.push_back(nullptr);
        plan.script_argv = script_argv.data();
    } else {
        candidate_text.push_back(options.program);
    }
    std::vector<const char*> candidates;
    for (const auto& c : candidate_text) candidates.push_back(c.c_str());
    candidates.push_back(nullptr);
    plan.candidates = candidates.data();

    // The child's stack, apart from the parent's (which it must not touch).
    constexpr std::size_t kChildStack = 256 << 10;
    void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return std::unexpected(os_error(errno));
    // No handler of this process runs in the child before it has reset them.
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::__clone(run_child, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::munmap(stack, kChildStack);
    if (pid < 0) return std::unexpected(os_error(clone_error));

    // Parent.
    report->second = base::UniqueFd();
    Child child;
    child.pid = pid;
    ExecFailure failure{};
    ssize_t n;
    do {
        n = ::read(report->first.get(), &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(os_error(failure.error));
    }
    child.pidfd = base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (child.pidfd.get() < 0) {
        const int e = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(os_error(e));
    }
    ::fcntl(child.pidfd.get(), F_SETFD, FD_CLOEXEC);
    if (in) {
        child.stdin_fd = std::move(in->second);
        set_nonblocking(child.stdin_fd.get());
    }
    if (out) {
        child.stdout_fd = std::move(out->first);
        set_nonblocking(child.stdout_fd.get());
    }
    if (err) {
        child.stderr_fd = std::move(err->first);
        set_nonblocking(child.stderr_fd.get());
    }
    return child;
}

void signal_group(pid_t group, int signal) {
    if (group > 0) ::kill(-group, signal);
}

namespace {

ExitStatus status_of(const siginfo_t& info) {
    ExitStatus s;
    if (info.si_code == CLD_EXITED) s.code = info.si_status;
    else s.signal = info.si_status;
    return s;
}

// waitid on the child's pidfd with `flags` (WNOHANG among them), again
// after EINTR: what it found (si_pid 0 while the child runs).
base::Result<siginfo_t> wait_id(const Child& child, int flags) {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd.get()), &info, flags) != 0) {
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
    return info;
}

// Until the child's pidfd turns readable, which it does when the child
// ends. The descriptor is borrowed: the watcher gives it back before it goes.
base::async::Awaitable<base::Result<void>> pidfd_readable(const Child& child) {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor watcher(executor, ::dup(child.pidfd.get()));
    boost::system::error_code ec;
    co_await watcher.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) base::async::throw_aborted();
    if (ec) co_return std::unexpected(std::make_shared<const base::IoError>(base::IoError::from_error_code(ec)));
    co_return base::Result<void>{};
}

}  // namespace

base::Result<std::optional<ExitStatus>> try_wait(Child& child) {
    if (child.pidfd.get() < 0) return std::unexpected(base::io_error(base::IoErrorKind::InvalidInput, "child already reaped"));
    auto info = wait_id(child, WEXITED | WNOHANG);
    if (!info) return std::unexpected(info.error());
    if (info->si_pid == 0) return std::optional<ExitStatus>();
    child.pidfd = base::UniqueFd();
    return std::optional<ExitStatus>(status_of(*info));
}

base::async::Awaitable<base::Result<ExitStatus>> wait_exit(Child& child) {
    for (;;) {
        auto now = try_wait(child);
        if (!now) co_return std::unexpected(now.error());
        if (*now) co_return **now;
        if (auto ended = co_await pidfd_readable(child); !ended) co_return std::unexpected(ended.error());
    }
}

base::async::Awaitable<base::Result<void>> wait_ended(Child& child) {
    if (child.pidfd.get() < 0) co_return std::unexpected(base::io_error(base::IoErrorKind::InvalidInput, "child already reaped"));
    for (;;) {
        auto info = wait_id(child, WEXITED | WNOHANG | WNOWAIT);
        if (!info) co_return std::unexpected(info.error());
        if (info->si_pid != 0) co_return base::Result<void>{};
        if (auto ended = co_await pidfd_readable(child); !ended) co_return std::unexpected(ended.error());
    }
}

std::string shell_single_quote(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out += "'";
    return out;
}

std::string quote_simple_command(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    bool in_word = false, quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
            continue;
        }
        if (!quoted && (c == ' ' || c == '\t')) {
            if (in_word) words.push_back(std::exchange(current, {}));
            in_word = false;
            continue;
        }
        current.push_back(c);
        in_word = true;
    }
    if (in_word) words.push_back(std::move(current));
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out.push_back(' ');
        out += shell_single_quote(w);
    }
    return out;
}

}  // namespace platform::process
