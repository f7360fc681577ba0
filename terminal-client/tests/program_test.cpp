// vostrel as a user meets it: the program in a private tmux server of
// 132x27 against host-sim's web terminal service as its own process, the
// screen read back with capture-pane and, independently, by pyte from the
// raw bytes the program wrote.
#include "base/testing/build_path.hpp"
#include "base/testing/read_file.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "terminal-client/testing/tmux_terminal.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <csignal>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using hostsim::testing::HostSim;
using brenvik::testing::run;
using brenvik::testing::shell_quote;

// vostrel as built beside this test, in its own terminal.
class Terminal : public brenvik::testing::Terminal {
public:
    Terminal(const fs::path& dir, const std::string& environment, const std::string& arguments, int columns = 132,
             int rows = 27)
        : brenvik::testing::Terminal(base::testing::build_path(VOSTREL_BINARY), dir, environment, arguments, columns, rows) {}
};


boost::json::array members(int count) {
    boost::json::array out;
    for (int i = 1; i <= count; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "M%02d", i);
        out.push_back(boost::json::object{{"name", name}, {"type", "RPGLE"}, {"text", "member"}, {"lines", {"x"}}});
    }
    return out;
}

std::unique_ptr<HostSim> start_host(hostsim::testing::TlsIdentity tls = hostsim::testing::TlsIdentity::Server) {
    hostsim::testing::Options options;
    options.tls = tls;
    options.extra["libraries"] = boost::json::array{boost::json::object{
        {"name", "DEMOLIB"},
        {"sourceFiles", boost::json::array{boost::json::object{{"name", "QRPGLESRC"}, {"members", members(12)}}}}}};
    auto sim = HostSim::start(options);
    if (!sim) ADD_FAILURE() << sim.error();
    return sim ? std::move(*sim) : nullptr;
}

fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("vostrel-test-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string http_url(const HostSim& sim) { return "http://127.0.0.1:" + std::to_string(sim.port("web")); }
std::string https_url(const HostSim& sim) { return "https://localhost:" + std::to_string(sim.tls_port("web")); }
// The environment in which vostrel trusts host-sim's certificate.
std::string trusting(const HostSim& sim) { return "SSL_CERT_FILE=" + shell_quote(sim.ca_bundle().string()); }

// Asks the host for a PC command that touches `marker`.
void ask_for_command(const Terminal& t, const fs::path& marker) {
    t.type("STRPCCMD PCCMD('touch " + marker.string() + "') PAUSE(*YES)");
    t.keys("Enter");
}

// The requests host-sim's service decoded, oldest first.
boost::json::array terminal_log(HostSim& sim) {
    auto log = sim.control(boost::json::object{{"terminalLog", true}});
    if (!log) return {};
    return log->at("requests").as_array();
}

void sign_on(const Terminal& t) {
    ASSERT_TRUE(t.shows("Sign On")) << t.screen();
    t.type("testuser");
    t.keys("Tab");
    t.type("Secret1");
    t.keys("Enter");
    ASSERT_TRUE(t.shows("Main Menu")) << t.screen();
}

// Ctrl+Q ends the session: status 0, the terminal as it was.
void quit(const Terminal& t) {
    t.keys("C-q");
    ASSERT_TRUE(t.ended()) << t.screen();
    EXPECT_EQ(t.status(), 0) << t.stderr_text();
    EXPECT_TRUE(t.modes_restored());
}

TEST(VostrelProgram, ASessionFromSignOnToSignOffOverHttp) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    const fs::path dir = fresh_dir("http");
    const std::string url = http_url(*sim);
    Terminal t(dir, "XDG_DATA_HOME=" + shell_quote((dir / "data").string()) + " COLORTERM=truecolor", "--debug --url " + url);
    ASSERT_TRUE(t.shows("Sign On")) << t.screen();
    EXPECT_EQ(t.modes(), "1 0 1 1 1\n");
    // The title in white (245,245,245), the fields underlined.
    EXPECT_NE(t.coloured().find("38;2;245;245;245"), std::string::npos);

    t.type("testuser");
    t.keys("Tab");
    t.type("wrong");
    t.keys("Enter");
    ASSERT_TRUE(t.shows("Password not correct for user profile.")) << t.screen();
    // The user field was typed in lower case over a monocase field: sent as TESTUSER.
    t.type("Secret1");
    t.keys("Enter");
    ASSERT_TRUE(t.shows("Main Menu")) << t.screen();

    t.type("CRTLIB X1");
    t.keys("Enter");
    EXPECT_TRUE(t.shows("Library X1 created.")) << t.screen();

    t.type("WRKMBRPDM FILE(DEMOLIB/QRPGLESRC)");
    t.keys("Enter");
    ASSERT_TRUE(t.shows("More...")) << t.screen();
    EXPECT_TRUE(t.shows("M10"));
    t.keys("PageDown");
    ASSERT_TRUE(t.shows("Bottom")) << t.screen();
    EXPECT_TRUE(t.shows("M12"));
    t.keys("PageUp");
    ASSERT_TRUE(t.shows("More...")) << t.screen();
    // An option typed into the first row's field reaches the host.
    t.type("5");
    t.keys("Enter");
    ASSERT_TRUE(Terminal::eventually([&] {
        for (const auto& r : terminal_log(*sim)) {
            const auto* fields = r.as_object().if_contains("fields");
            if (fields && fields->is_object() && fields->as_object().contains("ses2.win.opt1") &&
                fields->as_object().at("ses2.win.opt1") == "5 ")
                return true;
        }
        return false;
    }));

    // The window shrinks and grows back: what the smaller one lost is drawn again.
    t.keys("F3");
    ASSERT_TRUE(t.shows("Main Menu")) << t.screen();
    t.resize(60, 12);
    ASSERT_TRUE(Terminal::eventually([&] { return t.screen().find("===>") == std::string::npos; }));
    t.resize(132, 27);
    EXPECT_TRUE(t.shows("===>")) << t.screen();

    t.keys("F3");
    ASSERT_TRUE(t.ended()) << t.screen();
    EXPECT_EQ(t.status(), 0) << t.stderr_text();
    EXPECT_EQ(t.modes(), "0 1 0 0 0\n");
    EXPECT_TRUE(t.modes_restored());

    // What the host received: TESTUSER as typed (monocase), the password, a close.
    bool user_sent = false, closed = false;
    for (const auto& r : terminal_log(*sim)) {
        const auto& o = r.as_object();
        if (const auto* f = o.if_contains("fields"); f && f->is_object())
            if (const auto* user = f->as_object().if_contains("ses2.win.user"); user && user->as_string().starts_with("TESTUSER"))
                user_sent = true;
        if (o.at("target").as_string().ends_with("&close=on")) closed = true;
    }
    EXPECT_TRUE(user_sent);
    EXPECT_TRUE(closed);

    // The debug log holds neither the password nor the session id.
    std::string log;
    for (const auto& entry : fs::directory_iterator(dir / "data" / "vostrel" / "log")) log += base::testing::read_file(entry.path());
    EXPECT_NE(log.find("Fetch data request"), std::string::npos);
    EXPECT_EQ(log.find("Secret1"), std::string::npos);
    EXPECT_FALSE(std::regex_search(log, std::regex("[0-9A-Fa-f]{32}")));
}

// The command lines the host received from the menu, oldest first.
std::vector<std::string> commands_sent(HostSim& sim) {
    std::vector<std::string> out;
    for (const auto& r : terminal_log(sim)) {
        const auto* fields = r.as_object().if_contains("fields");
        const auto* cmd = fields && fields->is_object() ? fields->as_object().if_contains("ses2.win.cmd") : nullptr;
        if (!cmd || !cmd->is_string()) continue;
        std::string text(cmd->as_string());
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out.push_back(std::move(text));
    }
    return out;
}

bool have_pyte() { return fs::exists("/usr/bin/python3") && run("/usr/bin/python3 -c 'import pyte'").empty(); }

// pyte, fed the raw bytes the program wrote, reads the screen tmux shows.
void expect_pyte_reads(const Terminal& t, const fs::path& dir, int columns, int rows) {
    const std::string shown = t.screen();
    const std::string script = R"(
import sys, pyte
screen = pyte.Screen(int(sys.argv[2]), int(sys.argv[3]))
stream = pyte.ByteStream(screen)
stream.feed(open(sys.argv[1], 'rb').read())
for line in screen.display:
    print(line.rstrip())
)";
    std::ofstream(dir / "read.py") << script;
    const std::string parsed = run("/usr/bin/python3 " + shell_quote((dir / "read.py").string()) + " " +
                                   shell_quote((dir / "raw.bin").string()) + " " + std::to_string(columns) + " " +
                                   std::to_string(rows));
    std::istringstream a(shown), b(parsed);
    std::string la, lb;
    for (int row = 0; row < rows; ++row) {
        std::getline(a, la);
        std::getline(b, lb);
        while (!la.empty() && la.back() == ' ') la.pop_back();
        EXPECT_EQ(lb, la) << "row " << row;
    }
}

TEST(VostrelProgram, KeysTypedAheadReachTheNextScreenInTheOrderTyped) {
    const struct {
        std::string name;
        int slow_ms;  // each screen reply's body in eight pieces this far apart
        std::vector<std::string> writes;
    } cases[] = {
        // Enter and the next command typed while the reply is on its way, in
        // separate writes and in one, with a slow host and a fast one.
        {"separate-slow", 100, {"CRTLIB X1", "\r", "DSPLIB", "\r"}},
        {"one-write-slow", 100, {"CRTLIB X1\rDSPLIB\r"}},
        {"one-write-fast", 0, {"CRTLIB X1\rDSPLIB\r"}},
    };
    for (const auto& c : cases) {
        hostsim::testing::Options options;
        options.users.push_back({"QVUSERNAME", "Secret1"});
        auto started = HostSim::start(options);
        ASSERT_TRUE(started) << started.error();
        auto& sim = **started;
        const fs::path dir = fresh_dir("ahead-" + c.name);
        Terminal t(dir, "", "--url " + http_url(sim));
        ASSERT_TRUE(t.shows("Sign On")) << t.screen();
        // A ten-character user fills its field, the client's own Tab goes on
        // to the password before the password's keys: all in one write.
        if (c.slow_ms > 0) {
            ASSERT_TRUE(sim.control(boost::json::object{{"webKnob", boost::json::object{{"route", "terminal"},
                                                                                       {"request", "screen"},
                                                                                       {"slow", c.slow_ms}}}}));
        }
        ASSERT_TRUE(sim.control(boost::json::object{{"clearTerminalLog", true}}));
        t.type("qvusernameSecret1\r");
        ASSERT_TRUE(t.shows("Main Menu")) << c.name << "\n" << t.screen();
        const auto signed_on = terminal_log(sim);
        ASSERT_FALSE(signed_on.empty());
        EXPECT_EQ(signed_on.at(0).at("fields").at("ses2.win.user"), "QVUSERNAME") << c.name;
        for (const auto& w : c.writes) t.type(w);
        ASSERT_TRUE(Terminal::eventually([&] { return commands_sent(sim).size() >= 2; })) << c.name << "\n" << t.screen();
        EXPECT_EQ(commands_sent(sim), (std::vector<std::string>{"CRTLIB X1", "DSPLIB"})) << c.name;
        quit(t);
    }
}

TEST(VostrelProgram, AWholeScreenFitsAnEightyByTwentyFourTerminal) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    const fs::path dir = fresh_dir("80x24");
    Terminal t(dir, trusting(*sim),
               "--url " + https_url(*sim), 80, 24);
    ASSERT_TRUE(t.shows("Sign On")) << t.screen();
    t.type("testuser");
    t.keys("Tab");
    t.type("wrong");
    t.keys("Enter");
    // The message line is the pane's last line, the cursor's position ends
    // in its last column.
    ASSERT_TRUE(Terminal::eventually([&] {
        const std::string screen = t.screen();
        return screen.find("Password not correct for user profile.") != std::string::npos;
    })) << t.screen();
    std::vector<std::string> rows;
    {
        std::istringstream lines(t.screen());
        for (std::string line; std::getline(lines, line);) rows.push_back(line);
    }
    ASSERT_EQ(rows.size(), 24u);
    EXPECT_TRUE(rows[23].starts_with("Password not correct for user profile.")) << rows[23];
    EXPECT_TRUE(std::regex_search(rows[23], std::regex(" [0-9]+/[0-9]+$"))) << rows[23];
    EXPECT_EQ(rows[23].size(), 80u) << rows[23];
    if (have_pyte()) expect_pyte_reads(t, dir, 80, 24);
    t.type("Secret1");
    t.keys("Enter");
    ASSERT_TRUE(t.shows("Main Menu")) << t.screen();
    // The PC command's question on the last line, answered there.
    ask_for_command(t, dir / "ran");
    ASSERT_TRUE(t.shows("Run the PC command")) << t.screen();
    t.type("y");
    EXPECT_TRUE(Terminal::eventually([&] { return fs::exists(dir / "ran"); }));
    EXPECT_TRUE(t.shows("Main Menu"));
    // The host heard of the command's end with an Enter that carried no
    // command line again.
    const auto sent = commands_sent(*sim);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& c) { return c.starts_with("STRPCCMD"); }), 1);
    // A pane smaller than the screen says so.
    t.resize(70, 20);
    EXPECT_TRUE(t.shows("The screen needs 80x24; this terminal is 70x20")) << t.screen();
    quit(t);
}

TEST(VostrelProgram, RepliesThatAreNoScreenAreShownAndAnEndedSessionOffersANewOne) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    const fs::path dir = fresh_dir("no-screen");
    Terminal t(dir, "", "--url " + http_url(*sim));
    sign_on(t);
    // A proxy's 502 with a page of its own: said, and the screen stays.
    ASSERT_TRUE(sim->control(boost::json::object{{"webKnob", boost::json::object{{"route", "terminal"},
                                                                                {"request", "screen"},
                                                                                {"status", 502},
                                                                                {"emptyBody", true},
                                                                                {"once", true}}}}));
    t.keys("Enter");
    ASSERT_TRUE(t.shows("The web terminal service answered HTTP 502")) << t.screen();
    EXPECT_TRUE(t.shows("Main Menu"));
    // The next Enter is served before the host's clock moves on: a key clears
    // the message at once, but its request may still be on its way.
    const std::size_t served = terminal_log(*sim).size();
    t.keys("Enter");
    ASSERT_TRUE(Terminal::eventually([&] { return t.screen().find("HTTP 502") == std::string::npos; })) << t.screen();
    ASSERT_TRUE(Terminal::eventually([&] { return terminal_log(*sim).size() > served; })) << t.screen();
    // The host ends the session (idle past its limit): said, with the way on.
    ASSERT_TRUE(sim->control(boost::json::object{{"advanceClock", 21 * 60 * 1000}}));
    t.keys("Enter");
    ASSERT_TRUE(t.shows("HTTP 404: Session not found or ended. The session has ended")) << t.screen();
    EXPECT_NE(t.program_pid(), 0);
    t.keys("Enter");
    ASSERT_TRUE(t.shows("Sign On")) << t.screen();
    sign_on(t);
    // Ended once more, and F3 quits with nothing to close.
    ASSERT_TRUE(sim->control(boost::json::object{{"advanceClock", 21 * 60 * 1000}}));
    t.keys("Enter");
    ASSERT_TRUE(t.shows("The session has ended")) << t.screen();
    t.keys("F3");
    ASSERT_TRUE(t.ended()) << t.screen();
    EXPECT_EQ(t.status(), 0) << t.stderr_text();
    EXPECT_TRUE(t.modes_restored());
}

TEST(VostrelProgram, QuitAndSignalsAreServedWhileAPcCommandRuns) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    const struct {
        std::string name;
        int signal;  // 0: Ctrl+Q
    } cases[] = {{"ctrl-q", 0}, {"sigterm", SIGTERM}, {"sighup", SIGHUP}};
    for (const auto& c : cases) {
        const fs::path dir = fresh_dir("pc-quit-" + c.name);
        Terminal t(dir, trusting(*sim),
                   "--url " + https_url(*sim));
        sign_on(t);
        // A command that never ends by itself, with a child of its own.
        const fs::path pids = dir / "pids";
        std::ofstream(dir / "run.sh") << "echo $$ > pids; sleep 600 & echo $! >> pids; wait\n";
        t.type("STRPCCMD PCCMD('cd " + dir.string() + " && . ./run.sh') PAUSE(*YES)");
        t.keys("Enter");
        ASSERT_TRUE(t.shows("Run the PC command")) << t.screen();
        t.type("y");
        std::vector<pid_t> started;
        ASSERT_TRUE(Terminal::eventually([&] {
            std::istringstream ids(base::testing::read_file(pids));
            started.clear();
            for (pid_t id; ids >> id;) started.push_back(id);
            return started.size() == 2;
        }));
        if (c.signal == 0) {
            t.keys("C-q");
        } else {
            const pid_t pid = t.program_pid();
            ASSERT_GT(pid, 0);
            ASSERT_EQ(::kill(pid, c.signal), 0);
        }
        ASSERT_TRUE(t.ended()) << c.name << "\n" << t.screen();
        EXPECT_EQ(t.status(), 0) << c.name << ": " << t.stderr_text();
        EXPECT_EQ(t.modes(), "0 1 0 0 0\n") << c.name;
        EXPECT_TRUE(t.modes_restored()) << c.name;
        // The command's whole process group has ended.
        for (pid_t id : started)
            EXPECT_TRUE(Terminal::eventually([&] { return ::kill(id, 0) != 0; })) << c.name << " " << id;
    }
}

TEST(VostrelProgram, AWatcherGivesBackATerminalLeftRawByAKilledClient) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    const fs::path dir = fresh_dir("sigkill");
    Terminal t(dir, "", "--url " + http_url(*sim));
    ASSERT_TRUE(t.shows("Sign On")) << t.screen();
    const pid_t pid = t.program_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(t.ended()) << t.screen();
    // The client's watcher has seen it go: every mode given back.
    EXPECT_TRUE(Terminal::eventually([&] { return t.modes() == "0 1 0 0 0\n"; })) << t.modes();
    const std::string device = shell_quote(t.tty());
    EXPECT_TRUE(Terminal::eventually([&] { return run("stty -g <" + device) == base::testing::read_file(dir / "modes-before"); }));
}

TEST(VostrelProgram, APasteFillsTheOptionFieldsAndLeavesProtectedOnesAlone) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    const fs::path dir = fresh_dir("paste");
    Terminal t(dir, "", "--url " + http_url(*sim));
    sign_on(t);
    t.type("WRKMBRPDM FILE(DEMOLIB/QRPGLESRC)");
    t.keys("Enter");
    ASSERT_TRUE(t.shows("More...")) << t.screen();
    // The terminal's own paste (bracketed): a long first line runs past the
    // option field into the protected member name beside it.
    run(t.tmux() + " set-buffer " + shell_quote("5 XXXXXXXXXX\n4"));
    run(t.tmux() + " paste-buffer -p -t s");
    ASSERT_TRUE(t.shows(" 5 ")) << t.screen();
    ASSERT_TRUE(sim->control(boost::json::object{{"clearTerminalLog", true}}));
    t.keys("Enter");
    ASSERT_TRUE(Terminal::eventually([&] { return !terminal_log(*sim).empty(); }));
    const auto log = terminal_log(*sim);
    const auto& fields = log.at(0).at("fields").as_object();
    EXPECT_EQ(fields.at("ses2.win.opt1"), "5 ");
    for (const auto& [name, value] : fields) EXPECT_FALSE(name.starts_with("ses2.win.mbr")) << name << "=" << value;
    quit(t);
}

TEST(VostrelProgram, CopyPutsTheSelectionOnTheClipboard) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    const fs::path dir = fresh_dir("copy");
    Terminal t(dir, "", "--url " + http_url(*sim));
    // tmux keeps what the program sets with OSC 52 as a paste buffer.
    run(t.tmux() + " set -g set-clipboard on");
    ASSERT_TRUE(t.shows("Sign On")) << t.screen();
    t.keys("C-a");
    t.keys("C-c");
    std::string copied;
    ASSERT_TRUE(Terminal::eventually([&] {
        copied = run(t.tmux() + " show-buffer");
        return copied.find("Sign On") != std::string::npos;
    })) << copied;
    // Select all: lines 1 to height, columns 1 to width, joined by line feeds.
    EXPECT_EQ(std::count(copied.begin(), copied.end(), '\n'), 23);
    EXPECT_EQ(copied.substr(0, copied.find('\n')).size(), 80u);
    quit(t);
}

TEST(VostrelProgram, AnIndependentEmulatorReadsTheSameScreenFromTheRawOutput) {
    if (!have_pyte())
        GTEST_SKIP() << "python3-pyte is not installed (scripts/setup.sh installs it)";
    auto sim = start_host();
    ASSERT_TRUE(sim);
    const fs::path dir = fresh_dir("pyte");
    Terminal t(dir, "", "--url " + http_url(*sim));
    sign_on(t);
    t.type("CRTLIB Y2");
    ASSERT_TRUE(t.shows("CRTLIB Y2"));
    expect_pyte_reads(t, dir, 132, 27);
    quit(t);
}

TEST(VostrelProgram, PcCommandsRunOnlyOverHttpsAndOnlyWhenConfirmed) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    {
        const fs::path dir = fresh_dir("pc-http");
        Terminal t(dir, "", "--url " + http_url(*sim));
        sign_on(t);
        ask_for_command(t, dir / "ran");
        EXPECT_TRUE(t.shows("PC command refused")) << t.screen();
        EXPECT_FALSE(fs::exists(dir / "ran"));
        quit(t);
    }
    const fs::path dir = fresh_dir("pc-https");
    Terminal t(dir, trusting(*sim),
               "--url " + https_url(*sim));
    sign_on(t);
    ask_for_command(t, dir / "declined");
    ASSERT_TRUE(t.shows("Run the PC command")) << t.screen();
    t.type("n");
    EXPECT_TRUE(t.shows("The PC command was not run")) << t.screen();
    ask_for_command(t, dir / "ran");
    ASSERT_TRUE(t.shows("Run the PC command")) << t.screen();
    t.type("y");
    EXPECT_TRUE(Terminal::eventually([&] { return fs::exists(dir / "ran"); }));
    EXPECT_FALSE(fs::exists(dir / "declined"));
    EXPECT_TRUE(t.shows("Main Menu"));
    quit(t);
}

TEST(VostrelProgram, QuitIsServedWhileTheServiceKeepsARequestWaiting) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    const fs::path dir = fresh_dir("silent");
    Terminal t(dir, "", "--url " + http_url(*sim));
    sign_on(t);
    ASSERT_TRUE(sim->control(boost::json::object{
        {"webKnob", boost::json::object{{"route", "terminal"}, {"request", "screen"}, {"silent", true}, {"once", true}}}}));
    t.keys("Enter");
    quit(t);
    EXPECT_EQ(t.modes(), "0 1 0 0 0\n");
}

TEST(VostrelProgram, SignalsEndTheSessionWithTheTerminalGivenBack) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    const struct {
        int signal;
        int status;
    } cases[] = {{SIGTERM, 0}, {SIGHUP, 0}, {SIGINT, 0}, {SIGSEGV, 128 + SIGSEGV}};
    for (const auto& c : cases) {
        const fs::path dir = fresh_dir("signal-" + std::to_string(c.signal));
        Terminal t(dir, "", "--url " + http_url(*sim));
        ASSERT_TRUE(t.shows("Sign On")) << t.screen();
        const pid_t pid = t.program_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, c.signal), 0);
        ASSERT_TRUE(t.ended()) << c.signal << "\n" << t.screen();
        EXPECT_EQ(t.status(), c.status) << c.signal << ": " << t.stderr_text();
        EXPECT_EQ(t.modes(), "0 1 0 0 0\n") << c.signal;
        EXPECT_TRUE(t.modes_restored()) << c.signal;
    }
}

TEST(VostrelProgram, InProgressRepliesAreShownAndRepeated) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    const fs::path dir = fresh_dir("progress");
    Terminal t(dir, "", "--url " + http_url(*sim));
    sign_on(t);
    ASSERT_TRUE(sim->control(boost::json::object{{"clearTerminalLog", true}}));
    t.type("DLYJOB DLY(3)");
    t.keys("Enter");
    ASSERT_TRUE(Terminal::eventually([&] { return terminal_log(*sim).size() >= 3; }));
    EXPECT_TRUE(t.shows("Request in progress. Please wait.")) << t.screen();
    EXPECT_TRUE(t.shows("In progress ")) << t.screen();  // the time waited
    ASSERT_TRUE(sim->control(boost::json::object{{"advanceClock", 3000}}));
    ASSERT_TRUE(Terminal::eventually([&] {
        const auto log = terminal_log(*sim);
        return !log.empty() && log.back().at("answer") == "screen";
    }));
    EXPECT_TRUE(t.shows("Main Menu"));
    const auto log = terminal_log(*sim);
    ASSERT_GE(log.size(), 4u);
    // Identical requests: answered in progress, the last with the menu.
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].at("fields"), log[0].at("fields"));
    EXPECT_EQ(log[0].at("answer"), "in-progress");
    quit(t);
}

TEST(VostrelProgram, FailuresEndTheSessionWithTheTerminalRestored) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    auto wrong_host = start_host(hostsim::testing::TlsIdentity::WrongHost);
    ASSERT_TRUE(wrong_host);
    const struct {
        std::string name;
        std::function<void()> arm;
        std::string environment;
        std::string url;
        bool signs_on;
        std::string error;
    } cases[] = {
        {"not-json", [&] { (void)sim->control(boost::json::object{{"webKnob", boost::json::object{{"route", "terminal"}, {"request", "screen"}, {"notJson", true}, {"once", true}}}}); },
         "", http_url(*sim), true, "not JSON"},
        {"wrong-host", [] {}, trusting(*wrong_host), https_url(*wrong_host), false, "Error: "},
        {"nobody-listens", [] {}, "", "http://127.0.0.1:1", false, "Error: "},
    };
    for (const auto& c : cases) {
        const fs::path dir = fresh_dir(c.name);
        Terminal t(dir, c.environment, "--url " + c.url);
        if (c.signs_on) {
            sign_on(t);
            c.arm();
            t.keys("Enter");
        }
        ASSERT_TRUE(t.ended()) << c.name << "\n" << t.screen();
        EXPECT_EQ(t.status(), 1) << c.name;
        EXPECT_NE(t.stderr_text().find(c.error), std::string::npos) << c.name << ": " << t.stderr_text();
        EXPECT_EQ(t.modes(), "0 1 0 0 0\n") << c.name;
        EXPECT_TRUE(t.modes_restored()) << c.name;
    }
}

TEST(VostrelProgram, MalformedScreensDoNotBringTheClientDown) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    const fs::path dir = fresh_dir("malformed");
    Terminal t(dir, "", "--url " + http_url(*sim));
    sign_on(t);
    for (const char* kind : {"negative-cursor", "fractional-cursor", "field-without-id", "number-for-text", "missing-width"}) {
        ASSERT_TRUE(sim->control(boost::json::object{{"webKnob", boost::json::object{{"route", "terminal"}, {"request", "screen"}, {"malformed", kind}, {"once", true}}}}));
        t.keys("Enter");
        EXPECT_TRUE(t.shows("Main Menu")) << kind << "\n" << t.screen();
        t.keys("Down");
        t.keys("Enter");
        EXPECT_TRUE(t.shows("Main Menu")) << kind;
    }
    quit(t);
}

TEST(VostrelProgram, CommandLine) {
    const std::string program = shell_quote(base::testing::build_path(VOSTREL_BINARY));
    const fs::path dir = fresh_dir("cli");
    const std::string env = "XDG_DATA_HOME=" + shell_quote((dir / "data").string()) + " ";
    EXPECT_NE(run(program + " --help").find("Tavrik in the terminal"), std::string::npos);
    EXPECT_EQ(run(program + " -V"), "brenvik 0.1.0\n");
    EXPECT_EQ(run(env + program + " >/dev/null 2>&1; echo $?"), "2\n");
    EXPECT_EQ(run(env + program + " -u x -u y >/dev/null 2>&1; echo $?"), "2\n");
    EXPECT_EQ(run(env + program + " -u x stray >/dev/null 2>&1; echo $?"), "2\n");
    // The in-progress wait is bounded: 1 to 1440 minutes.
    for (const char* minutes : {"0", "1441", "x"})
        EXPECT_EQ(run(env + program + " -u x --in-progress-minutes " + minutes + " >/dev/null 2>&1; echo $?"), "2\n")
            << minutes;
    EXPECT_NE(run(program + " --help").find("--in-progress-minutes"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "data"));
}

}  // namespace
