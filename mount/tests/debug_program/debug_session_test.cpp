// The debugger's DAP session through the mount program's debug pipe, the
// program started as its own process against host-sim with the driver that
// mounts nothing: the greeting from getDebugInfo, initialize with the
// capabilities, a launch that fails in its preparation and ends the session,
// and the report read back from the debug-status pipe; every
// JSONTestSuite document sent as a frame body and as a request's arguments;
// an independent DAP client (the DAP test support package's DebugClient, in
// node) launching, stepping, pausing and attaching, whose received messages
// are checked against the protocol's published JSON schema (python
// jsonschema).

#include "mount/tests/debug_pipe/pair.hpp"
#include "mount/tests/metadata_pipe/pipe_client.hpp"
#include "mount/tests/program/child_process.hpp"
#include "mount/tests/program/program_support.hpp"

#include "rudiv/tests/support/host_client.hpp"
#include "rudiv/tests/support/sim_suite.hpp"

#include "base/json/reader.hpp"
#include "base/testing/build_path.hpp"
#include "base/testing/python.hpp"
#include "base/testing/read_file.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

namespace debug_session_program_test {
using namespace program_test;
namespace {

namespace json = boost::json;
using debug_pipe_test::client_read_frame;
using debug_pipe_test::frame;

class DapConnection;
struct DapClientCase;

class DebugSessionProgram : public rudiv::testing::SimSuite<DebugSessionProgram> {
public:
    // The programs and the running job the clients debug.
    static json::object host_config() {
        std::ifstream in(base::testing::build_path(QV_SOURCE_DIR) + "/mount/tests/program/data/debug_programs.json");
        return json::parse(std::string(std::istreambuf_iterator<char>(in), {})).as_object();
    }

protected:
    void SetUp() override {
        rudiv::testing::SimSuite<DebugSessionProgram>::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "debug-session-run-XXXXXX").string();
        runtime_dir_ = ::mkdtemp(pattern.data());
        auto options = host_sim_options(rudiv::testing::ports_of(*sim_), "/tmp/voduzo-debug-session-test");
        options.insert(options.end(),
                       {"--mount-id", "0x3C4D", "--debugger-hub-port", std::to_string(sim_->port("debughub"))});
        child_ = Child::start(base::testing::build_path(FAKE_DRIVER_MOUNT_BINARY), std::move(options),
                              {{"ZEZUZ_PASSWORD", "Secret1"}, {"XDG_RUNTIME_DIR", runtime_dir_}});
        ASSERT_TRUE(child_);
        ASSERT_TRUE(child_->wait_for_error_line("SQL instance ID: ")) << child_->err();
        command_socket_ = printed("Command socket: ");
        debug_socket_ = printed("Debug socket: ");
        status_socket_ = printed("Debug status socket: ");
        auto info = ask(R"("type":"getDebugInfo")");
        ASSERT_EQ(info["ok"], true) << json::serialize(info);
        debug_ = info["debug"].as_object();
    }
    void TearDown() override {
        if (child_) {
            child_->write_input("stop\n");
            EXPECT_EQ(child_->wait_exit(), stop_failure_expected_ ? 1 : 0) << child_->err();
            if (stop_failure_expected_) {
                EXPECT_NE(child_->err().find("Error: Debug listener or session cleanup failed"), std::string::npos);
            }
        }
        std::filesystem::remove_all(runtime_dir_);
        rudiv::testing::SimSuite<DebugSessionProgram>::TearDown();
    }

    std::string printed(std::string_view label) const {
        const auto& err = child_->err();
        const auto at = err.find(label);
        if (at == std::string::npos) return {};
        const auto from = at + label.size();
        return err.substr(from, err.find('\n', from) - from);
    }
    json::object ask(const std::string& members) const {
        const std::string line =
            metadata_pipe_test::exchange(command_socket_, R"({"version":1,"zizirUr":"00003C4D","id":"dbg",)" + members + "}\n")
                .value_or("no answer");
        boost::system::error_code ec;
        auto parsed = json::parse(line, ec);
        EXPECT_FALSE(ec) << line;
        return ec || !parsed.is_object() ? json::object() : parsed.as_object();
    }
    std::string greeting(std::string_view mode) const {
        return R"({"version":2,"zizirUr":")" + std::string(debug_.at("zizirUr").as_string()) + R"(","instanceId":")" +
               std::string(debug_.at("instanceId").as_string()) + R"(","mode":")" + std::string(mode) +
               R"(","retainedStatusVersion":1})";
    }
    json::object status_of(const std::string& debug_session_id) const {
        const std::string request = R"({"version":1,"zizirUr":"00003C4D","id":"st","type":"getDebugSessionStatus",)"
                                    R"("instanceId":")" +
                                    std::string(debug_.at("instanceId").as_string()) + R"(","debugSessionId":")" +
                                    debug_session_id + "\"}\n";
        const auto line = metadata_pipe_test::exchange(status_socket_, request).value_or("");
        boost::system::error_code ec;
        auto parsed = json::parse(line, ec);
        return ec || !parsed.is_object() ? json::object() : parsed.as_object();
    }

    // A native session of ORDERS launched through `client` and released to
    // its entry stop (line 2): the stop's thread and source; none when the
    // connection ended first.
    struct EntryStop {
        std::int64_t thread = 0;
        std::int64_t source = 0;
    };
    static std::optional<EntryStop> orders_at_entry(DapConnection& client);
    // The session's report on the status pipe names a failure as its end.
    void expect_failure_reported(const std::string& debug_session_id) {
        json::object status;
        ASSERT_TRUE(metadata_pipe_test::eventually([&] {
            status = status_of(debug_session_id);
            return status["phase"] == "terminal";
        })) << json::serialize(status);
        EXPECT_EQ(status["report"].at("trigger"), "nativeFailure") << json::serialize(status);
        // A launch cut off keeps its record: its job's end is not confirmed.
        if (status["cleanupState"] != "complete") stop_failure_expected_ = true;
    }

    void run_dap_client(const DapClientCase& c, const std::string& extra);

    std::string runtime_dir_;
    std::unique_ptr<Child> child_;
    // A session ended with its cleanup unverified: the mount's stop says so.
    bool stop_failure_expected_ = false;
    std::string command_socket_;
    std::string debug_socket_;
    std::string status_socket_;
    json::object debug_;
};

// One client of the debug pipe: greeted, past debugReady.
class DapConnection {
public:
    DapConnection(const std::string& socket, const std::string& greeting) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        // A hang guard on the real clock; no test relies on it.
        timeval limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (!send_frame(greeting)) return;
        ready_ = next();
    }
    ~DapConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    const std::optional<json::object>& ready() const { return ready_; }
    bool send_frame(const std::string& body) {
        const std::string bytes = frame(body);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The next message; none once the mount closed the connection.
    std::optional<json::object> next() {
        auto body = client_read_frame(fd_);
        if (!body) return std::nullopt;
        auto value = base::json::read(*body, {.max_bytes = 8 << 20, .max_depth = 64});
        if (!value || !value->is_object()) return json::object{{"unreadable", *body}};
        return value->get_object();
    }

private:
    int fd_ = -1;
    std::optional<json::object> ready_;
};

// The client's next message that `done` accepts; none once the connection ended.
std::optional<json::object> next_such(DapConnection& client, const std::function<bool(const json::object&)>& done) {
    while (auto message = client.next())
        if (done(*message)) return message;
    return std::nullopt;
}
std::function<bool(const json::object&)> event(std::string_view name) {
    return [name](const json::object& m) {
        const auto* value = m.if_contains("event");
        return value && value->is_string() && value->as_string() == name;
    };
}
std::function<bool(const json::object&)> response_to(int seq) {
    return [seq](const json::object& m) {
        return m.at("type") == "response" && m.at("request_seq").to_number<int>() == seq;
    };
}

std::optional<DebugSessionProgram::EntryStop> DebugSessionProgram::orders_at_entry(DapConnection& client) {
    if (!client.send_frame(R"({"seq":1,"type":"request","command":"initialize","arguments":{"adapterID":"zid"}})") ||
        !client.send_frame(
            R"({"seq":2,"type":"request","command":"launch","arguments":{"zezuz":{"contractVersion":1,"stopOnEntry":true,)"
            R"("program":{"library":"DBGLIB","name":"ORDERS","kind":"PGM"},"parameters":{"mode":"manual","definitions":)"
            R"([{"position":1,"passing":"reference","usage":"input","type":"int32","byteLength":4,"scale":0}],)"
            R"("values":[{"position":1,"value":"7"}]}}}})"))
        return std::nullopt;
    if (!next_such(client, event("initialized")) ||
        !client.send_frame(R"({"seq":3,"type":"request","command":"configurationDone"})"))
        return std::nullopt;
    auto stopped = next_such(client, event("stopped"));
    if (!stopped) return std::nullopt;
    EntryStop stop;
    stop.thread = stopped->at("body").at("threadId").to_number<std::int64_t>();
    if (!client.send_frame(R"({"seq":4,"type":"request","command":"stackTrace","arguments":{"threadId":)" +
                           std::to_string(stop.thread) + "}}"))
        return std::nullopt;
    auto trace = next_such(client, response_to(4));
    if (!trace || !trace->at("success").as_bool()) return std::nullopt;
    stop.source =
        trace->at("body").at("stackFrames").at(0).at("source").at("sourceReference").to_number<std::int64_t>();
    return stop;
}

TEST_F(DebugSessionProgram, ASessionAndItsReceiptOnTheStatusPipe) {
    DapConnection client(debug_socket_, greeting("native"));
    ASSERT_TRUE(client.ready()) << child_->err();
    EXPECT_EQ(client.ready()->at("type"), "debugReady");
    const std::string session_id(client.ready()->at("session").at("debugSessionId").as_string());
    EXPECT_EQ(client.ready()->at("session").at("nativeExecutionAllowed"), true);

    ASSERT_TRUE(client.send_frame(R"({"seq":1,"type":"request","command":"initialize","arguments":{"adapterID":"zid"}})"));
    auto initialized = client.next();
    ASSERT_TRUE(initialized);
    EXPECT_EQ(initialized->at("success"), true);
    EXPECT_EQ(initialized->at("body").at("zezuz").at("nativeExecution"), true);
    ASSERT_TRUE(client.send_frame(
        R"({"seq":2,"type":"request","command":"launch","arguments":{"zezuz":{"contractVersion":1,"stopOnEntry":true,)"
        R"("parameters":{"mode":"confirmedNone"},"program":{"library":"DBGLIB","name":"ORDERS","kind":"PGM"}}}})"));
    auto launched = client.next();
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->at("success"), false);
    // The program takes one parameter; a launch confirming none fails in its
    // preparation, before anything is created on the host.
    EXPECT_EQ(launched->at("message"), "Native debugger preparation failed");
    // The failed owner ends the session: no terminated event, the mount ends
    // the connection, and the report names the failure as its trigger.
    EXPECT_FALSE(client.next()) << "the mount ends the connection after the session";

    json::object status;
    ASSERT_TRUE(metadata_pipe_test::eventually([&] {
        status = status_of(session_id);
        return status["phase"] == "terminal";
    })) << json::serialize(status);
    EXPECT_EQ(status["cleanupState"], "complete") << json::serialize(status);
    const auto& report = status["report"].as_object();
    EXPECT_EQ(report.at("cleanupId"), status["cleanupId"]);
    EXPECT_EQ(report.at("status"), "complete");
    EXPECT_EQ(report.at("mode"), "launch");
    EXPECT_EQ(report.at("targetAction"), "notCreated");
    EXPECT_EQ(report.at("trigger"), "nativeFailure");
}

// The mount stopped while a launched program waits at its entry stop: the
// session is ended for the host's shutdown, the launched job is ended on the
// host, the client sees the end, and the stop succeeds with the report
// complete.
TEST_F(DebugSessionProgram, AStopOfTheMountEndsALaunchedProgram) {
    DapConnection client(debug_socket_, greeting("native"));
    ASSERT_TRUE(client.ready()) << child_->err();
    ASSERT_TRUE(client.send_frame(R"({"seq":1,"type":"request","command":"initialize","arguments":{"adapterID":"zid"}})"));
    ASSERT_TRUE(client.send_frame(
        R"({"seq":2,"type":"request","command":"launch","arguments":{"zezuz":{"contractVersion":1,"stopOnEntry":true,)"
        R"("program":{"library":"DBGLIB","name":"ORDERS","kind":"PGM"},"parameters":{"mode":"manual","definitions":)"
        R"([{"position":1,"passing":"reference","usage":"input","type":"int32","byteLength":4,"scale":0}],)"
        R"("values":[{"position":1,"value":"7"}]}}}})"));
    const auto until = [&](std::string_view key, std::string_view name) {
        while (auto message = client.next())
            if (const auto* value = message->if_contains(key); value && value->is_string() && value->as_string() == name)
                return true;
        return false;
    };
    ASSERT_TRUE(until("event", "initialized")) << child_->err();
    ASSERT_TRUE(client.send_frame(R"({"seq":3,"type":"request","command":"configurationDone"})"));
    ASSERT_TRUE(until("event", "stopped")) << child_->err();
    // host-sim's launched jobs of the program (earlier tests' ones too), how many run.
    const auto running_orders = [&] {
        auto jobs = sim_->control({{"debugJobs", true}});
        EXPECT_TRUE(jobs);
        int running = 0;
        if (jobs)
            for (const auto& job : jobs->at("jobs").as_array())
                if (job.at("program") == "DBGLIB/ORDERS" && job.at("active").as_bool()) ++running;
        return running;
    };
    EXPECT_EQ(running_orders(), 1);

    child_->write_input("stop\n");
    EXPECT_EQ(child_->wait_exit(), 0) << child_->err();
    EXPECT_FALSE(until("command", "never sent")) << "the connection ends with the mount";
    EXPECT_EQ(running_orders(), 0) << "the launched job is ended";
    child_.reset();
}

// The host's debug connection cut under a breakpoint set of four writes,
// through the debug pipe: a request cut on its way or an answer lost, at
// several writes. The set is answered, as failed or with exactly the
// points the host held; the mount ends the connection and the report on
// the status pipe names the failure.
TEST_F(DebugSessionProgram, AHostCutUnderABreakpointSetThroughTheDebugPipe) {
    struct Row {
        const char* fault;
        std::int64_t value;
    };
    // Four rows: a session whose cleanup is not verified keeps its place
    // among the mount's four.
    for (const Row& row : {Row{"cut-request", 1}, Row{"close", 0}, Row{"close", 3}, Row{"truncate", 12}}) {
        SCOPED_TRACE(std::string(row.fault) + " " + std::to_string(row.value));
        DapConnection client(debug_socket_, greeting("native"));
        ASSERT_TRUE(client.ready()) << child_->err();
        const std::string session_id(client.ready()->at("session").at("debugSessionId").as_string());
        const auto entry = orders_at_entry(client);
        ASSERT_TRUE(entry) << child_->err();

        ASSERT_TRUE(sim_->set_fault(
            {.name = row.fault, .server = "debughub", .request = "breakpoint-add", .once = true, .value = row.value}));
        ASSERT_TRUE(client.send_frame(
            R"({"seq":5,"type":"request","command":"setBreakpoints","arguments":{"source":{"sourceReference":)" +
            std::to_string(entry->source) + R"(},"breakpoints":[{"line":3},{"line":4},{"line":5},{"line":9}]}})"));
        auto answer = next_such(client, response_to(5));
        ASSERT_TRUE(answer) << "the breakpoint set was left unanswered";
        EXPECT_FALSE(next_such(client, [](const json::object&) { return false; })) << "the mount ends the connection";
        ASSERT_TRUE(sim_->clear_faults());

        // What the host held when its session ended.
        std::set<std::int64_t> held;
        auto points = sim_->control({{"debugBreakpoints", true}});
        ASSERT_TRUE(points);
        std::string newest;
        for (const auto& [id, view] : points->at("ended").as_object())
            if (newest.empty() || std::stoll(std::string(id)) > std::stoll(newest)) newest = std::string(id);
        if (const auto* lines = points->at("ended").at(newest).as_object().if_contains("ORDERS.SRC"))
            for (const auto& [line, point] : lines->as_object()) held.insert(std::stoll(std::string(line)));
        if (answer->at("success").as_bool()) {
            std::set<std::int64_t> verified;
            for (const auto& point : answer->at("body").at("breakpoints").as_array())
                if (point.at("verified").as_bool()) verified.insert(point.at("line").to_number<std::int64_t>());
            EXPECT_EQ(verified, held) << json::serialize(*answer);
        }

        expect_failure_reported(session_id);
    }
}

// The host's debug connection cut under a step or a continue from the
// entry stop, through the debug pipe: a request cut on its way, or its stop
// or the program's end lost. The control request is answered; a stop is
// shown only where the host's program stands and never after a failed
// request; the failed session shows no end of the program (no exited or
// terminated event) and the mount ends the connection; the report names
// the failure.
TEST_F(DebugSessionProgram, AHostCutUnderAStepThroughTheDebugPipe) {
    struct Row {
        const char* command;
        const char* point;
        const char* fault;
        std::int64_t value;
    };
    // Four rows, as above: ORDERS stands at line 2; a step goes to line 3,
    // a continue and a step out run it to its end.
    for (const Row& row : {Row{"next", "step", "close", 0}, Row{"stepIn", "stack", "cut-request", 0},
                           Row{"continue", "continue", "close", 0}, Row{"stepOut", "step", "cut-request", 0}}) {
        SCOPED_TRACE(std::string(row.command) + ": " + row.fault + " at " + row.point);
        DapConnection client(debug_socket_, greeting("native"));
        ASSERT_TRUE(client.ready()) << child_->err();
        const std::string session_id(client.ready()->at("session").at("debugSessionId").as_string());
        const auto entry = orders_at_entry(client);
        ASSERT_TRUE(entry) << child_->err();
        // The round's job: the one bound to the newest debug session.
        std::string job;
        auto frames = sim_->control({{"debugFrames", true}});
        ASSERT_TRUE(frames);
        std::int64_t newest = -1;
        for (const auto& session : frames->at("sessions").as_array())
            newest = std::max(newest, session.at("id").to_number<std::int64_t>());
        auto jobs = sim_->control({{"debugJobs", true}});
        ASSERT_TRUE(jobs);
        for (const auto& candidate : jobs->at("jobs").as_array())
            if (const auto* bound = candidate.as_object().if_contains("session");
                bound && bound->to_number<std::int64_t>() == newest)
                job = std::string(candidate.at("job").as_string());
        ASSERT_FALSE(job.empty());

        ASSERT_TRUE(sim_->set_fault(
            {.name = row.fault, .server = "debughub", .request = row.point, .once = true, .value = row.value}));
        ASSERT_TRUE(client.send_frame(R"({"seq":5,"type":"request","command":")" + std::string(row.command) +
                                      R"(","arguments":{"threadId":)" + std::to_string(entry->thread) + "}}"));
        std::vector<json::object> seen;
        while (auto message = client.next()) seen.push_back(std::move(*message));
        ASSERT_TRUE(sim_->clear_faults());
        const auto answer = std::find_if(seen.begin(), seen.end(), response_to(5));
        ASSERT_NE(answer, seen.end()) << "the control request was left unanswered";

        // Where the host's program stands ("DBGLIB/ORDERS ORDERS line 3"), if it runs.
        std::optional<std::int64_t> line;
        jobs = sim_->control({{"debugJobs", true}});
        ASSERT_TRUE(jobs);
        for (const auto& candidate : jobs->at("jobs").as_array())
            if (candidate.at("job").as_string() == job)
                if (const auto* at = candidate.as_object().if_contains("at"))
                    line = std::stoll(std::string(at->as_string()).substr(at->as_string().rfind(' ') + 1));
        for (const auto& message : seen) {
            const auto* name = message.if_contains("event");
            if (!name) continue;
            EXPECT_NE(*name, "exited") << "a failed session showed the program's end";
            EXPECT_NE(*name, "terminated") << "a failed session showed the program's end";
            if (*name != "stopped") continue;
            EXPECT_TRUE(answer->at("success").as_bool()) << "a stop shown after its control request failed";
            EXPECT_EQ(line, 3) << "a stop shown where the host's program does not stand";
        }
        expect_failure_reported(session_id);
    }
}

std::string file_text(const std::filesystem::path& path) { return base::testing::read_file(path); }

TEST_F(DebugSessionProgram, JsonTestSuiteDocumentsThroughTheDebugPipe) {
    const std::filesystem::path corpus =
        std::filesystem::path(base::testing::build_path(QV_SOURCE_DIR)) / "mount/tests/program/data/json_test_suite";
    std::vector<std::filesystem::path> documents;
    for (const auto& entry : std::filesystem::directory_iterator(corpus))
        if (entry.path().extension() == ".json") documents.push_back(entry.path());
    std::sort(documents.begin(), documents.end());
    ASSERT_EQ(documents.size(), 318u);
    // Valid JSON that this debugger's reader refuses on purpose: one key twice.
    const std::vector<std::string> refused_valid = {"y_object_duplicated_key.json",
                                                    "y_object_duplicated_key_and_value.json"};

    // As a frame body none is a DAP message: the mount ends the connection
    // without an answer (a decoding failure is the forwarding's stated end).
    for (const auto& path : documents) {
        DapConnection client(debug_socket_, greeting("transportOnly"));
        ASSERT_TRUE(client.ready()) << path.filename();
        ASSERT_TRUE(client.send_frame(file_text(path)) || true);
        EXPECT_FALSE(client.next()) << path.filename();
    }

    // As the arguments of a request: a valid document is answered (the session
    // is not initialized) and the session goes on; an invalid one ends it.
    std::unique_ptr<DapConnection> client;
    int seq = 0;
    int answered = 0;
    for (const auto& path : documents) {
        if (!client) {
            client = std::make_unique<DapConnection>(debug_socket_, greeting("transportOnly"));
            ASSERT_TRUE(client->ready());
            seq = 0;
        }
        const std::string name = path.filename().string();
        ++seq;
        const std::string body = R"({"seq":)" + std::to_string(seq) + R"(,"type":"request","command":"threads","arguments":)" +
                                 file_text(path) + "}";
        (void)client->send_frame(body);
        auto answer = client->next();
        const bool valid = name.starts_with("y_") &&
                           std::find(refused_valid.begin(), refused_valid.end(), name) == refused_valid.end();
        if (name.starts_with("n_")) {
            EXPECT_FALSE(answer) << name << ": " << (answer ? json::serialize(*answer) : "");
        } else if (valid) {
            ASSERT_TRUE(answer) << name;
            EXPECT_EQ(answer->at("request_seq"), seq) << name;
            EXPECT_EQ(answer->at("message"), "DAP initialize must succeed before this request") << name;
        }
        if (answer) ++answered;
        else client.reset();
    }
    EXPECT_GE(answered, 93);
}

// Why the DAP client scenarios cannot run here; empty when they can.
std::string dap_client_missing(const std::filesystem::path& modules) {
    if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
    if (!std::filesystem::exists(modules / "@vscode/debugadapter-testsupport/package.json"))
        return "the DAP test-support client is not installed in tools/node (npm unavailable when the setup ran)";
    if (std::system((base::testing::python3() + " -c 'import jsonschema' >/dev/null 2>&1").c_str()) != 0)
        return "python3 with jsonschema is not installed";
    return {};
}

// What a scenario's sessions must have ended with: the trigger and state of
// the reports of its disconnects (unless a receipt line names its own
// trigger), and a code the reports must name (null for none).
struct DapClientCase {
    const char* scenario;
    std::optional<hostsim::testing::Fault> fault;
    const char* cleanup_state;
    const char* trigger;
    const char* issue;
};

// Runs one scenario of the DebugClient script; checks every message it
// received against the protocol's schema, then each session's report on
// the status pipe: "receipt: <debugSessionId> <cleanupId> [trigger]" for a
// disconnect, "ended: <debugSessionId> <trigger>" for a session its client
// ended otherwise (its report complete).
void DebugSessionProgram::run_dap_client(const DapClientCase& c, const std::string& extra) {
    const std::filesystem::path source(base::testing::build_path(QV_SOURCE_DIR));
    const auto modules = source / "tools/node/node_modules";
    SCOPED_TRACE(c.scenario);
    if (c.fault) {
        ASSERT_TRUE(sim_->set_fault(*c.fault));
        stop_failure_expected_ = true;
    }
    const std::string messages = runtime_dir_ + "/received-" + c.scenario + ".jsonl";
    // `timeout` only guards against a hang; no case comes near it.
    const auto [client_output, client_status] =
        run_command("timeout 120 node '" + (source / "mount/tests/program/node/dap_client_check.mjs").string() + "' '" +
                    modules.string() + "' '" + debug_socket_ + "' '" + greeting("native") + "' '" + messages + "' " +
                    c.scenario + (extra.empty() ? "" : " '" + extra + "'") + " 2>&1");
    EXPECT_EQ(client_status, 0) << client_output << child_->err();
    EXPECT_NE(client_output.find(" passed, 0 failed"), std::string::npos) << client_output;
    std::cout << c.scenario << ": " << client_output;

    const auto [schema_output, schema_status] = run_command(
        base::testing::python3() + " '" + (source / "mount/tests/program/python/dap_schema_check.py").string() + "' '" +
        (source / "mount/tests/program/data/dap_schema/debugAdapterProtocol.json").string() + "' '" + messages +
        "' 2>&1");
    EXPECT_EQ(schema_status, 0) << schema_output;
    EXPECT_NE(schema_output.find(" passed, 0 failed"), std::string::npos) << schema_output;
    std::cout << c.scenario << " schema: " << schema_output;

    bool reported = false;
    std::istringstream lines(client_output);
    for (std::string line; std::getline(lines, line);) {
        const bool receipt = line.starts_with("receipt: ");
        if (!receipt && !line.starts_with("ended: ")) continue;
        reported = true;
        SCOPED_TRACE(line);
        std::istringstream fields(line.substr(line.find(' ') + 1));
        std::string session_id, cleanup_id, trigger;
        fields >> session_id;
        if (receipt) fields >> cleanup_id;
        fields >> trigger;
        json::object status;
        ASSERT_TRUE(metadata_pipe_test::eventually([&] {
            status = status_of(session_id);
            return status["phase"] == "terminal";
        })) << json::serialize(status);
        EXPECT_EQ(status["cleanupState"], receipt ? c.cleanup_state : "complete") << json::serialize(status);
        const auto& report = status["report"].as_object();
        if (receipt) {
            EXPECT_EQ(report.at("cleanupId").as_string(), cleanup_id);
        }
        EXPECT_EQ(report.at("trigger"), json::string_view(trigger.empty() ? std::string(c.trigger) : trigger)) << json::serialize(report);
        if (c.issue) {
            EXPECT_NE(json::serialize(report.at("issues")).find(c.issue), std::string::npos) << json::serialize(report);
        }
    }
    EXPECT_TRUE(reported) << "no session of " << c.scenario << " reported its end\n" << client_output;
}

// The DAP test-support package's DebugClient through a loopback relay, one
// scenario at a time. Skipped where node, the package, python3 or
// jsonschema is missing.
TEST_F(DebugSessionProgram, AnIndependentDapClient) {
    const auto missing = dap_client_missing(std::filesystem::path(base::testing::build_path(QV_SOURCE_DIR)) / "tools/node/node_modules");
    if (!missing.empty()) GTEST_SKIP() << missing;
    const DapClientCase cases[] = {
        {"basics", std::nullopt, "complete", "disconnect", nullptr},
        {"launch", std::nullopt, "complete", "programCompleted", nullptr},
        {"runs", std::nullopt, "complete", "disconnect", nullptr},
        // The host's answer to the end of debugging is cut off mid-frame: the
        // session ends unverified, and the mount's stop reports it.
        {"unverified", hostsim::testing::Fault{.name = "frame-truncated", .server = "debughub", .request = "1501"},
         "unknown", "disconnect", "end_debug_unverified"},
    };
    for (const auto& c : cases) run_dap_client(c, {});
}

// The DebugClient as a user drives it, its values compared with host-sim's
// (its control endpoint): variables expanded, paged, watched and edited;
// breakpoints with conditions, hit counts and log points on two sources and
// set while the program runs; steps, a pause raced with a continue, the
// requests that would end or restart the program; then raw peers that break
// the wire's rules, flood it, stop reading or vanish mid-request, after
// each of which the mount serves the next client; two clients at once, and
// five, of which the mount serves four.
TEST_F(DebugSessionProgram, DapClientsAsUsersAndMisbehavingPeersMeetThem) {
    const auto missing = dap_client_missing(std::filesystem::path(base::testing::build_path(QV_SOURCE_DIR)) / "tools/node/node_modules");
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::string control_port = std::to_string(sim_->control_port());
    // The crowd first: its four clients are the mount's four connections.
    for (const char* scenario : {"crowd", "values", "breakpoints", "control", "misbehaving", "together"})
        run_dap_client({scenario, std::nullopt, "complete", "disconnect", nullptr}, control_port);
}

}  // namespace
}  // namespace debug_session_program_test
