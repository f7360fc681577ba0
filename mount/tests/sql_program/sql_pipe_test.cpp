// The SQL pipes of the mount program, started as its own process against
// host-sim with the driver that mounts nothing, and a line client on the
// sockets it prints.

#include "mount/tests/fs_host/support.hpp"
#include "mount/tests/program/child_process.hpp"
#include "mount/tests/program/program_support.hpp"
#include "mount/tests/sql_service/line_client.hpp"

#include "platform/src/local_pipe/local_pipe.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/build_path.hpp"
#include "base/testing/read_file.hpp"
#include "base/testing/regex.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace program_test {
namespace {

using sqltest::LineClient;

class SqlPipes : public drive_test::HostFixture {
protected:
    void SetUp() override {
        drive_test::HostFixture::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "sqlpipe-run-XXXXXX").string();
        runtime_dir_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        std::filesystem::remove_all(runtime_dir_);
        drive_test::HostFixture::TearDown();
    }
    std::unique_ptr<Child> start(std::vector<std::string> extra = {}) {
        auto options = host_sim_options(rudiv::testing::ports_of(*sim_), "/tmp/voduzo-sql-pipe-test");
        options.insert(options.end(), {"--remote-root", "/docs", "--mount-id", "0xBEEF"});
        options.insert(options.end(), extra.begin(), extra.end());
        auto child = Child::start(base::testing::build_path(FAKE_DRIVER_MOUNT_BINARY), std::move(options),
                                  {{"ZEZUZ_PASSWORD", "Secret1"}, {"XDG_RUNTIME_DIR", runtime_dir_}});
        EXPECT_TRUE(child);
        return child;
    }
    // The value printed after `label` on standard error.
    static std::string printed(const Child& child, const std::string& label) {
        return program_test::printed(child.err(), label);
    }
    // Greets, opens the session on the host and authorizes `uri`: the
    // language-server pipe's socket, or empty.
    std::string open_and_authorize(LineClient& client, const std::string& instance, const std::string& uri,
                                   const std::string& second_uri = "") {
        client.send_line("[1,\"0000BEEF\",\"" + instance + "\",30]");
        if (!client.read_line()) return {};
        client.send_line(R"({"version":1,"type":"open","seq":1})");
        auto opened = client.read_line();
        if (!opened) return {};
        auto parsed = base::json::read(*opened, {.max_bytes = 1 << 20, .max_depth = 64});
        if (!parsed || !parsed->is_object() || !parsed->as_object().contains("result")) return {};
        const auto& result = parsed->at("result");
        context_id_ = std::string(result.at("contextId").as_string());
        context_revision_ = std::string(result.at("contextRevision").as_string());
        boost::json::object request{{"version", 1},
                                    {"type", "lspControl"},
                                    {"requestId", "auth"},
                                    {"operation", "authorize"},
                                    {"documentUri", uri},
                                    {"contextId", result.at("contextId")},
                                    {"contextRevision", result.at("contextRevision")}};
        if (!second_uri.empty()) {
            // A second document under the same owner: the same endpoint.
            boost::json::object second = request;
            second["requestId"] = "auth2";
            second["documentUri"] = second_uri;
            client.send_line(*base::json::write(boost::json::value(second)));
            auto answered = client.read_line();
            if (!answered || answered->find("\"ok\":true") == std::string::npos) return {};
        }
        client.send_line(*base::json::write(boost::json::value(request)));
        auto reply = client.read_line();
        if (!reply) return {};
        auto answer = base::json::read(*reply, {.max_bytes = 1 << 20, .max_depth = 64});
        if (!answer || !answer->at("result").at("ok").as_bool()) return {};
        const std::string pipe(answer->at("result").at("endpoint").at("pipe").as_string());
        auto path = platform::local_pipe::socket_path_for_pipe(runtime_dir_ + "/voduzo", pipe);
        return path ? *path : std::string();
    }
    std::string runtime_dir_;
    std::string context_id_;
    std::string context_revision_;
};

TEST_F(SqlPipes, ClientsGreetedOnThePrintedSocketAndEveryPipeGoneAtStop) {
    for (bool allow_mcp : {true, false}) {
        auto child = start(allow_mcp ? std::vector<std::string>{} : std::vector<std::string>{"--allow-mcp-sql", "false"});
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->wait_for_error_line("SQL instance ID: ")) << child->err();
        const std::string socket = printed(*child, "SQL socket: ");
        const std::string instance = printed(*child, "SQL instance ID: ");
        ASSERT_TRUE(base::testing::regex_matches(instance, "[0-9A-F]{32}")) << child->err();
        // The banner names this system's sockets, not the pipes' names.
        EXPECT_EQ(child->err().find("\\\\.\\pipe\\"), std::string::npos) << child->err();
        const std::string pipe = "\\\\.\\pipe\\VODUZO.Sql.0000BEEF." + instance;
        // The name-to-path rule, as a client applies it.
        EXPECT_EQ(socket, *platform::local_pipe::socket_path_for_pipe(runtime_dir_ + "/voduzo", pipe));
        struct stat st {};
        ASSERT_EQ(::stat((runtime_dir_ + "/voduzo").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        const std::string mcp = printed(*child, "SQL-MCP socket: ");
        EXPECT_EQ(!mcp.empty(), allow_mcp) << child->err();
        if (allow_mcp) { EXPECT_TRUE(std::filesystem::exists(mcp)); }
        // A Hello for another instance: closed without a frame.
        {
            LineClient wrong(socket);
            wrong.send_line("[1,\"0000BEEF\",\"" + std::string(32, '0') + "\",30]");
            EXPECT_TRUE(wrong.closed_without_frame());
        }
        child->write_input("stop\n");
        EXPECT_EQ(child->wait_exit(), 0) << child->err();
        EXPECT_NE(child->err().find("Stopping mount...\n"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(socket));
        if (allow_mcp) { EXPECT_FALSE(std::filesystem::exists(mcp)); }
    }
}

TEST_F(SqlPipes, AnEditorSessionOnTheHostThroughTheLineClient) {
    auto child = start({"--sql-port", std::to_string(sim_->port("database"))});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for_error_line("SQL instance ID: ")) << child->err();
    const std::string socket = printed(*child, "SQL socket: ");
    const std::string instance = printed(*child, "SQL instance ID: ");
    auto hello = [&](LineClient& client) {
        client.send_line("{\"version\":1,\"zizirUr\":\"0000BEEF\",\"instanceId\":\"" + instance +
                         "\",\"idleTimeoutMinutes\":30}");
        auto greeting = client.read_line();
        EXPECT_TRUE(greeting);
        if (greeting) {
            EXPECT_NE(greeting->find("\"access\":\"editor\""), std::string::npos) << *greeting;
            EXPECT_NE(greeting->find("\"zizirUr\":\"0000BEEF\""), std::string::npos) << *greeting;
        }
    };
    // A session that is opened on the host and closed by the client.
    {
        LineClient client(socket);
        hello(client);
        client.send_line(R"({"version":1,"type":"open","seq":1})");
        auto opened = client.read_line();
        ASSERT_TRUE(opened);
        EXPECT_NE(opened->find("\"ok\":true"), std::string::npos) << *opened;
        const auto at = opened->find("\"contextId\":\"");
        ASSERT_NE(at, std::string::npos) << *opened;
        const std::string context_id = opened->substr(at + 13, opened->find('"', at + 13) - at - 13);
        const auto rev_at = opened->find("\"contextRevision\":\"");
        ASSERT_NE(rev_at, std::string::npos) << *opened;
        const std::string revision = opened->substr(rev_at + 19, opened->find('"', rev_at + 19) - rev_at - 19);
        // A stale revision is refused; the current one opens the language-server pipe.
        client.send_line(R"({"version":1,"type":"lspControl","requestId":"a0","operation":"authorize",)"
                         R"("documentUri":"file:///q.sql","contextId":")" + context_id +
                         R"(","contextRevision":"stale"})");
        auto stale = client.read_line();
        ASSERT_TRUE(stale);
        EXPECT_NE(stale->find("\"code\":\"contextChanged\""), std::string::npos) << *stale;
        client.send_line(R"({"version":1,"type":"lspControl","requestId":"a1","operation":"authorize",)"
                         R"("documentUri":"file:///q.sql","contextId":")" + context_id +
                         R"(","contextRevision":")" + revision + R"("})");
        auto authorized = client.read_line();
        ASSERT_TRUE(authorized);
        EXPECT_NE(authorized->find("\"requestId\":\"a1\""), std::string::npos) << *authorized;
        const auto pipe_at = authorized->find("\"pipe\":\"");
        ASSERT_NE(pipe_at, std::string::npos) << *authorized;
        std::string pipe_json = authorized->substr(pipe_at + 8, authorized->find('"', pipe_at + 8) - pipe_at - 8);
        std::string pipe_name;  // the JSON text's backslashes are escaped
        for (std::size_t i = 0; i < pipe_json.size(); ++i) {
            if (pipe_json[i] == '\\' && i + 1 < pipe_json.size()) ++i;
            pipe_name.push_back(pipe_json[i]);
        }
        auto lsp_path = platform::local_pipe::socket_path_for_pipe(runtime_dir_ + "/voduzo", pipe_name);
        ASSERT_TRUE(lsp_path);
        {
            LineClient lsp(*lsp_path);
            ASSERT_TRUE(lsp.connected()) << *lsp_path;
            const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{}}})";
            lsp.send_raw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            std::string header;
            for (auto line = lsp.read_line(); line && *line != "\r"; line = lsp.read_line()) header += *line;
            const auto length_at = header.find("Content-Length: ");
            ASSERT_NE(length_at, std::string::npos) << header;
            auto answer = lsp.read_bytes(std::stoul(header.substr(length_at + 16)));
            ASSERT_TRUE(answer);
            EXPECT_NE(answer->find("\"id\":1"), std::string::npos) << *answer;
            EXPECT_NE(answer->find("\"capabilities\""), std::string::npos) << *answer;
            // One client per pipe.
            EXPECT_FALSE(LineClient(*lsp_path).connected());
        }
        client.send_line(R"({"version":1,"type":"close","seq":2})");
        EXPECT_TRUE(client.read_line());  // the close answer
        EXPECT_FALSE(client.read_line());  // then the pipe closes
    }
    // A session still open when the mount stops: closed by the stop, cleanly.
    LineClient open(socket);
    hello(open);
    open.send_line(R"({"version":1,"type":"open","seq":1})");
    ASSERT_TRUE(open.read_line());
    child->signal(SIGINT);
    while (open.read_line()) {
    }
    EXPECT_EQ(child->wait_exit(), 0) << child->err();
    EXPECT_NE(child->err().find("Stopping mount...\n"), std::string::npos) << child->err();
    EXPECT_EQ(child->err().find("SQL cleanup receipt"), std::string::npos) << child->err();
}

// An editor's connection to the SQL pipe: greeted, its session opened on
// the host, and the context its runs are stamped with.
struct Editor {
    std::unique_ptr<LineClient> client;
    std::string context_id, revision;
    int seq = 1;
    boost::json::value opened;  // the open answer's result
};

std::string word(const boost::json::value& v, std::string_view key) {
    const auto* o = v.if_object();
    const auto* w = o ? o->if_contains(key) : nullptr;
    return w && w->is_string() ? std::string(w->as_string()) : std::string();
}

boost::json::value first_result(const boost::json::value& answer) {
    const auto* o = answer.if_object();
    const auto* results = o ? o->if_contains("results") : nullptr;
    if (!results || !results->is_array() || results->as_array().empty()) return nullptr;
    return results->as_array().front();
}

// Sends `request` (its seq the editor's next) and reads up to its answer:
// the answer's result, or null when none came. A context the answer names
// is the one the editor's next runs are stamped with.
boost::json::value exchange(Editor& e, boost::json::object request) {
    const int seq = ++e.seq;
    const std::string type(request.at("type").as_string());
    request["version"] = 1;
    request["seq"] = seq;
    e.client->send_line(*base::json::write(boost::json::value(std::move(request))));
    while (auto line = e.client->read_line()) {
        auto parsed = base::json::read(*line, {.max_bytes = 1 << 24, .max_depth = 64});
        if (!parsed || !parsed->is_object()) continue;
        const auto& o = parsed->as_object();
        const auto* answered = o.if_contains("seq");
        const auto* answered_type = o.if_contains("type");
        if (answered && answered->is_int64() && answered->as_int64() == seq && answered_type &&
            answered_type->is_string() && answered_type->as_string() == type && o.contains("result")) {
            const auto& result = o.at("result");
            const auto* context = result.is_object() ? result.as_object().if_contains("context") : nullptr;
            if (context && context->is_object() && !word(*context, "contextId").empty()) {
                e.context_id = word(*context, "contextId");
                e.revision = word(*context, "contextRevision");
            }
            return result;
        }
    }
    return nullptr;
}

// A pipe connection of `child` greeted and its editor session opened on the
// host, in `mode` ("manual": the editor ends its units of work itself).
Editor connect_editor(const Child& child, std::string_view mode = {}) {
    Editor e{std::make_unique<LineClient>(printed(child.err(), "SQL socket: "))};
    e.client->send_line("[1,\"0000BEEF\",\"" + printed(child.err(), "SQL instance ID: ") + "\",30]");
    EXPECT_TRUE(e.client->read_line());
    e.seq = 0;
    boost::json::object open{{"type", "open"}};
    if (!mode.empty()) open["mode"] = mode;
    e.opened = exchange(e, std::move(open));
    const auto* result = e.opened.if_object();
    EXPECT_TRUE(result && result->contains("contextId")) << e.opened;
    if (result && result->contains("contextId")) {
        e.context_id = std::string(result->at("contextId").as_string());
        e.revision = std::string(result->at("contextRevision").as_string());
    }
    return e;
}

// Runs `text`; the run's result, or null when no answer came.
boost::json::value run_text(Editor& e, const std::string& text) {
    const auto revision = std::to_string(e.seq + 1);
    boost::json::object snapshot{{"version", 2},
                                 {"stamp", boost::json::object{{"documentId", "cut"},
                                                               {"documentRevision", revision},
                                                               {"requestId", "R" + revision},
                                                               {"contextId", e.context_id},
                                                               {"contextRevision", e.revision},
                                                               {"cursor", boost::json::object{{"line", 0}, {"character", 0}}}}},
                                 {"text", text},
                                 {"selection", nullptr}};
    return exchange(e, {{"type", "run"}, {"snapshot", snapshot}});
}

// The database server's requests so far, by reply point.
std::map<std::string, std::int64_t> database_counts(hostsim::testing::HostSim& sim) {
    return rudiv::testing::request_counts(sim).points("database");
}

// The requests made between two counts, by reply point (the sign-on's left out).
std::map<std::string, std::int64_t> made_between(const std::map<std::string, std::int64_t>& before,
                                                 const std::map<std::string, std::int64_t>& after) {
    std::map<std::string, std::int64_t> made;
    for (const auto& [point, n] : after) {
        const auto was = before.contains(point) ? before.at(point) : 0;
        if (n > was && point != "exchange-seeds" && point != "start-server" && point != "set-attributes")
            made[point] = n - was;
    }
    return made;
}

// One request of the database server to cut: a host-sim fault at a reply point.
struct PipeCut {
    std::string point, fault;
    std::int64_t value = 0;
    friend bool operator<(const PipeCut& a, const PipeCut& b) {
        return std::tie(a.point, a.fault, a.value) < std::tie(b.point, b.fault, b.value);
    }
};

// An editor's INSERT on the SQL pipe with the mount's host connection cut
// at one request (cut on its way in, its reply lost, its reply cut short):
// its execute, and points a seeded choice takes among those an INSERT
// without a cut makes (the context read back after it among them). A
// statement the run answers as acknowledged is held by the host (read
// through a fresh pipe session), the run never answers "completed" for a
// statement it does not report acknowledged, and the cut session answers
// its next run instead of hanging.
TEST_F(SqlPipes, AnEditorsInsertCutOffIsNotReportedDone) {
    auto child = start({"--sql-port", std::to_string(sim_->port("database"))});
    ASSERT_TRUE(child && child->wait_for_error_line("SQL instance ID: ")) << (child ? child->err() : "");
    const auto connect = [&] { return connect_editor(*child); };
    // The rows of PIPECUTS with `id`, read through a fresh pipe session.
    const auto held = [&](int id) -> std::optional<std::size_t> {
        Editor reader = connect();
        const auto answer = run_text(reader, "SELECT ID FROM QGPL.PIPECUTS WHERE ID = " + std::to_string(id));
        const auto result = first_result(answer);
        if (word(result, "status") != "completed") return std::nullopt;
        return result.as_object().at("rows").as_array().size();
    };
    {
        Editor setup = connect();
        ASSERT_EQ(word(run_text(setup, "CREATE TABLE QGPL.PIPECUTS (ID INTEGER NOT NULL)"), "status"), "completed");
    }
    const auto database_counts = [&] { return program_test::database_counts(*sim_); };
    int id = 0;
    // One INSERT on a session of its own: what the run answered against
    // what the host holds. The requests it made by reply point.
    const auto insert_round = [&](const std::optional<PipeCut>& cut) {
        ++id;
        Editor editor = connect();
        if (cut) {
            EXPECT_TRUE(sim_->set_fault(
                {.name = cut->fault, .server = "database", .request = cut->point, .once = true, .value = cut->value}));
        }
        const auto before = database_counts();
        const auto answer = run_text(editor, "INSERT INTO QGPL.PIPECUTS VALUES (" + std::to_string(id) + ")");
        const auto after = database_counts();
        EXPECT_TRUE(sim_->clear_faults());
        const auto result = first_result(answer);
        const bool acknowledged = word(result, "outcome") == "serverAcknowledged";
        const bool done = word(answer, "status") == "completed";
        if (!cut) {
            EXPECT_TRUE(done && acknowledged) << answer;
        }
        EXPECT_FALSE(done && !acknowledged) << "a run answered completed for a statement not acknowledged: " << answer;
        const auto rows = held(id);
        EXPECT_TRUE(rows) << "the fresh session could not read the table";
        EXPECT_LE(rows.value_or(0), 1u);
        if (acknowledged) {
            EXPECT_EQ(rows, 1u) << "reported inserted, the host does not hold the row: " << answer;
        }
        // The session answers its next run (a failure, or a reconnected session's result).
        EXPECT_FALSE(run_text(editor, "VALUES 1").is_null()) << "no answer after the cut";
        return made_between(before, after);
    };
    const auto made = insert_round(std::nullopt);
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::mt19937 random(20261221u);
    std::set<PipeCut> candidates;
    for (const auto& [point, count] : made) {
        for (const std::int64_t index : {std::int64_t{0}, count - 1})
            for (const char* fault : {"cut-request", "close"}) candidates.insert({point, fault, index});
        candidates.insert({point, "truncate", std::uniform_int_distribution<std::int64_t>(1, 120)(random)});
    }
    // The INSERT's own execute is always cut, on its way and by its lost reply.
    const std::vector<PipeCut> always = {{"execute", "cut-request", 0}, {"execute", "close", 0}};
    for (const auto& cut : always) candidates.erase(cut);
    std::vector<PipeCut> cuts(candidates.begin(), candidates.end());
    std::shuffle(cuts.begin(), cuts.end(), random);
    cuts.resize(std::min<std::size_t>(cuts.size(), 8 - always.size()));
    cuts.insert(cuts.begin(), always.begin(), always.end());
    EXPECT_EQ(cuts.size(), 8u) << "too few points to cut";
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.fault + " at " + cut.point + " " + std::to_string(cut.value));
        insert_round(cut);
    }
    child->signal(SIGINT);
    const int status = child->wait_exit();
    EXPECT_TRUE(status == 0 || status == 1) << child->err();
}

// One cut of an editor's unit of work: a host-sim fault at a reply point,
// set before one of its requests (0 to 3 the statements, 4 the COMMIT or
// ROLLBACK) and taken by the first request at that point from there on.
struct UnitCut {
    int step = 0;
    std::string point, fault;
    std::int64_t value = 0;
};

// An editor in manual mode: an INSERT, an UPDATE of the row, a CREATE TABLE
// and an INSERT into it, each a run of its own, then a COMMIT or ROLLBACK
// request, on a session of its own with the host connection cut at one of
// the requests (on its way in, its reply lost, its reply cut short; each
// statement's execute and the COMMIT itself among them, the others seeded).
// After the editor closes, a fresh session finds all of the work or none of
// it; what the pipe answered agrees with that: a boundary answered done is
// what the host holds, one whose reply was lost is never answered
// committed, and after a cut every later request is answered, as a failure
// with the transaction unknown, never as work done.
TEST_F(SqlPipes, AnEditorsUnitOfWorkCutOffAgreesWithTheHost) {
    auto child = start({"--sql-port", std::to_string(sim_->port("database"))});
    ASSERT_TRUE(child && child->wait_for_error_line("SQL instance ID: ")) << (child ? child->err() : "");
    {
        Editor setup = connect_editor(*child);
        ASSERT_EQ(word(first_result(run_text(setup, "CREATE TABLE QGPL.TXCUTS (ID INTEGER NOT NULL, QTY INTEGER NOT "
                                                    "NULL)")),
                       "status"),
                  "completed");
    }
    // Whether the host job of an editor's session still runs.
    const auto job_runs = [&](const Editor& e) {
        const auto job = word(e.opened, "serverJob");
        auto jobs = sim_->jobs();
        return !job.empty() && jobs && std::find(jobs->begin(), jobs->end(), job) != jobs->end();
    };
    const auto statements = [](int id) {
        const auto n = std::to_string(id);
        return std::vector<std::string>{"INSERT INTO QGPL.TXCUTS VALUES (" + n + ", 1)",
                                        "UPDATE QGPL.TXCUTS SET QTY = 2 WHERE ID = " + n,
                                        "CREATE TABLE QGPL.TXNEW" + n + " (N INTEGER)",
                                        "INSERT INTO QGPL.TXNEW" + n + " VALUES (" + n + ")"};
    };
    // What a fresh session finds of round `id`'s work: "all", "none", or
    // what it found of it.
    const auto held = [&](int id) {
        Editor reader = connect_editor(*child);
        const auto row = first_result(run_text(reader, "SELECT QTY FROM QGPL.TXCUTS WHERE ID = " + std::to_string(id)));
        const auto table = first_result(run_text(reader, "SELECT N FROM QGPL.TXNEW" + std::to_string(id)));
        // The first column's values, or why there are none.
        const auto values = [](const boost::json::value& result) -> std::string {
            if (word(result, "status") != "completed") return "no table";
            std::string out;
            for (const auto& row : result.at("rows").as_array()) {
                if (!out.empty()) out += " ";
                out += base::json::write(row.as_array().at(0).as_object().at("value")).value_or("?");
            }
            return out.empty() ? "no rows" : out;
        };
        const auto found = "row " + values(row) + ", table " + values(table);
        if (found == "row 2, table " + std::to_string(id)) return std::string("all");
        if (found == "row no rows, table no table") return std::string("none");
        return found;
    };
    int id = 0;
    // One unit of work: the points its requests reached, step by step.
    const auto unit_round = [&](bool commit,
                                const std::optional<UnitCut>& cut) -> std::vector<std::map<std::string, std::int64_t>> {
        ++id;
        Editor editor = connect_editor(*child, "manual");
        EXPECT_EQ(word(editor.opened.at("transaction"), "mode"), "manual") << editor.opened;
        EXPECT_TRUE(job_runs(editor)) << editor.opened;
        const auto work = statements(id);
        std::vector<std::map<std::string, std::int64_t>> made;
        std::optional<int> lost;  // the first request answered without its outcome known
        std::vector<std::string> done;
        for (int step = 0; step <= 4; ++step) {
            SCOPED_TRACE(step < 4 ? work[static_cast<std::size_t>(step)] : commit ? "COMMIT" : "ROLLBACK");
            if (cut && cut->step == step) {
                EXPECT_TRUE(sim_->set_fault({.name = cut->fault,
                                             .server = "database",
                                             .request = cut->point,
                                             .once = true,
                                             .value = cut->value}));
            }
            const auto before = program_test::database_counts(*sim_);
            const auto answer = step < 4 ? run_text(editor, work[static_cast<std::size_t>(step)])
                                         : exchange(editor, {{"type", commit ? "commit" : "rollback"}});
            made.push_back(made_between(before, program_test::database_counts(*sim_)));
            EXPECT_FALSE(answer.is_null()) << "no answer";
            if (answer.is_null()) break;
            const auto outcome = step < 4 ? word(first_result(answer), "outcome") : word(answer, "outcome");
            const bool ok = step < 4 ? word(answer, "status") == "completed"
                                     : answer.at("ok").is_bool() && answer.at("ok").as_bool();
            const auto state = word(answer.at("transaction"), "state");
            if (!cut) {
                EXPECT_TRUE(ok) << answer;
                EXPECT_EQ(state, step < 4 ? "active" : "idle") << answer;
            }
            EXPECT_FALSE(ok && outcome != "serverAcknowledged") << "done without the host's acknowledgement: " << answer;
            if (lost) {
                EXPECT_FALSE(ok) << "work answered done after the cut at request " << *lost << ": " << answer;
                EXPECT_EQ(state, "unknown") << answer;
                EXPECT_TRUE(made.back().empty()) << "a request sent after the cut at request " << *lost;
            } else if (!ok && outcome != "serverRejected" && outcome != "notSent") {
                lost = step;
                EXPECT_EQ(state, "unknown") << "an outcome lost with the transaction known: " << answer;
            }
            if (ok) done.push_back(step < 4 ? "statement" : commit ? "committed" : "rolled back");
        }
        EXPECT_TRUE(sim_->clear_faults());
        (void)exchange(editor, {{"type", "close"}});
        editor.client->close();
        // The editor's host job ends with it; what it did not commit goes back.
        for (int attempt = 0; attempt < 4000 && job_runs(editor); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(job_runs(editor)) << "the editor's host job outlived its session";
        const auto found = held(id);
        EXPECT_TRUE(found == "all" || found == "none") << "the host holds part of the unit of work: " << found;
        if (!done.empty() && done.back() == "committed") {
            EXPECT_EQ(found, "all") << "answered committed, the host does not hold the work";
        }
        if (!commit) {
            EXPECT_EQ(found, "none") << "rolled back or ended uncommitted, the host holds the work";
        }
        if (lost && *lost < 4) {
            EXPECT_EQ(found, "none") << "cut before the COMMIT, the host holds the work";
        }
        return made;
    };
    const auto uncut = unit_round(true, std::nullopt);
    ASSERT_FALSE(::testing::Test::HasFailure());
    (void)unit_round(false, std::nullopt);
    ASSERT_FALSE(::testing::Test::HasFailure());
    // Each statement's execute cut on its way in, and the COMMIT cut in
    // every way; the rest seeded among the points the uncut unit reached.
    std::vector<std::pair<bool, UnitCut>> cuts;
    for (int step = 0; step < 4; ++step) cuts.push_back({true, {step, "execute", "cut-request"}});
    std::mt19937 random(20261221u);
    // Every reply is longer than its header and template (40 bytes).
    const auto bytes = [&] { return std::uniform_int_distribution<std::int64_t>(1, 39)(random); };
    for (const char* fault : {"cut-request", "close"}) cuts.push_back({true, {4, "commit", fault}});
    cuts.push_back({true, {4, "commit", "truncate", bytes()}});
    cuts.push_back({false, {4, "rollback", "close"}});
    std::vector<std::pair<bool, UnitCut>> seeded;
    for (int step = 0; step < 4; ++step)
        for (const auto& [point, n] : uncut[static_cast<std::size_t>(step)])
            for (const std::string fault : {"close", "truncate"}) {
                const bool commit = random() % 2 == 0;
                seeded.emplace_back(commit, UnitCut{step, point, fault, fault == "truncate" ? bytes() : 0});
            }
    std::shuffle(seeded.begin(), seeded.end(), random);
    seeded.resize(std::min<std::size_t>(seeded.size(), 4));
    cuts.insert(cuts.end(), seeded.begin(), seeded.end());
    EXPECT_EQ(cuts.size(), 12u) << "too few points to cut";
    for (const auto& [commit, cut] : cuts) {
        SCOPED_TRACE(cut.fault + " at " + cut.point + " " + std::to_string(cut.value) + " before request " +
                     std::to_string(cut.step) + (commit ? ", committing" : ", rolling back"));
        (void)unit_round(commit, cut);
    }
    child->signal(SIGINT);
    const int status = child->wait_exit();
    EXPECT_TRUE(status == 0 || status == 1) << child->err();
}

// The mount stopped while a session runs a statement that does not end by
// itself and its language-server client is connected: every session is
// closed, the mount ends, and what it says agrees with its exit status (a
// cleanup that could not be verified is printed as a receipt).
TEST_F(SqlPipes, StopWhileARunIsActiveAndALanguageServerClientIsConnected) {
    auto child = start({"--sql-port", std::to_string(sim_->port("database"))});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for_error_line("SQL instance ID: ")) << child->err();
    LineClient client(printed(*child, "SQL socket: "));
    const std::string lsp_path = open_and_authorize(client, printed(*child, "SQL instance ID: "), "file:///slow.sql");
    ASSERT_FALSE(lsp_path.empty()) << child->err();
    LineClient lsp(lsp_path);
    ASSERT_TRUE(lsp.connected());
    // The run is stamped with the context of the open answer.
    const std::string slow =
        "WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R) SELECT COUNT(*) FROM R";
    boost::json::object snapshot{{"version", 2},
                                 {"stamp",
                                  boost::json::object{{"documentId", "slow"},
                                                      {"documentRevision", "1"},
                                                      {"requestId", "R1"},
                                                      {"contextId", context_id_},
                                                      {"contextRevision", context_revision_},
                                                      {"cursor", boost::json::object{{"line", 0}, {"character", 0}}}}},
                                 {"text", slow},
                                 {"selection", nullptr}};
    boost::json::object run{{"version", 1}, {"type", "run"}, {"seq", 3}, {"snapshot", snapshot}};
    client.send_line(*base::json::write(boost::json::value(run)));
    // A ping is answered while the run holds the session.
    client.send_line(R"({"version":1,"type":"ping","seq":4})");
    bool pinged = false;
    while (auto line = client.read_line()) {
        if (line->find("\"seq\":4") != std::string::npos) {
            pinged = true;
            break;
        }
        ASSERT_EQ(line->find("\"seq\":3,"), std::string::npos) << "the endless run ended: " << *line;
    }
    ASSERT_TRUE(pinged);
    child->signal(SIGINT);
    while (client.read_line()) {
    }
    EXPECT_TRUE(lsp.closed_without_frame());
    const int status = child->wait_exit();
    const std::string err = child->err();
    EXPECT_NE(err.find("Stopping mount...\n"), std::string::npos) << err;
    if (status == 0) {
        EXPECT_EQ(err.find("SQL cleanup receipt: "), std::string::npos) << err;
    } else {
        EXPECT_EQ(status, 1) << err;
        EXPECT_NE(err.find("SQL cleanup receipt: {"), std::string::npos) << err;
        EXPECT_NE(err.find("\"disconnectReason\":\"mountStopping\""), std::string::npos) << err;
        EXPECT_NE(err.find("Error: SQL listener or session cleanup failed; inspect retained receipts\n"),
                  std::string::npos)
            << err;
    }
    std::cout << "stop during a run: status " << status << "\n";
}

// The VS Code project's published language-server client libraries (node), or
// why they cannot be used here.
std::string node_client_missing(const std::filesystem::path& modules) {
    if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
    if (!std::filesystem::exists(modules / "vscode-languageserver-protocol/package.json") ||
        !std::filesystem::exists(modules / "vscode-languageserver-textdocument/package.json"))
        return "the VS Code language-server client libraries are not installed in tools/node (npm unavailable when the "
               "setup ran)";
    return {};
}

// Runs a check script of mount/tests/program/node with the node_modules folder
// and `arguments`; it must end with status 0 and report no failure. (`timeout`
// only guards against a hang.)
void run_node_check(const std::filesystem::path& modules, const std::string& script,
                    const std::vector<std::string>& arguments) {
    std::string command = "timeout 120 node '" + base::testing::build_path(QV_SOURCE_DIR) +
                          "/mount/tests/program/node/" + script + "' '" + modules.string() + "'";
    for (const auto& argument : arguments) command += " '" + argument + "'";
    const auto [output, status] = run_command(command + " 2>&1");
    const bool passed = status == 0 && output.find(" passed, 0 failed") != std::string::npos;
    EXPECT_TRUE(passed) << script << " ended with status " << status << ":\n" << output;
    if (passed) std::cout << output;
}

std::filesystem::path node_modules() {
    return std::filesystem::path(base::testing::build_path(QV_SOURCE_DIR)) / "tools/node/node_modules";
}

// The language server through the mount, driven by the VS Code project's
// published client libraries (node), on a document whose session runs on
// host-sim. Skipped where node or the packages are missing.
TEST_F(SqlPipes, AnIndependentLanguageServerClient) {
    if (const auto missing = node_client_missing(node_modules()); !missing.empty()) GTEST_SKIP() << missing;
    auto child = start({"--sql-port", std::to_string(sim_->port("database"))});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for_error_line("SQL instance ID: ")) << child->err();
    LineClient client(printed(*child, "SQL socket: "));
    const std::string uri = "file:///work/report.sql";
    const std::string lsp = open_and_authorize(client, printed(*child, "SQL instance ID: "), uri, uri + ".fresh.sql");
    ASSERT_FALSE(lsp.empty()) << child->err();
    run_node_check(node_modules(), "lsp_client_check.mjs", {lsp, uri});
    child->write_input("stop\n");
    EXPECT_EQ(child->wait_exit(), 0) << child->err();
}

// The same client as a peer meets the server: seeded edits on many documents
// with the client's text as the oracle, requests overtaken by changes and
// cancellations, and framing as a peer may write it; the client speaks the
// SQL pipe itself to authorize its documents and to get new pipes.
TEST_F(SqlPipes, AnIndependentLanguageServerClientAsAPeer) {
    if (const auto missing = node_client_missing(node_modules()); !missing.empty()) GTEST_SKIP() << missing;
    auto child = start({"--sql-port", std::to_string(sim_->port("database"))});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for_error_line("SQL instance ID: ")) << child->err();
    run_node_check(
        node_modules(), "lsp_peer_check.mjs",
        {printed(*child, "SQL socket: "), runtime_dir_ + "/voduzo", "0000BEEF", printed(*child, "SQL instance ID: ")});
    child->write_input("stop\n");
    EXPECT_EQ(child->wait_exit(), 0) << child->err();
}

// Debian's neovim as a user meets the server: its built-in client started on
// socat over the language-server pipe this test authorized (the SQL pipe's
// Hello and authorize done here), a .sql buffer completed, hovered,
// formatted with the editor's own command, a diagnostic seen after an edit,
// and a buffer without a file type told about. Skipped where neovim or
// socat is missing.
TEST_F(SqlPipes, AStockEditor) {
    for (const char* tool : {"nvim", "socat"}) {
        if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs neovim and socat)";
    }
    const auto folder = std::filesystem::path(runtime_dir_) / "editor";
    std::filesystem::create_directories(folder);
    const auto sql_file = folder / "report.sql";
    const auto plain_file = folder / "NOTES";
    {
        std::ofstream out(sql_file);
        out << "SELECT *   FROM QSYS2.SYSTABLES WHERE TABLE_SCHEMA = 'DRVLIB';\n";
        std::ofstream(plain_file) << "SELECT 1 FROM SYSIBM.SYSDUMMY1;\n";
    }
    auto child = start({"--sql-port", std::to_string(sim_->port("database"))});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for_error_line("SQL instance ID: ")) << child->err();
    LineClient client(printed(*child, "SQL socket: "));
    const std::string lsp = open_and_authorize(client, printed(*child, "SQL instance ID: "), "file://" + sql_file.string());
    ASSERT_FALSE(lsp.empty()) << child->err();
    const auto results = folder / "results.txt";
    const std::string script = base::testing::build_path(QV_SOURCE_DIR) + "/mount/tests/program/nvim/lsp_editor_check.lua";
    // `timeout` only guards against a hang.
    const auto [output, status] = run_command("cd '" + folder.string() + "' && QV_LSP_SOCKET='" + lsp + "' QV_SQL_FILE='" +
                                              sql_file.string() + "' QV_PLAIN_FILE='" + plain_file.string() +
                                              "' QV_RESULTS='" + results.string() +
                                              "' timeout 120 nvim --headless --clean -n -c 'luafile " + script +
                                              "' 2>&1");
    const std::string report = std::filesystem::exists(results) ? base::testing::read_file(results) : std::string();
    EXPECT_EQ(status, 0) << output << report;
    EXPECT_NE(report.find(" passed, 0 failed"), std::string::npos) << report << output;
    EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
    std::cout << "neovim: " << report;
    child->write_input("stop\n");
    EXPECT_EQ(child->wait_exit(), 0) << child->err();
}

}  // namespace
}  // namespace program_test

