// The debug pipe's forwarding with the debugger's own DAP session behind it,
// as a client meets it: the session's answers and their one sequence, and
// every kind of bad input either answered with an error response (the
// session goes on) or ending the forwarding with its stated error; a client
// that stops reading; the session's cleanup report once the forwarding ends.

#include "mount/src/debug_pipe/debugger_session.hpp"
#include "mount/tests/debug_pipe/pair.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json/object.hpp>

#include <thread>

namespace real_session_test {
namespace {

namespace dp = voduzo::debug_pipe;
namespace json = boost::json;
using namespace debug_pipe_test;

// Wraps the inner text in that many JSON arrays: nested(2, "1") gives [[1]]. With an empty inner
// text the innermost array is empty, so nested(127, "") is 127 containers, and the message object
// around it makes 128.
std::string nested(std::size_t levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// A forwarding over a socket pair to a started DAP session of the debugger.
struct RealForwarding {
    // Returns only once the forwarding runs and its first message has been read into ready, so a
    // test starts with an empty pipe. The members' order matters: rt is declared before pair,
    // which is built from it.
    explicit RealForwarding(bool native = false, bool small_send_buffer = false) : pair(rt, small_send_buffer) {
        auto [stop, watching] = base::async::watch<bool>(false);
        // The sender is kept as a member, so the stop channel stays open for as long as the
        // fixture lives.
        mount_stop = std::move(stop);
        registry = std::make_shared<dp::registry::DebugRegistry>(clock);
        id = *registry->register_session();
        auto env = std::make_shared<dp::DebugEnvironment>();
        env->clock = &clock;
        env->start_session = dp::debugger_session_starter(rt.executor(), clock, {});
        environment = env;
        zoredidaruv::debugger::DebuggerConnectionSettings settings;
        settings.native_execution = native;
        auto started = env->start_session(std::move(settings), dp::session_limits());
        EXPECT_TRUE(started);
        control = started->control;
        dp::ForwardInput in{.reader = pair.reader,
                            .pipe = pair.pipe,
                            .debug_session_id = id,
                            .greeting = greeting,
                            .native_execution_allowed = native,
                            .input = started->input,
                            .output = std::move(started->output),
                            .mount_stop = watching,
                            .registry = registry};
        task.emplace(rt.spawn(dp::forward_session(std::move(in), environment)));
        ready = client_read_message(pair.peer);
        // Waits until no timer of the start is left on the manual clock. A test that later sees a
        // sleeper can then take it for one caused by its own input.
        wait_until([this] { return clock.sleepers() == 0; });
    }
    // The task uses the clock and the pipe of this fixture, so it is joined before the members are
    // destroyed. After result() the task is empty and the join is skipped.
    ~RealForwarding() {
        if (task) (void)rt.block_on(task->join());
        control->notify_host_shutdown();
    }
    // Waits for the forwarding to end and turns its outcome into the text that the tests compare,
    // such as "ok" or "eof:early eof". A failure of the task itself gets the prefix "join:", apart
    // from an error the forwarding returned. It empties task, so call it once per fixture.
    std::string result() {
        auto joined = rt.block_on(task->join());
        task.reset();
        if (!joined) return "join:" + joined.error().display();
        if (*joined) return "ok";
        return describe(joined->error());
    }
    // Takes the very next message as the answer. It fits only where the session sends nothing else
    // first; after a disconnect, which brings a response and an event, the messages are read one
    // by one.
    json::object exchange(const std::string& body) {
        pair.send(frame(body));
        return client_read_message(pair.peer);
    }
    // Blocks until the session has published its cleanup report, so it belongs after the end of
    // the forwarding. An empty result means that the wait failed, not that the report is still to
    // come.
    std::optional<json::value> report() {
        auto subscription = control->cleanup_subscription();
        auto waiting = subscription.report.wait_for([](const auto& r) { return r.has_value(); });
        auto got = rt.block_on(std::move(waiting));
        if (!got || !*got) return std::nullopt;
        return (*got)->report;
    }

    base::async::Runtime rt{{.worker_threads = 2}};
    base::async::ManualClock clock;
    Pair pair;
    dp::DebugGreeting greeting = dp::announce(0x1A2B, std::string(32, 'D'), 99);
    base::async::WatchSender<bool> mount_stop;
    dp::registry::SharedRegistry registry;
    std::string id;
    dp::SharedDebugEnvironment environment;
    std::shared_ptr<voduzo::dap::DapSessionControl> control;
    std::optional<base::async::JoinHandle<base::Result<void>>> task;
    json::object ready;
};

// Follows one session from the greeting to its cleanup report. The session numbers its own
// messages from 1, and debugReady, which came before them, does not count.
TEST(DebugPipeSession, AnsweredOverThePipe) {
    RealForwarding f(true);
    EXPECT_EQ(f.ready.at("type"), "debugReady");
    const auto initialized = f.exchange(request(1, "initialize", R"({"adapterID":"zid"})"));
    EXPECT_EQ(initialized.at("seq"), 1);
    EXPECT_EQ(initialized.at("body").at("zezuz").at("executionPolicy"), "retainedCleanupV1");
    const auto launched = f.exchange(
        request(2, "launch",
                R"({"zezuz":{"contractVersion":1,"stopOnEntry":true,"parameters":{"mode":"confirmedNone"},)"
                R"("program":{"library":"DBGLIB","name":"ORDERS","kind":"PGM"}}})"));
    // A refused launch is an ordinary answer: it takes the next number, and the session still
    // accepts the disconnect that follows.
    EXPECT_EQ(launched.at("seq"), 2);
    EXPECT_EQ(launched.at("success"), false);
    EXPECT_EQ(launched.at("message"), "Native debugger startup could not be admitted");
    // A plain disconnect goes ahead of everything and ends the session.
    f.pair.send(frame(request(3, "disconnect")));
    const auto receipt = client_read_message(f.pair.peer);
    EXPECT_EQ(receipt.at("request_seq"), 3);
    // Kept to be compared with the final report, which must carry the same id as the receipt the
    // client was given.
    const auto cleanup_id = receipt.at("body").at("zezuz").at("cleanupId");
    EXPECT_EQ(client_read_message(f.pair.peer).at("event"), "terminated");
    // The client has the terminated event but is still connected, so the entry is in cleaning and
    // not yet final. Closing the peer is what lets the forwarding finish.
    EXPECT_EQ(f.registry->entry(f.id)->phase, "cleaning");
    f.pair.close_peer();
    EXPECT_EQ(f.result(), "ok");
    const auto report = f.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("cleanupId"), cleanup_id);
    EXPECT_EQ(report->at("trigger"), "disconnect");
    EXPECT_EQ(report->at("status"), "complete");
}

TEST(DebugPipeSession, BadInputIsAnsweredOrEndsTheForwarding) {
    struct Case {
        const char* what;
        std::string bytes;
        // "answer:<message>" (the session goes on) or the forwarding's end.
        std::string expected;
        // False where the case itself is the initialize request, which has to be the first one and
        // uses seq 1.
        bool initialize_first = true;
    };
    // The argument string alone holds 1,048,576 letters, which is 1 MiB, so its quotes and the
    // message around it push the body over the limit. The JSON is valid, which leaves size as the
    // one reason to refuse it.
    const std::string big_valid = request(2, "threads", "\"" + std::string(1048576, 'a') + "\"");
    // Initialize has used seq 1, so the requests here carry 2 unless the number is what is being
    // tested. The 16 MiB frame is followed by a single body byte, so its refusal has to come from
    // the header alone. With a Content-Length of 10, the first ten bytes are taken as the whole
    // body and are not complete JSON.
    const Case cases[] = {
        {"a value 64 levels below the top", frame(request(2, "threads", nested(63, "1"))),
         "answer:This debugger operation is not supported by the current session profile"},
        {"a value 65 levels below", frame(request(2, "threads", nested(64, "1"))), "invalid:Invalid DAP message"},
        {"128 containers nested", frame(request(2, "threads", nested(127, ""))), "invalid:Invalid DAP message"},
        {"a body over the pipe's 1 MiB", frame(big_valid), "invalid:DAP body exceeds the limit"},
        {"a frame announcing 16 MiB", "Content-Length: 16777216\r\n\r\n{", "invalid:DAP body exceeds the limit"},
        {"a seq above int32", frame(R"({"seq":2147483648,"type":"request","command":"threads"})"),
         "invalid:Invalid DAP message"},
        {"a seq that does not increase", frame(request(1, "threads")),
         "invalid:DAP input sequence or Stop state is invalid"},
        {"a reverse response", frame(R"({"seq":2,"type":"response","command":"runInTerminal","request_seq":1,"success":true})"),
         "invalid:DAP input was not accepted"},
        {"an event from the client", frame(R"({"seq":2,"type":"event","event":"stopped"})"),
         "invalid:Invalid DAP message"},
        {"a Content-Length shorter than the body", "Content-Length: 10\r\n\r\n" + request(2, "threads"),
         "invalid:Invalid DAP message"},
        {"a Content-Length longer than what follows, then the client leaves",
         "Content-Length: 100\r\n\r\n" + request(2, "threads"), "eof:early eof"},
        {"a malformed capability", frame(request(1, "initialize", R"({"adapterID":"zid","supportsInvalidatedEvent":"1"})")),
         "answer:Invalid DAP initialize arguments", false},
    };
    for (const auto& c : cases) {
        // A new session for each case, because most of these inputs end the forwarding.
        RealForwarding f;
        if (c.initialize_first) {
            ASSERT_EQ(f.exchange(request(1, "initialize", R"({"adapterID":"zid"})")).at("success"), true);
        }
        // The prefix "answer:" is 7 characters long, and substr(7) leaves the message expected in
        // the response.
        if (c.expected.starts_with("answer:")) {
            f.pair.send(c.bytes);
            const auto answer = client_read_message(f.pair.peer);
            EXPECT_EQ(answer.at("success"), false) << c.what;
            EXPECT_EQ(answer.at("message").as_string(), c.expected.substr(7)) << c.what;
            // The session goes on.
            f.pair.send(frame(request(20, "disconnect")));
            // Seq 20 comes after 1 or 2, so numbers have to rise but may leave gaps.
            EXPECT_EQ(client_read_message(f.pair.peer).at("request_seq"), 20) << c.what;
            EXPECT_EQ(client_read_message(f.pair.peer).at("event"), "terminated") << c.what;
            f.pair.close_peer();
            EXPECT_EQ(f.result(), "ok") << c.what;
            continue;
        }
        // From a thread of its own: the mount may stop reading in the middle.
        std::thread sender([&] {
            f.pair.send_quietly(c.bytes);
            // Closes just the sending direction: the mount reads an end of file in the middle of
            // the announced 100 bytes, while its own writes can still arrive.
            if (c.expected == "eof:early eof") ::shutdown(f.pair.peer, SHUT_WR);
        });
        EXPECT_EQ(f.result(), c.expected) << c.what;
        // The forwarding may have ended with much of a large body unread, and the sender would
        // then stay blocked in its write. Closing the mount's end releases it, so this has to come
        // before the join.
        f.pair.pipe->close();
        sender.join();
        // The session learns that its output closed and reports.
        const auto report = f.report();
        ASSERT_TRUE(report) << c.what;
        // No disconnect was sent in these cases, so the session names the closed output as the
        // cause of its cleanup.
        EXPECT_EQ(report->at("trigger"), "outputClosed") << c.what;
    }
}

// Shows that a frame once begun must be completed within 5 seconds, even before initialize.
TEST(DebugPipeSession, AFrameLeftUnfinishedTimesOut) {
    RealForwarding f;
    f.pair.send("Content-Length: 100\r\n\r\n{\"seq\":");
    // The clock moves only by hand. If it were advanced before the forwarding had set its timer,
    // the 5 seconds would be gone and the timer would never fire.
    wait_until([&] { return f.clock.sleepers() > 0; });
    f.clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(f.result(), "timeout:Incomplete DAP frame timed out");
}

}  // namespace
}  // namespace real_session_test
