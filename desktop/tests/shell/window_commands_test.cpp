// The installed applications' windows as the host interface meets them:
// calls from the shell's web view of the desktop on the fake shell, with
// applications registered from packages in the test's folder. The shell's
// window operations can be made to fail, as a window system's may.

#include "desktop/tests/shell/desktop_support.hpp"

#include "desktop/src/sdk/window.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <tuple>

namespace quovanta {
namespace {

using platform::webview::Answer;

// An answer as text: the value, or "!" and the refusal.
std::string text(const Answer& answer) { return answer ? *answer : "!" + answer.error(); }

// The fixture registers three applications, two allowed to create windows and one not, and sends
// the tests' calls through the same dispatch a page uses. Each outcome can be checked in three
// places: the fake shell's windows, the program's own register of application windows, and the
// events sent to the host interface. Refusals are turned into text with a leading "!", so results
// of both kinds compare as strings.
class WindowCommands : public ::testing::Test {
protected:
    // Each application gets a real folder with an index.html, because opening a window depends on
    // the entry being there; a missing page is one of the refusals tested below.
    void SetUp() override {
        for (const auto& [id, permissions] :
             std::vector<std::pair<std::string, std::vector<std::string>>>{{"app.one", {"window:create"}},
                                                                           {"app.two", {"window:create"}},
                                                                           {"app.bare", {}}}) {
            const auto root = desktop.home / "apps" / id;
            // Has to come before the canonical() calls, which throw for a path that does not
            // exist.
            std::filesystem::create_directories(root);
            std::ofstream(root / "index.html") << "<html></html>";
            // Only app.one has a name that differs from its id, which lets a test tell that a
            // default window title comes from the name.
            packages[id] = {id == "app.one" ? "One" : id, std::filesystem::canonical(root),
                            std::filesystem::canonical(root), permissions};
        }
        ASSERT_TRUE(desktop.app.services().registry.replace_all(packages));
    }

    // Takes the arguments as an object and serialises them here, so a test need not write JSON
    // text by hand.
    Answer call(const std::string& command, boost::json::object args, const std::string& webview = "main") {
        return desktop.call(webview, command, boost::json::serialize(args));
    }
    // Opens a window of `app`; its id, or the refusal as "!<text>".
    std::string open(const std::string& app, boost::json::object request) {
        // Window ids begin with "application-", so a result starting with "!" cannot be mistaken
        // for one.
        auto answer = call("application_window_open", {{"applicationId", app}, {"request", request}});
        if (!answer) return "!" + answer.error();
        auto parsed = boost::json::parse(*answer).as_object();
        // The answer must hold the window id and nothing else.
        EXPECT_EQ(parsed.size(), 1u);
        return std::string(parsed.at("windowId").as_string());
    }
    // Each entry is the receiving view, a space and the payload, so one comparison covers who was
    // told and what.
    std::vector<std::string> closed_events() const {
        std::vector<std::string> seen;
        for (const auto& e : desktop.shell.events())
            if (e.event == "application://window-closed") seen.push_back(e.webview_label + " " + e.payload_json);
        return seen;
    }
    // Counts the program's register and not the shell's windows. The two can differ, so tests look
    // at both to find an entry or a window left behind.
    std::size_t application_windows() const { return desktop.app.services().windows.all_windows().size(); }

    testing::Desktop desktop;
    // Kept as a member so that a test can change a permission and register the whole set again.
    application::RegisteredPackages packages;
};

// Opens one window with every option left out and one with most of them given. The first shows the
// defaults, the second that the request overrides them.
TEST_F(WindowCommands, BothFrameStylesOpenTheirWebViewsOnThePackagePage) {
    const auto framed = open("app.one", {{"entry", "./index.html"}});
    ASSERT_FALSE(framed.starts_with("!")) << framed;
    EXPECT_TRUE(framed.starts_with("application-"));
    // The prefix "application-" takes 12 characters and the unique part 36, which makes 48.
    EXPECT_EQ(framed.size(), 48u);
    const auto* w = desktop.shell.window(framed);
    // Checked with ASSERT because the pointer is read from here on.
    ASSERT_NE(w, nullptr);
    // One web view, the application's page, below the strip the shell
    // draws: no page of the host shares the window.
    EXPECT_EQ(w->webview_label, "content-" + framed);
    // The leading "./" is dropped and the dot is written as %2E, so the entry "./index.html"
    // becomes index%2Ehtml under the application's id as host.
    EXPECT_EQ(w->page_uri, "quovanta-ui://app.one/index%2Ehtml");
    EXPECT_FALSE(w->lower.has_value());
    // The request names no frame, so the shell's strip is the default. It replaces the system's
    // title bar, which is why the window is frameless as well.
    ASSERT_TRUE(w->options.strip.has_value());
    EXPECT_EQ(w->options.strip->height, 36);
    EXPECT_NE(w->options.strip->mark_svg.find("<svg"), std::string::npos);
    EXPECT_TRUE(w->options.frameless);
    // No size was asked for, so the default of 800 by 600 applies, with 200 by 120 as the least
    // the user can shrink it to.
    EXPECT_EQ(w->options.size.width, 800);
    EXPECT_EQ(w->options.size.height, 600);
    ASSERT_TRUE(w->options.min_size.has_value());
    EXPECT_EQ(w->options.min_size->width, 200);
    EXPECT_EQ(w->options.min_size->height, 120);
    // Without a title in the request the package's name is shown, "One", and not the id app.one.
    EXPECT_EQ(w->options.title, "One");
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);

    // 200 by 120 is exactly the smallest size allowed, so the lower bound itself is accepted. The
    // title is trimmed from " Mine " to "Mine".
    const auto native = open("app.one", {{"entry", "./index.html"}, {"frame", "native"}, {"title", " Mine "},
                                         {"width", 200}, {"height", 120}, {"maximized", true}});
    ASSERT_FALSE(native.starts_with("!")) << native;
    EXPECT_NE(native, framed);
    const auto* n = desktop.shell.window(native);
    ASSERT_NE(n, nullptr);
    // With a native frame the web view carries the window's id itself, while a framed one adds
    // "content-" in front. Calls and scripts are addressed by this label, so the tests below must
    // pick the right form for each window.
    EXPECT_EQ(n->webview_label, native);
    EXPECT_EQ(n->page_uri, "quovanta-ui://app.one/index%2Ehtml");
    EXPECT_FALSE(n->lower.has_value());
    EXPECT_FALSE(n->options.strip.has_value());
    EXPECT_FALSE(n->options.frameless);
    EXPECT_TRUE(n->maximised);
    EXPECT_EQ(n->options.title, "Mine");
    EXPECT_EQ(n->options.size.width, 200);
    EXPECT_EQ(application_windows(), 2u);
}

// One application's flood of windows: refused past the bound, while
// another application still opens its own, and a closed window makes room.
TEST_F(WindowCommands, AnApplicationHasAtMostSixteenWindowsOpen) {
    std::vector<std::string> opened;
    // Counts up to the program's own constant, and each open has to succeed, so the refusal below
    // is known to be for the seventeenth window.
    for (std::size_t i = 0; i < application::sdk::window::kMaxWindowsPerApplication; ++i) {
        opened.push_back(open("app.one", {{"entry", "./index.html"}, {"frame", "native"}}));
        ASSERT_FALSE(opened.back().starts_with("!")) << opened.back();
    }
    // The text spells out 16, so changing the constant breaks this test until message and
    // expectation follow it.
    EXPECT_EQ(open("app.one", {{"entry", "./index.html"}}),
              "!could not create application window: an application may have at most 16 windows open");
    // The refused attempt left nothing in the register; had it been counted, closing one window
    // would not have made room.
    EXPECT_EQ(application_windows(), 16u);
    EXPECT_FALSE(open("app.two", {{"entry", "./index.html"}}).starts_with("!"));
    // Takes app.one from 16 windows down to 15. The next open is then its sixteenth again, even
    // though app.two holds one of its own.
    ASSERT_TRUE(call("application_window_close", {{"applicationId", "app.one"}, {"windowId", opened.front()}}));
    EXPECT_FALSE(open("app.one", {{"entry", "./index.html"}}).starts_with("!"));
}

// The first cases are refused before a window exists. The later ones let the shell fail at
// creating, maximising or showing, when there is already something to undo. After each one the
// register must be empty again.
TEST_F(WindowCommands, ARefusedOrFailedOpenLeavesNoWindowAndNoEntry) {
    struct Case {
        std::string failing;  // the shell operation that fails, if any
        std::string app;
        boost::json::object request;
        std::string webview;
        std::string message;
        std::size_t closed_events;
    };
    const boost::json::object page{{"entry", "./index.html"}};
    // Starts from the plain page and lets the extra members replace or extend it, so
    // with({{"entry", ...}}) swaps the entry and a width is simply added.
    const auto with = [&](boost::json::object extra) {
        boost::json::object r = page;
        for (const auto& m : extra) r[m.key()] = m.value();
        return r;
    };
    // A width of 199.5 is refused, so it is compared as given and not rounded up to 200. A failed
    // maximise is worded differently for the two frame styles. The message "*" accepts any refusal
    // text.
    const std::vector<Case> cases = {
        {"", "app.one", page, "splash", "application_window_open is only available to applications running in the shell", 0},
        {"", "app.bare", page, "main", "application app.bare does not have permission window:create", 0},
        {"", "app.none", page, "main", "application app.none does not have permission window:create", 0},
        {"", "app.one", with({{"viewId", "v"}, {"entry", ".\\index.html"}}), "main",
         "interactive windows require a packaged entry and a valid view ID", 0},
        {"", "app.one", with({{"width", 199.5}, {"height", 300}}), "main",
         "window dimensions are outside the supported range", 0},
        {"", "app.one", with({{"width", 300}}), "main", "window width and height must be provided together", 0},
        {"", "app.one", with({{"entry", "./missing.html"}}), "main", "*", 0},
        {"create_window", "app.one", page, "main", "could not create application window: create_window failed", 0},
        {"maximise", "app.one", with({{"maximized", true}}), "main",
         "could not create application window frame: maximise failed", 0},
        {"maximise", "app.one", with({{"maximized", true}, {"frame", "native"}}), "main",
         "could not create application window: maximise failed", 0},
        // Registered by then: the destroyed window is forgotten and the
        // host interface told, once.
        {"show", "app.one", with({{"viewId", "v"}}), "main", "could not show application window: show failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing + " " + boost::json::serialize(c.request));
        // The set of failing operations belongs to the fixture's shell and lasts from case to
        // case, so it is emptied before the next failure is put in.
        desktop.shell.failing.clear();
        if (!c.failing.empty()) desktop.shell.failing.insert(c.failing);
        // Events pile up over the whole test, so each case is judged by the difference from this
        // count.
        const auto before = closed_events().size();
        auto answer = call("application_window_open", {{"applicationId", c.app}, {"request", c.request}}, c.webview);
        ASSERT_FALSE(answer.has_value());
        if (c.message != "*") {
            EXPECT_EQ(answer.error(), c.message);
        }
        EXPECT_EQ(application_windows(), 0u);
        // Only the failed show gives 1. In the earlier failures the window was not yet registered,
        // so the host interface is told of no closing.
        EXPECT_EQ(closed_events().size() - before, c.closed_events);
        for (const auto& id : desktop.app.services().windows.all_windows()) EXPECT_FALSE(desktop.shell.has_window(id));
    }
    desktop.shell.failing.clear();
}

// Each application has one window, and each command is tried by the owner, by the other
// application and from the wrong view. The refusals come first, so that the windows are known to
// be untouched before the owner acts.
TEST_F(WindowCommands, WindowsAnswerOnlyTheirOwnApplication) {
    const auto one = open("app.one", {{"entry", "./index.html"}});
    const auto two = open("app.two", {{"entry", "./index.html"}, {"frame", "native"}});
    ASSERT_FALSE(one.starts_with("!") || two.starts_with("!")) << one << two;
    // Returns the answer as text, so "true", "null" and a refusal can all be compared the same
    // way.
    const auto ask = [&](const std::string& command, const std::string& app, const std::string& window,
                         const std::string& webview = "main") {
        return text(call(command, {{"applicationId", app}, {"windowId", window}}, webview));
    };
    EXPECT_EQ(ask("application_window_exists", "app.one", one), "true");
    // Asking about another application's window gives plain false and no refusal, the same answer
    // as for an id that does not exist.
    EXPECT_EQ(ask("application_window_exists", "app.one", two), "false");
    // "application-" is 12 characters long, so substr(12) keeps the unique part and only the case
    // of the prefix changes. The answer false shows that ids are compared exactly.
    EXPECT_EQ(ask("application_window_exists", "app.one", "APPLICATION-" + one.substr(12)), "false");
    EXPECT_EQ(ask("application_window_exists", "app.bare", one),
              "!application app.bare does not have permission window:create");
    EXPECT_EQ(ask("application_window_focus", "app.one", two), "!application does not own this window");
    EXPECT_EQ(ask("application_window_close", "app.two", one), "!application does not own this window");
    // Here application and window do match; the view alone is the reason for the refusal.
    EXPECT_EQ(ask("application_window_close", "app.one", one, "splash"),
              "!application_window_close is only available to applications running in the shell");
    // The refused closes above must have left the window open.
    EXPECT_TRUE(desktop.shell.has_window(one));

    EXPECT_EQ(ask("application_window_focus", "app.one", one), "null");
    EXPECT_TRUE(desktop.shell.window(one)->focused);
    // Focus also brings a minimised window back, and does so once per call.
    EXPECT_EQ(desktop.shell.window(one)->unminimised, 1);

    EXPECT_EQ(ask("application_window_close", "app.one", one), "null");
    EXPECT_FALSE(desktop.shell.has_window(one));
    EXPECT_EQ(ask("application_window_exists", "app.one", one), "false");
    // Closing removes the entry, so a second close finds no owner and is refused. No second event
    // may follow, which the count below confirms.
    EXPECT_EQ(ask("application_window_close", "app.one", one), "!application does not own this window");
    ASSERT_EQ(closed_events().size(), 1u);
    // The event goes to the shell's view and names both the application and the window, in this
    // key order.
    EXPECT_EQ(closed_events()[0], "main {\"applicationId\":\"app.one\",\"windowId\":\"" + one + "\"}");

    // Close-all needs no permission and leaves other applications' windows.
    packages["app.two"].permissions.clear();
    // Replaces the whole set, now with app.two holding no permission, while its window is still
    // open.
    ASSERT_TRUE(desktop.app.services().registry.replace_all(packages));
    // app.one has no window left at this point: closing nothing still succeeds and leaves the
    // other application's window alone.
    auto none = call("application_window_close_all", {{"applicationId", "app.one"}});
    EXPECT_EQ(none.value_or("!"), "null");
    EXPECT_TRUE(desktop.shell.has_window(two));
    auto all = call("application_window_close_all", {{"applicationId", "app.two"}});
    EXPECT_EQ(text(all), "null");
    EXPECT_FALSE(desktop.shell.has_window(two));
    // One event from the single close and one from app.two's close-all; the empty close-all added
    // none.
    EXPECT_EQ(closed_events().size(), 2u);
    EXPECT_EQ(application_windows(), 0u);
}

// Tries the theme three ways: refused from another view, accepted from "main", and accepted while
// the pages fail. Each time both the scripts run and the stored theme are checked, since the two
// can come apart.
TEST_F(WindowCommands, TheThemeReachesEveryWindowsPageAndOnlyTheShellSetsIt) {
    const auto framed = open("app.one", {{"entry", "./index.html"}});
    const auto native = open("app.two", {{"entry", "./index.html"}, {"frame", "native"}});
    std::vector<std::pair<std::string, std::string>> evaluated;
    // Notes each script with the view it was run in and answers as a page would whose script
    // returns nothing.
    desktop.shell.evaluator = [&](std::string_view label, std::string_view script) -> Answer {
        evaluated.emplace_back(label, script);
        return std::string("undefined");
    };
    const boost::json::object theme{{"mode", "dark"}, {"variables", {{"--quovanta-foreground", "#eee"}}}};
    auto refused = call("application_window_set_theme", {{"theme", theme}}, "splash");
    EXPECT_EQ(text(refused), "!only the shell can update the application theme");
    // The refusal comes before anything is done: no page was touched, and no theme was stored.
    EXPECT_TRUE(evaluated.empty());
    EXPECT_TRUE(desktop.app.services().windows.theme().is_null());

    EXPECT_EQ(call("application_window_set_theme", {{"theme", theme}}).value_or("!"), "null");
    // A set, so that the check asks which pages were reached and not how often or in what order.
    std::set<std::string> pages;
    for (const auto& [label, script] : evaluated) {
        pages.insert(label);
        // The script contains the theme as serialised JSON, which ties the check to the content
        // and not to the code around it.
        EXPECT_NE(script.find(boost::json::serialize(theme)), std::string::npos);
    }
    // Exactly the two application pages, under the label each frame style uses. The shell's own
    // view is not among them.
    EXPECT_EQ(pages, (std::set<std::string>{"content-" + framed, native}));

    desktop.shell.evaluator = [](std::string_view, std::string_view) -> Answer {
        return std::unexpected(std::string("page gone"));
    };
    // The page's error goes back to the caller, yet the new theme is stored all the same: the dark
    // one set above has given way to null. A refused answer therefore does not mean that nothing
    // changed.
    EXPECT_EQ(text(call("application_window_set_theme", {{"theme", nullptr}})), "!page gone");
    EXPECT_TRUE(desktop.app.services().windows.theme().is_null());
}

// Window views: the page of an interactive window connects and sends
// messages as itself (its web view and page, never its payload), and only
// the host interface delivers back into it.
class WindowViews : public WindowCommands {
protected:
    // Opens a framed view with a state, a native view without one, and a window with no view id.
    // The base has to run first, because opening needs the registered packages.
    void SetUp() override {
        WindowCommands::SetUp();
        framed = open("app.one", {{"entry", "./index.html"}, {"viewId", "left"}, {"state", {{"n", 1}}}});
        native = open("app.one", {{"entry", "./index.html"}, {"frame", "native"}, {"viewId", "right"}});
        plain = open("app.one", {{"entry", "./index.html"}, {"frame", "native"}});
        ASSERT_FALSE(framed.starts_with("!") || native.starts_with("!") || plain.starts_with("!"));
    }
    // Puts the web view first, since in these tests who calls matters more than what is called.
    std::string view_call(const std::string& webview, const std::string& command, boost::json::object args = {}) {
        return text(call(command, std::move(args), webview));
    }
    // Builds the expected answer to a connect. It is compared as text, so the order of the keys
    // counts, and a state or theme that was not given appears as null.
    std::string connected(const std::string& window, const std::string& view, boost::json::value state,
                          boost::json::value theme = nullptr) {
        return boost::json::serialize(boost::json::object{
            {"applicationId", "app.one"}, {"windowId", window}, {"viewId", view}, {"state", state}, {"theme", theme}});
    }
    // The messages passed on to the host interface, each with its receiving view in front, as in
    // closed_events.
    std::vector<std::string> view_events() const {
        std::vector<std::string> seen;
        for (const auto& e : desktop.shell.events())
            if (e.event == "application://window-view") seen.push_back(e.webview_label + " " + e.payload_json);
        return seen;
    }
    // Window ids, not web view labels: the framed page is addressed as "content-" + framed, the
    // native ones by the id alone.
    std::string framed, native, plain;
};

// First shows that the arguments of a connect do not matter, then moves one page from address to
// address to see when it stops being the view, and last removes the window under a page that still
// asks.
TEST_F(WindowViews, AViewIsKnownByItsOwnWebViewAndPageOnly) {
    constexpr auto connect = "application_window_view_connect";
    constexpr auto not_owned = "!this webview does not own the application view";
    const std::string left = connected(framed, "left", {{"n", 1}});
    struct Case {
        std::string webview;
        boost::json::object args;
        std::string answer;
    };
    // The host interface's own view and a window opened without a view id get the same answer:
    // neither is registered as a view.
    const std::vector<Case> cases = {
        {"content-" + framed, {}, left},
        // What a page names is not who it is.
        {"content-" + framed, {{"applicationId", "app.two"}, {"windowId", native}}, left},
        {native, {}, connected(native, "right", nullptr)},
        {"main", {}, "!window view is not ready"},
        {plain, {}, "!window view is not ready"},
    };
    for (const auto& c : cases) EXPECT_EQ(view_call(c.webview, connect, c.args), c.answer) << c.webview;

    // A page that went elsewhere is no longer the view, for all three.
    struct Away {
        std::string page;
        std::string answer;
    };
    // The host has to equal the application's id exactly: a longer name, a port or capital letters
    // each make it someone else's. %FF does not decode to valid UTF-8, and the path is judged
    // before the owner, so app.two gets the path error as well. Another page of the same
    // application remains the view.
    const std::vector<Away> pages = {
        {"quovanta-ui://app.two/index.html", not_owned},
        {"quovanta-ui://app.one.evil/index.html", not_owned},
        {"quovanta-ui://app.one:8080/index.html", not_owned},
        {"quovanta-ui://APP.ONE/index.html", not_owned},
        {"quovanta-ui://app.one/caf%FF.html", "!invalid application view path"},
        {"quovanta-ui://app.two/caf%FF.html", "!invalid application view path"},
        {"quovanta-ui://app.one/other.html?x=1", connected(native, "right", nullptr)},
    };
    for (const auto& away : pages) {
        SCOPED_TRACE(away.page);
        // The same window is moved each time, so the last address also shows that a view is
        // recognised again once its page is back with its application.
        ASSERT_TRUE(desktop.shell.navigate(native, away.page));
        EXPECT_EQ(view_call(native, connect), away.answer);
        const auto sent = view_call(native, "application_window_view_message", {{"message", {{"type", "ready"}}}});
        // A refused page gets the same text from all three commands. An accepted one gets its
        // details from connect but plain null from the other two.
        EXPECT_EQ(sent, away.answer.starts_with("!") ? away.answer : "null");
        const auto delivered = view_call("main", "application_window_view_deliver",
                                         {{"applicationId", "app.one"}, {"windowId", native}, {"message", 1}});
        // The host interface makes this call, yet the page now in the window is what decides.
        EXPECT_EQ(delivered, away.answer.starts_with("!") ? away.answer : "null");
    }
    // Pages that are not the program's reach no command at all.
    ASSERT_TRUE(desktop.shell.navigate(native, "https://example.com/app.one/"));
    // Here the refusal comes from the dispatch, so only the word "refused" is looked for and not
    // the view's own wording.
    EXPECT_NE(view_call(native, connect).find("refused"), std::string::npos);
    ASSERT_TRUE(desktop.shell.navigate(native, "asset://localhost/%2Ftmp%2Fpage.html"));
    EXPECT_NE(view_call(native, connect).find("refused"), std::string::npos);
    // And an application's page reaches none but the view's own two.
    EXPECT_NE(view_call("content-" + framed, "application_os_platform").find("refused"), std::string::npos);
    EXPECT_NE(view_call("content-" + framed, "application_window_view_deliver",
                        {{"applicationId", "app.one"}, {"windowId", framed}, {"message", 1}})
                  .find("refused"),
              std::string::npos);

    const boost::json::object theme{{"mode", "light"}, {"variables", boost::json::object{}}};
    // Set after the views were opened, and the connect that follows already includes it: the theme
    // is read at the time of the call, while the state is the one given at opening.
    ASSERT_EQ(view_call("main", "application_window_set_theme", {{"theme", theme}}), "null");
    EXPECT_EQ(view_call("content-" + framed, connect), connected(framed, "left", {{"n", 1}}, theme));

    // The window has gone (its destroyed notice forgotten it) while its page
    // still asks.
    desktop.app.services().windows.forget(framed);
    EXPECT_EQ(view_call("content-" + framed, connect), "!window view is not ready");
    // Only the one message sent from its own page went out.
    EXPECT_EQ(view_events().size(), 1u);
}

// Sends messages at and just past each limit from one view, collects what should have been passed
// on, and compares that with the events at the end.
TEST_F(WindowViews, MessagesReachTheHostInterfaceWithinTheirBounds) {
    // Measured with an empty pad to learn the size of everything around the padding.
    const boost::json::object bare{{"type", "ready"}, {"pad", ""}};
    // The bare message takes 25 bytes, so the padding is 65511 bytes and the whole comes to
    // exactly 65536. The letter p needs no escaping, so each one adds a single byte, and one more
    // makes 65537, which is refused.
    const std::string padding(65536 - boost::json::serialize(bare).size(), 'p');
    // Varies only the lengths of id and method, so 128 can be tried against 129 with the rest
    // unchanged.
    const auto request = [](std::size_t id_bytes, std::string method) {
        return boost::json::object{{"type", "request"},
                                   {"requestId", std::string(id_bytes, 'r')},
                                   {"method", method},
                                   {"payload", {{"any", {1, 2}}}}};
    };
    struct Case {
        boost::json::value message;
        std::string answer;
    };
    // A message that calls itself a request but breaks its rules gets a refusal of its own; other
    // wrong shapes share the general one. From a page only "ready" and "request" pass, so
    // "response" is refused in this direction. An id given as a number is refused, not converted.
    const std::vector<Case> cases = {
        {boost::json::object{{"type", "ready"}}, "null"},
        {request(1, "m"), "null"},
        {request(128, std::string(128, 'm')), "null"},
        {boost::json::object{{"type", "ready"}, {"pad", padding}}, "null"},
        {boost::json::object{{"type", "ready"}, {"pad", padding + "p"}}, "!invalid application window message"},
        {request(129, "m"), "!invalid application window request"},
        {request(1, ""), "!invalid application window request"},
        {request(1, std::string(129, 'm')), "!invalid application window request"},
        {boost::json::object{{"type", "request"}, {"requestId", "1"}}, "!invalid application window request"},
        {boost::json::object{{"type", "request"}, {"requestId", 1}, {"method", "m"}},
         "!invalid application window request"},
        {boost::json::object{{"type", "response"}}, "!invalid application window message"},
        {boost::json::object{{"type", nullptr}}, "!invalid application window message"},
        {boost::json::object{}, "!invalid application window message"},
        {boost::json::array{"ready"}, "!invalid application window message"},
        {"ready", "!invalid application window message"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const auto answer = view_call("content-" + framed, "application_window_view_message", {{"message", c.message}});
        // The message is cut to 200 characters, as the padded ones would fill the log with 64 KiB.
        EXPECT_EQ(answer, c.answer) << boost::json::serialize(c.message).substr(0, 200);
        // Only an accepted message may become an event. Application, window, view and state are
        // added around it by the program and do not come from the page.
        if (answer == "null")
            expected.push_back("main " + boost::json::serialize(boost::json::object{{"applicationId", "app.one"},
                                                                                    {"windowId", framed},
                                                                                    {"viewId", "left"},
                                                                                    {"state", {{"n", 1}}},
                                                                                    {"message", c.message}}));
    }
    // Leaving the message out is answered like a message of the wrong shape, not as a missing
    // argument.
    EXPECT_EQ(view_call("content-" + framed, "application_window_view_message"), "!invalid application window message");
    const auto seen = view_events();
    // Equal lengths are required before the loop uses one index for both lists.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(boost::json::parse(seen[i].substr(5)), boost::json::parse(expected[i].substr(5))) << i;
    // The comparison above drops the five characters of "main " and parses the rest, so that key
    // order does not matter. The receiver is therefore checked here.
    for (const auto& e : seen) EXPECT_TRUE(e.starts_with("main ")) << e.substr(0, 80);
}

// Goes through successful deliveries to both frame styles, then the refusals, then a page that
// fails, and last a window that has gone.
TEST_F(WindowViews, DeliveriesGoIntoTheNamedWindowsPageFromTheHostOnly) {
    std::vector<std::pair<std::string, std::string>> evaluated;
    desktop.shell.evaluator = [&](std::string_view label, std::string_view script) -> Answer {
        evaluated.emplace_back(label, script);
        return std::string("undefined");
    };
    // Holds a quote, a backslash, the line separator U+2028 and a closing script tag, characters
    // that could break the script if the message were pasted in without being serialised.
    const boost::json::object message{{"type", "response"}, {"requestId", "1"}, {"result", "a\"b\\c\u2028</script>"}};
    const auto deliver = [&](const std::string& webview, const std::string& app, const std::string& window) {
        return view_call(webview, "application_window_view_deliver",
                         {{"applicationId", app}, {"windowId", window}, {"message", message}});
    };
    EXPECT_EQ(deliver("main", "app.one", framed), "null");
    ASSERT_EQ(evaluated.size(), 1u);
    EXPECT_EQ(evaluated[0].first, "content-" + framed);
    // The "?.(" calls the receiver only if the page has defined one, so a page that is not
    // listening yet causes no error.
    EXPECT_EQ(evaluated[0].second,
              "globalThis.__quovantaWindowViewReceive?.(" + boost::json::serialize(message) + ");");
    EXPECT_EQ(deliver("main", "app.one", native), "null");
    EXPECT_EQ(evaluated.back().first, native);

    struct Case {
        std::string webview, app, window, answer;
    };
    // A window opened without a view id and an unknown id give the same answer, that the view has
    // closed. Only a real view asked for under the wrong application is reported as an owner
    // mismatch.
    const std::vector<Case> refused = {
        {"splash", "app.one", framed, "!only the application host can deliver view responses"},
        {"main", "app.two", framed, "!application view owner mismatch"},
        {"main", "app.one", plain, "!application view has closed"},
        {"main", "app.one", "application-unknown", "!application view has closed"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(deliver(c.webview, c.app, c.window), c.answer) << c.webview << " " << c.window;
    // Still the two from before: no refused delivery ran a script in any page.
    EXPECT_EQ(evaluated.size(), 2u);

    desktop.shell.evaluator = [](std::string_view, std::string_view) -> Answer {
        return std::unexpected(std::string("TypeError: receiver failed"));
    };
    // What the page threw reaches the host interface word for word, so a delivery answered with
    // null was evaluated without an error.
    EXPECT_EQ(deliver("main", "app.one", framed), "!TypeError: receiver failed");
    // Destroyed in the shell and not through the close command, yet the next delivery already
    // finds the view closed.
    ASSERT_TRUE(desktop.shell.destroy(framed));
    EXPECT_EQ(deliver("main", "app.one", framed), "!application view has closed");
}

TEST_F(WindowCommands, APageThatLoadsAfterTheThemeWasSetGetsItToo) {
    ASSERT_TRUE(desktop.setup());
    const boost::json::object theme{{"mode", "light"}, {"variables", {{"--quovanta-accent", "#123"}}}};
    // Set while no application window is open, so whatever the pages get later must come from the
    // stored theme.
    ASSERT_EQ(call("application_window_set_theme", {{"theme", theme}}).value_or("!"), "null");
    const auto framed = open("app.one", {{"entry", "./index.html"}});
    const auto native = open("app.two", {{"entry", "./index.html"}, {"frame", "native"}});
    std::vector<std::string> evaluated;
    desktop.shell.evaluator = [&](std::string_view label, std::string_view script) -> Answer {
        // Notes only scripts that contain the theme, so other scripts run during a load do not
        // disturb the count.
        if (script.find(boost::json::serialize(theme)) != std::string_view::npos) evaluated.emplace_back(label);
        return std::string("undefined");
    };
    // Each page load (its start and its end) of an application's page; never
    // a page of the program.
    for (const std::string& label : {"content-" + framed, native, std::string("main")})
        desktop.shell.load_page(label);
    // Each application page is listed twice, once for the start of its load and once for the end,
    // and "main" does not appear although it was loaded too.
    EXPECT_EQ(evaluated, (std::vector<std::string>{"content-" + framed, "content-" + framed, native, native}));
}

// Takes one open framed window through a series of themes and reads its strip after each. A native
// window stays open beside it to show that it gains no strip.
TEST_F(WindowCommands, AFramedWindowsStripTakesTheThemesColoursAsTheyChange) {
    ASSERT_TRUE(desktop.setup());
    using platform::webview::StripColours;
    const auto framed = open("app.one", {{"entry", "./index.html"}});
    const auto native = open("app.two", {{"entry", "./index.html"}, {"frame", "native"}});
    // Reads the window anew at each call, so it shows the colours after the latest theme and not a
    // copy from before.
    const auto colours = [&] { return desktop.shell.window(framed)->options.strip->colours; };
    // Compares all five colours at once by tying the fields into tuples.
    const auto same = [](const StripColours& a, const StripColours& b) {
        return std::tie(a.ground, a.text, a.muted, a.hover, a.unfocused_ground) ==
               std::tie(b.ground, b.text, b.muted, b.hover, b.unfocused_ground);
    };
    // The expected unfocused ground fits 85 percent of each channel, rounded: #26292c is 38, 41,
    // 44, which gives 32, 35, 37, or #202325. By the same rule #101010 becomes #0e0e0e, since 16
    // gives 13.6 and so 14.
    const StripColours dark{
        .ground = "#26292c", .text = "#f8f8f2", .muted = "#b8b8b2", .hover = "#3a3d40", .unfocused_ground = "#202325"};
    // Before the main window hands over a theme: the dark one's, dimmed
    // without the focus.
    EXPECT_TRUE(same(colours(), dark));
    struct Case {
        boost::json::value theme;
        StripColours expected;
    };
    // The order matters. The second theme names only a background, and the rest must come from the
    // dark defaults and not from the light theme before it. The light theme gets no unfocused
    // ground, though its background is a plain hex colour. The final null shows that nothing of
    // the earlier themes remains.
    const std::vector<Case> cases = {
        {boost::json::object{{"mode", "light"},
                             {"variables",
                              {{"--quovanta-background", "#ffffff"}, {"--quovanta-foreground", "#24292f"},
                               {"--quovanta-muted", "#57606a"}, {"--quovanta-surface-hover", "#e6e6e6"}}}},
         {.ground = "#ffffff", .text = "#24292f", .muted = "#57606a", .hover = "#e6e6e6", .unfocused_ground = {}}},
        // A theme that names some colours keeps the dark ones for the rest.
        {boost::json::object{{"mode", "dark"}, {"variables", {{"--quovanta-background", "#101010"}}}},
         {.ground = "#101010", .text = "#f8f8f2", .muted = "#b8b8b2", .hover = "#3a3d40", .unfocused_ground = "#0e0e0e"}},
        // A ground in another form is not dimmed.
        {boost::json::object{{"mode", "dark"}, {"variables", {{"--quovanta-background", "rgb(1, 2, 3)"}}}},
         {.ground = "rgb(1, 2, 3)", .text = "#f8f8f2", .muted = "#b8b8b2", .hover = "#3a3d40", .unfocused_ground = {}}},
        {nullptr, dark},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(boost::json::serialize(c.theme));
        ASSERT_EQ(call("application_window_set_theme", {{"theme", c.theme}}).value_or("!"), "null");
        EXPECT_TRUE(same(colours(), c.expected)) << colours().ground << " " << colours().text;
        // Checked after every theme, as a change of colours must not give a native window a strip.
        EXPECT_FALSE(desktop.shell.window(native)->options.strip.has_value());
    }
}

}  // namespace
}  // namespace quovanta
