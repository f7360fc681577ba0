// The persistent channel against a loopback debug server the test plays:
// the heartbeat, the read deadline, the event queue's bound, the queues'
// order and bounds, write-once round trips and the large locals reply.

#include "zoredidaruv/src/debugger/server/channel.hpp"
#include "zoredidaruv/src/debugger/protocol/indexed_locals.hpp"
#include "zoredidaruv/tests/channel/debug_server.hpp"
#include "zoredidaruv/tests/channel/payloads.hpp"

#include "ZEZUZ/tests/support/run.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

namespace channel_unit_test {
namespace {

namespace dbg = zoredidaruv::debugger;
namespace ch = zoredidaruv::debugger::server::channel;
namespace protocol = zoredidaruv::debugger::protocol;
using namespace channel_test;
using namespace std::chrono_literals;

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT_TRUE(cond)               \
    if (!(cond)) {                         \
        ADD_FAILURE() << "failed: " #cond; \
        co_return;                         \
    }

// Nothing tells a test that the channel has done nothing, so it yields a fixed number of turns and
// then looks. Yielding never moves a manual clock: timers run out only when the test calls
// advance.
Awaitable<void> settle(int rounds = 50) {
    for (int i = 0; i < rounds; ++i) co_await base::async::yield_now();
}

// Lets ready work run until `done` holds (bounded, so that a lost wake-up fails instead of hanging).
template <class F>
Awaitable<bool> settle_until(F done) {
    // The condition is tested before each yield, so one that holds already costs no turn. The
    // bound counts turns, not time.
    for (int i = 0; i < 100000 && !done(); ++i) co_await base::async::yield_now();
    // Asked once more, so that a condition which came true in the very last turn still counts.
    co_return done();
}

// Folds a result into one string, so that a single comparison checks both the category and the
// text of a failure, and prints them when it does not match. An event gives its kind's name, such
// as "completed"; a failure gives "Protocol: native event read failed".
std::string said(const dbg::Result<protocol::NativeEvent>& r) {
    if (r) return std::string(protocol::kind_name(protocol::kind_of(*r)));
    return std::string(zezuz::error::to_string(r.error().category())) + ": " + r.error().display();
}

// The same for a result without a value. Failures hold ": " between category and text, so
// "written" cannot be mistaken for one.
std::string said(const dbg::Result<void>& r) {
    if (r) return "written";
    return std::string(zezuz::error::to_string(r.error().category())) + ": " + r.error().display();
}

// What a test holds of one open channel. The client end of the pair has been moved into the
// session, so tests use only the peer, which is the server's end.
struct Opened {
    ConnectedPair pair;
    // Shared with the channel, so that a test can still ask for the recorded read failure once the
    // channel has ended.
    ch::SharedChannelState state;
    // Empty until the open has succeeded, and resettable, which is how a test drops the channel
    // without a shutdown.
    std::optional<ch::NativeChannel> channel;
};

// The clock is passed by reference and drives the channel's timers, so the tests declare it
// outside the coroutine that uses the channel. The default frame limit of 1 MiB is the 1048576
// that the read failure diagnostics report.
Awaitable<Opened> open_channel(base::async::Clock& clock, std::uint64_t frame_limit = 1024 * 1024,
                               std::uint64_t writer_limit = 0) {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await connected_pair();
    auto session = fresh_session(std::move(pair.client), frame_limit);
    // Zero keeps the limit the fresh session came with. A limit set here is separate from the
    // frame limit, so a request can pass the one and fail at the other.
    if (writer_limit != 0) session.writer.byte_limit = writer_limit;
    Opened opened{std::move(pair), ch::make_channel_state(), std::nullopt};
    auto channel = ch::open_persistent_channel(ex, std::move(session), opened.state, clock);
    EXPECT_TRUE(channel) << channel.error().display();
    opened.channel.emplace(std::move(*channel));
    co_return opened;
}

// Kind and operation are not checked against each other here, so tests can also build pairs that
// the channel must refuse.
ch::NativeCommand command(ch::CommandKind kind, std::uint32_t operation, Bytes payload = {}) {
    return {kind, operation, base::SecureBuffer(std::span<const std::uint8_t>(payload))};
}

// Brings the channel into the phase in which inspections are admitted; before a written start they
// are refused as "not admitted in this phase". It also takes the start frame off the peer, so that
// the next frame a test reads is one of its own requests.
Awaitable<void> write_start(Opened& o, dbg::CancellationReceiver cancel) {
    auto started = co_await ch::round_trip(*o.channel, command(ch::CommandKind::Start, 501), cancel);
    EXPECT_EQ(said(started), "written");
    auto frame = co_await next_frame(o.pair.peer);
    EXPECT_EQ(frame.kind, 501u);
}

// The smallest step a test needs from the server: an event that decodes and reaches the owner as
// "completed". Any frame that arrives also gives the reader a new deadline.
Bytes completed_event() { return frame(1516, be32(1)); }

// The clock stands still between advances, so each second can be checked alone: at 1 s heartbeat 1
// goes out, at 2 s it is still pending and nothing is written, then it is answered, and at 3 s
// heartbeat 2 goes out.
TEST(NativeChannel, HeartbeatEverySecondAndItsCorrelation) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto o = co_await open_channel(clock);
        co_await settle();
        EXPECT_EQ(o.pair.peer.available(), 0u) << "nothing in the first second";
        clock.advance(1s);
        auto first = co_await next_frame(o.pair.peer);
        EXPECT_EQ(first.kind, 541u);
        // The payload is the heartbeat's number. It starts at 1, and the reply must carry the same
        // number back.
        EXPECT_EQ(first.payload, be32(1));
        // A tick while a heartbeat is pending writes nothing.
        clock.advance(1s);
        // An absence can only be checked after the tick has had turns to run; without them the
        // next line would pass even if a second heartbeat were about to be written.
        co_await settle();
        EXPECT_EQ(o.pair.peer.available(), 0u);
        co_await send_bytes(o.pair.peer, frame(1534, be32(1)));
        // The reader must take the reply before the next tick. With heartbeat 1 still pending,
        // that tick would write nothing and the read below would wait for a frame that does not
        // come.
        co_await settle();
        clock.advance(1s);
        auto second = co_await next_frame(o.pair.peer);
        EXPECT_EQ(second.payload, be32(2));
        // Replies never reach the controller: the next event is the one after them.
        co_await send_bytes(o.pair.peer, frame(1534, be32(2)));
        co_await send_bytes(o.pair.peer, completed_event());
        // The reply was sent first, yet the owner sees only the event behind it.
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "completed");

        // A reply with another number ends the channel; no read failure is recorded for it.
        co_await send_bytes(o.pair.peer, frame(1534, be32(9)));
        // Heartbeat 2 has been answered, so 9 is neither the number of a pending heartbeat nor the
        // last one used.
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "Protocol: native event read failed");
        // The recorded end keeps text and category apart; the line above compares the same two
        // joined by said().
        EXPECT_EQ(ch::recorded_end(*o.channel),
                  (ch::NativeChannelEnd{"native event read failed", zezuz::ErrorCategory::Protocol}));
        EXPECT_FALSE(ch::read_failure_diagnostics(*o.state));
        EXPECT_TRUE(ch::read_channel_status(*o.channel).authority_lost);
        co_await ch::signal_shutdown(*o.channel);
    }());
}

// The heartbeat goes out at second 1 and has 15 seconds, so the channel must end at second 16. The
// expected text names the heartbeat, which tells this end from that of the read deadline.
TEST(NativeChannel, UnansweredHeartbeatEndsTheChannelAtItsDeadline) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto o = co_await open_channel(clock);
        co_await settle();
        clock.advance(1s);
        EXPECT_EQ((co_await next_frame(o.pair.peer)).kind, 541u);
        // An event keeps the reader's own deadline away from the heartbeat's.
        co_await send_bytes(o.pair.peer, completed_event());
        // Without this event the read that began at second 0 would run out at second 15, one
        // second before the heartbeat, and the channel would end with the wrong reason.
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "completed");
        // One second at a time, with turns in between, so that each tick runs at its own second.
        // After the last pass the clock stands at 16.
        for (int second = 2; second <= 16; ++second) {
            clock.advance(1s);
            co_await settle();
        }
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "Connection: native heartbeat deadline exceeded");
        co_await ch::signal_shutdown(*o.channel);
    }());
}

// The server sends nothing at all. The read has 15 seconds from second 0, while the heartbeat
// written at second 1 would only run out at second 16, so the read's failure comes first.
TEST(NativeChannel, ReadDeadlineEndsTheChannel) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto o = co_await open_channel(clock);
        for (int second = 1; second <= 15; ++second) {
            // Turns before each advance let whatever is due at the current second run before the
            // clock moves on.
            co_await settle();
            clock.advance(1s);
        }
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "Connection: native event read failed");
        // No frame began to arrive, so the record names only the limit, the reason and the stage.
        // When a header has been read, the operation code and payload size are there as well, as
        // in the large locals test.
        EXPECT_EQ(*base::json::write_sorted(*ch::read_failure_diagnostics(*o.state)),
                  R"({"nativeReadPayloadLimit":1048576,"nativeReadReason":"transportRead","nativeReadStage":"frame"})");
        co_await ch::signal_shutdown(*o.channel);
    }());
}

// Shows that the deadline belongs to each read and not to the channel: with a frame at second 10,
// second 15 passes without an end and the limit becomes 10 + 15 = 25.
TEST(NativeChannel, TheReadDeadlineCountsFromTheLastFrame) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto o = co_await open_channel(clock);
        for (int second = 1; second <= 10; ++second) {
            co_await settle();
            clock.advance(1s);
        }
        // The heartbeat of the first second, answered at the tenth: the read
        // that follows has until the 25th.
        co_await send_bytes(o.pair.peer, frame(1534, be32(1)));
        // Ends with the clock at 24, one second short. The first heartbeat was answered within its
        // own 15 seconds, and one written at second 11 would last until 26, so no heartbeat
        // deadline falls before the read's.
        for (int second = 11; second <= 24; ++second) {
            co_await settle();
            clock.advance(1s);
        }
        // Gives a deadline that fired too early the turns to be recorded; otherwise the check
        // below could miss it.
        co_await settle();
        EXPECT_FALSE(ch::recorded_end(*o.channel)) << "ended before the 25th second";
        clock.advance(1s);
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "Connection: native event read failed");
        EXPECT_EQ(*base::json::write_sorted(*ch::read_failure_diagnostics(*o.state)),
                  R"({"nativeReadPayloadLimit":1048576,"nativeReadReason":"transportRead","nativeReadStage":"frame"})");
        co_await ch::signal_shutdown(*o.channel);
    }());
}

// A started channel whose writer waits on a request of 16 MiB (more than the
// socket buffers hold) that the server does not read yet.
struct HeldWriter {
    // The open channel with its start already written, so inspections are admitted.
    Opened o;
    dbg::CancellationSender cancel_tx;
    dbg::CancellationReceiver cancel;
    // The request in flight. It can finish as written only after the server has read its frame, so
    // a test reads the peer before it joins this handle.
    base::async::JoinHandle<dbg::Result<void>> big;
};

// Gives nothing, with a failure noted, when the socket takes the whole request: the writer is then
// not waiting and the tests built on it would prove nothing. Callers must check the result before
// they use it.
Awaitable<std::optional<HeldWriter>> hold_the_writer(base::async::Clock& clock) {
    auto ex = co_await asio::this_coro::executor;
    // Both the channel's frame limit and the size of the payload. A payload of exactly the limit
    // is admitted, so this is the largest request the channel takes.
    const std::uint64_t limit = 16 * 1024 * 1024;
    auto [cancel_tx, cancel] = dbg::cancellation_signal();
    // Built apart from the co_await (GCC 12 mishandles temporaries there).
    auto opened = co_await open_channel(clock, limit);
    HeldWriter held{std::move(opened), std::move(cancel_tx), cancel, {}};
    co_await write_start(held.o, held.cancel);
    held.big = base::async::spawn(
        ex, ch::round_trip(*held.o.channel, command(ch::CommandKind::Inspection, 503, Bytes(limit, 7)), held.cancel));
    // Lets the writer fill the socket buffers until it can go no further; only then does an
    // unfinished request mean a held writer.
    co_await settle();
    if (held.big.is_finished()) {
        ADD_FAILURE() << "the socket buffers took 16 MiB; the test cannot hold the writer";
        co_return std::nullopt;
    }
    co_return std::optional<HeldWriter>(std::move(held));
}

// Reading and writing must not wait for each other: an event gets through while 16 MiB are stuck
// on their way out.
TEST(NativeChannel, EventsReachTheOwnerWhileAWriteWaits) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto held = co_await hold_the_writer(clock);
        CO_ASSERT_TRUE(held);
        // These names refer into held, which therefore has to stay alive for the rest of the test.
        auto& [o, cancel_tx, cancel, big] = *held;
        co_await send_bytes(o.pair.peer, completed_event());
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "completed");
        // Shows that the event did not arrive merely because the write had ended.
        EXPECT_FALSE(big.is_finished());
        // Reading the frame makes room in the socket and lets the writer finish. Joining the
        // request first would hang, as the clock stands still and no write deadline would end it.
        EXPECT_EQ((co_await next_frame(o.pair.peer)).kind, 503u);
        EXPECT_EQ(said(*co_await big.join()), "written");
        co_await ch::signal_shutdown(*o.channel);
    }());
}

// The write begins at second 0 and runs out at second 15. Part of the frame is already on the wire
// by then, so the stream cannot carry another request and the whole channel has to end.
TEST(NativeRequests, ARequestWhoseRestCannotBeWrittenEndsTheChannel) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The socket takes part of the big request; the server reads nothing more.
        auto held = co_await hold_the_writer(clock);
        CO_ASSERT_TRUE(held);
        auto& [o, cancel_tx, cancel, big] = *held;
        // Queued behind the held frame; its fate after the failure is checked at the end of the
        // test.
        auto after =
            base::async::spawn(ex, ch::round_trip(*o.channel, command(ch::CommandKind::Inspection, 512), cancel));
        co_await settle();
        // An event keeps the read deadline away from the write's.
        for (int second = 1; second <= 5; ++second) {
            clock.advance(1s);
            co_await settle();
        }
        co_await send_bytes(o.pair.peer, completed_event());
        // The event taken at second 5 gives the next read until second 20, well past the write's
        // limit at 15.
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "completed");
        for (int second = 6; second <= 15; ++second) {
            clock.advance(1s);
            co_await settle();
        }
        // The caller learns the cause, a timeout. The owner of the channel gets the general text
        // on the next line, under the same category.
        EXPECT_EQ(said(*co_await big.join()), "Connection: debugger operation timed out");
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "Connection: native write failed without replay");
        EXPECT_TRUE(ch::read_channel_status(*o.channel).authority_lost);
        // The request behind it is never written.
        const auto queued = said(*co_await after.join());
        // Either text is accepted, since both say that the request was lost with the channel. What
        // matters is that it is not reported as written.
        EXPECT_TRUE(queued == "Protocol: native request completion lost" ||
                    queued == "Protocol: native request channel closed")
            << queued;
        co_await ch::signal_shutdown(*o.channel);
    }());
}

// The owner's side of FramesArrivingTogetherReachTheOwnerInOneTurn: the
// next event, and then at once whether another one is queued already and
// whether a read failure has been recorded.
struct OwnerTurn {
    std::string event;
    bool another_queued = false;
    bool failure_recorded = false;
};

// After the wait there is no other suspension, so both checks see the state exactly as it was when
// the owner resumed. The channel, the source and the state are held by reference and must outlive
// the spawned coroutine; the test joins it before they go.
Awaitable<OwnerTurn> owner_turn(ch::NativeChannel& channel, ch::ControllerSource& ready,
                                const ch::SharedChannelState& state) {
    OwnerTurn turn;
    turn.event = said(co_await ch::watch_controller(channel));
    turn.another_queued = ready.take_ready();
    turn.failure_recorded = ch::read_failure(*state).has_value();
    co_return turn;
}

// Frames that arrive in one read reach the owner in one turn: when it
// resumes with the first, the rest are queued already (a heartbeat reply
// among them taken by the reader), so it takes them without waiting again.
// A frame among them that does not decode ends the channel, and is
// recorded, only after the owner has had those before it.
TEST(NativeChannel, FramesArrivingTogetherReachTheOwnerInOneTurn) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto o = co_await open_channel(clock);
        // Heartbeat 1 has to be out first, so that the reply placed between the two events below
        // answers a pending heartbeat. Unasked for, it would end the channel.
        clock.advance(1s);
        EXPECT_EQ((co_await next_frame(o.pair.peer)).kind, 541u);
        ch::ControllerSource ready(*o.channel);
        auto waiting = base::async::spawn(ex, owner_turn(*o.channel, ready, o.state));
        // The owner must be waiting already when the bytes come. If it started later it would find
        // a filled queue, and nothing would be shown about the turn in which it is woken.
        co_await settle();
        Bytes together = completed_event();
        put_bytes(together, frame(1534, be32(1)));
        put_bytes(together, completed_event());
        // One send for all three frames, so that they can arrive in one read.
        co_await send_bytes(o.pair.peer, together);
        auto first = co_await waiting.join();
        CO_ASSERT_TRUE(first);
        EXPECT_EQ(first->event, "completed");
        EXPECT_TRUE(first->another_queued);
        // The second event follows directly, so the heartbeat reply between them was neither
        // handed on nor taken for a failure.
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "completed");
        EXPECT_FALSE(ch::recorded_end(*o.channel));

        waiting = base::async::spawn(ex, owner_turn(*o.channel, ready, o.state));
        co_await settle();
        Bytes then_broken = completed_event();
        // The header is sound but the two payload bytes do not decode, so the failure belongs to
        // the decoding and not to the read of the frame.
        put_bytes(then_broken, frame(1507, Bytes(2, 9)));
        co_await send_bytes(o.pair.peer, then_broken);
        auto second = co_await waiting.join();
        CO_ASSERT_TRUE(second);
        EXPECT_EQ(second->event, "completed");
        // The broken frame arrived together with the event, yet its failure must not be visible
        // before the owner has had that event.
        EXPECT_FALSE(second->failure_recorded);
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "Protocol: native event read failed");
        const auto failure = ch::read_failure(*o.state);
        CO_ASSERT_TRUE(failure);
        EXPECT_EQ(failure->stage, "eventDecode");
        // The default header makes a missing one fail the comparison instead of reading an empty
        // optional. The operation code is kept although the payload was rejected.
        EXPECT_EQ(failure->header.value_or(ch::NativeReadFailure::Header{}).operation_code, 1507);
        EXPECT_TRUE(ch::read_channel_status(*o.channel).authority_lost);
        co_await ch::signal_shutdown(*o.channel);
    }());
}

// The owner's side of ABurstInOneReadNeverFillsTheQueueOfAWaitingOwner:
// events taken as they come until `count` or a failure.
Awaitable<std::vector<std::string>> take_events(ch::NativeChannel& channel, int count) {
    std::vector<std::string> seen;
    for (int i = 0; i < count; ++i) {
        seen.push_back(said(co_await ch::watch_controller(channel)));
        // Stops at the first failure and leaves its text as the last entry, so a mismatch shows
        // how far the burst got and why it ended. An ended channel can give the same failure again
        // and again, which would only fill the list.
        if (seen.back() != "completed") break;
    }
    co_return seen;
}

// Frames handed on together are bounded: an owner that waits takes a burst
// of more events than the queue holds, all arriving in one read, without
// the queue filling.
TEST(NativeChannel, ABurstInOneReadNeverFillsTheQueueOfAWaitingOwner) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto o = co_await open_channel(clock);
        // Three times what the queue holds: with 64 places that is 192 events. They fit only if
        // the reader lets the owner run in between.
        constexpr int kBurst = 3 * static_cast<int>(ch::kEventQueue);
        auto taking = base::async::spawn(ex, take_events(*o.channel, kBurst));
        // The owner has to be waiting before the burst arrives; the next test shows what happens
        // when nobody takes the events.
        co_await settle();
        Bytes burst;
        for (int i = 0; i < kBurst; ++i) put_bytes(burst, completed_event());
        co_await send_bytes(o.pair.peer, burst);
        auto seen = co_await taking.join();
        CO_ASSERT_TRUE(seen);
        // Comparing the whole list checks the count and shows the text of any failure in it.
        EXPECT_EQ(*seen, std::vector<std::string>(kBurst, "completed"));
        EXPECT_FALSE(ch::recorded_end(*o.channel));
        co_await ch::signal_shutdown(*o.channel);
    }());
}

// Nobody waits for events here, so 64 of them fill the queue and the 65th finds no place. The
// channel ends then, rather than dropping an event or holding up the reader.
TEST(NativeChannel, TheEventQueueBoundEndsTheChannel) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto o = co_await open_channel(clock);
        Bytes many;
        for (int i = 0; i < 65; ++i) put_bytes(many, completed_event());
        co_await send_bytes(o.pair.peer, many);
        // Polls the recorded end instead of waiting for an event, because an owner that takes
        // events would make room and the queue would not overflow.
        EXPECT_TRUE(co_await settle_until([&] { return ch::recorded_end(*o.channel).has_value(); }));
        // The end comes before the 64 events still queued.
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "Conflict: native event queue capacity exceeded");
        // The end stays: asking again gives the same failure and not one of the queued events.
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "Conflict: native event queue capacity exceeded");
        co_await ch::signal_shutdown(*o.channel);
    }());
}

// A stop and a dropped channel are the two wanted ends. Neither is a failure, so each must close
// the connection without inventing a reason.
TEST(NativeChannel, StopAndDropEndWithoutARecord) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        {
            auto o = co_await open_channel(clock);
            co_await send_bytes(o.pair.peer, completed_event());
            // Lets the reader queue the event before the stop, since the test wants to see it
            // delivered afterwards.
            co_await settle();
            co_await ch::signal_shutdown(*o.channel);
            co_await ch::signal_shutdown(*o.channel);  // again: nothing more happens
            // The recorded end stays empty for a stop, although the read that it interrupted does
            // leave a read failure.
            EXPECT_FALSE(ch::recorded_end(*o.channel));
            // The read the stop ended is recorded as a stop.
            EXPECT_EQ(ch::read_failure(*o.state).value_or(ch::NativeReadFailure{}).reason, "channelStopped");
            // After a stop the queued event still comes out, and only then the end of the stream.
            // After an overflow it is the other way round: the failure comes first.
            EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "completed");
            EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "Protocol: native event stream ended");
            // The connection is closed.
            auto rest = std::make_shared<Bytes>();
            // Returns only at the end of the stream, so getting past this line is itself the check
            // that the channel closed its socket.
            co_await read_until_eof(o.pair.peer, rest);
        }
        {
            auto o = co_await open_channel(clock);
            co_await settle();
            // Destroying the owner's handle must be enough to end the channel's work; no shutdown
            // is signalled here.
            o.channel.reset();  // the request queues close
            auto rest = std::make_shared<Bytes>();
            co_await read_until_eof(o.pair.peer, rest);
            // The clock has not moved since this channel was opened, so not even a heartbeat may
            // have been written.
            EXPECT_TRUE(rest->empty());
        }
    }());
}

// The refusal comes from the open call itself, before any channel exists, so there is nothing to
// await or shut down.
TEST(NativeChannel, FreshSessionOnly) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto pair = co_await connected_pair();
        auto session = fresh_session(std::move(pair.client));
        // One closed half is enough for the session to count as no longer fresh.
        session.writer.open = false;
        auto refused = ch::open_persistent_channel(ex, std::move(session), ch::make_channel_state(), clock);
        EXPECT_EQ(refused.error().display(), "persistent native channel requires a fresh server session");
        EXPECT_EQ(refused.error().category(), zezuz::ErrorCategory::InvalidInput);
    }());
}

// The match is a plain function of kind, operation and payload, so a table covers it. Most of the
// refused rows sit beside an accepted one that differs in a single point, to show which part of
// the rule decides.
TEST(NativeRequests, OperationsOfEachCommandKind) {
    struct Case {
        ch::CommandKind kind;
        std::uint32_t operation;
        Bytes payload;
        bool matches;
    };
    // Differs from the next payload in its last byte only. Both go with operation 507, where the
    // payload and not just the number decides whether the request counts as a release.
    const Bytes release = {0, 0, 0, 3, 0, 0, 0, 0};
    const Bytes not_release = {0, 0, 0, 3, 0, 0, 0, 1};
    const std::vector<Case> cases = {
        {ch::CommandKind::Start, 501, {}, true},
        {ch::CommandKind::Start, 502, {}, false},
        {ch::CommandKind::ConfigurationRelease, 507, release, true},
        {ch::CommandKind::ConfigurationRelease, 507, not_release, false},
        {ch::CommandKind::ConfigurationRelease, 509, {}, true},
        {ch::CommandKind::ConfigurationRelease, 509, {1}, false},
        {ch::CommandKind::Inspection, 503, {}, true},
        {ch::CommandKind::Inspection, 537, {}, true},
        {ch::CommandKind::Inspection, 515, {}, false},
        {ch::CommandKind::VariableChange, 515, {1}, true},
        {ch::CommandKind::ExecutionControl, 518, {}, true},
        {ch::CommandKind::ExecutionControl, 520, {}, false},
        {ch::CommandKind::CleanupBreakpointRemoval, 506, {}, false},
        {ch::CommandKind::HaltRelease, 509, {}, true},
        {ch::CommandKind::HaltRelease, 509, {1}, false},
        {ch::CommandKind::TargetEnd, 520, {}, true},
        {ch::CommandKind::EndDebug, 502, {}, true},
    };
    // Every row is checked even after a mismatch; the kind and operation in the message tell which
    // row it was.
    for (const auto& c : cases)
        EXPECT_EQ(ch::operation_matches_kind(c.kind, c.operation, c.payload), c.matches)
            << static_cast<int>(c.kind) << "/" << c.operation;
}

// With the writer held by one big frame, everything sent after it has to queue, which makes the
// bounds and the order visible. The server reads only at the end, and the frames it gets are
// compared with what each caller was told.
TEST(NativeRequests, QueuesOrderBoundsAndCancellation) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const std::uint64_t limit = 16 * 1024 * 1024;
        auto o = co_await open_channel(clock, limit);
        auto [cancel_tx, cancel] = dbg::cancellation_signal();
        co_await write_start(o, cancel);

        // Refused before queueing: a mismatch, an oversized payload, a signal already set.
        EXPECT_EQ(
            said(co_await ch::round_trip(*o.channel, command(ch::CommandKind::CleanupBreakpointRemoval, 506), cancel)),
            "InvalidInput: native command kind does not match its protocol operation");
        // One byte over the limit. These refusals cost the channel nothing: the requests below
        // still go through, and none of the refused ones shows up among the frames read at the
        // end.
        EXPECT_EQ(said(co_await ch::round_trip(*o.channel, command(ch::CommandKind::Inspection, 503, Bytes(limit + 1)),
                                               cancel)),
                  "InvalidInput: debugger frame exceeds its byte limit");
        {
            auto [set_tx, set_rx] = dbg::cancellation_signal();
            // Set before the round trip starts, so the request is turned away without taking a
            // place in the queue.
            set_tx.send(true);
            EXPECT_EQ(said(co_await ch::round_trip(*o.channel, command(ch::CommandKind::Inspection, 512), set_rx)),
                      "Connection: debugger operation cancelled");
        }

        // A payload of exactly the limit, which the server does not read yet: the writer waits on it.
        auto big = base::async::spawn(
            ex, ch::round_trip(*o.channel, command(ch::CommandKind::Inspection, 503, Bytes(limit, 7)), cancel));
        co_await settle();
        if (big.is_finished()) {
            ADD_FAILURE() << "the socket buffers took 16 MiB; the test cannot hold the writer";
            co_return;
        }
        // Eight requests fill the general queue; the third is cancelled while it waits there.
        auto [third_tx, third_rx] = dbg::cancellation_signal();
        std::vector<base::async::JoinHandle<dbg::Result<void>>> queued;
        for (int i = 0; i < 8; ++i)
            queued.push_back(base::async::spawn(
                ex, ch::round_trip(*o.channel, command(ch::CommandKind::Inspection, 512), i == 2 ? third_rx : cancel)));
        // All eight must have their places before the ninth is sent, or it might take one of
        // theirs.
        co_await settle();
        // A ninth waits for room, and gives up when its signal is set.
        auto [ninth_tx, ninth_rx] = dbg::cancellation_signal();
        auto ninth =
            base::async::spawn(ex, ch::round_trip(*o.channel, command(ch::CommandKind::Inspection, 512), ninth_rx));
        co_await settle();
        // A full general queue makes the caller wait; it is not refused, unlike a second cleanup
        // request further down.
        EXPECT_FALSE(ninth.is_finished());
        ninth_tx.send(true);
        EXPECT_EQ(said(*co_await ninth.join()), "Connection: debugger operation cancelled");
        // This request already has its place in the queue. Cancelling it must keep it from being
        // written when the writer comes to it.
        third_tx.send(true);

        // The one cleanup place: a second request is refused at once.
        auto cleanup = ch::send_cleanup_request(*o.channel, ch::CommandKind::EndDebug, 502, base::SecureBuffer());
        CO_ASSERT_TRUE(cleanup);
        // The first cleanup request still occupies the place, since the writer is busy. The call
        // answers at once instead of waiting for room.
        auto second = ch::send_cleanup_request(*o.channel, ch::CommandKind::EndDebug, 502, base::SecureBuffer());
        // The call's own result holds a receiver, which said() has no form for, so only its error
        // is carried over.
        EXPECT_EQ(said(dbg::Result<void>(std::unexpected(second.error()))),
                  "Conflict: native cleanup admission failed without replay");

        // The server reads: the big frame, then the cleanup request ahead of the queued ones.
        std::vector<std::uint32_t> kinds;
        // Nine frames: the big one, the cleanup request, and seven of the eight queued ones, as
        // the third was cancelled. The frames are read before any join, because the writer cannot
        // go on until the server reads.
        for (int i = 0; i < 9; ++i) kinds.push_back((co_await next_frame(o.pair.peer)).kind);
        EXPECT_EQ(kinds, (std::vector<std::uint32_t>{503, 502, 512, 512, 512, 512, 512, 512, 512}));
        EXPECT_EQ(said(*co_await big.join()), "written");
        EXPECT_EQ(said(co_await ch::await_completion(std::move(*cleanup))), "written");
        // Each caller must hear what really happened to its own request: seven were written, and
        // the one at index 2 was not.
        for (std::size_t i = 0; i < queued.size(); ++i)
            EXPECT_EQ(said(*co_await queued[i].join()),
                      i == 2 ? "Connection: debugger operation cancelled" : "written");
        co_await settle();
        EXPECT_EQ(o.pair.peer.available(), 0u) << "nothing written twice";
        co_await ch::signal_shutdown(*o.channel);
    }());
}

// Sets two kinds of refusal apart. One turned away by the phase leaves the channel working, while
// one that fails in the writer ends it, even though the request itself was at fault.
TEST(NativeRequests, AdmissionAndAFailedWrite) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        // The writer takes at most 16 bytes: a larger request passes the queue and fails at the write.
        auto o = co_await open_channel(clock, 1024 * 1024, 16);
        auto [cancel_tx, cancel] = dbg::cancellation_signal();
        // Refused by the phase rules: the channel goes on.
        EXPECT_EQ(said(co_await ch::round_trip(*o.channel, command(ch::CommandKind::Inspection, 512), cancel)),
                  "Unsupported: native request is not admitted in this phase");
        co_await write_start(o, cancel);
        // The written effect is visible when the round trip returns.
        EXPECT_TRUE(ch::read_channel_status(*o.channel).start_written);
        // The same command was accepted a moment ago. Having been written once, it is no longer
        // admitted.
        EXPECT_EQ(said(co_await ch::round_trip(*o.channel, command(ch::CommandKind::Start, 501), cancel)),
                  "Unsupported: native request is not admitted in this phase");

        // The 32 bytes are far below the 1 MiB frame limit, so the request is queued, and only the
        // writer finds it over its 16.
        EXPECT_EQ(
            said(co_await ch::round_trip(*o.channel, command(ch::CommandKind::Inspection, 503, Bytes(32)), cancel)),
            "InvalidInput: debugger frame exceeds writer limit");
        // The caller got the exact cause; the owner gets the general text, with the category
        // InvalidInput carried over from the cause.
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "InvalidInput: native write failed without replay");
        EXPECT_TRUE(ch::read_channel_status(*o.channel).authority_lost);
        const auto after = said(co_await ch::round_trip(*o.channel, command(ch::CommandKind::Inspection, 512), cancel));
        EXPECT_TRUE(after == "Protocol: native request channel closed" ||
                    after == "Protocol: native request completion lost")
            << after;
        // Refused as Connection because the channel is gone. While the channel lives and its
        // cleanup place is taken, the same text comes as Conflict.
        auto late = ch::send_cleanup_request(*o.channel, ch::CommandKind::EndDebug, 502, base::SecureBuffer());
        EXPECT_EQ(said(dbg::Result<void>(std::unexpected(late.error()))),
                  "Connection: native cleanup admission failed without replay");
        co_await ch::signal_shutdown(*o.channel);
    }());
}

// Looks at each completion without waiting, so it shows what is settled at this very moment; one
// that is still open gives "waiting". A result seen here has been received, so tests do not await
// that completion again.
std::vector<std::string> outcomes(std::vector<ch::CompletionReceiver>& completions) {
    std::vector<std::string> said_of;
    for (auto& completion : completions) {
        auto now = completion.try_recv();
        said_of.push_back(now ? said(*now) : "waiting");
    }
    return said_of;
}

// Requests handed over together: written in one go when nothing is before
// them, in their order, each once; a refusal among them stops the hand-over
// there; with the writer busy they queue behind its frame.
TEST(NativeRequests, RequestsHandedOverTogether) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto o = co_await open_channel(clock);
        auto [cancel_tx, cancel] = dbg::cancellation_signal();
        co_await write_start(o, cancel);

        std::vector<ch::NativeCommand> three;
        three.push_back(command(ch::CommandKind::Inspection, 512));
        three.push_back(command(ch::CommandKind::Inspection, 513, be32(2)));
        three.push_back(command(ch::CommandKind::Inspection, 503, Bytes(40, 1)));
        std::vector<ch::CompletionReceiver> completions;
        // A plain call, not awaited: no other coroutine gets a turn between the hand-over and the
        // look at the completions.
        auto taken = ch::queue_round_trips(*o.channel, three, cancel, completions);
        CO_ASSERT_TRUE(taken);
        EXPECT_EQ(*taken, 3u);
        // Written by the caller: complete before anything else runs.
        EXPECT_EQ(outcomes(completions), (std::vector<std::string>{"written", "written", "written"}));
        const auto first = co_await next_frame(o.pair.peer);
        const auto second = co_await next_frame(o.pair.peer);
        const auto third = co_await next_frame(o.pair.peer);
        EXPECT_EQ((std::vector<std::uint32_t>{first.kind, second.kind, third.kind}),
                  (std::vector<std::uint32_t>{512, 513, 503}));
        // The payloads are compared too, as frames joined into one write could have the right
        // kinds and still carry each other's bytes.
        EXPECT_EQ(second.payload, be32(2));
        EXPECT_EQ(third.payload, Bytes(40, 1));

        // The third is over the frame limit: the two before it go, it is refused and left as it was.
        std::vector<ch::NativeCommand> refused;
        refused.push_back(command(ch::CommandKind::Inspection, 512));
        refused.push_back(command(ch::CommandKind::Inspection, 513, be32(3)));
        refused.push_back(command(ch::CommandKind::Inspection, 503, Bytes(1024 * 1024 + 1)));
        // Emptied so that the outcomes below are those of this hand-over alone.
        completions.clear();
        // The call reports the refusal of the third as its own error, although two requests were
        // already taken. The completions tell how many: two for three commands.
        auto partly = ch::queue_round_trips(*o.channel, refused, cancel, completions);
        EXPECT_EQ(said(partly ? dbg::Result<void>() : dbg::Result<void>(std::unexpected(partly.error()))),
                  "InvalidInput: debugger frame exceeds its byte limit");
        EXPECT_EQ(outcomes(completions), (std::vector<std::string>{"written", "written"}));
        // The refused command still owns its whole payload, so the caller has lost nothing by
        // handing it over.
        EXPECT_EQ(refused[2].payload.size(), 1024u * 1024 + 1);
        EXPECT_EQ((co_await next_frame(o.pair.peer)).kind, 512u);
        EXPECT_EQ((co_await next_frame(o.pair.peer)).kind, 513u);

        // Other kinds among them go one at a time, as round_trip takes them.
        std::vector<ch::NativeCommand> mixed;
        mixed.push_back(command(ch::CommandKind::Inspection, 512));
        mixed.push_back(command(ch::CommandKind::Start, 501));
        completions.clear();
        auto one = ch::queue_round_trips(*o.channel, mixed, cancel, completions);
        CO_ASSERT_TRUE(one);
        // The refused start counts as taken. The phase rules answer through its completion, while
        // the frame limit above made the call itself fail.
        EXPECT_EQ(*one, 2u);
        EXPECT_EQ(outcomes(completions),
                  (std::vector<std::string>{"written", "Unsupported: native request is not admitted in this phase"}));
        EXPECT_EQ((co_await next_frame(o.pair.peer)).kind, 512u);
        co_await settle();
        EXPECT_EQ(o.pair.peer.available(), 0u) << "nothing written twice";
        co_await ch::signal_shutdown(*o.channel);
    }());
}

// Covers two ways to meet a busy writer: a frame from an earlier call that is still on its way,
// and a frame within the same hand-over that the socket takes only in part. In both, what comes
// later must wait, or its bytes would land inside the unfinished frame.
TEST(NativeRequests, RequestsHandedOverTogetherWaitForAFrameOnItsWay) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        // A frame the socket cannot take whole holds the writer.
        auto held = co_await hold_the_writer(clock);
        CO_ASSERT_TRUE(held);
        auto& [o, cancel_tx, cancel, big] = *held;
        std::vector<ch::NativeCommand> two;
        two.push_back(command(ch::CommandKind::Inspection, 512));
        two.push_back(command(ch::CommandKind::Inspection, 513, be32(2)));
        std::vector<ch::CompletionReceiver> completions;
        auto taken = ch::queue_round_trips(*o.channel, two, cancel, completions);
        CO_ASSERT_TRUE(taken);
        EXPECT_EQ(*taken, 2u);
        // Both were taken but neither is written: the hand-over must not write past the frame in
        // progress.
        EXPECT_EQ(outcomes(completions), (std::vector<std::string>{"waiting", "waiting"}));
        // Reading the held frame frees the writer, which then goes on to the two queued requests
        // in their order.
        EXPECT_EQ((co_await next_frame(o.pair.peer)).kind, 503u);
        EXPECT_EQ((co_await next_frame(o.pair.peer)).kind, 512u);
        EXPECT_EQ((co_await next_frame(o.pair.peer)).kind, 513u);
        EXPECT_EQ(said(*co_await big.join()), "written");
        for (auto& completion : completions) EXPECT_EQ(said(co_await ch::await_completion(std::move(completion))), "written");
        co_await settle();
        EXPECT_EQ(o.pair.peer.available(), 0u) << "nothing written twice";

        // One the socket takes only part of is finished before the one behind it, which waits in the queue.
        const std::uint64_t limit = 16 * 1024 * 1024;
        std::vector<ch::NativeCommand> cut;
        // A small request, a 16 MiB one and a small one: the first goes out whole, the second only
        // in part, and the third has to wait behind it.
        cut.push_back(command(ch::CommandKind::Inspection, 512));
        cut.push_back(command(ch::CommandKind::Inspection, 503, Bytes(limit, 9)));
        cut.push_back(command(ch::CommandKind::Inspection, 513, be32(4)));
        completions.clear();
        auto handed = ch::queue_round_trips(*o.channel, cut, cancel, completions);
        CO_ASSERT_TRUE(handed);
        EXPECT_EQ(*handed, 3u);
        // Only the first is complete when the call returns. The second is cut at whatever the
        // socket took, and the writer has to finish it from there.
        EXPECT_EQ(outcomes(completions), (std::vector<std::string>{"written", "waiting", "waiting"}));
        EXPECT_EQ((co_await next_frame(o.pair.peer)).kind, 512u);
        const auto rest = co_await next_frame(o.pair.peer);
        EXPECT_EQ(rest.kind, 503u);
        // The whole payload must match, so the rest went on exactly where the first part stopped,
        // with no bytes missing or repeated. The filler 9 also tells it from the earlier frame,
        // which was filled with 7.
        EXPECT_EQ(rest.payload, Bytes(limit, 9));
        const auto last = co_await next_frame(o.pair.peer);
        EXPECT_EQ(last.kind, 513u);
        EXPECT_EQ(last.payload, be32(4));
        // Starts at 1 because outcomes() has already received the result of the first.
        for (std::size_t i = 1; i < completions.size(); ++i)
            EXPECT_EQ(said(co_await ch::await_completion(std::move(completions[i]))), "written");
        co_await settle();
        EXPECT_EQ(o.pair.peer.available(), 0u) << "nothing written twice";
        co_await ch::signal_shutdown(*o.channel);
    }());
}

// A locals reply of `count` smallest nodes, padded with one value to `size` bytes when given.
Bytes locals_reply(std::uint32_t count, std::size_t size = 0) {
    PayloadBuilder p;
    // The count in the reply must include the padding node, or the payload would not match the
    // nodes that follow.
    p.str(u"VIEW1").num(1).num(2).num(3).num(count + (size ? 1 : 0));
    for (std::uint32_t i = 0; i < count; ++i) p.empty_leaf();
    if (size) {
        // The 32 bytes are the padding node without its value: four empty strings, three numbers
        // and the length before the value, eight parts of 4 bytes each. The wanted size must be
        // larger than this sum, since the subtraction below is unsigned.
        const std::size_t fixed = p.size() + 32;
        Bytes value(size - fixed, 0);
        // Fills in 16-bit characters with the high byte first: the even bytes stay 0 and the odd
        // ones hold the letter.
        for (std::size_t i = 1; i < value.size(); i += 2) value[i] = 'v';
        p.str(u"").num(0).str(u"").str(u"").num(0).field(value).str(u"").num(0);
    }
    return frame(1508, p.bytes());
}

// A locals request lets one reply exceed the 1 MiB limit of a read. The test uses that allowance
// twice, each time after a new request, and then sends a large reply without one.
TEST(NativeRequests, TheOneLargeLocalsReplyAfterALocalsRequest) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto o = co_await open_channel(clock);
        auto [cancel_tx, cancel] = dbg::cancellation_signal();
        co_await write_start(o, cancel);

        // A frame of exactly the per-read limit of another kind.
        PayloadBuilder source;
        source.str(u"V").flag(true);
        // What is left of 1 MiB after the parts around the text: 4 bytes for its length, 12 for
        // the three numbers and 4 for the absent message. The text then brings the payload to
        // exactly the limit.
        const std::size_t text_bytes = 1024 * 1024 - source.size() - 4 - 12 - 4;
        source.field([&] {
            Bytes text(text_bytes, 0);
            for (std::size_t i = 1; i < text.size(); i += 2) text[i] = 'a';
            return text;
        }());
        source.num(0).num(0).num(0).no_message();
        // Guards the sum above; if it were off, the test would no longer stand right at the limit.
        EXPECT_EQ(source.size(), 1024u * 1024u);
        co_await send_bytes(o.pair.peer, frame(1504, source.bytes()));
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "source");

        // After a locals request: one reply of 4 MiB, then one of 65,536 nodes after another request.
        EXPECT_EQ(said(co_await ch::round_trip(*o.channel, command(ch::CommandKind::Inspection, 511), cancel)),
                  "written");
        EXPECT_EQ((co_await next_frame(o.pair.peer)).kind, 511u);
        co_await send_bytes(o.pair.peer, locals_reply(0, 4 * 1024 * 1024));
        auto four = co_await ch::watch_controller(*o.channel);
        CO_ASSERT_TRUE(four);
        // The payload arrives whole at four times the usual limit; the frame's header is not part
        // of this size.
        EXPECT_EQ(std::get<protocol::IndexedLocalsEvent>(*four).table->payload().size(), 4u * 1024 * 1024);

        EXPECT_EQ(said(co_await ch::round_trip(*o.channel, command(ch::CommandKind::Inspection, 511), cancel)),
                  "written");
        EXPECT_EQ((co_await next_frame(o.pair.peer)).kind, 511u);
        // Large by its number of nodes this time, not by one long value, so the table has to take
        // 65,536 rows.
        co_await send_bytes(o.pair.peer, locals_reply(65536));
        auto many = co_await ch::watch_controller(*o.channel);
        CO_ASSERT_TRUE(many);
        EXPECT_EQ(std::get<protocol::IndexedLocalsEvent>(*many).table->row_count(), 65536u);

        // Without a new request the next large reply is held to the per-read limit.
        co_await send_bytes(o.pair.peer, locals_reply(0, 2 * 1024 * 1024));
        // The last allowance went with the reply of 65,536 nodes, so 2 MiB now meets the ordinary
        // limit and ends the channel.
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "Protocol: native event read failed");
        // The length is rejected from the header, so the record can name the operation and the
        // announced 2097152 bytes beside the limit of 1048576.
        EXPECT_EQ(*base::json::write_sorted(*ch::read_failure_diagnostics(*o.state)),
                  R"({"nativeReadOpcode":1508,"nativeReadPayloadBytes":2097152,"nativeReadPayloadLimit":1048576,)"
                  R"("nativeReadReason":"invalidPayloadLength","nativeReadStage":"frame"})");
        co_await ch::signal_shutdown(*o.channel);
    }());
}

// Only one locals reply may be awaited at a time, since the larger limit holds for a single reply.
// The server answers nothing here, so the first request is still pending when the second comes.
TEST(NativeRequests, ASecondLocalsRequestWhileOneIsPendingEndsTheChannel) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto o = co_await open_channel(clock);
        auto [cancel_tx, cancel] = dbg::cancellation_signal();
        co_await write_start(o, cancel);
        EXPECT_EQ(said(co_await ch::round_trip(*o.channel, command(ch::CommandKind::Inspection, 511), cancel)),
                  "written");
        EXPECT_EQ(said(co_await ch::round_trip(*o.channel, command(ch::CommandKind::Inspection, 511), cancel)),
                  "Protocol: native locals receipt is already pending or lost");
        // The caller and the owner of the channel get different texts for the same conflict, both
        // of category Protocol. Unlike a refusal by the phase rules, this one ends the channel.
        EXPECT_EQ(said(co_await ch::watch_controller(*o.channel)), "Protocol: native locals receipt permit conflict");
        co_await ch::signal_shutdown(*o.channel);
    }());
}

}  // namespace
}  // namespace channel_unit_test
