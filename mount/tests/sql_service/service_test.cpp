/*
 * Runs the whole SQL service on Unix sockets in a temporary directory and talks to it as its
 * clients do, through LineClient. The fixture's start builds a runtime and the service over
 * FakeEditors and FakeLanguageServer; a test then greets, sends frames or control records, and
 * checks both the answers on the wire and what the fakes recorded. The fixture's stop ends the
 * service and returns the receipts it printed along with its result. The service works on its own
 * threads, so a state that no answer announces is polled for with eventually.
 */
#include "fakes.hpp"
#include "line_client.hpp"

#include "mount/src/main/optional_services.hpp"
#include "mount/src/sql_service/service.hpp"

#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/testing/client_burst.hpp"
#include "base/testing/regex.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

namespace ss = voduzo::sql_service;
namespace lp = platform::local_pipe;
using sqltest::FakeEditors;
using sqltest::FakeLanguageServer;
using sqltest::LineClient;
namespace json = boost::json;

namespace {

// Text that is not JSON fails the test with the text shown and becomes null, so a caller that then
// asks for an object gets an exception and not a wrong value.
json::value parse(const std::string& text) {
    auto v = base::json::read(text, {.max_bytes = 1 << 21, .max_depth = 64});
    EXPECT_TRUE(v) << text;
    return v ? *v : json::value();
}

// Polls a condition the service reaches on its own threads (bounded guard).
template <class F>
bool eventually(F condition) {
    // 6,000 tries with 5 ms between them give about 30 seconds, the same as LineClient's default
    // guard.
    for (int i = 0; i < 6000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// One running SQL service over fakes, its sockets in a private directory.
class SqlServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "sqlpipe-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer. The
        // directory is new for each test, which keeps the sockets of parallel runs apart.
        dir_ = ::mkdtemp(pattern.data());
        ::chmod(dir_.c_str(), 0700);
    }
    void TearDown() override {
        // The service handle goes before the runtime its tasks run on, and the directory goes
        // last, when nothing uses the sockets in it. After a stop() services_ is already empty.
        services_.reset();
        runtime_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Without a clock the service runs on real time. A test that passes its own clock has to call
    // stop() before that clock goes out of scope, because the service holds only a pointer to it.
    void start(bool allow_mcp = false, lp::PeerCheck check = {}, base::async::Clock* clock = nullptr) {
        runtime_ = std::make_unique<base::async::Runtime>(base::async::Runtime::Options{.worker_threads = 2});
        // Mount id 0xABCD is why the clients greet with zizirUr "0000ABCD": eight upper-case hex
        // digits. No port is given and TLS is off, so the database port becomes 8471.
        ss::SqlServiceStart start{.mount_id = 0xABCD,
                                  .connection = {.host = "host", .tls = false},
                                  .sql_port = std::nullopt,
                                  .lsp = voduzo::main::protocol_version_object(),
                                  .allow_mcp_sql = allow_mcp,
                                  .editors = editors_,
                                  .language_server = server_,
                                  .clock = clock ? clock : &base::async::steady_clock(),
                                  .pipe_directory = dir_,
                                  .peer_check = std::move(check)};
        auto handle = ss::start_sql_service(*runtime_, std::move(start));
        ASSERT_TRUE(handle) << handle.error()->display();
        services_.emplace();
        services_->sql.emplace(std::move(*handle));
    }
    const ss::SqlServiceHandle& handle() { return *services_->sql; }

    // Takes the instance id from the running service, so start() must have succeeded before.
    std::string hello(int minutes = 30) {
        return "{\"version\":1,\"zizirUr\":\"0000ABCD\",\"instanceId\":\"" + handle().settings().instance_id +
               "\",\"idleTimeoutMinutes\":" + std::to_string(minutes) + "}";
    }
    // Connects and greets; the greeting's JSON.
    json::object greet(LineClient& client) {
        EXPECT_TRUE(client.connected());
        client.send_line(hello());
        auto line = client.read_line();
        EXPECT_TRUE(line);
        // Without a greeting the object is empty, and a test that then asks for a member gets an
        // exception.
        if (!line) return {};
        return parse(*line).as_object();
    }
    // extra is raw JSON put behind the operation, so it has to begin with a comma.
    std::string control(const std::string& id, const std::string& operation, const std::string& extra = "") {
        return "{\"version\":1,\"type\":\"lspControl\",\"requestId\":\"" + id + "\",\"operation\":\"" + operation + "\"" +
               extra + "}";
    }
    // Pairs one line with the next line that comes back. Earlier answers must have been read
    // already, or one of them would be taken for this reply.
    json::object ask(LineClient& client, const std::string& line) {
        client.send_line(line);
        auto reply = client.read_line();
        EXPECT_TRUE(reply) << line;
        return reply ? parse(*reply).as_object() : json::object();
    }
    std::string result_code(const json::object& reply) {
        const auto& result = reply.at("result").as_object();
        if (result.at("ok").as_bool()) return "ok";
        return std::string(result.at("code").as_string());
    }
    // Moves the services out and clears services_, so handle() cannot be used afterwards; a test
    // fetches paths and ids before it stops. The returned text is what the service printed while
    // stopping.
    std::string stop(base::Result<void>* out = nullptr, bool host_lost = false) {
        std::ostringstream err;
        auto result = ss::stop_pipe_services(std::move(*services_), err, host_lost);
        services_.reset();
        if (out) *out = std::move(result);
        return err.str();
    }
    // The reply names the pipe in Windows form; socket_path_for_pipe turns that name into the
    // socket file under dir_.
    std::string lsp_socket(const json::object& reply) {
        auto pipe = std::string(reply.at("result").at("endpoint").at("pipe").as_string());
        return *lp::socket_path_for_pipe(dir_, pipe);
    }

    std::string dir_;
    // The fixture shares the fakes with the service, so they can still be inspected after it has
    // stopped.
    std::shared_ptr<FakeEditors> editors_ = std::make_shared<FakeEditors>();
    std::shared_ptr<FakeLanguageServer> server_ = std::make_shared<FakeLanguageServer>();
    std::unique_ptr<base::async::Runtime> runtime_;
    std::optional<ss::OptionalServices> services_;
};

}  // namespace

TEST_F(SqlServiceTest, GreetingThenEditorFramesBothWays) {
    start();
    struct stat st {};
    ASSERT_EQ(::lstat(handle().socket_path().c_str(), &st), 0);
    // Only the user who runs the mount may open the socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(handle().mcp_socket_path());
    LineClient a(handle().socket_path());
    auto greeting = greet(a);
    const std::string owner(greeting.at("ownerId").as_string());
    EXPECT_TRUE(base::testing::regex_matches(owner, "[0-9A-F]{32}"));
    // The owner id differs for each connection, so it is checked by its form and taken out; the
    // rest can then be compared as exact text.
    greeting.erase("ownerId");
    EXPECT_EQ(*base::json::write_sorted(json::value(greeting)),
              "{\"access\":\"editor\",\"idleTimeoutMinutes\":30,\"instanceId\":\"" + handle().settings().instance_id +
                  "\",\"lsp\":{\"maxMessageBytes\":1048576,\"transport\":\"namedPipe\",\"version\":1},\"ok\":true,"
                  "\"type\":\"hello\",\"version\":1,\"zizirUr\":\"0000ABCD\"}");
    // The session got the route and the database port, and its answers come back.
    ASSERT_TRUE(a.send_line("{\"type\":\"ping\",\"seq\":1}"));
    // The greeting comes before the session starts, but an echo can come only from a started
    // session. Once it is read, the port and session 0 are there to be checked, and the client
    // connecting later cannot have taken index 0.
    auto echo = a.read_line();
    {
        // The lock is confined to this block because session() below takes the same mutex.
        std::lock_guard lock(editors_->mutex);
        EXPECT_EQ(editors_->port, 8471);
    }
    ASSERT_TRUE(echo);
    EXPECT_EQ(parse(*echo).at("echo"), "{\"type\":\"ping\",\"seq\":1}");
    EXPECT_EQ(editors_->session(0)->owner_id, owner);
    // A second connection: another owner, the same instance.
    LineClient b(handle().socket_path());
    auto second = greet(b);
    EXPECT_NE(second.at("ownerId"), json::value(owner));
    EXPECT_EQ(second.at("instanceId"), greeting.at("instanceId"));
    // The client hangs up: inputClosed, one receipt.
    a.close();
    b.close();
    // The second session may start only after its client has gone.
    ASSERT_TRUE(eventually([&] {
        auto first = editors_->session(0);
        auto second = editors_->session(1);
        return first && second && first->reason() && second->reason();
    }));
    base::Result<void> result;
    const std::string printed = stop(&result);
    EXPECT_TRUE(result) << result.error()->display();
    // The sessions report verified cleanups, and the stop prints nothing for those.
    EXPECT_EQ(printed, "");
    EXPECT_EQ(editors_->session(0)->reason(), ss::DisconnectReason::InputClosed);
}

TEST_F(SqlServiceTest, EveryRefusedHelloClosesWithoutAFrame) {
    start();
    const std::string id = handle().settings().instance_id;
    const std::vector<std::string> refused = {
        "{\"version\":2,\"zizirUr\":\"0000ABCD\",\"instanceId\":\"" + id + "\",\"idleTimeoutMinutes\":30}",
        "[1,\"0000ABCD\",\"" + id + "\",0]",
        "[1,\"0000ABCD\",\"" + id + "\",1441]",
        "[1,\"0000abcd\",\"" + id + "\",30]",
        "{\"version\":1,\"zizirUr\":\"0000ABCD\",\"instanceId\":\"" + id + "\",\"idleTimeoutMinutes\":30,\"x\":0}",
        "",  // a lone line feed
        "not json",
    };
    for (const auto& line : refused) {
        LineClient client(handle().socket_path());
        client.send_line(line);
        // A refused client learns nothing but the closing: no error frame tells it what was wrong.
        EXPECT_TRUE(client.closed_without_frame()) << line;
    }
    // A frame over the budget ends only its own connection.
    {
        LineClient big(handle().socket_path());
        // There is no line feed, so the size alone ends the connection. The result of the send is
        // not checked, since the service may close while bytes are still on their way.
        big.send_raw(std::string(ss::kSqlFrameBudget + 1, 'x'));
        EXPECT_TRUE(big.closed_without_frame());
    }
    LineClient array(handle().socket_path());
    // The array form with the longest timeout allowed; the greeting repeats the value, which shows
    // that it was taken from the right place.
    array.send_line("[1,\"0000ABCD\",\"" + id + "\",1440]");
    auto greeting = array.read_line();
    ASSERT_TRUE(greeting);
    EXPECT_EQ(parse(*greeting).at("idleTimeoutMinutes"), 1440);
    // Only the accepted Hello started a session.
    EXPECT_TRUE(eventually([&] { return editors_->count() == 1; }));
}

TEST_F(SqlServiceTest, SilentClientIsClosedAfterFiveSeconds) {
    base::async::ManualClock clock;
    start(false, {}, &clock);
    // The client connects and says nothing. The loop below waits until the service sleeps on the
    // clock, so the five seconds are counted from a timer that is already set.
    LineClient client(handle().socket_path());
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance(std::chrono::seconds(5));
    EXPECT_TRUE(client.closed_without_frame());
    // A session belongs to an accepted Hello, so none was started, and the silent client does not
    // make the stop fail either.
    EXPECT_EQ(editors_->count(), 0u);
    base::Result<void> result;
    stop(&result);
    EXPECT_TRUE(result);
}

// A thousand clients at once while the mount runs short of descriptors: the
// SQL pipe pauses its accepts instead of ending, a session greeted before
// the burst goes on, and once the burst has gone both SQL pipes greet new
// clients and the stop finds nothing failed.
TEST_F(SqlServiceTest, ABurstBeyondTheDescriptorLimitLeavesBothPipesServing) {
    // The pause of the accept loop runs on this clock and therefore lasts until the test moves the
    // time.
    base::async::ManualClock clock;
    // Has to be in place before the service starts, as the test learns of the failing accepts from
    // the log.
    base::log::Capture log;
    start(true, {}, &clock);
    // Connects and greets while descriptors are still plentiful; its session must live through the
    // shortage.
    LineClient before(handle().socket_path());
    greet(before);
    {
        base::testing::LoweredOpenFileLimit lowered(48);
        ASSERT_TRUE(lowered.lowered());
        base::testing::ClientBurst burst(handle().socket_path(), 1000);
        // A connect on a Unix socket succeeds once it is queued, so clients can count as connected
        // although the service has not accepted them.
        ASSERT_EQ(burst.connected(), 1000u);
        ASSERT_TRUE(eventually([&] { return log.text().find("pipe accept failed; retrying") != std::string::npos; }));
        // An open session needs no new descriptor to answer, so it must work while the accepts
        // fail.
        auto echo = ask(before, "{\"type\":\"ping\",\"seq\":2}");
        EXPECT_EQ(echo.at("echo"), "{\"type\":\"ping\",\"seq\":2}");
        burst.end();
    }
    // The burst's connections end (their client gone) and the paused accept
    // loop tries again at its next turn.
    std::optional<json::object> greeted;
    ASSERT_TRUE(eventually([&] {
        // Each try moves the time by one second to let the paused loop run again, then comes with
        // a new client; a client that got no answer is closed when the try ends.
        clock.advance(std::chrono::seconds(1));
        LineClient after(handle().socket_path());
        if (!after.connected() || !after.send_line(hello())) return false;
        // Waits 200 ms and not the default 30 seconds, so that a try made during the pause gives
        // up soon and the clock moves on.
        auto line = after.read_line(200);
        if (line) greeted = parse(*line).as_object();
        return greeted.has_value();
    }));
    EXPECT_EQ(greeted->at("ok"), true);
    // The second pipe must have come through as well, although the burst went to the first one.
    LineClient agent(*handle().mcp_socket_path());
    EXPECT_EQ(greet(agent).at("access"), "mcp");
    auto echo = ask(before, "{\"type\":\"ping\",\"seq\":3}");
    EXPECT_EQ(echo.at("echo"), "{\"type\":\"ping\",\"seq\":3}");
    before.close();
    agent.close();
    base::Result<void> result;
    EXPECT_EQ(stop(&result), "");
    EXPECT_TRUE(result) << result.error()->display();
}

TEST_F(SqlServiceTest, McpPipeOnlyWhenAllowedAndPeersOfOtherUsersRefused) {
    std::atomic<int> refused_peers{0};
    // fetch_add returns the count before adding: the first peer sees 0 and is refused, the second
    // sees 1 and passes if its uid is that of the test.
    start(true, [&](const lp::PeerCredentials& peer) {
        // The first peer plays a user of another uid.
        return refused_peers.fetch_add(1) > 0 && peer.uid == ::geteuid();
    });
    ASSERT_TRUE(handle().mcp_socket_path());
    LineClient stranger(handle().socket_path());
    // The result is not checked, because the service may have closed the connection before the
    // line is sent.
    stranger.send_line(hello());
    EXPECT_TRUE(stranger.closed_without_frame());
    LineClient agent(*handle().mcp_socket_path());
    auto greeting = greet(agent);
    EXPECT_EQ(greeting.at("access"), "mcp");
    EXPECT_EQ(handle().settings().mcp.pipe,
              "\\\\.\\pipe\\VODUZO.SqlMcp.0000ABCD." + handle().settings().instance_id);
}

TEST_F(SqlServiceTest, ControlRecordsAndTheLanguageServerPipe) {
    start();
    LineClient client(handle().socket_path());
    auto greeting = greet(client);
    const std::string owner(greeting.at("ownerId").as_string());
    // detach without a listener.
    auto reply = ask(client, control("d1", "detach"));
    // With nothing to withdraw, detach still succeeds. Comparing the sorted text shows that the
    // reply has these members and no others.
    EXPECT_EQ(*base::json::write_sorted(json::value(reply)),
              "{\"instanceId\":\"" + handle().settings().instance_id + "\",\"ownerId\":\"" + owner +
                  "\",\"requestId\":\"d1\",\"result\":{\"ok\":true},\"type\":\"lspControl\",\"version\":1,"
                  "\"zizirUr\":\"0000ABCD\"}");
    // Refusals keep the connection; the probe's requestId is echoed.
    struct Case {
        std::string line;
        std::string code;
        json::value request_id;
    };
    const std::string doc = ",\"documentUri\":\"file:///a.sql\"";
    const std::string ctx = ",\"contextId\":\"ctx\",\"contextRevision\":\"1\"";
    // detach takes no document, but a null one counts as absent (x3, x4). Releasing a document
    // that is not held succeeds (x5). authorize needs a context (x6) and an address without
    // control characters; the \t in x7 is a JSON escape that becomes a tab. In x8 revision "2"
    // does not match the session's "1". An id that the probe does not accept comes back as null.
    const std::vector<Case> cases = {
        {control("d1", "detach"), "invalidRequest", "d1"},  // repeated id
        {control("x1", "detach", ",\"bogus\":1"), "invalidRequest", "x1"},
        {"{\"version\":2,\"type\":\"lspControl\",\"requestId\":\"x2\",\"operation\":\"detach\"}", "invalidRequest", "x2"},
        {"{\"type\":\"lspControl\",\"requestId\":\"bad id\"}", "invalidRequest", nullptr},
        {control("x3", "detach", doc), "invalidRequest", "x3"},
        {control("x4", "detach", ",\"documentUri\":null"), "ok", "x4"},
        {control("x5", "releaseDocument", doc), "ok", "x5"},
        {control("x6", "authorize", doc), "invalidRequest", "x6"},
        {control("x7", "authorize", ",\"documentUri\":\"a\\tb\"" + ctx), "invalidRequest", "x7"},
        {control("x8", "authorize", doc + ",\"contextId\":\"ctx\",\"contextRevision\":\"2\""), "contextChanged", "x8"},
    };
    for (const auto& c : cases) {
        auto r = ask(client, c.line);
        EXPECT_EQ(result_code(r), c.code) << c.line;
        EXPECT_EQ(r.at("requestId"), c.request_id) << c.line;
    }
    // A busy owner.
    editors_->session(0)->set_refusal(1);
    EXPECT_EQ(result_code(ask(client, control("b1", "authorize", doc + ctx))), "busy");
    editors_->session(0)->set_refusal(std::nullopt);
    // The first authorize opens the pipe; the next one gives the same endpoint.
    auto first = ask(client, control("a1", "authorize", doc + ctx));
    ASSERT_EQ(result_code(first), "ok");
    const auto endpoint = first.at("result").at("endpoint").as_object();
    EXPECT_EQ(endpoint.at("transport"), "namedPipe");
    EXPECT_EQ(endpoint.at("ownerId"), json::value(owner));
    // The backslashes are doubled once for C++ and once for the regular expression. The name holds
    // the instance, this connection's owner and 32 more hex digits.
    EXPECT_TRUE(base::testing::regex_matches(std::string(endpoint.at("pipe").as_string()),
                                             "\\\\\\\\\\.\\\\pipe\\\\VODUZO\\.SqlLsp\\.0000ABCD\\.[0-9A-F]{32}\\." + owner +
                                                 "\\.[0-9A-F]{32}"));
    // With a.sql these 15 make 16 documents, the table's limit. All get the same endpoint, since
    // one connection has one listener at a time. Each request needs a fresh id, or it would be
    // refused as repeated.
    for (int i = 0; i < 15; ++i) {
        auto more = ask(client, control("m" + std::to_string(i), "authorize",
                                        ",\"documentUri\":\"file:///" + std::to_string(i) + ".sql\"" + ctx));
        ASSERT_EQ(result_code(more), "ok");
        EXPECT_EQ(more.at("result").at("endpoint"), json::value(endpoint));
    }
    EXPECT_EQ(result_code(ask(client, control("full", "authorize", ",\"documentUri\":\"file:///17.sql\"" + ctx))),
              "limit");
    // At the limit a document already held can be authorized again, and the table stays at 16.
    EXPECT_EQ(result_code(ask(client, control("again", "authorize", doc + ctx))), "ok");
    EXPECT_EQ(server_->table(0)->size(), 16u);
    // One client only: the socket file is gone after the first accept.
    const std::string lsp_path = lsp_socket(first);
    {
        LineClient lsp(lsp_path);
        ASSERT_TRUE(lsp.connected());
        lsp.send_line("ping");
        EXPECT_EQ(lsp.read_line(), "ping");
        // Tried while the first client is still connected, so the failure shows that the socket
        // file went at the accept and not at the hang-up.
        LineClient second(lsp_path);
        EXPECT_FALSE(second.connected());
    }
    // The client hung up: the listener ended and withdrew every document; the
    // next authorize opens a new pipe.
    std::optional<json::object> renewed;
    for (int attempt = 0; attempt < 2000 && !renewed; ++attempt) {
        if (server_->table(0)->size() == 0) {
            // The attempt number keeps the request ids different. An authorize that is refused
            // while the old listener is still ending is simply tried again.
            auto r = ask(client, control("n" + std::to_string(attempt), "authorize", doc + ctx));
            if (result_code(r) == "ok") renewed = r;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->at("result").at("endpoint").at("pipe"), endpoint.at("pipe"));
    // detach withdraws it; its socket is gone.
    const std::string renewed_path = lsp_socket(*renewed);
    EXPECT_EQ(result_code(ask(client, control("det", "detach"))), "ok");
    // The renewed listener has a table of its own, table(1); table(0) belonged to the one that
    // ended. The documents are already gone when the reply to detach arrives.
    EXPECT_EQ(server_->table(1)->size(), 0u);
    EXPECT_FALSE(LineClient(renewed_path).connected());
}

TEST_F(SqlServiceTest, RecentRequestIdsSlideAfterSixtyFour) {
    start();
    LineClient client(handle().socket_path());
    greet(client);
    EXPECT_EQ(result_code(ask(client, control("first", "detach"))), "ok");
    // "first" and these 63 ids make 64, all still remembered, so "first" is refused as a repeat
    // below.
    for (int i = 0; i < 63; ++i) EXPECT_EQ(result_code(ask(client, control("id" + std::to_string(i), "detach"))), "ok");
    EXPECT_EQ(result_code(ask(client, control("first", "detach"))), "invalidRequest");
    // The 65th id pushes out the oldest, "first", which is then accepted again. This also shows
    // that the refused repeat did not renew its place among the 64.
    EXPECT_EQ(result_code(ask(client, control("id63", "detach"))), "ok");
    EXPECT_EQ(result_code(ask(client, control("first", "detach"))), "ok");
}

TEST_F(SqlServiceTest, CloseFrameEndsTheListenerButNotTheReading) {
    start();
    LineClient client(handle().socket_path());
    greet(client);
    const std::string args = ",\"documentUri\":\"file:///a.sql\",\"contextId\":\"ctx\",\"contextRevision\":\"1\"";
    ASSERT_EQ(result_code(ask(client, control("a", "authorize", args))), "ok");
    client.send_line("{\"type\":\"close\"}");
    // The close frame is still handed to the session, whose echo has to be read here so that the
    // next answer is the one to the control record.
    EXPECT_TRUE(client.read_line());  // the session's own answer
    // The connection still reads and answers, but after the close frame it no longer opens a
    // listener, even with the right context.
    EXPECT_EQ(result_code(ask(client, control("b", "authorize", args))), "contextChanged");
}

// A session whose host connection is lost ends with it; the stop then says
// the host was lost, not that the service's cleanup failed.
TEST_F(SqlServiceTest, AHostLostDuringASessionIsReportedAsSuch) {
    start();
    LineClient a(handle().socket_path());
    greet(a);
    // The session starts only after its greeting was sent, so it may not exist yet.
    ASSERT_TRUE(eventually([&] { return editors_->session(0) != nullptr; }));
    editors_->session(0)->lose_host();
    EXPECT_TRUE(a.closed_without_frame());
    base::Result<void> result;
    // The fake would have reported a verified cleanup here, so the failure can come only from the
    // error the session ended with.
    stop(&result);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error()->display(), ss::kHostLost);
}

// A mount that stops because its host was lost ends its sessions as any stop
// does; their cleanup, left unverified, failed with the host, and the stop
// says the host was lost.
TEST_F(SqlServiceTest, AStopForALostHostSaysTheHostWasLost) {
    // Set before a client connects, because a session copies the value when it starts.
    editors_->verified = false;
    start();
    LineClient a(handle().socket_path());
    greet(a);
    ASSERT_TRUE(eventually([&] { return editors_->session(0) != nullptr; }));
    base::Result<void> result;
    // The sessions are as unverified as in the next test; only the host_lost argument turns the
    // result into kHostLost where that test gets kCleanupFailed.
    const std::string printed = stop(&result, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error()->display(), ss::kHostLost);
    EXPECT_EQ(editors_->session(0)->reason(), ss::DisconnectReason::MountStopping);
    // The receipt is printed all the same, so the unverified cleanup stays visible.
    EXPECT_NE(printed.find("SQL cleanup receipt: "), std::string::npos) << printed;
}

TEST_F(SqlServiceTest, StopEndsEverySessionAndPrintsUnverifiedReceipts) {
    editors_->verified = false;
    start();
    LineClient a(handle().socket_path());
    greet(a);
    LineClient b(handle().socket_path());
    greet(b);
    const std::string args = ",\"documentUri\":\"file:///a.sql\",\"contextId\":\"ctx\",\"contextRevision\":\"1\"";
    auto reply = ask(a, control("a", "authorize", args));
    ASSERT_EQ(result_code(reply), "ok");
    // A connected language client is left open on purpose for the stop to close.
    LineClient lsp(lsp_socket(reply));
    ASSERT_TRUE(lsp.connected());
    base::Result<void> result;
    const std::string printed = stop(&result);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error()->display(), ss::kCleanupFailed);
    EXPECT_EQ(editors_->session(0)->reason(), ss::DisconnectReason::MountStopping);
    EXPECT_EQ(editors_->session(1)->reason(), ss::DisconnectReason::MountStopping);
    std::istringstream lines(printed);
    std::string line;
    int receipts = 0;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(line.starts_with("SQL cleanup receipt: {")) << line;
        EXPECT_NE(line.find("\"verified\":false"), std::string::npos);
        ++receipts;
    }
    // One receipt for each of the two connections; the language server's listener adds none.
    EXPECT_EQ(receipts, 2);
    // Every pipe is gone, the language server's too.
    EXPECT_TRUE(a.closed_without_frame());
    EXPECT_TRUE(lsp.closed_without_frame());
    // The stop itself removes the socket files; this is checked before TearDown deletes the
    // directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// A client that goes away at any stage of its connection: the connection's
// tasks (reader, output, mount-stop watcher, session-end waiter) all end, a
// session that was started is closed with the reader's reason and leaves one
// receipt, and the service stops cleanly afterwards. Run under
// ThreadSanitizer too.
// A burst of greeted clients on both pipes, gone again: the listeners let go
// of every ended connection by themselves, with no further client coming to
// clear them, and keep the one still open.
TEST_F(SqlServiceTest, ABurstOfGreetedClientsLeavesNoEndedConnectionHeld) {
    start(true);
    LineClient stays(handle().socket_path());
    greet(stays);
    {
        // LineClient can be neither copied nor moved, so the vector holds pointers.
        std::vector<std::unique_ptr<LineClient>> burst;
        for (int i = 0; i < 40; ++i) {
            burst.push_back(std::make_unique<LineClient>(i % 2 ? *handle().mcp_socket_path() : handle().socket_path()));
            EXPECT_EQ(greet(*burst.back()).at("ok"), true);
        }
        // The 40 clients, 20 on each pipe, and the one that stays. Each has been greeted, so its
        // connection is certain to be held by now.
        EXPECT_EQ(handle().connections_held(), 41u);
    }
    // The clients were closed when the block ended, and no new one connects while this waits.
    ASSERT_TRUE(eventually([&] { return handle().connections_held() == 1; }));
    auto echo = ask(stays, "{\"type\":\"ping\",\"seq\":1}");
    EXPECT_EQ(echo.at("echo"), "{\"type\":\"ping\",\"seq\":1}");
    stays.close();
    ASSERT_TRUE(eventually([&] { return handle().connections_held() == 0; }));
    base::Result<void> result;
    EXPECT_EQ(stop(&result), "");
    EXPECT_TRUE(result) << result.error()->display();
}

TEST_F(SqlServiceTest, ClientsLeavingAtEveryStageEndTheirConnectionsCleanly) {
    start();
    // The order matters: the test compares with >=, so the stages from Greeted on are those that
    // have a session.
    enum class Stage { Connected, HalfHello, Greeted, HalfFrame, AfterFrame, ListenerServing, WriteHalfClosed };
    const std::vector<Stage> stages = {Stage::Connected,  Stage::HalfHello,       Stage::Greeted,
                                       Stage::HalfFrame,  Stage::AfterFrame,      Stage::ListenerServing,
                                       Stage::WriteHalfClosed};
    // Five of the seven stages greet, so three rounds give 15 sessions.
    std::size_t sessions = 0;
    for (int round = 0; round < 3; ++round) {
        for (Stage stage : stages) {
            LineClient client(handle().socket_path());
            ASSERT_TRUE(client.connected());
            if (stage == Stage::HalfHello) client.send_raw("{\"version\":1,");
            if (stage >= Stage::Greeted) {
                greet(client);
                ++sessions;
            }
            if (stage == Stage::HalfFrame) client.send_raw("{\"type\":\"pi");
            if (stage == Stage::AfterFrame) client.send_line("{\"type\":\"ping\"}");
            // Declared outside the block so that it is still open when the client leaves; emplace
            // builds it in place because it cannot be moved.
            std::optional<LineClient> lsp;
            if (stage == Stage::ListenerServing) {
                auto reply = ask(client, control("a", "authorize",
                                                  ",\"documentUri\":\"file:///a.sql\",\"contextId\":\"ctx\","
                                                  "\"contextRevision\":\"1\""));
                ASSERT_EQ(result_code(reply), "ok");
                lsp.emplace(lsp_socket(reply));
                ASSERT_TRUE(lsp->connected());
            }
            if (stage == Stage::WriteHalfClosed) {
                client.shutdown_write();
                EXPECT_FALSE(client.read_line());  // the session ends, the pipe closes
            }
            client.close();
            // The language client never hung up itself: its pipe has to close because the editor
            // connection it belongs to has ended.
            if (lsp) { EXPECT_TRUE(lsp->closed_without_frame()); }
        }
    }
    // A session may start only after its client has gone, so the loop waits for each to exist and
    // to have a reason.
    ASSERT_TRUE(eventually([&] {
        for (std::size_t i = 0; i < sessions; ++i) {
            auto session = editors_->session(i);
            if (!session || !session->reason()) return false;
        }
        return true;
    }));
    // The clients that left before or inside their Hello have started no session.
    EXPECT_EQ(editors_->count(), sessions);
    for (std::size_t i = 0; i < sessions; ++i) {
        const auto reason = editors_->session(i)->reason();
        // The reader sees the end (inputClosed, or inputUnavailable inside a
        // frame), or the output task fails first writing to the gone client.
        EXPECT_TRUE(reason == ss::DisconnectReason::InputClosed || reason == ss::DisconnectReason::InputUnavailable ||
                    reason == ss::DisconnectReason::OutputUnavailable)
            << i << " " << ss::to_string(*reason);
    }
    base::Result<void> result;
    EXPECT_EQ(stop(&result), "");
    EXPECT_TRUE(result) << result.error()->display();
    // Every listener has withdrawn its documents.
    for (std::size_t i = 0; server_->table(i); ++i) EXPECT_EQ(server_->table(i)->size(), 0u);
}

// A malformed or oversized frame after the greeting ends only its own
// connection (its session closed as inputUnavailable); a neighbour goes on.
TEST_F(SqlServiceTest, ABadFrameEndsOnlyItsConnection) {
    start();
    LineClient neighbour(handle().socket_path());
    greet(neighbour);
    ASSERT_TRUE(eventually([&] { return editors_->count() == 1; }));  // sessions start after their greeting
    for (const std::string& bad : {std::string(ss::kSqlFrameBudget + 1, 'x'), std::string("\n")}) {
        // The count before the connect is the index of the coming session. That holds because the
        // neighbour's session is already counted and each round waits for its own session to end.
        const std::size_t index = editors_->count();
        LineClient client(handle().socket_path());
        greet(client);
        // The first text is one byte over the budget and has no line feed, the second is an empty
        // frame. The result is not checked, as the service may close while the long one is being
        // sent.
        client.send_raw(bad);
        EXPECT_FALSE(client.read_line());  // the pipe closes, nothing is written
        ASSERT_TRUE(eventually([&] {
            auto session = editors_->session(index);
            return session && session->reason();
        }));
        EXPECT_EQ(editors_->session(index)->reason(), ss::DisconnectReason::InputUnavailable);
    }
    // Asked after both bad clients are gone, so the neighbour has outlived each of them.
    ASSERT_TRUE(neighbour.send_line("{\"type\":\"ping\"}"));
    auto echo = neighbour.read_line();
    ASSERT_TRUE(echo);
    EXPECT_NE(echo->find("ping"), std::string::npos);
}
