#pragma once
// A program started as its own process for the tests: its standard streams
// on pipes, every wait bounded, and the child killed when the handle goes.

#include "mount/tests/program/program_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace program_test {

// One child with its standard streams on pipes and, unless the test names
// one, a private runtime directory for its pipes. Every wait is bounded; a
// child still running at the end is killed.
class Child {
public:
    static std::unique_ptr<Child> start(const std::string& binary, std::vector<std::string> arguments,
                                        const std::map<std::string, std::string>& variables) {
        auto child = std::unique_ptr<Child>(new Child());
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return nullptr;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        arguments.insert(arguments.begin(), binary);
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            const auto name = entry.substr(0, entry.find('='));
            if (std::find(kProgramVariables.begin(), kProgramVariables.end(), name) != kProgramVariables.end())
                continue;
            // A variable given for the child replaces the test's own.
            if (std::any_of(variables.begin(), variables.end(), [&](const auto& v) { return v.first == name; }))
                continue;
            env_text.push_back(entry);
        }
        for (const auto& [name, value] : variables) env_text.push_back(name + "=" + value);
        // A runtime directory of the child's own unless the test gives one.
        if (!variables.contains("XDG_RUNTIME_DIR")) {
            child->runtime_ = std::make_unique<PrivateRuntimeDirectory>();
            if (!child->runtime_->path().empty()) env_text.push_back("XDG_RUNTIME_DIR=" + child->runtime_->path());
        }
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        // A session of its own: no controlling terminal to prompt on, and no
        // signal from the test's terminal.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        const int spawned =
            ::posix_spawn(&child->pid_, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        child->in_ = in[1];
        child->out_ = out[0];
        child->err_ = err[0];
        if (spawned != 0) return nullptr;
        return child;
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }

    // A child that has ended by itself (a mount stopped by a lost
    // connection) has closed its input: the write then fails with EPIPE, and
    // the SIGPIPE it raises is taken here instead of ending the test program
    // (it is not ignored process-wide, as the children would inherit that).
    void write_input(std::string_view text) {
        sigset_t pipe_signal;
        sigset_t before;
        ::sigemptyset(&pipe_signal);
        ::sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
        if (::write(in_, text.data(), text.size()) < 0 && errno == EPIPE) {
            const timespec none{};
            (void)::sigtimedwait(&pipe_signal, nullptr, &none);
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    void close_input() {
        ::close(in_);
        in_ = -1;
    }
    void signal(int number) { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }
    // The child's private runtime directory (where its pipes are), or empty
    // when the test named one.
    std::string runtime_path() const { return runtime_ ? runtime_->path() : std::string(); }

    // How long a wait goes on before the test gives up on the child: only a
    // safety net for a child that hangs, so generous enough for a loaded
    // two-core machine running the drive's shell loops beside other tests.
    static constexpr std::chrono::seconds kGiveUp{300};

    // Reads standard error until it holds `text`; false after the bound.
    bool wait_for_error_text(std::string_view text) { return wait_for(err_text_, text); }
    bool wait_for_output_text(std::string_view text) { return wait_for(out_text_, text); }
    // Reads standard error until it holds a whole line starting with `label`.
    bool wait_for_error_line(std::string_view label) {
        const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
        for (;;) {
            const auto at = err_text_.find(label);
            if (at != std::string::npos && err_text_.find('\n', at) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > give_up || !pump(100)) return false;
        }
    }
    // Reads standard output until it holds a line feed at or after `from`.
    bool wait_for_output_line(std::size_t from) {
        const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
        while (out_text_.find('\n', from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up || !pump(100))
                return out_text_.find('\n', from) != std::string::npos;
        }
        return true;
    }
    bool wait_for(const std::string& stream, std::string_view text) {
        const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
        while (stream.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up || !pump(100)) return false;
        }
        return true;
    }
    // Waits (bounded) for the exit; the status, or -1.
    int wait_exit() {
        const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
        while (std::chrono::steady_clock::now() < give_up) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                while (pump(0)) {
                }
                status_ = status;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            pump(50);
        }
        return -1;
    }
    const std::string& out() const { return out_text_; }
    const std::string& err() const { return err_text_; }

private:
    Child() = default;
    // Moves what is readable into the texts; false when both streams ended.
    bool pump(int timeout_ms) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, timeout_ms) < 0) return false;
        bool open = false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0) continue;
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<std::size_t>(n));
                if (n > 0) open = true;
            } else {
                open = true;
            }
        }
        return open;
    }
    pid_t pid_ = -1;
    std::optional<int> status_;
    // Removed once the child has ended (the destructor waits for it first).
    std::unique_ptr<PrivateRuntimeDirectory> runtime_;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
};

}  // namespace program_test
