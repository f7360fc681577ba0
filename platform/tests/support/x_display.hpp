#pragma once
// For tests of real GTK windows: an X server of the test program's own
// (Xvfb picks a free display: -displayfd) and a session bus, started once
// per program as a GoogleTest environment, and a wait that runs the UI
// thread's main loop until what it waits for has happened.
//
// The budget (QV_WEBVIEW_WAIT_SECONDS, 120 by default) only ends a wait for
// something that never comes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace platform::testing {

inline std::chrono::milliseconds wait_budget() {
    const char* text = std::getenv("QV_WEBVIEW_WAIT_SECONDS");
    return std::chrono::seconds(text ? std::atoi(text) : 120);
}

// A helper process that reports one line (a display number, a bus address)
// on descriptor 3.
struct Helper {
    pid_t pid = -1;
    std::string line;
};

inline Helper start_helper(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    Helper helper;
    if (posix_spawnp(&helper.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        helper.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    auto until = std::chrono::steady_clock::now() + wait_budget();
    while (helper.pid > 0 && helper.line.find('\n') == std::string::npos && helper.line.size() < 4096) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd poll_fd{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[256];
        ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        helper.line.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    if (auto end = helper.line.find('\n'); end != std::string::npos) {
        helper.line.resize(end);
    }
    return helper;
}

inline void stop_helper(Helper& helper) {
    if (helper.pid > 0) {
        kill(helper.pid, SIGTERM);
        waitpid(helper.pid, nullptr, 0);
        helper.pid = -1;
    }
}

// The display and the bus for the whole test program, with a runtime folder
// of its own.
class XDisplay : public ::testing::Environment {
public:
    void SetUp() override {
        char runtime[] = "/tmp/qv-webview-runtime-XXXXXX";
        ASSERT_NE(mkdtemp(runtime), nullptr);
        runtime_dir_ = runtime;
        setenv("XDG_RUNTIME_DIR", runtime, 1);
        xvfb_ = start_helper({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        ASSERT_FALSE(xvfb_.line.empty()) << "Xvfb did not start (scripts/setup.sh installs it)";
        setenv("DISPLAY", (":" + xvfb_.line).c_str(), 1);
        bus_ = start_helper({"dbus-daemon", "--session", "--nofork", "--print-address=3"});
        ASSERT_FALSE(bus_.line.empty()) << "dbus-daemon did not start (scripts/setup.sh installs it)";
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_.line.c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
    }
    void TearDown() override {
        stop_helper(bus_);
        stop_helper(xvfb_);
        std::error_code ignored;
        std::filesystem::remove_all(runtime_dir_, ignored);
    }

private:
    Helper xvfb_;
    Helper bus_;
    std::string runtime_dir_;
};

// Runs the main loop until `done` holds or the budget is spent; answers
// `done()`.
inline bool pump_until(const std::function<bool()>& done) {
    bool spent = false;
    guint timer = g_timeout_add(
        static_cast<guint>(wait_budget().count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &spent);
    while (!done() && !spent) {
        g_main_context_iteration(nullptr, TRUE);
    }
    if (!spent) {
        g_source_remove(timer);
    }
    return done();
}

}  // namespace platform::testing
