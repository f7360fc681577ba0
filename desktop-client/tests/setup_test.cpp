// The rules of the client's start: its command line, the server address's
// final form, the main window's size and zoom, the navigation script, the
// servers the user has set up and where links go.

#include "desktop-client/src/main/setup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quovanta_client {
namespace {

TEST(CommandLine, MatchesAndWhatTheyWrite) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        bool matched;
        Config config;
    };
    const std::vector<Case> cases = {
        {"none", {}, true, {}},
        {"the desktop's short forms",
         {"-s", "host:8080", "-t", "Sys \"A\" \\ b", "-r", "1.2", "-m"},
         true,
         {"host:8080", "Sys \"A\" \\ b", "1.2", true}},
        {"long forms", {"--server=http://h", "--title", "T", "--max"}, true, {"http://h", "T", "", true}},
        {"the last of two wins", {"-t", "one", "-t", "two"}, true, {"", "two", "", false}},
        {"a value missing", {"-s"}, false, {}},
        {"an argument not defined", {"-s", "h", "-x"}, false, {}},
        {"a switch with a value", {"--max=yes"}, false, {}},
        {"an argument over the bound", {"-t", std::string(kMaxArgumentBytes + 1, 'a')}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = match_command_line(c.arguments);
        EXPECT_EQ(line.has_value(), c.matched);
        Config config;
        if (line) apply_command_line(config, *line);
        EXPECT_EQ(config.url, c.config.url);
        EXPECT_EQ(config.title, c.config.title);
        EXPECT_EQ(config.version, c.config.version);
        EXPECT_EQ(config.maximized, c.config.maximized);
    }
}

TEST(ServerAddress, FinalForms) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "http://"},
        {"host:8080", "http://host:8080"},
        {"https://host", "https://host"},
        {"httpserver:1", "httpserver:1"},
        {"HTTP://host", "http://HTTP://host"},
        {"htt", "http://htt"},
        {"\"http://host/a%20b\"", "http://host/a b"},
        {"\"host/%zz%4\"", "http://host/%zz%4"},
        {"\"", "http://\""},
        {"http://h/it's\n", "http://h/it's\n"},
    };
    for (const auto& [given, final_form] : cases) EXPECT_EQ(final_server_address(given), final_form) << given;
}

TEST(ServerAddress, OnlyWebAddressesWithAHostAreOpened) {
    const std::pair<std::string, bool> cases[] = {
        {"javascript:alert(1)", false}, {"data:text/html,x", false}, {"vbscript:msgbox(1)", false},
        {"host:8080", true},           {"https://host", true},        {"127.0.0.1:4876", true},
        {"http://", false},
    };
    for (const auto& [given, usable] : cases) {
        const auto checked = usable_server_address(final_server_address(given));
        EXPECT_EQ(checked.has_value(), usable) << given;
        if (!usable) EXPECT_TRUE(checked.error().starts_with("the server address ")) << checked.error();
    }
}

TEST(MainWindow, SizeAndZoomForMonitors) {
    struct Case {
        std::optional<platform::webview::Size> monitor;
        double scale;
        platform::webview::Size inner;
        bool centred;
        double zoom;
    };
    const Case cases[] = {
        {platform::webview::Size{1920, 1080}, 1, {1920, 1010}, true, 1010.0 / 1020},
        {platform::webview::Size{2560, 1440}, 1.25, {2400, 1262}, true, (1262.0 / 1020) / 1.25},
        {platform::webview::Size{1366, 768}, 1, {1366, 698}, true, 698.0 / 1020},
        {platform::webview::Size{3840, 2160}, 1, {1920, 1010}, true, 1010.0 / 1020},
        {platform::webview::Size{3840, 2160}, 1.5, {2880, 1515}, true, 1515.0 / 1020 / 1.5},
        {platform::webview::Size{1280, 800}, 1, {1280, 730}, true, 1280.0 / 1800},
        {platform::webview::Size{1920, 1080}, 2, {1920, 940}, true, 940.0 / 1020 / 2},
        {std::nullopt, 1, {0, 0}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.monitor ? std::to_string(c.monitor->width) + "x" + std::to_string(c.monitor->height) : "none");
        Placement placement = initial_placement(c.monitor, c.scale);
        EXPECT_EQ(placement.inner.width, c.inner.width);
        EXPECT_EQ(placement.inner.height, c.inner.height);
        EXPECT_EQ(placement.centred, c.centred);
        EXPECT_NEAR(fit_zoom(placement.inner.width, placement.inner.height, c.scale), c.zoom, 1e-9);
    }
    // At scale 1 the zoom stays at 1 in a window above the layout size; at
    // any other scale it may pass 1.
    EXPECT_EQ(fit_zoom(3600, 2040, 1), 1);
    EXPECT_NEAR(fit_zoom(3600, 2040, 1.25), 1.6, 1e-9);
    EXPECT_EQ(fit_zoom(0, 0, 1), 0);
}

TEST(Navigation, TheScriptCarriesTheAddressAsOneLiteral) {
    EXPECT_EQ(navigation_script("http://h:1/x"), R"(window.location.replace("http://h:1/x");)");
    EXPECT_EQ(navigation_script("http://h/'\");alert(1);//\n\u2028"),
              "window.location.replace(\"http://h/'\\\");alert(1);//\\n\xe2\x80\xa8\");");
}

TEST(Servers, ConfiguredOnesAndTheRest) {
    Config file{"host.example:8443", "", "", false};
    auto origins = configured_origins(" http://127.0.0.1:8080, https://Web.Example:443 ,junk", file);
    EXPECT_EQ(origins,
              (std::vector<std::string>{"http://127.0.0.1:8080", "https://web.example", "http://host.example:8443"}));
    EXPECT_TRUE(server_configured("http://127.0.0.1:8080/app/index.html", origins));
    EXPECT_TRUE(server_configured("https://web.example/", origins));
    EXPECT_TRUE(server_configured("http://host.example:8443", origins));
    EXPECT_FALSE(server_configured("http://127.0.0.1:8081/", origins));
    EXPECT_FALSE(server_configured("http://web.example/", origins));
    EXPECT_FALSE(server_configured("http://evil.example/?http://127.0.0.1:8080", origins));
    EXPECT_FALSE(server_configured("http://127.0.0.1:8080@evil.example/", origins));
    EXPECT_FALSE(server_configured("http://", origins));
    EXPECT_TRUE(configured_origins("", std::nullopt).empty());
}

TEST(Navigation, LinksToOtherSitesGoToTheBrowser) {
    using Request = platform::webview::NavigationRequest;
    struct Case {
        Request request;
        LinkRoute route;
    };
    const std::string page = "http://127.0.0.1:8080/pages/home.html";
    const Case cases[] = {
        {{"main", "http://127.0.0.1:8080/pages/other.html", page, false, true}, LinkRoute::Window},
        {{"main", "https://example.org/", page, false, true}, LinkRoute::Browser},
        {{"main", "https://example.org/", page, true, true}, LinkRoute::Browser},
        {{"main", "http://127.0.0.1:8081/", page, false, true}, LinkRoute::Browser},
        {{"main", "https://example.org/", page, false, false}, LinkRoute::Window},
        {{"main", "file:///etc/passwd", page, false, true}, LinkRoute::Nowhere},
        {{"main", "mailto:someone@example.org", page, false, true}, LinkRoute::Nowhere},
    };
    for (const auto& c : cases) EXPECT_EQ(route_navigation(c.request), c.route) << c.request.uri;
}

}  // namespace
}  // namespace quovanta_client
