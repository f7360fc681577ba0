#pragma once
// Links of the product's scheme, whatever brought them (the start's own
// arguments, a second start's hand-over): the mount links park a pending
// launch for the Mount application, a link naming a server starts the
// desktop client, a few bring the main window forward, and a link that
// fails any test is dropped without a word to anyone.
//
// UI thread: one link at a time, each handled to its end; nothing waits for
// the Mount application or the client.

#include "desktop/src/mount_command/launches.hpp"
#include "desktop/src/mount_copy/launches.hpp"
#include "desktop/src/mount_import/launches.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <variant>

namespace quovanta::app {
class Application;
}

namespace quovanta::deep_link {

// A link that names a server for the desktop client.
struct PlatformLaunch {
    std::string server;
    std::string title;

    bool operator==(const PlatformLaunch&) const = default;
};

struct Nothing {
    bool operator==(const Nothing&) const = default;
};

using Action = std::variant<Nothing, quovanta_lib::mount_copy::LibraryCopyLaunch,
                            quovanta_lib::mount_import::SavePackageLaunch, quovanta_lib::mount_command::CommandLaunch,
                            PlatformLaunch>;

// What a link asks: whether the main window comes forward (decided by the
// kind alone, before any test) and what follows once every test passed.
struct Reading {
    bool presents_main_window = false;
    Action action;

    bool operator==(const Reading&) const = default;
};

// Pure: the link as link_argument reads it, any length.
Reading read_link(std::string_view link);

// A program argument as a link of the program's scheme (any letter case),
// as it was given; none for any other argument. The first start and every
// later one read their links by this one function.
std::optional<std::string> link_argument(std::string_view argument);

// A start that handed its arguments over: 0, or, when the one link it was
// given (an argument of the program's scheme) asks for nothing the running
// desktop can do, 1 after one line on standard error that says so.
int report_refused_link(const std::vector<std::string>& argv);

// Starts the desktop client for (server, window title) and lets it go.
using PlatformLauncher = std::function<void(std::string server, std::string title)>;

// The program's launcher: quovanta_lib::launch_platform_client over the
// application registry on the pool for blocking work; a start that fails
// is logged and told to the main window (kLaunchFailedEvent, {"message"}).
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kLaunchFailedEvent = "deep-link://launch-failed";
void launch_in_background(app::Application& app, std::string server, std::string title);

// Handles one link to its end: the main window, then the queue's add (its
// refusal discarded) or the client's start (`launch`, or the program's
// launcher when none is given).
void dispatch_deep_link(app::Application& app, std::string_view link, const PlatformLauncher& launch = {});

}  // namespace quovanta::deep_link
