// The installed applications' scheme as their pages meet it: packages in a
// private folder registered as discovery registers them, served through
// the real handler to WebKitGTK web views on an X server of the test's own.
// The pages' own fetches and frames show what a page can reach.

#include "desktop/src/main/commands.hpp"
#include "desktop/src/packages/application/asset_paths.hpp"
#include "desktop/src/packages/application/protocol.hpp"
#include "desktop/src/packages/application/registry.hpp"
#include "desktop/src/sdk/window.hpp"
#include "desktop/src/sdk/window_views.hpp"
#include "desktop/tests/app_views/page_script.hpp"
#include "platform/src/webview/gtk_shell.hpp"
#include "platform/tests/support/web_processes.hpp"
#include "platform/tests/support/x_display.hpp"

#include "base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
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

// The host interface's page: it relays a view's "relay" request to the
// window the request names and answers the request, as an application's
// worker would.
constexpr std::string_view kHostPage = R"html(<html><body><script>
window.relayed = [];
window.quovanta.listen('application://window-view', async (e) => {
  window.relayed.push(e);
  const m = e.message;
  if (m.type !== 'request' || m.method !== 'relay') return;
  const deliver = (windowId, message) => window.quovanta.invoke('application_window_view_deliver',
      {applicationId: e.applicationId, windowId, message});
  await deliver(m.payload.to, {type: 'event', event: 'relayed',
      payload: {from: e.windowId, viewId: e.viewId, state: e.state, text: m.payload.text}});
  await deliver(e.windowId, {type: 'response', requestId: m.requestId, result: 'sent'});
});
</script></body></html>)html";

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
        // A view page: it keeps what its application delivers to it.
        write(one / "views" / "view.html",
              "<html><head><title>view</title></head><body><script>window.received = [];"
              "globalThis.__quovantaWindowViewReceive = (m) => window.received.push(m);</script></body></html>");
        const auto two = root_ / "packages" / "two";
        // A frame of another application: what it can reach of its parent
        // and of the bridge, told to the parent.
        write(two / "probe.html",
              "<html><head></head><body><script>let reach; try { reach = typeof parent.quovanta; }"
              " catch (e) { reach = 'refused: ' + e.name; }"
              " const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quovanta;"
              " (h ? h.postMessage({command: 'application_window_view_connect', args: 'null'})"
              ".then(() => 'answered', (e) => 'rejected') : Promise.resolve('no handler'))"
              ".then((posted) => parent.postMessage({reach, posted}, '*'));</script></body></html>");
        // Local files of the local-file scheme: a granted folder, a sibling
        // whose name begins like it, a file outside and a link leading out.
        const auto local = root_ / "local";
        write(local / "scope" / "page.html", "<html><body>local page</body></html>");
        write(local / "scope" / "data.txt", "granted data");
        write(local / "scope" / "inner" / "deep.txt", "deep data");
        write(local / "scope-sibling" / "other.txt", "sibling data");
        write(local / "secret.txt", "secret data");
        fs::create_symlink(local / "secret.txt", local / "scope" / "link-out.txt");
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
                        // The host's own pages: the host interface's page
                        // and, for every other path, a frame strip.
                        Scheme{"quovanta-app",
                               [](const AssetRequest& request) {
                                   const bool host = request.path == "/host.html";
                                   return Asset{.bytes = std::string(host ? kHostPage : kFrameStrip),
                                                .mime = "text/html",
                                                .status = 200,
                                                .headers = {}};
                               }},
                        // Local files, for the application of the asking web
                        // view, once a test has given the grants.
                        Scheme{std::string(application::protocol::kLocalFileScheme), [](const AssetRequest& request) {
                                   std::optional<std::string> caller;
                                   if (asset_windows_)
                                       caller = application::sdk::window::webview_application(*asset_windows_,
                                                                                              request.webview_label);
                                   static const application::LocalFileGrants none;
                                   return application::protocol::serve_local_asset(grants_ ? *grants_ : none, caller,
                                                                                   request);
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
        return testing::run_in_page(*shell_, label, body);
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
    static inline const application::sdk::window::ApplicationWindowService* asset_windows_ = nullptr;
    static inline const application::LocalFileGrants* grants_ = nullptr;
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
        // The package's own file of an SDK module's name is the package's;
        // the SDK answers where the package has none.
        {one + "sdk/runtime.js", "GET", 200, "not the SDK", "text/javascript"},
        {one + "sdk/runtime.js", "HEAD", 200, "", "text/javascript"},
        {one + "sdk/theme.js", "HEAD", 200, "", "text/javascript; charset=utf-8"},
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
        // A served file is for its application's own origin: no other
        // origin is granted a read, the program's pages included.
        EXPECT_EQ(str(headers, "access-control-allow-origin"), "<none>");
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

// The main window runs each application's worker through the worker host
// page of the application's own origin, as the workbench does: a worker
// then has its application's origin, and another application's worker
// reaches neither its files nor its databases. The program's page itself is
// granted no read of a package file either.
TEST_F(AssetProtocolTest, EachApplicationsWorkerRunsInItsOwnOriginThroughTheWorkerHost) {
    open("program", "quovanta-app://localhost/host.html");
    auto result = run("program", R"js(
        const code = `self.onmessage = async (event) => {
          const out = {origin: self.origin};
          if (event.data === 'store') {
            await new Promise((resolve, reject) => {
              const request = indexedDB.open('one-secret');
              request.onsuccess = () => { request.result.close(); resolve(); };
              request.onerror = () => reject(request.error);
            });
            out.stored = true;
          } else {
            try { out.read = await (await fetch('quovanta-ui://app.one/app.js')).text(); }
            catch (e) { out.read = 'refused: ' + e.name; }
            out.databases = (await indexedDB.databases()).map((d) => d.name);
          }
          self.postMessage(out);
        };`;
        const start = (id) => new Promise((resolve) => {
          const frame = document.createElement('iframe');
          frame.hidden = true;
          frame.setAttribute('sandbox', 'allow-scripts allow-same-origin');
          frame.onload = () => {
            const channel = new MessageChannel();
            frame.contentWindow.postMessage({type: 'quovanta.runtime.start', name: 'quovanta:' + id, code},
                'quovanta-ui://' + id, [channel.port2]);
            resolve(channel.port1);
          };
          frame.src = 'quovanta-ui://' + id + '/sdk/worker-host.html';
          document.body.append(frame);
        });
        const ask = (port, what) => new Promise((resolve) => {
          port.onmessage = (event) => resolve(event.data);
          port.postMessage(what);
        });
        const one = await ask(await start('app.one'), 'store');
        const two = await ask(await start('app.two'), 'probe');
        let page;
        try { page = await (await fetch('quovanta-ui://app.one/app.js')).text(); }
        catch (e) { page = 'refused: ' + e.name; }
        return {one, two, page};
    )js");
    ASSERT_TRUE(result.is_object()) << boost::json::serialize(result);
    const auto& one = result.at("one").as_object();
    EXPECT_EQ(str(one, "kind"), "message") << boost::json::serialize(result);
    EXPECT_EQ(str(one.at("data").as_object(), "origin"), "quovanta-ui://app.one");
    const auto& two = result.at("two").at("data").as_object();
    EXPECT_EQ(str(two, "origin"), "quovanta-ui://app.two");
    EXPECT_EQ(str(two, "read"), "refused: TypeError");
    EXPECT_EQ(boost::json::serialize(two.at("databases")), "[]");
    EXPECT_EQ(result.at("page").as_string(), "refused: TypeError");
    (void)shell_->destroy("program");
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

TEST_F(ApplicationWindowTest, AFramedWindowIsOneWebProcessBelowTheShellsStripAndKeepsThemInPlaceOnResize) {
    const auto before = platform::testing::web_processes();
    const auto id = open_window(window::WindowFrame::Quovanta);
    ASSERT_NO_FATAL_FAILURE(loaded("content-" + id));
    EXPECT_EQ(window::page_webview(*shell_, id), "content-" + id);
    EXPECT_FALSE(shell_->page_uri("frame-" + id).has_value()) << "no page of the host in the window";
    EXPECT_EQ(run("content-" + id, "return location.origin;").as_string(), "quovanta-ui://app.one");
    // The window costs the one web process of its page.
    std::set<int> added;
    EXPECT_TRUE(pump_until([&] {
        added.clear();
        std::ranges::set_difference(platform::testing::web_processes(), before, std::inserter(added, added.end()));
        return added.size() == 1;
    })) << added.size() << " web processes more";

    using Button = platform::webview::GtkShell::StripView::Button;
    std::optional<platform::webview::GtkShell::StripView> strip;
    std::pair<int, int> content;
    EXPECT_TRUE(pump_until([&] {
        strip = shell_->strip_view(id);
        content = page_size("content-" + id);
        return strip && strip->height == 36 && content == std::pair{800, 564};
    })) << content.first << "x" << content.second << " below " << (strip ? strip->height : -1);
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->title, "One");
    EXPECT_TRUE(strip->has_mark);
    EXPECT_EQ(strip->buttons, (std::vector<Button>{{"Minimize window", true}, {"Maximize window", true},
                                                    {"Close window", true}}));
    EXPECT_EQ(strip->ground, "#26292c");

    // The window as a user sees it: its pixels on the screen, the strip
    // above the page.
    const auto png = fs::current_path() / "application-window-framed.png";
    GtkWindow* top = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (const char* title = gtk_window_get_title(GTK_WINDOW(item->data)); title && std::string_view(title) == "One")
            top = GTK_WINDOW(item->data);
    g_list_free(toplevels);
    ASSERT_NE(top, nullptr);
    // Once the page has painted: its heading's colour shows below the strip.
    const auto shows_heading = [](GdkPixbuf* shot) {
        const guchar* pixels = gdk_pixbuf_get_pixels(shot);
        const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
        for (int y = 36; y < gdk_pixbuf_get_height(shot); ++y)
            for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
                const guchar* p = pixels + y * stride + x * channels;
                if (p[0] == 0x22 && p[1] == 0x33 && p[2] == 0x44) return true;
            }
        return false;
    };
    GdkPixbuf* whole = nullptr;
    EXPECT_TRUE(pump_until([&] {
        if (whole) g_object_unref(whole);
        whole = gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(top)), 0, 0, 800, 600);
        return whole && shows_heading(whole);
    }));
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(whole, png.c_str(), "png", nullptr, nullptr));
    g_object_unref(whole);
    std::printf("screenshot of a framed application window: %s\n", png.c_str());

    ASSERT_TRUE(shell_->set_inner_size(id, {400, 300}));
    EXPECT_TRUE(pump_until([&] {
        strip = shell_->strip_view(id);
        content = page_size("content-" + id);
        return strip && strip->height == 36 && content == std::pair{400, 264};
    })) << content.first << "x" << content.second;

    // Its close button closes the window as the window system's would.
    ASSERT_TRUE(shell_->strip_button_press(id, "Close window"));
    EXPECT_TRUE(pump_until([&] { return !shell_->has_window(id); }));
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

namespace quovanta {
namespace {

// The program's commands over the real shell: an application handle and
// its dispatcher, the host interface's page in the web view "main", and
// windows opened through the host interface as an application's worker
// opens them.
class ProgramWindowsTest : public AssetProtocolTest {
protected:
    void SetUp() override {
        runtime_ = std::make_unique<base::async::Runtime>(base::async::Runtime::Options{.worker_threads = 2});
        app_ = std::make_unique<app::Application>(*shell_, runtime_->executor());
        application::RegisteredPackages packages;
        packages["app.one"] = {
            "One", root_ / "packages" / "one", root_ / "packages" / "one", {"window:create", "fs:readWrite"}};
        packages["app.two"] = {"Two", root_ / "packages" / "two", root_ / "packages" / "two", {"window:create"}};
        ASSERT_TRUE(app_->services().registry.replace_all(std::move(packages)));
        asset_windows_ = &app_->services().windows;
        grants_ = &app_->services().local_file_grants;
        auto dispatcher = std::make_shared<commands::Dispatcher>(*app_);
        shell_->set_command_handler([dispatcher](Invocation invocation, Reply reply) {
            dispatcher->dispatch(std::move(invocation), std::move(reply));
        });
        commands::watch_application_windows(*app_);
        ASSERT_NO_FATAL_FAILURE(open("main", "quovanta-app://localhost/host.html"));
    }
    void TearDown() override {
        for (const auto& id : app_->services().windows.all_windows()) (void)shell_->destroy(id);
        (void)shell_->destroy("main");
        shell_->set_command_handler({});
        // What the runtime still hands to the UI thread runs before the
        // handle goes.
        runtime_.reset();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        shell_->set_destroyed_handler(nullptr);
        asset_windows_ = nullptr;
        grants_ = nullptr;
        app_.reset();
    }

    // A window of `app` opened from the host interface; its id.
    std::string open_from_host(const std::string& app, const boost::json::object& request) {
        auto answer =
            run("main", "return await window.quovanta.invoke('application_window_open', " +
                            boost::json::serialize(boost::json::object{{"applicationId", app}, {"request", request}}) +
                            ");");
        EXPECT_TRUE(answer.is_object() && answer.as_object().contains("windowId")) << boost::json::serialize(answer);
        return answer.is_object() && answer.as_object().contains("windowId")
                   ? std::string(answer.at("windowId").as_string())
                   : std::string();
    }
    // A command called by the page of `webview`: its answer, or {thrown}.
    boost::json::value invoke(const std::string& webview, const std::string& command,
                              boost::json::value args = nullptr) {
        return run(webview,
                   "return await window.quovanta.invoke('" + command + "', " + boost::json::serialize(args) + ");");
    }
    static boost::json::value thrown(std::string text) { return boost::json::object{{"thrown", std::move(text)}}; }

    std::unique_ptr<base::async::Runtime> runtime_;
    std::unique_ptr<app::Application> app_;
};

TEST_F(ProgramWindowsTest, AViewInOneWindowMessagesAViewInAnother) {
    const auto left =
        open_from_host("app.one", {{"entry", "./views/view.html"}, {"viewId", "left"}, {"state", {{"side", "left"}}}});
    const auto right =
        open_from_host("app.one", {{"entry", "./views/view.html"}, {"viewId", "right"}, {"frame", "native"}});
    ASSERT_FALSE(left.empty() || right.empty());
    ASSERT_NO_FATAL_FAILURE(loaded("content-" + left));
    ASSERT_NO_FATAL_FAILURE(loaded(right));

    EXPECT_EQ(invoke("content-" + left, "application_window_view_connect", {{"applicationId", "app.two"}}),
              (boost::json::object{{"applicationId", "app.one"},
                                   {"windowId", left},
                                   {"viewId", "left"},
                                   {"state", {{"side", "left"}}},
                                   {"theme", nullptr}}));
    // Quotes, backslashes, a line separator and a closing script tag come
    // through as the same value.
    const std::string text = "say \"hi\" \\ there\u2028</script> ✓";
    EXPECT_EQ(invoke("content-" + left, "application_window_view_message",
                     {{"message",
                       {{"type", "request"},
                        {"requestId", "r1"},
                        {"method", "relay"},
                        {"payload", {{"to", right}, {"text", text}}}}}}),
              nullptr);
    boost::json::value got;
    EXPECT_TRUE(pump_until([&] {
        got = run(right, "return window.received;");
        return got.is_array() && !got.as_array().empty();
    })) << boost::json::serialize(got);
    EXPECT_EQ(got,
              (boost::json::array{
                  {{"type", "event"},
                   {"event", "relayed"},
                   {"payload", {{"from", left}, {"viewId", "left"}, {"state", {{"side", "left"}}}, {"text", text}}}}}));
    EXPECT_TRUE(pump_until([&] {
        got = run("content-" + left, "return window.received;");
        return got.is_array() && !got.as_array().empty();
    }));
    EXPECT_EQ(got, (boost::json::array{{{"type", "response"}, {"requestId", "r1"}, {"result", "sent"}}}));
    // The host interface heard the one message, and the page that is no
    // view reaches nothing.
    EXPECT_EQ(run("main", "return window.relayed.length;"), 1);
    EXPECT_EQ(invoke("main", "application_window_view_connect"), thrown("window view is not ready"));
}

TEST_F(ProgramWindowsTest, FramesAndPagesThatAreNotTheViewAreRefused) {
    const auto view =
        open_from_host("app.one", {{"entry", "./views/view.html"}, {"viewId", "only"}, {"frame", "native"}});
    ASSERT_FALSE(view.empty());
    ASSERT_NO_FATAL_FAILURE(loaded(view));

    // A frame of the view's own application has no interface, and the
    // bridge refuses what it posts straight to the handler.
    auto own = run(view, R"js(
        const frame = document.createElement('iframe');
        const loaded = new Promise((resolve) => { frame.onload = resolve; });
        frame.src = 'views/view.html';
        document.body.appendChild(frame);
        await loaded;
        let posted;
        try {
          await frame.contentWindow.webkit.messageHandlers.quovanta.postMessage(
              {command: 'application_window_view_connect', args: 'null'});
          posted = 'answered';
        } catch (e) { posted = 'rejected'; }
        return {api: typeof frame.contentWindow.quovanta, posted};
    )js");
    EXPECT_EQ(own, (boost::json::object{{"api", "undefined"}, {"posted", "rejected"}}));
    // A frame of another application can neither script the view nor be
    // answered by the bridge.
    auto other = run(view, R"js(
        const told = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data)));
        const frame = document.createElement('iframe');
        frame.src = 'quovanta-ui://app.two/probe.html';
        document.body.appendChild(frame);
        return await told;
    )js");
    ASSERT_TRUE(other.is_object()) << boost::json::serialize(other);
    EXPECT_EQ(other.at("reach"), "refused: SecurityError");
    EXPECT_NE(other.at("posted"), "answered");

    // The page goes to another application's page: the window is no longer
    // its view, for the page and for the host interface alike.
    ASSERT_TRUE(shell_->navigate(view, "quovanta-ui://app.two/frame.html"));
    ASSERT_NO_FATAL_FAILURE(loaded(view));
    EXPECT_EQ(invoke(view, "application_window_view_connect"),
              thrown("this webview does not own the application view"));
    const boost::json::object delivery{{"applicationId", "app.one"}, {"windowId", view}, {"message", "hello"}};
    EXPECT_EQ(invoke("main", "application_window_view_deliver", delivery),
              thrown("this webview does not own the application view"));
    EXPECT_EQ(run(view, "return window.received === undefined;"), true);

    // Gone: the delivery finds no view.
    ASSERT_TRUE(shell_->destroy(view));
    EXPECT_EQ(invoke("main", "application_window_view_deliver", delivery), thrown("application view has closed"));
}

TEST_F(ProgramWindowsTest, TheLocalFileSchemeServesTheGrantedFolderToItsApplicationOnly) {
    const auto local = root_ / "local";
    const auto url = [](const fs::path& path) {
        return "asset://localhost/" + application::encode_url_component(path.string());
    };
    const auto page =
        open_from_host("app.one", {{"entry", (local / "scope" / "page.html").string()}, {"frame", "native"}});
    ASSERT_FALSE(page.empty());
    ASSERT_NO_FATAL_FAILURE(loaded(page));
    EXPECT_EQ(run(page, "return location.href;"), boost::json::value(url(local / "scope" / "page.html")));
    EXPECT_EQ(run(page, "return document.body.textContent;"), "local page");

    struct Case {
        std::string url;
        std::string method;
        int status;
        std::string body;
    };
    const std::string refused = "local file is not allowed";
    const std::string scope = url(local / "scope");
    const std::vector<Case> cases = {
        {url(local / "scope" / "data.txt"), "GET", 200, "granted data"},
        {url(local / "scope" / "data.txt"), "HEAD", 200, ""},
        {url(local / "scope" / "inner" / "deep.txt"), "GET", 200, "deep data"},
        {url(local / "scope" / "data.txt"), "POST", 405, "method not allowed"},
        {url(local / "secret.txt"), "GET", 403, refused},
        {url(local / "scope-sibling" / "other.txt"), "GET", 403, refused},
        {url(local / "scope" / "link-out.txt"), "GET", 403, refused},
        {url(local / "scope"), "GET", 403, refused},
        {url(local / "scope" / "missing.txt"), "GET", 403, refused},
        // Climbs, encoded or not, and separators in other forms.
        {url(local / "scope" / ".." / "secret.txt"), "GET", 403, refused},
        {scope + "%2F..%2Fsecret.txt", "GET", 403, refused},
        {scope + "%2Finner%2F%2E%2E%2F%2E%2E%2Fsecret.txt", "GET", 403, refused},
        {scope + "%5C..%5Csecret.txt", "GET", 403, refused},
        {scope + "%2Fdata.txt%00.png", "GET", 403, refused},
        {"asset://localhost" + (local / "scope" / "data.txt").string(), "GET", 403, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.url);
        auto r = run(page, "const r = await fetch(" + boost::json::serialize(boost::json::value(c.url)) +
                               ", {method: '" + c.method +
                               "'}); const h = {}; r.headers.forEach((v, k) => { h[k] = v; });"
                               " return {status: r.status, body: await r.text(), headers: h};");
        ASSERT_TRUE(r.is_object() && r.as_object().contains("status")) << boost::json::serialize(r);
        EXPECT_EQ(r.at("status").to_number<int>(), c.status);
        EXPECT_EQ(str(r.as_object(), "body"), c.body);
        const auto& headers = r.at("headers").as_object();
        EXPECT_EQ(str(headers, "cache-control"), "no-store");
        EXPECT_EQ(str(headers, "x-content-type-options"), "nosniff");
        EXPECT_FALSE(headers.contains("access-control-allow-origin"));
        if (c.status == 200) EXPECT_EQ(str(headers, "content-type"), "text/plain");
    }

    // The same granted file, asked for by a web view of another
    // application.
    const auto two = open_from_host("app.two", {{"entry", "./frame.html"}, {"frame", "native"}});
    ASSERT_FALSE(two.empty());
    ASSERT_NO_FATAL_FAILURE(loaded(two));
    ASSERT_TRUE(shell_->navigate(two, url(local / "scope" / "data.txt")));
    ASSERT_NO_FATAL_FAILURE(loaded(two));
    EXPECT_EQ(run(two, "return document.body.textContent;"), boost::json::value(refused));
}

}  // namespace
}  // namespace quovanta
