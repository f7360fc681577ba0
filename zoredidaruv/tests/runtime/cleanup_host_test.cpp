// The end of a native session against host-sim: each cleanup request whose
// answer the host withholds is waited out under the one cleanup deadline and
// named in the report, nothing is sent twice, an owner that could not
// release what it holds gives back its capacity unit and keeps only its
// host-resource record, and a client that goes away while an answer of the
// host is on its way leaves nothing behind.

#include "zoredidaruv/tests/runtime/session_host.hpp"

namespace runtime_cleanup_test {
namespace {

using namespace runtime_host;
using hostsim::testing::Fault;

// The request whose answer `fault` withholds.
std::optional<std::uint32_t> withheld_after(const std::optional<Fault>& fault) {
    if (!fault) return std::nullopt;
    return fault->request == "1516" ? 520u : 502u;
}

// Ends the session and lets the owner's outcome be published: at once when
// every answer comes, otherwise after the cleanup deadline.
std::optional<json::object> end_and_wait(NativeSession& s, const std::optional<Fault>& fault) {
    owner::record_termination(s.handle->control, "disconnect", s.clock.now() + 30s);
    if (fault) {
        EXPECT_TRUE(s.step_until_published(withheld_after(fault)));
    } else {
        EXPECT_TRUE(s.await_published());
    }
    return s.report();
}

std::vector<std::string> issue_codes(const json::object& report) {
    std::vector<std::string> codes;
    if (const auto* issues = report.if_contains("issues"))
        for (const auto& issue : issues->as_array()) codes.emplace_back(issue.at("code").as_string());
    return codes;
}

TEST(NativeCleanupHost, EachUnconfirmedStageIsNamedAndNothingIsSentTwice) {
    struct Case {
        const char* what;
        bool attach;
        bool configure;
        std::optional<Fault> fault;
        std::vector<std::string> issues;
        std::uint64_t halt_releases;  // 509
        std::uint64_t target_ends;    // 520
        std::uint64_t end_debugs = 1;  // 502
    };
    const std::vector<Case> cases = {
        {"launch, every answer", false, true, std::nullopt, {}, 0, 1},
        {"launch, the target's end withheld", false, true,
         Fault{.name = "silence", .server = "debughub", .request = "1516"},
         {"target_termination_unverified", "end_debug_unverified"}, 0, 1, 0},
        {"launch, the end of debugging withheld", false, true,
         Fault{.name = "silence", .server = "debughub", .request = "1501"},
         {"end_debug_unverified"}, 0, 1},
        {"launch, the target's end cut short", false, true,
         Fault{.name = "frame-truncated", .server = "debughub", .request = "1516"},
         {"target_termination_unverified", "end_debug_unverified"}, 0, 1, 0},
        {"attach at its halt, every answer", true, false, std::nullopt, {}, 1, 0},
        {"attach at its halt, the end of debugging withheld", true, false,
         Fault{.name = "silence", .server = "debughub", .request = "1501"},
         {"end_debug_unverified"}, 1, 0},
        {"attach released, the end of debugging withheld", true, true,
         Fault{.name = "silence", .server = "debughub", .request = "1501"},
         {"end_debug_unverified"}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NativeSession s;
        ASSERT_TRUE(s.host);
        ASSERT_TRUE(c.attach ? s.attach() : s.launch("STEPPER"));
        s.until_event("initialized");
        if (c.configure) {
            EXPECT_TRUE(s.request_answer("configurationDone").at("success").as_bool());
            if (!c.attach) s.until_event("stopped");
        }
        if (c.fault) { ASSERT_TRUE(s.host->sim->set_fault(*c.fault)); }
        auto report = end_and_wait(s, c.fault);
        ASSERT_TRUE(report);
        const auto codes = issue_codes(*report);
        EXPECT_EQ(report->at("status"), c.issues.empty() ? "complete" : "unknown") << text(*report);
        for (const auto& issue : c.issues)
            EXPECT_NE(std::find(codes.begin(), codes.end(), issue), codes.end()) << issue << " in " << text(*report);
        EXPECT_EQ(s.frames(509), c.halt_releases);
        EXPECT_EQ(s.frames(520), c.target_ends);
        EXPECT_EQ(s.frames(502), c.end_debugs);
        EXPECT_EQ(s.frames(501), 1u);
    }
}

TEST(NativeCleanupHost, AnOwnerThatKeepsHostResourcesGivesBackItsCapacity) {
    const auto parked_before = owner::parked_owner_records().size();
    {
        NativeSession s;
        ASSERT_TRUE(s.host);
        s.launch_to_entry("STEPPER");
        const Fault silence{.name = "silence", .server = "debughub", .request = "1516"};
        ASSERT_TRUE(s.host->sim->set_fault(silence));
        auto report = end_and_wait(s, silence);
        ASSERT_TRUE(report);
        EXPECT_TRUE(report->contains("recovery")) << text(*report);
        auto status = s.handle->status.borrow();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, owner::OwnerStatus::State::Failed);
        EXPECT_EQ(status->category, zezuz::ErrorCategory::Unknown);
        // The task ended: its queues are closed.
        for (int i = 0; i < 1000 && !s.handle->output.is_finished(); ++i) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(s.handle->output.is_finished());
    }
    const auto parked = owner::parked_owner_records();
    ASSERT_EQ(parked.size(), parked_before + 1);
    const auto& record = parked.back().as_object();
    EXPECT_EQ(record.at("cleanupId"), "00112233445566778899AABBCCDDEEFF");
    EXPECT_TRUE(record.at("recovery").at("targetJob").as_string().ends_with("/TESTUSER/STEPPER"));

    // Every unit of the process is free again.
    std::vector<base::async::SemaphorePermit> units;
    for (std::size_t i = 0; i < owner::kNativeCapacity; ++i) {
        auto unit = owner::take_capacity_unit();
        ASSERT_TRUE(unit) << i;
        units.push_back(std::move(*unit));
    }
}

// Sends `command` with the host holding back `event`, the receipt of
// `request`; once the request has reached the host the client goes away and
// the hold ends: the cleanup takes the receipt when it comes, the program is
// ended, the debug session released and the report complete.
void leave_while_held(NativeSession& s, const char* event, std::uint32_t request, std::string_view command,
                      json::object arguments) {
    const auto before = s.frames(request);
    ASSERT_TRUE(s.host->sim->set_fault(Fault{.name = "hold-event", .server = "debughub", .request = event}));
    s.send(command, std::move(arguments));
    for (int i = 0; i < 20000 && s.frames(request) == before; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(s.frames(request), before) << "the request reached the host";
    owner::record_termination(s.handle->control, "disconnect", s.clock.now() + 30s);
    ASSERT_TRUE(s.host->sim->clear_faults());
    ASSERT_TRUE(s.step_until_published());
    auto report = s.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("status"), "complete") << text(*report);
    EXPECT_EQ(report->at("targetAction"), "terminated") << text(*report);
    EXPECT_EQ(report->at("endDebug"), "acknowledged") << text(*report);
    await_debug_sessions_closed(*s.host->sim);
}

// A client that goes away while an answer of the host is on its way: the
// answer is taken when it comes, the program is ended and the debug session
// released, and the report is complete.
TEST(NativeCleanupHost, AClientGoneWhileAnAnswerIsOnItsWayLeavesNothingBehind) {
    struct Case {
        const char* what;
        const char* event;      // the receipt the host holds back
        std::uint32_t request;  // the request it answers
        const char* command;
    };
    const std::vector<Case> cases = {
        {"a breakpoint write", "1505", 506, "setBreakpoints"},
        {"an evaluation", "1511", 514, "evaluate"},
        {"the Locals", "1508", 511, "variables"},
        {"a step's stop", "1506", 507, "next"},
        {"the stack of a step's stop", "1509", 512, "next"},
        {"the thread of a step's stop", "1510", 513, "next"},
        {"a source page", "1504", 505, "source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NativeSession s;
        ASSERT_TRUE(s.host);
        const auto thread = s.launch_to_entry("STEPPER");
        auto trace = s.request_answer("stackTrace", {{"threadId", thread}});
        const auto frame = trace.at("body").at("stackFrames").at(0);
        const auto source = frame.at("source").at("sourceReference");
        const std::string_view command = c.command;
        json::object arguments{{"threadId", thread}};
        if (command == "setBreakpoints") {
            arguments = {{"source", json::object{{"sourceReference", source}}},
                         {"breakpoints", json::array{json::object{{"line", 3}}}}};
        } else if (command == "evaluate") {
            arguments = {{"expression", "TOTAL"}, {"context", "watch"}, {"frameId", frame.at("id")}};
        } else if (command == "variables") {
            auto scopes = s.request_answer("scopes", {{"frameId", frame.at("id")}});
            arguments = {{"variablesReference", scopes.at("body").at("scopes").at(0).at("variablesReference")}};
        } else if (command == "source") {
            arguments = {{"sourceReference", source}};
        }
        leave_while_held(s, c.event, c.request, command, std::move(arguments));
    }
}


// A program with a scalar and an array, for the answers of value reads and writes.
json::object values_model() {
    static const char* text = R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger cleanup values"}],
  "programs": [
    {"library": "DBGLIB", "name": "VALUES", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "VALUES",
       "pcml": "<pcml version=\"6.0\"><program name=\"VALUES\" path=\"/QSYS.LIB/DBGLIB.LIB/VALUES.PGM\"></program></pcml>",
       "views": [{"id": "VALUES.SRC", "kind": "SOURCE", "main": true, "lines": ["qty = 7;", "qty += 1;", "return;"]}],
       "procedures": [{"name": "VALUES", "view": 0,
         "variables": [{"name": "QTY", "type": "INT4", "value": "7"},
                       {"name": "BIG", "type": "ARRAY", "element": {"type": "INT4"}, "count": 1000}],
         "statements": [{"line": 1}, {"line": 2, "assign": "QTY", "add": 1}, {"line": 3, "return": true}]}]}]}
  ]
})JSON";
    return json::parse(text).as_object();
}

// As above, for the answers of values: an assignment's read-back, a window
// of the Locals' array, and a window of an evaluated array.
TEST(NativeCleanupHost, AClientGoneWhileAValueAnswerIsOnItsWayLeavesNothingBehind) {
    enum class Ask { Assignment, LocalsWindow, EvaluatedWindow };
    struct Case {
        const char* what;
        const char* event;      // the receipt the host holds back
        std::uint32_t request;  // the request it answers
        Ask ask;
    };
    const std::vector<Case> cases = {
        {"an assignment", "1513", 515, Ask::Assignment},
        {"a window of the Locals' array", "1514", 516, Ask::LocalsWindow},
        {"a window of an evaluated array", "1514", 516, Ask::EvaluatedWindow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NativeSession s(std::make_shared<HostRuntime>(values_model()));
        ASSERT_TRUE(s.host);
        s.client_flags = {1, 1, 1};
        const auto thread = s.launch_to_entry("VALUES");
        auto trace = s.request_answer("stackTrace", {{"threadId", thread}});
        const auto frame = trace.at("body").at("stackFrames").at(0).at("id");
        auto scopes = s.request_answer("scopes", {{"frameId", frame}});
        const auto locals = scopes.at("body").at("scopes").at(0).at("variablesReference");
        // The Locals are read first: an assignment names a variable of them.
        const auto rows = s.request_answer("variables", {{"variablesReference", locals}});
        json::value big;
        for (const auto& row : rows.at("body").at("variables").as_array())
            if (row.at("name") == "BIG") big = row.at("variablesReference");
        ASSERT_FALSE(big.is_null()) << text(rows);
        std::string_view command = "variables";
        json::object arguments;
        if (c.ask == Ask::Assignment) {
            command = "setVariable";
            arguments = {{"variablesReference", locals}, {"name", "QTY"}, {"value", "42"}};
        } else if (c.ask == Ask::LocalsWindow) {
            arguments = {{"variablesReference", big}, {"start", 0}, {"count", 10}};
        } else {
            auto evaluated =
                s.request_answer("evaluate", {{"expression", "BIG"}, {"context", "watch"}, {"frameId", frame}});
            ASSERT_TRUE(evaluated.at("success").as_bool()) << text(evaluated);
            arguments = {{"variablesReference", evaluated.at("body").at("variablesReference")},
                         {"start", 5},
                         {"count", 10}};
        }
        leave_while_held(s, c.event, c.request, command, std::move(arguments));
    }
}

}  // namespace
}  // namespace runtime_cleanup_test
