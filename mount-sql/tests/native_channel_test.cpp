// Native SQL connections against a stand-in drive that speaks the SQL-MCP
// pipe as a mount does, or gets one thing wrong: the opening (greeting,
// acknowledgement, execution version), the requests and their wire form,
// the reader's refusal of what it cannot attribute, cancellation, the close
// and its cleanup report, and every time limit on an injected clock.

#include "drive_fixture.hpp"
#include "mount-sql/src/native/reader.hpp"

#include "base/async/clock.hpp"
#include "base/async/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace native = mount_sql::native;
using mount_sql::mcp::server::ToolErrorData;
using mount_sql_testing::DriveOptions;
using mount_sql_testing::StandInDrive;
using native::NativeRequest;
using Channel = std::unique_ptr<native::NativeSqlChannel>;
using namespace std::chrono_literals;

class NativeChannel : public drive_test::DriveFixture {};

using drive_test::text;

TEST_F(NativeChannel, OpeningTable) {
    struct Case {
        std::string fault;
        std::string error;  // empty: opened
        bool cleanup_unknown = false;
        bool report = false;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"greeting-close", "unavailable: Mount closed before greeting"},
        {"greeting-not-json", "invalidResponse: Malformed Mount greeting"},
        {"greeting-too-long", "unavailable: Mount greeting failed"},
        {"greeting-zizirur", "mountChanged: Mount greeting identity mismatch"},
        {"greeting-version-fraction", "mountChanged: Mount greeting identity mismatch"},
        {"greeting-ok-text", "mountChanged: Mount greeting identity mismatch"},
        {"greeting-ok-false", "mountChanged: Mount greeting identity mismatch"},
        {"greeting-access", "mountChanged: Mount greeting identity mismatch"},
        {"greeting-owner-lower", "mountChanged: Mount greeting identity mismatch"},
        {"greeting-owner-short", "mountChanged: Mount greeting identity mismatch"},
        {"another-pid", "unavailable: Mount SQL endpoint is unavailable or not owned by this user"},
        {"open-not-executing", "openFailed: SQL Open was not acknowledged; the channel was closed without retry", false,
         true},
        {"open-long-context", "openFailed: SQL Open was not acknowledged; the channel was closed without retry", false,
         true},
        {"open-versions=[6,0]", "unsupported: No supported execution profile was advertised", false, true},
        {"open-versions=[]", "unsupported: No supported execution profile was advertised", false, true},
        {"open-versions=[1,3,7,2.5]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        serve(c.fault);
        auto channel = open();
        if (c.error.empty()) {
            ASSERT_TRUE(channel) << text(channel.error());
            const auto facts = native::connection::describe_state(**channel);
            EXPECT_EQ(facts.at("contextId"), "C1");
            EXPECT_EQ(facts.at("unavailable"), false);
            EXPECT_EQ(facts.at("canCancelCurrentOperation"), false);
            EXPECT_EQ((*channel)->execution_version, c.fault.empty() ? 5u : 3u);
            // The greeting asked for 30 minutes and was answered otherwise:
            // accepted all the same. The open request is the first, with the
            // value profile the drive advertises.
            const auto request = drive_->last_request("open");
            ASSERT_TRUE(request);
            EXPECT_EQ(bj::serialize(*request), R"({"mode":"normal","seq":1,"type":"open","valueProfile":5,"version":1})");
            EXPECT_EQ(bj::serialize(*drive_->last_request("hello")),
                      R"({"idleTimeoutMinutes":30,"instanceId":")" + std::string(32, 'A') +
                          R"(","version":1,"zizirUr":"0000ABCD"})");
            auto closed = run(native::connection::close(**channel));
            ASSERT_TRUE(closed);
            EXPECT_EQ(closed->at("ok"), true);
            continue;
        }
        ASSERT_FALSE(channel);
        EXPECT_EQ(text(channel.error()), c.error);
        EXPECT_FALSE(channel.error().outcomeUnknown);
        EXPECT_EQ(channel.error().cleanupUnknown, c.cleanup_unknown);
        EXPECT_EQ(channel.error().nativeReport.has_value(), c.report);
        // After a failed greeting nothing more is sent; a refused
        // acknowledgement is followed by the close.
        const bool acknowledged = c.fault.starts_with("open-");
        EXPECT_EQ(drive_->requests("open"), acknowledged ? 1u : 0u);
        EXPECT_EQ(drive_->requests("close"), acknowledged ? 1u : 0u);
    }
}

TEST_F(NativeChannel, AChangedMountIsNotOpened) {
    // The description an agent chose names another run than the one that
    // serves the pipe now (another process, another instance): the pipe says
    // so, and the mount is described anew for the next call.
    serve("");
    const auto described = mount();
    const std::size_t asked = drive_->requests("command pipe getSqlInfo");
    const struct {
        const char* name;
        std::function<void(native::discovery::MountDescriptor&)> change;
        std::string error;
    } cases[] = {
        {"another process", [](auto& m) { ++m.processId; },
         "unavailable: Mount SQL endpoint is unavailable or not owned by this user"},
        // The stand-in, as a mount, closes a greeting of another instance.
        {"another instance", [](auto& m) { m.instanceId = std::string(32, 'F'); },
         "unavailable: Mount closed before greeting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = described;
        c.change(m);
        auto channel = run(backend_->open_connection(m, mount_sql::tools::Mode::Normal));
        ASSERT_FALSE(channel);
        EXPECT_EQ(text(channel.error()), c.error);
        EXPECT_EQ(drive_->requests("open"), 0u);
    }
    // What was kept of the run stays until a caller meets that run changed.
    (void)mount();
    EXPECT_EQ(drive_->requests("command pipe getSqlInfo"), asked);
    backend_->forget(described);
    (void)mount();
    EXPECT_EQ(drive_->requests("command pipe getSqlInfo"), asked + 1);
}

TEST_F(NativeChannel, WithoutValueProfileFiveNoneIsAsked) {
    serve("", {3});
    auto channel = opened(mount_sql::tools::Mode::Manual);
    ASSERT_TRUE(channel);
    EXPECT_EQ(bj::serialize(*drive_->last_request("open")), R"({"mode":"manual","seq":1,"type":"open","version":1})");
}

TEST_F(NativeChannel, SilenceEndsEachWaitAtItsLimit) {
    serve("greeting-silent");
    auto greeting = start(native::open::open_connection(*backend_, mount(), mount_sql::tools::Mode::Normal));
    until([&] { return drive_->requests("hello") == 1; });
    advance_when_asleep(1, 5s);
    auto timed_out = finish(*greeting);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(text(timed_out.error()), "unavailable: Mount greeting timed out");

    // No acknowledgement within 15 seconds: the channel is torn down, so the
    // close cannot be sent and the cleanup is not known.
    serve("open-silent");
    auto opening = start(native::open::open_connection(*backend_, mount(), mount_sql::tools::Mode::Normal));
    until([&] { return drive_->requests("open") == 1; });
    advance_when_asleep(1, 15s);
    auto refused = finish(*opening);
    ASSERT_FALSE(refused);
    EXPECT_EQ(text(refused.error()), "openFailed: SQL Open was not acknowledged; the channel was closed without retry");
    EXPECT_TRUE(refused.error().cleanupUnknown);
    EXPECT_FALSE(refused.error().nativeReport);
    EXPECT_EQ(drive_->requests("close"), 0u);

    // A run without a reply: 120 seconds; a late reply after that finds the
    // channel gone and nothing is sent again.
    serve("late");
    auto channel = opened();
    ASSERT_TRUE(channel);
    auto running = start(native::connection::submit(*channel, sql("SELECT 1")));
    until([&] { return drive_->requests("run") == 1; });
    until([&] { return clock_.sleepers() >= 1; });
    clock_.advance(119s);
    io_.poll();
    EXPECT_FALSE(*running);
    clock_.advance(1s);
    auto lost = finish(*running);
    ASSERT_FALSE(lost);
    EXPECT_EQ(text(lost.error()), "outcomeUnknown: SQL response was lost or timed out; no rollback or replay is implied");
    EXPECT_TRUE(lost.error().outcomeUnknown);
    drive_->release();
    auto after = submit(*channel, NativeRequest{.kind = NativeRequest::Kind::Commit});
    ASSERT_FALSE(after);
    EXPECT_EQ(text(after.error()), "unavailable: The native SQL channel is unavailable");
    EXPECT_EQ(drive_->requests("commit"), 0u);
    EXPECT_EQ(native::connection::describe_state(*channel).at("unavailable"), true);

    // A close without a reply: 30 seconds, then the error.
    serve("close-silent");
    channel = opened();
    ASSERT_TRUE(channel);
    auto closing = start(native::connection::close(*channel));
    until([&] { return drive_->requests("close") == 1; });
    advance_when_asleep(1, 30s);
    auto unclosed = finish(*closing);
    ASSERT_FALSE(unclosed);
    EXPECT_TRUE(unclosed.error().outcomeUnknown);
}

// Here a connect to a listening socket ends at once, so the connect's limit
// is shown on connects that end as the test says: one that never ends, one
// that fails, one that reports its own error as it is cut short.
TEST_F(NativeChannel, TheConnectIsGivenUpAtTenSeconds) {
    native::channel::Socket quiet(io_), peer(io_);
    boost::asio::local::connect_pair(quiet, peer);
    using Connected = base::Result<platform::local_pipe::Socket>;
    // Waits for a byte that never comes; `own_error`: ends with an error of
    // its own when cut short instead of unwinding.
    const auto never = [&](bool own_error) -> base::async::Awaitable<Connected> {
        char byte = 0;
        boost::system::error_code ec;
        co_await quiet.async_read_some(boost::asio::buffer(&byte, 1),
                                       boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec == boost::asio::error::operation_aborted && !own_error) base::async::throw_aborted();
        co_return std::unexpected(base::box<base::IoError>(base::IoError::from_error_code(ec)));
    };
    const auto refused = []() -> base::async::Awaitable<Connected> {
        co_return std::unexpected(base::io_error(base::IoErrorKind::ConnectionRefused, "refused"));
    };
    for (const bool own_error : {false, true}) {
        SCOPED_TRACE(own_error ? "its own error when cut short" : "never ends");
        auto connecting = start(native::open::connect_within(clock_, native::ChannelLimits{}.connect, never(own_error)));
        advance_when_asleep(1, 10s - 1ns);
        io_.poll();
        EXPECT_FALSE(*connecting);
        clock_.advance(1ns);
        auto given_up = finish(*connecting);
        ASSERT_FALSE(given_up);
        EXPECT_EQ(text(given_up.error()), "unavailable: Mount SQL connection timed out");
        EXPECT_FALSE(given_up.error().outcomeUnknown);
    }
    auto failed = run(native::open::connect_within(clock_, native::ChannelLimits{}.connect, refused()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(text(failed.error()), "unavailable: Mount SQL endpoint is unavailable or not owned by this user");
    EXPECT_EQ(clock_.sleepers(), 0u);
}

// The write of a request, the wait for the writer lock included, ends at 5
// seconds: the channel is torn down and nothing is sent again.
TEST_F(NativeChannel, ARequestThatCannotBeWrittenEndsAtFiveSeconds) {
    serve("stop-reading");
    auto channel = opened();
    ASSERT_TRUE(channel);
    // Far more than the socket holds while the drive reads nothing.
    auto running = start(native::connection::submit(*channel, sql("SELECT '" + std::string(4 << 20, 'x') + "'")));
    advance_when_asleep(1, 5s - 1ns);
    io_.poll();
    EXPECT_FALSE(*running);
    clock_.advance(1ns);
    auto undelivered = finish(*running);
    ASSERT_FALSE(undelivered);
    EXPECT_EQ(text(undelivered.error()), "outcomeUnknown: SQL submission/delivery failed; the operation was not retried");
    EXPECT_TRUE(undelivered.error().outcomeUnknown);
    EXPECT_FALSE(undelivered.error().cleanupUnknown);
    EXPECT_EQ(native::connection::describe_state(*channel).at("unavailable"), true);
    auto after = submit(*channel, NativeRequest{.kind = NativeRequest::Kind::Rollback});
    ASSERT_FALSE(after);
    EXPECT_EQ(text(after.error()), "unavailable: The native SQL channel is unavailable");
    EXPECT_EQ(drive_->requests("run"), 0u);
}

// A cancel without an answer: 30 seconds, then the channel is torn down and
// the run it was to stop learns that its transport closed.
TEST_F(NativeChannel, AnUnansweredCancelEndsTheChannelAtThirtySeconds) {
    serve("cancel-silent");
    auto channel = opened();
    ASSERT_TRUE(channel);
    const std::string id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    auto running = start(native::connection::submit(*channel, sql("SLOW", id)));
    until([&] { return native::connection::describe_state(*channel).at("canCancelCurrentOperation") == true; });
    auto cancelling = start(native::connection::cancel_handle(*channel).cancel(id));
    until([&] { return drive_->requests("cancel") == 1; });
    // The run's reply limit (120 s) and the cancel's (30 s) both sleep.
    advance_when_asleep(2, 30s - 1ns);
    io_.poll();
    EXPECT_FALSE(*cancelling);
    EXPECT_FALSE(*running);
    clock_.advance(1ns);
    auto unanswered = finish(*cancelling);
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(text(unanswered.error()),
              "outcomeUnknown: SQL response was lost or timed out; no rollback or replay is implied");
    EXPECT_TRUE(unanswered.error().outcomeUnknown);
    auto stopped = finish(*running);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(text(stopped.error()), "outcomeUnknown: SQL transport closed; Mount retains native settlement and cleanup");
    EXPECT_EQ(native::connection::describe_state(*channel).at("unavailable"), true);
    EXPECT_EQ(native::connection::describe_state(*channel).at("canCancelCurrentOperation"), false);
    EXPECT_EQ(drive_->requests("cancel"), 1u);  // never sent again
}

// After a close, the reader is waited for 5 seconds; one that has not ended
// by then is stopped, and the close still returns the mount's answer.
TEST_F(NativeChannel, AReaderStillReadingAfterACloseIsStoppedAtFiveSeconds) {
    serve("close-lingers");
    auto channel = opened();
    ASSERT_TRUE(channel);
    auto closing = start(native::connection::close(*channel));
    // The answer has come and the reader is being waited for.
    until([&] { return drive_->requests("close") == 1 && !channel->reader.has_value() && clock_.sleepers() == 1; });
    clock_.advance(5s - 1ns);
    io_.poll();
    EXPECT_FALSE(*closing);
    clock_.advance(1ns);
    auto closed = finish(*closing);
    ASSERT_TRUE(closed) << text(closed.error());
    EXPECT_EQ(closed->at("ok"), true);
    EXPECT_EQ(closed->at("cleanup").at("session"), "ended");
    EXPECT_EQ(drive_->open_connections(), 1u);  // the drive kept its end open throughout
}

TEST_F(NativeChannel, RequestsAndTheirWireForm) {
    serve("");
    auto channel = opened(mount_sql::tools::Mode::Manual);
    ASSERT_TRUE(channel);
    const std::string document = channel->document_id.hyphenated();
    auto first = submit(*channel, sql("INSERT INTO T VALUES(1)"));
    ASSERT_TRUE(first) << text(first.error());
    EXPECT_EQ(first->at("ok"), true);
    EXPECT_EQ(first->at("results").at(0).at("rows").at(0).at(0), "INSERT INTO T VALUES(1)");
    // The first request after the open carries seq 2, the revision its text.
    EXPECT_EQ(bj::serialize(*drive_->last_request("run")),
              R"({"seq":2,"snapshot":{"selection":{"end":{"character":23,"line":0},"start":{"character":0,"line":0}},)"
              R"("stamp":{"contextId":"C1","contextRevision":"r1","cursor":{"character":0,"line":0},"documentId":")" +
                  document +
                  R"(","documentRevision":"2","requestId":"11111111-2222-4333-8444-555555555555"},)"
                  R"x("text":"INSERT INTO T VALUES(1)","version":5},"type":"run","version":1})x");
    // The result's context and transaction become the state.
    auto facts = native::connection::describe_state(*channel);
    EXPECT_EQ(facts.at("contextRevision"), "r2");
    EXPECT_EQ(facts.at("transaction").at("pendingChanges"), true);
    auto state = submit(*channel, NativeRequest{.kind = NativeRequest::Kind::TransactionState});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->at("transaction").at("pendingChanges"), true);
    auto committed = submit(*channel, NativeRequest{.kind = NativeRequest::Kind::Commit});
    ASSERT_TRUE(committed);
    EXPECT_EQ(bj::serialize(*drive_->last_request("commit")), R"({"seq":4,"type":"commit","version":1})");
    EXPECT_EQ(native::connection::describe_state(*channel).at("transaction").at("pendingChanges"), false);
    ASSERT_TRUE(submit(*channel, NativeRequest{.kind = NativeRequest::Kind::Rollback}));
    EXPECT_EQ(drive_->requests("rollback"), 1u);

    // The selection covers the whole text in lines and UTF-16 columns.
    struct End {
        std::string text;
        std::uint64_t line, character;
    };
    for (const auto& e : std::vector<End>{{"SELECT 1", 0, 8},
                                          {"SELECT 1\n", 1, 0},
                                          {"SELECT\r\n1", 1, 1},
                                          {"A\r\nB\r", 1, 2},
                                          {"x\n\xF0\x9F\x98\x80", 1, 2},
                                          {"\xC3\xA9\xE2\x82\xAC", 0, 2}}) {
        const auto end = native::connection::text_end(e.text);
        EXPECT_EQ(end.line, e.line) << e.text;
        EXPECT_EQ(end.character, e.character) << e.text;
    }

    // An unusable context in a result leaves the stored one; the next run is
    // stamped with it.
    serve("context-invalid");
    channel = opened();
    ASSERT_TRUE(submit(*channel, sql("SELECT 1")));
    ASSERT_TRUE(submit(*channel, sql("SELECT 2")));
    EXPECT_EQ(drive_->last_request("run")->at("snapshot").at("stamp").at("contextRevision"), "r1");

    // The counter's end: 2147483646 goes out, the next is refused unsent.
    serve("");
    channel = opened();
    channel->shared->sequence.store(2147483646);
    ASSERT_TRUE(submit(*channel, NativeRequest{.kind = NativeRequest::Kind::TransactionState}));
    EXPECT_EQ(drive_->last_request("transaction_state")->at("seq"), 2147483646);
    auto exhausted = submit(*channel, NativeRequest{.kind = NativeRequest::Kind::TransactionState});
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(text(exhausted.error()), "sequenceExhausted: Reconnect explicitly before sending more requests");
    EXPECT_EQ(drive_->requests("transaction_state"), 1u);
}

TEST_F(NativeChannel, WhatTheReaderCannotAttributeEndsTheChannel) {
    struct Case {
        std::string fault;
        std::string error;
    };
    const std::string closed = "outcomeUnknown: SQL transport closed; Mount retains native settlement and cleanup";
    const std::string lost = "outcomeUnknown: SQL response was lost or timed out; no rollback or replay is implied";
    const std::vector<Case> cases = {
        {"reply-owner", closed},     {"reply-version-fraction", closed}, {"reply-seq", closed},
        {"reply-seq-text", closed},  {"reply-seq-wide", closed},         {"reply-too-long", closed},
        {"reply-type", lost},        {"reply-no-ok", lost},              {"reply-ok-text", lost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        serve(c.fault);
        auto channel = opened();
        ASSERT_TRUE(channel);
        auto outcome = submit(*channel, sql("SELECT 1"));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(text(outcome.error()), c.error);
        EXPECT_TRUE(outcome.error().outcomeUnknown);
        auto later = submit(*channel, sql("SELECT 2"));
        ASSERT_FALSE(later);
        EXPECT_EQ(text(later.error()), "unavailable: The native SQL channel is unavailable");
        EXPECT_EQ(drive_->requests("run"), 1u);
    }
}

TEST_F(NativeChannel, CancellingARun) {
    serve("");
    auto channel = opened();
    ASSERT_TRUE(channel);
    const auto handle = native::connection::cancel_handle(*channel);
    const std::string id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    // Nothing runs: the mount has not said a query is active.
    auto early = run(handle.cancel(id));
    ASSERT_FALSE(early);
    EXPECT_EQ(text(early.error()), "unsupported: This Mount did not advertise cancellation");
    auto running = start(native::connection::submit(*channel, sql("SLOW", id)));
    until([&] { return native::connection::describe_state(*channel).at("canCancelCurrentOperation") == true; });
    auto other_case = run(handle.cancel("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"));
    ASSERT_FALSE(other_case);
    EXPECT_EQ(text(other_case.error()), "staleOperation: The requested operation is no longer active");
    auto cancelled = run(handle.cancel(id));
    ASSERT_TRUE(cancelled) << text(cancelled.error());
    EXPECT_EQ(cancelled->at("ok"), true);
    EXPECT_EQ(bj::serialize(*drive_->last_request("cancel")),
              R"({"runId":")" + id + R"(","runSeq":2,"seq":3,"type":"cancel","version":1})");
    auto outcome = finish(*running);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->at("code"), "cancelled");
    EXPECT_EQ(native::connection::describe_state(*channel).at("canCancelCurrentOperation"), false);
    // The connection works on.
    EXPECT_TRUE(submit(*channel, sql("SELECT 1")));

}

// The reader on one end of a socket pair, the test writing the mount's side.
TEST_F(NativeChannel, TheReaderFollowsRunEventsOfTheCurrentRunOnly) {
    native::channel::Socket ours(io_), mounts(io_);
    boost::asio::local::connect_pair(ours, mounts);
    const std::string owner(32, 'D');
    auto shared = std::make_shared<native::channel::ChannelShared>(nullptr, native::ChannelLimits{.clock = &clock_},
                                                                   stop_rx_);
    shared->current_run = native::channel::CurrentRun{.runId = "R", .runSeq = 2};
    auto reader = native::reader::spawn(
        io_.get_executor(), std::make_unique<native::reader::ReadSide>(std::move(ours)), shared,
        native::reader::Identity{.zizirUr = "0000ABCD", .instanceId = std::string(32, 'A'), .ownerId = bj::value(owner)},
        65'536);
    const auto say = [&](const std::string& rest) {
        const std::string line = R"({"version":1,"zizirUr":"0000ABCD","instanceId":")" + std::string(32, 'A') +
                                 R"(","ownerId":")" + owner + "\"," + rest + "}\n";
        boost::asio::write(mounts, boost::asio::buffer(line));
    };
    say(R"("type":"runEvent","runId":"R","runSeq":2,"event":"queryActive")");
    until([&] { return shared->can_cancel.load(); });
    say(R"("type":"runEvent","runId":"R","runSeq":2,"event":"statementRunning")");
    until([&] { return !shared->can_cancel.load(); });
    auto refused = run(native::channel::CancelHandle(shared).cancel("R"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(text(refused.error()), "unsupported: This Mount did not advertise cancellation");
    EXPECT_FALSE(shared->unavailable.load());
    // Another run's sequence number ends the channel.
    say(R"("type":"runEvent","runId":"R","runSeq":3,"event":"queryActive")");
    until([&] { return shared->unavailable.load() && reader.is_finished(); });
}

TEST_F(NativeChannel, AMountThatEndsTheConnectionKeepsNothingToSettle) {
    // A killed mount ends the connection without its last word: nothing is
    // retained there, so the cleanup on the host is as unknown as the outcome.
    serve("run-drops");
    auto channel = opened();
    ASSERT_TRUE(channel);
    auto outcome = submit(*channel, sql("SELECT 1"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(text(outcome.error()),
              "outcomeUnknown: The Mount ended the SQL connection; the outcome and the cleanup on the host are unknown");
    EXPECT_TRUE(outcome.error().outcomeUnknown);
    EXPECT_TRUE(outcome.error().cleanupUnknown);
}

TEST_F(NativeChannel, RunEventsOfNoCurrentRunOrAskingForParameters) {
    for (const std::string fault : {"run-event-other-seq", "run-event-parameters"}) {
        SCOPED_TRACE(fault);
        serve(fault);
        auto channel = opened();
        ASSERT_TRUE(channel);
        auto outcome = submit(*channel, sql("SLOW"));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(text(outcome.error()), "outcomeUnknown: SQL transport closed; Mount retains native settlement and cleanup");
    }
    serve("run-event-unsolicited");
    auto channel = opened();
    ASSERT_TRUE(channel);
    auto outcome = submit(*channel, NativeRequest{.kind = NativeRequest::Kind::TransactionState});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(text(outcome.error()), "outcomeUnknown: SQL transport closed; Mount retains native settlement and cleanup");
    EXPECT_EQ(native::connection::describe_state(*channel).at("unavailable"), true);
    EXPECT_FALSE(submit(*channel, sql("SELECT 1")));
    EXPECT_EQ(drive_->requests("run"), 0u);
}

TEST_F(NativeChannel, TheMountsOwnEndAndTheCloseReport) {
    struct Case {
        std::string fault;
        bool stored;  // a close report is built from the mount's message
        bool ok;
    };
    for (const auto& c : std::vector<Case>{{"connection-state", true, true},
                                           {"connection-state-unverified", true, false},
                                           {"connection-state-no-flag", false, false}}) {
        SCOPED_TRACE(c.fault);
        serve(c.fault);
        auto channel = opened();
        ASSERT_TRUE(channel);
        auto ended = submit(*channel, NativeRequest{.kind = NativeRequest::Kind::Commit});
        ASSERT_FALSE(ended);
        EXPECT_TRUE(ended.error().outcomeUnknown);
        auto closed = run(native::connection::close(*channel));
        EXPECT_EQ(drive_->requests("close"), 0u);
        if (!c.stored) {
            ASSERT_FALSE(closed);
            EXPECT_EQ(text(closed.error()), "unavailable: The native SQL channel is unavailable");
            continue;
        }
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->at("ok"), c.ok);
        EXPECT_EQ(closed->at("cleanup").at("terminal").at("type"), "connectionState");
    }
    serve("close-unverified");
    auto channel = opened();
    auto closed = run(native::connection::close(*channel));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->at("ok"), false);
    EXPECT_EQ(drive_->requests("close"), 1u);
    until([&] { return drive_->open_connections() == 0; });
}

TEST_F(NativeChannel, AStopBoundsEveryReplyWait) {
    serve("");
    auto channel = opened();
    ASSERT_TRUE(channel);
    auto running = start(native::connection::submit(*channel, sql("SLOW")));
    until([&] { return drive_->requests("run") == 1 && clock_.sleepers() >= 1; });
    stop_tx_.send(true);
    // The run's own limit (120 s) and the stop's (60 s more) both sleep.
    advance_when_asleep(2, 59s);
    io_.poll();
    EXPECT_FALSE(*running);
    clock_.advance(1s);
    auto outcome = finish(*running);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().outcomeUnknown);
    EXPECT_EQ(drive_->requests("run"), 1u);  // never sent again
    EXPECT_EQ(drive_->requests("cancel"), 0u);
}

}  // namespace
