#include "platform/src/process/child.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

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

// Only async-signal-safe calls below: the parent has other threads.
[[noreturn]] void child_fail(int report_fd, int stage) {
    ExecFailure failure{stage, errno};
    ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
}

int stream_source(StreamMode mode, int pipe_end, int dev_null, int own) {
    switch (mode) {
        case StreamMode::Pipe:
            return pipe_end;
        case StreamMode::Null:
            return dev_null;
        case StreamMode::Inherit:
            return own;
    }
    return own;
}

}  // namespace

base::Result<Child> spawn(const SpawnOptions& options) {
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
    const char* cwd = options.working_directory ? options.working_directory->c_str() : nullptr;
    const bool search_path = options.program.find('/') == std::string::npos;
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(os_error(errno));
    if (pid == 0) {
        const int report_fd = report->second.get();
        if (::setpgid(0, 0) != 0) child_fail(report_fd, kStageSetup);
        if (options.die_with_parent) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, kStageSetup);
            // The parent may have ended between the fork and the prctl.
            if (::getppid() != parent) ::_exit(127);
        }
        // The signal dispositions the parent ignores (SIGPIPE) go back to
        // their defaults, and no signal stays blocked.
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int sources[3] = {
            stream_source(options.stdin_mode, in ? in->first.get() : -1, dev_null.get(), 0),
            stream_source(options.stdout_mode, out ? out->second.get() : -1, dev_null.get(), 1),
            stream_source(options.stderr_mode, err ? err->second.get() : -1, dev_null.get(), 2),
        };
        for (int target = 0; target < 3; ++target) {
            if (sources[target] == target) {
                // Already in place: only its close-on-exec flag must go.
                const int flags = ::fcntl(target, F_GETFD);
                if (flags >= 0) ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC);
                continue;
            }
            if (::dup2(sources[target], target) < 0) child_fail(report_fd, kStageDup);
        }
        // Blocking streams for the child, whatever the parent set.
        for (int target = 0; target < 3; ++target) {
            const int flags = ::fcntl(target, F_GETFL);
            if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(target, F_SETFL, flags & ~O_NONBLOCK);
        }
        // Nothing but the three streams and the report pipe goes on: a
        // descriptor some library opened without close-on-exec (a socket)
        // must not stay open in the child.
        if (::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd) - 1u, 0) != 0 ||
            ::syscall(SYS_close_range, static_cast<unsigned>(report_fd) + 1u, ~0u, 0) != 0) {
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != report_fd) ::close(fd);
        }
        if (cwd && ::chdir(cwd) != 0) child_fail(report_fd, kStageChdir);
        if (search_path) ::execvpe(argv[0], argv.data(), envp.data());
        else ::execve(argv[0], argv.data(), envp.data());
        child_fail(report_fd, kStageExec);
    }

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

}  // namespace

base::Result<std::optional<ExitStatus>> try_wait(Child& child) {
    if (child.pidfd.get() < 0) return std::unexpected(base::io_error(base::IoErrorKind::InvalidInput, "child already reaped"));
    siginfo_t info{};
    for (;;) {
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd.get()), &info, WEXITED | WNOHANG) ==
            0)
            break;
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    child.pidfd = base::UniqueFd();
    return std::optional<ExitStatus>(status_of(info));
}

base::async::Awaitable<base::Result<ExitStatus>> wait_exit(Child& child) {
    for (;;) {
        auto now = try_wait(child);
        if (!now) co_return std::unexpected(now.error());
        if (*now) co_return **now;
        // The pidfd turns readable when the child ends. The descriptor is
        // borrowed: the watcher gives it back before it goes.
        auto executor = co_await asio::this_coro::executor;
        asio::posix::stream_descriptor watcher(executor, ::dup(child.pidfd.get()));
        boost::system::error_code ec;
        co_await watcher.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) base::async::throw_aborted();
        if (ec) co_return std::unexpected(std::make_shared<const base::IoError>(base::IoError::from_error_code(ec)));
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
