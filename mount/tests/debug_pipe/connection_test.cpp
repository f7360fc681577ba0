/*
 * Runs serve_connection over a socket pair against a fake debugger and checks how a debug
 * connection ends, from the first greeting byte to the final registry entry. Connection wires the
 * pieces together: a test builds one, may prepare its registry, calls start, plays the client on
 * the other end of the pair and then blocks in result. Time comes from a manual clock, so
 * deadlines pass when a test advances it, and only after the code under test is seen sleeping. The
 * last test follows admitted sessions through to their cleanup report.
 */
#include "mount/tests/debug_pipe/fake_session.hpp"
#include "mount/tests/debug_pipe/pair.hpp"
#include "mount/tests/debug_pipe/settings_source.hpp"

#include "base/log/log.hpp"

#include <thread>

namespace dp = voduzo::debug_pipe;
using namespace debug_pipe_test;

namespace {

// The legacy greeting below has to name these same values: 0x1A2B appears there as the eight
// digits 00001A2B, along with the same 32 E's.
const dp::DebugGreeting kGreeting = dp::announce(0x1A2B, std::string(32, 'E'), 7);

std::string legacy_hello() {
    return R"({"version":1,"zizirUr":"00001A2B","instanceId":")" + std::string(32, 'E') + "\"}";
}

// One connection over a socket pair, its registry and fake debugger.
struct Connection {
    // The registry's id function and the session starter keep pointers into this object, and the
    // environment points at its clock, so a Connection must stay where it was built until its task
    // has ended.
    explicit Connection(FakeOptions options = {}, dp::DebugSettingsSource settings = settings_source())
        : pair(rt) {
        debugger.options = std::move(options);
        // Ids count up from 1 in each Connection, which is how a test can find its session's entry
        // as id_of(1).
        registry = std::make_shared<dp::registry::DebugRegistry>(clock, [this]() -> base::Result<std::string> {
            return id_of(++ids);
        });
        auto env = std::make_shared<dp::DebugEnvironment>();
        env->clock = &clock;
        env->start_session = debugger.starter();
        auto [stop, watching] = base::async::watch<bool>(false);
        mount_stop = std::move(stop);
        input = dp::ConnectionInput{.pipe = pair.pipe,
                                    .settings = std::move(settings),
                                    .greeting = kGreeting,
                                    .mount_stop = watching,
                                    .registry = registry};
        environment = env;
    }
    // Moves the input into the task, so it can be called once per Connection. Being separate from
    // the constructor, it lets a test fill the registry first.
    void start() { task.emplace(rt.spawn(dp::serve_connection(std::move(input), environment))); }
    // Blocks until the connection's task ends, so checks made afterwards see its final state.
    // Needs start() first, as there is no task to join before that.
    std::string result() {
        auto joined = rt.block_on(task->join());
        if (!joined) return "join:" + joined.error().display();
        if (*joined) return "ok";
        return describe(joined->error());
    }

    // Pads to 32 upper-case hex digits, so 1 becomes 31 zeros and a 1. The 33rd byte holds the
    // terminator.
    static std::string id_of(int n) {
        char text[33];
        std::snprintf(text, sizeof text, "%032X", n);
        return text;
    }

    // Comes before the pair because the pair is built from it, and members are destroyed in
    // reverse order, so the runtime also outlives the pair.
    base::async::Runtime rt{{.worker_threads = 2}};
    base::async::ManualClock clock;
    Pair pair;
    int ids = 0;
    FakeDebugger debugger;
    dp::registry::SharedRegistry registry;
    base::async::WatchSender<bool> mount_stop;
    dp::ConnectionInput input;
    dp::SharedDebugEnvironment environment;
    std::optional<base::async::JoinHandle<base::Result<void>>> task;
};


}  // namespace

TEST(DebugConnection, GreetingPhaseRefusals) {
    struct Case {
        std::string name;
        std::string bytes;  // sent, then the client's end is shut
        std::string expected;
    };
    // The oversized case sends a header alone: 2049 is one over the limit and is refused without
    // waiting for a body. The last case announces 40 bytes and sends one, so the end of the stream
    // falls inside the body.
    const std::vector<Case> cases = {
        {"closed at once", "", "invalid:Missing debug greeting"},
        {"a body over 2048 bytes", "Content-Length: 2049\r\n\r\n", "invalid:DAP body exceeds the limit"},
        {"refused greeting", frame(R"({"version":1})"), "invalid:Invalid debug greeting"},
        {"another instance",
         frame(R"({"version":1,"zizirUr":"00001A2B","instanceId":")" + std::string(32, 'F') + "\"}"),
         "invalid:Debug instance or negotiation mismatch"},
        {"cut inside the greeting", "Content-Length: 40\r\n\r\n{", "eof:early eof"},
    };
    for (const auto& c : cases) {
        Connection conn;
        conn.start();
        conn.pair.send(c.bytes);
        ::shutdown(conn.pair.peer, SHUT_WR);
        EXPECT_EQ(conn.result(), c.expected) << c.name;
        // Nothing was admitted, nothing written to the client.
        EXPECT_EQ(conn.debugger.count(), 0u) << c.name;
        EXPECT_EQ(conn.pair.receive_all(), "") << c.name;
    }
}

TEST(DebugConnection, GreetingDeadlineAndMountStop) {
    {
        // Part of a greeting a moment later, then nothing: cut 5 s after the connection began.
        Connection conn;
        conn.start();
        // Advancing before the deadline's sleeper exists would start its five seconds late.
        wait_until([&] { return conn.clock.sleepers() == 1; });
        conn.clock.advance(std::chrono::seconds(1));
        conn.pair.send("Content-Length: 10\r\n");
        wait_until([&] { return conn.clock.sleepers() == 2; });
        // One second plus four reaches the deadline counted from the start. If the partial header
        // had restarted it, four seconds would not be enough.
        conn.clock.advance(std::chrono::seconds(4));
        EXPECT_EQ(conn.result(), "timeout:Debug greeting timed out");
    }
    {
        Connection conn;
        conn.start();
        wait_until([&] { return conn.clock.sleepers() > 0; });
        // The clock isn't moved here, so the stop itself must end the wait for a greeting.
        conn.mount_stop.send(true);
        EXPECT_EQ(conn.result(), "interrupted:Mount stopped");
    }
}

TEST(DebugConnection, CapacityAndStartFailures) {
    {
        Connection conn;
        // Four entries fill the registry, so the connection's own registration is the fifth and is
        // refused although its greeting is valid.
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(conn.registry->register_session());
        conn.start();
        conn.pair.send(frame(legacy_hello()));
        EXPECT_EQ(conn.result(), "wouldblock:Debug session capacity reached");
        EXPECT_EQ(conn.pair.receive_all(), "");
    }
    {
        // Settings that cannot be built: the admitted entry ends as failed, without a report.
        auto settings = settings_source();
        // The two names differ only in case, which is enough for the settings to be refused.
        settings.library_list = std::vector<std::string>{"DEVLIB", "devlib"};
        Connection conn({}, settings);
        conn.start();
        conn.pair.send(frame(legacy_hello()));
        EXPECT_EQ(conn.result(), "invalid:Debug session could not start");
        // The failure comes before the starter is called, yet the registry already holds an entry
        // for the session.
        EXPECT_EQ(conn.debugger.count(), 0u);
        auto entry = conn.registry->entry(Connection::id_of(1));
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->phase, "terminal");
        EXPECT_EQ(entry->transport, "failed");
        EXPECT_FALSE(entry->report);
    }
}

TEST(DebugConnection, ASessionToItsReceipt) {
    struct Case {
        std::string name;
        FakeOptions options;
        bool stop_first;  // the client sends a Stop before closing
        std::string result;
        std::string cleanup_state;
        std::string transport;
    };
    FakeOptions never;
    never.report = FakeOptions::Report::Never;
    FakeOptions dropped;
    dropped.report = FakeOptions::Report::DropPublisher;
    FakeOptions incomplete;
    // Unlike a missing report, which leaves the cleanup state unknown, this one arrives, and its
    // own status shows up in the entry. The connection ends with the same error in both cases.
    incomplete.report_value = json::object{{"status", "incomplete"}, {"cleanupId", "cleanup-1"}};
    const std::vector<Case> cases = {
        {"complete", {}, true, "ok", "complete", "closed"},
        {"client left without a Stop", {}, false, "ok", "complete", "closed"},
        {"report never published", never, true, "other:Debug cleanup outcome is incomplete or unknown", "unknown",
         "closed"},
        {"publisher gone", dropped, true, "other:Debug cleanup outcome is incomplete or unknown", "unknown", "closed"},
        {"incomplete", incomplete, true, "other:Debug cleanup outcome is incomplete or unknown", "incomplete",
         "closed"},
    };
    for (const auto& c : cases) {
        base::log::Capture capture{base::log::Filter(base::log::Level::Debug)};
        Connection conn(c.options);
        conn.start();
        conn.pair.send(frame(R"({"version":2,"zizirUr":"00001A2B","instanceId":")" + std::string(32, 'E') +
                             R"(","mode":"native","retainedStatusVersion":1})"));
        // debugReady arrives; the session got native execution and the mount's settings.
        const auto ready = client_read_frame(conn.pair.peer);
        ASSERT_TRUE(ready && ready->find("\"nativeExecutionAllowed\":true") != std::string::npos) << c.name;
        // The session is looked up by index right after this and would be null if the starter
        // hadn't run yet.
        wait_until([&] { return conn.debugger.count() == 1; });
        auto session = conn.debugger.session(0);
        EXPECT_TRUE(session->settings().native_execution) << c.name;
        EXPECT_EQ(session->settings().command_port, 8475) << c.name;
        if (c.stop_first) {
            conn.pair.send(frame(R"({"seq":1,"type":"request","command":"disconnect"})"));
            // The fake records a disconnect as a Stop, answers it and ends its output, so one
            // recorded Stop means the request got through to the session.
            wait_until([&] { return session->stops().size() == 1; });
            // The answer is read, so the close leaves nothing unread behind.
            auto answer = client_read_frame(conn.pair.peer);
            EXPECT_TRUE(answer && answer->find("\"command\":\"disconnect\"") != std::string::npos) << c.name;
        }
        conn.pair.close_peer();
        if (c.options.report == FakeOptions::Report::Never) {
            // The wait for a report is bounded (60 s here on the test's clock).
            wait_until([&] { return session->host_shutdown() && conn.clock.sleepers() > 0; });
            // Has to follow the wait above: time advanced before the connection sleeps on its
            // report would not count towards the 60 seconds.
            conn.clock.advance(std::chrono::seconds(60));
        }
        EXPECT_EQ(conn.result(), c.result) << c.name;
        auto entry = conn.registry->entry(Connection::id_of(1));
        ASSERT_TRUE(entry) << c.name;
        EXPECT_EQ(entry->phase, "terminal") << c.name;
        EXPECT_EQ(entry->cleanup_state, c.cleanup_state) << c.name;
        EXPECT_EQ(entry->transport, c.transport) << c.name << capture.text();
        // Holds even where no report was published, because the id comes with the cleanup
        // subscription and not just inside the report.
        EXPECT_EQ(entry->cleanup_id, "cleanup-1") << c.name;
        // The host's shutdown is expected whether or not the client sent a Stop first, since it is
        // what makes the fake publish its report.
        EXPECT_TRUE(session->host_shutdown()) << c.name;
        EXPECT_TRUE(session->output_closed()) << c.name;
    }
}
