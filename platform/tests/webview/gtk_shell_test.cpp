// The GTK shell as a user's pages meet it: real GTK windows with WebKitGTK
// web views on an X server of the test's own (Xvfb, with a session bus),
// pages from the program's scheme and from a loopback HTTP server.
//
// Every wait runs the UI thread's main loop until what it waits for has
// happened (x_display.hpp's pump_until); its budget only ends a wait for
// something that never comes.

#include "platform/src/webview/gtk_shell.hpp"
#include "base/async/runtime.hpp"
#include "platform/tests/support/web_processes.hpp"
#include "platform/tests/support/x_display.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Drives real windows and pages of one shared shell and checks what the pages and the program each
// observe. The suite set-up builds that shell and a loopback server once; a test gets its own
// fixture object with fresh counters, held replies and reports. A page's invoke lands in the
// fixture's command handler, which answers, fails, drops, holds or records it by command name.
// Results of scripts come back through callbacks that run while pump_until turns the main loop, so
// a test starts an operation, pumps until an optional is filled, then compares. Windows made
// through open() are recorded and destroyed after the test, so the next one starts without them.
extern char** environ;

// Caches that fontconfig and JavaScriptCore fill once and keep for the
// process (the font configuration, JavaScriptCore's atom string table and
// the global objects WebKit makes for script messages) are no leaks of
// ours; the leak check still sees everything allocated elsewhere.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this hook by its exact C name and reads one suppression per line. The
    // text after "leak:" is matched as a substring against the function, source file and module
    // names in a leak's allocation stack, so each line here covers a whole library.
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace platform::webview {
namespace {

using platform::testing::pump_until;
using platform::testing::wait_budget;

// The variable exists so that the registration runs during static initialisation, before the suite
// set-up creates a GTK shell that needs a display. googletest owns the environment and deletes it,
// so nothing here may.
[[maybe_unused]] auto* const display = ::testing::AddGlobalTestEnvironment(new platform::testing::XDisplay);

// A loopback HTTP server whose pages are not the program's: every request
// is answered from a fixed table, one connection at a time.
class LoopbackPages {
public:
    // The socket listens before the thread starts and before the constructor returns, so a page
    // that loads at once waits in the backlog of 16 instead of being refused.
    explicit LoopbackPages(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing leaves sin_port at 0, which asks the kernel for a free port. Parallel test runs
        // therefore do not compete for a fixed one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 16);
        socklen_t length = sizeof address;
        // Reads back the port the kernel picked; it comes in network byte order and is converted
        // for origin().
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, because serve() reads listener_ and pages_ as soon as it runs.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackPages() {
        // On Linux the shutdown wakes a thread blocked in accept4, which then fails and lets
        // serve() return. The descriptor is closed only after the join, so its number cannot be
        // reused while the thread may still use it.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    // Has no trailing slash: callers append a path that starts with one, as in origin() +
    // "/remote.html". The literal address matches the loopback address the socket is bound to.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Runs on thread_ until accept4 fails, which is how the destructor ends it.
    void serve() {
        while (true) {
            int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                return;
            }
            std::string request;
            char buffer[4096];
            // A request head may arrive in several pieces, so reading goes on until the blank line
            // that ends it. The size bound ends the loop for a head that never finishes; as it is
            // tested before a read, the string can pass 65536 by less than one buffer.
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                ssize_t got = recv(connection, buffer, sizeof buffer, 0);
                // Zero means the peer closed, a negative value an error. Whatever has arrived is
                // still looked up below, even if it is nothing.
                if (got <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(got));
            }
            std::string path = request.substr(0, request.find("\r\n"));
            // "GET /frame.html HTTP/1.1" becomes "/frame.html HTTP/1.1" here and "/frame.html" on
            // the next line. For an empty request find() gives npos, and npos + 1 wraps to 0, so
            // the path stays empty and is answered with 404 instead of throwing. A query string
            // would stay part of the key.
            path = path.substr(path.find(' ') + 1);
            path = path.substr(0, path.find(' '));
            auto found = pages_.find(path);
            std::string body = found == pages_.end() ? "missing" : found->second;
            // Content-Length counts bytes, not characters, which is what body.size() gives for
            // UTF-8. "Connection: close" announces what the loop does after one answer, so the
            // browser opens a new connection for its next request.
            std::string answer =
                std::string("HTTP/1.1 ") + (found == pages_.end() ? "404 Not Found" : "200 OK") +
                "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
            // Without MSG_NOSIGNAL a web process that has already closed its end would raise
            // SIGPIPE and end the whole test program.
            send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(connection);
        }
    }

    // Keys are request paths with their leading slash. The map is filled before the thread starts
    // and only read afterwards, so it needs no lock.
    std::map<std::string, std::string> pages_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Holds characters that a careless trip through JSON, JavaScript or HTML would change: a newline,
// quotes, non-ASCII letters, a tag, a backslash and a tab. The "fail" command sends it and the
// page must receive it unchanged.
constexpr std::string_view kErrorText = "line one\n\"quoted\" ünïcode ✓ <b>tag</b> \\ back\tslash";
// 65536 bytes. The shell is created with this bound, and the caller test builds an argument of
// 65537 characters from the same constant to step over it.
constexpr std::size_t kMaxArgs = 64 * 1024;

Asset page(std::string html) {
    return Asset{.bytes = std::move(html), .mime = "text/html; charset=utf-8", .status = 200, .headers = {}};
}
// The MIME type matters: browsers refuse to run a module script that is not served with a
// JavaScript type.
Asset script(std::string js) {
    return Asset{.bytes = std::move(js), .mime = "text/javascript; charset=utf-8", .status = 200, .headers = {}};
}

// Tests read the text of the greeting element, and the drag test presses 20 pixels below the
// window's top, which has to land in the header that carries data-drag-region. Change the layout
// with both in mind.
const char* kIndex = R"(<!doctype html><meta charset="utf-8"><title>Shell</title>
<style>body{font:24px sans-serif;margin:0;background:#f4f1ea}header{background:#2d5da8;color:#fff;padding:12px}
main{padding:24px}</style>
<header data-drag-region>Quovanta shell</header><main><h1 id="greeting">Hello from the scheme</h1>
<p>Served by the program's own asset table.</p></main>)";

// One source for two pages: the table replaces TITLE with "a" or "b". The title element comes
// after the script, which works because document.title is read when an event arrives, not when the
// listener is registered.
const char* kListener = R"(<!doctype html><meta charset="utf-8"><script>
window.quovanta.listen('tick', (payload) => window.quovanta.invoke('report', {label: document.title, payload}));
window.quovanta.listen('other', () => window.quovanta.invoke('report', {label: document.title, payload: 'other'}));
</script><title>TITLE</title>)";

// A sub-frame tries the message handler itself, as a hostile frame would.
const char* kFrameScript = R"(<!doctype html><meta charset="utf-8"><script>
const report = (outcome) => parent.postMessage({frame: location.protocol, outcome}, '*');
const handlers = window.webkit && window.webkit.messageHandlers;
if (typeof window.quovanta !== 'undefined') report('interface present');
else if (!handlers || !handlers.quovanta) report('no handler');
else handlers.quovanta.postMessage({secret: '', command: 'echo', args: '{}'})
  .then(() => report('answered'), (error) => report(error && error.message !== undefined ? error.message : String(error)));
</script>)";

// The static members live as long as the suite, the others for one test, since googletest makes a
// new fixture object for each. Handlers given to the shared shell can therefore outlive what they
// capture unless a test or TearDown() clears them.
class GtkShellTest : public ::testing::Test {
protected:
    // The server comes first because /frames.html embeds its origin, and with it the port, in the
    // page's text. An ASSERT that fails here leaves shell_ null, which SetUp() checks.
    static void SetUpTestSuite() {
        remote_ = new LoopbackPages({{"/remote.html",
                                      "<!doctype html><title>remote</title><script>window.quovanta.listen('tick', "
                                      "(payload) => { window.got = payload; });</script>"},
                                     {"/frame.html", kFrameScript}});
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array and
        // not a string literal.
        char data[] = "/tmp/qv-webview-data-XXXXXX";
        ASSERT_NE(mkdtemp(data), nullptr);
        data_dir_ = data;
        // The paths the scheme can serve. A path that is not in the table is answered with 404 and
        // "Not Found", as the asset test expects. /frame.html exists here and on the loopback
        // server, so the same script runs in a frame of either origin.
        std::map<std::string, Asset, std::less<>> table{
            {"/index.html", page(kIndex)},
            {"/bridge.html", page("<!doctype html><title>bridge</title>")},
            {"/module.html", page(R"(<!doctype html><script>
window.workerAnswer = new Promise((resolve, reject) => { window.settleWorker = {resolve, reject}; });
</script><script type="module" src="/main.js"></script>)")},
            {"/main.js", script(R"(import {greeting} from './lib.js';
const worker = new Worker('/worker.js', {type: 'module'});
worker.onmessage = (event) => window.settleWorker.resolve({page: greeting(), worker: event.data});
worker.onerror = (event) => window.settleWorker.reject('worker failed: ' + event.message);)")},
            {"/lib.js", script("export function greeting() { return 'module loaded'; }")},
            {"/worker.js", script("import {greeting} from './lib.js';\npostMessage('worker: ' + greeting());")},
            {"/frames.html", page(R"(<!doctype html><script>
window.frameOutcomes = new Promise((resolve) => {
  const got = [];
  addEventListener('message', (event) => { got.push(event.data); if (got.length === 2) resolve(got); });
});
</script><iframe sandbox="allow-scripts" src="/frame.html"></iframe><iframe src=")" +
                                  remote_->origin() + R"(/frame.html"></iframe>)")},
            {"/frame.html", page(kFrameScript)},
            {"/storage.html", page(R"(<!doctype html><title>storage</title><script>
// Storage events reach the pages that use the storage (WebKit connects a
// page to it on its first use).
localStorage.getItem('theme');
addEventListener('storage', (event) => window.quovanta.invoke('report', {key: event.key, value: event.newValue}));
</script>)")},
            {"/listener-a.html", page(std::string(kListener).replace(std::string(kListener).find("TITLE"), 5, "a"))},
            {"/listener-b.html", page(std::string(kListener).replace(std::string(kListener).find("TITLE"), 5, "b"))},
            {"/teapot.json", Asset{.bytes = R"({"brewing":false})",
                                   .mime = "application/json",
                                   .status = 418,
                                   .headers = {{"X-Shell-Test", "kept"}, {"Cache-Control", "no-store"}}}},
        };
        // Tests compare refusal texts that carry two of these bounds: the 256 bytes of a command
        // name and the kMaxArgs bytes of its arguments. Changing a number here changes those
        // texts.
        auto shell = GtkShell::create(GtkShellOptions{.data_folder = data_dir_,
                                                      .schemes = {Scheme{"quovanta", table_source(std::move(table))}},
                                                      .max_args_bytes = kMaxArgs,
                                                      .max_command_bytes = 256,
                                                      .max_request_uri_bytes = 8192});
        ASSERT_TRUE(shell) << shell.error()->display();
        // Ownership moves from the returned pointer to the raw static, so TearDownTestSuite()
        // decides when the shell goes.
        shell_ = shell->release();
    }
    static void TearDownTestSuite() {
        // The shell goes before the server its pages may be talking to, and the data folder goes
        // after the shell that stores in it.
        delete shell_;
        shell_ = nullptr;
        delete remote_;
        remote_ = nullptr;
        std::error_code ignored;
        // The overload with an error code does not throw, so a file that cannot be removed does
        // not turn a passed suite into a failed one.
        std::filesystem::remove_all(data_dir_, ignored);
    }

    void SetUp() override {
        // A fatal failure in SetUp() makes googletest skip the test's body, so the tests can use
        // shell_ without checking it themselves.
        ASSERT_NE(shell_, nullptr);
        // Captures this fixture, while the shell outlives it; TearDown() takes the handler away
        // again before the fixture is destroyed.
        shell_->set_command_handler(
            [this](Invocation invocation, Reply reply) { handle(std::move(invocation), std::move(reply)); });
        // Clears what an earlier test may have left. With no close handler a requested close goes
        // through, which the end of the strip test relies on.
        shell_->set_close_handler(nullptr);
    }
    void TearDown() override {
        // A test may have destroyed its window already, and a label can be listed twice: the close
        // test opens "closing" two times. Asking has_window first covers both, as the second pass
        // finds the label gone.
        for (const auto& label : created_) {
            if (shell_->has_window(label)) {
                (void)shell_->destroy(label);
            }
        }
        shell_->set_command_handler(nullptr);
    }

    // Overwrites label, url and title in the given options, so values set there by the caller have
    // no effect. The title equals the label so that toplevel_titled() can find the GTK window. A
    // failing ASSERT in here returns from open(), not from the test that called it.
    void open(const std::string& label, const std::string& url, WindowOptions options = {}) {
        options.label = label;
        options.url = url;
        options.title = label;
        ASSERT_TRUE(shell_->create_window(options));
        // Recorded before the window is shown and loaded, so that a failure in either step still
        // leaves it to be destroyed in TearDown().
        created_.push_back(label);
        ASSERT_TRUE(shell_->show(label));
        // Loading is tracked per web view. A web view without a label of its own goes by the
        // window's, hence the fallback.
        loaded(options.webview_label.empty() ? label : options.webview_label);
    }
    // Takes the label of a web view, not of a window; the two differ when the options set
    // webview_label.
    void loaded(const std::string& label) {
        std::optional<base::Result<void>> result;
        shell_->when_loaded(label, [&](base::Result<void> outcome) { result = std::move(outcome); });
        // Two separate failures: the callback did not come within the budget, or it came and
        // reported that the load failed.
        ASSERT_TRUE(pump_until([&] { return result.has_value(); })) << label << " did not finish loading";
        ASSERT_TRUE(*result) << result->error()->display();
    }
    // Gives the value of the script's last expression as JSON text, so a string comes back with
    // its quotes: document.title of the bridge page is "\"bridge\"". Scripts run for their effect
    // end in "; 1" to have a plain value.
    Answer evaluate(const std::string& label, std::string_view script) {
        std::optional<Answer> answer;
        shell_->evaluate(label, script, [&](Answer value) { answer = std::move(value); });
        EXPECT_TRUE(pump_until([&] { return answer.has_value(); }));
        // When the budget runs out the caller gets an error instead of an empty optional, so its
        // comparison fails with a readable text.
        return answer.value_or(std::unexpected(std::string("no answer within the budget")));
    }
    // Unlike evaluate(), this takes the body of an async function: it may use await, and its value
    // is what it returns. Until the awaited promises settle no answer comes, so a call whose reply
    // is held must not be awaited through this helper.
    Answer call_async(const std::string& label, std::string_view body) {
        std::optional<Answer> answer;
        shell_->call_async(label, body, [&](Answer value) { answer = std::move(value); });
        EXPECT_TRUE(pump_until([&] { return answer.has_value(); }));
        return answer.value_or(std::unexpected(std::string("no answer within the budget")));
    }
    static boost::json::value parse(const Answer& answer) {
        // googletest evaluates the streamed part only when the check fails. That matters here,
        // because error() may only be called on an answer that holds no value.
        EXPECT_TRUE(answer) << answer.error();
        boost::system::error_code error;
        // A failed answer is parsed as "null", so the caller gets a JSON null whose later checks
        // fail, rather than an exception from parsing.
        auto value = boost::json::parse(answer.value_or("null"), error);
        EXPECT_FALSE(error) << answer.value_or("");
        return value;
    }

    // Where invocations that pass the shell's own checks arrive. They are counted before the
    // command is looked at, so an unchanged calls_ shows that a call was refused earlier. The
    // "drop" branch is empty on purpose: the reply is destroyed unanswered on return, and the page
    // then sees "the command gave no answer".
    void handle(Invocation invocation, Reply reply) {
        ++calls_;
        if (invocation.command == "echo") {
            // Sends back who the shell says is calling, so tests can check the caller from the
            // page's side. The arguments stay JSON text: {n: 1} comes back as the string
            // "{\"n\":1}", not as an object.
            boost::json::object answer{{"command", invocation.command},
                                       {"args", invocation.args_json},
                                       {"window", invocation.caller.window_label},
                                       {"webview", invocation.caller.webview_label},
                                       {"page", invocation.caller.page_uri}};
            reply.ok(boost::json::serialize(answer));
        } else if (invocation.command == "fail") {
            reply.fail(std::string(kErrorText));
        } else if (invocation.command == "drop") {
        } else if (invocation.command == "held") {
            // Keeps the reply alive past the handler, so that a test can answer later, in another
            // order, from another thread or after the window has gone.
            held_.emplace_back(std::move(invocation.args_json), std::move(reply));
        } else if (invocation.command == "report") {
            // Pages use this command to tell the test what they saw. The "null" reply lets their
            // promise resolve.
            reports_.push_back(std::move(invocation.args_json));
            reply.ok("null");
        } else {
            reply.fail("unknown command " + invocation.command);
        }
    }

    // Labels of windows, not of web views, in the order they were opened.
    std::vector<std::string> created_;
    // Starts at 0 in each test, so a test without accepted calls can compare it with 0 directly.
    int calls_ = 0;
    // The JSON text of the arguments with the reply that is still owed, in order of arrival.
    std::vector<std::pair<std::string, Reply>> held_;
    // The JSON texts as the shell delivered them; tests parse them before comparing, so spacing
    // and escapes do not count.
    std::vector<std::string> reports_;

    static GtkShell* shell_;
    static LoopbackPages* remote_;
    static std::string data_dir_;
};

GtkShell* GtkShellTest::shell_ = nullptr;
LoopbackPages* GtkShellTest::remote_ = nullptr;
std::string GtkShellTest::data_dir_;

// Creates the window directly and not through open(), which would show it at once and leave no
// hidden state to check.
TEST_F(GtkShellTest, WindowIsCreatedHiddenAndShowsThePageOfTheScheme) {
    ASSERT_TRUE(shell_->create_window(WindowOptions{.label = "main",
                                                    .webview_label = "",
                                                    .title = "Quovanta",
                                                    .size = {900, 600},
                                                    .min_size = Size{640, 400},
                                                    .frameless = true,
                                                    .centred = true,
                                                    .url = "quovanta://localhost/index.html"}));
    // Does by hand what open() would do, so the window is cleaned up if an ASSERT below ends the
    // test early.
    created_.push_back("main");
    EXPECT_FALSE(shell_->is_visible("main"));
    // The page finishes loading while its window is still hidden; showing it is a separate step.
    loaded("main");
    ASSERT_TRUE(shell_->show("main"));
    EXPECT_TRUE(shell_->is_visible("main"));
    EXPECT_EQ(evaluate("main", "document.getElementById('greeting').textContent"), "\"Hello from the scheme\"");
    EXPECT_EQ(shell_->page_uri("main"), "quovanta://localhost/index.html");
    // The page got the interface, and the frame is drawn at least at its
    // minimum size.
    EXPECT_EQ(evaluate("main", "typeof window.quovanta.invoke"), "\"function\"");
    // Asks for the minimum of 640 by 400 and not for the exact 900 by 600, which the window need
    // not have been given yet.
    EXPECT_EQ(evaluate("main", "window.innerWidth >= 640 && window.innerHeight >= 400"), "true");

    std::string path = std::filesystem::absolute("webview-main-window.png").string();
    std::optional<base::Result<void>> written;
    shell_->snapshot_png("main", path, [&](base::Result<void> outcome) { written = std::move(outcome); });
    ASSERT_TRUE(pump_until([&] { return written.has_value(); }));
    ASSERT_TRUE(*written) << written->error()->display();
    // A coarse check that an image with content was written; it does not compare pixels. The file
    // stays in the working directory so that it can be looked at.
    EXPECT_GT(std::filesystem::file_size(path), 1000u);
    std::printf("screenshot of the main window: %s\n", path.c_str());

    ASSERT_TRUE(shell_->hide("main"));
    EXPECT_FALSE(shell_->is_visible("main"));
    // The window was hidden just above: focus() also brings a hidden window back.
    ASSERT_TRUE(shell_->focus("main"));
    EXPECT_TRUE(shell_->is_visible("main"));
    ASSERT_TRUE(shell_->unminimise("main"));
    // Labels are the windows' own.
    EXPECT_FALSE(shell_->create_window(WindowOptions{.label = "main"}));
    // An empty label is refused like one in use, and an operation on an unknown label fails
    // instead of being ignored.
    EXPECT_FALSE(shell_->create_window(WindowOptions{.label = ""}));
    EXPECT_FALSE(shell_->show("nobody"));
    // The label stays in created_, but TearDown() no longer finds the window and passes over it.
    ASSERT_TRUE(shell_->destroy("main"));
    EXPECT_FALSE(shell_->has_window("main"));
    EXPECT_FALSE(shell_->page_uri("main"));
}

TEST_F(GtkShellTest, SchemeAnswersCarryStatusMimeTypeAndHeaders) {
    open("assets", "quovanta://localhost/bridge.html");
    struct Row {
        std::string path;
        int status;
        std::string content_type;
        std::string header;
        std::string body;
    };
    // Covers a status other than 200 with headers of its own, a plain script without the extra
    // header, and a path outside the table.
    const std::vector<Row> rows{
        {"/teapot.json", 418, "application/json", "kept", R"({"brewing":false})"},
        {"/lib.js", 200, "text/javascript; charset=utf-8", "",
         "export function greeting() { return 'module loaded'; }"},
        {"/nothing-here", 404, "text/plain; charset=utf-8", "", "Not Found"},
    };
    for (const auto& row : rows) {
        // The path is relative, so it resolves against the page's own scheme and host. Header
        // names ignore case: "X-Shell-Test" in the table is read as x-shell-test. get() gives null
        // for an absent header, and || '' turns that into the empty string of the row.
        auto answer = parse(call_async("assets", "const r = await fetch('" + row.path + R"(');
return {status: r.status, type: r.headers.get('content-type'), header: r.headers.get('x-shell-test') || '', body: await r.text()};)"));
        ASSERT_TRUE(answer.is_object()) << row.path;
        EXPECT_EQ(answer.at("status").to_number<int>(), row.status) << row.path;
        EXPECT_EQ(answer.at("type").as_string(), row.content_type) << row.path;
        EXPECT_EQ(answer.at("header").as_string(), row.header) << row.path;
        EXPECT_EQ(answer.at("body").as_string(), row.body) << row.path;
    }
}

TEST_F(GtkShellTest, ModuleScriptsAndModuleWorkersLoadFromTheScheme) {
    open("modules", "quovanta://localhost/module.html");
    // The page stringifies the object itself, so the outer JSON value is a string that holds JSON
    // and has to be parsed a second time.
    auto answer = parse(call_async("modules", "return JSON.stringify(await window.workerAnswer);"));
    ASSERT_TRUE(answer.is_string()) << answer;
    // Comparing parsed values makes the order of the keys irrelevant.
    EXPECT_EQ(boost::json::parse(answer.as_string()),
              boost::json::parse(R"({"page":"module loaded","worker":"worker: module loaded"})"));
}

TEST_F(GtkShellTest, LocalPagesCallsAreAnsweredWithTheirCaller) {
    // The web view's label differs from the window's, so the echo can show that the two are
    // reported separately. From here on scripts are addressed by the web view's label.
    open("bridge", "quovanta://localhost/bridge.html",
         WindowOptions{.label = "", .webview_label = "bridge-view", .title = "", .size = {400, 300}});
    auto echo = parse(call_async("bridge-view", R"(return await window.quovanta.invoke('echo', {n: 1, text: 'ä'});)"));
    EXPECT_EQ(echo, boost::json::parse(R"({"command":"echo","args":"{\"n\":1,\"text\":\"ä\"}","window":"bridge",
        "webview":"bridge-view","page":"quovanta://localhost/bridge.html"})"));

    // An error text reaches the page as it was given; a reply dropped
    // unanswered still answers; a call above the bound never reaches the
    // program.
    struct Row {
        std::string call;
        std::string rejection;
    };
    const std::vector<Row> rows{
        {"window.quovanta.invoke('fail', {})", std::string(kErrorText)},
        {"window.quovanta.invoke('drop', {})", "the command gave no answer"},
        {"window.quovanta.invoke('echo', 'x'.repeat(" + std::to_string(kMaxArgs + 1) + "))",
         "refused: the arguments of echo exceed " + std::to_string(kMaxArgs) + " bytes"},
        {"window.quovanta.invoke('', {})", "refused: a command name of 1 to 256 bytes is expected"},
    };
    for (const auto& row : rows) {
        int before = calls_;
        // The interface rejects with the bare text and not with an Error object, which is why
        // "rejected" is read as a string below.
        auto answer = parse(call_async(
            "bridge-view",
            "try { await " + row.call + "; return {answered: true}; } catch (error) { return {rejected: error}; }"));
        ASSERT_TRUE(answer.is_object() && answer.as_object().contains("rejected")) << row.call << ": " << answer;
        EXPECT_EQ(answer.at("rejected").as_string(), row.rejection) << row.call;
        // A refused call must leave the counter as it was. The "fail" and "drop" rows do reach the
        // handler and raise it by one, so they are left out here.
        if (row.rejection.starts_with("refused")) {
            EXPECT_EQ(calls_, before) << row.call;
        }
    }
}

// The page's own window through `window.quovanta.window`: each call is asked
// of the gate with the asking web view, a refusal reaches the page as its
// text, and a granted one acts on the window that holds the web view.
TEST_F(GtkShellTest, WindowOperationsAreAskedOfTheGateAndActOnTheirOwnWindow) {
    std::vector<std::pair<std::string, std::string>> asked;
    // Grants by both the label's prefix and the page's scheme, and notes the question before
    // deciding, so refused operations appear in asked too.
    shell_->set_operation_gate([&](std::string_view operation, const Caller& caller) {
        asked.emplace_back(std::string(operation), caller.webview_label);
        return caller.webview_label.starts_with("frame-") && caller.page_uri.starts_with("quovanta://");
    });
    std::vector<std::string> close_asked;
    shell_->set_close_handler([&](std::string_view label) {
        close_asked.emplace_back(label);
        return CloseDecision::KeepOpen;
    });
    open("framed", "quovanta://localhost/bridge.html",
         WindowOptions{.label = "", .webview_label = "frame-framed", .title = "", .size = {420, 320}});
    // Replaces the title open() had set. The markup in it must come back from window.title()
    // letter for letter.
    ASSERT_TRUE(shell_->set_title("framed", "Orders <b>report</b>"));
    ASSERT_TRUE(shell_->add_lower_webview(
        "framed", LowerWebView{.webview_label = "content-framed", .top_height = 36, .url = "quovanta://localhost/bridge.html"}));
    // open() waited for the upper web view only; the lower one has a load of its own.
    loaded("content-framed");

    EXPECT_EQ(parse(call_async("frame-framed", R"(const q = window.quovanta;
return [q.webview.label, q.window.label, await q.window.title(), await q.window.isResizable(),
        await q.window.isMaximized()];)")),
              boost::json::parse(R"(["frame-framed", "framed", "Orders <b>report</b>", true, false])"));
    // The lower page knows its own label although the gate grants it nothing.
    EXPECT_EQ(parse(call_async("content-framed", "return window.quovanta.webview.label;")), "content-framed");
    const std::string attempt = R"(try { await window.quovanta.window.OPERATION(); return 'done'; }
catch (error) { return error; })";
    // Mixes operations that act with ones that only read, because the refusal has to cover both.
    // The placeholder OPERATION is 9 characters long, the count replaced below.
    for (const char* operation : {"close", "minimize", "toggleMaximize", "isFocused", "title"}) {
        std::string body = attempt;
        body.replace(body.find("OPERATION"), 9, operation);
        auto refused = parse(call_async("content-framed", body));
        ASSERT_TRUE(refused.is_string()) << operation;
        EXPECT_TRUE(refused.as_string().starts_with("refused: window:")) << operation << ": " << refused;
        EXPECT_TRUE(refused.as_string().ends_with(" is not granted to the web view content-framed")) << refused;
    }
    // Listening for sizes is asked under a different name than the window operations: the refusal
    // speaks of event:listen.
    auto listen = parse(call_async("content-framed",
                                   "try { await window.quovanta.window.onResized(() => {}); return 'heard'; } "
                                   "catch (error) { return error; }"));
    EXPECT_EQ(listen, "refused: event:listen is not granted to the web view content-framed");
    // The refused close stopped at the gate and never became a question to the close handler.
    EXPECT_TRUE(close_asked.empty());
    // Shows that the gate itself was asked about the lower web view, so the refusal came from its
    // decision and not from some earlier check.
    EXPECT_NE(std::ranges::find(asked, std::pair<std::string, std::string>{"window:close", "content-framed"}),
              asked.end());

    // The frame hears the window's new size, and its close asks the
    // program as the close button does.
    ASSERT_TRUE(call_async("frame-framed", R"(window.sizes = [];
await window.quovanta.window.onResized((size) => window.sizes.push(size)); return null;)"));
    ASSERT_TRUE(shell_->set_inner_size("framed", {520, 360}));
    boost::json::value sizes;
    ASSERT_TRUE(pump_until([&] {
        auto answer = evaluate("frame-framed", "window.sizes.at(-1) ?? null");
        if (!answer) return false;
        sizes = boost::json::parse(*answer);
        return sizes.is_object() && sizes.at("width") == 520 && sizes.at("height") == 360;
    })) << sizes;
    EXPECT_EQ(sizes.at("maximized"), false);
    // The page's promise can settle before the close handler has run, so the handler's record is
    // waited for separately.
    EXPECT_EQ(parse(call_async("frame-framed", "await window.quovanta.window.close(); return 'asked';")), "asked");
    ASSERT_TRUE(pump_until([&] { return !close_asked.empty(); }));
    EXPECT_EQ(close_asked, std::vector<std::string>{"framed"});
    EXPECT_TRUE(shell_->has_window("framed"));

    // Without a gate nothing is granted.
    shell_->set_operation_gate(nullptr);
    EXPECT_EQ(parse(call_async("frame-framed", "try { return await window.quovanta.window.title(); } "
                                               "catch (error) { return error; }")),
              "refused: window:title is not granted to the web view frame-framed");
    // The handler refers to a vector of this test, while the shell lives on, so it is removed
    // before the vector goes.
    shell_->set_close_handler(nullptr);
}

TEST_F(GtkShellTest, HundredCallsInFlightGetTheirOwnAnswersFromTheRuntime) {
    open("flight", "quovanta://localhost/bridge.html");
    // Calls the shell directly because the fixture's call_async() would wait for an answer that
    // cannot come before the held replies are given.
    std::optional<Answer> result;
    shell_->call_async("flight", R"(
const calls = [];
for (let i = 0; i < 100; i++) calls.push(window.quovanta.invoke('held', {i}));
const answers = await Promise.all(calls);
return answers.map((answer) => answer.i);)",
                       [&](Answer answer) { result = std::move(answer); });
    // Every call arrives before any is answered: a hundred in flight at once.
    ASSERT_TRUE(pump_until([&] { return held_.size() == 100; })) << held_.size() << " calls arrived";
    // Promise.all needs all hundred answers, so nothing may have come back yet.
    EXPECT_FALSE(result);
    // The runtime's threads answer them, last first, each its own arguments.
    base::async::Runtime runtime({.worker_threads = 4});
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        // Each task owns its arguments and its reply, so held_ can be cleared while tasks still
        // wait in the runtime. The replies are given on worker threads, while their results reach
        // the page as the test pumps the main loop.
        boost::asio::post(
            runtime.executor(),
            [args = std::move(it->first), reply = std::make_shared<Reply>(std::move(it->second))] { reply->ok(args); });
    }
    held_.clear();
    ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
    // Builds "[0,1,2,...,99]"; the comma is left out before 0. Promise.all keeps the order of the
    // calls, so this text comes out only if each call got its own answer, although they were
    // answered backwards and in parallel.
    std::string expected = "[";
    for (int i = 0; i < 100; ++i) {
        expected += (i ? "," : "") + std::to_string(i);
    }
    EXPECT_EQ(*result, expected + "]");
}

TEST_F(GtkShellTest, RemotePagesAndSubFramesAreRefused) {
    // A page from elsewhere in a window of the program gets no interface and
    // no secret; what it posts to the message handler itself never reaches
    // the program.
    open("remote", remote_->origin() + "/remote.html");
    // The page skips the interface and posts to the message handler in the shape a real call has.
    // The handler's refusal arrives as an Error, so its message is read here, unlike rejections
    // from invoke().
    auto remote = parse(call_async("remote", R"(if (typeof window.quovanta !== 'undefined') return 'interface present';
try { await window.webkit.messageHandlers.quovanta.postMessage({secret: '', command: 'echo', args: '{}'});
  return 'answered'; }
catch (error) { return error.message; })"));
    EXPECT_EQ(remote, "refused: the call did not come from the page's interface");
    // The program's page with a sandboxed sub-frame of its own scheme and a
    // sub-frame from elsewhere; each posts to the message handler directly.
    open("frames", "quovanta://localhost/frames.html");
    // The page resolves this promise when it has one message from each of its two frames.
    auto outcomes = parse(call_async("frames", "return await window.frameOutcomes;"));
    ASSERT_TRUE(outcomes.is_array()) << outcomes;
    ASSERT_EQ(outcomes.as_array().size(), 2u);
    // The frames may report in either order, so their protocols are gathered in a set.
    std::set<std::string> frames;
    for (const auto& outcome : outcomes.as_array()) {
        frames.insert(std::string(outcome.at("frame").as_string()));
        std::string text(outcome.at("outcome").as_string());
        // Two outcomes are right: the frame does not see the handler at all, or it sees it and is
        // refused. "interface present" and "answered" would both fail here.
        EXPECT_TRUE(text == "no handler" || text == "refused: the call did not come from the page's interface")
            << outcome;
    }
    EXPECT_EQ(frames, (std::set<std::string>{"quovanta:", "http:"}));
    // Covers the remote page and both frames: none of their posts became an invocation.
    EXPECT_EQ(calls_, 0);
    // Events are the program's own pages' too.
    shell_->emit(EventTarget::all(), "tick", "1");
    // String() turns undefined into a text that JSON can carry. Had the event been delivered, the
    // page would have stored 1 in window.got.
    EXPECT_EQ(evaluate("remote", "String(window.got)"), "\"undefined\"");
}

// The program's own page that replaces the message handlers' post
// functions, as a script that wants the secret would: its calls still work,
// and the replacement sees none of them.
TEST_F(GtkShellTest, APageThatWrapsTheMessageHandlersSeesNoSecret) {
    open("wrapping", "quovanta://localhost/bridge.html");
    // Replaces postMessage on each handler and on its prototype, so a call through either would be
    // noted. The originals still run, so a call that went through them would work and be counted.
    // title() is refused without a gate, and its rejection is swallowed because only the attempt
    // matters.
    auto got = parse(call_async("wrapping", R"(const seen = [];
for (const name of ['quovanta', 'quovantaWindow', 'quovantaDrag']) {
  const handler = window.webkit.messageHandlers[name];
  const original = handler.postMessage;
  handler.postMessage = function (message) { seen.push(message); return original.call(this, message); };
  Object.getPrototypeOf(handler).postMessage = handler.postMessage;
}
const echo = await window.quovanta.invoke('echo', {});
await window.quovanta.window.title().catch(() => {});
return {seen: seen.length, page: echo.page};)"));
    ASSERT_TRUE(got.is_object()) << got;
    // Zero although one invoke and one window operation were made: the interface does not go
    // through the replaced functions.
    EXPECT_EQ(got.at("seen"), 0);
    EXPECT_EQ(got.at("page"), "quovanta://localhost/bridge.html");
}

TEST_F(GtkShellTest, RemotePageLeavingForALocalPageIsRefusedUntilTheLocalPageCommits) {
    // While the web view loads the program's page, the remote page is still
    // the one that runs (the address already shows where the load goes).
    open("leaving", remote_->origin() + "/remote.html");
    // Uses the shell directly so that the script is still under way when navigate() is called; the
    // fixture's evaluate() would wait for it first.
    std::optional<Answer> started;
    shell_->evaluate("leaving", "window.quovanta.invoke('echo', {}).then(() => {}, () => {}); 1",
                     [&](Answer answer) { started = std::move(answer); });
    ASSERT_TRUE(shell_->navigate("leaving", "quovanta://localhost/bridge.html"));
    // The address names the local page while the remote one still runs, so the address alone
    // cannot tell who is calling.
    EXPECT_EQ(shell_->page_uri("leaving"), "quovanta://localhost/bridge.html");
    loaded("leaving");
    // The callback writes to a local variable, so it is waited for before the test goes on.
    // Whether the script succeeded does not matter, only that no call got through.
    ASSERT_TRUE(pump_until([&] { return started.has_value(); }));
    EXPECT_EQ(calls_, 0);
    // Once committed, the program's page is served.
    auto echo = parse(call_async("leaving", "return await window.quovanta.invoke('echo', {});"));
    ASSERT_TRUE(echo.is_object()) << echo;
    EXPECT_EQ(echo.at("page").as_string(), "quovanta://localhost/bridge.html");
}

TEST_F(GtkShellTest, EventsReachOneLabelOrAllAndASecondWindow) {
    open("a", "quovanta://localhost/listener-a.html");
    open("b", "quovanta://localhost/listener-b.html");
    shell_->emit(EventTarget::to("a"), "tick", R"({"n":1,"text":"</script>\u2028"})");
    // reports_ keeps growing, so the counts add up: 1 from "a", then 2 more for the event to all,
    // then 1 from "b" makes 4.
    ASSERT_TRUE(pump_until([&] { return reports_.size() == 1; }));
    shell_->emit(EventTarget::all(), "tick", "[2]");
    ASSERT_TRUE(pump_until([&] { return reports_.size() == 3; }));
    // An event nobody listens to reaches nobody; the next one still arrives.
    shell_->emit(EventTarget::all(), "unheard", "3");
    // Arrives after the event without listeners, so once its report is there the earlier event
    // would have shown up as well.
    shell_->emit(EventTarget::to("b"), "other", "4");
    ASSERT_TRUE(pump_until([&] { return reports_.size() == 4; }));
    // The two pages may report the shared event in either order, so reports are compared as a
    // multiset. Parsing and serialising both sides evens out escapes and spacing.
    std::multiset<std::string> reports;
    for (const auto& report : reports_) {
        reports.insert(boost::json::serialize(boost::json::parse(report)));
    }
    std::multiset<std::string> expected;
    for (const auto* report :
         {R"({"label":"a","payload":{"n":1,"text":"</script>\u2028"}})", R"({"label":"a","payload":[2]})",
          R"({"label":"b","payload":[2]})", R"({"label":"b","payload":"other"})"}) {
        expected.insert(boost::json::serialize(boost::json::parse(report)));
    }
    EXPECT_EQ(reports, expected);
    // This position is certain, because the first report was waited for before the next event was
    // sent.
    EXPECT_EQ(boost::json::parse(reports_.front()),
              boost::json::parse(R"({"label":"a","payload":{"n":1,"text":"</script>\u2028"}})"));
}

TEST_F(GtkShellTest, WindowsShareOneStorageAndAnAnswerOutlivesItsWindow) {
    open("writer", "quovanta://localhost/storage.html");
    open("reader", "quovanta://localhost/storage.html");
    // The other window of the same context hears of the change.
    EXPECT_EQ(evaluate("writer", "localStorage.setItem('theme', 'dark'); 1"), "1");
    // A browser sends the storage event to the other documents of an origin, not to the one that
    // made the change. The report therefore comes from the reader.
    ASSERT_TRUE(pump_until([&] { return !reports_.empty(); }));
    EXPECT_EQ(boost::json::parse(reports_.at(0)), boost::json::parse(R"({"key":"theme","value":"dark"})"));
    EXPECT_EQ(evaluate("reader", "localStorage.getItem('theme')"), "\"dark\"");

    // A call still held when its window goes: the late answer is harmless.
    EXPECT_EQ(call_async("writer", "window.quovanta.invoke('held', {}); return 1;"), "1");
    ASSERT_TRUE(pump_until([&] { return held_.size() == 1; }));
    ASSERT_TRUE(shell_->destroy("writer"));
    // Answers a call whose window no longer exists; the reply must cope with having nowhere to go.
    held_.front().second.ok("{}");
    held_.clear();
    bool after = false;
    // Gives the main loop a turn after the late answer, so that whatever it set off runs before
    // the other window is checked.
    shell_->post([&] { after = true; });
    ASSERT_TRUE(pump_until([&] { return after; }));
    EXPECT_EQ(evaluate("reader", "document.title"), "\"storage\"");
}

TEST_F(GtkShellTest, LocalStorageIsKeptInTheDataFolderForTheNextShell) {
    char folder[] = "/tmp/qv-webview-kept-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // The first shell stores, the next one over the same folder reads.
    for (const char* script :
         {"localStorage.setItem('kept', 'yes'); localStorage.getItem('kept')", "localStorage.getItem('kept')"}) {
        // Needs shells of its own over a separate folder, as the suite's shell stays alive between
        // tests.
        auto created = GtkShell::create(GtkShellOptions{
            .data_folder = folder,
            .schemes = {Scheme{"keep", table_source({{"/kept.html", page("<!doctype html><title>kept</title>")}})}}});
        ASSERT_TRUE(created) << created.error()->display();
        // The shell is owned by a variable of the loop body, so it is destroyed at the end of each
        // pass, before the next one opens the folder.
        GtkShell& shell = **created;
        ASSERT_TRUE(shell.create_window(WindowOptions{.label = "kept", .url = "keep://localhost/kept.html"}));
        std::optional<base::Result<void>> loaded_page;
        // The fixture's loaded() and evaluate() speak to the suite's shell, so the waits are
        // written out here. The window is never shown; its page loads all the same.
        shell.when_loaded("kept", [&](base::Result<void> outcome) { loaded_page = std::move(outcome); });
        ASSERT_TRUE(pump_until([&] { return loaded_page.has_value(); }));
        std::optional<Answer> answer;
        shell.evaluate("kept", script, [&](Answer value) { answer = std::move(value); });
        ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
        // Both scripts end in the same read. The first pass shows that the value was set, the
        // second that it outlived the shell.
        EXPECT_EQ(*answer, "\"yes\"") << script;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

TEST_F(GtkShellTest, CloseRequestsTheProgramHoldsBackKeepTheWindow) {
    open("closing", "quovanta://localhost/bridge.html");
    std::vector<std::string> asked;
    // The handler refers to this variable, so assigning to it later changes the answer without
    // setting a new handler.
    CloseDecision decision = CloseDecision::KeepOpen;
    shell_->set_close_handler([&](std::string_view label) {
        asked.emplace_back(label);
        return decision;
    });
    // Success means that the request was made, not that the window closed.
    ASSERT_TRUE(shell_->request_close("closing"));
    EXPECT_TRUE(shell_->has_window("closing"));
    EXPECT_TRUE(shell_->is_visible("closing"));
    EXPECT_EQ(evaluate("closing", "document.title"), "\"bridge\"");
    decision = CloseDecision::Close;
    ASSERT_TRUE(shell_->request_close("closing"));
    // Checked without pumping: an allowed close has taken effect when request_close() returns.
    EXPECT_FALSE(shell_->has_window("closing"));
    EXPECT_EQ(asked, (std::vector<std::string>{"closing", "closing"}));
    // The label is free again.
    open("closing", "quovanta://localhost/bridge.html");
    EXPECT_EQ(evaluate("closing", "document.title"), "\"bridge\"");
}

// The toolkit's own window of a label (found by its title, which open()
// sets to the label), for what only a user's keys can do.
GtkWindow* toplevel_titled(std::string_view title) {
    // The caller owns the list but not the windows in it, so it is freed with g_list_free() and
    // the returned window is only borrowed.
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = toplevels; item; item = item->next) {
        // A toplevel without a title gives null, which must not reach the comparison.
        const char* own = gtk_window_get_title(GTK_WINDOW(item->data));
        if (own && own == title) {
            found = GTK_WINDOW(item->data);
        }
    }
    g_list_free(toplevels);
    return found;
}

// The button of a dialog drawn inside a widget, by its label (mnemonic
// underscores ignored).
GtkButton* button_labelled(GtkWidget* widget, std::string_view label) {
    // Searches depth first. A button whose label does not match is no dead end: a GtkButton is a
    // container, so its children are searched too.
    if (GTK_IS_BUTTON(widget)) {
        const char* own = gtk_button_get_label(GTK_BUTTON(widget));
        // The label is null for a button that was built around a child widget. "_Cancel" becomes
        // "Cancel" once the underscores are removed.
        std::string text = own ? own : "";
        std::erase(text, '_');
        if (text == label) {
            return GTK_BUTTON(widget);
        }
    }
    if (!GTK_IS_CONTAINER(widget)) {
        return nullptr;
    }
    // GTK passes its callback a single data pointer, and a lambda with captures cannot become a C
    // function pointer, so the label and the result travel together in this struct.
    struct Search {
        std::string_view label;
        GtkButton* found = nullptr;
    } search{label};
    // gtk_container_forall also visits children a container created for itself, which
    // gtk_container_foreach leaves out.
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
            auto* search = static_cast<Search*>(data);
            // The walk cannot be stopped early, so once a button is found the remaining children
            // are passed over and the first match stays.
            if (!search->found) {
                search->found = button_labelled(child, search->label);
            }
        },
        &search);
    return search.found;
}

TEST_F(GtkShellTest, ConfirmShowsWebKitsDialogAndTheUsersChoiceAnswersIt) {
    open("dialog", "quovanta://localhost/index.html");
    GtkWindow* window = toplevel_titled("dialog");
    ASSERT_NE(window, nullptr);
    // In a window without a strip the web view is the direct child of the GTK window.
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    bool asked = false;
    // Only notes that the dialog is asked for; WebKit's own handler shows it.
    gulong noted = g_signal_connect(view, "script-dialog",
                                    G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer flag) -> gboolean {
                                        *static_cast<bool*>(flag) = true;
                                        // FALSE lets the signal go on to WebKit's default handler;
                                        // TRUE would mean that the dialog had been dealt with and
                                        // none would appear.
                                        return FALSE;
                                    }),
                                    &asked);
    struct Row {
        std::string button;
        bool confirmed;
    };
    for (const Row& row : {Row{"Cancel", false}, Row{"OK", true}}) {
        asked = false;
        reports_.clear();
        // confirm() blocks the page's script until a button is pressed. Started from a timer, it
        // lets this evaluation answer 1 first; called directly, the test would wait here for a
        // click it makes only further down.
        EXPECT_EQ(evaluate("dialog", R"(setTimeout(() => {
  const confirmed = confirm('Delete the member?');
  window.quovanta.invoke('report', {confirmed});
}, 0); 1)"),
                  "1");
        // The flag is set during the same signal emission that shows the dialog, and both run on
        // this thread, so when the wait sees it the button can be looked up.
        ASSERT_TRUE(pump_until([&] { return asked; }));
        // The user's choice in the dialog WebKit shows over the page.
        GtkButton* button = button_labelled(GTK_WIDGET(view), row.button);
        ASSERT_NE(button, nullptr) << row.button;
        gtk_button_clicked(button);
        ASSERT_TRUE(pump_until([&] { return !reports_.empty(); }));
        EXPECT_EQ(boost::json::parse(reports_.front()), (boost::json::object{{"confirmed", row.confirmed}}))
            << row.button;
    }
    // The handler points at a local variable, while the web view lives on until TearDown().
    g_signal_handler_disconnect(view, noted);
}

// Runs xdotool (real pointer input through XTest) and waits for it.
int xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    // The pointers lead into the strings of args, which must not change from here until the
    // process has been started. The null pointer below ends the list, as exec requires.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Looks the program up in PATH and returns an error number instead of setting errno. Waiting
    // for the child blocks this thread, so the input it makes is handled only at the next pump.
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit code, or -1 for a process ended by a signal or never started, so callers need only
    // compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(GtkShellTest, PressingTheDragRegionOfAFramelessWindowMovesIt) {
    // Dragging is one of the shell's operations the program grants.
    shell_->set_operation_gate(
        [](std::string_view operation, const Caller&) { return operation == "window:start-dragging"; });
    // Frameless, so the page's header lies at the very top of the window and the surface's origin
    // can serve as the page's.
    open("frameless", "quovanta://localhost/index.html",
         WindowOptions{.label = "", .webview_label = "", .title = "", .size = {600, 400}, .frameless = true});
    GtkWindow* window = toplevel_titled("frameless");
    ASSERT_NE(window, nullptr);
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    GdkDisplay* display = gdk_window_get_display(surface);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x0 = 0;
    int y0 = 0;
    // Coordinates on the root window, the same ones xdotool takes, so offsets can be added
    // directly.
    gdk_window_get_origin(surface, &x0, &y0);
    // The user presses the page's header (its drag region) and moves.
    ASSERT_EQ(xdotool({"mousemove", std::to_string(x0 + 20), std::to_string(y0 + 20), "mousedown", "1"}), 0);
    // The press travels through the page to the shell before the move begins. Without waiting for
    // the pointer grab, the motion could be sent too early and move nothing.
    ASSERT_TRUE(pump_until([&] { return gdk_display_device_is_grabbed(display, pointer); }));
    // From (20, 20) to (120, 70) inside the old position is a shift of 100 across and 50 down, the
    // distance expected below.
    ASSERT_EQ(xdotool({"mousemove", std::to_string(x0 + 120), std::to_string(y0 + 70)}), 0);
    int x = x0;
    int y = y0;
    ASSERT_TRUE(pump_until([&] {
        gdk_window_get_origin(surface, &x, &y);
        return x != x0 || y != y0;
    }));
    // Let go before the distances are compared, so that a wrong distance does not leave the button
    // pressed for later tests.
    ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
    EXPECT_EQ(x - x0, 100);
    EXPECT_EQ(y - y0, 50);
    // Later tests count on no operation being granted unless they set a gate themselves.
    shell_->set_operation_gate(nullptr);
}

TEST_F(GtkShellTest, AReleasedPageEndsItsWebProcessAndLoadsAgainWhenItsWindowShows) {
    // A window with a ground of its own shows once its page has loaded: so
    // again after its page was released.
    open("released", "quovanta://localhost/index.html",
         WindowOptions{.label = "", .webview_label = "", .title = "", .size = {400, 300}, .background = "#123456"});
    EXPECT_FALSE(shell_->release_page("released")) << "a shown window keeps its page";
    EXPECT_FALSE(shell_->release_page("nobody"));
    // Taken while the page is still live, as the set that the counts below are measured against.
    const auto running = platform::testing::web_processes();
    ASSERT_TRUE(shell_->hide("released"));
    ASSERT_TRUE(shell_->release_page("released"));
    ASSERT_TRUE(shell_->release_page("released")) << "released twice is released";
    std::set<int> after_release;
    // A process may take a while to end. The wait asks for exactly one fewer and for the rest to
    // be among the old ones, so a process that was merely replaced by a new one does not pass.
    ASSERT_TRUE(pump_until([&] {
        after_release = platform::testing::web_processes();
        return after_release.size() + 1 == running.size() && std::ranges::includes(running, after_release);
    })) << running.size() << " web processes before, " << after_release.size() << " after";
    EXPECT_TRUE(shell_->has_window("released"));
    EXPECT_FALSE(shell_->is_visible("released"));
    // Nothing reaches the released page, and nothing starts it again.
    EXPECT_EQ(evaluate("released", "1 + 1").error(),
              "the page of the web view 'released' is released until its window is shown");
    shell_->emit(EventTarget::to("released"), "tick", "1");
    // Compares the whole set and not its size, so a process started for the script or the event
    // would be noticed.
    EXPECT_EQ(platform::testing::web_processes(), after_release);

    ASSERT_TRUE(shell_->show("released"));
    loaded("released");
    // show() returns before the window is visible, because the page has to load again first.
    EXPECT_TRUE(pump_until([&] { return shell_->is_visible("released"); }));
    EXPECT_EQ(evaluate("released", "document.getElementById('greeting').textContent"), "\"Hello from the scheme\"");
    EXPECT_EQ(evaluate("released", "typeof window.quovanta.invoke"), "\"function\"");
    // Only the number can match: the page runs in a new process, so the ids differ from the first
    // set.
    EXPECT_EQ(platform::testing::web_processes().size(), running.size()) << "one web process again";
    std::string path = std::filesystem::absolute("webview-released-shown-again.png").string();
    std::optional<base::Result<void>> written;
    shell_->snapshot_png("released", path, [&](base::Result<void> outcome) { written = std::move(outcome); });
    ASSERT_TRUE(pump_until([&] { return written.has_value(); }));
    ASSERT_TRUE(*written) << written->error()->display();
    EXPECT_GT(std::filesystem::file_size(path), 1000u);
}

// The product's mark in a few bytes: a disc.
constexpr std::string_view kMark =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><circle cx="32" cy="32" r="28"/></svg>)";

TEST_F(GtkShellTest, TheStripAboveThePageShowsTheTitleAndItsButtonsActOnTheWindow) {
    // The title given here is replaced by open() with the label, which is why the strip is
    // expected to show "stripped".
    open("stripped", "quovanta://localhost/index.html",
         WindowOptions{.label = "",
                       .webview_label = "content-stripped",
                       .title = "",
                       .size = {600, 400},
                       .frameless = true,
                       .strip = TitleStrip{.height = 36,
                                           .mark_svg = std::string(kMark),
                                           .colours = {.ground = "#26292c",
                                                       .text = "#f8f8f2",
                                                       .muted = "#b8b8b2",
                                                       .hover = "#3a3d40",
                                                       .unfocused_ground = "#202325"}}});
    using Button = GtkShell::StripView::Button;
    const std::vector<Button> buttons{{"Minimize window", true}, {"Maximize window", true}, {"Close window", true}};
    std::optional<GtkShell::StripView> strip;
    // The strip gets its height when the window is laid out, which takes turns of the main loop.
    // strip_view() may also have nothing to give yet, hence the check of strip itself.
    ASSERT_TRUE(pump_until([&] {
        strip = shell_->strip_view("stripped");
        return strip && strip->height == 36;
    }));
    EXPECT_EQ(strip->title, "stripped");
    EXPECT_TRUE(strip->has_mark);
    EXPECT_EQ(strip->buttons, buttons);
    EXPECT_EQ(strip->ground, "#26292c");
    EXPECT_EQ(strip->unfocused_ground, "#202325") << "dimmed while the window has not the focus";
    // The page fills the rest of the window, below the strip.
    EXPECT_TRUE(pump_until([&] {
        // The strip takes 36 of the window's 400 pixels in height, which leaves 364, and none of
        // its 600 in width.
        return evaluate("content-stripped", "[innerWidth, innerHeight].join('x')") == "\"600x364\"";
    })) << evaluate("content-stripped", "[innerWidth, innerHeight].join('x')").value_or("");

    // A title is text, never markup.
    for (const std::string title : {"Renamed", "Orders <b>report</b>"}) {
        ASSERT_TRUE(shell_->set_title("stripped", title));
        EXPECT_EQ(shell_->strip_view("stripped")->title, title);
    }
    // An empty unfocused_ground means that the strip keeps its normal ground without focus, so
    // "#ffffff" is expected for both.
    ASSERT_TRUE(shell_->set_strip_colours("stripped", {.ground = "#ffffff", .text = "#24292f", .muted = "#57606a",
                                                        .hover = "#e6e6e6", .unfocused_ground = {}}));
    EXPECT_EQ(shell_->strip_view("stripped")->ground, "#ffffff");
    EXPECT_EQ(shell_->strip_view("stripped")->unfocused_ground, "#ffffff") << "not dimmed";

    // A window without a strip has none to show or colour.
    open("plain", "quovanta://localhost/index.html");
    EXPECT_FALSE(shell_->strip_view("plain"));
    EXPECT_FALSE(shell_->set_strip_colours("plain", {}));
    EXPECT_FALSE(shell_->strip_button_press("plain", "Close window"));

    // The close button asks as the window's own close button does.
    std::vector<std::string> asked;
    shell_->set_close_handler([&](std::string_view label) {
        asked.emplace_back(label);
        return CloseDecision::KeepOpen;
    });
    // Buttons are addressed by the same labels that strip_view() lists.
    ASSERT_TRUE(shell_->strip_button_press("stripped", "Close window"));
    ASSERT_TRUE(pump_until([&] { return !asked.empty(); }));
    EXPECT_EQ(asked, std::vector<std::string>{"stripped"});
    EXPECT_TRUE(shell_->has_window("stripped"));
    shell_->set_close_handler(nullptr);
    // With the handler gone nothing holds the window back. The press takes effect through the main
    // loop, so the window's end is waited for.
    ASSERT_TRUE(shell_->strip_button_press("stripped", "Close window"));
    EXPECT_TRUE(pump_until([&] { return !shell_->has_window("stripped"); }));
}

TEST_F(GtkShellTest, PressingTheStripOfAWindowMovesIt) {
    // No operation gate is set, and the drag still works: the strip is the shell's own, while a
    // drag region inside a page needs the program's grant.
    open("strip-drag", "quovanta://localhost/index.html",
         WindowOptions{.label = "",
                       .webview_label = "",
                       .title = "",
                       .size = {600, 400},
                       .frameless = true,
                       .strip = TitleStrip{.height = 36, .mark_svg = {}, .colours = {}}});
    GtkWindow* window = toplevel_titled("strip-drag");
    ASSERT_NE(window, nullptr);
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    GdkDisplay* display = gdk_window_get_display(surface);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x0 = 0;
    int y0 = 0;
    gdk_window_get_origin(surface, &x0, &y0);
    // The strip's ground past its title, left of its buttons.
    ASSERT_EQ(xdotool({"mousemove", std::to_string(x0 + 300), std::to_string(y0 + 18), "mousedown", "1"}), 0);
    ASSERT_TRUE(pump_until([&] { return gdk_display_device_is_grabbed(display, pointer); }));
    // From (300, 18), halfway down the 36-pixel strip, to (400, 68): again 100 across and 50 down.
    ASSERT_EQ(xdotool({"mousemove", std::to_string(x0 + 400), std::to_string(y0 + 68)}), 0);
    int x = x0;
    int y = y0;
    ASSERT_TRUE(pump_until([&] {
        gdk_window_get_origin(surface, &x, &y);
        return x != x0 || y != y0;
    }));
    ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
    EXPECT_EQ(x - x0, 100);
    EXPECT_EQ(y - y0, 50);
}

TEST_F(GtkShellTest, PostedTasksRunOnTheUiThreadInTheirOrder) {
    // The test's own thread created the shell and runs its main loop, so it is the one that posted
    // tasks must run on.
    const auto ui_thread = std::this_thread::get_id();
    constexpr int kThreads = 3;
    constexpr int kTasks = 500;
    // One list per posting thread, written by the tasks and not by the threads themselves, so it
    // needs no lock as long as the tasks run on one thread.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> left = kThreads * kTasks;
    bool all_on_ui = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it while the threads run; i is copied into
        // each task for the same reason.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTasks; ++i) {
                shell_->post([&, t, i] {
                    all_on_ui = all_on_ui && std::this_thread::get_id() == ui_thread;
                    seen[t].push_back(i);
                    // The last of the 3 * 500 = 1500 tasks ends run() below.
                    if (--left == 0) {
                        shell_->quit();
                    }
                });
            }
        });
    }
    // All tasks are queued before the loop starts, so quit() cannot come before run().
    for (auto& thread : threads) {
        thread.join();
    }
    // run() has no budget of its own. If a task were lost the count would never reach 0, and this
    // timer would end the loop so that the checks can fail.
    guint bound = g_timeout_add(
        static_cast<guint>(wait_budget().count()),
        [](gpointer) -> gboolean {
            shell_->quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    shell_->run();
    // A timer that fired has removed itself, and removing its id again would make GLib complain. A
    // count of 0 is the sign that the tasks ended the loop and the timer is still there.
    if (left == 0) {
        g_source_remove(bound);
    }
    EXPECT_TRUE(all_on_ui);
    for (const auto& order : seen) {
        // Full length and ascending order together mean that each thread's tasks ran in the order
        // it posted them. Nothing is claimed about the order between threads.
        ASSERT_EQ(order.size(), std::size_t{kTasks});
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
}

// A page's link clicks are the program's to decide, its zoom and size are
// the program's to set, and each new size is told.
TEST_F(GtkShellTest, LinkClicksZoomAndSizesReachTheProgram) {
    std::vector<NavigationRequest> asked;
    // Denies by the address alone, so the first load of the bridge page passes and only the link
    // below is held back.
    shell_->set_navigation_handler([&](const NavigationRequest& request) {
        asked.push_back(request);
        return request.uri.find("denied") != std::string::npos ? NavigationDecision::Deny : NavigationDecision::Allow;
    });
    std::vector<std::pair<std::string, Size>> sizes;
    shell_->set_resize_handler(
        [&](std::string_view label, Size inner) { sizes.emplace_back(std::string(label), inner); });
    open("links", "quovanta://localhost/bridge.html");
    const std::string denied = remote_->origin() + "/denied.html";
    // Opening the window may have asked about its own load; clearing makes asked[0] the question
    // about the click.
    asked.clear();
    ASSERT_TRUE(evaluate("links", "(() => { const a = document.createElement('a'); a.href = '" + denied +
                                      "'; document.body.appendChild(a); a.click(); return true; })()"));
    ASSERT_TRUE(pump_until([&] { return !asked.empty(); }));
    EXPECT_EQ(asked[0].window_label, "links");
    EXPECT_EQ(asked[0].uri, denied);
    EXPECT_EQ(asked[0].page_uri, "quovanta://localhost/bridge.html");
    EXPECT_TRUE(asked[0].link_click);
    EXPECT_FALSE(asked[0].new_window);
    // A denied click leaves the page where it was.
    EXPECT_EQ(evaluate("links", "location.href"), "\"quovanta://localhost/bridge.html\"");

    ASSERT_TRUE(shell_->set_inner_size("links", {600, 400}));
    // Other sizes may be told before the asked one, so the newest entry is compared until it
    // matches.
    ASSERT_TRUE(pump_until([&] {
        return !sizes.empty() && sizes.back().first == "links" && sizes.back().second.width == 600 &&
               sizes.back().second.height == 400;
    }));
    auto inner = shell_->inner_size("links");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->width, 600);
    // Zoom 2 makes a CSS pixel twice as large, so the page measures half its former width: 600
    // becomes 300. The earlier width is read from the page itself to compare like with like.
    const std::string width_before = evaluate("links", "window.innerWidth").value_or("");
    ASSERT_TRUE(shell_->set_zoom("links", 2));
    EXPECT_EQ(shell_->zoom("links").value_or(0), 2);
    EXPECT_EQ(evaluate("links", "window.innerWidth"), std::to_string(std::stoi(width_before) / 2));
    EXPECT_TRUE(shell_->set_title("links", "Renamed \"title\""));
    EXPECT_EQ(shell_->scale_factor("links").value_or(0), 1);
    // Two layers are checked: the call may fail, and it may succeed without a monitor to report.
    auto monitor = shell_->monitor_size("links");
    ASSERT_TRUE(monitor && *monitor);
    // The screen size and the scale of 1 above belong to the test's own X server; a differently
    // sized screen needs other numbers here.
    EXPECT_EQ((*monitor)->width, 1280);
    EXPECT_EQ((*monitor)->height, 800);
    EXPECT_FALSE(shell_->set_zoom("nobody", 1));
    // Both handlers write to vectors of this test, so they are removed before it returns.
    shell_->set_navigation_handler(nullptr);
    shell_->set_resize_handler(nullptr);
}

// The program's own question: a dialog titled as asked, whose buttons answer
// it once; closed without an answer it is a no.
TEST_F(GtkShellTest, TheProgramsQuestionIsAnsweredByTheUsersButton) {
    struct Row {
        std::string button;
        std::optional<bool> answer;
    };
    // The row with an empty button name stands for closing the dialog without pressing one, which
    // has to count as a no.
    for (const Row& row : {Row{"Yes", true}, Row{"No", false}, Row{"", false}}) {
        std::optional<bool> answer;
        // The label names no window of the shell, and the question is shown all the same.
        shell_->confirm("nobody", "Question " + row.button, "Open the server?", [&](bool yes) { answer = yes; });
        GtkWindow* dialog = nullptr;
        // The title carries the row's button, so a dialog left from an earlier row cannot be taken
        // for this one.
        ASSERT_TRUE(pump_until([&] { return (dialog = toplevel_titled("Question " + row.button)) != nullptr; }));
        if (row.button.empty()) {
            // This is the response a GtkDialog gives when its window is closed, so no window
            // manager is needed to try it.
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
        } else {
            GtkButton* button = button_labelled(GTK_WIDGET(dialog), row.button);
            ASSERT_NE(button, nullptr) << row.button;
            gtk_button_clicked(button);
        }
        ASSERT_TRUE(pump_until([&] { return answer.has_value(); })) << row.button;
        EXPECT_EQ(answer, row.answer) << row.button;
        // The answer may arrive before the dialog is gone, so its disappearance is waited for on
        // its own.
        EXPECT_TRUE(pump_until([&] { return toplevel_titled("Question " + row.button) == nullptr; }));
    }
}

}  // namespace
}  // namespace platform::webview
