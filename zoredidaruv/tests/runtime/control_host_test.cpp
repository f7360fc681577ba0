// The runtime against host-sim beyond the plain launch: an attach to a
// running job (its halt, the release, a pause, the last verified thread
// while it runs, the disconnect), an exception stop, a pause of a long run,
// the one configuration release, a control request parked behind a source
// read, stops the host does not confirm, and a source read in pages.

#include "zoredidaruv/tests/runtime/session_host.hpp"

namespace runtime_control_test {
namespace {

using namespace runtime_host;
using hostsim::testing::Fault;

std::int64_t thread_of(const json::object& stopped) { return stopped.at("body").at("threadId").to_number<std::int64_t>(); }

// Launches `program` and releases it to its entry stop; the stop's thread.
std::int64_t launch_to_entry(NativeSession& s, std::string_view program) {
    EXPECT_TRUE(s.launch(program));
    s.until_event("initialized");
    auto done = s.request_answer("configurationDone");
    EXPECT_TRUE(done.at("success").as_bool()) << text(done);
    auto stopped = s.until_event("stopped").back();
    EXPECT_EQ(stopped.at("body").at("reason"), "entry");
    return thread_of(stopped);
}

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
        const auto thread = launch_to_entry(s, "RAISER");
        (void)s.request_answer("continue", {{"threadId", thread}});
        auto stopped = s.until_event("stopped").back();
        EXPECT_EQ(stopped.at("body").at("reason"), "exception");
    }
    NativeSession s;
    ASSERT_TRUE(s.host);
    const auto thread = launch_to_entry(s, "LOOPER");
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
    auto stopped = s.until_event("stopped").back();
    EXPECT_EQ(stopped.at("body").at("reason"), "pause");
    EXPECT_EQ(thread_of(stopped), thread);
    EXPECT_EQ(s.frames(518), 1u);
}

TEST(NativeRuntimeHost, ConfigurationIsReleasedExactlyOnce) {
    NativeSession s;
    ASSERT_TRUE(s.host);
    ASSERT_TRUE(s.launch("STEPPER"));
    auto early = s.request_answer("configurationDone", {{"unexpected", 1}});
    EXPECT_FALSE(early.at("success").as_bool()) << "arguments must be empty";
    s.until_event("initialized");
    const auto thread = [&] {
        auto done = s.request_answer("configurationDone");
        EXPECT_TRUE(done.at("success").as_bool());
        return thread_of(s.until_event("stopped").back());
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
    const auto thread = thread_of(s.until_event("stopped").back());

    const auto source_seq = s.send("source", {{"sourceReference", reference}});
    const auto next_seq = s.send("next", {{"threadId", thread}});
    const auto refused_seq = s.send("stepIn", {{"threadId", thread}});
    auto seen = s.answer(next_seq);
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
    auto stopped = s.until_event("stopped").back();
    EXPECT_EQ(stopped.at("body").at("reason"), "step");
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
        auto status = s.await_end();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, owner::OwnerStatus::State::Failed);
        EXPECT_EQ(status->category, zezuz::ErrorCategory::Protocol);
        auto report = s.report();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->at("trigger"), "nativeFailure") << text(*report);
    }
}

TEST(NativeRuntimeHost, ADisconnectEndsTheDebugSessionOnceAndTheReportTellsWhatWasNotConfirmed) {
    {
        NativeSession s;
        ASSERT_TRUE(s.host);
        const auto thread = launch_to_entry(s, "STEPPER");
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
    launch_to_entry(s, "STEPPER");
    ASSERT_TRUE(s.host->sim->set_fault(Fault{.name = "silence", .server = "debughub", .request = "1501"}));
    disconnect(s);
    for (int i = 0; i < 40 && !s.report(); ++i) {
        std::this_thread::sleep_for(20ms);
        s.clock.advance(1s);
    }
    auto report = s.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("status"), "unknown");
    EXPECT_NE(text(*report).find("end_debug_unverified"), std::string::npos) << text(*report);
    EXPECT_EQ(s.frames(502), 1u);
}

}  // namespace
}  // namespace runtime_control_test
