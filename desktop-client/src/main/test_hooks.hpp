#pragma once
// The client's standard output, and what a test that runs the client as its
// own process may ask of it when QUOVANTA_CLIENT_TEST_HOOKS is set: the
// client then also prints one JSON line for each step a user sees
// ({"event":"main-shown",...}) and reads commands from standard input, one
// a line:
//   state                      the windows, the main window's page, title and zoom
//   eval <web view> <script>   the script's value as JSON
//   async <web view> <body>    the promise of an async function body
//   snapshot <web view> <path> the visible page as a PNG file
//   has <window>               whether the window exists and is shown
//   close <window>             the window's close button
//   resize <window> <w> <h>    the window's new inner size (physical pixels)
// Each command is answered by one line {"event":"<command>",...}.

#include "platform/src/webview/gtk_shell.hpp"

#include <boost/json/object.hpp>

#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace quovanta_client {

class Output {
public:
    Output();
    // A line on standard output, whole, flushed.
    void line(std::string_view text);
    // A step for the test that watches (only with the hooks on).
    void event(std::string_view name, boost::json::object fields = {});
    bool hooks_on() const { return hooks_; }

private:
    std::mutex mutex_;
    bool hooks_ = false;
};

// The UI thread's shell as the other threads reach it: cleared before the
// shell goes, so that a late hand-off finds nobody.
struct UiLink {
    std::mutex mutex;
    platform::webview::Shell* shell = nullptr;

    void post(std::function<void()> task) {
        std::lock_guard lock(mutex);
        if (shell) shell->post(std::move(task));
    }
};

class TestHooks {
public:
    TestHooks(platform::webview::GtkShell& shell, std::shared_ptr<UiLink> link, Output& output);
    ~TestHooks();

private:
    void serve(std::string line);

    platform::webview::GtkShell& shell_;
    std::shared_ptr<UiLink> link_;
    Output& output_;
    std::thread reader_;
};

}  // namespace quovanta_client
