#pragma once
// An X server and a session bus of a test program's own, for tests of
// windows: Xvfb on a display nobody else uses (it picks one: -displayfd) and
// a dbus-daemon, each a child that reports one line (its display number, its
// bus address) on descriptor 3, waited for at most `budget`. Both are ended
// with the object.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace platform::testing {

// A helper process and the line it reported.
struct ReportingHelper {
    pid_t pid = -1;
    std::string line;

    void start(std::vector<std::string> args, std::chrono::milliseconds budget) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        const auto until = std::chrono::steady_clock::now() + budget;
        while (pid > 0 && line.find('\n') == std::string::npos && line.size() < 4096) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd poll_fd{fds[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[256];
            const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
            if (got <= 0) break;
            line.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fds[0]);
        if (auto end = line.find('\n'); end != std::string::npos) line.resize(end);
    }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

class TestDisplay {
public:
    // False when either did not start (scripts/setup.sh installs both).
    bool start(std::chrono::milliseconds budget) {
        xvfb_.start({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, budget);
        if (xvfb_.line.empty()) return false;
        bus_.start({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, budget);
        return !bus_.line.empty();
    }
    ~TestDisplay() { stop(); }
    void stop() {
        bus_.stop();
        xvfb_.stop();
    }
    // ":<number>", for DISPLAY.
    std::string display() const { return ":" + xvfb_.line; }
    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& bus_address() const { return bus_.line; }
    bool has_display() const { return !xvfb_.line.empty(); }

private:
    ReportingHelper xvfb_;
    ReportingHelper bus_;
};

}  // namespace platform::testing
