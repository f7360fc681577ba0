// Native sessions at once on one multi-thread runtime against one host-sim:
// eight programs stepping side by side, a disconnect racing a stop, and the
// mount's runtime going away in the middle of a session.

#include "zoredidaruv/tests/runtime/session_host.hpp"

namespace runtime_concurrency_test {
namespace {

using namespace runtime_host;

std::int64_t line_of_stop(NativeSession& s, std::int64_t thread) {
    auto trace = s.request_answer("stackTrace", {{"threadId", thread}, {"levels", 1}});
    return trace.at("body").at("stackFrames").as_array()[0].at("line").to_number<std::int64_t>();
}

TEST(NativeSessionsAtOnce, EightProgramsStepSideBySide) {
    auto shared = std::make_shared<HostRuntime>(runtime_model(), 4);
    ASSERT_TRUE(shared->host);
    std::vector<std::unique_ptr<NativeSession>> sessions;
    std::vector<std::int64_t> threads;
    for (int i = 0; i < 8; ++i) {
        sessions.push_back(std::make_unique<NativeSession>(shared));
        ASSERT_TRUE(sessions.back()->launch("STEPPER"));
    }
    for (auto& s : sessions) s->until_event("initialized");
    for (auto& s : sessions) s->send("configurationDone");
    for (auto& s : sessions)
        threads.push_back(s->until_event("stopped").back().at("body").at("threadId").to_number<std::int64_t>());

    for (const auto& [command, line] : std::vector<std::pair<const char*, std::int64_t>>{{"next", 2}, {"stepIn", 6}, {"stepOut", 3}}) {
        SCOPED_TRACE(command);
        for (std::size_t i = 0; i < sessions.size(); ++i) sessions[i]->send(command, {{"threadId", threads[i]}});
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto stopped = sessions[i]->until_event("stopped").back();
            EXPECT_EQ(stopped.at("body").at("threadId").to_number<std::int64_t>(), threads[i]);
            EXPECT_EQ(line_of_stop(*sessions[i], threads[i]), line) << "session " << i;
        }
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) sessions[i]->send("continue", {{"threadId", threads[i]}});
    for (auto& s : sessions) s->until_event("terminated");
    for (auto& s : sessions) {
        auto status = s->await_end();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, owner::OwnerStatus::State::Ended);
    }
    EXPECT_EQ(frames_received(*shared->host->sim, 502), 8u);
    EXPECT_EQ(frames_received(*shared->host->sim, 501), 8u);
}

TEST(NativeSessionsAtOnce, ADisconnectRacingAStopEndsOnceAndClean) {
    NativeSession s;
    ASSERT_TRUE(s.host);
    ASSERT_TRUE(s.launch("STEPPER"));
    s.until_event("initialized");
    (void)s.request_answer("configurationDone");
    const auto thread = s.until_event("stopped").back().at("body").at("threadId").to_number<std::int64_t>();
    s.send("next", {{"threadId", thread}});
    owner::record_termination(s.handle->control, "disconnect", s.clock.now() + 30s);
    for (int i = 0; i < 60 && !s.handle->status.borrow(); ++i) {
        std::this_thread::sleep_for(10ms);
        s.clock.advance(1s);
    }
    auto report = s.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("status"), "complete") << "late answers of the step are absorbed: " << text(*report);
    EXPECT_EQ(s.frames(502), 1u);
    EXPECT_LE(s.frames(507), 2u) << "the release and at most the one step";
}

TEST(NativeSessionsAtOnce, TheRuntimeGoingAwayMidSessionDropsItsOwners) {
    auto shared = std::make_shared<HostRuntime>();
    ASSERT_TRUE(shared->host);
    {
        NativeSession s(shared);
        ASSERT_TRUE(s.launch("LOOPER"));
        s.until_event("initialized");
        (void)s.request_answer("configurationDone");
        const auto thread = s.until_event("stopped").back().at("body").at("threadId").to_number<std::int64_t>();
        s.send("continue", {{"threadId", thread}});
        s.until_event("continued");
        // The DAP session's handle goes with the mount, without an end.
        s.handle.reset();
    }
    // The owners still running are dropped with the runtime's tasks.
    shared.reset();
}

}  // namespace
}  // namespace runtime_concurrency_test
