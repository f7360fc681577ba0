// The persistent channel against host-sim's debug server: a launched program
// answered with every event kind the channel decodes, the heartbeat, and a
// hostile server whose every broken frame ends the channel with its error
// within the deadline.

#include "zoredidaruv/src/debugger/protocol/indexed_locals.hpp"
#include "zoredidaruv/tests/channel_host/host_session.hpp"

#include "ZEZUZ/tests/support/run.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <set>

namespace channel_host {
namespace {

namespace ch = dbg::server::channel;
namespace protocol = dbg::protocol;
using namespace std::chrono_literals;
using hostsim::testing::Fault;

// What one test run shares: the server process, the channel's shared state, the channel and the
// two halves of its cancellation signal. Members are destroyed in reverse order, so the channel
// goes before the state and the host it was opened against.
struct Session {
    std::unique_ptr<HostSim> sim;
    // Made with the session rather than by the channel, so a test can still read the recorded
    // failure from it after the channel has ended.
    ch::SharedChannelState state = ch::make_channel_state();
    // Empty until open has succeeded. The tests dereference it without a check, so they must leave
    // when open returns an error.
    std::optional<ch::NativeChannel> channel;
    dbg::CancellationSender cancel_tx;
    dbg::CancellationReceiver cancel;
};

// Builds the cancellation pair, then the debug session, then the channel on top of it, and returns
// the first error met. On an error s.channel stays empty. The clock is handed to both the session
// and the channel, so a test that passes a ManualClock decides through advance when their
// deadlines come due.
Awaitable<dbg::Result<void>> open(Session& s, base::async::Clock& clock) {
    auto [tx, rx] = dbg::cancellation_signal();
    // Both halves go into the Session because ask and the later round trips need the receiver long
    // after this coroutine has returned.
    s.cancel_tx = std::move(tx);
    s.cancel = rx;
    auto session = co_await debug_session(host_context(*s.sim), s.sim->port("debughub"), s.cancel, clock);
    if (!session) co_return std::unexpected(session.error());
    // The channel gets the executor of the coroutine that opens it, so its work makes progress
    // while the test's coroutine is suspended in an await.
    auto ex = co_await boost::asio::this_coro::executor;
    auto channel = ch::open_persistent_channel(ex, std::move(*session), s.state, clock);
    if (!channel) co_return std::unexpected(channel.error());
    s.channel.emplace(std::move(*channel));
    co_return dbg::Result<void>{};
}

// A few real milliseconds, for what another process sends.
Awaitable<void> real_pause(std::chrono::milliseconds ms) {
    // A steady_timer runs on real time, which ManualClock does not move. Awaiting it instead of
    // sleeping the thread leaves the executor free to run the channel meanwhile.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
}

// Folds both outcomes into one string, such as "started" or "Protocol: native event read failed",
// so a single EXPECT_EQ covers them and a mismatch prints the error itself. The end column of the
// hostile rows is written in this form.
std::string kind_or_error(const dbg::Result<protocol::NativeEvent>& r) {
    if (r) return std::string(protocol::kind_name(protocol::kind_of(*r)));
    return std::string(zezuz::error::to_string(r.error().category())) + ": " + r.error().display();
}

// A request payload of words and texts, in order.
class Fields {
public:
    // Returns the builder so that calls chain. The order of the calls is the order of the fields
    // on the wire.
    Fields& n(std::uint32_t v) {
        base::append_u32(bytes_, v);
        return *this;
    }
    Fields& t(std::string_view text) {
        (void)dbg::dap::native::encode_request_string(bytes_, text);
        return *this;
    }
    // Moves the bytes out, so it must be the last call of a chain. The buffer is returned by value
    // and therefore outlives the temporary Fields it came from.
    base::SecureBuffer take() { return std::move(bytes_); }

private:
    base::SecureBuffer bytes_;
};

// Without a payload the request goes out with an empty buffer, as operations 512 and 520 do below.
ch::NativeCommand request(ch::CommandKind kind, std::uint32_t operation, base::SecureBuffer payload = {}) {
    return {kind, operation, std::move(payload)};
}

// Sends one request and returns the next event (events that only report
// progress, such as information, are kept in `seen`).
Awaitable<dbg::Result<protocol::NativeEvent>> ask(Session& s, ch::NativeCommand command) {
    // A failed write is returned at once, without waiting for an event. After a good write one
    // event is read, so when a request brings two, the caller must take the second with
    // watch_controller.
    auto written = co_await ch::round_trip(*s.channel, std::move(command), s.cancel);
    if (!written) co_return std::unexpected(written.error());
    co_return co_await ch::watch_controller(*s.channel);
}

TEST(ChannelAgainstHostSim, ALaunchAnsweredWithEveryEventKind) {
    base::async::ManualClock clock;
    Session s{.sim = start_host(
                  {Fault{.name = "information-between", .server = "debughub", .request = "1509", .once = true}})};
    ASSERT_TRUE(s.sim);
    // Collects what keep has seen, for the comparison with the full list of kinds at the end. As a
    // set it ignores order and repeats; the order is checked by the single expectations.
    std::set<std::string> kinds;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto opened = co_await open(s, clock);
        if (!opened) {
            // The ASSERT macros leave with a plain return, which a coroutine does not allow, so
            // the failure is added by hand and followed by co_return.
            ADD_FAILURE() << said(opened);
            co_return;
        }
        // Records the outcome and returns the same text, so one call serves both the set and the
        // expectation around it. An error text lands in the set too and makes the final comparison
        // fail.
        auto keep = [&](const dbg::Result<protocol::NativeEvent>& e) {
            kinds.insert(kind_or_error(e));
            return kind_or_error(e);
        };
        // The start: the Started receipt of a new job, then the start-up halt.
        auto started = co_await ask(s, launch_request());
        EXPECT_EQ(keep(started), "started");
        if (started) {
            const auto& st = std::get<protocol::StartedEvent>(*started);
            EXPECT_TRUE(st.affirmative);
            EXPECT_EQ(st.library, "DBGLIB");
            EXPECT_EQ(st.program, "TALLY");
            // Only the user and the program name are compared; whatever stands before them differs
            // by job and is printed on a failure.
            EXPECT_TRUE(st.job.ends_with("/TESTUSER/TALLY")) << st.job;
        }
        auto halt = co_await ch::watch_controller(*s.channel);
        EXPECT_EQ(keep(halt), "context");
        if (halt) {
            EXPECT_EQ(std::get<protocol::ContextEvent>(*halt).mask, 0x40u);
        }
        EXPECT_TRUE(ch::read_channel_status(*s.channel).start_written);
        ch::arm_target_end(*s.state);

        EXPECT_EQ(keep(co_await ask(s, request(ch::CommandKind::Inspection, 503,
                                               Fields().n(1u).t("DBGLIB").t("TALLY").t("").n(0u).n(0u).take()))),
                  "programViews");
        // The release to the first statement.
        EXPECT_EQ(
            keep(co_await ask(s, request(ch::CommandKind::ConfigurationRelease, 507, Fields().n(3u).t("").take()))),
            "context");
        // The knob puts an information event ahead of the stack.
        EXPECT_EQ(keep(co_await ask(s, request(ch::CommandKind::Inspection, 512))), "information");
        // This second event belongs to request 512. Left unread, it would be taken as the answer
        // to 513, and each later expectation would be off by one.
        EXPECT_EQ(keep(co_await ch::watch_controller(*s.channel)), "stack");
        EXPECT_EQ(keep(co_await ask(s, request(ch::CommandKind::Inspection, 513, Fields().n(2u).take()))), "threads");
        EXPECT_EQ(keep(co_await ask(
                      s, request(ch::CommandKind::Inspection, 505, Fields().t("TALLY.SRC").n(1u).n(5u).n(1u).take()))),
                  "source");
        EXPECT_EQ(keep(co_await ask(
                      s, request(ch::CommandKind::Inspection, 506,
                                 Fields().n(1u).n(1u).t("TALLY.SRC").n(4u).n(0u).n(0xFFFF'FFFFu).t("").t("").take()))),
                  "breakpoints");
        // Kept in a variable because its nodes are echoed in the change and window requests below;
        // it lives in the coroutine frame across those awaits.
        auto locals =
            co_await ask(s, request(ch::CommandKind::Inspection, 511, Fields().t("TALLY.SRC").n(2u).n(0u).take()));
        EXPECT_EQ(keep(locals), "locals");
        EXPECT_EQ(keep(co_await ask(s, request(ch::CommandKind::Inspection, 514,
                                               Fields().n(0u).n(0u).n(1u).t("COUNT").t("TALLY.SRC").n(2u).take()))),
                  "monitors");
        // An unknown name: a console message first, then the empty monitor.
        EXPECT_EQ(keep(co_await ask(s, request(ch::CommandKind::Inspection, 514,
                                               Fields().n(0u).n(0u).n(1u).t("NOSUCH").t("TALLY.SRC").n(2u).take()))),
                  "console");
        EXPECT_EQ(keep(co_await ch::watch_controller(*s.channel)), "monitors");
        // A change of COUNT and a window of ARR, echoing the nodes of the locals.
        if (locals && std::holds_alternative<protocol::LocalsEvent>(*locals)) {
            for (const auto& node : std::get<protocol::LocalsEvent>(*locals).nodes) {
                if (node.name == "COUNT") {
                    // The descriptor, name, expression, type code, value and bounds go back just
                    // as the server sent them. The last text is the new value, "9", which the node
                    // in the reply must then show.
                    auto change = Fields()
                                      .n(2u)
                                      .n(0u)
                                      .t(node.descriptor_text)
                                      .n(node.descriptor_number)
                                      .t(node.name)
                                      .t(node.expression)
                                      .n(node.type_code)
                                      .t(node.value)
                                      .t(node.bounds)
                                      .n(0u)
                                      .t("9")
                                      .take();
                    auto changed = co_await ask(s, request(ch::CommandKind::VariableChange, 515, std::move(change)));
                    EXPECT_EQ(keep(changed), "variableModified");
                    if (changed) {
                        EXPECT_EQ(std::get<protocol::VariableModifiedEvent>(*changed).node.value, "9");
                    }
                }
                if (node.name == "ARR") {
                    // The same echo as for the change, except that the bounds are replaced by
                    // "1..3". The reply must then hold 3 - 1 + 1 = 3 elements.
                    auto window = Fields()
                                      .n(1u)
                                      .n(0u)
                                      .n(1u)
                                      .t(node.descriptor_text)
                                      .n(node.descriptor_number)
                                      .t(node.name)
                                      .t(node.expression)
                                      .n(node.type_code)
                                      .t(node.value)
                                      .t("1..3")
                                      .n(0u)
                                      .take();
                    auto elements = co_await ask(s, request(ch::CommandKind::Inspection, 516, std::move(window)));
                    EXPECT_EQ(keep(elements), "variables");
                    if (elements) {
                        // From here window is the event, hiding the payload of the same name,
                        // which was moved into the request. It is a mutable reference because
                        // unpack_window works in place, and it must run before the children are
                        // counted.
                        auto& window = std::get<protocol::VariablesEvent>(*elements);
                        protocol::unpack_window(window);
                        EXPECT_EQ(window.nodes.at(0).children.size(), 3u);
                    }
                }
            }
        } else {
            // Without this, a missing locals tree would skip the change and the window with no
            // message of its own.
            ADD_FAILURE() << "no locals tree";
        }
        // The launched job ends, then the debug session.
        EXPECT_EQ(keep(co_await ask(s, request(ch::CommandKind::TargetEnd, 520))), "completed");
        // Sending and completion are two steps: the call yields a handle, which is moved into
        // await_completion. The "ended" event is a separate matter and is read afterwards.
        auto end = ch::send_cleanup_request(*s.channel, ch::CommandKind::EndDebug, 502, base::SecureBuffer());
        EXPECT_TRUE(end);
        if (end) {
            EXPECT_EQ(said(co_await ch::await_completion(std::move(*end))), "ok");
        }
        EXPECT_EQ(keep(co_await ch::watch_controller(*s.channel)), "ended");
        co_await ch::signal_shutdown(*s.channel);
    }());
    // Also catches a locals tree without COUNT or ARR: the loop above would pass silently, but
    // "variableModified" or "variables" would be missing here.
    EXPECT_EQ(kinds, (std::set<std::string>{"started", "context", "programViews", "stack", "information", "threads",
                                            "source", "breakpoints", "locals", "monitors", "console",
                                            "variableModified", "variables", "completed", "ended"}));
    // Every request reached the server exactly once, nothing out of order.
    auto frames = s.sim->control({{"debugFrames", true}});
    ASSERT_TRUE(frames) << frames.error();
    EXPECT_EQ((*frames)["frames"].as_object()["501"].to_number<int>(), 1);
    // Two, because 514 was sent once for COUNT and once for NOSUCH.
    EXPECT_EQ((*frames)["frames"].as_object()["514"].to_number<int>(), 2);
    EXPECT_EQ((*frames)["violations"].to_number<int>(), 0);
}

TEST(ChannelAgainstHostSim, HeartbeatsAreAnswered) {
    base::async::ManualClock clock;
    Session s{.sim = start_host()};
    ASSERT_TRUE(s.sim);
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto opened = co_await open(s, clock);
        if (!opened) {
            ADD_FAILURE() << said(opened);
            co_return;
        }
        // A second at a time, each heartbeat answered before the next: the channel runs on.
        for (int second = 1; second <= 10; ++second) {
            // Ten steps of 1 s stay below the 15 s at which a read deadline would fall due, so
            // this test alone does not rely on that deadline to notice a silent server; the count
            // below does.
            clock.advance(1s);
            // The answer comes from another process: a few real milliseconds.
            co_await real_pause(20ms);
        }
        // Checked before signal_shutdown, so an end found here cannot come from the test's own
        // shutdown.
        EXPECT_FALSE(ch::recorded_end(*s.channel));
        co_await ch::signal_shutdown(*s.channel);
    }());
    auto frames = s.sim->control({{"debugFrames", true}});
    ASSERT_TRUE(frames) << frames.error();
    // A lower bound for ten advanced seconds, since the exact number depends on how the two
    // processes are scheduled in real time.
    EXPECT_GE((*frames)["frames"].as_object()["541"].to_number<int>(), 5);
}

struct HostileRow {
    std::string name;
    Fault fault;
    // Three more values occur. "burst" sends the views request and takes nothing until the channel
    // has ended, "heartbeat" sends no further request and advances 1 s, and "silence" takes the
    // views reply and then advances 15 s.
    std::string trigger;  // "start" (the Started receipt is broken) or "views" (the views reply)
    std::string end;      // the channel's end
    // Empty does not demand that no failure is recorded: one may be, but its reason must then be
    // "channelStopped".
    std::string reason;   // the read failure's reason, when one is recorded
};

Fault event_knob(std::string name, std::string point, std::optional<std::int64_t> value = std::nullopt) {
    return Fault{.name = std::move(name), .server = "debughub", .request = std::move(point), .value = value};
}

TEST(ChannelAgainstHostSim, HostileFramesEndTheChannelWithTheirError) {
    const std::string read_failed_protocol = "Protocol: native event read failed";
    const std::vector<HostileRow> rows = {
        {"length with the top bit", event_knob("frame-length-top-bit", "1502"), "views", read_failed_protocol,
         "invalidPayloadLength"},
        {"frame over the limit", event_knob("frame-over-limit", "1502"), "views", read_failed_protocol,
         "invalidPayloadLength"},
        {"frame cut short", event_knob("frame-truncated", "1502"), "views", "Connection: native event read failed",
         "transportRead"},
        {"trailing bytes", event_knob("frame-trailing", "1502"), "views", read_failed_protocol, "malformedEvent"},
        {"bad boolean", event_knob("bad-boolean", "1500"), "start", read_failed_protocol, "malformedEvent"},
        {"count over 16384", event_knob("count-over", "1502"), "views", read_failed_protocol, "malformedEvent"},
        {"11-character names", event_knob("long-name", "1502"), "views", read_failed_protocol, "malformedEvent"},
        {"lone surrogate", event_knob("lone-surrogate", "1500"), "start", read_failed_protocol, "malformedEvent"},
        {"65 events at once", event_knob("burst-events", "1502", 65), "burst",
         "Conflict: native event queue capacity exceeded", ""},
        {"wrong heartbeat number", event_knob("heartbeat-wrong", "heartbeat"), "heartbeat", read_failed_protocol, ""},
        {"unsolicited heartbeat", event_knob("heartbeat-unsolicited", "heartbeat"), "start", read_failed_protocol, ""},
        // A silent server: the read deadline ends the channel.
        {"no heartbeat answer", event_knob("heartbeat-none", "heartbeat"), "silence",
         "Connection: native event read failed", "transportRead"},
    };
    // Each row gets its own clock, host and session, because a row ends its channel and leaves its
    // failure in the state.
    for (const auto& row : rows) {
        base::async::ManualClock clock;
        Session s{.sim = start_host({row.fault})};
        ASSERT_TRUE(s.sim);
        // Stays empty if the channel never reports an end, so the comparison after the run fails
        // for that row.
        std::string end;
        zezuz::testing::run([&]() -> Awaitable<void> {
            auto opened = co_await open(s, clock);
            if (!opened) {
                ADD_FAILURE() << row.name << ": " << said(opened);
                co_return;
            }
            auto started = co_await ask(s, launch_request());
            if (row.trigger != "start") {
                EXPECT_EQ(kind_or_error(started), "started") << row.name;
                EXPECT_EQ(kind_or_error(co_await ch::watch_controller(*s.channel)), "context") << row.name;
                // Uses round_trip rather than ask, so the reply is not read here. The drain loop
                // below can then meet the broken frame itself, and the burst can pile up unread.
                if (row.trigger == "views" || row.trigger == "silence" || row.trigger == "burst")
                    (void)co_await ch::round_trip(
                        *s.channel,
                        request(ch::CommandKind::Inspection, 503,
                                Fields().n(1u).t("DBGLIB").t("TALLY").t("").n(0u).n(0u).take()),
                        s.cancel);
                if (row.trigger == "silence") {
                    // The views reply comes; after it nothing more, not even heartbeat answers.
                    EXPECT_EQ(kind_or_error(co_await ch::watch_controller(*s.channel)), "programViews") << row.name;
                }
                if (row.trigger == "heartbeat" || row.trigger == "silence") {
                    // One step of the clock, so that exactly one deadline is due: a second
                    // brings the first heartbeat; 15 s bring the read deadline, before the
                    // heartbeat's (the first heartbeat then goes out with 15 s to come).
                    // Then the end, from another process's answer or not, in real time.
                    clock.advance(row.trigger == "heartbeat" ? 1s : 15s);
                    // Polls for up to 5000 pauses of 2 ms, about 10 s of real time, and stops as
                    // soon as an end is recorded. The bound keeps a channel that never ends from
                    // hanging the test.
                    for (int i = 0; i < 5000 && !ch::recorded_end(*s.channel); ++i) co_await real_pause(2ms);
                }
                // An owner that takes nothing while the events come (from another process: real time).
                if (row.trigger == "burst")
                    for (int i = 0; i < 5000 && !ch::recorded_end(*s.channel); ++i) co_await real_pause(2ms);
                // Whatever arrived before the broken part is taken; the end follows.
                for (int i = 0; i < 200; ++i) {
                    // Events that arrived intact come out first and are dropped; the first error
                    // is the end. For a broken views frame that is normally the first pass, while
                    // the burst may yield queued events before it.
                    auto next = co_await ch::watch_controller(*s.channel);
                    if (!next) {
                        end = kind_or_error(next);
                        break;
                    }
                }
            } else {
                // The break may hit the Started receipt itself, so its error already is the end.
                // If the receipt came through whole, the next event must bring the error.
                end = kind_or_error(started);
                if (end == "started") end = kind_or_error(co_await ch::watch_controller(*s.channel));
            }
            co_await ch::signal_shutdown(*s.channel);
        }());
        EXPECT_EQ(end, row.end) << row.name;
        // Read from the shared state after the run, when the channel has already been shut down.
        auto failure = ch::read_failure(*s.state);
        if (!row.reason.empty()) {
            EXPECT_TRUE(failure) << row.name;
            if (failure) {
                EXPECT_EQ(failure->reason, row.reason) << row.name;
            }
        } else if (failure) {
            EXPECT_EQ(failure->reason, "channelStopped") << row.name;
        }
    }
}

}  // namespace
}  // namespace channel_host
