#pragma once
// A subsystem program on pipes, as the tests play its supervisor: its
// standard output read line by line with a bound on the wait, its standard
// error kept, its exit status.

#include "platform/src/process/child.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quovanta_test {

// A program on pipes, read line by line with a bound on the wait.
class Program {
public:
    // With `stdin_file`, standard input is read from that file instead of a pipe.
    Program(const std::string& program, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
            const std::string& stdin_file = {}) {
        platform::process::SpawnOptions o;
        o.program = program;
        o.arguments = std::move(args);
        o.environment = std::move(env);
        if (!stdin_file.empty()) {
            o.stdin_mode = platform::process::StreamMode::File;
            o.stdin_file = stdin_file;
        }
        auto c = platform::process::spawn(o);
        if (!c) {
            ADD_FAILURE() << c.error()->display();
            return;
        }
        child_ = std::move(*c);
    }
    ~Program() {
        if (child_.pid > 0 && child_.pidfd.get() >= 0) {
            ::kill(child_.pid, SIGKILL);
            (void)exit_code();
        }
    }

    // The lines a supervisor harness prints up to its first "running" or
    // "failed" report (or its end).
    std::vector<std::string> lines_until_started() {
        std::vector<std::string> lines;
        while (auto l = line()) {
            lines.push_back(*l);
            if (*l == R"({"kind":"running"})" || l->find("\"failed\"") != std::string::npos) break;
        }
        return lines;
    }

    // The next line on standard output. Both streams are read on the way,
    // also with no time left (a zero `limit` reads what is there), so that a
    // caller polling between other work keeps the program from blocking on a
    // full pipe.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = out_.find('\n'); nl != std::string::npos) {
                std::string l = out_.substr(0, nl);
                out_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (!pump(static_cast<int>(std::max<std::int64_t>(left.count(), 0)))) return std::nullopt;
        }
    }
    void send(const std::string& text) {
        std::size_t at = 0;
        while (at < text.size()) {
            const ssize_t n = ::write(child_.stdin_fd.get(), text.data() + at, text.size() - at);
            if (n > 0) at += static_cast<std::size_t>(n);
            else if (n < 0 && errno == EAGAIN) ::poll(nullptr, 0, 1);
            else return;
        }
    }
    void close_input() { child_.stdin_fd = base::UniqueFd(); }
    int exit_code() {
        while (pump(50)) {
        }
        // A guard against a hang, not a time budget: a program still running
        // a minute after its streams went quiet is reported with what it
        // wrote on standard error, and ended.
        if (child_.pidfd.get() >= 0) {
            pollfd end{child_.pidfd.get(), POLLIN, 0};
            if (::poll(&end, 1, 60'000) == 0) {
                ADD_FAILURE() << "program " << child_.pid << " did not end; its standard error:\n" << err_;
                ::kill(child_.pid, SIGKILL);
            }
        }
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(child_.pid), &info, WEXITED);
        child_.pidfd = base::UniqueFd();
        // What it wrote before it ended, read to the streams' ends: a program
        // slow to start (a loaded machine) may have written nothing when the
        // pumping above gave up.
        while (pump(5000)) {
        }
        return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    }
    const std::string& errors() const { return err_; }
    // While set, standard error is left unread (a supervisor whose reader
    // of its diagnostics has stopped reading).
    void leave_errors_unread(bool unread) { errors_unread_ = unread; }
    pid_t pid() const { return child_.pid; }

private:
    // Reads what is there; false when both streams have ended (or nothing came in `ms`).
    bool pump(int ms) {
        pollfd fds[2] = {{child_.stdout_fd.get(), POLLIN, 0}, {errors_unread_ ? -1 : child_.stderr_fd.get(), POLLIN, 0}};
        if (fds[0].fd < 0 && fds[1].fd < 0) return false;
        if (::poll(fds, 2, ms) <= 0) return false;
        char buffer[65536];
        bool any = false;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
                any = true;
            } else if (n == 0) {
                (i == 0 ? child_.stdout_fd : child_.stderr_fd) = base::UniqueFd();
                any = true;
            }
        }
        return any;
    }

    platform::process::Child child_;
    std::string out_, err_;
    bool errors_unread_ = false;
};

// Tells a supervisor harness with the environment manager and one "ai"
// package to stop and returns its lifecycle lines up to "stopped" (the
// subsystems' output left out), which should be kTwoPackageStop.
inline std::vector<std::string> stop_harness(Program& harness) {
    harness.send("stop\n");
    std::vector<std::string> steps;
    while (auto l = harness.line()) {
        if (l->find("subsystemOutput") == std::string::npos) steps.push_back(*l);
        if (*l == R"({"kind":"stopped"})") break;
    }
    return steps;
}
// The stop in reverse id order.
inline const std::vector<std::string> kTwoPackageStop{
    R"({"kind":"stopping"})", R"({"kind":"subsystemStopping","subsystemId":"yvo"})", R"({"kind":"subsystemStopped","subsystemId":"yvo"})",
    R"({"kind":"subsystemStopping","subsystemId":"ai"})", R"({"kind":"subsystemStopped","subsystemId":"ai"})", R"({"kind":"stopped"})"};

// A shell command's exit status (as pclose gives it; -1 when it could not
// start) and what it wrote on its standard output and error.
inline std::pair<int, std::string> run_command(const std::string& command) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {-1, {}};
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    return {::pclose(p), std::move(out)};
}

}  // namespace quovanta_test
