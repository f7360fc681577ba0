#pragma once
// The desktop on the fake shell: the two configured windows with the
// program's pages, the dispatcher and the exit handling as the program
// wires them, private XDG folders, and subsystem packages made of the
// stand-in subsystem program, so that boot and shutdown run real children.
//
// The test's thread is the UI thread: `pump_until` runs what was posted to
// it until a condition holds (the budget, QV_SHELL_WAIT_SECONDS or 120 s,
// only ends a wait for something that never comes).

#include "desktop/src/main/application.hpp"
#include "desktop/src/main/commands.hpp"
#include "desktop/src/main/setup.hpp"

#include "platform/src/webview/fake_shell.hpp"

#include "base/async/runtime.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quovanta::testing {

// A stand-in subsystem's package: its manifest's members beyond the id and
// the program, and the stand-in's options.
struct Package {
    std::string id;
    std::vector<std::string> options;
    std::string manifest_extra;  // e.g. R"("required":true,)"
};

class Desktop {
public:
    // `clock`: the program's clock (the supervisor's back-off and
    // deadlines); the steady clock when none.
    explicit Desktop(std::vector<Package> packages = {}, base::async::Clock* clock = nullptr);
    ~Desktop();

    // Runs the set-up as the program does; its result.
    std::expected<void, std::string> setup();

    // A call from a page of the web view `webview`, answered.
    platform::webview::Answer call(const std::string& webview, const std::string& command,
                                   const std::string& args = "{}");
    // Starts a call; `answers` collects the answer.
    void start_call(const std::string& webview, const std::string& command, const std::string& args,
                    std::function<void(platform::webview::Answer)> done);

    // Runs the UI thread's tasks until `done` holds; false after the budget.
    bool pump_until(const std::function<bool()>& done);

    // The lifecycle event kinds the splash window received, in order.
    std::vector<std::string> lifecycle_kinds() const;
    bool has_lifecycle(std::string_view kind) const;

    platform::webview::FakeShell shell{{"quovanta-app", "quovanta-ui"}};
    base::async::Runtime runtime{base::async::Runtime::Options{.worker_threads = 2}};
    base::async::Clock& clock;
    app::Application app{shell, runtime.executor(), clock};
    SetupParts parts;
    std::filesystem::path home;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_environment_;
};

}  // namespace quovanta::testing
