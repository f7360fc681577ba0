// The command table as pages meet it: what each kind of call is answered,
// from which window, and many calls at once.

#include "desktop_support.hpp"
#include "platform/src/folders/folders.hpp"

#include "base/async/runtime.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <fstream>
#include <mutex>

namespace quovanta::testing {
namespace {

// Makes pages in the fake shell's web views call the program's commands and compares the answers,
// which hold either a JSON text or the text of a refusal. Nearly every test builds its own
// Desktop; most then run setup(), while others leave it out or fill the application registry by
// hand. `call` returns the answer itself, whereas `start_call` hands it to a callback, so its
// caller pumps the UI thread until the answers are in. The last test covers the opposite
// direction, the bounded queue of events towards the pages.
struct Case {
    const char* webview;
    const char* command;
    const char* args;
    platform::webview::Answer answer;
};

// The rows share one desktop and run in order, so a command that changes state would be felt by
// the rows after it. Keep new rows free of such effects or put them last.
TEST(Dispatch, EachCallIsAnsweredByTheRulesOfItsCommand) {
    Desktop desktop;
    ASSERT_TRUE(desktop.setup());
    // Wraps a text as the error side of an Answer. A row with a plain string expects success, and
    // one with refused(...) expects exactly that refusal, word for word.
    auto refused = [](const char* text) { return platform::webview::Answer(std::unexpected(std::string(text))); };
    // Successful answers are JSON, hence the inner quotes in "\"linux\"" and the word null.
    // Command names are matched with their case. Empty and null arguments count as no arguments
    // and unknown keys are ignored, but an array is refused. The rows for "stranger" also fix the
    // order of checks: from the splash window the call is refused for its window, from the main
    // window for the missing permission.
    const Case cases[] = {
        {"main", "no_such_command", "{}", refused("unknown command no_such_command")},
        {"main", "MAIN_READY", "{}", refused("unknown command MAIN_READY")},
        {"main", "application_os_platform", "{}", std::string("\"linux\"")},
        {"main", "application_os_platform", R"({"extra":[1,2]})", std::string("\"linux\"")},
        {"main", "application_os_platform", "", std::string("\"linux\"")},
        {"main", "application_os_platform", "null", std::string("\"linux\"")},
        {"splash", "application_manager_remove", R"({"folder":"x"})",
         refused("Application management is only available in the shell")},
        {"main", "application_manager_refresh", "{}", std::string("null")},
        {"main", "application_mount_copy_take_launches", R"({"applicationId":"m"})",
         refused("Library-copy launches belong to the Mount application")},
        {"main", "application_window_view_connect", "{}", refused("window view is not ready")},
        {"main", "start_system", "{}", refused("system startup can only be requested by the splash window")},
        {"splash", "main_ready", "{}", refused("main readiness can only be reported by the main window")},
        {"main", "close_startup_failure", "{}", refused("startup failure can only be closed by the splash window")},
        {"splash", "close_startup_failure", "{}", refused("the platform has not reported a startup failure")},
        {"splash", "application_manager_stopped", R"({"requestId":"r","error":null})",
         refused("Application management is only available in the shell")},
        {"main", "application_manager_stopped", R"({"requestId":"nobody-waits","error":null})", std::string("null")},
        {"main", "application_manager_stopped", R"({"error":null})",
         refused("invalid args `requestId` for command `application_manager_stopped`: command "
                 "application_manager_stopped missing required key requestId")},
        {"main", "application_fs_data_local_path", R"({"applicationId":"stranger"})",
         refused("application stranger does not have permission fs:readWrite")},
        // Only the shell's view may name the application a call acts for.
        {"splash", "application_fs_data_local_path", R"({"applicationId":"stranger"})",
         refused("application_fs_data_local_path is only available to applications running in the shell")},
        {"splash", "application_notification_show", R"({"applicationId":"stranger","request":{"body":"x"}})",
         refused("application_notification_show is only available to applications running in the shell")},
        {"main", "application_fs_data_local_path", R"({"applicationId":7})",
         refused("invalid args `applicationId` for command `application_fs_data_local_path`: invalid type: expected a string")},
        {"main", "application_os_platform", "[1]", refused("invalid args for command `application_os_platform`: expected an object")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop.call(c.webview, c.command, c.args), c.answer) << c.webview << " " << c.command << " " << c.args;
    }
}

TEST(Dispatch, PagesThatAreNotTheProgramsNeverReachTheCommands) {
    Desktop desktop;
    ASSERT_TRUE(desktop.setup());
    // The web view keeps its label "main", under which application_os_platform is normally
    // answered, so the refusal can only come from the page it now shows.
    ASSERT_TRUE(desktop.shell.navigate("main", "https://example.com/"));
    auto remote = desktop.call("main", "application_os_platform");
    ASSERT_FALSE(remote);
    EXPECT_NE(remote.error().find("refused"), std::string::npos) << remote.error();

    // An installed application's page is served by the program too, yet
    // none of the program's commands is its own, nor is it the splash.
    ASSERT_TRUE(desktop.shell.navigate("splash", "quovanta-ui://app.one/index.html"));
    // start_system is the telling one here: its window rule accepts the splash label, so nothing
    // but the page's address stands between this call and a system start.
    for (const char* command : {"start_system", "settings_save", "application_os_platform"}) {
        auto answer = desktop.call("splash", command, "{}");
        ASSERT_FALSE(answer) << command;
        EXPECT_NE(answer.error().find("refused"), std::string::npos) << answer.error();
    }
    // An error answer alone would not show that the command stayed unrun; the flag shows that the
    // refused start_system left no trace.
    EXPECT_FALSE(desktop.app.boot()->start_requested.load());
    ASSERT_TRUE(desktop.shell.navigate("splash", "quovanta-app://localhost/splash.html"));

    // The optional tells "not answered yet" from "answered with an error". Nothing is pumped after
    // invoke, so the refusal has to arrive before invoke returns. The splash page is back in place
    // by now, which leaves the final `true` argument as the reason for it.
    std::optional<platform::webview::Answer> framed;
    desktop.shell.invoke("splash", "start_system", "{}", [&](platform::webview::Answer a) { framed = a; }, true);
    ASSERT_TRUE(framed && !*framed);
    EXPECT_FALSE(desktop.app.boot()->start_requested.load());
}

// The shell's own window operations as the program grants them: the main
// window all of them, the splash window its state only, an application
// window's frame its controls, its content web view nothing, and a page
// that is not the program's nothing either.
TEST(Dispatch, WindowControlsAreGrantedByTheWindowAndWebViewThatAsk) {
    Desktop desktop;
    // Kept in a variable because the table below stores its c_str(); the string has to outlive the
    // loop over the rows.
    const std::string frame = "frame-application-0b2c";
    ASSERT_TRUE(desktop.shell.create_window({.label = "application-0b2c",
                                             .webview_label = frame,
                                             .url = "quovanta-app://localhost/index.html?applicationWindow=1"}));
    // The content web view gets a page of the program's own address, so the refusals expected for
    // it rest on its label and not on a foreign page.
    ASSERT_TRUE(desktop.shell.add_lower_webview(
        "application-0b2c", {.webview_label = "content-application-0b2c", .top_height = 36,
                             .url = "quovanta-app://localhost/index.html"}));
    struct Asked {
        const char* webview;
        const char* operation;
        bool granted;
    };
    // window:set-size is refused even to the main window, so being the main window does not open
    // every name that starts with "window:".
    const Asked cases[] = {
        {"main", "window:minimize", true},          {"main", "window:toggle-maximize", true},
        {"main", "window:close", true},             {"main", "window:is-resizable", true},
        {"main", "event:listen", true},             {"main", "window:set-size", false},
        {"splash", "window:is-focused", true},      {"splash", "window:title", true},
        {"splash", "window:close", false},          {"splash", "window:minimize", false},
        {"splash", "window:start-dragging", false}, {frame.c_str(), "window:close", true},
        {frame.c_str(), "window:toggle-maximize", true}, {frame.c_str(), "window:title", true},
        {frame.c_str(), "event:listen", true},      {"content-application-0b2c", "window:close", false},
        {"content-application-0b2c", "window:is-focused", false},
        {"content-application-0b2c", "event:listen", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop.shell.may(c.webview, c.operation), c.granted) << c.webview << " " << c.operation;
    }
    // The main window showing a page from elsewhere is granted nothing.
    ASSERT_TRUE(desktop.shell.navigate("main", "https://example.com/"));
    // The same label was granted window:minimize in the table above. The grant therefore has to be
    // worked out from the page shown when the question is asked, not remembered from an earlier
    // page.
    EXPECT_FALSE(desktop.shell.may("main", "window:minimize"));
    ASSERT_TRUE(desktop.shell.navigate("main", "quovanta-ui://app.one/index.html"));
    EXPECT_FALSE(desktop.shell.may("main", "window:is-maximized"));
}

// A subsystem package the supervisor left out is among the package issues
// the workbench lists, beside the application packages' own.
TEST(Dispatch, DiscoveryListsTheSubsystemPackagesLeftOut) {
    // Constructing the Desktop already writes the package to disk, and setup() comes later. The
    // file's mode has to be changed between the two, or the supervisor would see a package it has
    // no reason to leave out.
    Desktop desktop({{.id = "loose"}});
    const auto manifest = desktop.parts.resource_dir / "resources/subsystems/loose/quovanta.subsystem.json";
    // Replaces the whole mode with read and write for owner, group and others (octal 0666). The
    // write bit for others is what the expected message speaks of. This overload throws if the
    // manifest does not exist, so a wrong path fails the test here.
    std::filesystem::permissions(manifest, std::filesystem::perms(0666));
    ASSERT_TRUE(desktop.setup());
    auto found = desktop.call("main", "discover_applications", "{}");
    ASSERT_TRUE(found) << found.error();
    const auto diagnostics = boost::json::parse(*found).as_object().at("diagnostics").as_array();
    // One issue exactly: the package is neither dropped silently nor listed twice. The assertion
    // also guards the access to diagnostics[0] below.
    ASSERT_EQ(diagnostics.size(), 1u) << *found;
    const auto& issue = diagnostics[0].as_object();
    EXPECT_NE(std::string(issue.at("folder").as_string()).find("loose"), std::string::npos) << *found;
    EXPECT_NE(std::string(issue.at("message").as_string()).find("writable by other users"), std::string::npos) << *found;
}

// Both commands are asked from the main and the splash window. Only the shape of the successful
// answers is checked, an object with two arrays for discovery and a bare array for the manager's
// list, so empty lists pass too.
TEST(Dispatch, DiscoveryAndTheManagersListAnswerTheShellsViewOnly) {
    Desktop desktop;
    ASSERT_TRUE(desktop.setup());
    auto found = desktop.call("main", "discover_applications", "{}");
    ASSERT_TRUE(found) << found.error();
    const auto answer = boost::json::parse(*found).as_object();
    EXPECT_TRUE(answer.at("applications").is_array());
    EXPECT_TRUE(answer.at("diagnostics").is_array());
    EXPECT_EQ(desktop.call("splash", "discover_applications", "{}"),
              platform::webview::Answer(std::unexpected(std::string("Application discovery is only available in the shell"))));
    auto listed = desktop.call("main", "application_manager_list", "{}");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(boost::json::parse(*listed).is_array()) << *listed;
    EXPECT_EQ(desktop.call("splash", "application_manager_list", "{}"),
              platform::webview::Answer(std::unexpected(std::string("Application management is only available in the shell"))));
}

TEST(Dispatch, TheWorkbenchWritesTheCommandWindowsThemeFileItself) {
    Desktop desktop;
    ASSERT_TRUE(desktop.setup());
    // The theme is JSON carried as a string inside JSON. Serializing the outer object escapes its
    // quotes, so the page sends {"contents":"{\"mode\":\"dark\",...}"} and the command has to undo
    // that one layer.
    const std::string theme = R"({"mode":"dark","background":"#202020"})";
    ASSERT_EQ(desktop.call("main", "command_window_theme_write",
                           boost::json::serialize(boost::json::object{{"contents", theme}})),
              platform::webview::Answer(std::string("null")));
    auto data = platform::folders::quovanta_data_dir();
    ASSERT_TRUE(data);
    // Read straight after the answer, so the file must be complete before the command answers
    // null. A file that cannot be opened reads as an empty string and fails the comparison, which
    // is byte for byte.
    std::ifstream file(std::filesystem::path(*data) / "application-data/dev.quovanta.mount/command-window-theme.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), theme);
    // The contents here are a valid object, so the refusal comes from the window; the next call
    // has the right window and the wrong contents.
    EXPECT_FALSE(desktop.call("splash", "command_window_theme_write", R"({"contents":"{}"})"));
    auto broken = desktop.call("main", "command_window_theme_write", R"({"contents":"<b>not json</b>"})");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("not a JSON object"), std::string::npos) << broken.error();
}

// Needs no setup(), as the table is there once a Dispatcher is constructed. The check for an empty
// table matters because the loop would pass without looking at anything.
TEST(Dispatch, EveryCommandOfTheTableHasExactlyOneHandler) {
    Desktop desktop;
    commands::Dispatcher dispatcher(desktop.app);
    ASSERT_FALSE(dispatcher.table().empty());
    // Comparing the two as booleans for inequality is an exclusive or: a command with neither
    // handler gives false and false, one with both gives true and true, and either case fails.
    for (const auto& command : dispatcher.table())
        EXPECT_NE(static_cast<bool>(command.direct), static_cast<bool>(command.task)) << command.name;
}

// A job that does not complete answers with its command's task word and
// the failure, never leaves the call without an answer.
TEST(Dispatch, AJobThatDoesNotCompleteAnswersWithItsTaskWord) {
    base::async::Runtime runtime;
    // The yield suspends the job once before it throws, so the exception comes out of a resumed
    // coroutine, not out of its first step.
    auto failing = []() -> base::async::Awaitable<std::expected<std::uint64_t, std::string>> {
        co_await base::async::yield_now();
        throw std::runtime_error("the pool went away");
    };
    auto answer = runtime.block_on(commands::or_task_failure("terminal start", failing()));
    // The text is the task word, then " task failed: ", then the exception's what(). A job that
    // completes, like the one below, passes its value through unchanged.
    EXPECT_EQ(answer, (std::expected<std::uint64_t, std::string>(
                          std::unexpected(std::string("terminal start task failed: the pool went away")))));
    auto fine = []() -> base::async::Awaitable<std::expected<std::uint64_t, std::string>> { co_return 7; };
    EXPECT_EQ(runtime.block_on(commands::or_task_failure("terminal start", fine())), 7u);
}

TEST(Dispatch, NotificationTextsAreCheckedBeforeTheyAreShown) {
    Desktop desktop;
    // The notify callback captures this list by reference, so it is declared before the dispatcher
    // and outlives it.
    std::vector<std::pair<std::string, std::string>> shown;
    commands::Dispatcher dispatcher(
        desktop.app, commands::Wiring{.notify = [&](const std::string& t, const std::string& b) -> std::expected<void, std::string> {
            shown.emplace_back(t, b);
            return {};
        }});
    // Routes the shell's calls to the dispatcher above, so that notifications end up in `shown`
    // instead of on the system's desktop.
    desktop.shell.set_command_handler([&](platform::webview::Invocation i, platform::webview::Reply r) {
        dispatcher.dispatch(std::move(i), std::move(r));
    });
    ASSERT_TRUE(desktop.app.services().registry.replace_all({{"notes", {.name = "Notes", .permissions = {"notification:show"}}}}));
    auto request = [](std::string title, std::string body) {
        return R"({"applicationId":"notes","request":{"title":")" + title + R"(","body":")" + body + R"("}})";
    };
    const std::string body4096(4096, 'b');
    const std::string title256(256, 't');
    struct Row {
        std::string args;
        platform::webview::Answer answer;
        std::optional<std::pair<std::string, std::string>> shows;
    };
    // Blanks are trimmed before lengths are checked: two spaces, 4096 letters and a newline are
    // 4099 bytes, yet pass as 4096, while 4097 letters are refused. Trimming includes wide and
    // no-break spaces, so such a body counts as empty and such a title falls back to "Quovanta".
    // The request may also be an array read by position, title first, where null means no title.
    const Row rows[] = {
        {request("T", " \\t\\u3000 "), std::unexpected(std::string("notification body must contain between 1 and 4096 bytes")), {}},
        {request("T", "  " + body4096 + "\\n"), std::string("null"), std::pair{std::string("T"), body4096}},
        {request("T", body4096 + "b"), std::unexpected(std::string("notification body must contain between 1 and 4096 bytes")), {}},
        {request(title256, "x"), std::string("null"), std::pair{title256, std::string("x")}},
        {request(title256 + "t", "x"), std::unexpected(std::string("notification title cannot exceed 256 bytes")), {}},
        {request(" \\u00a0 ", "x"), std::string("null"), std::pair{std::string("Quovanta"), std::string("x")}},
        {R"({"applicationId":"notes","request":[null,"pair"]})", std::string("null"), std::pair{std::string("Quovanta"), std::string("pair")}},
        {R"({"applicationId":"notes","request":{"title":"T"}})",
         std::unexpected(std::string("invalid args `request` for command `application_notification_show`: missing field `body`")), {}},
        {R"({"applicationId":"stranger","request":{"body":"x"}})",
         std::unexpected(std::string("application stranger does not have permission notification:show")), {}},
    };
    for (const auto& row : rows) {
        // Emptied for each row, so the counts below belong to this call alone: one notification
        // for an accepted request and none for a refused one.
        shown.clear();
        EXPECT_EQ(desktop.call("main", "application_notification_show", row.args), row.answer) << row.args.substr(0, 120);
        if (row.shows) {
            ASSERT_EQ(shown.size(), 1u) << row.args.substr(0, 120);
            EXPECT_EQ(shown[0], *row.shows);
        } else {
            EXPECT_TRUE(shown.empty()) << row.args.substr(0, 120);
        }
    }
}

TEST(Dispatch, AHundredCallsInFlightEachGetTheirOwnAnswer) {
    Desktop desktop;
    ASSERT_TRUE(desktop.setup());
    std::mutex mutex;
    std::vector<std::pair<int, platform::webview::Answer>> answers;
    for (int i = 0; i < 100; ++i) {
        // Task commands (answered from the runtime) between direct ones.
        const char* webview = i % 3 == 0 ? "splash" : "main";
        // The two remainders repeat every six calls. i = 0 is main_ready from the splash window
        // (refused), 2 and 4 are main_ready from the main window (null), and 1, 3 and 5 are
        // application_os_platform ("linux"). Over 100 calls that makes 17 refusals, 33 nulls and
        // 50 platform names, so an answer given to the wrong call is likely to show.
        const char* command = i % 2 == 0 ? "main_ready" : "application_os_platform";
        // `i` is copied because the answer may come after the loop has moved on. The list is
        // shared with the waiting condition below, so both sides lock the mutex.
        desktop.start_call(webview, command, "{}", [&, i](platform::webview::Answer a) {
            std::lock_guard lock(mutex);
            answers.emplace_back(i, std::move(a));
        });
    }
    // The condition accepts more than 100 so that a surplus answer ends the wait at once; the
    // exact count is asserted afterwards.
    ASSERT_TRUE(desktop.pump_until([&] {
        std::lock_guard lock(mutex);
        return answers.size() >= 100;
    }));
    // Taken only after the wait. The condition and the callbacks lock this same mutex, which is
    // not recursive, so holding it while pumping would block them.
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 100u);
    std::vector<int> seen;
    for (const auto& [i, answer] : answers) {
        seen.push_back(i);
        if (i % 2 != 0) EXPECT_EQ(answer, platform::webview::Answer(std::string("\"linux\""))) << i;
        else if (i % 3 == 0) EXPECT_EQ(answer, platform::webview::Answer(std::unexpected(std::string("main readiness can only be reported by the main window")))) << i;
        else EXPECT_EQ(answer, platform::webview::Answer(std::string("null"))) << i;
    }
    // Answers may arrive in any order, hence the sort. The comparison with 0 to 99 catches one
    // call answered twice while another got nothing, which the count of 100 would miss.
    std::ranges::sort(seen);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(Dispatch, TheLocalDataFolderIsTheBareFolderForAnApplicationThatMayUseIt) {
    Desktop desktop;
    // Registers the application directly in place of running setup(); the permission fs:readWrite
    // is what the command asks for.
    ASSERT_TRUE(desktop.app.services().registry.replace_all({{"files", {.name = "Files", .permissions = {"fs:readWrite"}}}}));
    auto answer = desktop.call("main", "application_fs_data_local_path", R"({"applicationId":"files"})");
    ASSERT_TRUE(answer) << answer.error();
    // The expected folder has no part named after the application. "XDG_DATA_HOME" is here the
    // name of a folder below the test's home, and the quotes are added because the answer is a
    // JSON string.
    EXPECT_EQ(*answer, "\"" + (desktop.home / "XDG_DATA_HOME").string() + "\"");
}

}  // namespace
}  // namespace quovanta::testing

namespace quovanta::testing {
namespace {

TEST(Dispatch, SettingsAreReadAndSavedThroughTheirCommands) {
    Desktop desktop;
    ASSERT_TRUE(desktop.setup());
    auto first = desktop.call("main", "settings_get");
    ASSERT_TRUE(first) << first.error();
    // Compared as a whole text, so the order of the members and the version count too: a new
    // setting or version number has to be entered here.
    EXPECT_EQ(*first, R"({"autostart":false,"minimized":false,"lastSaved":null,"applicationVersion":"1.1.24","trayAvailable":false})");
    auto saved = desktop.call("main", "settings_save", R"({"request":{"autostart":false,"minimized":true}})");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_NE(saved->find(R"("minimized":true)"), std::string::npos) << *saved;
    auto again = desktop.call("main", "settings_get");
    ASSERT_TRUE(again);
    // Reading again must give the very text the save answered, so settings_save reports the stored
    // settings in the same form as settings_get.
    EXPECT_EQ(*again, *saved);
    auto refused = desktop.call("main", "settings_save", R"({"request":{"autostart":"yes","minimized":true}})");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("invalid args `request` for command `settings_save`: ")) << refused.error();
    EXPECT_NE(refused.error().find("autostart"), std::string::npos) << refused.error();
}

// setup() is left out, so no settings state exists yet; the command still has to answer, with a
// text that names what is missing.
TEST(Dispatch, SettingsCommandsBeforeTheSetUpNameTheirMissingState) {
    Desktop desktop;
    EXPECT_EQ(desktop.call("main", "settings_get"),
              platform::webview::Answer(std::unexpected(std::string("state not managed for field `manager` on command `settings_get`"))));
}

}  // namespace
}  // namespace quovanta::testing

namespace quovanta::testing {
namespace {

TEST(Events, TheQueueTowardsThePagesRefusesWhenFullAndTakesAgainOnceDrained) {
    Desktop desktop;
    const std::size_t bound = app::Application::kMaxPendingEvents;
    std::size_t taken = 0;
    // emit's result is added up as 0 or 1. Nothing runs the posted tasks during the loop, so the
    // queue only fills, and the last 10 attempts are refused.
    for (std::size_t i = 0; i < bound + 10; ++i)
        taken += desktop.app.emit(platform::webview::EventTarget::to("splash"), "test://tick", std::to_string(i));
    EXPECT_EQ(taken, bound);
    desktop.shell.run_posted();
    ASSERT_EQ(desktop.shell.events().size(), bound);
    // The oldest are kept, in order; the refused ones were the newest.
    EXPECT_EQ(desktop.shell.events().front().payload_json, "0");
    EXPECT_EQ(desktop.shell.events().back().payload_json, std::to_string(bound - 1));
    // Running the posted tasks delivered the waiting events and made room, so the same call that
    // was refused above is accepted again.
    EXPECT_TRUE(desktop.app.emit(platform::webview::EventTarget::to("splash"), "test://tick", "after"));
    desktop.shell.run_posted();
    EXPECT_EQ(desktop.shell.events().back().payload_json, "after");
}

}  // namespace
}  // namespace quovanta::testing
