// Boot and shutdown with real subsystem programs (the stand-in) behind the
// supervisor: the order of start request and main readiness, failed
// starts, an exit request during the start, a subsystem that ignores its
// stop.

#include "desktop_support.hpp"

#include "desktop/src/boot/coordinator.hpp"
#include "desktop/src/settings/legacy_import.hpp"
#include "desktop/src/settings/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace quovanta::testing {
namespace {

using platform::webview::Answer;

const Answer kNull = std::string("null");

bool shown_and_focused(const Desktop& desktop, const char* label) {
    const auto* window = desktop.shell.window(label);
    return window && window->visible && window->focused;
}

bool visible(const Desktop& desktop, const char* label) { return desktop.shell.is_visible(label); }

TEST(Boot, StartRequestedTwiceStartsTheSubsystemsOnceAndMainReadyHandsOver) {
    Desktop desktop({{"alpha", {}, ""}, {"beta", {}, ""}});
    ASSERT_TRUE(desktop.setup());
    EXPECT_TRUE(visible(desktop, "splash"));
    EXPECT_FALSE(visible(desktop, "main"));
    EXPECT_EQ(desktop.call("splash", "start_system"), kNull);
    EXPECT_EQ(desktop.call("splash", "start_system"), kNull);
    auto boot = desktop.app.boot();
    ASSERT_TRUE(desktop.pump_until([&] { return boot->system_started.load(); }));
    const auto kinds = desktop.lifecycle_kinds();
    EXPECT_EQ(std::ranges::count(kinds, "starting"), 1);
    EXPECT_EQ(std::ranges::count(kinds, "subsystemRunning"), 2);
    EXPECT_EQ(std::ranges::count(kinds, "running"), 1);
    // Started, but the main window has not reported: nothing handed over.
    EXPECT_FALSE(visible(desktop, "main"));
    EXPECT_TRUE(visible(desktop, "splash"));

    EXPECT_EQ(desktop.call("main", "main_ready"), kNull);
    EXPECT_TRUE(shown_and_focused(desktop, "main"));
    EXPECT_FALSE(visible(desktop, "splash"));
    EXPECT_TRUE(desktop.shell.has_window("splash")) << "the splash window is hidden, not closed";
    EXPECT_TRUE(desktop.shell.window("splash")->released) << "the hidden splash keeps no page";
    EXPECT_EQ(desktop.call("main", "main_ready"), kNull);

    desktop.app.request_exit(0);
    ASSERT_TRUE(desktop.pump_until([&] { return desktop.app.has_exited(); }));
    EXPECT_EQ(desktop.app.exit_code(), 0);
    // The stop's events went to no page: the splash's was released.
    EXPECT_TRUE(boot->shutdown_complete.load());
    EXPECT_FALSE(desktop.has_lifecycle("stopped"));
}

TEST(Boot, MainReadyBeforeTheStartHandsOverWhenTheStartSucceeds) {
    Desktop desktop({{"alpha", {}, ""}});
    ASSERT_TRUE(desktop.setup());
    EXPECT_EQ(desktop.call("main", "main_ready"), kNull);
    EXPECT_FALSE(visible(desktop, "main"));
    // A start asked from the wrong window starts nothing; the splash's does.
    EXPECT_FALSE(desktop.call("main", "start_system"));
    EXPECT_FALSE(desktop.app.boot()->start_requested.load());
    EXPECT_EQ(desktop.call("splash", "start_system"), kNull);
    ASSERT_TRUE(desktop.pump_until([&] { return desktop.app.boot()->handover_done.load(); }));
    EXPECT_TRUE(shown_and_focused(desktop, "main"));
    EXPECT_FALSE(visible(desktop, "splash"));
}

TEST(Boot, AFailedStartIsShownOnTheSplashAndClosingItExitsWithOne) {
    Desktop desktop({{"alpha", {}, ""}, {"broken", {"--exit-before-ready", "3"}, R"("required":true,)"}});
    ASSERT_TRUE(desktop.setup());
    EXPECT_EQ(desktop.call("main", "main_ready"), kNull);
    EXPECT_EQ(desktop.call("splash", "close_startup_failure"),
              Answer(std::unexpected(std::string("the platform has not reported a startup failure"))));
    EXPECT_EQ(desktop.call("splash", "start_system"), kNull);
    auto boot = desktop.app.boot();
    ASSERT_TRUE(desktop.pump_until([&] { return boot->start_failed.load(); }));
    EXPECT_TRUE(desktop.has_lifecycle("failed"));
    EXPECT_FALSE(visible(desktop, "main"));
    EXPECT_TRUE(visible(desktop, "splash"));
    // Never retried.
    EXPECT_EQ(desktop.call("splash", "start_system"), kNull);
    EXPECT_EQ(std::ranges::count(desktop.lifecycle_kinds(), "starting"), 1);

    EXPECT_EQ(desktop.call("splash", "close_startup_failure"), kNull);
    ASSERT_TRUE(desktop.pump_until([&] { return desktop.app.has_exited(); }));
    EXPECT_EQ(desktop.app.exit_code(), 1);
    EXPECT_TRUE(boot->shutdown_complete.load());
}

TEST(Boot, ASetUpFailureReachesTheSplashAndClosingItExitsWithOne) {
    // A manifest that discovery refuses.
    Desktop desktop({{"alpha", {}, ""}, {"zero", {}, R"("required":true,"startupTimeoutMs":0,)"}});
    auto failed = desktop.setup();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("Subsystem lifecycle deadlines must be positive"), std::string::npos) << failed.error();
    show_setup_failure(desktop.app, failed.error());
    EXPECT_TRUE(visible(desktop, "splash"));
    EXPECT_EQ(desktop.call("splash", "start_system"), kNull);
    ASSERT_TRUE(desktop.pump_until([&] { return desktop.has_lifecycle("failed"); }));
    const auto& last = desktop.shell.events().back();
    EXPECT_NE(last.payload_json.find("Subsystem lifecycle deadlines must be positive"), std::string::npos)
        << last.payload_json;
    EXPECT_EQ(desktop.call("splash", "close_startup_failure"), kNull);
    ASSERT_TRUE(desktop.pump_until([&] { return desktop.app.has_exited(); }));
    EXPECT_EQ(desktop.app.exit_code(), 1);
}

TEST(Boot, ARequiredSubsystemThatKeepsFailingAfterTheHandOverBringsBackTheSplashLoadedAnewWithTheFailure) {
    base::async::ManualClock clock;
    Desktop desktop({{"flaky", {"--exit-after-ready", "7"}, R"("required":true,)"}}, &clock);
    ASSERT_TRUE(desktop.setup());
    EXPECT_EQ(desktop.call("main", "main_ready"), kNull);
    EXPECT_EQ(desktop.call("splash", "start_system"), kNull);
    auto boot = desktop.app.boot();
    ASSERT_TRUE(desktop.pump_until([&] { return boot->handover_done.load(); }));
    EXPECT_TRUE(desktop.shell.window("splash")->released);
    // Each start again waits out its back-off on the program's clock.
    ASSERT_TRUE(desktop.pump_until([&] {
        if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(8));
        return boot->start_failed.load() && visible(desktop, "splash");
    }));
    EXPECT_FALSE(visible(desktop, "main"));
    const auto* splash = desktop.shell.window("splash");
    EXPECT_FALSE(splash->released);
    EXPECT_EQ(splash->reloads, 1) << "the splash page is loaded anew";
    // The failure is told to the splash brought forward, and again to the
    // page loaded anew, which asks for the start as every splash page does.
    ASSERT_TRUE(desktop.pump_until([&] { return desktop.has_lifecycle("failed"); }));
    const auto failures = std::ranges::count(desktop.lifecycle_kinds(), "failed");
    EXPECT_EQ(desktop.call("splash", "start_system"), kNull);
    ASSERT_TRUE(desktop.pump_until(
        [&] { return std::ranges::count(desktop.lifecycle_kinds(), "failed") == failures + 1; }));
    const auto& last = desktop.shell.events().back();
    EXPECT_NE(last.payload_json.find("started again 3 times"), std::string::npos) << last.payload_json;
    EXPECT_EQ(desktop.call("splash", "close_startup_failure"), kNull);
    ASSERT_TRUE(desktop.pump_until([&] { return desktop.app.has_exited(); }));
    EXPECT_EQ(desktop.app.exit_code(), 1);
}

// The tray of a start, as the program's tray builder reports it: a tray
// host there or none.
void with_tray_host(Desktop& desktop, bool present) {
    desktop.parts.build_tray = [present](app::Application& app) -> std::expected<void, std::string> {
        app.set_tray_host(present);
        return {};
    };
}

TEST(Boot, FormerSettingsAreImportedOnceAndADamagedOneEndsTheStart) {
    {
        Desktop desktop({{"alpha", {}, ""}});
        const auto legacy = desktop.home / "XDG_DATA_HOME/Quovanta Environment Manager/settings.json";
        std::filesystem::create_directories(legacy.parent_path());
        std::ofstream(legacy) << R"({"minimized":true})";
        with_tray_host(desktop, true);
        ASSERT_TRUE(desktop.setup());
        // Imported: the start is hidden, and the settings file now says so.
        EXPECT_FALSE(visible(desktop, "splash"));
        auto settings = desktop.call("main", "settings_get");
        ASSERT_TRUE(settings);
        EXPECT_NE(settings->find(R"("minimized":true)"), std::string::npos) << *settings;
    }
    Desktop desktop({{"alpha", {}, ""}});
    const auto legacy = desktop.home / "XDG_DATA_HOME/Orvane Environment Manager/settings.json";
    std::filesystem::create_directories(legacy.parent_path());
    std::ofstream(legacy) << R"({"autostart":tru})";
    auto failed = desktop.setup();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("could not parse legacy settings " + legacy.string() + ": ")) << failed.error();
    EXPECT_FALSE(std::filesystem::exists(desktop.home / "XDG_DATA_HOME/Quovanta/settings.json"));
}

TEST(Boot, AnExitDuringTheStartWaitsForItThenNeitherHandsOverNorRecordsAFailure) {
    // The second subsystem never reports ready: the start lasts until its
    // deadline; it is not required, so the start then succeeds.
    Desktop desktop({{"alpha", {}, ""}, {"slow", {"--ready", "never"}, R"("startupTimeoutMs":1500,)"}});
    ASSERT_TRUE(desktop.setup());
    EXPECT_EQ(desktop.call("main", "main_ready"), kNull);
    EXPECT_EQ(desktop.call("splash", "start_system"), kNull);
    ASSERT_TRUE(desktop.pump_until([&] {
        const auto kinds = desktop.lifecycle_kinds();
        return std::ranges::count(kinds, "subsystemStarting") == 2;
    }));
    desktop.app.request_exit(0);
    desktop.app.request_exit(5);
    auto boot = desktop.app.boot();
    ASSERT_TRUE(desktop.pump_until([&] { return desktop.app.has_exited(); }));
    EXPECT_TRUE(boot->system_started.load());
    EXPECT_FALSE(boot->start_failed.load());
    EXPECT_FALSE(boot->handover_done.load());
    EXPECT_FALSE(visible(desktop, "main"));
    EXPECT_EQ(desktop.app.exit_code(), 0) << "the first request's code";
    const auto kinds = desktop.lifecycle_kinds();
    // The stop came after the start had ended.
    auto running = std::ranges::find(kinds, "running");
    auto stopping = std::ranges::find(kinds, "stopping");
    EXPECT_TRUE(running < stopping);
}

TEST(Boot, ASubsystemThatIgnoresItsStopIsEndedAndTheExitCompletes) {
    Desktop desktop({{"stubborn", {"--ignore-stop"}, R"("stopTimeoutMs":300,)"}});
    ASSERT_TRUE(desktop.setup());
    EXPECT_EQ(desktop.call("splash", "start_system"), kNull);
    auto boot = desktop.app.boot();
    ASSERT_TRUE(desktop.pump_until([&] { return boot->system_started.load(); }));
    desktop.app.request_exit(0);
    ASSERT_TRUE(desktop.pump_until([&] { return desktop.app.has_exited(); }));
    EXPECT_TRUE(desktop.has_lifecycle("subsystemStopped") || desktop.has_lifecycle("subsystemFailed"));
    EXPECT_TRUE(desktop.has_lifecycle("stopped"));
}

TEST(Boot, AnExitBeforeTheSetUpProceedsAtOnce) {
    Desktop desktop;
    desktop.app.request_exit(4);
    ASSERT_TRUE(desktop.pump_until([&] { return desktop.app.has_exited(); }));
    EXPECT_EQ(desktop.app.exit_code(), 4);
    EXPECT_EQ(desktop.app.boot(), nullptr);
}

// A start in the tray keeps both windows hidden, yet hands over; without a
// tray host it is not obeyed: the splash and then the main window show.
TEST(Boot, AStartInTheTrayStaysHiddenOnlyWithATrayHost) {
    for (const bool host : {true, false}) {
        Desktop desktop({{"alpha", {}, ""}});
        with_tray_host(desktop, host);
        auto paths = quovanta_lib::settings_paths();
        ASSERT_TRUE(paths);
        ASSERT_TRUE(quovanta_lib::write_settings(paths->settings, {.autostart = false, .minimized = true, .last_saved = 1}));
        ASSERT_TRUE(desktop.setup());
        EXPECT_EQ(visible(desktop, "splash"), !host);
        EXPECT_EQ(desktop.call("main", "main_ready"), kNull);
        EXPECT_EQ(desktop.call("splash", "start_system"), kNull);
        auto boot = desktop.app.boot();
        ASSERT_TRUE(desktop.pump_until([&] { return boot->handover_done.load(); }));
        EXPECT_EQ(visible(desktop, "main"), !host) << host;
        EXPECT_FALSE(visible(desktop, "splash"));
    }
}

}  // namespace
}  // namespace quovanta::testing

namespace quovanta::testing {
namespace {

TEST(Boot, AStartForMountLinksOnlyStaysHiddenAndShowsTheSplashOnlyOnFailure) {
    struct Row {
        std::vector<std::string> links;
        bool mount_only;
    };
    const Row rows[] = {
        {{"quovanta://mount-copy/abc"}, true},
        {{"quovanta://mount-import?file=x"}, true},
        {{"quovanta://mount-copy/abc", "quovanta://example.com"}, false},
        {{"https://example.com/"}, false},
        {{}, false},
    };
    for (const auto& row : rows) EXPECT_EQ(is_mount_link_start(row.links), row.mount_only) << ::testing::PrintToString(row.links);

    Desktop desktop({{"broken", {"--exit-before-ready", "3"}, R"("required":true,)"}});
    desktop.parts.startup_links = {"quovanta://mount-copy/abc"};
    ASSERT_TRUE(desktop.setup());
    EXPECT_FALSE(visible(desktop, "splash"));
    // The splash page asks for the start once it is on screen, which a
    // hidden one is not: the set-up starts it.
    EXPECT_TRUE(desktop.app.boot()->start_requested.load());
    ASSERT_TRUE(desktop.pump_until([&] { return desktop.app.boot()->start_failed.load(); }));
    ASSERT_TRUE(desktop.pump_until([&] { return shown_and_focused(desktop, "splash"); }));
    // Shown for the failure, the page asks, subscribed only now: it is told
    // the failure again, and nothing starts again.
    const auto failed = std::ranges::count(desktop.lifecycle_kinds(), "failed");
    EXPECT_EQ(desktop.call("splash", "start_system"), kNull);
    ASSERT_TRUE(
        desktop.pump_until([&] { return std::ranges::count(desktop.lifecycle_kinds(), "failed") == failed + 1; }));
    EXPECT_EQ(std::ranges::count(desktop.lifecycle_kinds(), "starting"), 1);
}

TEST(Boot, ClosingTheSplashWindowAfterAFailedStartExitsWithOne) {
    Desktop desktop({{"broken", {"--exit-before-ready", "3"}, R"("required":true,)"}});
    ASSERT_TRUE(desktop.setup());
    EXPECT_EQ(desktop.call("splash", "start_system"), kNull);
    ASSERT_TRUE(desktop.pump_until([&] { return desktop.app.boot()->start_failed.load(); }));
    desktop.shell.request_close("splash");
    ASSERT_TRUE(desktop.pump_until([&] { return desktop.app.has_exited(); }));
    EXPECT_EQ(desktop.app.exit_code(), 1);
}

TEST(Boot, ClosingTheWindowsDuringARunHidesThemWithATrayHostAndQuitsWithoutOne) {
    {
        Desktop desktop({{"alpha", {}, ""}});
        with_tray_host(desktop, true);
        ASSERT_TRUE(desktop.setup());
        // The splash closed while the start runs: the start still hands over.
        desktop.shell.request_close("splash");
        EXPECT_TRUE(desktop.shell.has_window("splash"));
        EXPECT_FALSE(visible(desktop, "splash"));
        EXPECT_EQ(desktop.call("main", "main_ready"), kNull);
        EXPECT_EQ(desktop.call("splash", "start_system"), kNull);
        ASSERT_TRUE(desktop.pump_until([&] { return desktop.app.boot()->handover_done.load(); }));
        EXPECT_TRUE(visible(desktop, "main"));
        desktop.shell.request_close("main");
        EXPECT_TRUE(desktop.shell.has_window("main"));
        EXPECT_FALSE(visible(desktop, "main"));
        desktop.shell.run_posted();
        EXPECT_FALSE(desktop.app.has_exited());
    }
    // No tray host: nothing could bring a hidden window back, so Close
    // quits as Quit does, for either window; a host that comes later
    // brings the hiding back.
    for (const std::string closed : {"main", "splash"}) {
        Desktop desktop({{"alpha", {}, ""}});
        with_tray_host(desktop, false);
        ASSERT_TRUE(desktop.setup());
        EXPECT_EQ(desktop.call("main", "main_ready"), kNull);
        EXPECT_EQ(desktop.call("splash", "start_system"), kNull);
        ASSERT_TRUE(desktop.pump_until([&] { return desktop.app.boot()->handover_done.load(); }));
        if (closed == "main") {
            desktop.app.set_tray_host(true);
            desktop.shell.request_close("main");
            desktop.shell.run_posted();
            EXPECT_FALSE(desktop.app.has_exited());
            desktop.app.set_tray_host(false);
            (void)desktop.shell.show("main");
        }
        desktop.shell.request_close(closed);
        ASSERT_TRUE(desktop.pump_until([&] { return desktop.app.has_exited(); })) << closed;
        EXPECT_EQ(desktop.app.exit_code(), 0) << closed;
    }
}

}  // namespace
}  // namespace quovanta::testing

namespace quovanta::testing {
namespace {

TEST(Boot, TheShutdownEndsWhateverADrainingSubsystemAnswers) {
    // A drain that is answered, one never answered (its deadline ends it),
    // one answered with lines that are no drain answer, one whose receipts
    // come out of order: each shutdown still stops everything and exits
    // with the request's code.
    for (const char* mode : {"valid", "silent", "garbage", "bad-seq"}) {
        Desktop desktop({{"drainer", {"--drain", mode}, R"("drainBeforeApplications":true,"drainTimeoutMs":400,)"},
                         {"plain", {}, ""}});
        ASSERT_TRUE(desktop.setup()) << mode;
        EXPECT_EQ(desktop.call("splash", "start_system"), kNull) << mode;
        auto boot = desktop.app.boot();
        ASSERT_TRUE(desktop.pump_until([&] { return boot->system_started.load(); })) << mode;
        desktop.app.request_exit(3);
        ASSERT_TRUE(desktop.pump_until([&] { return desktop.app.has_exited(); })) << mode;
        EXPECT_EQ(desktop.app.exit_code(), 3) << mode;
        const auto kinds = desktop.lifecycle_kinds();
        EXPECT_EQ(std::ranges::count(kinds, "subsystemStopped"), 2) << mode << ": " << ::testing::PrintToString(kinds);
        EXPECT_EQ(kinds.back(), "stopped") << mode;
    }
}

}  // namespace
}  // namespace quovanta::testing
