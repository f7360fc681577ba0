// kestrune as its own process under a protocol harness (this test plays the
// supervisor on its standard streams; lines compared with Python's sorted
// compact json.dumps): the lifecycle lines and exit codes, an agent session
// through the routed messages, and the end of its app servers when kestrune
// itself is killed.
#include "ai_support.hpp"
#include "program.hpp"
#include "yvo_support.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <boost/json.hpp>

#include <fstream>

namespace ai_program_test {
namespace {

using namespace quovanta_test;
namespace fs = std::filesystem;

// The scenario names this key as the one to expect, the tests send it as the page's key, and the
// logs are then searched for it, so the three uses must stay one text. It is pasted into JSON
// without escaping, so it may hold no quote or backslash.
constexpr const char* kKey = "sk-program-0123456789abcdef";

// Compares the line with what Python makes of the same JSON, so member order and spacing count as
// well as the values. Without python3 the check passes silently, and the callers' own comparisons
// are what remains.
void expect_canonical(const std::string& line) {
    auto reference = python_canonical(line);
    if (!reference) return;  // no python3 here
    EXPECT_EQ(line, *reference);
}

// A private world for the program: data and home folders, the stand-in as
// its app server with a scenario.
class ProgramWorld {
public:
    // The steps are pasted between the brackets of the scenario's array, so they must be JSON
    // objects parted by commas, with no comma at the end. The file is written here because its
    // path goes into the environment the program is started with.
    explicit ProgramWorld(const std::string& steps = "") {
        fs::create_directories(dir_.path() / "home");
        write_file(scenario(), R"({"record":")" + record().string() + R"(","expectApiKey":")" + kKey + R"(","steps":[)" + steps + "]}");
    }
    fs::path scenario() const { return dir_.path() / "scenario.json"; }
    fs::path record() const { return dir_.path() / "record.jsonl"; }
    fs::path session_dir() const { return dir_.path() / "data/Quovanta/ai/default"; }
    // The default asks for debug although kestrune logs nothing finer than info: the tests use
    // this to check that the warning appears and that no DEBUG line does.
    std::vector<std::pair<std::string, std::string>> env(const std::string& log = "debug") const {
        return {{"XDG_DATA_HOME", (dir_.path() / "data").string()},
                {"HOME", (dir_.path() / "home").string()},
                {"CODEX_APP_SERVER_BIN", stand_in_binary()},
                {"APP_SERVER_SCENARIO", scenario().string()},
                {"KESTRUNE_LOG", log},
                {"PATH", "/usr/bin:/bin"}};
    }
    std::optional<pid_t> stand_in_group() const {
        return recorded_pid([](const boost::json::value& v) { return v.at("start").at("pgid"); }, "start");
    }
    // Needs a scenario with a grandchild step; without one no such line is recorded and the result
    // is empty.
    std::optional<pid_t> stand_in_grandchild() const {
        return recorded_pid([](const boost::json::value& v) { return v.at("grandchild"); }, "grandchild");
    }

private:
    // The pid in the first recorded line that holds `key`, at `member`.
    template <class Member>
    std::optional<pid_t> recorded_pid(Member member, const char* key) const {
        // The record is opened afresh on each call and so shows what has been written up to now. A
        // file that does not exist yet reads as no lines. A line that does not parse, such as one
        // only half written, is passed over, but a line that has the key without a number at the
        // expected place throws.
        std::ifstream in(record());
        for (std::string line; std::getline(in, line);) {
            boost::system::error_code ec;
            auto v = boost::json::parse(line, ec);
            if (!ec && v.is_object() && v.as_object().contains(key)) return static_cast<pid_t>(member(v).template to_number<std::int64_t>());
        }
        return std::nullopt;
    }
    TempDir dir_;
};

std::vector<std::string> package_args() { return {"--resource-dir", ai_package_dir()}; }

// Each row starts a kestrune of its own, reads its two opening lines, sends the input and compares
// everything that follows up to the exit code. The programs after the table cover an overlong
// line, input from a file and a bad argument.
TEST(KestruneProgram, LifecycleLinesAndExitCodes) {
    struct Row {
        const char* name;
        std::string input;  // after "ready"
        bool close_input;
        std::vector<std::string> lines;  // after "ready"
        int code;
        const char* log;  // a text the log holds
    };
    // An ordered end, by a stop or by the end of input, writes stopping and stopped and exits with
    // 0. Input that is not UTF-8 instead gives one fatal error line and exit code 1, with neither
    // of the two. Ignored lines leave no trace on standard output, only in the log.
    const Row rows[] = {
        {"stop", "{\"event\":\"stop\"}\n", false, {R"({"event":"stopping"})", R"({"code":0,"event":"stopped"})"}, 0, "warning: kestrune logs nothing finer than info"},
        {"the end of input", "", true, {R"({"event":"stopping"})", R"({"code":0,"event":"stopped"})"}, 0, ""},
        {"lines it ignores, then stop", "not json\n{\"event\":\"drain\"}\n[1]\n{\"event\":\"message\",\"source\":\"yvo\",\"id\":\"x\",\"payload\":{\"action\":\"frame\"}}\n{\"event\":\"stop\"}\n",
         false, {R"({"event":"stopping"})", R"({"code":0,"event":"stopped"})"}, 0, "Ignored invalid AI subsystem control message"},
        {"a line that is not UTF-8", "\xff\xfe\n", false, {R"({"event":"error","fatal":true,"message":"stream did not contain valid UTF-8"})"}, 1,
         "Error: "},
        {"an open without a context", "{\"event\":\"message\",\"source\":\"yvo\",\"id\":\"c\",\"payload\":{\"action\":\"open\",\"context\":\"x\"}}\n{\"event\":\"stop\"}\n",
         false,
         {R"({"event":"message","id":"c","payload":{"action":"error","message":"Invalid AI session context"},"target":"yvo"})", R"({"event":"stopping"})",
          R"({"code":0,"event":"stopped"})"},
         0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before the program, so it is destroyed after it: the folders outlast the
        // process that uses them. The same order holds in the other tests.
        ProgramWorld world;
        Program kestrune(kestrune_binary(), package_args(), world.env());
        EXPECT_EQ(kestrune.line(), std::optional<std::string>(R"({"event":"starting","subsystem":"ai"})"));
        EXPECT_EQ(kestrune.line(), std::optional<std::string>(R"({"event":"ready","subsystem":"ai"})"));
        kestrune.send(row.input);
        // Only the row about the end of input closes the pipe. In the others it stays open, so the
        // exit there can come only from the line that was sent.
        if (row.close_input) kestrune.close_input();
        for (const auto& expected : row.lines) {
            auto line = kestrune.line();
            ASSERT_TRUE(line);
            EXPECT_EQ(*line, expected);
            expect_canonical(*line);
        }
        // No further line may follow the expected ones; a surplus line would be returned here and
        // fail the comparison.
        EXPECT_EQ(kestrune.line(std::chrono::seconds(5)), std::nullopt);
        EXPECT_EQ(kestrune.exit_code(), row.code);
        EXPECT_NE(kestrune.errors().find(row.log), std::string::npos) << kestrune.errors();
        EXPECT_EQ(kestrune.errors().find("DEBUG"), std::string::npos);
    }

    // A control line over 32 MiB is dropped; the next is read.
    ProgramWorld world;
    Program big(kestrune_binary(), package_args(), world.env("info"));
    (void)big.line();
    (void)big.line();
    // 32 MiB is 33554432 bytes, so the first line has 33554442 before its newline. The stop stands
    // right behind that newline: the stopping line below shows that the rest of the long line was
    // skipped exactly to its end and that reading went on from there.
    big.send(std::string((32u << 20) + 10, 'x') + "\n{\"event\":\"stop\"}\n");
    EXPECT_EQ(big.line(), std::optional<std::string>(R"({"event":"stopping"})"));
    EXPECT_EQ(big.line(), std::optional<std::string>(R"({"code":0,"event":"stopped"})"));
    EXPECT_EQ(big.exit_code(), 0);

    // Standard input from a file (no pipe: read by a thread of its own) is
    // read as well.
    TempDir dir;
    const auto commands = dir.path() / "commands";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the program below opens it.
    std::ofstream(commands) << "not json\n{\"event\":\"stop\"}\n";
    Program from_file(kestrune_binary(), package_args(), world.env("info"), commands.string());
    EXPECT_EQ(from_file.line(), std::optional<std::string>(R"({"event":"starting","subsystem":"ai"})"));
    EXPECT_EQ(from_file.line(), std::optional<std::string>(R"({"event":"ready","subsystem":"ai"})"));
    EXPECT_EQ(from_file.line(), std::optional<std::string>(R"({"event":"stopping"})"));
    EXPECT_EQ(from_file.line(), std::optional<std::string>(R"({"code":0,"event":"stopped"})"));
    EXPECT_EQ(from_file.exit_code(), 0);
    EXPECT_NE(from_file.errors().find("Ignored invalid AI subsystem control message"), std::string::npos) << from_file.errors();

    // Arguments it does not know end it before it starts.
    Program usage(kestrune_binary(), {"--resource-dir"}, world.env("info"));
    EXPECT_EQ(usage.exit_code(), 1);
    EXPECT_NE(usage.errors().find("Error: --resource-dir requires a path"), std::string::npos) << usage.errors();
}

// Every log line: an RFC 3339 time in UTC with microseconds that Python's
// datetime reads, a level, a target; no colour codes.
TEST(KestruneProgram, LogLinesCarryTimesPythonReads) {
    ProgramWorld world;
    Program kestrune(kestrune_binary(), package_args(), world.env("info"));
    (void)kestrune.line();
    (void)kestrune.line();
    kestrune.send("not json\n{\"event\":\"stop\"}\n");
    EXPECT_EQ(kestrune.exit_code(), 0);
    // The pattern takes one or two blanks before the level, since INFO and WARN are a letter
    // shorter than ERROR. A time may differ from Python's clock by 600 seconds at most, so a local
    // time marked as UTC would fail with an offset of one hour, 3600 seconds. An empty log counts
    // as bad too.
    auto checked = run_python(R"(
import sys, datetime, re
now = datetime.datetime.now(datetime.timezone.utc)
bad = []
lines = [l for l in sys.stdin.read().splitlines() if l]
for line in lines:
    m = re.match(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z  ?(INFO|WARN|ERROR) [a-z_:]+: ", line)
    if not m or "\x1b" in line:
        bad.append(line); continue
    t = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc)
    if abs((now - t).total_seconds()) > 600: bad.append(line)
print("OK", len(lines)) if lines and not bad else print("BAD", bad)
)", kestrune.errors());
    if (!checked) GTEST_SKIP() << "python3 is not installed";
    EXPECT_TRUE(checked->starts_with("OK")) << *checked << kestrune.errors();
}

// Builds one control line, newline included. The payload must already be JSON, and the id is
// pasted in as it is, so it may hold nothing that needs escaping.
std::string routed(const std::string& id, const std::string& payload) {
    return R"({"event":"message","id":")" + id + R"(","payload":)" + payload + R"(,"source":"yvo"})" + "\n";
}
// A page's message is itself JSON but travels as a string within the frame, so it is serialized
// once more: {"type":"init"} becomes "data":"{\"type\":\"init\"}". Building the frame as an object
// leaves that escaping to the library.
std::string text_frame(const std::string& id, const std::string& text) {
    boost::json::object frame{{"data", text}, {"kind", "text"}};
    return routed(id, R"({"action":"frame","frame":)" + boost::json::serialize(frame) + "}");
}
// The text of a routed text frame; none for other lines.
std::optional<std::string> frame_text(const std::string& line) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) return std::nullopt;
    // A level that is missing or no object yields a null pointer, which the next steps carry on. A
    // line whose payload has an action but no frame therefore ends as no text instead of throwing.
    const auto* payload = v.as_object().if_contains("payload");
    const auto* frame = payload && payload->is_object() ? payload->as_object().if_contains("frame") : nullptr;
    const auto* data = frame && frame->is_object() ? frame->as_object().if_contains("data") : nullptr;
    if (!data || !data->is_string()) return std::nullopt;
    return std::string(data->as_string());
}

TEST(KestruneProgram, ASessionThroughItsStandardStreamsAndItsEndWhenKilled) {
    // The stand-in first starts a child of its own that holds on, as an MCP
    // server would.
    const std::string steps =
        R"({"grandchild":true},{"expect":"initialize","result":{}},{"expect":"account/login/start","result":{"type":"apiKey"}},)"
        R"({"send":{"method":"account/login/completed","params":{"success":true}}},{"expect":"account/read","result":{}},)"
        R"({"expect":"thread/start","result":{"thread":{"id":"thr-p"}}})";
    ProgramWorld world(steps);
    Program kestrune(kestrune_binary(), package_args(), world.env());
    (void)kestrune.line();
    (void)kestrune.line();
    kestrune.send(routed("conn-9", R"({"action":"open","context":{"client_uuid":"c9","cookie":null,"server_url":null,"agent_uuid":null}})"));
    kestrune.send(text_frame("conn-9", R"({"type":"init","cookie":"sys_sesid=secret-cookie-9"})"));
    kestrune.send(text_frame("conn-9", std::string(R"({"type":"api-key","key":")") + kKey + R"("})"));
    std::vector<std::string> types;
    // Reads up to the permissions snapshot, the last message of the start-up. Each line must be a
    // text frame for this connection in sorted member order, hence the check that the prefix
    // stands at position 0. A missing line ends the test here rather than looping on.
    for (;;) {
        auto line = kestrune.line();
        ASSERT_TRUE(line) << kestrune.errors();
        expect_canonical(*line);
        EXPECT_EQ(line->find(R"({"event":"message","id":"conn-9","payload":{"action":"frame","frame":{)"), 0u) << *line;
        EXPECT_NE(line->find(R"("target":"yvo"})"), std::string::npos);
        auto text = frame_text(*line);
        ASSERT_TRUE(text);
        boost::system::error_code ec;
        auto v = boost::json::parse(*text, ec);
        if (!ec && v.is_object() && v.as_object().contains("type")) types.emplace_back(v.at("type").as_string());
        if (!types.empty() && types.back() == "bridge/permissions/snapshot") break;
    }
    // The error in second place is expected: init arrives before the key, so the page is first
    // told that the key is missing, and the login goes on once the key has come.
    EXPECT_EQ(types, (std::vector<std::string>{"bridge/init", "error", "bridge/login/ready", "bridge/session-ready", "bridge/permissions/snapshot"}));

    // kestrune killed: its app server goes with it, and so does what the app
    // server started.
    auto group = world.stand_in_group();
    ASSERT_TRUE(group);
    auto grandchild = world.stand_in_grandchild();
    ASSERT_TRUE(grandchild);
    // Signal 0 is not delivered and only asks whether the process exists. Without this check the
    // wait below would also pass for a grandchild that had ended earlier by itself.
    ASSERT_EQ(::kill(*grandchild, 0), 0);
    ::kill(kestrune.pid(), SIGKILL);
    // SIGKILL cannot be caught, so kestrune gets no chance to clean up after itself; the end of
    // the processes below must not depend on its own shutdown code. The expected code is 128 + 9 =
    // 137.
    EXPECT_EQ(kestrune.exit_code(), 128 + SIGKILL);
    EXPECT_TRUE(eventually_blocking([&] { return !process_lives(*grandchild); }));
    EXPECT_TRUE(eventually_blocking([&] { return !group_lives(*group); }));
    // Neither the key nor the cookie reached the log, at its most verbose.
    EXPECT_EQ(kestrune.errors().find(kKey), std::string::npos);
    EXPECT_EQ(kestrune.errors().find("secret-cookie-9"), std::string::npos);
    // A line that must be there shows that the log was really captured; the two absences above
    // would hold for an empty log as well.
    EXPECT_NE(kestrune.errors().find("codex thread ready"), std::string::npos) << kestrune.errors();
}

// The whole way, as a user meets it: the supervisor starts the environment
// manager and the AI subsystem from the build's packages; a Node page on the
// host's web origin drives a session through /agent; the stand-in starts the
// session's two MCP servers and lists their tools.
TEST(KestruneProgram, UnderTheSupervisorAnAgentPageDrivesASession) {
    const fs::path modules = fs::path(source_dir()) / "tools/node/node_modules";
    if (std::system("node --version >/dev/null 2>&1") != 0 || !fs::exists(modules / "ws"))
        GTEST_SKIP() << "node or its ws package is not installed (tools/node: npm unavailable when the setup ran)";
    TempDir ifs;
    auto sim = hostsim::testing::HostSim::start({.extra = {{"ifsRoot", ifs.path().string()}}});
    ASSERT_TRUE(sim) << sim.error();
    auto web_session = (*sim)->control({{"webSession", {{"user", "TESTUSER"}}}});
    ASSERT_TRUE(web_session);
    const std::string sesid(web_session->at("sesid").as_string());
    const std::string cookie = "sys_sesid=" + sesid;
    // This one address serves as the allowed origin, as the origin handed to the page script and
    // as the host address looked for in the session's configuration, so all three must use the
    // same text.
    const std::string web = "http://127.0.0.1:" + std::to_string((*sim)->port("web"));

    // A fragment without its opening brace, so that the step below can put the request's id in
    // front of it.
    const std::string approval = R"("method":"item/commandExecution/requestApproval","params":{"command":"ls","cwd":".","reason":"look"})";
    // The two awaitResponse steps hold the turn open until the page has answered requests 11 and
    // 12, so turn/completed cannot overtake the consent answers that are looked up in the record
    // afterwards.
    ProgramWorld world(R"({"startMcpServers":true},{"expect":"initialize","result":{}},)"
                       R"({"expect":"account/login/start","result":{"type":"apiKey"}},)"
                       R"({"send":{"method":"account/login/completed","params":{"success":true}}},{"expect":"account/read","result":{}},)"
                       R"({"expect":"thread/start","result":{"thread":{"id":"thr-e2e"}}},)"
                       R"({"expect":"turn/start","result":{"turn":{"id":"t1"}}},{"send":{"method":"turn/started","params":{"turn":{"id":"t1"}}}},)"
                       R"({"stream":{"count":20,"size":200,"method":"item/agentMessage/delta"}},)"
                       R"({"send":{"id":11,)" + approval + R"(}},{"awaitResponse":11},)"
                       R"({"send":{"id":12,"method":"mcpServer/elicitation/request","params":{"mode":"form","message":"share?"}}},{"awaitResponse":12},)"
                       R"({"send":{"method":"turn/completed","params":{"turn":{"id":"t1"}}}})");
    TempDir run_dir;
    fs::permissions(run_dir.path(), fs::perms::owner_all);
    const unsigned short port = unused_listen_port();
    ASSERT_NE(port, 0);
    auto env = world.env("info");
    env.emplace_back("XDG_RUNTIME_DIR", run_dir.path().string());
    env.emplace_back("YVO_BIND_ADDRESS", "127.0.0.1:" + std::to_string(port));
    env.emplace_back("YVO_ALLOWED_ORIGINS", web);
    env.emplace_back("YVO_OPENER", opener_stub());
    Program harness(base::testing::build_path(HARNESS_BINARY), {"--resource-dir", ai_resource_dir()}, env);
    const std::vector<std::string> lines = harness.lines_until_started();
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), R"({"kind":"running"})") << harness.errors();
    const std::string token_text = read_file(run_dir.path() / "voduzo/yvo-access-token");
    // Keeps the first line only. If the file has no newline, find gives npos and substr returns
    // the whole text.
    const std::string token = token_text.substr(0, token_text.find('\n'));

    const std::string script = source_dir() + "/desktop/tests/node/agent_page_check.mjs";
    std::string command = "node";
    // The script takes its arguments by position, so this order must match the one it reads. Each
    // is quoted because the command goes through a shell.
    for (const auto& a : {script, modules.string(), std::to_string(port), token, web, cookie, std::string(kKey)})
        command += " " + platform::process::shell_single_quote(a);
    const auto [status, out] = run_command(command);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;

    // The session folder (named after the host's address) as the session left it.
    fs::path folder;
    // Keeps whichever entry is listed last, so the checks below count on a single session folder
    // here.
    for (const auto& entry : fs::directory_iterator(world.session_dir().parent_path())) folder = entry.path();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.filename().string().find("127_0_0_1"), 0u) << folder;
    const fs::path codex = folder / ".codex";
    const std::string config = read_file(codex / "config.toml");
    EXPECT_NE(config.find(ai_package_dir() + "/mcp/quovanta-mcp"), std::string::npos) << config;
    EXPECT_NE(config.find(ai_package_dir() + "/mcp/dravenhol-mcp"), std::string::npos) << config;
    EXPECT_NE(config.find(web), std::string::npos) << config;
    // The file is read again on every try, because the cookie leaves it only when the session
    // ends, which may be shortly after the page script returns. The copy read above may still hold
    // it and serves the other checks.
    EXPECT_TRUE(eventually_blocking([&] { return read_file(codex / "config.toml").find(sesid) == std::string::npos; }));
    EXPECT_EQ(config.find(token), std::string::npos);
    EXPECT_TRUE(fs::exists(folder / "AGENTS.md"));
    EXPECT_TRUE(fs::exists(codex / "rules/default.rules")) << "rules";
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(read_file(codex / "openai-api-key.file").find(kKey), std::string::npos);

    // The stand-in's record: both MCP servers listed their tools, the two
    // consent answers are the page's.
    std::vector<std::string> record;
    {
        std::ifstream in(world.record());
        for (std::string line; std::getline(in, line);) record.push_back(line);
    }
    std::size_t servers = 0;
    bool accepted = false, declined = false;
    for (const auto& line : record) {
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (ec || !v.is_object()) continue;
        if (v.as_object().contains("mcp")) {
            ++servers;
            EXPECT_TRUE(v.as_object().contains("tools")) << line;
        }
        if (line.find(R"(\"id\":11)") != std::string::npos && line.find(R"(\"decision\":\"accept\")") != std::string::npos) accepted = true;
        if (line.find(R"(\"id\":12)") != std::string::npos && line.find(R"(\"action\":\"decline\")") != std::string::npos) declined = true;
    }
    EXPECT_EQ(servers, 2u);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(declined);
    // The artifact address is where the environment manager listens.
    EXPECT_NE(record.front().find(R"("artifactBaseUrl":"http://127.0.0.1:)" + std::to_string(port) + R"(/api/artifacts")"), std::string::npos)
        << record.front();
    auto group = world.stand_in_group();
    ASSERT_TRUE(group);
    // Waited for before the harness is stopped, so it is the page's leaving that has to end the
    // app server's group, not the shutdown below.
    EXPECT_TRUE(eventually_blocking([&] { return !group_lives(*group); }));

    EXPECT_EQ(stop_harness(harness), kTwoPackageStop);
    EXPECT_EQ(harness.exit_code(), 0);
    // Checked after the exit, when the log is complete: the access token, the API key and the host
    // session's id must all be absent from it.
    for (const std::string& secret : {token, std::string(kKey), sesid}) EXPECT_EQ(harness.errors().find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace ai_program_test
