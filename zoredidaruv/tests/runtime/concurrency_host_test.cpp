// Native sessions at once on one multi-thread runtime against one host-sim:
// eight programs stepping side by side, a disconnect racing a stop, a client
// that stops reading, and the mount's runtime going away in the middle of a
// session.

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
        threads.push_back(s->event("stopped").at("body").at("threadId").to_number<std::int64_t>());

    for (const auto& [command, line] : std::vector<std::pair<const char*, std::int64_t>>{{"next", 2}, {"stepIn", 6}, {"stepOut", 3}}) {
        SCOPED_TRACE(command);
        for (std::size_t i = 0; i < sessions.size(); ++i) sessions[i]->send(command, {{"threadId", threads[i]}});
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto stopped = sessions[i]->event("stopped");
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
    const auto thread = s.launch_to_entry("STEPPER");
    s.send("next", {{"threadId", thread}});
    owner::record_termination(s.handle->control, "disconnect", s.clock.now() + 30s);
    ASSERT_TRUE(s.await_published());
    auto report = s.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("status"), "complete") << "late answers of the step are absorbed: " << text(*report);
    EXPECT_EQ(s.frames(502), 1u);
    EXPECT_LE(s.frames(507), 2u) << "the release and at most the one step";
}

// A client that stops reading: the owner's answers fill its output queue,
// and the next batch that finds no place ends the session (Conflict) with
// the program ended and debugging released as after a disconnect.
TEST(NativeSessionsAtOnce, AClientThatStopsReadingEndsItsSession) {
    NativeSession s;
    ASSERT_TRUE(s.host);
    s.launch_to_entry("STEPPER");
    // Nothing is read from here on; each `threads` is answered in a batch of
    // its own.
    int sent = 0;
    for (int i = 0; i < 20000 && !s.handle->status.borrow(); ++i) {
        json::object request{{"seq", 100 + sent}, {"type", "request"}, {"command", "threads"}};
        if (s.handle->requests.try_send(std::move(request))) ++sent;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(s.await_published());
    auto status = s.handle->status.borrow();
    EXPECT_EQ(status->state, owner::OwnerStatus::State::Failed);
    EXPECT_EQ(status->category, zezuz::ErrorCategory::Conflict);
    EXPECT_GT(sent, 8) << "more answers than the output queue holds";
    auto report = s.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("trigger"), "outputClosed") << text(*report);
    EXPECT_EQ(report->at("status"), "complete") << text(*report);
    EXPECT_EQ(s.frames(520), 1u);
    EXPECT_EQ(s.frames(502), 1u);
}

TEST(NativeSessionsAtOnce, TheRuntimeGoingAwayMidSessionDropsItsOwners) {
    auto shared = std::make_shared<HostRuntime>();
    ASSERT_TRUE(shared->host);
    {
        NativeSession s(shared);
        const auto thread = s.launch_to_entry("LOOPER");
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
