// A step out of the debugged program into its caller, a program the session
// does not debug, against host-sim: the session attaches to a job whose
// program calls the target, stops at a breakpoint in the target, and steps
// out; the stop is shown in the caller's compiled source, announced and
// readable like the target's own. And the attached program returning into
// its caller while a breakpoint is written, or while the session ends.

#include "zoredidaruv/tests/runtime/session_host.hpp"

namespace runtime_caller_test {
namespace {

using namespace runtime_host;
using hostsim::testing::Fault;

TEST(NativeRuntimeHost, AStepOutOfTheTargetStopsInItsCallerOfAnotherProgram) {
    NativeSession s(std::make_shared<HostRuntime>(caller_model()));
    ASSERT_TRUE(s.host);
    s.log->objects[{"DBGLIB", "TARGET", "PGM"}] = {.name = "TARGET", .library = "DBGLIB", .object_type = "PGM"};
    ASSERT_TRUE(s.attach("123456/TESTUSER/CALLJOB", "TARGET"));
    auto startup = s.until_event("initialized");
    std::int64_t target_source = 0;
    for (const auto& m : startup)
        if (m.at("type") == "event" && m.at("event") == "loadedSource")
            target_source = m.at("body").at("source").at("sourceReference").to_number<std::int64_t>();
    ASSERT_GT(target_source, 0);

    // The attach's first stop: a breakpoint in the target, reached once the job is released.
    auto placed = s.request_answer("setBreakpoints", {{"source", json::object{{"sourceReference", target_source}}},
                                                      {"breakpoints", json::array{json::object{{"line", 2}}}}});
    ASSERT_TRUE(placed.at("success").as_bool()) << text(placed);
    ASSERT_TRUE(s.request_answer("configurationDone").at("success").as_bool());
    auto hit = s.event("stopped");
    EXPECT_EQ(hit.at("body").at("reason"), "breakpoint") << text(hit);
    const auto thread = hit.at("body").at("threadId").to_number<std::int64_t>();
    auto trace = s.request_answer("stackTrace", {{"threadId", thread}});
    ASSERT_TRUE(trace.at("success").as_bool()) << text(trace);
    const auto& frames = trace.at("body").at("stackFrames").as_array();
    ASSERT_EQ(frames.size(), 2u) << text(trace);
    EXPECT_EQ(frames.at(1).at("name"), "DBGLIB/CALLER:CALLER") << "the caller, its views not yet known";
    EXPECT_EQ(frames.at(0).at("line"), 2);
    EXPECT_EQ(frames.at(0).at("source").at("sourceReference"), target_source);

    // Out into the caller: its SOURCE view is announced and the stop is shown in it.
    const auto views_before = s.frames(503);
    auto stepped = s.request_answer("stepOut", {{"threadId", thread}});
    ASSERT_TRUE(stepped.at("success").as_bool()) << text(stepped);
    auto seen = s.until_event("stopped");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().at("body").at("reason"), "step") << text(seen.back());
    std::int64_t caller_source = 0;
    for (const auto& m : seen)
        if (m.at("type") == "event" && m.at("event") == "loadedSource" &&
            m.at("body").at("source").at("name") == "DBGLIB/CALLER:CALLER (SOURCE)")
            caller_source = m.at("body").at("source").at("sourceReference").to_number<std::int64_t>();
    ASSERT_GT(caller_source, 0) << "the caller's view announced";
    EXPECT_EQ(s.frames(503), views_before) << "the host sent the caller's views with the step";
    auto caller_trace = s.request_answer("stackTrace", {{"threadId", thread}});
    ASSERT_TRUE(caller_trace.at("success").as_bool()) << text(caller_trace);
    const auto& top = caller_trace.at("body").at("stackFrames").at(0);
    EXPECT_EQ(top.at("line"), 3) << text(top);
    EXPECT_EQ(top.at("source").at("sourceReference"), caller_source) << text(top);
    auto source = s.request_answer("source", {{"sourceReference", caller_source}});
    ASSERT_TRUE(source.at("success").as_bool()) << text(source);
    EXPECT_NE(source.at("body").at("content").as_string().find("callp target();"), std::string::npos);

    // The job runs on into the target's breakpoint again. Its wait in the
    // caller starts on host-sim's clock only once the resume has reached the
    // job, which may be after the continue's answer: the clock is moved once
    // that wait is there, else the move is spent before it and the job waits on.
    const auto before = host_sleepers(s);
    (void)s.request_answer("continue", {{"threadId", thread}});
    ASSERT_NO_FATAL_FAILURE(release_late_answer(s, before, 50000, "the job waits in the caller"));
    auto again = s.event("stopped");
    EXPECT_EQ(again.at("body").at("reason"), "breakpoint") << text(again);
}

// The program of the job the session attached to returns (the job goes on)
// while a breakpoint write of the session is out: the write is answered
// when its receipt comes, and the session goes on.
// Where host-sim's job stands ("DBGLIB/TARGET TARGET line 3"); nothing
// once its program has returned.
std::string where_the_job_stands(NativeSession& s) {
    const auto jobs = report(*s.host->sim, "debugJobs");
    for (const auto& job : jobs.at("jobs").as_array())
        if (const auto* at = job.as_object().if_contains("at")) return std::string(at->as_string());
    return std::string();
}

// CALLER calls TARGET, which waits 50 s of the host's clock before it
// returns; then CALLER returns, or (`caller_waits`) waits 90 s first.
json::object target_called_by_caller(bool caller_waits) {
    auto model = json::parse(R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger caller tests"}],
  "programs": [
    {"library": "DBGLIB", "name": "CALLER", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "CALLER",
       "pcml": "<pcml version=\"6.0\"><program name=\"CALLER\" path=\"/QSYS.LIB/DBGLIB.LIB/CALLER.PGM\"></program></pcml>",
       "views": [{"id": "CALLER.SRC", "kind": "SOURCE", "main": true, "lines": ["callp target();", "return;"]}],
       "procedures": [{"name": "CALLER",
         "statements": [{"line": 1, "call": "DBGLIB/TARGET"}, {"line": 2, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "TARGET", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "TARGET",
       "pcml": "<pcml version=\"6.0\"><program name=\"TARGET\" path=\"/QSYS.LIB/DBGLIB.LIB/TARGET.PGM\"></program></pcml>",
       "views": [{"id": "TARGET.SRC", "kind": "SOURCE", "main": true,
                  "lines": ["count = 1;", "wait;", "return;"]}],
       "procedures": [{"name": "TARGET", "variables": [{"name": "COUNT", "type": "INT4"}],
         "statements": [{"line": 1}, {"line": 2, "run": 50000}, {"line": 3, "return": true}]}]}]}
  ],
  "debugJobs": [
    {"number": "123456", "user": "TESTUSER", "name": "CALLJOB", "program": "DBGLIB/CALLER", "ccsid": 37}
  ]
})JSON").as_object();
    if (caller_waits) {
        auto& caller = model.at("programs").as_array().at(0).as_object().at("modules").as_array().at(0).as_object();
        caller.at("views").as_array().at(0).as_object()["lines"] = json::array{"callp target();", "wait;", "return;"};
        caller.at("procedures").as_array().at(0).as_object()["statements"] =
            json::array{json::object{{"line", 1}, {"call", "DBGLIB/TARGET"}}, json::object{{"line", 2}, {"run", 90000}},
                        json::object{{"line", 3}, {"return", true}}};
    }
    return model;
}

TEST(NativeRuntimeHost, TheAttachedProgramReturningWhileABreakpointIsWrittenEndsNothing) {
    // CALLER calls TARGET, which waits before it returns, and returns.
    const auto model = target_called_by_caller(false);
    NativeSession s(std::make_shared<HostRuntime>(model));
    ASSERT_TRUE(s.host);
    s.log->objects[{"DBGLIB", "TARGET", "PGM"}] = {.name = "TARGET", .library = "DBGLIB", .object_type = "PGM"};
    ASSERT_TRUE(s.attach("123456/TESTUSER/CALLJOB", "TARGET"));
    std::int64_t target_source = 0;
    for (const auto& m : s.until_event("initialized"))
        if (m.at("type") == "event" && m.at("event") == "loadedSource")
            target_source = m.at("body").at("source").at("sourceReference").to_number<std::int64_t>();
    ASSERT_GT(target_source, 0);
    const auto job_at = [&] { return where_the_job_stands(s); };
    const auto set_line_1 = [&](bool clear) {
        json::array breakpoints;
        if (!clear) breakpoints.emplace_back(json::object{{"line", 1}});
        return s.send("setBreakpoints", {{"source", json::object{{"sourceReference", target_source}}},
                                         {"breakpoints", std::move(breakpoints)}});
    };
    const auto before = host_sleepers(s);
    ASSERT_TRUE(s.request_answer("configurationDone").at("success").as_bool());
    for (int i = 0; i < 20000 && host_sleepers(s) <= before; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_NE(job_at().find("DBGLIB/TARGET TARGET"), std::string::npos) << job_at();

    // A breakpoint on the line the target has passed: its receipt is held
    // while the target and its caller return.
    ASSERT_TRUE(s.host->sim->set_fault(Fault{.name = "hold-event", .server = "debughub", .request = "1505"}));
    const auto writes = s.frames(506);
    const auto seq = set_line_1(false);
    for (int i = 0; i < 20000 && s.frames(506) == writes; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(s.frames(506), writes);
    ASSERT_TRUE(s.host->sim->control({{"advanceClock", 50000}}));
    for (int i = 0; i < 20000 && !job_at().empty(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(job_at().empty()) << job_at();
    ASSERT_TRUE(s.host->sim->clear_faults());
    auto placed = s.answer(seq);
    ASSERT_FALSE(placed.empty());
    ASSERT_TRUE(placed.back().at("success").as_bool()) << text(placed.back());
    EXPECT_EQ(placed.back().at("body").at("breakpoints").at(0).at("verified"), true) << text(placed.back());

    // The session goes on: the point is cleared, and nothing has ended.
    auto cleared = s.answer(set_line_1(true));
    ASSERT_FALSE(cleared.empty());
    EXPECT_TRUE(cleared.back().at("success").as_bool()) << text(cleared.back());
    EXPECT_FALSE(s.handle->status.borrow().has_value());
}


// The attached program returns into its caller (which then waits) while the
// client goes away: its end comes before or after the end of debugging is
// asked for, and is taken either way; the debug session is released, the
// report is complete and the job runs on in its caller.
TEST(NativeRuntimeHost, TheAttachedProgramReturningAsTheSessionEndsLeavesTheJobRunning) {
    const auto model = target_called_by_caller(true);
    for (const bool after_end_debug : {false, true}) {
        SCOPED_TRACE(after_end_debug ? "the return comes after the end of debugging is asked for" : "before");
        NativeSession s(std::make_shared<HostRuntime>(model));
        ASSERT_TRUE(s.host);
        s.log->objects[{"DBGLIB", "TARGET", "PGM"}] = {.name = "TARGET", .library = "DBGLIB", .object_type = "PGM"};
        ASSERT_TRUE(s.attach("123456/TESTUSER/CALLJOB", "TARGET"));
        s.until_event("initialized");
        const auto job_at = [&] { return where_the_job_stands(s); };
        const auto before = host_sleepers(s);
        ASSERT_TRUE(s.request_answer("configurationDone").at("success").as_bool());
        for (int i = 0; i < 20000 && host_sleepers(s) <= before; ++i) std::this_thread::sleep_for(1ms);
        // The target's end is held while it returns into its caller's wait.
        ASSERT_TRUE(s.host->sim->set_fault(Fault{.name = "hold-event", .server = "debughub", .request = "1516"}));
        ASSERT_TRUE(s.host->sim->control({{"advanceClock", 50000}}));
        for (int i = 0; i < 20000 && !job_at().starts_with("DBGLIB/CALLER CALLER"); ++i)
            std::this_thread::sleep_for(1ms);
        const auto waiting_at = job_at();
        ASSERT_TRUE(waiting_at.starts_with("DBGLIB/CALLER CALLER")) << waiting_at;
        owner::record_termination(s.handle->control, "disconnect", s.clock.now() + 30s);
        if (after_end_debug)
            for (int i = 0; i < 20000 && s.frames(502) == 0; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(s.host->sim->clear_faults());
        ASSERT_TRUE(s.step_until_published());
        auto published = s.report();
        ASSERT_TRUE(published);
        EXPECT_EQ(published->at("status"), "complete") << text(*published);
        EXPECT_EQ(published->at("targetAction"), "released") << text(*published);
        EXPECT_EQ(published->at("endDebug"), "acknowledged") << text(*published);
        EXPECT_EQ(s.frames(520), 0u) << "an attached job is never ended";
        await_debug_sessions_closed(*s.host->sim);
        EXPECT_EQ(job_at(), waiting_at) << "the job runs on";
    }
}

}  // namespace
}  // namespace runtime_caller_test
