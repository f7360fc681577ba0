// The connection tools of one client session as an agent calls them, on
// stand-in drives: connect, execute, the transaction and catalogue tools,
// one operation at a time per connection, cancel by the operation's id,
// disconnect, the table's view of each connection, and the caps on how many
// connections a session and the broker hold.

#include "drive_fixture.hpp"
#include "mount-sql/src/broker/cleanup.hpp"
#include "mount-sql/src/broker/connections.hpp"
#include "mount-sql/src/broker/dispatch.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

namespace bj = boost::json;
namespace broker = mount_sql::broker;
using drive_test::text;
using Result = std::expected<bj::value, mount_sql::mcp::server::ToolErrorData>;

// Wraps the cleanup so that awaiting it yields a value. Both pointers are taken by value, so the
// coroutine's own frame keeps the connection and the queue alive while it is suspended.
base::async::Awaitable<int> report_cleanup(std::shared_ptr<broker::BrokerConnection> connection,
                                           std::shared_ptr<broker::FactsQueue> facts) {
    co_await broker::cleanup::cleanup_report(std::move(connection), std::move(facts));
    co_return 0;
}

// The tests go through dispatch::call_tool with JSON arguments, so argument checks, the session's
// connection table and the drive's requests are exercised together. Sessions made within one test
// share context_, which is what lets a test fill the broker's own cap from several sessions.
class Connections : public drive_test::DriveFixture {
protected:
    // The context is built on the first call and reused after that. It holds plain pointers to the
    // backend and clock as they stand at that moment, so serve() comes first, and a test that
    // serves again resets context_ before it asks for another session.
    std::shared_ptr<broker::McpClientSession> session() {
        if (!context_) {
            context_ = std::make_shared<broker::BrokerContext>();
            context_->backend = backend_.get();
            context_->clock = &clock_;
        }
        return std::make_shared<broker::McpClientSession>(context_);
    }
    // Runs one tool call to its end and gives either its value or its tool error. Malformed JSON
    // makes bj::parse throw before the broker is reached, so a test of refused arguments still has
    // to pass valid JSON.
    Result call(const std::shared_ptr<broker::McpClientSession>& s, std::string name, std::string arguments = "{}") {
        return run(broker::dispatch::call_tool(s, std::move(name), bj::parse(arguments)));
    }
    // Starts the same call without waiting for it. The shared optional stays empty until the call
    // has ended, so a test can look at the broker in between and collect the result later with
    // finish().
    std::shared_ptr<std::optional<Result>> begin(const std::shared_ptr<broker::McpClientSession>& s, std::string name,
                                                 std::string arguments) {
        return start(broker::dispatch::call_tool(s, std::move(name), bj::parse(arguments)));
    }
    // Connects and gives the new connection's id.
    std::string connect(const std::shared_ptr<broker::McpClientSession>& s, std::string mode = "normal") {
        auto made = call(s, "connect", R"({"zizirUr":"0000ABCD","mode":")" + mode + "\"}");
        EXPECT_TRUE(made) << (made ? "" : text(made.error()));
        // A failed connect is recorded by the EXPECT above and gives an empty string, since a
        // gtest ASSERT cannot be used in a function that returns a value. The last test of the
        // caps relies on this and checks only that the id is not empty.
        return made ? std::string(made->at("connectionId").as_string()) : std::string();
    }
    // Builds the arguments for a tool that works on a connection. `rest` is spliced in before the
    // closing brace, so it must bring its own leading comma: id X with `,"page":2` gives
    // {"connectionId":"X","page":2}.
    static std::string on(const std::string& id, const std::string& rest = "") {
        return R"({"connectionId":")" + id + "\"" + rest + "}";
    }
    std::shared_ptr<broker::BrokerContext> context_;
};

TEST_F(Connections, AnAgentsDayOnOneDrive) {
    serve("");
    auto s = session();
    auto made = call(s, "connect", R"({"zizirUr":"0000ABCD","mode":"manual"})");
    ASSERT_TRUE(made) << text(made.error());
    const std::string id(made->at("connectionId").as_string());
    EXPECT_EQ(made->at("zizirUr"), "0000ABCD");
    EXPECT_EQ(made->at("instanceId"), std::string(32, 'A').c_str());
    EXPECT_EQ(made->at("facts").at("transaction").at("mode"), "manual");
    EXPECT_EQ(made->at("facts").at("unavailable"), false);

    auto listed = call(s, "list_connections");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->at("connections").as_array().size(), 1u);
    const auto& entry = listed->at("connections").at(0);
    EXPECT_EQ(entry.at("connectionId"), id.c_str());
    EXPECT_EQ(entry.at("operationId"), nullptr);
    EXPECT_EQ(entry.at("closing"), false);
    EXPECT_EQ(entry.at("cancellationSupported"), true);

    auto inserted = call(s, "execute", on(id, R"x(,"sql":"INSERT INTO T VALUES(1)")x"));
    ASSERT_TRUE(inserted) << text(inserted.error());
    EXPECT_EQ(inserted->at("connectionId"), id.c_str());
    EXPECT_EQ(inserted->at("report").at("ok"), true);
    const std::string operation(inserted->at("operationId").as_string());
    // The operation id given to the agent is the very request id stamped on the run sent to the
    // drive, so the two can be matched.
    EXPECT_EQ(drive_->last_request("run")->at("snapshot").at("stamp").at("requestId"), operation.c_str());
    auto state = call(s, "transaction_status", on(id));
    ASSERT_TRUE(state);
    // The connection was opened in manual mode, so the INSERT stays pending until the rollback
    // below.
    EXPECT_EQ(state->at("report").at("transaction").at("pendingChanges"), true);
    // A status query is an operation too and gets an id of its own.
    EXPECT_NE(state->at("operationId"), inserted->at("operationId"));
    ASSERT_TRUE(call(s, "rollback", on(id)));
    // With the INSERT already rolled back nothing is pending, yet the commit still succeeds and is
    // still sent to the drive, as the counts below show.
    ASSERT_TRUE(call(s, "commit", on(id)));
    EXPECT_EQ(drive_->requests("rollback"), 1u);
    EXPECT_EQ(drive_->requests("commit"), 1u);
    // The table's facts follow the transaction: the change seen as pending after the INSERT is no
    // longer listed.
    EXPECT_EQ(call(s, "list_connections")->at("connections").at(0).at("facts").at("transaction").at("pendingChanges"),
              false);

    // The catalogue tools run their statements on the connection, with the
    // naming of its facts.
    ASSERT_TRUE(call(s, "list_tables", on(id, R"(,"schema":"MY\"LIB'","page":2,"pageSize":10)")));
    // The schema MY"LIB' is a string literal here, so only its single quote is doubled and the
    // double quote stays as it is. Page 2 with 10 rows a page skips (2 - 1) * 10 = 10 rows.
    EXPECT_EQ(drive_->last_request("run")->at("snapshot").at("text"),
              "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM \"QSYS2\".\"SYSTABLES\" WHERE TABLE_SCHEMA = "
              "'MY\"LIB''' ORDER BY TABLE_NAME OFFSET 10 ROWS FETCH NEXT 10 ROWS ONLY");
    auto bad_page = call(s, "list_schemas", on(id, R"(,"pageSize":101)"));
    ASSERT_FALSE(bad_page);
    EXPECT_EQ(bad_page.error().code, "invalidArguments");
    // The two runs are the INSERT and list_tables. The refused page size sent nothing to the
    // drive.
    EXPECT_EQ(drive_->requests("run"), 2u);

    auto sql_errors = call(s, "execute", on(id, R"(,"sql":"")"));
    ASSERT_FALSE(sql_errors);
    EXPECT_EQ(text(sql_errors.error()), "invalidSql: SQL must contain 1–262144 bytes without NUL");
    // One byte over the limit of 262144; together with the empty statement above, this covers both
    // ends of the allowed length.
    EXPECT_EQ(call(s, "execute", on(id, ",\"sql\":\"" + std::string(262145, 'x') + "\""))
                  .error()
                  .code,
              "invalidSql");

    auto closed = call(s, "disconnect", on(id));
    ASSERT_TRUE(closed) << text(closed.error());
    EXPECT_EQ(closed->at("ok"), true);
    EXPECT_EQ(drive_->requests("close"), 1u);
    // The first disconnect took the connection out of the session's table, so its id is now as
    // unknown as one that never existed.
    auto again = call(s, "disconnect", on(id));
    ASSERT_FALSE(again);
    EXPECT_EQ(text(again.error()), "unknownConnection: No connection with that UUID belongs to this MCP session");
    EXPECT_EQ(call(s, "list_connections")->at("connections").as_array().size(), 0u);
}

TEST_F(Connections, OneOperationAtATimeAndCancelByItsId) {
    serve("");
    auto s = session();
    const std::string id = connect(s), other = connect(s);
    auto slow = begin(s, "execute", on(id, R"(,"sql":"SLOW")"));
    // Waits until the drive has the run, so the connection is certainly occupied when the checks
    // below begin.
    until([&] { return drive_->requests("run") == 1; });
    std::string operation;
    // The reply that carries the operation id has not come yet, so the id is read from the
    // connection list, where it is null while the connection is idle.
    until([&] {
        auto listed = call(s, "list_connections");
        for (const auto& c : listed->at("connections").as_array())
            if (c.at("connectionId") == id.c_str() && c.at("operationId").is_string())
                operation = std::string(c.at("operationId").as_string());
        return !operation.empty();
    });
    // The limit covers status and catalogue calls as well as SQL. Only execute needs a statement
    // in its arguments.
    for (const auto* tool : {"execute", "transaction_status", "list_schemas"}) {
        auto busy = call(s, tool, on(id, std::string(tool) == "execute" ? R"(,"sql":"SELECT 1")" : ""));
        ASSERT_FALSE(busy) << tool;
        EXPECT_EQ(text(busy.error()),
                  "busy: This connection already has an active operation; use another connection for parallel work");
    }
    // Another connection of the session works meanwhile.
    EXPECT_TRUE(call(s, "execute", on(other, R"(,"sql":"SELECT 1")")));
    // A cancel names the operation on its own connection.
    auto elsewhere = call(s, "cancel", on(other, R"(,"operationId":")" + operation + "\""));
    // The id is that of a running operation, but of the session's other connection; being active
    // somewhere in the session is not enough.
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(text(elsewhere.error()), "staleOperation: That operation is not active on this connection");
    Result cancelled;
    // Only "unsupported" is tried again. Success or another error ends the loop, and the assertion
    // after it then shows which of them it was.
    until([&] {
        cancelled = call(s, "cancel", on(id, R"(,"operationId":")" + operation + "\""));
        // Until the drive has said the query runs, the mount cannot cancel.
        return cancelled.has_value() || cancelled.error().code != "unsupported";
    });
    ASSERT_TRUE(cancelled) << text(cancelled.error());
    EXPECT_EQ(cancelled->at("ok"), true);
    // A cancelled statement ends as a successful tool call whose report has the code "cancelled",
    // not as a tool error.
    auto ended = finish(*slow);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->at("operationId"), operation.c_str());
    EXPECT_EQ(ended->at("report").at("code"), "cancelled");
    // Once the operation has ended its id is stale, and the connection is free for the next
    // statement.
    auto stale = call(s, "cancel", on(id, R"(,"operationId":")" + operation + "\""));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "staleOperation");
    EXPECT_TRUE(call(s, "execute", on(id, R"(,"sql":"SELECT 2")")));
}

// A run the drive never answers: after its two minutes the agent is told the
// outcome is unknown; the connection stays listed, idle and unavailable, its
// later work fails without reaching the drive, and its disconnect says the
// cleanup is not known.
TEST_F(Connections, ARunNeverAnsweredLeavesItsConnectionListedButUnavailable) {
    serve("run-silent");
    auto s = session();
    const std::string id = connect(s);
    auto running = begin(s, "execute", on(id, R"(,"sql":"UPDATE T SET X = 1")"));
    until([&] { return drive_->requests("run") == 1; });
    // After 119 of the 120 seconds the call must still be waiting; the single second added below
    // is what ends it. This pins the limit from both sides without real waiting.
    advance_when_asleep(1, std::chrono::seconds(119));
    io_.poll();
    EXPECT_FALSE(*running);
    clock_.advance(std::chrono::seconds(1));
    auto lost = finish(*running);
    ASSERT_FALSE(lost);
    EXPECT_EQ(text(lost.error()),
              "outcomeUnknown: SQL response was lost or timed out; no rollback or replay is implied");
    EXPECT_TRUE(lost.error().outcomeUnknown);

    auto listed = call(s, "list_connections");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->at("connections").as_array().size(), 1u);
    const auto& entry = listed->at("connections").at(0);
    // The lost run no longer occupies the connection. If it did, the execute below would be
    // refused as busy instead of unavailable.
    EXPECT_EQ(entry.at("operationId"), nullptr);
    EXPECT_EQ(entry.at("closing"), false);
    EXPECT_EQ(entry.at("facts").at("unavailable"), true);
    EXPECT_EQ(entry.at("facts").at("canCancelCurrentOperation"), false);

    auto later = call(s, "execute", on(id, R"(,"sql":"SELECT 1")"));
    ASSERT_FALSE(later);
    EXPECT_EQ(text(later.error()), "unavailable: The native SQL channel is unavailable");
    EXPECT_EQ(drive_->requests("run"), 1u);
    // The lost run alone does not mark the session. The mark comes with the disconnect, which
    // fails without sending a close to the drive and still removes the connection from the table.
    EXPECT_FALSE(s->cleanupUncertain.load());
    auto closed = call(s, "disconnect", on(id));
    ASSERT_FALSE(closed);
    EXPECT_EQ(text(closed.error()), "unavailable: The native SQL channel is unavailable");
    EXPECT_EQ(drive_->requests("close"), 0u);
    EXPECT_TRUE(s->cleanupUncertain.load());
    EXPECT_EQ(call(s, "list_connections")->at("connections").as_array().size(), 0u);
}

TEST_F(Connections, ConnectionsBelongToTheirSessionAndCloseOnce) {
    serve("");
    auto mine = session(), theirs = session();
    const std::string id = connect(mine);
    auto foreign = call(theirs, "execute", on(id, R"(,"sql":"SELECT 1")"));
    ASSERT_FALSE(foreign);
    // Another session's connection gets the same code as an id that does not exist.
    EXPECT_EQ(foreign.error().code, "unknownConnection");
    EXPECT_EQ(call(theirs, "list_connections")->at("connections").as_array().size(), 0u);
    // Two disconnects at once: one closes, the other is told.
    auto first = begin(mine, "disconnect", on(id));
    auto second = begin(mine, "disconnect", on(id));
    auto a = finish(*first), b = finish(*second);
    // The two flags add up to 1 whichever call wins, so the test does not depend on their order;
    // the next line reads the message of the one that lost.
    EXPECT_EQ(a.has_value() + b.has_value(), 1);
    EXPECT_EQ(text(a ? b.error() : a.error()), "closing: This connection is already closing");
    EXPECT_EQ(drive_->requests("close"), 1u);
    // A closing session starts nothing.
    mine->open.store(false);
    auto late = call(mine, "connect", R"({"zizirUr":"0000ABCD"})");
    ASSERT_FALSE(late);
    EXPECT_EQ(text(late.error()), "unavailable: This MCP session is closing");
}

TEST_F(Connections, WhatConnectRefuses) {
    mount_sql_testing::DriveOptions options;
    options.mcpAllowed = false;
    serve(options);
    auto s = session();
    auto disabled = call(s, "connect", R"({"zizirUr":"0000ABCD"})");
    ASSERT_FALSE(disabled);
    EXPECT_EQ(text(disabled.error()), "mcpSqlDisabled: SQL access through MCP is disabled for this Mount");
    struct Case {
        std::string zizir_ur;
        std::string code;
    };
    // "mountUnavailable" shows that the name passed the argument checks and merely matched no
    // mount. 256 characters pass and 257 do not; U+0085 and U+0007 are control characters, while
    // U+00A0 lies just past the control range and passes. The doubled backslash leaves the escape
    // for the JSON parser to decode.
    for (const auto& c : std::vector<Case>{{std::string(256, 'Z'), "mountUnavailable"},
                                           {std::string(257, 'Z'), "invalidArguments"},
                                           {"A\\u0085", "invalidArguments"},
                                           {"A\\u00a0", "mountUnavailable"},
                                           {"A\\u0007", "invalidArguments"}}) {
        auto refused = call(s, "connect", R"({"zizirUr":")" + c.zizir_ur + "\"}");
        ASSERT_FALSE(refused) << c.zizir_ur;
        EXPECT_EQ(refused.error().code, c.code) << c.zizir_ur;
    }
    // None of the refusals above, the disabled mount included, opened a connection to the drive.
    EXPECT_EQ(drive_->connections(), 0u);
    // An opening that fails with its cleanup in doubt marks the session.
    serve("open-silent");
    // Makes the next session() build a new context around the fixture's present backend.
    context_.reset();
    s = session();
    auto opening = begin(s, "connect", R"({"zizirUr":"0000ABCD"})");
    until([&] { return drive_->requests("open") == 1; });
    advance_when_asleep(1, std::chrono::seconds(15));
    auto failed = finish(*opening);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "openFailed");
    // The doubt is told twice: to the agent in the error, and on the session in its flag.
    EXPECT_TRUE(failed.error().cleanupUnknown);
    EXPECT_TRUE(s->cleanupUncertain.load());
}

TEST_F(Connections, AtMostSixteenASessionAndSixtyFourInAll) {
    serve("");
    std::vector<std::shared_ptr<broker::McpClientSession>> sessions{session()};
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i) ids.push_back(connect(sessions[0]));
    auto seventeenth = call(sessions[0], "connect", R"({"zizirUr":"0000ABCD"})");
    ASSERT_FALSE(seventeenth);
    EXPECT_EQ(text(seventeenth.error()),
              "tooManyConnections: This MCP session already has 16 SQL connections; disconnect one before connecting");
    // The seventeenth was refused before the drive saw a connection.
    EXPECT_EQ(drive_->connections(), 16u);
    // A disconnect frees a place at once. The new id replaces the closed one, so this session is
    // back at 16 while the drive has now counted 17.
    ASSERT_TRUE(call(sessions[0], "disconnect", on(ids.back())));
    ids.back() = connect(sessions[0]);
    // Three more sessions of 16 bring the broker to 16 + 48 = 64.
    for (int n = 1; n < 4; ++n) {
        sessions.push_back(session());
        for (int i = 0; i < 16; ++i) connect(sessions.back());
    }
    sessions.push_back(session());
    // This session holds no connection itself, so only the broker's cap can refuse it.
    auto sixty_fifth = call(sessions.back(), "connect", R"({"zizirUr":"0000ABCD"})");
    ASSERT_FALSE(sixty_fifth);
    EXPECT_EQ(text(sixty_fifth.error()),
              "tooManyConnections: The broker already holds 64 SQL connections; disconnect one before connecting");
    EXPECT_EQ(drive_->connections(), 65u);  // 64 open and the one closed
    // The place freed in the first session is taken by the last one: the broker's cap is shared,
    // not divided among sessions.
    ASSERT_TRUE(call(sessions[0], "disconnect", on(ids[0])));
    EXPECT_FALSE(connect(sessions.back()).empty());
}

// The end of a session: every connection closed with one fact each.
TEST_F(Connections, CleanupReportsEachConnection) {
    serve("close-unverified");
    auto s = session();
    const std::string id = connect(s);
    auto facts = std::make_shared<broker::FactsQueue>();
    std::vector<broker::CleanupFacts> received;
    facts->deliver = [&](broker::CleanupFacts f, base::async::SemaphorePermit) {
        received.push_back(std::move(f));
        return true;
    };
    // The pointer is copied out before the table is cleared, so the connection outlives its entry.
    // Clearing the table and setting the closing flag put it by hand into the state in which the
    // cleanup is then run.
    auto connection = s->connections.begin()->second;
    s->connections.clear();
    connection->closing.store(true);
    run(report_cleanup(std::move(connection), facts));
    ASSERT_EQ(received.size(), 1u);
    // The fact keeps two things apart: the connection counts as closed, while `verified` stays
    // false because this drive leaves its close unverified.
    EXPECT_EQ(received[0].code, "closed");
    EXPECT_EQ(received[0].connectionId.hyphenated(), id);
    EXPECT_FALSE(received[0].verified);
    EXPECT_EQ(drive_->requests("close"), 1u);
}

}  // namespace
