// The runtime against host-sim beyond the plain launch: an attach to a
// running job (its halt, the release, a pause, the last verified thread
// while it runs, the disconnect), an exception stop, a pause of a long run,
// the one configuration release, a control request parked behind a source
// read, stops the host does not confirm, hostile replies in the middle of a
// step, a source read in pages, and a source larger than a view may be,
// refused while the session goes on.

#include "zoredidaruv/tests/runtime/session_host.hpp"

namespace runtime_control_test {
namespace {

using namespace runtime_host;
using hostsim::testing::Fault;

std::int64_t thread_of(const json::object& stopped) { return stopped.at("body").at("threadId").to_number<std::int64_t>(); }

void disconnect(NativeSession& s) {
    owner::record_termination(s.handle->control, "disconnect", s.clock.now() + 30s);
}

TEST(NativeRuntimeHost, AttachReleasesTheJobOncePausesAndLeavesItRunning) {
    NativeSession s;
    ASSERT_TRUE(s.host);
    ASSERT_TRUE(s.attach());
    auto startup = s.until_event("initialized");
    ASSERT_GE(startup.size(), 2u);
    EXPECT_EQ(startup[startup.size() - 2].at("command"), "attach");

    auto done = s.request_answer("configurationDone");
    ASSERT_TRUE(done.at("success").as_bool()) << text(done);
    auto threads = s.request_answer("threads");
    EXPECT_TRUE(threads.at("body").at("threads").as_array().empty()) << "running, no stop seen yet";

    auto paused = s.request_answer("pause", {{"threadId", 1}});
    EXPECT_FALSE(paused.at("success").as_bool()) << "a pause needs the thread of an earlier stop";
    EXPECT_FALSE(paused.at("body").at("error").at("showUser").as_bool()) << text(paused);
    EXPECT_EQ(paused.at("body").at("error").at("variables").at("category"), "Conflict");

    // The debugger leaves; the job runs on.
    disconnect(s);
    auto status = s.await_end();
    ASSERT_TRUE(status);
    auto report = s.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("status"), "complete") << text(*report);
    EXPECT_EQ(s.frames(509), 1u) << "the halt released once";
    EXPECT_EQ(s.frames(502), 1u);
    EXPECT_EQ(s.frames(520), 0u) << "an attached job is never ended";
}

TEST(NativeRuntimeHost, AnExceptionStopsWithItsReasonAndAPauseStopsALongRun) {
    {
        NativeSession s;
        ASSERT_TRUE(s.host);
        const auto thread = s.launch_to_entry("RAISER");
        (void)s.request_answer("continue", {{"threadId", thread}});
        auto stopped = s.event("stopped");
        EXPECT_EQ(stopped.at("body").at("reason"), "exception");
    }
    NativeSession s;
    ASSERT_TRUE(s.host);
    const auto thread = s.launch_to_entry("LOOPER");
    auto cont = s.request_answer("continue", {{"threadId", thread}});
    ASSERT_TRUE(cont.at("success").as_bool());
    s.until_event("continued");

    // While it runs, the client still sees the thread of the last stop.
    auto threads = s.request_answer("threads");
    ASSERT_TRUE(threads.at("success").as_bool()) << text(threads);
    ASSERT_EQ(threads.at("body").at("threads").as_array().size(), 1u);
    EXPECT_EQ(threads.at("body").at("threads").as_array()[0].at("id").to_number<std::int64_t>(), thread);
    // State refusals are not shown to the user.
    auto trace = s.request_answer("stackTrace", {{"threadId", thread}});
    EXPECT_FALSE(trace.at("success").as_bool());
    EXPECT_FALSE(trace.at("body").at("error").at("showUser").as_bool());
    auto next = s.request_answer("next", {{"threadId", thread}});
    EXPECT_FALSE(next.at("body").at("error").at("showUser").as_bool()) << text(next);

    auto paused = s.request_answer("pause", {{"threadId", thread}});
    ASSERT_TRUE(paused.at("success").as_bool()) << text(paused);
    auto stopped = s.event("stopped");
    EXPECT_EQ(stopped.at("body").at("reason"), "pause");
    EXPECT_EQ(thread_of(stopped), thread);
    EXPECT_EQ(s.frames(518), 1u);
}

TEST(NativeRuntimeHost, ConfigurationIsReleasedExactlyOnce) {
    NativeSession s;
    ASSERT_TRUE(s.host);
    ASSERT_TRUE(s.launch("STEPPER"));
    // Refused whether or not the start-up has ended by then; `initialized`
    // may come before the refusal or after it.
    const auto early = s.answer(s.send("configurationDone", {{"unexpected", 1}}));
    ASSERT_FALSE(early.empty());
    EXPECT_FALSE(early.back().at("success").as_bool()) << "arguments must be empty";
    const bool initialized = std::any_of(early.begin(), early.end(), [](const json::object& m) {
        return m.at("type") == "event" && m.at("event") == "initialized";
    });
    if (!initialized) s.until_event("initialized");
    const auto thread = [&] {
        auto done = s.request_answer("configurationDone");
        EXPECT_TRUE(done.at("success").as_bool());
        return thread_of(s.event("stopped"));
    }();
    auto again = s.request_answer("configurationDone");
    EXPECT_FALSE(again.at("success").as_bool());
    EXPECT_EQ(again.at("body").at("error").at("variables").at("category"), "Conflict");
    EXPECT_EQ(again.at("body").at("error").at("variables").at("phase"), "Stopped");
    for (const auto& [key, value] : again.at("body").at("error").at("variables").as_object())
        EXPECT_TRUE(value.is_string()) << key << " is given as text";
    EXPECT_EQ(s.frames(507), 1u) << "one release {3, 0}";
    (void)thread;
}

TEST(NativeRuntimeHost, ControlWaitsBehindASourceReadAndPagesJoinIntoOneText) {
    NativeSession s;
    ASSERT_TRUE(s.host);
    ASSERT_TRUE(s.launch("LONGSRC"));
    auto startup = s.until_event("initialized");
    const auto reference = startup.front().at("body").at("source").at("sourceReference");
    (void)s.request_answer("configurationDone");
    const auto thread = thread_of(s.event("stopped"));

    // The source's first page is held on the host until the two controls
    // have been sent and the second one answered.
    ASSERT_TRUE(s.host->sim->set_fault(Fault{.name = "hold-event", .server = "debughub", .request = "1504"}));
    const auto source_seq = s.send("source", {{"sourceReference", reference}});
    const auto next_seq = s.send("next", {{"threadId", thread}});
    const auto refused_seq = s.send("stepIn", {{"threadId", thread}});
    auto seen = s.answer(refused_seq);
    ASSERT_TRUE(s.host->sim->clear_faults());
    for (auto& m : s.answer(next_seq)) seen.push_back(std::move(m));
    std::vector<std::int64_t> order;
    for (const auto& m : seen)
        if (m.at("type") == "response") order.push_back(m.at("request_seq").to_number<std::int64_t>());
    // The step waits for the pages; a second control meanwhile is refused.
    EXPECT_EQ(order, (std::vector<std::int64_t>{refused_seq, source_seq, next_seq}));
    for (const auto& m : seen) {
        const auto seq = m.contains("request_seq") ? m.at("request_seq").to_number<std::int64_t>() : 0;
        if (seq == refused_seq) {
            EXPECT_FALSE(m.at("success").as_bool());
            EXPECT_EQ(m.at("body").at("error").at("variables").at("category"), "Conflict");
        }
        if (seq == source_seq) {
            const auto content = m.at("body").at("content").as_string();
            EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1100) << "three pages joined, the overlap once";
        }
    }
    EXPECT_EQ(s.frames(505), 3u);
    auto stopped = s.event("stopped");
    EXPECT_EQ(stopped.at("body").at("reason"), "step");
}

// A SOURCE view of 20,000 lines of 40 characters (over 800,000 bytes, past
// the 512 KiB a SOURCE view may hold): its read is refused with the
// reason, the limit and the page it stopped at, and the session goes on (a
// step is taken and shown in the view); the text is not kept, so asking
// again reads and refuses it again.
TEST(NativeRuntimeHost, ASourceLargerThanAViewMayBeIsRefusedAndTheSessionGoesOn) {
    auto model = json::parse(R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger large source"}],
  "programs": [
    {"library": "DBGLIB", "name": "BIGSRC", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "BIGSRC",
       "pcml": "<pcml version=\"6.0\"><program name=\"BIGSRC\" path=\"/QSYS.LIB/DBGLIB.LIB/BIGSRC.PGM\"></program></pcml>",
       "views": [{"id": "BIGSRC.SRC", "kind": "SOURCE", "main": true,
                  "generate": {"lines": 20000, "width": 40, "text": "line"}}],
       "procedures": [{"name": "BIGSRC", "statements": [{"line": 1}, {"line": 2}, {"line": 3, "return": true}]}]}]}
  ]
})JSON");
    NativeSession s(std::make_shared<HostRuntime>(model.as_object()));
    ASSERT_TRUE(s.host);
    const auto thread = s.launch_to_entry("BIGSRC");
    auto trace = s.request_answer("stackTrace", {{"threadId", thread}});
    const auto source = trace.at("body").at("stackFrames").at(0).at("source").at("sourceReference");
    for (int ask = 0; ask < 2; ++ask) {
        SCOPED_TRACE(ask);
        const auto pages = s.frames(505);
        auto refused = s.request_answer("source", {{"sourceReference", source}});
        ASSERT_FALSE(refused.empty());
        EXPECT_FALSE(refused.at("success").as_bool());
        EXPECT_EQ(refused.at("message"), "Native compiled source read failed");
        const auto& facts = refused.at("body").at("error").at("variables");
        EXPECT_EQ(facts.at("category"), "Data");
        EXPECT_EQ(facts.at("sourceReadReason"), "viewBudget");
        EXPECT_EQ(facts.at("sourceReadLimitBytes"), "524288");
        EXPECT_EQ(facts.at("sourceReadTotalLines"), "20000");
        EXPECT_GT(s.frames(505), pages) << "read from the host";
    }
    auto stepped = s.request_answer("next", {{"threadId", thread}});
    EXPECT_TRUE(stepped.at("success").as_bool()) << text(stepped);
    EXPECT_EQ(s.event("stopped").at("body").at("reason"), "step");
    trace = s.request_answer("stackTrace", {{"threadId", thread}});
    ASSERT_TRUE(trace.at("success").as_bool()) << text(trace);
    EXPECT_EQ(trace.at("body").at("stackFrames").at(0).at("line"), 2);
    EXPECT_EQ(trace.at("body").at("stackFrames").at(0).at("source").at("sourceReference"), source);
}

TEST(NativeRuntimeHost, StopsTheHostDoesNotConfirmEndTheEngine) {
    struct Case {
        const char* what;
        Fault fault;
    };
    const std::vector<Case> cases = {
        {"the stopped frame left out", Fault{.name = "stack-frames", .server = "debughub", .request = "1509", .value = 0}},
        {"the stopped frame twice", Fault{.name = "stack-frames", .server = "debughub", .request = "1509", .value = 2}},
        {"two threads", Fault{.name = "threads-two", .server = "debughub", .request = "1510"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NativeSession s;
        ASSERT_TRUE(s.host);
        ASSERT_TRUE(s.launch("STEPPER"));
        s.until_event("initialized");
        ASSERT_TRUE(s.host->sim->set_fault(c.fault));
        (void)s.request_answer("configurationDone");
        const auto report = s.failed_with(zezuz::ErrorCategory::Protocol);
        EXPECT_EQ(report.at("trigger"), "nativeFailure") << text(report);
    }
}

// Host replies that go wrong in the middle of a step: the step's stop comes
// through what it can absorb (information events, answers held back within
// their deadline), anything else ends the engine with its stated failure; no
// wait is left open and the step is not sent again.
TEST(NativeRuntimeHost, HostileRepliesMidStepStopOrEndTheEngine) {
    struct Case {
        const char* what;
        Fault fault;
        std::optional<zezuz::ErrorCategory> failure;  // none: the step stops
        // The host holds the answer back until its own clock moved on.
        bool late = false;
    };
    const auto once = [](std::string name, std::string event, std::int64_t value = -1) {
        Fault fault{.name = std::move(name), .server = "debughub", .request = std::move(event), .once = true};
        if (value >= 0) fault.value = value;
        return fault;
    };
    using zezuz::ErrorCategory;
    const std::vector<Case> cases = {
        {"an information event before the stop", once("information-between", "1506"), std::nullopt},
        {"an information event before the stack", once("information-between", "1509"), std::nullopt},
        {"the stack answer late", once("late-event", "1509", 200), std::nullopt, true},
        {"the thread answer late", once("late-event", "1510", 200), std::nullopt, true},
        {"the stack answer twice", once("repeat-event", "1509"), ErrorCategory::Protocol},
        {"another thread identity at the stop", once("thread-identity", "1510"), ErrorCategory::Protocol},
        // A frame the channel cannot read ends the channel: the end of the
        // program and of debugging cannot be confirmed any more.
        {"the stop cut short", once("frame-truncated", "1506"), ErrorCategory::Unknown},
        {"a count past its bound in the stack", once("count-over", "1509"), ErrorCategory::Unknown},
        {"a boolean that is neither in the threads", once("bad-boolean", "1510"), ErrorCategory::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NativeSession s;
        ASSERT_TRUE(s.host);
        const auto thread = s.launch_to_entry("STEPPER");
        ASSERT_TRUE(s.host->sim->set_fault(c.fault));
        const auto host_sleepers = [&] {
            auto answer = s.host->sim->control({{"clockSleepers", true}});
            return answer ? answer->at("sleepers").to_number<std::int64_t>() : -1;
        };
        const auto sleeping = host_sleepers();
        const auto threads_asked = s.frames(513);
        const auto step = s.send("next", {{"threadId", thread}});
        if (c.late) {
            for (int i = 0; i < 20000 && host_sleepers() <= sleeping; ++i) std::this_thread::sleep_for(1ms);
            ASSERT_GT(host_sleepers(), sleeping) << "the answer is held back";
            if (c.fault.request == "1509") {
                // The threads request left with the stack request: its
                // receipt comes first and waits for the stack's.
                for (int i = 0; i < 20000 && s.frames(513) <= threads_asked; ++i) std::this_thread::sleep_for(1ms);
                EXPECT_GT(s.frames(513), threads_asked) << "the threads request waits for no stack receipt";
            }
            ASSERT_TRUE(s.host->sim->control({{"advanceClock", 200}}));
        }
        if (!c.failure) {
            auto seen = s.until_event("stopped");
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back().at("body").at("reason"), "step");
            EXPECT_EQ(thread_of(seen.back()), thread) << "one thread for the whole session";
            const auto answered = std::count_if(seen.begin(), seen.end(), [step](const json::object& m) {
                return m.at("type") == "response" && m.at("request_seq").to_number<std::int64_t>() == step;
            });
            EXPECT_EQ(answered, 1);
        } else {
            const auto report = s.failed_with(*c.failure);
            EXPECT_EQ(report.at("trigger"), "nativeFailure") << text(report);
            EXPECT_EQ(report.at("status"), *c.failure == ErrorCategory::Unknown ? "unknown" : "complete")
                << text(report);
        }
        EXPECT_EQ(s.frames(507), 2u) << "the release and the one step";
    }
}

TEST(NativeRuntimeHost, ADisconnectEndsTheDebugSessionOnceAndTheReportTellsWhatWasNotConfirmed) {
    {
        NativeSession s;
        ASSERT_TRUE(s.host);
        const auto thread = s.launch_to_entry("STEPPER");
        (void)thread;
        disconnect(s);
        auto status = s.await_end();
        ASSERT_TRUE(status);
        auto report = s.report();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->at("status"), "complete") << text(*report);
        EXPECT_EQ(s.frames(520), 1u);
        EXPECT_EQ(s.frames(502), 1u);
    }
    // Without the acknowledgement of the end, the cleanup waits out its
    // deadline and reports what it could not confirm; nothing is sent again.
    NativeSession s;
    ASSERT_TRUE(s.host);
    s.launch_to_entry("STEPPER");
    ASSERT_TRUE(s.host->sim->set_fault(Fault{.name = "silence", .server = "debughub", .request = "1501"}));
    disconnect(s);
    ASSERT_TRUE(s.step_until_published(502));
    auto report = s.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("status"), "unknown");
    EXPECT_NE(text(*report).find("end_debug_unverified"), std::string::npos) << text(*report);
    EXPECT_EQ(s.frames(502), 1u);
}

}  // namespace
}  // namespace runtime_control_test
