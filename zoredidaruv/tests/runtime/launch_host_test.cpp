// A launched program driven by the real owner task against host-sim: the
// start-up answer after the compiled views arrive, the one configuration
// release, the entry stop verified by its context, stack and thread, the
// answers a client draws a stop with, each step kind, and the program's
// end followed by the cleanup the report shows complete.

#include "zoredidaruv/tests/runtime/session_host.hpp"

namespace runtime_launch_test {
namespace {

using namespace runtime_host;

bool is_event(const json::object& m, std::string_view event) {
    return m.at("type") == "event" && m.at("event").as_string() == event;
}

std::vector<std::string> events_of(const std::vector<json::object>& messages) {
    std::vector<std::string> names;
    for (const auto& m : messages)
        names.push_back(m.at("type") == "event" ? std::string(m.at("event").as_string())
                                                : "response:" + std::string(m.at("command").as_string()));
    return names;
}

// The line of the innermost frame of the stop.
std::int64_t top_line(NativeSession& s, std::int64_t thread) {
    auto trace = s.request_answer("stackTrace", {{"threadId", thread}});
    EXPECT_TRUE(trace.at("success").as_bool()) << text(trace);
    return trace.at("body").at("stackFrames").as_array()[0].at("line").to_number<std::int64_t>();
}

TEST(NativeRuntime, LaunchStopsAtEntryStepsEachWayAndEndsClean) {
    NativeSession s;
    ASSERT_TRUE(s.host);
    ASSERT_TRUE(s.launch("STEPPER"));

    auto startup = s.until([](const json::object& m) { return is_event(m, "initialized"); });
    EXPECT_EQ(events_of(startup), (std::vector<std::string>{"loadedSource", "response:launch", "initialized"}));
    ASSERT_EQ(startup.size(), 3u);
    EXPECT_TRUE(startup[1].at("success").as_bool());
    EXPECT_EQ(startup[1].at("request_seq"), 1);
    const auto source = startup[0].at("body").at("source").as_object();
    EXPECT_EQ(source.at("name"), "DBGLIB/STEPPER:STEPPER (SOURCE)");

    // Threads before the first stop: none yet, and no error.
    auto threads = s.request_answer("threads");
    EXPECT_TRUE(threads.at("body").at("threads").as_array().empty()) << text(threads);

    auto done = s.request_answer("configurationDone");
    EXPECT_TRUE(done.at("success").as_bool()) << text(done);
    auto stopped = s.event("stopped");
    EXPECT_EQ(stopped.at("body").at("reason"), "entry");
    const auto thread = stopped.at("body").at("threadId").to_number<std::int64_t>();

    threads = s.request_answer("threads");
    ASSERT_EQ(threads.at("body").at("threads").as_array().size(), 1u) << text(threads);
    EXPECT_EQ(threads.at("body").at("threads").as_array()[0].at("id").to_number<std::int64_t>(), thread);

    auto trace = s.request_answer("stackTrace", {{"threadId", thread}});
    ASSERT_TRUE(trace.at("success").as_bool()) << text(trace);
    const auto& frame = trace.at("body").at("stackFrames").as_array()[0].as_object();
    EXPECT_EQ(frame.at("name"), "DBGLIB/STEPPER:STEPPER");
    EXPECT_EQ(frame.at("line"), 1);
    EXPECT_EQ(frame.at("source").at("sourceReference"), source.at("sourceReference"));

    auto scopes = s.request_answer("scopes", {{"frameId", frame.at("id")}});
    ASSERT_TRUE(scopes.at("success").as_bool()) << text(scopes);
    EXPECT_EQ(scopes.at("body").at("scopes").as_array().size(), 2u);
    auto again = s.request_answer("scopes", {{"frameId", frame.at("id")}});
    EXPECT_EQ(again.at("body").at("scopes"), scopes.at("body").at("scopes")) << "one reference per frame and stop";

    auto loaded = s.request_answer("loadedSources");
    EXPECT_EQ(loaded.at("body").at("sources").as_array().size(), 1u);
    auto text_answer = s.request_answer("source", {{"sourceReference", source.at("sourceReference")}});
    ASSERT_TRUE(text_answer.at("success").as_bool()) << text(text_answer);
    EXPECT_TRUE(text_answer.at("body").at("content").as_string().starts_with("dcl-proc main;\n  sub();\n"));
    EXPECT_EQ(text_answer.at("body").at("mimeType"), "text/plain");

    // Later families answer that they are not available, quietly.
    auto variables = s.request_answer("variables", {{"variablesReference", 1}});
    EXPECT_FALSE(variables.at("success").as_bool());
    EXPECT_FALSE(variables.at("body").at("error").at("showUser").as_bool());

    struct Step {
        const char* command;
        std::int64_t line;
    };
    for (const Step step : {Step{"next", 2}, Step{"stepIn", 6}, Step{"next", 7}, Step{"stepOut", 3}}) {
        SCOPED_TRACE(step.command);
        auto seen = s.answer(s.send(step.command, {{"threadId", thread}}));
        ASSERT_TRUE(seen.back().at("success").as_bool()) << text(seen.back());
        auto continued = s.until_event("continued");
        auto stop = s.event("stopped");
        EXPECT_EQ(stop.at("body").at("reason"), "step");
        EXPECT_EQ(stop.at("body").at("threadId").to_number<std::int64_t>(), thread) << "one thread id per session";
        EXPECT_EQ(top_line(s, thread), step.line);
    }

    auto cont = s.request_answer("continue", {{"threadId", thread}});
    EXPECT_EQ(cont.at("body").at("allThreadsContinued"), true);
    auto end = s.until_event("terminated");
    EXPECT_EQ(events_of(end), (std::vector<std::string>{"continued", "exited", "terminated"}));

    auto status = s.await_end();
    ASSERT_TRUE(status);
    auto report = s.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(status->state, owner::OwnerStatus::State::Ended) << text(*report);
    EXPECT_EQ(report->at("status"), "complete") << text(*report);
    EXPECT_EQ(s.frames(501), 1u);
    EXPECT_EQ(s.frames(502), 1u);
    EXPECT_EQ(s.frames(520), 1u) << "the job the program ran in is ended once";
}

// A launch whose start-up fails after the program was started (a launch
// debugs source views, and this program has none) is still answered: the
// client learns why the session ends, and the started job is cleaned up.
TEST(NativeRuntime, ALaunchWhoseViewsCannotBeShownIsAnsweredBeforeTheEnd) {
    NativeSession s;
    ASSERT_TRUE(s.host);
    ASSERT_TRUE(s.launch("LISTONLY"));
    auto seen = s.until([](const json::object& m) { return m.at("type") == "response"; });
    ASSERT_FALSE(seen.empty());
    const auto& answer = seen.back();
    EXPECT_EQ(events_of(seen), (std::vector<std::string>{"response:launch"}));
    EXPECT_EQ(answer.at("request_seq"), 1);
    EXPECT_FALSE(answer.at("success").as_bool());
    EXPECT_EQ(answer.at("message"), "Native debugger preparation failed");
    const auto& error = answer.at("body").at("error");
    EXPECT_EQ(error.at("variables").at("stage"), "nativeObserve") << text(answer);
    EXPECT_EQ(error.at("variables").at("nativeEventKind"), "programViews") << text(answer);
    const auto report = s.failed_with(zezuz::ErrorCategory::Protocol);
    EXPECT_EQ(report.at("status"), "complete") << text(report);
    EXPECT_EQ(s.frames(520), 1u) << "the started job is ended";
    EXPECT_EQ(s.frames(502), 1u);
}

// What the host may send around the start-up's own events: the launch is
// answered once and the program stops at its entry all the same.
TEST(NativeRuntime, TheStartUpAbsorbsRepeatedAndInterleavedEvents) {
    using hostsim::testing::Fault;
    const std::vector<std::pair<const char*, Fault>> cases = {
        {"the inventory twice", Fault{.name = "repeat-event", .server = "debughub", .request = "1502", .once = true}},
        {"an information event before the inventory",
         Fault{.name = "information-between", .server = "debughub", .request = "1502", .once = true}},
        {"an information event before the entry halt",
         Fault{.name = "information-between", .server = "debughub", .request = "1506", .once = true}},
    };
    for (const auto& [what, fault] : cases) {
        SCOPED_TRACE(what);
        NativeSession s;
        ASSERT_TRUE(s.host);
        ASSERT_TRUE(s.host->sim->set_fault(fault));
        ASSERT_TRUE(s.launch("STEPPER"));
        auto startup = s.until_event("initialized");
        const auto launches = std::count_if(startup.begin(), startup.end(), [](const json::object& m) {
            return m.at("type") == "response" && m.at("command") == "launch";
        });
        EXPECT_EQ(launches, 1);
        EXPECT_TRUE(s.request_answer("configurationDone").at("success").as_bool());
        auto stopped = s.until_event("stopped");
        ASSERT_FALSE(stopped.empty());
        EXPECT_EQ(stopped.back().at("body").at("reason"), "entry");
    }
}

}  // namespace
}  // namespace runtime_launch_test
