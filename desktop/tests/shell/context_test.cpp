// The program's fixed description: its two windows as the shell creates
// them, its version, and the grants of the shell's built-in operations.

#include "desktop/src/context/context.hpp"
#include "desktop/src/main/assembly.hpp"

#include <gtest/gtest.h>

namespace quovanta::context {
namespace {

TEST(Context, TheTwoWindowsAreCreatedHiddenWithTheirPagesAndShapes) {
    const auto context = create_context(EmbeddedAssetTable{});
    // The ASSERT ends the test on a wrong count, so the indexing below cannot read past the end of
    // the list.
    ASSERT_EQ(context.configuration.windows.size(), 2u);
    EXPECT_EQ(context.configuration.windows[0].label, "main");
    EXPECT_EQ(context.configuration.windows[1].label, "splash");
    // window() looks a window up by its label, and window_options turns that entry into what the
    // shell is given, so the checks below cover the conversion as well as the stored
    // configuration.
    const auto main = window_options(*context.window("main"));
    EXPECT_EQ(main.url, "quovanta-app://localhost/index.html");
    EXPECT_EQ(main.title, "Quovanta");
    EXPECT_EQ(main.size.width, 1280);
    EXPECT_EQ(main.size.height, 800);
    // An absent minimum must stop the test before the two dereferences that follow; the splash
    // window has no minimum.
    ASSERT_TRUE(main.min_size);
    EXPECT_EQ(main.min_size->width, 840);
    EXPECT_EQ(main.min_size->height, 600);
    EXPECT_TRUE(main.frameless);
    EXPECT_TRUE(main.resizable);
    EXPECT_FALSE(main.keep_above);
    EXPECT_FALSE(main.centred);
    const auto splash = window_options(*context.window("splash"));
    EXPECT_EQ(splash.url, "quovanta-app://localhost/splash.html");
    EXPECT_EQ(splash.title, "Starting Quovanta");
    EXPECT_EQ(splash.size.width, 520);
    EXPECT_EQ(splash.size.height, 320);
    EXPECT_FALSE(splash.min_size);
    EXPECT_TRUE(splash.frameless);
    EXPECT_FALSE(splash.resizable);
    EXPECT_TRUE(splash.keep_above);
    EXPECT_TRUE(splash.centred);
    ASSERT_TRUE(context.default_window_icon);
    // At four bytes for each RGBA pixel, 4096 bytes are 1024 pixels, as in an icon of 32 by 32.
    EXPECT_EQ(context.default_window_icon->rgba.size(), 4096u);
    EXPECT_EQ(context.package.version, (SemanticVersion{1, 1, 24, "", ""}));
    EXPECT_EQ(context.configuration.facility_settings.at(0).second, R"({"desktop":{"schemes":["quovanta"]}})");
}

TEST(Context, SemanticVersionsParseOnlyInTheirOneForm) {
    struct Row {
        const char* text;
        std::optional<SemanticVersion> version;
    };
    // An empty version means that the text is refused. A lone 0 is a valid part but 01 is not, and
    // a hyphen needs text after it. The last row starts with a number too large for 64 bits, so
    // the parser has to notice the overflow and not wrap to some other number.
    const Row rows[] = {
        {"1.1.24", SemanticVersion{1, 1, 24, "", ""}},
        {"0.0.0-rc.1+build.7", SemanticVersion{0, 0, 0, "rc.1", "build.7"}},
        {"1.01.2", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3-", std::nullopt},
        {"1.2.x", std::nullopt},
        {"99999999999999999999.0.0", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(parse_semantic_version(row.text), row.version) << row.text;
}

TEST(Permissions, GrantsFollowTheCallersWindowWebViewAndPage) {
    const auto tables = create_permission_tables();
    auto local = [](std::string window, std::string webview) {
        return OperationCaller{std::move(window), std::move(webview), true, "quovanta-app://localhost/index.html"};
    };
    // The labels equal those of local("main", "main"); only the third field and the page address
    // differ, so rows with this caller show what a remote page is still granted.
    const OperationCaller remote_main{"main", "main", false, "https://example.com/x"};
    struct Row {
        const char* operation;
        OperationCaller caller;
        bool allowed;
    };
    // Window and webview labels both count: in window application-1 the webview
    // frame-application-1 may close the window, while content-1 in that same window may not.
    const Row rows[] = {
        {"event:listen", local("splash", "splash"), true},
        {"window:is-visible", local("splash", "splash"), true},
        {"window:close", local("splash", "splash"), false},
        {"window:start-dragging", local("splash", "splash"), false},
        {"window:close", local("application-1", "frame-application-1"), true},
        {"window:title", local("application-1", "frame-application-1"), true},
        {"window:close", local("application-1", "content-1"), false},
        {"event:listen", local("application-1", "content-1"), false},
        {"event:listen", remote_main, false},
        {"opener:open-url", remote_main, true},
        {"opener:reveal-item-in-dir", local("main", "main"), true},
        {"opener:reveal-item-in-dir", local("splash", "splash"), false},
        {"window:set-size", local("main", "main"), false},
        {"notification:notify", local("main", "main"), false},
        {"path:join", local("other", "other"), false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(tables.allows(row.operation, row.caller).has_value(), row.allowed)
            << row.operation << " from " << row.caller.window_label << "/" << row.caller.webview_label;

    // Opening an address is checked on the caller and on the address: main may open https but not
    // file, and splash may not open even the https address that main may.
    EXPECT_TRUE(tables.may_open_url(remote_main, "mailto:someone@example.com"));
    EXPECT_TRUE(tables.may_open_url(local("main", "main"), "https://example.com/"));
    EXPECT_FALSE(tables.may_open_url(local("main", "main"), "file:///etc/passwd"));
    EXPECT_FALSE(tables.may_open_url(local("splash", "splash"), "https://example.com/"));
}

TEST(Permissions, LabelPatternsMatchAnyRunForAStarOnly) {
    EXPECT_TRUE(glob_matches("frame-application-*", "frame-application-"));
    // A star in the label is an ordinary character; only a star in the pattern stands for a run.
    EXPECT_TRUE(glob_matches("frame-application-*", "frame-application-a*b"));
    EXPECT_FALSE(glob_matches("frame-application-*", "xframe-application-a"));
    // The second star has to take "YYb" when the first took "XX": stopping at the first b that
    // fits would leave "bc" where the pattern wants "c".
    EXPECT_TRUE(glob_matches("a*b*c", "aXXbYYbc"));
    EXPECT_FALSE(glob_matches("a*b*c", "aXXbYYbd"));
    EXPECT_TRUE(glob_matches("*", ""));
    EXPECT_FALSE(glob_matches("main", "main2"));
}

}  // namespace
}  // namespace quovanta::context
