// Agent sessions through the AI service, run in the test on a clock the test
// moves, against the app server's stand-in as its own process: the login
// variants with the stand-in's recorded lines as oracle, the conversation
// (turns, steering, interrupts, approvals, elicitations), the bridge
// requests, the start-up's limits and the ways a session ends.
#include "ai_support.hpp"

#include "desktop/src/subsystems/ai/agent/session/bootstrap/login/browser.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/login_files.hpp"
#include "desktop/src/subsystems/ai/agent/message_approvals.hpp"
#include "desktop/src/subsystems/ai/agent/session/registries.hpp"

#include "base/async/task.hpp"

#include <boost/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace ai_session_test {
namespace {

using namespace quovanta_test;
namespace fs = std::filesystem;
namespace json = mcp::json;
namespace ai = quovanta::subsystems::ai;
namespace files = ai::agent::session::files;
namespace login = ai::agent::session::bootstrap::login;

constexpr const char* kKey = "sk-test-0123456789abcdef";

std::string compact(const json::Value& v) { return json::write_compact(v); }

std::string trim_copy(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(text.begin());
    return text;
}

const std::string* text_at(const json::Value& v, const char* key) {
    const json::Value* m = v.get(key);
    return m && m->is_string() ? &m->as_string() : nullptr;
}

std::string str_at(const json::Value& v, const char* key) {
    const std::string* text = text_at(v, key);
    return text ? *text : std::string("<no ") + key + ">";
}

// The bootstrap a scenario plays, up to the thread; `then` follows it.
const std::string kApiKeyLogin = R"({"expect":"account/login/start","result":{"type":"apiKey"}})";
const std::string kCompleted = R"({"send":{"method":"account/login/completed","params":{"success":true}}})";
std::string bootstrap_steps(const std::string& login_answer = kApiKeyLogin, const std::string& completed = kCompleted,
                            const std::string& thread = R"({"expect":"thread/start","result":{"thread":{"id":"thr-1"}}})") {
    std::string steps = R"({"expect":"initialize","result":{"userAgent":"stand-in"}},)" + login_answer + ",";
    if (!completed.empty()) steps += completed + ",";
    steps += R"({"expect":"account/read","result":{"account":{"type":"apiKey"},"requiresOpenaiAuth":true}},)" + thread;
    return steps;
}

// The AI service of one test: its folders, the stand-in's scenario, the
// control lines it reads and the protocol lines it writes.
class Service {
public:
    explicit Service(const std::string& steps, const std::string& extra = "")
        : scenario_env_("APP_SERVER_SCENARIO", (world_.root() / "scenario.json").string()), opener_log_(world_.root() / "opened.txt") {
        play(steps, extra);
        login::set_browser_opener([log = opener_log_](std::string url) -> base::async::Awaitable<std::optional<std::string>> {
            std::ofstream(log, std::ios::app) << url << "\n";
            co_return std::nullopt;
        });
    }
    ~Service() {
        if (task_.valid()) {
            feed_.line(R"({"event":"stop"})");
            (void)wait();
        }
        login::set_browser_opener(nullptr);
    }

    // The scenario of the next app server started (the record starts afresh).
    void play(const std::string& steps, const std::string& extra = "") {
        std::string text = R"({"expectApiKey":")" + std::string(kKey) + R"(","recordEnv":["OPENAI_BASE_URL","LD_PRELOAD","YVO_ACCESS_TOKEN"],"steps":[)" +
                           steps + "]";
        if (!extra.empty()) text += "," + extra;
        text += "}";
        std::error_code ec;
        fs::remove(world_.record(), ec);
        world_.scenario(parse(text));
    }

    void start(ai::ServiceOptions options = {}) {
        auto input = std::make_unique<TestInput>();
        feed_ = input->feed();
        options.clock = &clock_;
        ai::agent::app_state::ResolveInputs inputs;
        inputs.program = fs::path(ai_package_dir()) / "kestrune";
        inputs.codex_bin = stand_in_binary();
        inputs.mcp_bin = (fs::path(ai_package_dir()) / "mcp/quovanta-mcp").string();
        options.resolve = inputs;
        task_ = runtime().spawn(ai::run_ai_service(world_.project(), std::move(input), std::move(options)));
        EXPECT_EQ(out_.next(), R"({"event":"ready","subsystem":"ai"})");
    }

    void open(const std::string& id = "conn-1", const std::string& context = R"({"client_uuid":"client-1","agent_uuid":"agent-1"})") {
        feed_.line(R"({"event":"message","id":")" + id + R"(","payload":{"action":"open","context":)" + context + R"(},"source":"yvo"})");
    }
    void text(const std::string& data, const std::string& id = "conn-1") {
        json::Value frame = json::object({{"data", data}, {"kind", "text"}});
        json::Value line = json::object({{"event", "message"},
                                         {"id", id},
                                         {"payload", json::object({{"action", "frame"}, {"frame", std::move(frame)}})},
                                         {"source", "yvo"}});
        feed_.line(compact(line));
    }
    void frame(const std::string& kind, const std::string& id = "conn-1") {
        std::string data = kind == "close" ? "" : R"("data":[1,2,3],)";
        feed_.line(R"({"event":"message","id":")" + id + R"(","payload":{"action":"frame","frame":{)" + data + R"("kind":")" + kind +
                   R"("}},"source":"yvo"})");
    }
    void close(const std::string& id = "conn-1") {
        feed_.line(R"({"event":"message","id":")" + id + R"(","payload":{"action":"close"},"source":"yvo"})");
    }
    void init(const std::string& env = "{}") { text(R"({"type":"init","cookie":"sys_sesid=cookie-1","env":)" + env + "}"); }
    // Opens, sends init and the key, and waits for the session to be ready.
    json::Value ready(const std::string& env = "{}") {
        open();
        init(env);
        text(R"({"type":"api-key","key":")" + std::string(kKey) + R"("})");
        auto ready = out_.next_of_type("bridge/session-ready");
        EXPECT_TRUE(ready.has_value());
        EXPECT_TRUE(out_.next_of_type("bridge/permissions/snapshot"));
        return ready ? *ready : json::Value();
    }
    // Waits for the session's closing notice.
    bool closed(const std::string& id = "conn-1") {
        for (;;) {
            auto line = out_.next();
            if (!line) return false;
            auto v = parse(*line);
            const json::Value* payload = v.get("payload");
            const json::Value* action = payload ? payload->get("action") : nullptr;
            const std::string* got = text_at(v, "id");
            if (action && action->is_string() && action->as_string() == "closed" && got && *got == id) return true;
        }
    }
    void stop() { feed_.line(R"({"event":"stop"})"); }
    base::Result<void> wait() {
        auto handle = std::move(task_);
        return run([](base::async::JoinHandle<base::Result<void>> h) -> base::async::Awaitable<base::Result<void>> {
            auto joined = co_await h.join();
            if (!joined) co_return std::unexpected(base::box<base::async::JoinError>(joined.error()));
            co_return std::move(*joined);
        }(std::move(handle)));
    }
    // Waits until the stand-in has read a line holding `needle`.
    bool stand_in_read(const std::string& needle) {
        return eventually_blocking([&] {
            for (const auto& line : world_.recorded_input())
                if (line.find(needle) != std::string::npos) return true;
            return false;
        });
    }
    std::vector<json::Value> stand_in_lines() const {
        std::vector<json::Value> out;
        for (const auto& line : world_.recorded_input()) out.push_back(parse(line));
        return out;
    }
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        std::ifstream in(opener_log_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The stand-in's process group is gone (none of its processes lives).
    bool group_gone() const {
        auto start = world_.recorded_start();
        if (!start || !start->get("pgid")) return false;
        const json::Value& number = *start->get("pgid");
        const auto pgid = static_cast<pid_t>(number.kind() == json::Kind::Signed ? number.as_signed() : static_cast<std::int64_t>(number.as_unsigned()));
        return eventually_blocking([&] { return !group_lives(pgid); });
    }

    AiWorld& world() { return world_; }
    OutputCapture& out() { return out_; }
    base::async::ManualClock& clock() { return clock_; }
    TestInput::Feed& feed() { return feed_; }

private:
    AiWorld world_;
    ScopedEnv scenario_env_;
    fs::path opener_log_;
    OutputCapture out_;
    base::async::ManualClock clock_;
    TestInput::Feed feed_;
    base::async::JoinHandle<base::Result<void>> task_;
};

std::optional<json::Value> method_line(const std::vector<json::Value>& lines, const std::string& method) {
    for (const auto& l : lines)
        if (const std::string* m = text_at(l, "method"); m && *m == method) return l;
    return std::nullopt;
}

// ---------------------------------------------------------------------------

TEST(AiSession, AnApiKeySessionStartsItsAppServerAsTheOracleRecordsIt) {
    Service s(bootstrap_steps());
    s.start();
    s.open("conn-1", R"({"client_uuid":"client-1","agent_uuid":"agent-1","artifact_base_url":"http://127.0.0.1:4999/api/artifacts"})");
    s.init(R"({"OPENAI_BASE_URL":"http://proxy.invalid/v1"})");
    auto init = s.out().next_frame();
    ASSERT_TRUE(init);
    EXPECT_EQ(str_at(*init, "type"), "bridge/init");
    EXPECT_EQ(str_at(*init, "path"), (s.world().session_dir() / ".codex/history").string());
    auto missing = s.out().next_frame();
    ASSERT_TRUE(missing);
    EXPECT_EQ(compact(*missing), R"({"message":"key missing","type":"error"})");
    s.text(R"({"type":"api-key","key":"  )" + std::string(kKey) + R"(  "})");

    auto ready_login = s.out().next_of_type("bridge/login/ready");
    ASSERT_TRUE(ready_login);
    auto status = s.out().next_of_type("bridge/auth-status");
    ASSERT_TRUE(status);
    EXPECT_EQ(compact(*status), R"({"authMode":"apiKey","email":null,"planType":null,"requiresOpenaiAuth":true,"type":"bridge/auth-status"})");
    auto ready = s.out().next_of_type("bridge/session-ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(str_at(*ready, "threadId"), "thr-1");
    EXPECT_EQ(str_at(*ready, "cwd"), s.world().session_dir().string());
    auto snapshot = s.out().next_frame();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(str_at(*snapshot, "type"), "bridge/permissions/snapshot");

    // The stand-in's view: how it was started, and the lines in order.
    auto start = s.world().recorded_start();
    ASSERT_TRUE(start);
    EXPECT_EQ(compact(*start->get("args")), R"(["--listen","stdio://"])");
    EXPECT_EQ(start->get("cwd")->as_string(), s.world().session_dir().string());
    EXPECT_EQ(start->get("codexHome")->as_string(), (s.world().session_dir() / ".codex").string());
    EXPECT_EQ(start->get("pathHead")->as_string(), fs::path(stand_in_binary()).parent_path().string());
    EXPECT_TRUE(start->get("apiKeyMatches")->as_bool());
    EXPECT_EQ(start->get("clientUuid")->as_string(), "client-1");
    EXPECT_EQ(start->get("artifactBaseUrl")->as_string(), "http://127.0.0.1:4999/api/artifacts");
    EXPECT_EQ(compact(*start->get("env")), R"({"LD_PRELOAD":null,"OPENAI_BASE_URL":"http://proxy.invalid/v1","YVO_ACCESS_TOKEN":null})");

    const auto lines = s.stand_in_lines();
    ASSERT_GE(lines.size(), 5u);
    std::vector<std::string> seen;
    for (const auto& l : lines) seen.push_back((l.get("id") ? compact(*l.get("id")) : std::string("\"-\"")) + ":" + str_at(l, "method"));
    EXPECT_EQ(seen, (std::vector<std::string>{R"(1:initialize)", R"("-":initialized)", "2:account/login/start", "3:account/read", "4:thread/start"}));
    EXPECT_EQ(compact(*lines[2].get("params")), R"({"apiKey":")" + std::string(kKey) + R"(","type":"apiKey"})");
    EXPECT_EQ(compact(*lines[4].get("params")), R"({"approvalPolicy":"on-request","ephemeral":true,"sandbox":"workspace-write","serviceName":"quovanta_ai"})");

    // The key is sealed on disk, readable only by the user; the login is remembered.
    const fs::path key_file = s.world().session_dir() / ".codex/openai-api-key.file";
    EXPECT_EQ(read_file(key_file).find(kKey), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(trim_copy(read_file(s.world().session_dir() / ".codex/login.file")), "apiKey");
    // The session cookie went into the configuration for the MCP servers.
    EXPECT_NE(read_file(s.world().session_dir() / ".codex/config.toml").find("cookie-1"), std::string::npos);

    s.close();
    EXPECT_TRUE(s.closed());
    EXPECT_TRUE(s.group_gone());
    // ...and is gone from it with the session.
    EXPECT_EQ(read_file(s.world().session_dir() / ".codex/config.toml").find("cookie-1"), std::string::npos);
    s.stop();
    EXPECT_EQ(s.out().next(), R"({"event":"stopping"})");
    EXPECT_EQ(s.out().next(), R"({"code":0,"event":"stopped"})");
    EXPECT_TRUE(s.wait());
}

// How the app server's answers in the start-up end it: the page's last word
// is either the thread or the error.
TEST(AiSession, LoginAndThreadAnswersDecideTheStartUp) {
    struct Row {
        const char* name;
        std::string steps;
        const char* outcome;  // the thread id, or the error text's start
    };
    const Row rows[] = {
        {"thread at /result/threadId", bootstrap_steps(kApiKeyLogin, kCompleted, R"({"expect":"thread/start","result":{"threadId":"thr-2"}})"), "thr-2"},
        {"/result/thread/id wins", bootstrap_steps(kApiKeyLogin, kCompleted, R"({"expect":"thread/start","result":{"thread":{"id":"a"},"threadId":"b"}})"), "a"},
        {"a number is no thread id", bootstrap_steps(kApiKeyLogin, kCompleted, R"({"expect":"thread/start","result":{"id":7}})"),
         R"(thread/start response did not contain a thread id in a supported location: {"id":4,"result":{"id":7}})"},
        {"thread/start error", bootstrap_steps(kApiKeyLogin, kCompleted, R"({"expect":"thread/start","error":{"code":1,"message":"no"}})"),
         R"(thread/start failed: {"code":1,"message":"no"})"},
        {"login start error", bootstrap_steps(R"({"expect":"account/login/start","error":{"message":"bad key"}})", ""),
         R"(apiKey login failed: {"message":"bad key"})"},
        {"login start of another type", bootstrap_steps(R"({"expect":"account/login/start","result":{"type":"chatgpt"}})", ""),
         R"(apiKey login failed: {"id":2,"result":{"type":"chatgpt"}})"},
        {"login completed with an error",
         bootstrap_steps(kApiKeyLogin, R"({"send":{"method":"account/login/completed","params":{"success":false,"error":"expired"}}})"),
         R"(apiKey login failed: "expired")"},
        {"login completed with null", bootstrap_steps(kApiKeyLogin, R"({"send":{"method":"account/login/completed","params":{"success":false,"error":null}}})"),
         "apiKey login failed"},
        {"success as text is no success",
         bootstrap_steps(kApiKeyLogin, R"({"send":{"method":"account/login/completed","params":{"success":"true"}}})"), "apiKey login failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Service s(row.steps);
        s.start();
        s.open();
        s.init();
        s.text(R"({"type":"api-key","key":")" + std::string(kKey) + R"("})");
        std::optional<json::Value> last;
        for (;;) {
            auto f = s.out().next_frame();
            if (!f) break;
            const std::string* type = text_at(*f, "type");
            if (type && (*type == "bridge/session-ready" || *type == "bridge/error")) {
                last = f;
                break;
            }
        }
        ASSERT_TRUE(last);
        if (str_at(*last, "type") == "bridge/session-ready") {
            EXPECT_EQ(str_at(*last, "threadId"), row.outcome);
            s.close();
        } else {
            EXPECT_EQ(str_at(*last, "message"), row.outcome);
        }
        EXPECT_TRUE(s.closed());
        EXPECT_TRUE(s.group_gone());
    }
}

// A ChatGPT login: the authorization page is opened (checked), the app
// server's completion is recorded, and a later session validates it with
// account/read id 5 instead of logging in again.
TEST(AiSession, AChatGptLoginOpensItsPageAndIsValidatedNextTime) {
    const std::string login = R"({"expect":"account/login/start","result":{"type":"chatgpt","authUrl":"https://auth.example/authorize?x=1"}})";
    const std::string completed = R"({"send":{"method":"account/login/completed","params":{"success":true,"loginId":"L"}}})";
    {
        Service s(bootstrap_steps(login, completed));
        s.start();
        s.open();
        s.init();
        s.text(R"({"type":"bridge/login/start","payload":{"provider":"chatgpt"}})");
        auto snap = s.out().next_of_type("bridge/login/snapshot");
        ASSERT_TRUE(snap);
        EXPECT_EQ(compact(*snap->get("payload")), R"({"loggedIn":false,"login":null,"provider":"chatgpt"})");
        ASSERT_TRUE(s.out().next_of_type("bridge/session-ready"));
        EXPECT_EQ(s.opened(), std::vector<std::string>{"https://auth.example/authorize?x=1"});
        const auto lines = s.stand_in_lines();
        auto start = method_line(lines, "account/login/start");
        ASSERT_TRUE(start);
        EXPECT_EQ(compact(*start->get("params")), R"({"type":"chatgpt"})");
        EXPECT_EQ(trim_copy(read_file(s.world().session_dir() / ".codex/login.file")), "chatgpt");
        EXPECT_NE(read_file(s.world().session_dir() / ".codex/chatgpt.file").find("\"loginId\":\"L\""), std::string::npos);
        EXPECT_FALSE(s.world().recorded_start()->get("hasApiKey")->as_bool());
        s.close();
        EXPECT_TRUE(s.closed());

        // The same folder again, with the app server's own credentials
        // (the record is emptied at each preparation): account/read id 5,
        // refreshing the token, settles it, and no login is started.
        write_file(s.world().session_dir() / ".codex/auth.json", R"({"auth_mode":"chatgpt"})");
        s.play(R"({"expect":"initialize","result":{}},)"
               R"({"expect":"account/read","result":{"account":{"type":"chatgpt","email":"u@example"}}},)"
               R"({"expect":"account/read","result":{"account":{"type":"chatgpt"}}},)"
               R"({"expect":"thread/start","result":{"thread":{"id":"thr-9"}}})");
        s.open("conn-2");
        s.text(R"({"type":"init"})", "conn-2");
        auto ready = s.out().next_of_type("bridge/session-ready");
        ASSERT_TRUE(ready);
        EXPECT_EQ(str_at(*ready, "threadId"), "thr-9");
        const auto second = s.stand_in_lines();
        ASSERT_GE(second.size(), 3u);
        EXPECT_EQ(compact(second[2]), R"({"id":5,"method":"account/read","params":{"refreshToken":true}})");
        EXPECT_FALSE(method_line(second, "account/login/start"));
        EXPECT_EQ(s.opened().size(), 1u);
        s.close("conn-2");
        EXPECT_TRUE(s.closed("conn-2"));

        // A validation that finds no ChatGPT account clears the login.
        s.play(R"({"expect":"initialize","result":{}},{"expect":"account/read","result":{"account":{"type":"apiKey"}}})");
        s.open("conn-3");
        s.text(R"({"type":"init"})", "conn-3");
        auto error = s.out().next_of_type("bridge/error");
        ASSERT_TRUE(error);
        EXPECT_EQ(str_at(*error, "message"), "chatgpt login failed: account/read did not return an authenticated ChatGPT account");
        EXPECT_TRUE(s.closed("conn-3"));
        EXPECT_EQ(trim_copy(read_file(s.world().session_dir() / ".codex/login.file")), "");
    }
}

// A refused authorization page is never opened and ends the start-up.
TEST(AiSession, AnAuthorizationPageThatIsNoWebAddressIsNotOpened) {
    const char* urls[] = {"javascript:alert(1)", "file:///etc/passwd", "https://user:pw@auth.example/", "not a url"};
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        const std::string login = std::string(R"({"expect":"account/login/start","result":{"type":"chatgpt","authUrl":")") + url + R"("}})";
        Service s(bootstrap_steps(login, ""));
        s.start();
        s.open();
        s.init();
        s.text(R"({"type":"bridge/login/start","payload":{"provider":"chatgpt"}})");
        auto error = s.out().next_of_type("bridge/error");
        ASSERT_TRUE(error);
        EXPECT_TRUE(s.opened().empty());
        EXPECT_TRUE(s.closed());
        EXPECT_TRUE(s.group_gone());
    }
}

// Waits for the page's next frame that satisfies `match`.
template <class F>
std::optional<json::Value> frame_where(OutputCapture& out, F match) {
    for (;;) {
        auto f = out.next_frame();
        if (!f || match(*f)) return f;
    }
}
std::optional<json::Value> frame_with_method(OutputCapture& out, const std::string& method) {
    return frame_where(out, [&](const json::Value& f) {
        const std::string* m = text_at(f, "method");
        return m && *m == method;
    });
}

// A turn with its stream, a command approval answered briefly and then
// remembered, elicitations with an integer and a text id, steering and an
// interrupt: what reaches the page, and what the app server is answered.
TEST(AiSession, AConversationRelaysTurnsAndAnswersConsentOnlyAsTheUserChose) {
    const std::string approval = R"("method":"item/commandExecution/requestApproval","params":{"command":"ls -l","cwd":"/w","reason":"look","threadId":"thr-1"})";
    Service s(bootstrap_steps() + R"(,
        {"expect":"turn/start","result":{"turn":{"id":"turn-1"}}},
        {"send":{"method":"turn/started","params":{"turn":{"id":"turn-1"}}}},
        {"send":{"method":"item/agentMessage/delta","params":{"delta":"Looking."}}},
        {"send":{"id":7,)" + approval + R"(}},
        {"awaitResponse":7},
        {"send":{"id":8,)" + approval + R"(}},
        {"awaitResponse":8},
        {"send":{"id":"e-1","method":"mcpServer/elicitation/request","params":{"mode":"form","message":"text id"}}},
        {"send":{"id":9,"method":"mcpServer/elicitation/request","params":{"mode":"form","message":"allow?","_meta":{"persist":["always"]}}}},
        {"awaitResponse":9},
        {"send":{"method":"serverRequest/resolved","params":{"requestId":9}}},
        {"expect":"turn/steer","result":{}},
        {"expect":"turn/interrupt","result":{}},
        {"send":{"method":"turn/completed","params":{"turn":{"id":"turn-1"}}}})");
    s.start();
    s.ready();
    s.text("  List the files.  ");
    auto started = frame_with_method(s.out(), "turn/started");
    ASSERT_TRUE(started);
    auto delta = frame_with_method(s.out(), "item/agentMessage/delta");
    ASSERT_TRUE(delta);

    // The first approval: annotated for the page, answered by its short word.
    auto first = frame_with_method(s.out(), "item/commandExecution/requestApproval");
    ASSERT_TRUE(first);
    const json::Value* bridge = first->get("params")->get("_bridge");
    ASSERT_TRUE(bridge);
    EXPECT_EQ(compact(*bridge->get("acceptedChoices")), R"(["accept","acceptForSession","decline","cancel"])");
    EXPECT_FALSE(bridge->get("alreadyAnswered")->as_bool());
    EXPECT_EQ(str_at(*bridge, "scopeKey"), R"(command_execution:{"command":"ls -l","cwd":"/w","reason":"look"})");
    s.text("Session");
    // The second of the same scope is answered from the remembered choice;
    // the page still sees it, marked.
    auto second = frame_with_method(s.out(), "item/commandExecution/requestApproval");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->get("params")->get("_bridge")->get("alreadyAnswered")->as_bool());
    EXPECT_EQ(str_at(*second->get("params")->get("_bridge"), "rememberedChoice"), "acceptForSession");

    // An elicitation with a text id is relayed as it is; the integer one
    // takes the persist option as its answer.
    auto text_id = frame_with_method(s.out(), "mcpServer/elicitation/request");
    ASSERT_TRUE(text_id);
    EXPECT_EQ(text_id->get("params")->get("_bridge"), nullptr);
    auto elicitation = frame_with_method(s.out(), "mcpServer/elicitation/request");
    ASSERT_TRUE(elicitation);
    EXPECT_EQ(compact(*elicitation->get("params")->get("_bridge")->get("acceptedChoices")), R"(["accept","decline","cancel","always"])");
    s.text("ALWAYS");
    ASSERT_TRUE(frame_with_method(s.out(), "serverRequest/resolved"));
    s.text("Also the hidden ones.");
    ASSERT_TRUE(s.stand_in_read("turn/steer"));
    s.text("/abort");
    ASSERT_TRUE(frame_with_method(s.out(), "turn/completed"));
    s.text("interrupt");
    auto none = frame_where(s.out(), [](const json::Value& f) { return text_at(f, "type") != nullptr; });
    ASSERT_TRUE(none);
    EXPECT_EQ(compact(*none), R"({"message":"No active turn to interrupt.","type":"bridge/error"})");

    // The oracle: what the app server read after the thread.
    const auto lines = s.stand_in_lines();
    std::vector<std::string> after;
    bool in_session = false;
    for (const auto& l : lines) {
        if (const std::string* m = text_at(l, "method"); m && *m == "thread/start") {
            in_session = true;
            continue;
        }
        if (!in_session) continue;
        json::Value copy = l;
        after.push_back(compact(copy));
    }
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(after[0],
              R"({"id":5,"method":"turn/start","params":{"approvalPolicy":"on-request","input":[{"text":"  List the files.  ","type":"text"}],"sandboxPolicy":{"type":"workspaceWrite"},"threadId":"thr-1"}})");
    EXPECT_EQ(after[1], R"({"id":7,"jsonrpc":"2.0","result":{"decision":"acceptForSession"}})");
    EXPECT_EQ(after[2], R"({"id":8,"jsonrpc":"2.0","result":{"decision":"acceptForSession"}})");
    EXPECT_EQ(after[3], R"({"id":9,"jsonrpc":"2.0","result":{"action":"accept","content":{},"persist":"always"}})");
    EXPECT_EQ(after[4],
              R"({"id":6,"method":"turn/steer","params":{"expectedTurnId":"turn-1","input":[{"text":"Also the hidden ones.","type":"text"}],"threadId":"thr-1"}})");
    EXPECT_EQ(after[5], R"({"id":7,"method":"turn/interrupt","params":{"threadId":"thr-1","turnId":"turn-1"}})");
}

// The bridge requests of a running session: the key is never shown, the
// configuration and the permission mode reach the next turn, a login is read
// and logged out.
TEST(AiSession, BridgeRequestsShowNoKeyAndReachTheNextTurn) {
    Service s(bootstrap_steps());
    s.start();
    s.ready();
    s.text(R"({"type":"bridge/openai-api-key/get"})");
    auto key = s.out().next_frame();
    ASSERT_TRUE(key);
    EXPECT_EQ(compact(*key), R"({"payload":{"masked":"sk-...cdef","present":true},"type":"bridge/openai-api-key/snapshot"})");
    s.text(R"({"type":"bridge/openai-api-key/update","payload":{"key":" sk-other-key-99999999 "}})");
    auto updated = s.out().next_frame();
    ASSERT_TRUE(updated);
    EXPECT_EQ(compact(*updated), R"({"payload":{"masked":"sk-...9999","present":true},"type":"bridge/openai-api-key/snapshot"})");
    EXPECT_EQ(read_file(s.world().session_dir() / ".codex/openai-api-key.file").find("sk-other"), std::string::npos);
    s.text(R"({"type":"bridge/openai-api-key/update","payload":{"key":7}})");
    auto refused = s.out().next_frame();
    ASSERT_TRUE(refused);
    EXPECT_EQ(str_at(*refused, "message"), "bridge/openai-api-key/update requires a string key");

    s.text(R"({"type":"bridge/config/update","payload":{"model":"m-7","model_reasoning_effort":"low"}})");
    auto config = s.out().next_frame();
    ASSERT_TRUE(config);
    EXPECT_EQ(str_at(*config, "type"), "bridge/config/snapshot");
    EXPECT_EQ(str_at(*config->get("payload"), "model"), "m-7");
    s.text(R"({"type":"bridge/config/get"})");
    auto got = s.out().next_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(str_at(*got->get("payload"), "model"), "m-7");
    EXPECT_TRUE(got->get("payload")->get("mcp_servers"));

    s.text(R"({"type":"bridge/permissions/update","id":"p1","payload":{"mode":"full-access"}})");
    auto mode = s.out().next_frame();
    ASSERT_TRUE(mode);
    EXPECT_EQ(str_at(*mode, "type"), "bridge/permissions/snapshot");
    EXPECT_EQ(str_at(*mode, "id"), "p1");
    EXPECT_EQ(str_at(*mode->get("payload"), "mode"), "full-access");
    s.text(R"({"type":"bridge/permissions/update","id":2,"payload":{"mode":"root"}})");
    auto bad_mode = s.out().next_frame();
    ASSERT_TRUE(bad_mode);
    EXPECT_EQ(compact(*bad_mode), R"({"id":2,"message":"permission mode must be workspace or full-access","type":"bridge/permissions/error"})");

    s.text("Go.");
    ASSERT_TRUE(s.stand_in_read("turn/start"));
    auto turn = method_line(s.stand_in_lines(), "turn/start");
    ASSERT_TRUE(turn);
    EXPECT_EQ(compact(*turn->get("params")),
              R"({"approvalPolicy":"never","effort":"low","input":[{"text":"Go.","type":"text"}],"model":"m-7","sandboxPolicy":{"type":"dangerFullAccess"},"threadId":"thr-1"})");

    s.text(R"({"type":"bridge/login/get"})");
    auto login = frame_where(s.out(), [](const json::Value& f) { return text_at(f, "type") && str_at(f, "type") == "bridge/login/snapshot"; });
    ASSERT_TRUE(login);
    EXPECT_EQ(compact(*login->get("payload")), R"({"loggedIn":true,"login":null,"provider":"apiKey"})");
    s.text(R"({"type":"bridge/login/logout"})");
    auto out = frame_where(s.out(), [](const json::Value& f) { return text_at(f, "type") && str_at(f, "type") == "bridge/login/snapshot"; });
    ASSERT_TRUE(out);
    EXPECT_EQ(compact(*out->get("payload")), R"({"loggedIn":false,"login":null})");
    EXPECT_EQ(trim_copy(read_file(s.world().session_dir() / ".codex/login.file")), "");

    // No frame the page got holds the key.
    for (const auto& line : s.out().all()) {
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
        EXPECT_EQ(line.find("sk-other-key"), std::string::npos) << line;
    }
}

// The last word of a session to the page: its error text, or "" when it
// closed without one.
std::string session_end(Service& s, const std::string& id = "conn-1") {
    std::string error;
    for (;;) {
        auto line = s.out().next();
        if (!line) return "<no end>";
        auto v = parse(*line);
        if (str_at(v, "id") != id) continue;
        const json::Value* payload = v.get("payload");
        if (!payload) continue;
        if (str_at(*payload, "action") == "closed") return error;
        const json::Value* frame = payload->get("frame");
        if (!frame || str_at(*frame, "kind") != "text") continue;
        auto inner = parse(str_at(*frame, "data"));
        if (inner.is_object() && str_at(inner, "type") == "bridge/error") error = str_at(inner, "message");
    }
}

// How a session ends, from the start-up on: the page hears why, and nothing
// of the app server's process group is left.
TEST(AiSession, EveryEndTakesTheAppServersGroupWithIt) {
    const std::string hang_in_login = R"({"grandchild":true},{"expect":"initialize","result":{}},{"hang":true})";
    struct Row {
        const char* name;
        std::string steps;
        bool ready_first;
        std::function<void(Service&)> act;
        const char* error;  // the page's last error ("" for none)
    };
    const Row rows[] = {
        {"the start-up's limit", hang_in_login, false,
         [](Service& s) { EXPECT_TRUE(run(advance_when_asleep(s.clock(), std::chrono::seconds(300)))); },
         ai::agent::session::kBootstrapTimeout},
        {"the page closing in the start-up", hang_in_login, false, [](Service& s) { s.close(); }, "agent session shutdown during bootstrap"},
        {"the stop in the start-up", hang_in_login, false,
         [](Service& s) { s.stop(); }, "agent session shutdown during bootstrap"},
        {"the app server exiting in the start-up", R"({"expect":"initialize","result":{}},{"exit":3})", false, [](Service&) {},
         "codex-app-server exited during API-key login"},
        {"the environment manager going away", bootstrap_steps() + R"(,{"grandchild":true})", true,
         [](Service& s) { s.feed().line(R"({"event":"subsystem-unavailable","subsystem":"yvo"})"); }, ""},
        {"the page closing mid-turn", bootstrap_steps() + R"(,{"grandchild":true},{"expect":"turn/start","result":{}},{"hang":true})", true,
         [](Service& s) {
             s.text("Work.");
             ASSERT_TRUE(s.stand_in_read("turn/start"));
             s.frame("close");
         },
         ""},
        {"the app server exiting mid-session", bootstrap_steps() + R"(,{"exit":0})", true, [](Service&) {},
         "codex-app-server exited and closed stdout"},
        {"an app-server line over the limit", bootstrap_steps() + R"(,{"sendLarge":34000000},{"hang":true})", true, [](Service&) {},
         ai::agent::app_server_process::kLineTooLong},
        {"an app-server line that is not UTF-8", bootstrap_steps() + R"(,{"sendHex":"7b22c3"},{"hang":true})", true, [](Service&) {},
         "failed reading app-server stdout"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Service s(row.steps);
        s.start();
        if (row.ready_first) {
            s.ready();
        } else {
            s.open();
            s.init();
            s.text(R"({"type":"api-key","key":")" + std::string(kKey) + R"("})");
            ASSERT_TRUE(s.stand_in_read("initialize"));
        }
        row.act(s);
        EXPECT_EQ(session_end(s), row.error);
        EXPECT_TRUE(s.group_gone());
        if (std::string(row.name) != "the stop in the start-up") {
            s.stop();
            EXPECT_EQ(s.out().next(), R"({"event":"stopping"})");
        }
        EXPECT_EQ(s.out().next(), R"({"code":0,"event":"stopped"})");
        EXPECT_TRUE(s.wait());
    }
}

// What the app server writes besides JSON reaches the page as text, its
// standard error only the log; a CRLF line is one line.
TEST(AiSession, AppServerLinesThatAreNoJsonAreRelayedAsText) {
    Service s(bootstrap_steps() + R"(,{"stderr":"chatter on stderr"},{"sendText":"not json at all"},)"
                                  R"({"sendText":"{\"method\":\"crlf/line\",\"params\":{}}\r"},{"send":{"method":"after","params":{}}})");
    s.start();
    s.ready();
    auto text = s.out().next_frame();
    ASSERT_TRUE(text);
    EXPECT_EQ(compact(*text), R"("not json at all")");
    auto crlf = s.out().next_frame();
    ASSERT_TRUE(crlf);
    EXPECT_EQ(compact(*crlf), R"({"method":"crlf/line","params":{}})");
    auto after = s.out().next_frame();
    ASSERT_TRUE(after);
    EXPECT_EQ(str_at(*after, "method"), "after");
    for (const auto& line : s.out().all()) EXPECT_EQ(line.find("chatter"), std::string::npos);
}

// Messages the session only passes on (notifications, requests and answers
// it does not act on) reach the page as the app server wrote them, whatever
// their form (blanks, member order, escapes, number forms), a streamed run
// included; those it acts on and lines that are no JSON come as before.
TEST(AiSession, PassedOnMessagesReachThePageAsTheAppServerWroteThem) {
    const std::string written[] = {
        R"({ "params" : { "b" : 1, "a" : "caf\u00e9 \"q\" \/ \ud83d\ude00" } , "method" : "item/agentMessage/delta" })",
        R"({"method":"item/numbers","params":{"n":1.50,"e":1E+2,"big":18446744073709551615,"neg":-0,"tiny":1e-400}})",
        R"({"params":{"x":1},"method":"item/repeated","method":"item/repeated/last","id":"3"})",
        "{\"method\":\"item/text\",\"params\":{\"t\":\"tab\\tline\\nend \xE2\x82\xAC\"}}",
        R"({"method":"item/beyond","params":{"x":1e400}})",  // no JSON to the session's reader: text as well
        R"({ "result" : { "b" : [ ], "a" : null } , "id" : 41 })",  // an answer
        R"({"method":7,"params":{}})",
    };
    constexpr int kStreamed = 40;
    std::string steps = bootstrap_steps();
    for (const auto& w : written) {
        boost::json::object step{{"sendText", w}};
        steps += "," + boost::json::serialize(step);
    }
    steps += R"(,{"sendText":"{\"method\":\"item/crlf\",\"params\":{}}\r"})";
    steps += R"(,{"stream":{"count":)" + std::to_string(kStreamed) + R"(,"size":200,"method":"item/streamed"}})";
    steps += R"(,{"send":{"method":"turn/started","params":{"turn":{"id":"turn-1"}}}})";
    // A method acted on is one whatever escapes its name holds: handled, so
    // written again, not passed on as written.
    steps += R"(,{"sendText":"{\"method\":\"turn\\/completed\",\"params\":{\"turn\":{ \"id\":\"turn-1\"}}}"})";
    Service s(steps);
    s.start();
    s.ready();
    for (const auto& w : written) {
        auto text = s.out().next_frame_text();
        ASSERT_TRUE(text) << w;
        EXPECT_EQ(*text, w);
    }
    auto crlf = s.out().next_frame_text();
    ASSERT_TRUE(crlf);
    EXPECT_EQ(*crlf, R"({"method":"item/crlf","params":{}})");
    // The stand-in's streamed line: the method, then a pad to 200 bytes.
    std::string streamed = R"({"method":"item/streamed","params":{"pad":")";
    streamed.append(200 - streamed.size() - 3, 'x');
    streamed += "\"}}";
    for (int i = 0; i < kStreamed; ++i) {
        auto text = s.out().next_frame_text();
        ASSERT_TRUE(text) << i;
        ASSERT_EQ(*text, streamed) << i;
    }
    auto started = s.out().next_frame_text();
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, R"({"method":"turn/started","params":{"turn":{"id":"turn-1"}}})");
    auto completed = s.out().next_frame_text();
    ASSERT_TRUE(completed);
    EXPECT_EQ(*completed, R"({"method":"turn/completed","params":{"turn":{"id":"turn-1"}}})");
}

// Lines the app server wrote together reach the page whole and in order,
// those it acts on in between handled where they stand (an approval waits
// for the page while the lines after it go on), and a line over the limit
// among them ends the session only after the lines before it.
TEST(AiSession, AppServerLinesReadTogetherKeepTheirOrderUpToALineOverTheLimit) {
    // More than one read of the pipe (256 KiB), than a run (256 lines) and
    // than the runs read ahead (4): the reader waits for the session's
    // places in the middle of a read, and lines cross the reads' ends.
    constexpr int kStreamed = 1500;
    std::string steps = bootstrap_steps();
    steps += R"(,{"stream":{"count":)" + std::to_string(kStreamed) + R"(,"size":200,"method":"item/first"}})";
    steps += R"(,{"send":{"id":90,"method":"item/commandExecution/requestApproval","params":{"command":"ls","cwd":"/"}}})";
    steps += R"(,{"stream":{"count":)" + std::to_string(kStreamed) + R"(,"size":200,"method":"item/second"}})";
    steps += R"(,{"sendLarge":34000000},{"hang":true})";
    Service s(steps);
    s.start();
    s.ready();
    auto pad = [](const std::string& method) {
        std::string line = R"({"method":")" + method + R"(","params":{"pad":")";
        line.append(200 - line.size() - 3, 'x');
        return line + "\"}}";
    };
    for (int i = 0; i < kStreamed; ++i) {
        auto text = s.out().next_frame_text();
        ASSERT_TRUE(text) << i;
        ASSERT_EQ(*text, pad("item/first")) << i;
    }
    auto approval = s.out().next_frame();
    ASSERT_TRUE(approval);
    EXPECT_EQ(str_at(*approval, "method"), "item/commandExecution/requestApproval");
    for (int i = 0; i < kStreamed; ++i) {
        auto text = s.out().next_frame_text();
        ASSERT_TRUE(text) << i;
        ASSERT_EQ(*text, pad("item/second")) << i;
    }
    EXPECT_EQ(session_end(s), ai::agent::app_server_process::kLineTooLong);
    EXPECT_TRUE(s.group_gone());
}

// Status notices of the app server reach the page twice: as they are, and
// read for the page (an MCP server's start-up, the account).
TEST(AiSession, StatusNoticesAreReadForThePage) {
    Service s(bootstrap_steps() + R"(,{"send":{"method":"mcpServer/startupStatus/updated","params":{"name":"quovanta_mcp","status":"failed","error":"no such file"}}},)"
                                  R"({"send":{"method":"account/updated","params":{"authMode":"chatgpt","planType":"plus"}}})");
    s.start();
    s.ready();
    EXPECT_TRUE(frame_with_method(s.out(), "mcpServer/startupStatus/updated"));
    auto mcp = s.out().next_frame();
    ASSERT_TRUE(mcp);
    EXPECT_EQ(compact(*mcp), R"({"error":"no such file","name":"quovanta_mcp","status":"failed","type":"bridge/mcp-server-status"})");
    auto account = s.out().next_frame();
    ASSERT_TRUE(account);
    EXPECT_EQ(compact(*account), R"({"authMode":"chatgpt","email":null,"planType":"plus","requiresOpenaiAuth":null,"type":"bridge/auth-status"})");
    EXPECT_TRUE(frame_with_method(s.out(), "account/updated"));
}

// Consent requests beyond the queue's bound are refused to the app server
// (no decision is made up) and the page hears of it; the ones shown and
// queued stay answerable.
TEST(AiSession, ApprovalsBeyondTheQueueAreRefusedNotDecided) {
    const std::size_t total = ai::agent::message_approvals::kMaxQueuedApprovals + 2;
    std::string steps = bootstrap_steps();
    for (std::size_t i = 1; i <= total; ++i)
        steps += R"(,{"send":{"id":)" + std::to_string(1000 + i) +
                 R"(,"method":"item/commandExecution/requestApproval","params":{"command":"c)" + std::to_string(i) + R"("}}})";
    steps += R"(,{"awaitResponse":)" + std::to_string(1000 + total) + "}";
    Service s(steps);
    s.start();
    s.ready();
    auto refused = s.out().next_of_type("bridge/error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(str_at(*refused, "message"), "Too many approval requests are waiting; the app server was told that one was not shown.");
    ASSERT_TRUE(s.stand_in_read(R"("id":)" + std::to_string(1000 + total)));
    const auto lines = s.stand_in_lines();
    const json::Value& answer = lines.back();
    EXPECT_EQ(compact(answer), R"({"error":{"code":-32000,"message":"too many approval requests are waiting"},"id":)" + std::to_string(1000 + total) +
                                   R"(,"jsonrpc":"2.0"})");
    // The first is still the user's to answer, and the next one comes up.
    s.text("decline");
    ASSERT_TRUE(s.stand_in_read(R"("id":1001,"jsonrpc":"2.0","result":{"decision":"decline"})"));
}

// A stop while the app server reads nothing (its input pipe full): the
// session cannot hear it, so the service ends it after its wait.
TEST(AiSession, AStopEndsSessionsThatDoNotEndInTime) {
    Service s(bootstrap_steps() + R"(,{"grandchild":true},{"hang":true})");
    s.start();
    s.ready();
    s.text(std::string(4 << 20, 'x'));  // more than the pipe holds
    ASSERT_TRUE(eventually_blocking([&] { return s.world().recorded_input().size() >= 5; }));
    s.stop();
    EXPECT_EQ(s.out().next(), R"({"event":"stopping"})");
    EXPECT_TRUE(run(advance_when_asleep(s.clock(), std::chrono::seconds(5))));
    EXPECT_EQ(s.out().next(), R"({"code":0,"event":"stopped"})");
    EXPECT_TRUE(s.wait());
    EXPECT_TRUE(s.group_gone());
}

// What the page sends that the session cannot use: a word back, or the
// session's end, and never a hang.
TEST(AiSession, BadInputFromThePage) {
    struct Row {
        const char* name;
        std::function<void(Service&)> send;
        const char* error;  // the session's end
    };
    const auto init_text = [](const char* text) { return [text](Service& s) { s.text(text); }; };
    const Row rows[] = {
        {"a null cookie", init_text(R"({"type":"init","cookie":null})"), "failed to parse agent init message"},
        {"a number in env", init_text(R"({"type":"init","env":{"A":1}})"), "failed to parse agent init message"},
        {"a repeated type", init_text(R"({"type":"init","type":"init"})"), "failed to parse agent init message"},
        {"not JSON", init_text("hello"), "failed to parse agent init message"},
        {"another type", init_text(R"({"type":"hello"})"), "expected first agent websocket message to be type=init"},
        {"a preload library", init_text(R"({"type":"init","env":{"LD_PRELOAD":"/tmp/x.so"}})"), "session environment variable LD_PRELOAD is not allowed"},
        {"an interpreter option", init_text(R"({"type":"init","env":{"NODE_OPTIONS":"--require /tmp/x"}})"), "session environment variable NODE_OPTIONS is not allowed"},
        {"a name with =", init_text(R"({"type":"init","env":{"A=B":"1"}})"), "session environment variable names must be nonempty and contain neither NUL nor '='"},
        {"closing before init", [](Service& s) { s.frame("close"); }, "agent websocket closed before init message was received"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Service s(bootstrap_steps());
        s.start();
        s.open();
        s.frame("binary");
        auto binary = s.out().next_frame();
        ASSERT_TRUE(binary);
        EXPECT_EQ(str_at(*binary, "message"), "Binary websocket frames are not supported. Send a text init message instead.");
        row.send(s);
        // The environment is checked once the login is chosen.
        if (std::string(row.error).starts_with("session environment")) s.text(R"({"type":"api-key","key":")" + std::string(kKey) + R"("})");
        EXPECT_EQ(session_end(s), row.error);
        EXPECT_FALSE(s.world().recorded_start()) << "no app server was started";
    }

    // In a running session: binary frames, unknown bridge types and answers
    // that answer nothing go on; a ping is answered.
    Service s(bootstrap_steps());
    s.start();
    s.ready();
    s.frame("binary");
    auto binary = s.out().next_frame();
    ASSERT_TRUE(binary);
    EXPECT_EQ(str_at(*binary, "message"), "Binary websocket frames are not supported. Send text frames instead.");
    s.frame("ping");
    for (;;) {
        auto line = s.out().next();
        ASSERT_TRUE(line);
        if (line->find(R"("kind":"pong")") != std::string::npos) {
            EXPECT_NE(line->find(R"("data":[1,2,3])"), std::string::npos);
            break;
        }
    }
    s.text(R"({"type":"bridge/unknown-thing"})");
    ASSERT_TRUE(s.stand_in_read("bridge/unknown-thing"));
    s.text(R"({"jsonrpc":"2.0","id":77,"result":{"decision":"accept"}})");
    ASSERT_TRUE(s.stand_in_read(R"("id":77)"));
    s.close();
    EXPECT_EQ(session_end(s), "");
}

// A provider's login page in the browser: its address built with encoded
// values, and a wait that ends on its limit, on the stop and when the page
// goes or sends its close frame, each with its reason; a ping meanwhile is
// answered.
TEST(AiSession, AnExternalLoginWaitEndsOnItsLimitTheStopOrThePage) {
    ScopedEnv pattern("QUOVANTA_LOGIN_URL", "https://login.example/start?cb={callback}&u={client_uuid}");
    struct Row {
        const char* name;
        std::function<void(Service&)> act;
        const char* error;
    };
    const Row rows[] = {
        {"the limit", [](Service& s) { EXPECT_TRUE(run(advance_when_asleep(s.clock(), std::chrono::minutes(10)))); },
         "the external login was not completed in time; start the login again"},
        {"the stop", [](Service& s) { s.stop(); }, "agent websocket closed while waiting for the external login to complete"},
        {"the page", [](Service& s) { s.close(); }, "agent websocket closed while waiting for the external login to complete"},
        // A ping meanwhile is answered at once, and the page's close frame
        // ends the wait as its going does.
        {"the page's close frame after a ping",
         [](Service& s) {
             s.frame("ping");
             bool ponged = false;
             while (auto line = s.out().next()) {
                 if (line->find(R"("kind":"pong")") != std::string::npos) {
                     ponged = line->find(R"("data":[1,2,3])") != std::string::npos;
                     break;
                 }
             }
             EXPECT_TRUE(ponged);
             s.frame("close");
         },
         "agent websocket closed while waiting for the external login to complete"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Service s(bootstrap_steps());
        s.start();
        s.open("conn-1", R"({"client_uuid":"c&d=1 ?","agent_uuid":"a"})");
        s.init();
        s.text(R"({"type":"bridge/login/start","payload":{"provider":"github"}})");
        ASSERT_TRUE(eventually_blocking([&] { return !s.opened().empty(); }));
        EXPECT_EQ(s.opened(), std::vector<std::string>{"https://login.example/start?cb=quovanta%3A%2F%2Fauth%2Fgithub%3Fclient_uuid%3Dc%2526d%253D1%2520%253F&u=c%26d%3D1%20%3F"});
        row.act(s);
        EXPECT_EQ(session_end(s), row.error);
        EXPECT_FALSE(s.world().recorded_start());
    }
}

}  // namespace
}  // namespace ai_session_test
