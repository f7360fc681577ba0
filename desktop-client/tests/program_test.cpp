// quovanta_client as a user meets it: the program as its own process on an
// X server of the test's own (Xvfb, with a session bus), the environment
// manager started by the supervisor harness, the simulated host's web
// application as the server, and the recording opener as the desktop's
// browser. The client's test hooks (QUOVANTA_CLIENT_TEST_HOOKS) report the
// steps it takes and take a test's commands on standard input.
//
// Every wait reads the client's lines until the one it waits for; the bound
// on each (QV_CLIENT_WAIT_SECONDS, 120 by default) only ends a wait for
// something that never comes.

#include "desktop/tests/program.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "platform/tests/support/test_display.hpp"

#include "base/testing/build_path.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace quovanta_client {
namespace {

namespace fs = std::filesystem;
using quovanta_test::Program;

std::chrono::milliseconds wait_budget() {
    const char* text = std::getenv("QV_CLIENT_WAIT_SECONDS");
    return std::chrono::seconds(text ? std::atoi(text) : 120);
}

class Display : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(x_.start(wait_budget()))
            << (x_.has_display() ? "dbus-daemon" : "Xvfb") << " did not start (scripts/setup.sh installs it)";
        display = x_.display();
        bus = x_.bus_address();
    }
    void TearDown() override { x_.stop(); }
    static inline std::string display;
    static inline std::string bus;

private:
    platform::testing::TestDisplay x_;
};
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/qv-client-program-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The client on pipes, its event lines parsed.
class Client {
public:
    Client(const fs::path& home, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env)
        : program_(base::testing::build_path(CLIENT_BINARY), std::move(args), with_display(home, std::move(env))) {}

    // The first event line named `event` not taken before, whether it came
    // before other events waited for or after them.
    std::optional<boost::json::object> await(const std::string& event) {
        for (std::size_t at = 0;; ++at) {
            while (at >= lines_.size()) {
                auto line = program_.line(wait_budget());
                if (!line) return std::nullopt;
                lines_.push_back(*line);
                taken_.push_back(false);
            }
            if (taken_[at] || !lines_[at].starts_with("{")) continue;
            boost::system::error_code ec;
            auto value = boost::json::parse(lines_[at], ec);
            if (!ec && value.is_object() && value.as_object().contains("event") &&
                value.as_object().at("event").as_string() == event) {
                taken_[at] = true;
                return value.as_object();
            }
        }
    }
    // A command of the hooks and its answer.
    std::optional<boost::json::object> ask(const std::string& command) {
        program_.send(command + "\n");
        return await(command.substr(0, command.find(' ')));
    }
    bool saw_line(std::string_view text) const {
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    int exit_code() { return program_.exit_code(); }
    pid_t pid() const { return program_.pid(); }
    const std::string& errors() const { return program_.errors(); }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    static std::vector<std::pair<std::string, std::string>> with_display(
        const fs::path& home, std::vector<std::pair<std::string, std::string>> env) {
        env.emplace_back("DISPLAY", Display::display);
        env.emplace_back("DBUS_SESSION_BUS_ADDRESS", Display::bus);
        env.emplace_back("GDK_BACKEND", "x11");
        env.emplace_back("NO_AT_BRIDGE", "1");
        env.emplace_back("XDG_RUNTIME_DIR", (home / "run").string());
        env.emplace_back("XDG_DATA_HOME", (home / "data").string());
        env.emplace_back("QUOVANTA_CLIENT_TEST_HOOKS", "1");
        return env;
    }
    Program program_;
    std::vector<std::string> lines_;
    std::vector<bool> taken_;
};

fs::path private_run_dir(const fs::path& home) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    return home / "run";
}

// Polls the splash until main.js has filled the title in (or the page's
// own bound of about four seconds has passed).
constexpr const char* kSplashTexts =
    "async splash for (let i = 0; i < 200 && !document.getElementById('version').textContent; ++i) "
    "await new Promise((r) => setTimeout(r, 20)); const t = document.getElementById('system-text'); "
    "return [t.textContent, t.children.length, document.getElementById('version').textContent, "
    "getComputedStyle(document.querySelector('.item')).fontFamily];";

TEST(ClientProgram, SplashThenTheHostsPageOnceTheEnvironmentManagerIsReady) {
    TempDir home;
    auto sim = hostsim::testing::HostSim::start({});
    ASSERT_TRUE(sim) << sim.error();
    const std::string web = "http://127.0.0.1:" + std::to_string((*sim)->port("web"));
    const fs::path run = private_run_dir(home.path);
    const std::uint16_t port = unused_port();
    ASSERT_NE(port, 0);
    const std::string bind = "127.0.0.1:" + std::to_string(port);
    const fs::path opened = home.path / "opened.log";
    Program harness(base::testing::build_path(HARNESS_BINARY),
                    {"--resource-dir", base::testing::build_path(RESOURCE_DIR)},
                    {{"XDG_DATA_HOME", (home.path / "data").string()},
                     {"XDG_RUNTIME_DIR", run.string()},
                     {"YVO_BIND_ADDRESS", bind},
                     {"YVO_ALLOWED_ORIGINS", web}});
    const auto started = harness.lines_until_started();
    ASSERT_FALSE(started.empty());
    ASSERT_EQ(started.back(), R"({"kind":"running"})") << harness.errors();
    const std::string token_text = read_text(run / "voduzo/yvo-access-token");
    const std::string token = token_text.substr(0, token_text.find('\n'));

    // A title with markup and quotation marks: text on the splash and in
    // the window's title, never markup and never JSON escapes.
    const std::string title = "Sys \"A\" <img src=x onerror=\"document.title='owned'\">";
    // The host's probe page, told where the environment manager listens.
    const std::string page = web + "/pages/probe.html#yvo=" + std::to_string(port);
    Client client(home.path, {"-s", page, "-t", title, "-r", "7.1.0", "-m"},
                  {{"YVO_BIND_ADDRESS", bind},
                   {"YVO_ALLOWED_ORIGINS", web},
                   {"YVO_OPENER", base::testing::build_path(OPENER_STUB_BINARY)},
                   {"OPENER_STUB_LOG", opened.string()}});
    ASSERT_TRUE(client.await("ready-waiting")) << client.errors();
    ASSERT_TRUE(client.await("splash-loaded"));
    auto texts = client.ask(kSplashTexts);
    ASSERT_TRUE(texts && texts->at("ok").as_bool()) << (texts ? boost::json::serialize(*texts) : client.errors());
    EXPECT_EQ(boost::json::parse(texts->at("value").as_string()),
              (boost::json::array{boost::json::string(title), 0, "7.1.0", "Orvane"}));
    const fs::path shots = base::testing::build_path("client-screens");
    fs::create_directories(shots);
    auto splash_shot = client.ask("snapshot splash " + (shots / "splash.png").string());
    EXPECT_TRUE(splash_shot && splash_shot->at("ok").as_bool());
    auto waiting = client.ask("state");
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->at("splash").as_bool());
    EXPECT_FALSE(waiting->at("main_visible").as_bool());

    // The host's page says it is ready: the environment manager tells the
    // waiting client, which swaps the windows.
    const auto [status, ready] = quovanta_test::run_command("curl -sS -H 'Authorization: Bearer " + token + "' " +
                                                            "http://" + bind + "/api/ready");
    EXPECT_NE(ready.find("Notified 1 ready waiter(s)"), std::string::npos) << ready;
    auto shown = client.await("main-shown");
    ASSERT_TRUE(shown) << client.errors();
    EXPECT_TRUE(shown->at("ready").as_bool());
    EXPECT_TRUE(shown->at("maximized").as_bool());
    // The main window may be shown before the host's page has come, and
    // before the window system has given it its maximised size.
    auto state = client.ask("state");
    const auto settled = [&] {
        return state->at("uri").as_string() == page && state->at("width").as_int64() == 1280 &&
               state->at("height").as_int64() == 730;
    };
    for (int look = 0; look < 400 && state && !settled(); ++look) {
        ::usleep(25'000);
        state = client.ask("state");
    }
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->at("splash").as_bool());
    EXPECT_TRUE(state->at("main_visible").as_bool());
    EXPECT_EQ(state->at("uri").as_string(), page);
    // 1280 x 800 at scale 1: 1280 x 730, zoomed to fit 1800 x 1020.
    EXPECT_EQ(state->at("width").as_int64(), 1280);
    EXPECT_EQ(state->at("height").as_int64(), 730);
    EXPECT_NEAR(state->at("zoom").as_double(), 1280.0 / 1800, 1e-9);
    EXPECT_TRUE(client.saw_line("window.location.replace(\"" + page + "\");"));
    auto name = quovanta_test::run_command("DISPLAY=" + Display::display +
                                           " xdotool search --onlyvisible --name 'Sys' getwindowname");
    EXPECT_EQ(name.second, title + "\n");
    // The tray icon's tooltip, as the desktop's notification area reads it.
    auto tooltip = quovanta_test::run_command(
        "DBUS_SESSION_BUS_ADDRESS='" + Display::bus + "' gdbus call --session --dest org.kde.StatusNotifierItem-" +
        std::to_string(client.pid()) +
        "-1 --object-path /StatusNotifierItem --method org.freedesktop.DBus.Properties.Get "
        "org.kde.StatusNotifierItem ToolTip");
    EXPECT_EQ(tooltip.first, 0) << tooltip.second;
    // gdbus prints it in GVariant's text form: in quotation marks, its own
    // escaped.
    std::string printed = "\"";
    for (char c : title) printed += c == '"' ? std::string("\\\"") : std::string(1, c);
    EXPECT_NE(tooltip.second.find(printed + "\""), std::string::npos) << tooltip.second;

    // The host's page ran in the window (its script writes a result).
    auto result = client.ask(
        "async main for (let i = 0; i < 500 && !document.getElementById('result').textContent.startsWith('RESULT'); "
        "++i) "
        "await new Promise((r) => setTimeout(r, 20)); return document.getElementById('result').textContent;");
    ASSERT_TRUE(result && result->at("ok").as_bool());
    EXPECT_TRUE(std::string_view(result->at("value").as_string()).starts_with("\"RESULT")) << result->at("value");

    // A smaller window: the zoom follows.
    ASSERT_TRUE(client.ask("resize main 900 510"));
    auto zoom = client.await("zoom");
    while (zoom && zoom->at("width").as_int64() != 900) zoom = client.await("zoom");
    ASSERT_TRUE(zoom);
    EXPECT_EQ(zoom->at("height").as_int64(), 510);
    EXPECT_NEAR(zoom->at("value").as_double(), 0.5, 1e-9);
    auto shot = client.ask("snapshot main " + (shots / "main.png").string());
    EXPECT_TRUE(shot && shot->at("ok").as_bool());

    // A link to another site goes to the browser, not into the window; the
    // host's page gets no bridge at all.
    auto clicked = client.ask(
        "eval main (() => { const a = document.createElement('a'); a.href = 'http://127.0.0.2:8081/elsewhere'; "
        "a.textContent = 'elsewhere'; document.body.appendChild(a); a.click(); return true; })()");
    ASSERT_TRUE(clicked);
    auto outside = client.await("opened-outside");
    ASSERT_TRUE(outside);
    EXPECT_TRUE(outside->at("ok").as_bool());
    EXPECT_EQ(read_text(opened), "http://127.0.0.2:8081/elsewhere\n");
    auto refused = client.ask(
        "async main if (window.quovanta === undefined) return 'no bridge'; "
        "try { await window.quovanta.invoke('get_user_name', {}); return 'ran'; } catch (e) { return String(e); }");
    ASSERT_TRUE(refused && refused->at("ok").as_bool());
    EXPECT_EQ(refused->at("value").as_string(), "\"no bridge\"") << "a JSON text";
    auto after = client.ask("state");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->at("uri").as_string(), page);

    // A window the page opens on the user's click is a window of its own;
    // closing the main window ends the client all the same, with 0.
    auto button = client.ask(
        "eval main (() => { const b = document.createElement('button'); b.textContent = 'open'; "
        "b.style = 'position:fixed;left:0;top:0;width:100%;height:100%'; "
        "b.onclick = () => window.open(location.origin + '/pages/probe.html', '_blank', 'width=400,height=300'); "
        "document.body.appendChild(b); return true; })()");
    ASSERT_TRUE(button);
    const auto [click_status, click_out] =
        quovanta_test::run_command("DISPLAY=" + Display::display +
                                   " xdotool search --onlyvisible --name 'Sys' mousemove --window %1 200 200 click 1");
    EXPECT_EQ(click_status, 0) << click_out;
    auto opened_window = client.await("window-opened");
    ASSERT_TRUE(opened_window);
    EXPECT_EQ(opened_window->at("label").as_string(), "opened-window-0");
    EXPECT_EQ(opened_window->at("address").as_string(), web + "/pages/probe.html");
    auto has = client.ask("has opened-window-0");
    for (int look = 0; look < 400 && has && !has->at("visible").as_bool(); ++look) {
        ::usleep(25'000);
        has = client.ask("has opened-window-0");
    }
    ASSERT_TRUE(has);
    ASSERT_TRUE(has->contains("width")) << boost::json::serialize(*has);
    EXPECT_TRUE(has->at("visible").as_bool());
    EXPECT_EQ(has->at("width").as_int64(), 400);
    EXPECT_EQ(has->at("height").as_int64(), 300);
    ASSERT_TRUE(client.ask("close main"));
    EXPECT_EQ(client.exit_code(), 0) << client.errors();
    harness.send("stop\n");
    EXPECT_EQ(harness.exit_code(), 0);
}

TEST(ClientProgram, AServerNobodySetUpWaitsForTheUsersWord) {
    TempDir home;
    private_run_dir(home.path);
    Client client(home.path, {"-s", "http://127.0.0.1:9/app"}, {{"YVO_ALLOWED_ORIGINS", "http://127.0.0.1:8"}});
    auto asked = client.await("confirm-asked");
    ASSERT_TRUE(asked) << client.errors();
    EXPECT_EQ(asked->at("server").as_string(), "http://127.0.0.1:9");
    auto state = client.ask("state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->at("uri").as_string(), "quovanta-client://localhost/index.html");
    EXPECT_TRUE(state->at("splash").as_bool());
    EXPECT_FALSE(client.saw_line("window.location.replace"));
    ASSERT_TRUE(client.ask("close main"));
    EXPECT_EQ(client.exit_code(), 0);
}

TEST(ClientProgram, WithoutAReadableTokenItSaysSoAndShowsTheMainWindow) {
    TempDir home;
    const fs::path run = private_run_dir(home.path);
    fs::create_directories(run / "voduzo");
    fs::permissions(run / "voduzo", fs::perms::owner_all);
    std::ofstream(run / "voduzo/yvo-access-token") << std::string(64, 'b') << "\n";
    fs::permissions(run / "voduzo/yvo-access-token", fs::perms::owner_read | fs::perms::group_read);
    Client client(home.path, {"-s", "127.0.0.1:9", "-m"},
                  {{"YVO_ALLOWED_ORIGINS", "http://127.0.0.1:9"}, {"YVO_BIND_ADDRESS", "127.0.0.1:9"}});
    auto shown = client.await("main-shown");
    ASSERT_TRUE(shown) << client.errors();
    EXPECT_FALSE(shown->at("ready").as_bool());
    EXPECT_FALSE(shown->at("maximized").as_bool());
    EXPECT_TRUE(client.saw_line("access token cannot be read"));
    EXPECT_TRUE(client.saw_line("window.location.replace(\"http://127.0.0.1:9\");"));
    ASSERT_TRUE(client.ask("close main"));
    EXPECT_EQ(client.exit_code(), 0);
}

}  // namespace
}  // namespace quovanta_client
