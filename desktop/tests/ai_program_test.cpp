// kestrune as its own process under a protocol harness (this test plays the
// supervisor on its standard streams; lines compared with Python's sorted
// compact json.dumps): the lifecycle lines and exit codes, an agent session
// through the routed messages, and the end of its app servers when kestrune
// itself is killed.
#include "ai_support.hpp"
#include "program.hpp"
#include "yvo_support.hpp"

#include <boost/json.hpp>

#include <fstream>

namespace ai_program_test {
namespace {

using namespace quovanta_test;
namespace fs = std::filesystem;

constexpr const char* kKey = "sk-program-0123456789abcdef";

void expect_canonical(const std::string& line) {
    auto reference = python_canonical(line);
    if (!reference) return;  // no python3 here
    EXPECT_EQ(line, *reference);
}

// A private world for the program: data and home folders, the stand-in as
// its app server with a scenario.
class ProgramWorld {
public:
    explicit ProgramWorld(const std::string& steps = "") {
        fs::create_directories(dir_.path() / "home");
        write_file(scenario(), R"({"record":")" + record().string() + R"(","expectApiKey":")" + kKey + R"(","steps":[)" + steps + "]}");
    }
    fs::path scenario() const { return dir_.path() / "scenario.json"; }
    fs::path record() const { return dir_.path() / "record.jsonl"; }
    fs::path session_dir() const { return dir_.path() / "data/Quovanta/ai/default"; }
    std::vector<std::pair<std::string, std::string>> env(const std::string& log = "debug") const {
        return {{"XDG_DATA_HOME", (dir_.path() / "data").string()},
                {"HOME", (dir_.path() / "home").string()},
                {"CODEX_APP_SERVER_BIN", stand_in_binary()},
                {"APP_SERVER_SCENARIO", scenario().string()},
                {"KESTRUNE_LOG", log},
                {"PATH", "/usr/bin:/bin"}};
    }
    std::optional<pid_t> stand_in_group() const {
        std::ifstream in(record());
        for (std::string line; std::getline(in, line);) {
            boost::system::error_code ec;
            auto v = boost::json::parse(line, ec);
            if (!ec && v.is_object() && v.as_object().contains("start"))
                return static_cast<pid_t>(v.at("start").at("pgid").to_number<std::int64_t>());
        }
        return std::nullopt;
    }

private:
    TempDir dir_;
};

std::vector<std::string> package_args() { return {"--resource-dir", ai_package_dir()}; }

TEST(KestruneProgram, LifecycleLinesAndExitCodes) {
    struct Row {
        const char* name;
        std::string input;  // after "ready"
        bool close_input;
        std::vector<std::string> lines;  // after "ready"
        int code;
        const char* log;  // a text the log holds
    };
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
        ProgramWorld world;
        Program kestrune(kestrune_binary(), package_args(), world.env());
        EXPECT_EQ(kestrune.line(), std::optional<std::string>(R"({"event":"starting","subsystem":"ai"})"));
        EXPECT_EQ(kestrune.line(), std::optional<std::string>(R"({"event":"ready","subsystem":"ai"})"));
        kestrune.send(row.input);
        if (row.close_input) kestrune.close_input();
        for (const auto& expected : row.lines) {
            auto line = kestrune.line();
            ASSERT_TRUE(line);
            EXPECT_EQ(*line, expected);
            expect_canonical(*line);
        }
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
    big.send(std::string((32u << 20) + 10, 'x') + "\n{\"event\":\"stop\"}\n");
    EXPECT_EQ(big.line(), std::optional<std::string>(R"({"event":"stopping"})"));
    EXPECT_EQ(big.line(), std::optional<std::string>(R"({"code":0,"event":"stopped"})"));
    EXPECT_EQ(big.exit_code(), 0);

    // Arguments it does not know end it before it starts.
    Program usage(kestrune_binary(), {"--resource-dir"}, world.env("info"));
    EXPECT_EQ(usage.exit_code(), 1);
    EXPECT_NE(usage.errors().find("Error: --resource-dir requires a path"), std::string::npos) << usage.errors();
}

std::string routed(const std::string& id, const std::string& payload) {
    return R"({"event":"message","id":")" + id + R"(","payload":)" + payload + R"(,"source":"yvo"})" + "\n";
}
std::string text_frame(const std::string& id, const std::string& text) {
    boost::json::object frame{{"data", text}, {"kind", "text"}};
    return routed(id, R"({"action":"frame","frame":)" + boost::json::serialize(frame) + "}");
}
// The text of a routed text frame; none for other lines.
std::optional<std::string> frame_text(const std::string& line) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto* payload = v.as_object().if_contains("payload");
    const auto* frame = payload && payload->is_object() ? payload->as_object().if_contains("frame") : nullptr;
    const auto* data = frame && frame->is_object() ? frame->as_object().if_contains("data") : nullptr;
    if (!data || !data->is_string()) return std::nullopt;
    return std::string(data->as_string());
}

TEST(KestruneProgram, ASessionThroughItsStandardStreamsAndItsEndWhenKilled) {
    const std::string steps =
        R"({"expect":"initialize","result":{}},{"expect":"account/login/start","result":{"type":"apiKey"}},)"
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
    EXPECT_EQ(types, (std::vector<std::string>{"bridge/init", "error", "bridge/login/ready", "bridge/session-ready", "bridge/permissions/snapshot"}));

    // kestrune killed: its app server goes with it.
    auto group = world.stand_in_group();
    ASSERT_TRUE(group);
    ::kill(kestrune.pid(), SIGKILL);
    EXPECT_EQ(kestrune.exit_code(), 128 + SIGKILL);
    EXPECT_TRUE(eventually_blocking([&] { return ::kill(-*group, 0) != 0 && errno == ESRCH; }));
    // Neither the key nor the cookie reached the log, at its most verbose.
    EXPECT_EQ(kestrune.errors().find(kKey), std::string::npos);
    EXPECT_EQ(kestrune.errors().find("secret-cookie-9"), std::string::npos);
    EXPECT_NE(kestrune.errors().find("codex thread ready"), std::string::npos) << kestrune.errors();
}

}  // namespace
}  // namespace ai_program_test
