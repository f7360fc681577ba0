#include "mount/tests/debug_pipe/fake_session.hpp"
#include "mount/tests/debug_pipe/pair.hpp"

#include "base/async/answer_due.hpp"
#include "base/json/reader.hpp"

#include <boost/json/serialize.hpp>

#include <cstring>
#include <thread>

namespace dp = voduzo::debug_pipe;
namespace framing = voduzo::debug_pipe::framing;
using namespace debug_pipe_test;

namespace {

// A forwarding over a socket pair with a fake session, run on its own runtime.
struct Forwarding {
    explicit Forwarding(FakeOptions options = {}, bool small_send_buffer = false,
                        base::async::Runtime::Options runtime = {.worker_threads = 2})
        : rt(runtime), pair(rt, small_send_buffer), session(std::make_shared<FakeSession>(std::move(options))) {
        auto [stop, watching] = base::async::watch<bool>(false);
        mount_stop = std::move(stop);
        registry = std::make_shared<dp::registry::DebugRegistry>(clock);
        id = *registry->register_session();
        auto env = std::make_shared<dp::DebugEnvironment>();
        env->clock = &clock;
        environment = env;
        auto started = session->start({});
        dp::ForwardInput in{.reader = pair.reader,
                            .pipe = pair.pipe,
                            .debug_session_id = id,
                            .greeting = greeting,
                            .native_execution_allowed = true,
                            .input = started.input,
                            .output = std::move(started.output),
                            .mount_stop = watching,
                            .registry = registry};
        task.emplace(rt.spawn(dp::forward_session(std::move(in), environment)));
        ready = client_read_message(pair.peer);
        // The announcement's write deadline is gone before a test counts sleepers.
        wait_until([this] { return clock.sleepers() == 0; });
    }
    std::string result() {
        auto joined = rt.block_on(task->join());
        if (!joined) return "join:" + joined.error().display();
        if (*joined) return "ok";
        return describe(joined->error());
    }

    base::async::Runtime rt;
    base::async::ManualClock clock;
    Pair pair;
    std::shared_ptr<FakeSession> session;
    dp::DebugGreeting greeting = dp::announce(0x1A2B, std::string(32, 'D'), 99);
    base::async::WatchSender<bool> mount_stop;
    dp::registry::SharedRegistry registry;
    std::string id;
    dp::SharedDebugEnvironment environment;
    std::optional<base::async::JoinHandle<base::Result<void>>> task;
    json::object ready;
};


}  // namespace

TEST(DebugForwarding, TheNormalCourse) {
    Forwarding f;
    // debugReady, with sorted keys, first of all.
    const std::string expected_ready =
        R"({"debug":{"apiVersion":1,"instanceId":"DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD","maxMessageBytes":4194304,"nativeExecution":true,)"
        R"("pipe":"\\\\.\\pipe\\VODUZO.Debug.00001A2B.DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD","processId":99,"version":1,"zizirUr":"00001A2B"},)"
        R"("session":{"debugSessionId":")" + f.id + R"(","nativeExecutionAllowed":true,)"
        R"("statusPipe":"\\\\.\\pipe\\VODUZO.DebugStatus.00001A2B.DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD","statusVersion":1},"type":"debugReady"})";
    EXPECT_EQ(json::serialize(f.ready), expected_ready);
    EXPECT_EQ(dp::debug_ready_message(f.greeting, f.id, true), expected_ready);

    // Client to session, gaps in the numbers allowed.
    f.pair.send(frame(request(1, "initialize")) + frame(request(5, "launch")) + frame(request(9, "threads")));
    wait_until([&] { return f.session->delivered().size() == 3; });
    EXPECT_EQ(f.session->delivered()[2].at("command"), "threads");
    // Session to client.
    f.session->emit(json::object{{"type", "event"}, {"event", "stopped"}});
    EXPECT_EQ(client_read_message(f.pair.peer).at("event"), "stopped");
    // The Stop: answered, the receipt marked cleaning before the answer is written.
    f.pair.send(frame(request(10, "disconnect", R"({"restart":false})")));
    auto answer = client_read_message(f.pair.peer);
    EXPECT_EQ(answer.at("command"), "disconnect");
    EXPECT_EQ(f.registry->entry(f.id)->phase, "cleaning");
    ASSERT_EQ(f.session->stops().size(), 1u);
    // The session ended; the client closes within the wait.
    f.pair.close_peer();
    EXPECT_EQ(f.result(), "ok");
    EXPECT_TRUE(f.session->output_closed());
}

// A `stopped` event marks the editor's next request due (its threads and
// stack requests), whether the session writes it itself or the output loop
// does; the next frame from the client settles the mark; other messages set
// none.
TEST(DebugForwarding, AStoppedEventMarksTheClientsNextRequestDue) {
    struct Case {
        const char* what;
        const char* event;
        bool direct;
        unsigned due;
    };
    const Case cases[] = {
        {"stopped, by the output loop", "stopped", false, 1},
        {"stopped, written by the session", "stopped", true, 1},
        {"another event", "output", false, 0},
    };
    for (const auto& c : cases) {
        Forwarding f;
        const auto& due = boost::asio::use_service<base::async::detail::DueAnswers>(f.rt.context()).counts->set;
        json::object event{{"type", "event"}, {"event", c.event}};
        if (c.direct) {
            wait_until([&] { return f.session->has_direct_output(); });
            EXPECT_TRUE(f.session->emit_direct(event)) << c.what;
        } else {
            f.session->emit(event);
        }
        EXPECT_EQ(client_read_message(f.pair.peer).at("event"), c.event) << c.what;
        EXPECT_EQ(due.load(), c.due) << c.what;
        f.pair.send(frame(request(1, "threads")));
        wait_until([&] { return f.session->delivered().size() == 1; });
        EXPECT_EQ(due.load(), 0u) << c.what;
        f.pair.close_peer();
        EXPECT_EQ(f.result(), "ok") << c.what;
    }
}

TEST(DebugForwarding, InputRules) {
    struct Case {
        std::string name;
        std::vector<std::string> messages;
        std::string expected;
        std::size_t delivered;
    };
    const std::vector<Case> cases = {
        {"sequence zero", {request(0, "threads")}, "invalid:Invalid DAP message", 0},
        {"not a message", {R"({"seq":1,"type":"nonsense","command":"x"})"}, "invalid:Invalid DAP message", 0},
        {"not JSON", {"{"}, "invalid:Invalid DAP message", 0},
        {"repeated number",
         {request(3, "threads"), request(3, "threads")},
         "invalid:DAP input sequence or Stop state is invalid",
         1},
        {"falling number",
         {request(3, "threads"), request(2, "threads")},
         "invalid:DAP input sequence or Stop state is invalid",
         1},
        {"suspending disconnect is no Stop",
         {request(1, "disconnect", R"({"suspendDebuggee":true})")},
         "eof-ok",
         1},
        {"arguments not an object", {request(1, "disconnect", "[]")}, "eof-ok", 1},
        {"a header error", {"X: 1"}, "invalid:Unsupported DAP header", 0},
    };
    for (const auto& c : cases) {
        Forwarding f;
        std::string bytes;
        for (const auto& m : c.messages) bytes += m.starts_with("X:") ? m + "\r\n\r\n" : frame(m);
        f.pair.send(bytes);
        if (c.expected == "eof-ok") {
            wait_until([&] { return f.session->delivered().size() == c.delivered; });
            ::shutdown(f.pair.peer, SHUT_WR);
            EXPECT_EQ(f.result(), "ok") << c.name;
        } else {
            EXPECT_EQ(f.result(), c.expected) << c.name;
        }
        EXPECT_EQ(f.session->delivered().size(), c.delivered) << c.name;
        EXPECT_TRUE(f.session->output_closed()) << c.name;
    }
}

TEST(DebugForwarding, NothingIsTakenAfterTheStop) {
    // The session holds every offered message, so some wait behind the Stop;
    // they are never delivered, and a message after the Stop ends the task.
    FakeOptions options;
    options.hold_input = true;
    options.answer_stop = false;
    Forwarding f(options);
    f.pair.send(frame(request(1, "a")) + frame(request(2, "b")));
    wait_until([&] { return f.session->offered() == 1; });
    f.pair.send(frame(request(3, "disconnect")));
    // The held offer ends with the stop; releasing the session afterwards delivers nothing.
    wait_until([&] { return f.session->stopped_offers() == 1; });
    f.session->release_held();
    f.pair.send(frame(request(40, "threads")));
    EXPECT_EQ(f.result(), "invalid:DAP input sequence or Stop state is invalid");
    EXPECT_TRUE(f.session->delivered().empty());
}

TEST(DebugForwarding, AMessageIsHandedOverAtOnceOnlyWhenNothingWaitsBeforeIt) {
    FakeOptions options;
    options.hold_input = true;
    options.answer_stop = false;
    Forwarding f(options);
    // Room at once: taken without an offer.
    f.session->give_room(1);
    f.pair.send(frame(request(1, "first")));
    wait_until([&] { return f.session->delivered().size() == 1; });
    EXPECT_EQ(f.session->offered(), 0);
    // No room: offered, and held.
    f.pair.send(frame(request(2, "second")));
    wait_until([&] { return f.session->offered() == 1; });
    // Room again, but the held message comes first: the next one waits
    // behind it (read before the Stop, which ends the held offer).
    f.session->give_room(1);
    f.pair.send(frame(request(3, "third")) + frame(request(4, "disconnect")));
    wait_until([&] { return f.session->stops().size() == 1; });
    wait_until([&] { return f.session->stopped_offers() == 1; });
    const auto delivered = f.session->delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].at("command"), "first");
    f.pair.send(frame(request(40, "threads")));
    EXPECT_EQ(f.result(), "invalid:DAP input sequence or Stop state is invalid");
}

TEST(DebugForwarding, PendingBudgets) {
    auto sized = [](int seq, std::size_t size) {
        std::string head = R"({"seq":)" + std::to_string(seq) + R"(,"type":"request","command":"x","arguments":{"p":")";
        const std::string tail = "\"}}";
        return head + std::string(size - head.size() - tail.size(), 'p') + tail;
    };
    {
        // One message held by the session, 32 waiting: the next is one too many.
        FakeOptions options;
        options.hold_input = true;
        Forwarding f(options);
        f.pair.send(frame(request(1, "held")));
        wait_until([&] { return f.session->offered() == 1; });
        std::string bytes;
        for (int i = 0; i < 33; ++i) bytes += frame(request(2 + i, "queued"));
        f.pair.send(bytes);
        EXPECT_EQ(f.result(), "invalid:DAP pending input message budget exceeded");
    }
    {
        // 4 MiB of bodies read but not accepted (the held one included); one byte more is refused.
        FakeOptions options;
        options.hold_input = true;
        Forwarding f(options);
        f.pair.send(frame(sized(1, dp::kMaxInboundBody)));
        wait_until([&] { return f.session->offered() == 1; });
        std::thread writer([&] {
            f.pair.send_quietly(frame(sized(2, dp::kMaxInboundBody)) + frame(sized(3, dp::kMaxInboundBody)) +
                        frame(sized(4, dp::kMaxInboundBody)) + frame(sized(5, 64)));
        });
        EXPECT_EQ(f.result(), "invalid:DAP pending input byte budget exceeded");
        f.pair.pipe->close();  // a writer still sending is released
        writer.join();
    }
    {
        // A body of exactly 1 MiB is read; one byte more is refused by the reader.
        Forwarding f;
        f.pair.send(frame(sized(1, dp::kMaxInboundBody)));
        wait_until([&] { return f.session->delivered().size() == 1; });
        std::thread writer([&] { f.pair.send_quietly(frame(sized(2, dp::kMaxInboundBody + 1))); });
        EXPECT_EQ(f.result(), "invalid:DAP body exceeds the limit");
        f.pair.pipe->close();  // a writer still sending is released
        writer.join();
    }
    {
        FakeOptions options;
        options.refuse_input = true;
        Forwarding f(options);
        f.pair.send(frame(request(1, "threads")));
        EXPECT_EQ(f.result(), "invalid:DAP input was not accepted");
    }
    {
        FakeOptions options;
        options.refuse_stop = true;
        Forwarding f(options);
        f.pair.send(frame(request(1, "disconnect")));
        EXPECT_EQ(f.result(), "invalid:DAP Stop was not accepted");
    }
}

TEST(DebugForwarding, OutputRules) {
    {
        Forwarding f;
        f.session->fail_output();
        EXPECT_EQ(f.result(), "other:DAP output failed");
    }
    {
        // The largest outgoing body is written; one byte more ends the task.
        Forwarding f;
        auto event = [](std::size_t size) {
            json::object body{{"type", "event"}, {"event", "output"}, {"seq", 1}, {"body", ""}};
            const std::size_t base = json::serialize(body).size();
            body["body"] = std::string(size - base, 'o');
            return body;
        };
        f.session->emit(event(framing::kWriteBodyLimit));
        auto first = client_read_frame(f.pair.peer);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->size(), framing::kWriteBodyLimit);
        f.session->emit(event(framing::kWriteBodyLimit + 1));
        EXPECT_EQ(f.result(), "invalid:Outgoing DAP body exceeds the limit");
    }
    {
        // A successful disconnect answer marks the receipt even if its write fails.
        // The client stops reading (its end stays open, so no end of input races the write).
        Forwarding f({}, true);
        ::shutdown(f.pair.peer, SHUT_RD);
        f.session->emit(json::object{{"type", "response"}, {"command", "disconnect"}, {"request_seq", 1}, {"success", true}});
        const auto result = f.result();
        EXPECT_NE(result, "ok");
        EXPECT_EQ(f.registry->entry(f.id)->phase, "cleaning");
    }
}

TEST(DebugForwarding, EndsAndStops) {
    {
        // The session ended cleanly and the client keeps the pipe open.
        Forwarding f;
        f.session->end_output();
        wait_until([&] { return f.clock.sleepers() > 0; });
        f.clock.advance(std::chrono::seconds(5));
        EXPECT_EQ(f.result(), "timeout:Debug client did not close");
    }
    {
        // The client leaves in the middle of a session.
        Forwarding f;
        f.pair.close_peer();
        EXPECT_EQ(f.result(), "ok");
        EXPECT_TRUE(f.session->output_closed());
    }
    {
        Forwarding f;
        f.mount_stop.send(true);
        EXPECT_EQ(f.result(), "interrupted:Mount stopped");
    }
    {
        // During the closing wait as well; a message then still ends the task.
        Forwarding f;
        f.session->end_output();
        wait_until([&] { return f.clock.sleepers() > 0; });
        f.mount_stop.send(true);
        EXPECT_EQ(f.result(), "interrupted:Mount stopped");
    }
    {
        // A client that reads nothing: the first frame not taken within 5 s.
        Forwarding f({}, true);
        f.session->emit(json::object{{"type", "event"}, {"event", "output"}, {"body", std::string(2 << 20, 'o')}});
        wait_until([&] { return f.clock.sleepers() > 0; });
        f.clock.advance(std::chrono::seconds(5));
        EXPECT_EQ(f.result(), "timeout:DAP write timed out");
    }
}

TEST(DebugForwarding, AFrameTheSessionBeganIsFinishedBeforeAnythingMore) {
    // The pipe's small send buffer takes only the start of a 40 KiB event
    // that the session writes itself; the rest follows from the writer's own
    // task while the client reads. Messages made meanwhile go through the
    // output loop, which writes nothing before that rest.
    const auto event = [](std::string_view name, std::size_t size) {
        return json::object{{"type", "event"}, {"event", name}, {"body", std::string(size, 'o')}};
    };
    Forwarding f({}, true);
    wait_until([&] { return f.session->has_direct_output(); });
    EXPECT_TRUE(f.session->emit_direct(event("first", 40 << 10)));
    EXPECT_FALSE(f.session->emit_direct(event("second", 16))) << "the writer takes nothing while a rest waits";
    f.session->emit(event("third", 16));
    for (const auto* name : {"first", "second", "third"}) {
        const auto message = client_read_message(f.pair.peer);
        ASSERT_TRUE(message.contains("event")) << name;
        EXPECT_EQ(message.at("event"), name);
    }
    // All written: the session writes the next one itself again.
    wait_until([&] { return f.session->unwritten() == 0; });
    EXPECT_TRUE(f.session->emit_direct(event("fourth", 16)));
    EXPECT_EQ(client_read_message(f.pair.peer).at("event"), "fourth");
    f.pair.close_peer();
    EXPECT_EQ(f.result(), "ok");
}

TEST(DebugForwarding, ARestTheClientDoesNotTakeEndsTheForwardingAfterFiveSeconds) {
    Forwarding f({}, true);
    wait_until([&] { return f.session->has_direct_output(); });
    EXPECT_TRUE(f.session->emit_direct(
        json::object{{"type", "event"}, {"event", "output"}, {"body", std::string(40 << 10, 'o')}}));
    wait_until([&] { return f.clock.sleepers() > 0; });
    f.clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(f.result(), "timeout:DAP write timed out");
}

// A step's answer (its response and `continued` event) waits for the stop
// that follows it within the host's turn, so that the client is woken once
// for all three, on a runtime whose thread looks before it sleeps: it is not
// readable while the runtime still has work, and the three arrive in their
// order. Other answers, and any answer on a runtime without that idle
// moment, leave at once.
TEST(DebugForwarding, AStepsAnswerWaitsForItsStopWhileTheRuntimeHasWork) {
    const auto response = [](const char* command) {
        return json::object{{"type", "response"}, {"request_seq", 4}, {"success", true}, {"command", command}};
    };
    const json::object continued{{"type", "event"}, {"event", "continued"}, {"body", json::object{{"threadId", 1}}}};
    const json::object stopped{{"type", "event"}, {"event", "stopped"}, {"body", json::object{{"reason", "step"}}}};
    const auto readable = [](int fd) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        return ::poll(&p, 1, 0) > 0;
    };
    const base::async::Runtime::Options looking{.worker_threads = 1, .idle_spin = std::chrono::microseconds(50)};
    const base::async::Runtime::Options two_threads{.worker_threads = 2};
    struct Case {
        const char* what;
        const char* command;
        bool looks;
        bool held;
    };
    const Case cases[] = {
        {"next, on a runtime that looks before it sleeps", "next", true, true},
        {"stepIn", "stepIn", true, true},
        {"stepOut", "stepOut", true, true},
        {"continue, whose stop may come long after", "continue", true, false},
        {"next, on a runtime of two threads", "next", false, false},
    };
    for (const auto& c : cases) {
        Forwarding f({}, false, c.looks ? looking : two_threads);
        wait_until([&] { return f.session->has_direct_output(); });
        bool taken = false;
        bool before_stop = false;
        f.rt.block_on([&]() -> base::async::Awaitable<void> {
            taken = f.session->emit_direct(std::vector<json::object>{response(c.command), continued});
            before_stop = readable(f.pair.peer);
            EXPECT_TRUE(f.session->emit_direct(stopped)) << c.what;
            co_return;
        }());
        EXPECT_TRUE(taken) << c.what;
        EXPECT_EQ(before_stop, !c.held) << c.what;
        EXPECT_EQ(client_read_message(f.pair.peer).at("command"), c.command) << c.what;
        EXPECT_EQ(client_read_message(f.pair.peer).at("event"), "continued") << c.what;
        EXPECT_EQ(client_read_message(f.pair.peer).at("event"), "stopped") << c.what;
        f.pair.close_peer();
        EXPECT_EQ(f.result(), "ok") << c.what;
    }
}

// A held step's answer with no stop after it leaves once the runtime has
// nothing more to run; one followed by a message the output loop writes
// goes before that message.
TEST(DebugForwarding, AHeldStepsAnswerLeavesWhenTheRuntimeIdlesAndBeforeAnythingLater) {
    const base::async::Runtime::Options looking{.worker_threads = 1, .idle_spin = std::chrono::microseconds(50)};
    const std::vector<json::object> answer{
        json::object{{"type", "response"}, {"request_seq", 4}, {"success", true}, {"command", "next"}},
        json::object{{"type", "event"}, {"event", "continued"}, {"body", json::object{{"threadId", 1}}}}};
    for (const bool later : {false, true}) {
        Forwarding f({}, false, looking);
        wait_until([&] { return f.session->has_direct_output(); });
        f.rt.block_on([&]() -> base::async::Awaitable<void> {
            EXPECT_TRUE(f.session->emit_direct(answer));
            if (later) f.session->emit(json::object{{"type", "event"}, {"event", "output"}});
            co_return;
        }());
        EXPECT_EQ(client_read_message(f.pair.peer).at("command"), "next") << later;
        EXPECT_EQ(client_read_message(f.pair.peer).at("event"), "continued") << later;
        if (later) {
            EXPECT_EQ(client_read_message(f.pair.peer).at("event"), "output");
        }
        // Written: the session writes the next one itself again.
        wait_until([&] { return f.session->unwritten() == 0; });
        EXPECT_TRUE(f.session->emit_direct(json::object{{"type", "event"}, {"event", "terminated"}})) << later;
        EXPECT_EQ(client_read_message(f.pair.peer).at("event"), "terminated") << later;
        f.pair.close_peer();
        EXPECT_EQ(f.result(), "ok") << later;
    }
}

// A written message the session hands over alone (a page's answer, a stop)
// leaves from its own text after its header, without being copied into the
// frame: the client reads the bytes the general path writes for the same
// message, whole or, through a small send buffer, with its rest finished by
// the writer's task (the next direct write refused until then); a `stopped`
// event still marks the next request due, and a step's answer written alone
// is still held for its stop.
TEST(DebugForwarding, AWrittenMessageAloneLeavesFromItsOwnText) {
    namespace message = zoredidaruv::debugger::dap::message;
    const auto page = [](std::size_t rows) {
        std::string body = R"({"variables":[)";
        for (std::size_t i = 0; i < rows; ++i) {
            if (i) body += ',';
            body += R"({"name":"[)" + std::to_string(i) + R"(]","value":"0","variablesReference":0})";
        }
        body += "]}";
        return *message::written_success_response(7, "variables", body.size(), [&](char* at) {
            std::memcpy(at, body.data(), body.size());
            return std::optional<std::size_t>(body.size());
        });
    };
    const auto stopped = [] {
        message::WrittenMessageWriter out(message::MessageKind::Event, "stopped", false);
        out.raw(R"({"body":{"reason":"step","threadId":1},"event":"stopped","seq":)").seq_here().raw(
            R"(,"type":"event"})");
        return *std::move(out).finish();
    };
    const auto step = [] {
        message::WrittenMessageWriter out(message::MessageKind::Response, "next", true);
        out.raw(R"({"command":"next","request_seq":4,"seq":)").seq_here().raw(R"(,"success":true,"type":"response"})");
        return *std::move(out).finish();
    };
    const auto readable = [](int fd) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        return ::poll(&p, 1, 0) > 0;
    };
    const base::async::Runtime::Options looking{.worker_threads = 1, .idle_spin = std::chrono::microseconds(50)};
    struct Case {
        const char* what;
        json::object carrier;
        bool small_send_buffer;
        bool looks;
        unsigned due;
        bool held;
    };
    const Case cases[] = {
        {"a page of 4 rows", page(4), false, false, 0, false},
        {"a page of 256 rows", page(256), false, false, 0, false},
        {"a page of 1,000 rows through a small send buffer", page(1000), true, false, 0, false},
        {"a stopped event", stopped(), false, false, 1, false},
        {"a step's response, on a runtime that looks before it sleeps", step(), false, true, 0, true},
    };
    for (const auto& c : cases) {
        Forwarding f({}, c.small_send_buffer, c.looks ? looking : base::async::Runtime::Options{.worker_threads = 2});
        const auto& due = boost::asio::use_service<base::async::detail::DueAnswers>(f.rt.context()).counts->set;
        wait_until([&] { return f.session->has_direct_output(); });
        std::string expected;
        bool taken = false;
        bool before_idle = false;
        bool after_taken = false;
        f.rt.block_on([&]() -> base::async::Awaitable<void> {
            taken = f.session->emit_direct_written(c.carrier, expected);
            before_idle = readable(f.pair.peer);
            if (c.small_send_buffer) {
                std::string later;
                after_taken = f.session->emit_direct_written(c.carrier, later);
            }
            co_return;
        }());
        EXPECT_TRUE(taken) << c.what;
        if (!c.small_send_buffer) {
            EXPECT_EQ(before_idle, !c.held) << c.what;
        }
        EXPECT_FALSE(after_taken) << c.what << ": the writer takes nothing while a rest waits";
        EXPECT_EQ(due.load(), c.due) << c.what;
        const auto body = client_read_frame(f.pair.peer);
        ASSERT_TRUE(body) << c.what;
        EXPECT_EQ(*body, expected) << c.what;
        if (c.small_send_buffer) {
            // The one refused went through the output loop, numbered after it.
            const auto next = client_read_message(f.pair.peer);
            EXPECT_EQ(next.at("command"), "variables") << c.what;
            wait_until([&] { return f.session->unwritten() == 0; });
        }
        f.pair.close_peer();
        EXPECT_EQ(f.result(), "ok") << c.what;
    }
}
