// The desktop's own pages as the program serves them: the splash page and
// the main page from the embedded asset table (the front end's build), in
// real GTK windows with WebKitGTK web views on an X server of the test's own,
// with a stand-in for the program's commands and the supervisor's lifecycle
// events sent as the program sends them. What a user sees is read from the
// page and saved as screenshots in the build tree.

#include "desktop/src/main/embedded_assets.hpp"
#include "desktop/src/packages/application/protocol.hpp"
#include "platform/src/webview/gtk_shell.hpp"
#include "platform/tests/support/x_display.hpp"
#include "windows-shell-commands/viewer/theme.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Caches that fontconfig and JavaScriptCore fill once and keep for the
// process are no leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace quovanta {
namespace {

using namespace platform::webview;
using platform::testing::pump_until;

[[maybe_unused]] auto* const display = ::testing::AddGlobalTestEnvironment(new platform::testing::XDisplay);

// The program's own pages come from a scheme of their own (the product's
// scheme is for deep links).
constexpr std::string_view kScheme = "quovanta-app";
constexpr std::string_view kOrigin = "quovanta-app://localhost";
constexpr std::string_view kLifecycle = "system://lifecycle";

// What the splash page shows a user.
constexpr std::string_view kSplashState = R"js(({
  title: document.title,
  status: document.getElementById('status').textContent,
  failed: document.body.classList.contains('failed'),
  statusColour: getComputedStyle(document.getElementById('status')).color,
  progress: getComputedStyle(document.querySelector('.progress')).display,
  close: getComputedStyle(document.getElementById('close')).display,
}))js";

struct Call {
    std::string command;
    std::string webview;
    std::string args;
};

// The scheme of installed applications, as the applications' host serves
// it: the SDK's runtime module and one application that opens a terminal
// tab when it starts.
AssetSource application_assets() {
    auto script = [](std::string body) {
        return Asset{.bytes = std::move(body),
                     .mime = "text/javascript",
                     .status = 200,
                     .headers = {{"Access-Control-Allow-Origin", "*"}}};
    };
    // A view page that shows its heading in the colours of the theme that
    // its connection brings and of each theme change after it, and the
    // connection's view id.
    auto page = [](std::string heading) {
        return Asset{.bytes = "<!doctype html><html><body style=\"font: 13px sans-serif; margin: 12px\"><h3>" + heading +
                              "</h3><p id=\"view\">waiting</p><script>addEventListener('message', (event) => {"
                              " if (event.data?.type !== 'quovanta.view.connect') return;"
                              " const apply = (theme) => { const v = theme.variables;"
                              " document.body.style.background = v['--quovanta-background'];"
                              " document.body.style.color = v['--quovanta-foreground']; };"
                              " apply(event.data.theme);"
                              " document.getElementById('view').textContent = 'connected: ' + event.data.viewId;"
                              " const port = event.ports[0];"
                              " port.onmessage = (m) => m.data?.type === 'theme' && apply(m.data.theme);"
                              " port.postMessage({ type: 'ready' }); });</script></body></html>",
                     .mime = "text/html; charset=utf-8",
                     .status = 200,
                     .headers = {}};
    };
    // Each application is an origin of its own, its id the host: the table
    // holds "/<host><path>", and the SDK under any host by its path.
    auto files = table_source({
        {"/sdk/runtime.js", script("let request;\n"
                                   "export function initializeRuntime(r) { request = r; }\n"
                                   "export function dispatchHostEvent() {}\n")},
        {"/dev.fixture.files/main.js", script("export function activate() {}\n")},
        {"/dev.fixture.files/tree.html", page("Project tree")},
        {"/dev.fixture.files/recent.html", page("Recent files")},
        {"/dev.fixture.term/main.js",
         script("export async function activate(context) {\n"
                "  await context.host.request('terminal.open', { title: 'Build shell', command: 'sh', args: ['-i'] });\n"
                "}\n")},
    });
    return [files](const AssetRequest& request) {
        // The page that runs each application's worker in its own origin.
        if (request.path == "/" + std::string(application::protocol::kWorkerHostPath))
            return Asset{.bytes = application::protocol::worker_host_page(),
                         .mime = "text/html; charset=utf-8",
                         .status = 200,
                         .headers = {}};
        if (request.path.starts_with("/sdk/")) return files(request);
        std::string_view host = request.uri;
        host.remove_prefix(std::min(host.size(), host.find("://") + 3));
        host = host.substr(0, host.find('/'));
        AssetRequest keyed = request;
        keyed.path = "/" + std::string(host) + request.path;
        return files(keyed);
    };
}

class WebPagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char data[] = "/tmp/qv-web-pages-XXXXXX";
        ASSERT_NE(mkdtemp(data), nullptr);
        data_dir_ = data;
        requests_ = new std::vector<std::string>;
        AssetSource table = embedded_asset_table().source(std::string(kOrigin));
        AssetSource recorded = [table](const AssetRequest& request) {
            requests_->push_back(request.path);
            return table(request);
        };
        auto shell = GtkShell::create(GtkShellOptions{
            .data_folder = data_dir_,
            .schemes = {Scheme{std::string(kScheme), std::move(recorded)},
                        Scheme{"quovanta-ui", application_assets()}}});
        ASSERT_TRUE(shell) << shell.error()->display();
        shell_ = shell->release();
    }
    static void TearDownTestSuite() {
        delete shell_;
        shell_ = nullptr;
        delete requests_;
        requests_ = nullptr;
        std::error_code ignored;
        std::filesystem::remove_all(data_dir_, ignored);
    }

    void SetUp() override {
        ASSERT_NE(shell_, nullptr);
        requests_->clear();
        shell_->set_command_handler([this](Invocation invocation, Reply reply) {
            calls_.push_back({invocation.command, invocation.caller.webview_label, invocation.args_json});
            if (invocation.command == "close_startup_failure" && !close_answers_.empty()) {
                reply.answer(close_answers_.front());
                close_answers_.pop_front();
                return;
            }
            if (auto answer = answers_.find(invocation.command); answer != answers_.end()) {
                reply.ok(answer->second);
                return;
            }
            reply.ok("null");
        });
    }
    void TearDown() override {
        for (const auto& label : created_) {
            if (shell_->has_window(label)) {
                (void)shell_->destroy(label);
            }
        }
        shell_->set_command_handler(nullptr);
    }

    // A window as the program's configuration has it, shown once its page
    // has loaded.
    void open(const std::string& label, const std::string& path, Size size) {
        ASSERT_TRUE(shell_->create_window(WindowOptions{.label = label,
                                                        .webview_label = "",
                                                        .title = label,
                                                        .size = size,
                                                        .min_size = std::nullopt,
                                                        .frameless = true,
                                                        .centred = true,
                                                        .url = std::string(kOrigin) + path}));
        created_.push_back(label);
        loaded(label);
        ASSERT_TRUE(shell_->show(label));
    }
    void loaded(const std::string& label) {
        std::optional<base::Result<void>> result;
        shell_->when_loaded(label, [&](base::Result<void> outcome) { result = std::move(outcome); });
        ASSERT_TRUE(pump_until([&] { return result.has_value(); })) << label << " did not finish loading";
        ASSERT_TRUE(*result) << result->error()->display();
    }

    std::size_t count(std::string_view command, std::string_view webview) const {
        std::size_t found = 0;
        for (const auto& call : calls_) {
            found += call.command == command && call.webview == webview;
        }
        return found;
    }
    bool called(std::string_view command, std::string_view webview, std::size_t times) {
        return pump_until([&] { return count(command, webview) >= times; }) && count(command, webview) == times;
    }

    boost::json::value evaluate(const std::string& label, std::string_view script) {
        std::optional<Answer> answer;
        shell_->evaluate(label, script, [&](Answer value) { answer = std::move(value); });
        EXPECT_TRUE(pump_until([&] { return answer.has_value(); }));
        if (!answer || !*answer) {
            return boost::json::string(answer ? "script failed: " + answer->error() : "no answer");
        }
        // A script without a JSON value (a click) answers "undefined".
        return **answer == "undefined" ? boost::json::value() : boost::json::parse(**answer);
    }
    // The splash page's state once it matches `expected` (events are
    // delivered to the page in turn with the loop), or the last one seen
    // when the budget ends the wait.
    boost::json::object splash_state(const boost::json::object& expected) {
        boost::json::object state;
        pump_until([&] {
            auto value = evaluate("splash", kSplashState);
            state = value.is_object() ? value.as_object() : boost::json::object{{"error", value}};
            for (const auto& [key, wanted] : expected) {
                if (state.if_contains(key) == nullptr || state.at(key) != wanted) {
                    return false;
                }
            }
            return true;
        });
        return state;
    }
    void lifecycle(const boost::json::object& event) {
        shell_->emit(EventTarget::to("splash"), kLifecycle, boost::json::serialize(event));
    }
    void screenshot(const std::string& label, const std::string& name) {
        std::string path = std::filesystem::absolute(name).string();
        std::optional<base::Result<void>> written;
        shell_->snapshot_png(label, path, [&](base::Result<void> outcome) { written = std::move(outcome); });
        ASSERT_TRUE(pump_until([&] { return written.has_value(); }));
        ASSERT_TRUE(*written) << written->error()->display();
        std::printf("screenshot of %s: %s\n", label.c_str(), path.c_str());
    }
    static void expect_shows(const boost::json::object& state, const boost::json::object& expected) {
        for (const auto& [key, wanted] : expected) {
            EXPECT_EQ(state.if_contains(key) ? *state.if_contains(key) : boost::json::value(), wanted)
                << key << " in " << boost::json::serialize(state);
        }
    }

    std::vector<std::string> created_;
    std::vector<Call> calls_;
    std::map<std::string, std::string> answers_;
    std::deque<Answer> close_answers_;

    static GtkShell* shell_;
    static std::vector<std::string>* requests_;
    static std::string data_dir_;
};

GtkShell* WebPagesTest::shell_ = nullptr;
std::vector<std::string>* WebPagesTest::requests_ = nullptr;
std::string WebPagesTest::data_dir_;

const boost::json::object kNormalLook{{"statusColour", "rgb(145, 166, 199)"}, {"progress", "block"}, {"close", "none"}};

TEST_F(WebPagesTest, SplashFollowsTheStartAndOffersCloseAfterAFailedOne) {
    open("splash", "/splash.html", {520, 320});
    ASSERT_TRUE(called("start_system", "splash", 1));
    EXPECT_EQ(calls_.front().args, "null");
    auto preparing = splash_state({{"status", "Preparing platform…"}});
    expect_shows(preparing, {{"title", "Starting Quovanta"}, {"status", "Preparing platform…"}, {"failed", false}});
    expect_shows(preparing, kNormalLook);

    lifecycle({{"kind", "starting"}, {"subsystemCount", 3}});
    lifecycle({{"kind", "subsystemStarting"}, {"subsystemId", "yvo"}});
    lifecycle({{"kind", "subsystemRunning"}, {"subsystemId", "yvo"}, {"processId", 4242}});
    expect_shows(splash_state({{"status", "yvo is ready (process 4242)"}}), kNormalLook);
    screenshot("splash", "splash-starting.png");

    // A subsystem's failure is news, not the failure of the start.
    lifecycle({{"kind", "subsystemFailed"}, {"subsystemId", "ai"}, {"message", "exited with code 3"}});
    auto subsystem_failed = splash_state({{"status", "ai failed to start: exited with code 3"}});
    expect_shows(subsystem_failed, {{"status", "ai failed to start: exited with code 3"}, {"failed", false}});
    expect_shows(subsystem_failed, kNormalLook);

    lifecycle({{"kind", "failed"}, {"message", "ai: exited with code 3"}});
    const boost::json::object failed_look{
        {"failed", true}, {"statusColour", "rgb(255, 154, 163)"}, {"progress", "none"}, {"close", "inline-block"}};
    auto failed = splash_state({{"status", "Platform startup failed: ai: exited with code 3"}});
    expect_shows(failed, {{"status", "Platform startup failed: ai: exited with code 3"}});
    expect_shows(failed, failed_look);
    screenshot("splash", "splash-failed.png");

    // Later events change the text, never the failure look.
    lifecycle({{"kind", "stopped"}});
    auto stopped = splash_state({{"status", "Platform stopped"}});
    expect_shows(stopped, {{"status", "Platform stopped"}});
    expect_shows(stopped, failed_look);

    // Close asks the program to end the failed start; a refusal leaves the
    // page as it is and the button still asks.
    close_answers_ = {std::unexpected(std::string("the platform has not reported a startup failure")), "null"};
    evaluate("splash", "document.getElementById('close').click()");
    ASSERT_TRUE(called("close_startup_failure", "splash", 1));
    expect_shows(splash_state({}), {{"status", "Platform stopped"}, {"close", "inline-block"}});
    evaluate("splash", "document.getElementById('close').click()");
    ASSERT_TRUE(called("close_startup_failure", "splash", 2));
    EXPECT_TRUE(close_answers_.empty());

    // One start asked for, and the page needed no file but itself.
    EXPECT_EQ(count("start_system", "splash"), 1u);
    EXPECT_EQ(*requests_, std::vector<std::string>{"/splash.html"});
}

TEST_F(WebPagesTest, ReloadedSplashAsksForTheStartAgainAndWaitsForNews) {
    open("splash", "/splash.html", {520, 320});
    ASSERT_TRUE(called("start_system", "splash", 1));
    lifecycle({{"kind", "failed"}, {"message", "no subsystems"}});
    expect_shows(splash_state({{"failed", true}}), {{"failed", true}});

    ASSERT_TRUE(shell_->navigate("splash", std::string(kOrigin) + "/splash.html"));
    loaded("splash");
    ASSERT_TRUE(called("start_system", "splash", 2));
    auto again = splash_state({{"status", "Preparing platform…"}, {"failed", false}});
    expect_shows(again, {{"status", "Preparing platform…"}, {"failed", false}});
    expect_shows(again, kNormalLook);
}

// Two installed applications as discovery lists them: one with a left
// container of two views and one with a centre container, and one package
// that could not be used.
constexpr std::string_view kDiscovered = R"json({"applications":[
 {"id":"dev.fixture.files","name":"Files","publisher":"Fixture","version":"1.0.0","main":"main.js",
  "permissions":[],"activationEvents":[],
  "contributes":{"commands":[],"viewContainers":[{"id":"files","title":"Files","icon":"quovanta:files","location":"left"}],
   "views":[{"id":"tree","container":"files","title":"Tree","entry":"tree.html"},
            {"id":"recent","container":"files","title":"Recent","entry":"recent.html"}],"menus":{"view/title":[]}}},
 {"id":"dev.fixture.db","name":"Database","publisher":"Fixture","version":"2.1.0","main":"main.js",
  "permissions":[],"activationEvents":[],
  "contributes":{"commands":[],"viewContainers":[{"id":"db","title":"Database <b>SQL</b>","icon":"quovanta:database","location":"center"}],
   "views":[],"menus":{"view/title":[]}}}],
 "diagnostics":[{"folder":"broken-package","message":"manifest is not valid JSON"}]})json";

// What the workbench shows a user.
constexpr std::string_view kWorkbenchState = R"js(({
  title: document.title,
  appBar: document.querySelector('.app-bar')?.textContent ?? '',
  mark: getComputedStyle(document.querySelector('.product-mark')).webkitMaskImage,
  theme: document.documentElement.dataset.theme,
  stored: localStorage.getItem('quovanta.shell.theme'),
  background: getComputedStyle(document.querySelector('.center')).backgroundColor,
  bar: getComputedStyle(document.querySelector('.application-bar')).backgroundColor,
  applications: [...document.querySelectorAll('.application-bar-item')].map((b) => b.getAttribute('aria-label')),
  status: document.querySelector('.status-bar')?.textContent ?? '',
  markup: document.querySelectorAll('.application-bar b').length,
}))js";

TEST_F(WebPagesTest, MainPageShowsTheWorkbenchInBothThemesAndReportsReady) {
    answers_["discover_applications"] = std::string(kDiscovered);
    open("main", "/", {1280, 800});
    ASSERT_TRUE(called("main_ready", "main", 1));
    ASSERT_TRUE(called("discover_applications", "main", 1));
    boost::json::value page;
    ASSERT_TRUE(pump_until([&] {
        page = evaluate("main", kWorkbenchState);
        return page.is_object() && page.at("status").as_string().find("Ready") != std::string::npos;
    })) << page;
    EXPECT_EQ(page.at("title"), "Quovanta");
    EXPECT_NE(page.at("appBar").as_string().find("Quovanta Client"), std::string::npos) << page;
    EXPECT_NE(page.at("mark").as_string().find("/assets/quovanta-logo-mono-"), std::string::npos) << page;
    EXPECT_EQ(page.at("theme"), "dark");
    EXPECT_EQ(page.at("background"), "rgb(38, 41, 44)");
    EXPECT_EQ(page.at("applications"), (boost::json::array{"Files", "Database <b>SQL</b>", "Help", "Settings"}));
    EXPECT_EQ(page.at("markup"), 0);
    EXPECT_NE(page.at("status").as_string().find("Ready with package issues"), std::string::npos) << page;
    EXPECT_NE(page.at("status").as_string().find("1 package issue(s)"), std::string::npos) << page;
    // The icon font comes from the style sheet's address, query part and
    // all, and loads.
    std::optional<Answer> fonts;
    shell_->call_async("main", "return (await document.fonts.load('16px codicon')).length;",
                       [&](Answer value) { fonts = std::move(value); });
    ASSERT_TRUE(pump_until([&] { return fonts.has_value(); }));
    EXPECT_EQ(*fonts, Answer("1"));
    // Opening the Files container starts its application in a module
    // worker of the embedded worker script and shows its two views, the
    // second one folded.
    evaluate("main", "document.querySelector('[aria-label=\"Files\"]').click()");
    ASSERT_TRUE(pump_until([&] { return evaluate("main", "document.querySelectorAll('.left-container .left-view').length") == 2; }));
    EXPECT_EQ(evaluate("main", "document.querySelectorAll('.left-container iframe').length"), 1);
    // The Database package has no main module: its activation fails, is
    // reported in the Log channel and shows the output panel.
    evaluate("main", "document.querySelector('[aria-label=\"Database <b>SQL</b>\"]').click()");
    ASSERT_TRUE(pump_until([&] { return evaluate("main", "!!document.querySelector('.output-panel')") == true; }));
    evaluate("main", "[...document.querySelectorAll('.output-header [role=tab]')].find((t) => t.textContent === 'LOG').click()");
    boost::json::value log;
    ASSERT_TRUE(pump_until([&] {
        log = evaluate("main", "document.querySelector('.output-lines').textContent");
        return log.is_string() && log.as_string().find("[ERROR] [application:dev.fixture.db] ") != std::string::npos;
    })) << log;
    EXPECT_NE(log.as_string().find("[ERROR] [application:broken-package] manifest is not valid JSON"), std::string::npos) << log;
    EXPECT_NE(log.as_string().find("[application:dev.fixture.files] activated"), std::string::npos) << log;
    screenshot("main", "workbench-dark.png");

    evaluate("main", "document.querySelector('[aria-label=\"Switch to light theme\"]').click()");
    ASSERT_TRUE(pump_until([&] {
        page = evaluate("main", kWorkbenchState);
        return page.is_object() && page.at("theme") == "light";
    })) << page;
    EXPECT_EQ(page.at("stored"), "light");
    EXPECT_EQ(page.at("background"), "rgb(255, 255, 255)");
    // The application bar stays dark in the light theme.
    EXPECT_EQ(page.at("bar"), "rgb(51, 51, 52)");
    // Each applied mode writes the command window's theme file through the
    // page's own command, and the command runner's reader takes each of its
    // colours from it as the workbench shows them, none from its defaults.
    ASSERT_TRUE(called("command_window_theme_write", "main", 2));
    std::vector<std::string> files;
    for (const auto& call : calls_)
        if (call.command == "command_window_theme_write")
            files.emplace_back(boost::json::parse(call.args).at("contents").as_string());
    struct Palette {
        std::string_view mode;
        viewer::Colour background, foreground, muted, border, accent, thumb, thumb_hover;
    };
    const Palette palettes[] = {{"dark", 0x26292C, 0xF8F8F2, 0xB8B8B2, 0x3C3C3C, 0x2490FF, 0x49483E, 0x75715E},
                                {"light", 0xFFFFFF, 0x24292F, 0x57606A, 0xC8C8C8, 0x2490FF, 0xAAB0B7, 0x858C95}};
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const auto& p = palettes[i];
        const auto document = boost::json::parse(files[i]).as_object();
        EXPECT_EQ(document.at("mode").as_string(), p.mode);
        viewer::Variables variables;
        for (const auto& [name, value] : document.at("variables").as_object())
            variables[std::string(name)] = std::string(value.as_string());
        constexpr viewer::Colour kNotRead = 0xFF000000;
        const std::pair<std::string_view, viewer::Colour> read[] = {
            {"--quovanta-background", p.background}, {"--quovanta-surface", p.background},
            {"--quovanta-foreground", p.foreground}, {"--quovanta-muted", p.muted},
            {"--quovanta-border", p.border},         {"--quovanta-accent", p.accent},
            {"--scrollbar-thumb", p.thumb},          {"--scrollbar-thumb-hover", p.thumb_hover}};
        for (const auto& [name, colour] : read)
            EXPECT_EQ(viewer::theme_colour(variables, name, kNotRead), colour) << name;
        const auto theme = viewer::parse_theme_file(files[i], 1);
        ASSERT_TRUE(theme);
        EXPECT_EQ(theme->background, p.background);
        EXPECT_EQ(theme->foreground, p.foreground);
    }
    screenshot("main", "workbench-light.png");

    // The Settings tab reads the settings afresh and lists the extensions.
    answers_["settings_get"] = R"json({"autostart":true,"minimized":false,"applicationVersion":"1.1.24","lastSaved":1798761600,"trayAvailable":true})json";
    answers_["application_manager_list"] =
        R"json([{"id":"dev.fixture.files","name":"Files","version":"1.0.0","icon":"quovanta:files","folder":"/apps/files"},
                {"id":"dev.fixture.db","name":"Database","icon":"quovanta:database","folder":"/apps/db"}])json";
    evaluate("main", "document.querySelector('[aria-label=\"Switch to dark theme\"]').click()");
    evaluate("main", "document.querySelector('[aria-label=\"Settings\"]').click()");
    boost::json::value settings;
    ASSERT_TRUE(pump_until([&] {
        settings = evaluate("main", R"js(({
  version: document.querySelector('.settings-page')?.textContent.includes('1.1.24') ?? false,
  cards: document.querySelectorAll('.extension-card').length,
  autostart: document.querySelectorAll('.settings-page [role=switch]')[1]?.checked ?? null,
}))js");
        return settings.is_object() && settings.at("cards") == 2;
    })) << settings;
    EXPECT_EQ(settings.at("version"), true);
    EXPECT_EQ(settings.at("autostart"), true);
    screenshot("main", "settings-dark.png");
    evaluate("main", "localStorage.removeItem('quovanta.shell.theme')");

    bool font_requested = false;
    bool worker_requested = false;
    for (const auto& path : *requests_) {
        font_requested = font_requested || (path.starts_with("/assets/codicon-") && path.ends_with(".ttf"));
        worker_requested = worker_requested || path.starts_with("/assets/ApplicationWorker-");
    }
    EXPECT_TRUE(font_requested) << "requests: " << requests_->size();
    EXPECT_TRUE(worker_requested);
}

constexpr std::string_view kTerminalApplication = R"json({"applications":[
 {"id":"dev.fixture.term","name":"Terminal fixture","publisher":"Fixture","version":"1.0.0","main":"main.js",
  "permissions":["terminal:open"],"activationEvents":["onStartupFinished"],
  "contributes":{"commands":[],"viewContainers":[],"views":[],"menus":{"view/title":[]}}}],"diagnostics":[]})json";

TEST_F(WebPagesTest, TerminalTabOfAnApplicationRunsItsCommandAndShowsItsOutput) {
    answers_["discover_applications"] = std::string(kTerminalApplication);
    answers_["application_terminal_start"] = R"json({"id":"term-1"})json";
    open("main", "/", {1100, 700});
    // The application's worker asks for the tab; the tab starts the command.
    ASSERT_TRUE(called("application_terminal_start", "main", 1));
    std::string start;
    for (const auto& call : calls_) {
        if (call.command == "application_terminal_start") start = call.args;
    }
    auto request = boost::json::parse(start).at("request").as_object();
    EXPECT_EQ(request.at("command"), "sh");
    EXPECT_EQ(request.at("args"), boost::json::array{"-i"});
    EXPECT_EQ(boost::json::parse(start).at("applicationId"), "dev.fixture.term");
    ASSERT_TRUE(pump_until([&] { return count("application_terminal_resize", "main") >= 1; }));

    // Output of the process appears in the emulator.
    auto output = [&](std::string_view text) {
        boost::json::array bytes;
        for (unsigned char c : text) bytes.push_back(c);
        shell_->emit(EventTarget::to("main"), "application://terminal",
                     boost::json::serialize(boost::json::object{{"applicationId", "dev.fixture.term"},
                                                                {"terminalKey", request.at("terminalKey")},
                                                                {"kind", "data"},
                                                                {"data", bytes}}));
    };
    output("$ ");
    // A key typed in the emulator goes to the process as its UTF-8 bytes.
    evaluate("main", R"js((() => {
  const area = document.querySelector('.xterm-helper-textarea');
  area.focus();
  area.dispatchEvent(new KeyboardEvent('keydown', { key: 'l', code: 'KeyL', keyCode: 76, bubbles: true }));
  area.dispatchEvent(new KeyboardEvent('keypress', { key: 'l', charCode: 108, keyCode: 108, bubbles: true }));
})())js");
    ASSERT_TRUE(called("application_terminal_write", "main", 1));
    for (const auto& call : calls_) {
        if (call.command == "application_terminal_write") {
            EXPECT_EQ(boost::json::parse(call.args).at("data"), boost::json::array{108}) << call.args;
        }
    }
    output("ls\r\nbin  etc  home  usr\r\n$ ");
    boost::json::value screen;
    ASSERT_TRUE(pump_until([&] {
        screen = evaluate("main", "document.querySelector('.xterm-rows')?.textContent ?? ''");
        return screen.is_string() && screen.as_string().find("bin  etc  home  usr") != std::string::npos;
    })) << screen;
    EXPECT_NE(evaluate("main", "document.querySelector('[role=tab][aria-selected=true]').textContent").as_string().find("Build shell"),
              std::string::npos);
    screenshot("main", "terminal-tab.png");
}

}  // namespace
}  // namespace quovanta
