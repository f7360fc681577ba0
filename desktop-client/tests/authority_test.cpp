// Which page may call which command, for every command the client knows and
// a few it does not, and what the calls give.

#include "desktop-client/src/api/authority.hpp"
#include "desktop-client/src/api/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quovanta_client {
namespace {

// Expected to be open to local pages of any window and closed to remote ones, whatever the
// window's label.
const std::vector<std::string> kOwnCommands = {"get_win_url", "get_system_text", "get_version", "get_user_name"};

// Plugin commands outside the granted table.
const std::vector<std::string> kUngranted = {
    "plugin:window|set_title",         "plugin:window|close",  "plugin:window|show", "plugin:window|toggle_maximize",
    "plugin:webview|set_webview_size", "plugin:shell|execute", "plugin:shell|spawn", "plugin:shell|kill",
    "plugin:shell|stdin_write",        "plugin:get_version",   "plugin:app|Version", "plugin:window|title ",
};

// Tries the full product: six callers with 4 own, 94 granted and 12 ungranted commands each, 660
// decisions in all.
TEST(CommandAuthority, EveryCommandForEveryKindOfCaller) {
    // The two flags are the expected results: own for the client's own commands, plugins for the
    // granted plugin table.
    struct Caller {
        std::string name;
        PageKind page;
        std::string window;
        bool own;
        bool plugins;
    };
    // Plugin commands need both a local page and the label "main" exactly. "main2" would pass a
    // comparison by prefix, and the remote page in "main" shows that the label alone is not
    // enough.
    const std::vector<Caller> callers = {
        {"local page of the main window", PageKind::Local, "main", true, true},
        {"local page of the splash window", PageKind::Local, "splash", true, false},
        {"local page of a window named like the main one", PageKind::Local, "main2", true, false},
        {"local page of an opened window", PageKind::Local, "opened-window-0", true, false},
        {"remote page of the main window", PageKind::Remote, "main", false, false},
        {"remote page of an opened window", PageKind::Remote, "opened-window-3", false, false},
    };
    // A change to the granted table has to change this number too. It is an ASSERT because front
    // and back below need a list that is not empty.
    ASSERT_EQ(granted_plugin_commands().size(), 94u);
    // With the order proved, the first and last entries checked next are the smallest and greatest
    // names in the table.
    ASSERT_TRUE(std::ranges::is_sorted(granted_plugin_commands()));
    EXPECT_EQ(granted_plugin_commands().front(), "plugin:app|bundle_type");
    EXPECT_EQ(granted_plugin_commands().back(), "plugin:window|title");
    for (const auto& caller : callers) {
        SCOPED_TRACE(caller.name);
        for (const auto& command : kOwnCommands) {
            auto decision = decide_call(caller.page, caller.window, command);
            EXPECT_EQ(decision.allowed, caller.own) << command;
            if (!decision.allowed) {
                EXPECT_EQ(decision.refusal, "Command " + command + " not allowed by ACL");
            }
        }
        for (std::string_view command : granted_plugin_commands()) {
            EXPECT_EQ(decide_call(caller.page, caller.window, command).allowed, caller.plugins) << command;
        }
        // Refused even to the local main page. The list holds near misses as well, such as
        // "plugin:app|Version" with a capital and "plugin:window|title " with a trailing blank, so
        // names must match exactly.
        for (const auto& command : kUngranted) {
            auto decision = decide_call(caller.page, caller.window, command);
            EXPECT_FALSE(decision.allowed) << command;
            EXPECT_EQ(decision.refusal, "Command " + command + " not allowed by ACL");
        }
    }
}

TEST(CommandAuthority, LocalMeansTheClientsOwnOriginOnly) {
    EXPECT_EQ(page_kind("quovanta-client://localhost/splash.html"), PageKind::Local);
    EXPECT_EQ(page_kind("quovanta-client://localhost"), PageKind::Local);
    // The first address begins with the whole local origin and then goes on with ".evil", so a
    // plain prefix test would wrongly take it as local. The last one carries the origin further
    // in, where it must not count.
    for (const char* remote :
         {"quovanta-client://localhost.evil/x", "quovanta-client://other/splash.html", "http://localhost/splash.html",
          "quovanta-ui://localhost/", "", "http://quovanta-client://localhost/"}) {
        EXPECT_EQ(page_kind(remote), PageKind::Remote) << remote;
    }
}

TEST(CommandAuthority, TheOpenCommandsAddressCheck) {
    struct Case {
        const char* path;
        bool accepted;
    };
    const Case cases[] = {
        {"https://ab", true},     {"https://a", false},     {"https://", false},
        {"http://-x", false},     {"tel:12", true},         {"tel:1", false},
        {"mailto:me@host", true}, {"HTTPS://host", false},  {"file:///etc/passwd", false},
        {"ftp://host", false},    {" https://host", false}, {"https://\xc3\xa9t\xc3\xa9", true},
        {"https://a\n", false},   {"https://a\nb", true},   {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(open_path_accepted(c.path), c.accepted) << c.path;
}

// The calls a page makes, as the handler answers them.
TEST(Commands, AnswersAndRefusals) {
    // The title holds quotes and markup: the expected answer escapes the quotes for JSON and
    // leaves the markup as it is.
    SharedConfig config;
    config.update([](Config& c) {
        c.url = "http://server:1";
        c.title = "Sys <b>1</b> \"q\"";
        c.version = "";
    });
    std::vector<std::string> opened;
    // run_async runs the work at once, so a reply is there when handle_command returns, and the
    // callbacks may hold references to locals. The folder does not exist, so the expected address
    // can come only from the record.
    CommandContext context{
        .config = &config,
        .resource_folder = [] { return base::Result<std::filesystem::path>("/nonexistent"); },
        .open = [&](std::string address) { opened.push_back(std::move(address)); },
        .main_title = [] { return std::string("Quovanta Client"); },
        .run_async = [](std::function<void()> work) { work(); },
    };
    // The expected answer is either the JSON text of the value or, as an unexpected, the error
    // text.
    struct Case {
        std::string page;
        std::string window;
        std::string command;
        std::string args;
        platform::webview::Answer answer;
    };
    const std::string splash = "quovanta-client://localhost/splash.html";
    const std::string remote = "http://server:1/";
    // An unknown plain name from a local page is "not found", whereas a plugin command that is not
    // granted is "not allowed by ACL". The message repeats the name unchanged, so "get_version "
    // leaves two blanks before "not found".
    const std::vector<Case> cases = {
        {splash, "splash", "get_system_text", "{}", R"("Sys <b>1</b> \"q\"")"},
        {splash, "splash", "get_version", "{\"state\":\"x\"}", R"("")"},
        {splash, "splash", "get_win_url", "{}", R"("http://server:1")"},
        {splash, "splash", "GET_VERSION", "{}", std::unexpected(std::string("Command GET_VERSION not found"))},
        {splash, "splash", "get_version ", "{}", std::unexpected(std::string("Command get_version  not found"))},
        {splash, "splash", "plugin:app|version", "{}",
         std::unexpected(std::string("Command plugin:app|version not allowed by ACL"))},
        {splash, "main", "plugin:app|version", "{}", R"("1.0.1")"},
        {splash, "main", "plugin:window|title", "{}", R"("Quovanta Client")"},
        {splash, "main", "plugin:window|set_title", "{}",
         std::unexpected(std::string("Command plugin:window|set_title not allowed by ACL"))},
        {splash, "main", "plugin:shell|open", R"({"path":"https://example.org"})", "null"},
        {splash, "main", "plugin:shell|open", R"({"path":"file:///etc/passwd"})",
         std::unexpected("Scoped command argument at position 0 was found, but failed regex validation " +
                         std::string(kOpenPattern))},
        {splash, "splash", "plugin:shell|open", R"({"path":"https://example.org"})",
         std::unexpected(std::string("Command plugin:shell|open not allowed by ACL"))},
        {remote, "main", "get_user_name", "{}",
         std::unexpected(std::string("Command get_user_name not allowed by ACL"))},
        {remote, "main", "plugin:window|title", "{}",
         std::unexpected(std::string("Command plugin:window|title not allowed by ACL"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window + " " + c.command);
        std::optional<platform::webview::Answer> got;
        handle_command(context,
                       platform::webview::Invocation{
                           .command = c.command,
                           .args_json = c.args,
                           .caller = {.window_label = c.window, .webview_label = c.window, .page_uri = c.page}},
                       platform::webview::Reply([&](platform::webview::Answer answer) { got = std::move(answer); }));
        // Stops here if no reply came, since reading an empty optional below would be undefined.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.answer);
    }
    // Three rows ask to open an address, but just the one with an accepted path from the main
    // window may arrive here; a refused call must not reach the opener.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org"}));
}

TEST(Commands, TheAddressComesFromTheFileOnlyWhileTheRecordHasNone) {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array,
    // and the path is built from it afterwards.
    char folder_template[] = "/tmp/qv-client-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::filesystem::path folder = folder_template;
    SharedConfig config;
    CommandContext context{.config = &config,
                           .resource_folder = [&] { return base::Result<std::filesystem::path>(folder); },
                           .open = [](std::string) {},
                           .main_title = [] { return std::string(); },
                           .run_async = [](std::function<void()> work) { work(); }};
    // Returns the reply without a check, which relies on run_async above doing its work before
    // handle_command returns.
    auto call = [&] {
        std::optional<platform::webview::Answer> got;
        handle_command(context,
                       platform::webview::Invocation{.command = "get_win_url",
                                                     .args_json = "{}",
                                                     .caller = {.window_label = "splash",
                                                                .webview_label = "splash",
                                                                .page_uri = "quovanta-client://localhost/splash.html"}},
                       platform::webview::Reply([&](platform::webview::Answer answer) { got = std::move(answer); }));
        return *got;
    };
    // Neither the record nor a file holds an address yet, so the call must answer with an error.
    EXPECT_FALSE(call().has_value());
    std::filesystem::create_directories(folder / "bin");
    std::ofstream(folder / "bin/config.json") << R"({"url":"http://from-file","title":"x","maximized":true})";
    EXPECT_EQ(call(), platform::webview::Answer(R"("http://from-file")"));
    // The temporary stream closes at the end of the statement, so the next call finds the complete
    // file. The new address must show at once, which proves that the first one was not kept.
    std::ofstream(folder / "bin/config.json") << R"({"url":"http://changed","maximized":true})";
    EXPECT_EQ(call(), platform::webview::Answer(R"("http://changed")"));
    // Answering from the file must leave the record empty, otherwise later changes to the file
    // would go unseen.
    EXPECT_TRUE(config.copy().url.empty());
    config.update([](Config& c) { c.url = "http://set"; });
    // With the folder gone, the last answer can come only from the record.
    std::filesystem::remove_all(folder);
    EXPECT_EQ(call(), platform::webview::Answer(R"("http://set")"));
}

TEST(Commands, TheUserNameIsTheAccountsName) {
    const std::string name = current_user_name();
    EXPECT_FALSE(name.empty());
    const char* user = std::getenv("USER");
    // USER may be unset, for example in a bare build environment; then only the check for a name
    // that is not empty remains.
    if (user && *user) {
        EXPECT_EQ(name, user);
    }
}

}  // namespace
}  // namespace quovanta_client
