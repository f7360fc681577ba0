// The installed applications' scheme as their pages meet it: packages in a
// private folder registered as discovery registers them, served through
// the real handler to WebKitGTK web views on an X server of the test's own.
// The pages' own fetches and frames show what a page can reach.

#include "desktop/src/packages/application/protocol.hpp"
#include "desktop/src/packages/application/registry.hpp"
#include "desktop/src/sdk/window.hpp"
#include "platform/src/webview/gtk_shell.hpp"
#include "platform/tests/support/x_display.hpp"

#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace quovanta {
namespace {

namespace fs = std::filesystem;
using namespace platform::webview;
using application::protocol::kThemeBlock;
using platform::testing::pump_until;

[[maybe_unused]] auto* const display = ::testing::AddGlobalTestEnvironment(new platform::testing::XDisplay);

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

constexpr std::string_view kFrameStrip =
    "<html><body style=\"margin:0;height:36px;background:#1f2630;color:#dfe6ee;font:13px sans-serif;"
    "display:flex;align-items:center;padding-left:12px\">One &mdash; frame strip</body></html>";

class AssetProtocolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char dir[] = "/tmp/qv-asset-protocol-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = fs::canonical(dir);
        const auto one = root_ / "packages" / "one";
        write(one / "index.html",
              "<!doctype html><html><HEAD><title>one</title></Head><body>"
              "<img src=\"/img/dot.png\"><script src=\"app.js\"></script></body></html>");
        write(one / "bare.html", "<p>no head</p>");
        write(one / "ui" / "page.html",
              "<html><head><title>One</title></head><body style=\"margin:0;background:#f4f1ea;font:16px sans-serif\">"
              "<h1 style=\"margin:16px;color:#234\">One's page</h1><p style=\"margin:16px\">Served from its own "
              "origin.</p></body></html>");
        write(one / "img" / "dot.png", "PNG!");
        write(one / "app.js", "window.loaded = true;");
        write(one / "page.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head></head></html>");
        write(one / "LICENSE", "plain");
        write(one / "latin1.html", std::string("<head></head>caf\xe9"));
        write(one / "sdk" / "runtime.js", "not the SDK");
        const auto two = root_ / "packages" / "two";
        write(two / "frame.html", "<html><head></head><body><p id=\"secret\">two's page</p></body></html>");
        write(two / "data.txt", "two's data");
        write(root_ / "packages" / "outside.txt", "outside every package");

        registry_ = new application::ApplicationPackageRegistry;
        application::RegisteredPackages packages;
        packages["app.one"] = {"One", one, one, {}};
        packages["app.two"] = {"Two", two, two, {}};
        ASSERT_TRUE(registry_->replace_all(std::move(packages)));
        sdk_ = new application::protocol::SdkModules{{"sdk/runtime.js", "export const runtime = 1;"},
                                                     {"sdk/theme.js",
                                                      "document.documentElement.dataset.themed = 1;"
                                                      " export function applyTheme(theme) {"
                                                      " document.documentElement.dataset.mode = theme.mode; }"},
                                                     {"sdk/form.css", "form{}"}};

        auto shell = GtkShell::create(GtkShellOptions{
            .data_folder = root_ / "webview",
            .schemes = {Scheme{std::string(application::protocol::kScheme),
                               [](const AssetRequest& request) {
                                   return application::protocol::serve_application_asset(*registry_, *sdk_, request);
                               }},
                        // The host's own pages: here only a frame strip.
                        Scheme{"quovanta-app", [](const AssetRequest&) {
                                   return Asset{.bytes = std::string(kFrameStrip), .mime = "text/html", .status = 200, .headers = {}};
                               }}}});
        ASSERT_TRUE(shell) << shell.error()->display();
        shell_ = shell->release();
        open("one", "quovanta-ui://app.one/index.html");
    }
    static void TearDownTestSuite() {
        delete shell_;
        delete registry_;
        delete sdk_;
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static void loaded(const std::string& webview) {
        std::optional<base::Result<void>> result;
        shell_->when_loaded(webview, [&](base::Result<void> outcome) { result = std::move(outcome); });
        ASSERT_TRUE(pump_until([&] { return result.has_value(); })) << webview << " did not load";
        ASSERT_TRUE(*result) << result->error()->display();
    }

    static void open(const std::string& label, const std::string& url) {
        ASSERT_TRUE(shell_->create_window(WindowOptions{.label = label,
                                                        .webview_label = "",
                                                        .title = label,
                                                        .size = {640, 480},
                                                        .min_size = std::nullopt,
                                                        .url = url}));
        std::optional<base::Result<void>> result;
        shell_->when_loaded(label, [&](base::Result<void> outcome) { result = std::move(outcome); });
        ASSERT_TRUE(pump_until([&] { return result.has_value(); })) << label << " did not load";
        ASSERT_TRUE(*result) << result->error()->display();
    }

    // The value of an async script body run in the page of `label`.
    static boost::json::value run(const std::string& label, const std::string& body) {
        const std::string script = "(async () => {" + body +
                                   "})().then(v => { window.__answer = JSON.stringify(v); },"
                                   " e => { window.__answer = JSON.stringify({thrown: String(e)}); });";
        auto once = [&](const std::string& text) {
            std::optional<Answer> answer;
            shell_->evaluate(label, text, [&](Answer value) { answer = std::move(value); });
            EXPECT_TRUE(pump_until([&] { return answer.has_value(); }));
            return answer && *answer ? **answer : std::string("\"script failed\"");
        };
        once("window.__answer = undefined; " + script + " 0");
        std::string got;
        pump_until([&] {
            // Still running: the number 0 (an answer is a JSON string).
            got = once("window.__answer === undefined ? 0 : window.__answer");
            return got != "0";
        });
        auto outer = boost::json::parse(got);
        return outer.is_string() ? boost::json::parse(outer.as_string()) : outer;
    }

    // What a fetch from the page of "one" answers.
    static boost::json::object fetched(const std::string& url, const std::string& method = "GET") {
        auto value = run("one", "const r = await fetch(" + boost::json::serialize(boost::json::value(url)) +
                                    ", {method: '" + method +
                                    "'}); const h = {}; r.headers.forEach((v, k) => { h[k] = v; });"
                                    " return {status: r.status, body: await r.text(), headers: h};");
        return value.is_object() ? value.as_object() : boost::json::object{{"unexpected", value}};
    }

    static std::string str(const boost::json::object& o, std::string_view key) {
        const auto* v = o.if_contains(key);
        return v && v->is_string() ? std::string(v->as_string()) : std::string("<none>");
    }

    static inline fs::path root_;
    static inline application::ApplicationPackageRegistry* registry_ = nullptr;
    static inline application::protocol::SdkModules* sdk_ = nullptr;
    static inline GtkShell* shell_ = nullptr;
};

TEST_F(AssetProtocolTest, AnswersByMethodPathAndPackage) {
    struct Case {
        std::string url;
        std::string method;
        int status;
        std::string body;
        std::string type;
    };
    const std::string one = "quovanta-ui://app.one/";
    const std::vector<Case> cases = {
        {one + "app.js", "GET", 200, "window.loaded = true;", "text/javascript"},
        {one + "app.js", "HEAD", 200, "", "text/javascript"},
        {one + "img/dot.png", "GET", 200, "PNG!", "image/png"},
        {one + "LICENSE", "GET", 200, "plain", "application/octet-stream"},
        {one + "sdk/runtime.js", "GET", 200, "export const runtime = 1;", "text/javascript; charset=utf-8"},
        {one + "sdk/runtime.js", "HEAD", 200, "", "text/javascript; charset=utf-8"},
        {one + "sdk/form.css?v=2", "GET", 200, "form{}", "text/css; charset=utf-8"},
        {one + "sdk/missing.js", "GET", 404, "application SDK module not found", "text/plain; charset=utf-8"},
        {one + "app.js", "POST", 405, "method not allowed", "text/plain; charset=utf-8"},
        {one + "caf%FF.js", "GET", 400, "invalid asset URL", "text/plain; charset=utf-8"},
        {one + "missing.js", "GET", 404, "application asset not found", "text/plain; charset=utf-8"},
        {one + "img", "GET", 404, "application asset not found", "text/plain; charset=utf-8"},
        // An encoded slash separates like a plain one; encoded climbs and
        // backslashes stay refused, whatever the web view makes of them.
        {one + "img%2Fdot.png", "GET", 200, "PNG!", "image/png"},
        {one + "%2E%2E/outside.txt", "GET", 404, "application asset not found", "text/plain; charset=utf-8"},
        {one + "img%2F%2E%2E%2F%2E%2E%2Foutside.txt", "GET", 404, "application asset not found",
         "text/plain; charset=utf-8"},
        {one + "img%5C..%5C..%5Coutside.txt", "GET", 404, "application asset not found",
         "text/plain; charset=utf-8"},
        {one + "C:%2Foutside.txt", "GET", 404, "application asset not found", "text/plain; charset=utf-8"},
        // The host names the package: another application's files are not
        // reached through this one's origin, nor the old shared form.
        {one + "frame.html", "GET", 404, "application asset not found", "text/plain; charset=utf-8"},
        {one + "app.two/frame.html", "GET", 404, "application asset not found", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.url);
        auto r = fetched(c.url, c.method);
        ASSERT_TRUE(r.contains("status")) << boost::json::serialize(r);
        EXPECT_EQ(r.at("status").as_int64(), c.status);
        EXPECT_EQ(str(r, "body"), c.body);
        const auto& headers = r.at("headers").as_object();
        EXPECT_EQ(str(headers, "content-type"), c.type);
        EXPECT_EQ(str(headers, "cache-control"), "no-store");
        EXPECT_EQ(str(headers, "x-content-type-options"), "nosniff");
        EXPECT_FALSE(headers.contains("access-control-allow-origin"));
    }
}

TEST_F(AssetProtocolTest, HtmlPagesGetTheThemeBlockAndKeepTheirReferences) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"index.html", "<!doctype html><html><HEAD><title>one</title>" + std::string(kThemeBlock) +
                           "</Head><body><img src=\"/img/dot.png\"><script src=\"app.js\"></script></body></html>"},
        {"bare.html", std::string(kThemeBlock) + "<p>no head</p>"},
        {"page.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head></head></html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(str(fetched("quovanta-ui://app.one/" + c.path), "body"), c.expected);
    }
    // Bytes that are not UTF-8 pass unchanged.
    auto raw = run("one",
                   "const r = await fetch('/latin1.html'); const b = new Uint8Array(await r.arrayBuffer());"
                   " return Array.from(b).join(',');");
    EXPECT_EQ(raw.as_string(), "60,104,101,97,100,62,60,47,104,101,97,100,62,99,97,102,233");

    // The page itself: its root-relative image and relative script came
    // from its own package, and the theme module ran.
    auto page = run("one",
                    "return {script: window.loaded === true, image: document.querySelector('img').src,"
                    " themed: document.documentElement.dataset.themed || null,"
                    " origin: location.origin};");
    EXPECT_EQ(page.at("script"), true);
    EXPECT_EQ(page.at("image").as_string(), "quovanta-ui://app.one/img/dot.png");
    EXPECT_EQ(page.at("themed").as_string(), "1");
}

// The window service hands each window's page the theme with this script,
// one page after the other, and stops at the first evaluation that answers
// an error: the script must answer nothing a web view cannot carry.
TEST_F(AssetProtocolTest, ThemeScriptReachesThePageAndAnswersNothing) {
    application::sdk::window::ApplicationWindowService windows;
    windows.set_theme(boost::json::parse(R"({"mode":"light","variables":{"--quovanta-background":"#fff"}})"));
    std::optional<Answer> answer;
    shell_->evaluate("one", application::sdk::window::theme_script(windows),
                     [&](Answer value) { answer = std::move(value); });
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    ASSERT_TRUE(*answer) << answer->error();
    EXPECT_EQ(**answer, "undefined");
    boost::json::value mode;
    EXPECT_TRUE(pump_until([&] {
        mode = run("one", "return document.documentElement.dataset.mode ?? null;");
        return mode == boost::json::value("light");
    })) << mode;
}

TEST_F(AssetProtocolTest, AnotherApplicationsFrameAndFilesAreOutOfReach) {
    auto result = run("one", R"js(
        const frame = document.createElement('iframe');
        frame.setAttribute('sandbox', 'allow-scripts allow-same-origin');
        const loaded = new Promise(resolve => { frame.onload = resolve; });
        frame.src = 'quovanta-ui://app.two/frame.html';
        document.body.appendChild(frame);
        await loaded;
        let script;
        try { script = frame.contentWindow.document.getElementById('secret').textContent; }
        catch (e) { script = 'refused: ' + e.name; }
        let read;
        try { read = await (await fetch('quovanta-ui://app.two/data.txt')).text(); }
        catch (e) { read = 'refused: ' + e.name; }
        return {script, read};
    )js");
    ASSERT_TRUE(result.is_object()) << boost::json::serialize(result);
    EXPECT_EQ(result.at("script").as_string(), "refused: SecurityError");
    EXPECT_EQ(result.at("read").as_string(), "refused: TypeError");
}

}  // namespace
}  // namespace quovanta

namespace quovanta {
namespace {

namespace window = application::sdk::window;

// Application windows in the real shell: the frame strip above the page, or
// the page alone, as the window service opens them.
class ApplicationWindowTest : public AssetProtocolTest {
protected:
    void SetUp() override {
        shell_->set_destroyed_handler([this](std::string_view label) {
            window::on_window_closed(service_, std::string(label),
                                     [this](std::string_view event, std::string payload) {
                                         events_.push_back(std::string(event) + " " + payload);
                                     });
        });
    }
    void TearDown() override {
        for (const auto& id : service_.all_windows()) (void)shell_->destroy(id);
        shell_->set_destroyed_handler(nullptr);
    }

    std::string open_window(window::WindowFrame frame) {
        auto id = window::new_window_id();
        EXPECT_TRUE(id);
        window::WindowPlan plan{.application_id = "app.one",
                                .window_id = *id,
                                .title = "One",
                                .url = "quovanta-ui://app.one/ui/page.html",
                                .frame_url = "quovanta-app://localhost/index.html?applicationWindow=1",
                                .request = {}};
        plan.request.entry = "./ui/page.html";
        plan.request.frame = frame;
        auto made = window::create_window(*shell_, service_, plan);
        EXPECT_TRUE(made) << made.error();
        return *id;
    }
    // The page's inner size in a web view.
    std::pair<int, int> page_size(const std::string& webview) {
        auto size = run(webview, "return [window.innerWidth, window.innerHeight];");
        if (!size.is_array()) return {-1, -1};
        return {static_cast<int>(size.as_array()[0].to_number<double>()),
                static_cast<int>(size.as_array()[1].to_number<double>())};
    }

    window::ApplicationWindowService service_;
    std::vector<std::string> events_;
};

TEST_F(ApplicationWindowTest, AFramedWindowHoldsTheStripAboveThePageAndKeepsThemThereOnResize) {
    const auto id = open_window(window::WindowFrame::Quovanta);
    ASSERT_NO_FATAL_FAILURE(loaded("frame-" + id));
    ASSERT_NO_FATAL_FAILURE(loaded("content-" + id));
    EXPECT_EQ(window::page_webview(*shell_, id), "content-" + id);
    EXPECT_EQ(run("content-" + id, "return location.origin;").as_string(), "quovanta-ui://app.one");
    EXPECT_EQ(run("frame-" + id, "return location.search;").as_string(), "?applicationWindow=1");

    std::pair<int, int> frame, content;
    EXPECT_TRUE(pump_until([&] {
        frame = page_size("frame-" + id);
        content = page_size("content-" + id);
        return frame == std::pair{800, 36} && content == std::pair{800, 564};
    })) << frame.first << "x" << frame.second << " over " << content.first << "x" << content.second;

    // The window as a user sees it: the two web views' pictures, one above
    // the other as the window holds them.
    const auto png = fs::current_path() / "application-window-framed.png";
    std::vector<GdkPixbuf*> parts;
    for (const auto& view : {"frame-" + id, "content-" + id}) {
        const auto part = fs::current_path() / ("application-window-" + view.substr(0, view.find('-')) + ".png");
        std::optional<base::Result<void>> written;
        shell_->snapshot_png(view, part.string(), [&](base::Result<void> outcome) { written = std::move(outcome); });
        ASSERT_TRUE(pump_until([&] { return written.has_value(); }));
        ASSERT_TRUE(*written) << written->error()->display();
        parts.push_back(gdk_pixbuf_new_from_file(part.c_str(), nullptr));
        ASSERT_NE(parts.back(), nullptr);
        fs::remove(part);
    }
    const int width = gdk_pixbuf_get_width(parts[1]);
    const int top = gdk_pixbuf_get_height(parts[0]);
    GdkPixbuf* whole = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, top + gdk_pixbuf_get_height(parts[1]));
    gdk_pixbuf_copy_area(parts[0], 0, 0, std::min(width, gdk_pixbuf_get_width(parts[0])), top, whole, 0, 0);
    gdk_pixbuf_copy_area(parts[1], 0, 0, width, gdk_pixbuf_get_height(parts[1]), whole, 0, top);
    EXPECT_TRUE(gdk_pixbuf_save(whole, png.c_str(), "png", nullptr, nullptr));
    for (auto* part : parts) g_object_unref(part);
    g_object_unref(whole);
    std::printf("screenshot of a framed application window: %s\n", png.c_str());

    ASSERT_TRUE(shell_->set_inner_size(id, {400, 300}));
    EXPECT_TRUE(pump_until([&] {
        frame = page_size("frame-" + id);
        content = page_size("content-" + id);
        return frame == std::pair{400, 36} && content == std::pair{400, 264};
    })) << frame.first << "x" << frame.second << " over " << content.first << "x" << content.second;

    ASSERT_TRUE(shell_->destroy(id));
    EXPECT_FALSE(shell_->page_uri("content-" + id).has_value());
    EXPECT_EQ(events_, std::vector<std::string>{"application://window-closed {\"applicationId\":\"app.one\",\"windowId\":\"" +
                                                id + "\"}"});
    EXPECT_TRUE(service_.all_windows().empty());
}

TEST_F(ApplicationWindowTest, ANativeWindowIsThePageAloneAndItsCloseIsHeardOnce) {
    const auto id = open_window(window::WindowFrame::Native);
    ASSERT_NO_FATAL_FAILURE(loaded(id));
    EXPECT_EQ(window::page_webview(*shell_, id), id);
    EXPECT_FALSE(shell_->page_uri("frame-" + id).has_value());
    EXPECT_EQ(run(id, "return document.querySelector('h1').textContent;").as_string(), "One's page");
    ASSERT_TRUE(shell_->close(id));
    EXPECT_FALSE(shell_->has_window(id));
    EXPECT_EQ(events_.size(), 1u);
    EXPECT_FALSE(shell_->close(id));
    EXPECT_EQ(events_.size(), 1u);
}

}  // namespace
}  // namespace quovanta
