#pragma once
// For tests of real GTK windows: an X server of the test program's own
// (Xvfb picks a free display: -displayfd) and a session bus, started once
// per program as a GoogleTest environment, and a wait that runs the UI
// thread's main loop until what it waits for has happened.
//
// The budget (QV_WEBVIEW_WAIT_SECONDS, 120 by default) only ends a wait for
// something that never comes.

#include "platform/tests/support/test_display.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace platform::testing {

inline std::chrono::milliseconds wait_budget() {
    const char* text = std::getenv("QV_WEBVIEW_WAIT_SECONDS");
    return std::chrono::seconds(text ? std::atoi(text) : 120);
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
        ASSERT_TRUE(x_.start(wait_budget()))
            << (x_.has_display() ? "dbus-daemon" : "Xvfb") << " did not start (scripts/setup.sh installs it)";
        setenv("DISPLAY", x_.display().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", x_.bus_address().c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
    }
    void TearDown() override {
        x_.stop();
        std::error_code ignored;
        std::filesystem::remove_all(runtime_dir_, ignored);
    }

private:
    TestDisplay x_;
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

// A window manager on the test's display (openbox), for the tests of what
// only a window manager does: maximising, minimising, the focus moving
// between windows. `start` is false when openbox is missing (setup.sh
// installs it); the caller skips then, and else waits until the manager
// has taken the screen. Ended with the object.
class WindowManager {
public:
    WindowManager() = default;
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    ~WindowManager() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // Starts it on $DISPLAY.
    bool start() {
        char program[] = "openbox";
        char no_session[] = "--sm-disable";
        char* argv[] = {program, no_session, nullptr};
        if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
            return false;
        }
        return true;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace platform::testing
