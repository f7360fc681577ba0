// Locals requests and their timers against host-sim on the manual clock: a
// read the host never answers is given up after its 15 seconds while the
// session goes on; behind a long breakpoint update eight requests wait, a
// ninth is refused at once, and the eight are answered as expired 15
// seconds after they came while the update goes on; requests that wait
// behind a short update are served by one read once it is answered, or
// answered as superseded when execution control comes first.
#include "zoredidaruv/tests/runtime/session_host.hpp"

namespace locals_queue_host_test {
namespace {

using namespace runtime_host;
using hostsim::testing::Fault;

json::object queue_model() {
    static const char* text = R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger Locals queue tests"}],
  "programs": [
    {"library": "DBGLIB", "name": "QUEUE", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "QUEUE",
       "pcml": "<pcml version=\"6.0\"><program name=\"QUEUE\" path=\"/QSYS.LIB/DBGLIB.LIB/QUEUE.PGM\"></program></pcml>",
       "views": [{"id": "QUEUE.SRC", "kind": "SOURCE", "main": true,
                  "lines": ["qty = 7;", "qty += 1;", "qty += 1;", "return;"]}],
       "procedures": [{"name": "QUEUE", "view": 0,
         "variables": [{"name": "QTY", "type": "INT4", "value": "7"}],
         "statements": [{"line": 1}, {"line": 2, "assign": "QTY", "add": 1}, {"line": 3, "assign": "QTY", "add": 1},
                        {"line": 4, "return": true}]}]}]}
  ]
})JSON";
    return json::parse(text).as_object();
}

struct Stop {
    std::int64_t thread = 0;
    std::int64_t source = 0;
    std::int64_t locals = 0;
};

Stop stop_at_entry(NativeSession& s) {
    Stop stop;
    EXPECT_TRUE(s.launch("QUEUE"));
    s.until_event("initialized");
    EXPECT_TRUE(s.request_answer("configurationDone").at("success").as_bool());
    stop.thread = s.event("stopped").at("body").at("threadId").to_number<std::int64_t>();
    auto trace = s.request_answer("stackTrace", {{"threadId", stop.thread}});
    const auto& frame = trace.at("body").at("stackFrames").at(0);
    stop.source = frame.at("source").at("sourceReference").to_number<std::int64_t>();
    auto scopes = s.request_answer("scopes", {{"frameId", frame.at("id")}});
    stop.locals = scopes.at("body").at("scopes").at(0).at("variablesReference").to_number<std::int64_t>();
    return stop;
}

void await_frames(NativeSession& s, std::uint32_t kind, std::uint64_t count) {
    for (int i = 0; i < 5000 && s.frames(kind) < count; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(s.frames(kind), count) << kind;
}

// Moves host-sim's own clock once a held event waits on it.
void release_held_events(NativeSession& s, std::int64_t ms) {
    for (int i = 0; i < 5000; ++i) {
        auto sleepers = s.host->sim->control({{"clockSleepers", true}});
        if (sleepers && sleepers->at("sleepers").to_number<std::int64_t>() > 0) break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(s.host->sim->control({{"advanceClock", ms}}));
}

std::map<std::int32_t, json::object> responses(const std::vector<json::object>& messages) {
    std::map<std::int32_t, json::object> by_seq;
    for (const auto& m : messages)
        if (m.at("type") == "response") by_seq.emplace(m.at("request_seq").to_number<std::int32_t>(), m);
    return by_seq;
}

std::string message_of(const json::object& response) {
    const auto* message = response.if_contains("message");
    return message ? std::string(message->as_string()) : std::string();
}

// The locals of the next stop: read, or refused while the given-up read may still be answered.
json::object next_stop_locals(NativeSession& s, const Stop& stop) {
    EXPECT_TRUE(s.request_answer("next", {{"threadId", stop.thread}}).at("success").as_bool());
    s.until_event("stopped");
    auto trace = s.request_answer("stackTrace", {{"threadId", stop.thread}});
    auto scopes = s.request_answer("scopes", {{"frameId", trace.at("body").at("stackFrames").at(0).at("id")}});
    return s.request_answer("variables",
                            {{"variablesReference", scopes.at("body").at("scopes").at(0).at("variablesReference")}});
}

TEST(LocalsQueueAgainstHostSim, AnUnansweredReadIsGivenUpAtItsDeadlineAndTheSessionGoesOn) {
    auto shared = std::make_shared<HostRuntime>(queue_model());
    ASSERT_TRUE(shared->host);
    struct Case {
        const char* what;
        Fault fault;
        // Whether the next stop's Locals are read: only once the late receipt came.
        bool read_at_next_stop;
    };
    const Case cases[] = {
        {"a receipt that never comes",
         {.name = "silence", .server = "debughub", .request = "1508", .once = true},
         false},
        {"a receipt 20 s late",
         {.name = "late-event", .server = "debughub", .request = "1508", .once = true, .value = 20000},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NativeSession s(shared);
        const auto stop = stop_at_entry(s);
        ASSERT_TRUE(s.host->sim->set_fault(c.fault));
        const json::object locals{{"variablesReference", stop.locals}};
        const auto reads = s.frames(511);
        const auto first = s.send("variables", locals);
        await_frames(s, 511, reads + 1);
        // The same frame's Locals asked again while the read is out: refused, never sent twice.
        auto again = s.request_answer("variables", locals);
        EXPECT_FALSE(again.at("success").as_bool()) << text(again);
        for (int second = 0; second < 16; ++second) s.tick();
        auto late = s.answer(first);
        ASSERT_FALSE(late.empty());
        EXPECT_FALSE(late.back().at("success").as_bool()) << text(late.back());
        EXPECT_EQ(message_of(late.back()), "Local variables could not be read at this stop.");
        if (c.read_at_next_stop) release_held_events(s, 20000);
        // Locals stay closed for this stop.
        auto closed = s.request_answer("variables", locals);
        EXPECT_FALSE(closed.at("success").as_bool()) << text(closed);
        EXPECT_EQ(s.frames(511), reads + 1) << "nothing read twice";
        auto fresh = next_stop_locals(s, stop);
        if (c.read_at_next_stop) {
            ASSERT_TRUE(fresh.at("success").as_bool()) << text(fresh);
            EXPECT_EQ(fresh.at("body").at("variables").at(0).at("value"), "7");
            EXPECT_EQ(s.frames(511), reads + 2);
        } else {
            EXPECT_FALSE(fresh.at("success").as_bool()) << text(fresh);
            EXPECT_EQ(s.frames(511), reads + 1) << "no second Locals read while the first may still be answered";
            // Control goes on.
            EXPECT_TRUE(s.request_answer("next", {{"threadId", stop.thread}}).at("success").as_bool());
            EXPECT_FALSE(s.until_event("stopped").empty());
        }
    }
}

TEST(LocalsQueueAgainstHostSim, EightWaitBehindALongBreakpointUpdateAndExpireFifteenSecondsAfterTheyCame) {
    NativeSession s(std::make_shared<HostRuntime>(queue_model()));
    ASSERT_TRUE(s.host);
    const auto stop = stop_at_entry(s);
    // Every breakpoint receipt waits 12 s of the host's clock.
    ASSERT_TRUE(
        s.host->sim->set_fault({.name = "late-event", .server = "debughub", .request = "1505", .value = 12000}));
    const auto writes = s.frames(506);
    const auto update =
        s.send("setBreakpoints", {{"source", json::object{{"sourceReference", stop.source}}},
                                  {"breakpoints", json::array{json::object{{"line", 2}}, json::object{{"line", 3}}}}});
    await_frames(s, 506, writes + 1);
    s.tick();
    const auto reads = s.frames(511);
    const json::object locals{{"variablesReference", stop.locals}};
    std::vector<std::int32_t> waiting;
    // Each request is taken before the next is sent (the threads answer
    // after it shows it was), as an editor's requests come.
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(s.send("variables", locals));
        EXPECT_TRUE(s.request_answer("threads").at("success").as_bool());
    }
    const auto ninth = s.send("variables", locals);
    auto refused = s.answer(ninth);
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(responses(refused).size(), 1u) << "only the ninth is answered at once";
    EXPECT_FALSE(refused.back().at("success").as_bool());
    EXPECT_EQ(message_of(refused.back()), "The bounded Locals request queue is full.");
    // Eleven seconds on, the first receipt comes and the second write goes
    // out with a deadline of its own.
    for (int second = 0; second < 11; ++second) s.tick();
    release_held_events(s, 12000);
    await_frames(s, 506, writes + 2);
    // Fifteen seconds after they came, the waiting requests are answered as expired, in order.
    for (int second = 0; second < 4; ++second) s.tick();
    auto seen = s.answer(waiting.back());
    const auto answered = responses(seen);
    for (const auto seq : waiting) {
        ASSERT_TRUE(answered.contains(seq)) << seq;
        EXPECT_EQ(message_of(answered.at(seq)), "This Locals request expired before native inspection could start.");
    }
    EXPECT_FALSE(answered.contains(update)) << "the update is still on its way";
    EXPECT_EQ(s.frames(511), reads) << "an expired request reads nothing";
    // The second receipt completes the update, and Locals are read.
    ASSERT_TRUE(s.host->sim->clear_faults());
    release_held_events(s, 12000);
    auto placed = s.answer(update);
    ASSERT_FALSE(placed.empty());
    ASSERT_TRUE(placed.back().at("success").as_bool()) << text(placed.back());
    for (const auto& point : placed.back().at("body").at("breakpoints").as_array())
        EXPECT_TRUE(point.at("verified").as_bool()) << text(point);
    auto read = s.request_answer("variables", locals);
    EXPECT_TRUE(read.at("success").as_bool()) << text(read);
}


// Two Locals requests wait behind a breakpoint update whose receipt comes
// late (within their time): once it comes they are served, by one read of
// the frame (none when its tree was read before), with the host's values.
// A continue sent while they wait supersedes them: each is answered so, and
// the continue runs once the update is done.
TEST(LocalsQueueAgainstHostSim, WaitingRequestsAreServedOnceTheUpdateIsAnsweredOrSupersededByControl) {
    auto shared = std::make_shared<HostRuntime>(queue_model());
    ASSERT_TRUE(shared->host);
    struct Case {
        const char* what;
        bool read_before;  // the frame's tree was read before the update
        bool resume;       // a continue is sent while the requests wait
        std::uint64_t reads;
    };
    const Case cases[] = {
        {"served by one read", false, false, 1},
        {"served from the tree read before", true, false, 0},
        {"superseded by a continue", false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NativeSession s(shared);
        const auto stop = stop_at_entry(s);
        const json::object locals{{"variablesReference", stop.locals}};
        if (c.read_before) {
            ASSERT_TRUE(s.request_answer("variables", locals).at("success").as_bool());
        }
        const auto sleeping = host_sleepers(s);
        ASSERT_TRUE(s.host->sim->set_fault(
            {.name = "late-event", .server = "debughub", .request = "1505", .once = true, .value = 100}));
        const auto writes = s.frames(506);
        const auto reads = s.frames(511);
        const auto update = s.send("setBreakpoints", {{"source", json::object{{"sourceReference", stop.source}}},
                                                      {"breakpoints", json::array{json::object{{"line", 3}}}}});
        await_frames(s, 506, writes + 1);
        // Each request is taken before the next is sent (the threads answer
        // after it shows it was).
        std::vector<std::int32_t> waiting;
        for (int i = 0; i < 2; ++i) {
            waiting.push_back(s.send("variables", locals));
            EXPECT_TRUE(s.request_answer("threads").at("success").as_bool());
        }
        std::int32_t resume = 0;
        if (c.resume) {
            resume = s.send("continue", {{"threadId", stop.thread}});
            EXPECT_TRUE(s.request_answer("threads").at("success").as_bool());
        }
        release_late_answer(s, sleeping, 100);
        auto seen = s.answer(update);
        ASSERT_FALSE(seen.empty());
        EXPECT_TRUE(seen.back().at("success").as_bool()) << text(seen.back());
        if (c.resume) {
            s.answer(resume);
            EXPECT_EQ(s.event("stopped").at("body").at("reason"), "breakpoint");
        } else {
            s.answer(waiting.back());
        }
        const auto answered = responses(s.received);
        for (const auto seq : waiting) {
            ASSERT_TRUE(answered.contains(seq)) << seq;
            const auto& answer = answered.at(seq);
            if (c.resume) {
                EXPECT_FALSE(answer.at("success").as_bool()) << text(answer);
                EXPECT_EQ(message_of(answer), "Locals inspection was superseded by execution control.");
            } else {
                ASSERT_TRUE(answer.at("success").as_bool()) << text(answer);
                const auto& rows = answer.at("body").at("variables").as_array();
                ASSERT_EQ(rows.size(), 1u) << text(answer);
                EXPECT_EQ(rows.at(0).at("value"), "7");
            }
        }
        EXPECT_EQ(s.frames(511) - reads, c.reads);
    }
}

}  // namespace
}  // namespace locals_queue_host_test
