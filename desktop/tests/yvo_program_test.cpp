// yvo-subsystem as its own process: under a protocol harness (this test
// plays the supervisor on its standard streams; every line compared with
// Python's sorted compact json.dumps) and under the supervisor harness with
// the build's environment manager package and an echo as "ai", a page
// driving it end to end through Node's ws.
#include "program.hpp"
#include "yvo_support.hpp"

#include "host-sim/testing/host_sim.hpp"
#include "platform/src/process/child.hpp"

#include <boost/json.hpp>

#include <fstream>
#include <future>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace yvo_program_test {
namespace {

using namespace quovanta_test;
namespace fs = std::filesystem;
namespace process = platform::process;

std::vector<std::pair<std::string, std::string>> yvo_env(const std::string& bind = "127.0.0.1:0") {
    return {{"YVO_BIND_ADDRESS", bind}, {"YVO_ACCESS_TOKEN", kToken}, {"YVO_ALLOWED_ORIGINS", kAllowedOrigin}};
}

// The line as the protocol writes it: Python's canonical form of itself.
void expect_canonical(const std::string& line) {
    auto reference = python_canonical(line);
    if (!reference) return;  // no python3 here
    EXPECT_EQ(line, *reference);
}

TEST(YvoProgram, LifecycleLinesAndExitCodes) {
    {
        Program yvo(yvo_binary(), {"--project-dir", "a", "--resource-dir", "b"}, yvo_env());
        std::vector<std::string> lines;
        for (int i = 0; i < 3; ++i) lines.push_back(yvo.line().value_or(""));
        EXPECT_EQ(lines[0], R"({"event":"starting","subsystem":"yvo"})");
        EXPECT_EQ(lines[1], R"({"event":"status","message":"loading configuration"})");
        auto ready = boost::json::parse(lines[2]).as_object();
        EXPECT_EQ(ready.at("websocket"), boost::json::parse(R"(["/ws","/agent","/mcp","/ready"])"));
        EXPECT_TRUE(std::string(ready.at("http").as_string()).starts_with("127.0.0.1:"));
        // A drain is logged and not answered; an unreadable line is dropped.
        yvo.send("{\"event\":\"drain\",\"id\":\"x\",\"instanceId\":\"y\"}\n\xff\xfe\n[\"stop\"]\n");
        lines.push_back(yvo.line().value_or(""));
        lines.push_back(yvo.line().value_or(""));
        EXPECT_EQ(lines[3], R"({"event":"stopping"})");
        EXPECT_EQ(lines[4], R"({"code":0,"event":"stopped"})");
        for (const auto& l : lines) expect_canonical(l);
        EXPECT_EQ(yvo.exit_code(), 0);
        EXPECT_EQ(yvo.errors().find("Error:"), std::string::npos);
        EXPECT_NE(yvo.errors().find("control line dropped: not valid UTF-8"), std::string::npos);
        EXPECT_EQ(yvo.errors().find(kToken), std::string::npos);
    }
    struct Row {
        std::vector<std::string> args;
        std::string bind;
        std::string message;
    } rows[] = {
        {{"-h"}, "127.0.0.1:0", "usage: yvo-subsystem [--resource-dir PATH]"},
        {{"--resource-dir"}, "127.0.0.1:0", "--resource-dir requires a path"},
        {{"--resource-dir=x"}, "127.0.0.1:0", "unknown argument: --resource-dir=x"},
        {{}, "0.0.0.0:4875", "YVO server stopped before it became ready"},
        {{}, "localhost:4875", "YVO server stopped before it became ready"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        Program yvo(yvo_binary(), r.args, yvo_env(r.bind));
        EXPECT_EQ(yvo.line(), std::optional<std::string>(R"({"event":"starting","subsystem":"yvo"})"));
        std::string last;
        while (auto l = yvo.line(std::chrono::seconds(10))) last = *l;
        boost::json::object error{{"event", "error"}, {"fatal", true}, {"message", r.message}};
        EXPECT_EQ(last, R"({"event":"error","fatal":true,"message":)" + boost::json::serialize(boost::json::value(r.message)) + "}");
        expect_canonical(last);
        EXPECT_EQ(yvo.exit_code(), 1);
        EXPECT_NE(yvo.errors().find("Error: " + base::debug_quote(r.message) + "\n"), std::string::npos) << yvo.errors();
    }
    // An address another socket holds (this user's own): said so, with the address.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string held = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
    Program taken(yvo_binary(), {}, yvo_env(held));
    std::string last;
    while (auto l = taken.line(std::chrono::seconds(10))) last = *l;
    EXPECT_NE(last.find(held + " is in use by another program of yours"), std::string::npos) << last;
    EXPECT_EQ(taken.exit_code(), 1);
    // The end of standard input stops it without "stopping".
    Program ended(yvo_binary(), {}, yvo_env());
    for (int i = 0; i < 3; ++i) (void)ended.line();
    ended.close_input();
    EXPECT_EQ(ended.line(), std::optional<std::string>(R"({"code":0,"event":"stopped"})"));
    EXPECT_EQ(ended.exit_code(), 0);
    // Standard input from a file (no pipe: read by a thread of its own) is
    // read as well: a dropped line, then the stop.
    TempDir dir;
    const auto commands = dir.path() / "commands";
    std::ofstream(commands) << "\xff\xfe\n[\"stop\"]\n";
    Program from_file(yvo_binary(), {}, yvo_env(), commands.string());
    std::vector<std::string> file_lines;
    while (auto l = from_file.line(std::chrono::seconds(10))) file_lines.push_back(*l);
    ASSERT_EQ(file_lines.size(), 5u) << from_file.errors();
    EXPECT_EQ(file_lines[3], R"({"event":"stopping"})");
    EXPECT_EQ(file_lines[4], R"({"code":0,"event":"stopped"})");
    EXPECT_EQ(from_file.exit_code(), 0);
    EXPECT_NE(from_file.errors().find("control line dropped: not valid UTF-8"), std::string::npos);
}

// A stop closes the open pages from the server's side, which keeps their
// connections in TIME_WAIT on the port: a restart at once still binds it.
TEST(YvoProgram, ARestartRightAfterAStopWithAnOpenPageBindsItsPort) {
    unsigned short port = 0;
    {
        Program yvo(yvo_binary(), {}, yvo_env());
        (void)yvo.line();
        (void)yvo.line();
        auto ready = boost::json::parse(yvo.line().value_or("{}")).as_object();
        const std::string http(ready["http"].as_string());
        port = static_cast<unsigned short>(std::stoi(http.substr(http.find(':') + 1)));
        auto page = WsClient::connect(port, "/ready");
        ASSERT_TRUE(page) << page.error();
        yvo.send("{\"event\":\"stop\"}\n");
        EXPECT_EQ((*page)->read(), std::nullopt);
        EXPECT_EQ((*page)->close_code(), std::optional<std::uint16_t>(1001));
        EXPECT_EQ(yvo.line(), std::optional<std::string>(R"({"event":"stopping"})"));
        EXPECT_EQ(yvo.line(), std::optional<std::string>(R"({"code":0,"event":"stopped"})"));
        EXPECT_EQ(yvo.exit_code(), 0);
    }
    Program again(yvo_binary(), {}, yvo_env("127.0.0.1:" + std::to_string(port)));
    (void)again.line();
    (void)again.line();
    EXPECT_EQ(again.line().value_or(""), R"({"event":"ready","http":"127.0.0.1:)" + std::to_string(port) +
                                             R"(","websocket":["/ws","/agent","/mcp","/ready"]})")
        << again.errors();
    // A second server on the port it serves is still refused.
    Program second(yvo_binary(), {}, yvo_env("127.0.0.1:" + std::to_string(port)));
    std::string last;
    while (auto l = second.line(std::chrono::seconds(10))) last = *l;
    EXPECT_NE(last.find("127.0.0.1:" + std::to_string(port) + " is in use"), std::string::npos) << last;
    EXPECT_EQ(second.exit_code(), 1);
    again.send("{\"event\":\"stop\"}\n");
    EXPECT_EQ(again.exit_code(), 0);
}

// A page's reads of a fifo nobody writes, over HTTP and on /ws, hold up no
// stop: the program ends with its stopped line and status 0 as it does with
// nothing open, the HTTP exchanges answered as they end (503), the page
// closed with 1001. (A writer that comes later is still read to its end:
// YvoWs.RequestsRunSideBySideAndEachIsAnswered.)
TEST(YvoProgram, AStopEndsThePagesReadsOfAFifoNobodyWrites) {
    TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Program yvo(yvo_binary(), {}, yvo_env());
    (void)yvo.line();
    (void)yvo.line();
    auto ready = boost::json::parse(yvo.line().value_or("{}")).as_object();
    const std::string http(ready["http"].as_string());
    const auto port = static_cast<unsigned short>(std::stoi(http.substr(http.find(':') + 1)));
    auto page = WsClient::connect(port, "/ws");
    ASSERT_TRUE(page) << page.error();
    (void)(*page)->read();
    const std::string payload = R"({"kind":"","path":")" + fifo.string() + "\"}";
    for (const char* kind : {"ifsload", "ifsbin"})
        (*page)->write(std::string(R"({"id":"x","type":")") + kind + R"(","payload":)" + payload + "}");
    std::vector<std::future<std::string>> exchanges;
    for (const std::string route : {"/api/ifs/file", "/api/ifs/bin"}) {
        const std::string request = "POST " + route + " HTTP/1.1\r\nHost: " + http + "\r\nAuthorization: Bearer " + kToken +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                                    "\r\n\r\n" + payload;
        exchanges.push_back(std::async(std::launch::async, [port, request] { return raw_exchange(port, request, std::chrono::seconds(60)); }));
    }
    ASSERT_TRUE(eventually_blocking([&] { return descriptors_open_on(yvo.pid(), fifo) == 4; }));
    yvo.send("{\"event\":\"stop\"}\n");
    EXPECT_EQ(yvo.line(), std::optional<std::string>(R"({"event":"stopping"})"));
    EXPECT_EQ(yvo.line(), std::optional<std::string>(R"({"code":0,"event":"stopped"})"));
    EXPECT_EQ(yvo.exit_code(), 0) << yvo.errors();
    for (auto& exchange : exchanges) {
        const auto reply = parse_reply(exchange.get());
        EXPECT_EQ(reply.status, 503u);
        EXPECT_EQ(reply.body, "the read was given up before the file ended: " + fifo.string());
    }
    while ((*page)->read()) {
    }
    EXPECT_EQ((*page)->close_code(), std::optional<std::uint16_t>(1001));
}

TEST(YvoProgram, TheAgentRelayThroughItsStandardStreams) {
    Program yvo(yvo_binary(), {}, yvo_env());
    (void)yvo.line();
    (void)yvo.line();
    auto ready = boost::json::parse(yvo.line().value_or("{}")).as_object();
    const std::string http(ready["http"].as_string());
    const unsigned short port = static_cast<unsigned short>(std::stoi(http.substr(http.find(':') + 1)));
    auto page = WsClient::connect(port, "/ws");
    ASSERT_TRUE(page) << page.error();
    const std::string client = init_uuid((*page)->read().value_or(""));
    auto agent = WsClient::connect(port, "/agent?uuid=" + client);
    ASSERT_TRUE(agent) << agent.error();
    const auto open = yvo.line();
    ASSERT_TRUE(open);
    expect_canonical(*open);
    auto message = boost::json::parse(*open).as_object();
    EXPECT_EQ(message.at("target"), "ai");
    const std::string relay(message.at("id").as_string());
    (*agent)->write_binary(std::string("\x01\x02\xff", 3));
    const auto frame = yvo.line();
    ASSERT_TRUE(frame);
    expect_canonical(*frame);
    EXPECT_EQ(*frame, R"({"event":"message","id":")" + relay + R"(","payload":{"action":"frame","frame":{"data":[1,2,255],"kind":"binary"}},"target":"ai"})");
    // The supervisor's routed answers, as it writes them.
    yvo.send(R"({"event":"message","id":")" + relay + R"(","payload":{"action":"frame","frame":{"data":"é back","kind":"text"}},"source":"ai"})" + "\n");
    EXPECT_EQ((*agent)->read(), std::optional<std::string>("é back"));
    yvo.send(R"({"event":"subsystem-unavailable","subsystem":"ai"})"
             "\n");
    EXPECT_NE((*agent)->read().value_or("").find("AI is unavailable. Install or enable the AI component. Subsystem ai is unavailable"),
              std::string::npos);
    const auto close = yvo.line();
    EXPECT_EQ(close, std::optional<std::string>(R"({"event":"message","id":")" + relay + R"(","payload":{"action":"close"},"target":"ai"})"));
    (*page)->close();
    yvo.send("{\"event\":\"stop\"}\n");
    EXPECT_EQ(yvo.line(), std::optional<std::string>(R"({"event":"stopping"})"));
    EXPECT_EQ(yvo.line(), std::optional<std::string>(R"({"code":0,"event":"stopped"})"));
    EXPECT_EQ(yvo.exit_code(), 0);
}

// A resource folder with the build's environment manager package and the
// fake subsystem as "ai", an echo: the page's agent relay gets a peer that
// answers, whatever the build's own "ai" package is.
fs::path echo_resource_dir(const fs::path& root) {
    const fs::path packages = root / "resources/subsystems";
    fs::create_directories(packages / "ai");
    fs::copy(fs::path(base::testing::build_path(RESOURCE_DIR)) / "resources/subsystems/yvo", packages / "yvo",
             fs::copy_options::recursive);
    fs::copy_file(fake_subsystem(), packages / "ai/fake-subsystem");
    std::ofstream(packages / "ai/quovanta.subsystem.json")
        << R"({"id":"ai","name":"echo","version":"0.0.0","protocolVersion":1,"executable":"./fake-subsystem${exeSuffix}",)"
        << R"("messaging":true,"arguments":["--id","ai","--echo"]})" << "\n";
    return root;
}

// A second user starts while the first one's desktop holds the fixed
// address: the start fails, and its text (what the splash window shows
// after "Platform startup failed: ") names the environment manager, the
// address, the cause and whose it is.
TEST(YvoProgram, ASecondUsersStartSaysWhoHoldsTheAddress) {
    TempDir home, resources;
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    const unsigned short port = unused_listen_port();
    ASSERT_NE(port, 0);
    const bool as_other = ::geteuid() == 0 && std::system("id -u qvother >/dev/null 2>&1") == 0;
    // The first user's listener (qvother's when the test may start one as
    // that account, else one of this user's own).
    const std::string script = "import socket,sys\ns=socket.socket(); s.bind(('127.0.0.1'," + std::to_string(port) +
                               ")); s.listen(8)\nprint('listening', flush=True)\nsys.stdin.read()\n";
    std::vector<std::string> args{"-c", script};
    std::string program = "python3";
    if (as_other) {
        program = "/usr/bin/setpriv";
        args.insert(args.begin(), {"--reuid=qvother", "--regid=qvother", "--clear-groups", "/usr/bin/python3"});
    }
    Program first(program, args, {});
    ASSERT_EQ(first.line(), std::optional<std::string>("listening")) << first.errors();
    Program second(base::testing::build_path(HARNESS_BINARY), {"--resource-dir", echo_resource_dir(resources.path()).string()},
                   {{"XDG_DATA_HOME", (home.path() / "data").string()},
                    {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
                    {"YVO_BIND_ADDRESS", "127.0.0.1:" + std::to_string(port)}});
    const std::vector<std::string> lines = second.lines_until_started();
    ASSERT_FALSE(lines.empty());
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string why = as_other ? address + " is in use, perhaps by another user's Quovanta (it is held by user qvother)"
                                     : address + " is in use by another program of yours (perhaps Quovanta already runs)";
    EXPECT_EQ(lines.back(), R"({"kind":"failed","message":"Environment manager (yvo) exited before it was ready (exit status 1): )" +
                                why + "\"}")
        << second.errors();
    EXPECT_EQ(second.exit_code(), 1);
    first.close_input();
    EXPECT_EQ(first.exit_code(), 0);
}

TEST(YvoProgram, UnderTheSupervisorAPageDrivesEverything) {
    TempDir ifs, home, resources;
    auto sim = hostsim::testing::HostSim::start({.extra = {{"ifsRoot", ifs.path().string()}}});
    ASSERT_TRUE(sim) << sim.error();
    auto session = (*sim)->control({{"webSession", {{"user", "TESTUSER"}}}});
    ASSERT_TRUE(session);
    const std::string cookie = "sys_sesid=" + std::string(session->at("sesid").as_string());
    const std::string web = "http://127.0.0.1:" + std::to_string((*sim)->port("web"));
    write_file(ifs.path() / "home/u/edit.txt", "before");
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    const unsigned short port = unused_listen_port();
    ASSERT_NE(port, 0);
    Program harness(base::testing::build_path(HARNESS_BINARY), {"--resource-dir", echo_resource_dir(resources.path()).string()},
                    {{"XDG_DATA_HOME", (home.path() / "data").string()},
                     {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
                     {"YVO_BIND_ADDRESS", "127.0.0.1:" + std::to_string(port)},
                     {"YVO_ALLOWED_ORIGINS", web},
                     {"YVO_OPENER", opener_stub()},
                     {"OPENER_STUB_SAVE", "after"},
                     {"OPENER_STUB_LOG", (home.path() / "opened.log").string()}});
    const std::vector<std::string> lines = harness.lines_until_started();
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), R"({"kind":"running"})") << harness.errors();
    const std::string token_text = read_file(home.path() / "run/voduzo/yvo-access-token");
    const std::string token = token_text.substr(0, token_text.find('\n'));
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(fs::status(home.path() / "run/voduzo/yvo-access-token").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // A user with curl: the token from the file, a PC command and a browse.
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto pco = curl({"-H", "Authorization: Bearer " + token, base + "/api/pco?cmd=echo%20hi&wait=true"});
    EXPECT_EQ(pco.body, "callback({\"success\":true,\"message\":\"hi\\n\"})");
    EXPECT_EQ(curl({base + "/api/pco?cmd=echo%20hi&wait=true"}).status, 401u);

    const fs::path modules = fs::path(source_dir()) / "tools/node/node_modules";
    if (std::system("node --version >/dev/null 2>&1") != 0 || !fs::exists(modules / "ws")) {
        harness.send("stop\n");
        GTEST_SKIP() << "node or its ws package is not installed (tools/node: npm unavailable when the setup ran)";
    }
    const std::string script = source_dir() + "/desktop/tests/node/yvo_page_check.mjs";
    std::string command = "node";
    for (const auto& a : {script, modules.string(), std::to_string(port), token, web, web, std::string("/home/u/edit.txt"), cookie})
        command += " " + process::shell_single_quote(a);
    const auto [status, out] = run_command(command);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
    EXPECT_EQ(read_file(ifs.path() / "home/u/edit.txt"), "after");

    // The stop: in reverse id order.
    EXPECT_EQ(stop_harness(harness), kTwoPackageStop);
    EXPECT_EQ(harness.exit_code(), 0);
    EXPECT_EQ(harness.errors().find(token), std::string::npos);
    EXPECT_EQ(harness.errors().find(cookie.substr(10)), std::string::npos);
}

}  // namespace
}  // namespace yvo_program_test
