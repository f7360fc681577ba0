// Line breakpoints against host-sim: each change one native write with its
// receipt verified, a line moved to the next statement answered at its new
// line, hit conditions and log messages decided at the hits with their
// counters kept across an identical re-send, conditions evaluated by the
// host, refusals answered per line, and a receipt for another view that
// leaves the session's breakpoints untrusted.
#include "zoredidaruv/tests/runtime/session_host.hpp"

namespace breakpoints_host_test {
namespace {

using namespace runtime_host;
using hostsim::testing::Fault;

json::object loop_model() {
    static const char* text = R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger breakpoint tests"}],
  "programs": [
    {"library": "DBGLIB", "name": "LOOP", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "LOOP",
       "pcml": "<pcml version=\"6.0\"><program name=\"LOOP\" path=\"/QSYS.LIB/DBGLIB.LIB/LOOP.PGM\"></program></pcml>",
       "views": [{"id": "LOOP.SRC", "kind": "SOURCE", "main": true,
                  "lines": ["qty = 0;", "qty += 1;", "if qty < 6; goto 2;", "", "return;"]}],
       "procedures": [{"name": "LOOP", "view": 0,
         "variables": [{"name": "QTY", "type": "INT4", "value": "0"}],
         "statements": [{"line": 1}, {"line": 2, "assign": "QTY", "add": 1},
                        {"line": 3, "loop": {"count": 5, "to": 2}}, {"line": 5, "return": true}]}]}]}
  ]
})JSON";
    return json::parse(text).as_object();
}

struct Entry {
    std::int64_t thread = 0;
    std::int64_t source = 0;
};

Entry launch_to_entry(NativeSession& s) {
    Entry entry;
    EXPECT_TRUE(s.launch("LOOP"));
    s.until_event("initialized");
    EXPECT_TRUE(s.request_answer("configurationDone").at("success").as_bool());
    entry.thread = s.event("stopped").at("body").at("threadId").to_number<std::int64_t>();
    auto trace = s.request_answer("stackTrace", {{"threadId", entry.thread}});
    entry.source =
        trace.at("body").at("stackFrames").at(0).at("source").at("sourceReference").to_number<std::int64_t>();
    return entry;
}

json::object set(const Entry& entry, json::array breakpoints) {
    return {{"source", json::object{{"sourceReference", entry.source}}}, {"breakpoints", std::move(breakpoints)}};
}

const json::array& placed(const json::object& response) { return response.at("body").at("breakpoints").as_array(); }

std::string qty(NativeSession& s) {
    auto answer = s.request_answer("evaluate", {{"expression", "QTY"}, {"context", "watch"}});
    return answer.at("success").as_bool() ? std::string(answer.at("body").at("result").as_string()) : "?";
}

// Continues to the next stop (its event) or the program's end (none).
std::optional<json::object> run_on(NativeSession& s, const Entry& entry, std::vector<std::string>* output = nullptr) {
    auto answer = s.request_answer("continue", {{"threadId", entry.thread}});
    EXPECT_TRUE(answer.at("success").as_bool()) << text(answer);
    auto seen = s.until([](const json::object& m) {
        return m.at("type") == "event" && (m.at("event") == "stopped" || m.at("event") == "terminated");
    });
    if (output)
        for (const auto& m : seen)
            if (m.at("type") == "event" && m.at("event") == "output")
                output->push_back(std::string(m.at("body").at("output").as_string()));
    if (seen.empty() || seen.back().at("event") != "stopped") return std::nullopt;
    return seen.back();
}

TEST(BreakpointsAgainstHostSim, PlacedMovedHitAndLogged) {
    NativeSession s(std::make_shared<HostRuntime>(loop_model()));
    ASSERT_TRUE(s.host);
    const auto entry = launch_to_entry(s);
    const auto writes = s.frames(506);

    auto first = s.request_answer(
        "setBreakpoints", set(entry, {json::object{{"line", 2}, {"hitCondition", ">=3"}}, json::object{{"line", 4}}}));
    ASSERT_TRUE(first.at("success").as_bool()) << text(first);
    ASSERT_EQ(placed(first).size(), 2u);
    EXPECT_EQ(placed(first)[0].at("verified"), true);
    EXPECT_EQ(placed(first)[0].at("line"), 2);
    EXPECT_EQ(placed(first)[1].at("verified"), true);
    EXPECT_EQ(placed(first)[1].at("line"), 5) << "moved to the next statement";
    EXPECT_EQ(s.frames(506) - writes, 2u);
    const auto id = placed(first)[0].at("id");

    // The third hit of line 2 is the first that stops.
    auto stop = run_on(s, entry);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->at("body").at("reason"), "breakpoint");
    EXPECT_EQ(stop->at("body").at("hitBreakpointIds"), json::array{id});
    EXPECT_EQ(qty(s), "2");

    // The same request again: nothing written, the same ids, the counter kept.
    auto again = s.request_answer(
        "setBreakpoints", set(entry, {json::object{{"line", 2}, {"hitCondition", ">=3"}}, json::object{{"line", 4}}}));
    EXPECT_EQ(placed(again)[0].at("id"), id);
    EXPECT_EQ(s.frames(506) - writes, 2u);
    stop = run_on(s, entry);
    ASSERT_TRUE(stop);
    EXPECT_EQ(qty(s), "3") << "the fourth hit stops too";

    // A log point in its place: one write removes line 5, the log prints
    // with the variable's value read at each hit, without stopping, and the
    // program runs to its end.
    auto logged =
        s.request_answer("setBreakpoints", set(entry, {json::object{{"line", 2}, {"logMessage", "pass {{n}} {qty}"}}}));
    ASSERT_TRUE(logged.at("success").as_bool()) << text(logged);
    EXPECT_EQ(s.frames(506) - writes, 3u);
    std::vector<std::string> output;
    EXPECT_FALSE(run_on(s, entry, &output));
    EXPECT_EQ(output, (std::vector<std::string>{"pass {n} 4\n", "pass {n} 5\n"}));
}

// A log message's variable of more nodes than one receipt may hold (a
// structure of 5,000 fields, whose receipt holds 5,001) prints as one the
// host could not read, at every hit, and the program runs on to its end.
TEST(BreakpointsAgainstHostSim, ALoggedValueOfMoreNodesThanAReceiptMayHoldPrintsUnavailable) {
    auto model = loop_model();
    add_variable(model, 0, wide_structure());
    NativeSession s(std::make_shared<HostRuntime>(std::move(model)));
    ASSERT_TRUE(s.host);
    const auto entry = launch_to_entry(s);
    auto logged =
        s.request_answer("setBreakpoints", set(entry, {json::object{{"line", 2}, {"logMessage", "{qty} {wide}"}}}));
    ASSERT_TRUE(logged.at("success").as_bool()) << text(logged);
    std::vector<std::string> output;
    EXPECT_FALSE(run_on(s, entry, &output));
    std::vector<std::string> expected;
    for (int hit = 0; hit < 6; ++hit) expected.push_back(std::to_string(hit) + " <unavailable>\n");
    EXPECT_EQ(output, expected);
    owner::record_termination(s.handle->control, "disconnect", s.clock.now() + 30s);
    ASSERT_TRUE(s.await_published());
    auto report = s.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("status"), "complete") << text(*report);
}

TEST(BreakpointsAgainstHostSim, ConditionsRefusalsAndAnUntrustedReceipt) {
    NativeSession s(std::make_shared<HostRuntime>(loop_model()));
    ASSERT_TRUE(s.host);
    const auto entry = launch_to_entry(s);

    // A step that ends on a breakpoint's line is the step's stop, whatever
    // the breakpoint's hit condition says.
    (void)s.request_answer("setBreakpoints", set(entry, {json::object{{"line", 2}, {"hitCondition", "5"}}}));
    (void)s.request_answer("next", {{"threadId", entry.thread}});
    auto stepped = s.until([](const json::object& m) {
        return m.at("type") == "event" && (m.at("event") == "stopped" || m.at("event") == "terminated");
    });
    ASSERT_FALSE(stepped.empty());
    EXPECT_EQ(stepped.back().at("event"), "stopped");
    EXPECT_EQ(qty(s), "0");

    // The host evaluates the condition: the stop comes when it holds.
    auto conditional =
        s.request_answer("setBreakpoints", set(entry, {json::object{{"line", 3}, {"condition", "QTY = 4"}}}));
    ASSERT_EQ(placed(conditional)[0].at("verified"), true) << text(conditional);
    ASSERT_TRUE(run_on(s, entry));
    EXPECT_EQ(qty(s), "4");

    // Refusals are answered per line; the rest is placed.
    ASSERT_TRUE(s.host->sim->set_fault(
        Fault{.name = "breakpoint-reject", .server = "debughub", .request = "1505", .once = true}));
    auto refused = s.request_answer(
        "setBreakpoints", set(entry, {json::object{{"line", 1}}, json::object{{"line", 3}, {"condition", "QTY = 4"}},
                                      json::object{{"line", 2}, {"condition", "QTY ="}}}));
    ASSERT_TRUE(refused.at("success").as_bool()) << text(refused);
    EXPECT_EQ(placed(refused)[0].at("verified"), false);
    EXPECT_NE(std::string(placed(refused)[0].at("message").as_string()).find("CPF7E02"), std::string::npos);
    EXPECT_EQ(placed(refused)[1].at("verified"), true);
    EXPECT_EQ(placed(refused)[2].at("verified"), false) << "a condition the host cannot parse";

    // Refused before anything is written.
    json::array many;
    for (int i = 0; i < 129; ++i) many.emplace_back(json::object{{"line", 1}});
    const auto before = s.frames(506);
    EXPECT_FALSE(s.request_answer("setBreakpoints", set(entry, std::move(many))).at("success").as_bool());
    auto oversized = s.request_answer("setBreakpoints",
                                      set(entry, {json::object{{"line", 2}, {"condition", std::string(4097, 'A')}}}));
    EXPECT_FALSE(oversized.at("success").as_bool());
    EXPECT_FALSE(s.request_answer("setBreakpoints", set(entry, {json::object{{"line", 0}}})).at("success").as_bool());
    EXPECT_EQ(s.frames(506), before);

    // A row for another view: the point may be held, nothing is trusted.
    ASSERT_TRUE(s.host->sim->set_fault(
        Fault{.name = "breakpoint-other-view", .server = "debughub", .request = "1505", .once = true}));
    auto tainted = s.request_answer("setBreakpoints", set(entry, {json::object{{"line", 2}}}));
    ASSERT_TRUE(tainted.at("success").as_bool()) << text(tainted);
    EXPECT_EQ(placed(tainted).back().at("verified"), false);
    auto later = s.request_answer("setBreakpoints", set(entry, {json::object{{"line", 5}}}));
    EXPECT_EQ(placed(later)[0].at("message"),
              "Unsupported breakpoint request; clear registered breakpoints before resuming");
    auto resumed = s.request_answer("continue", {{"threadId", entry.thread}});
    EXPECT_FALSE(resumed.at("success").as_bool()) << "a point nobody asked for may be held";
}

// The points host-sim's debug session holds in LOOP's view: line → condition.
std::map<std::string, std::string> host_points(NativeSession& s) {
    std::map<std::string, std::string> points;
    const auto sessions = report(*s.host->sim, "debugBreakpoints").at("sessions").as_object();
    for (const auto& [session, views] : sessions)
        if (const auto* view = views.as_object().if_contains("LOOP.SRC"))
            for (const auto& [line, point] : view->as_object())
                points[std::string(line)] = std::string(point.at("condition").as_string());
    return points;
}

TEST(BreakpointsAgainstHostSim, ARemovalTheServerRefusesIsNeverShownAsDone) {
    NativeSession s(std::make_shared<HostRuntime>(loop_model()));
    ASSERT_TRUE(s.host);
    const auto entry = launch_to_entry(s);
    const auto rejected =
        "Native breakpoint update was rejected; clear breakpoints before resuming, or Stop and restart if clearing fails";
    const auto refuse_next = [&] {
        ASSERT_TRUE(s.host->sim->set_fault(
            Fault{.name = "breakpoint-reject", .server = "debughub", .request = "1505", .once = true}));
    };
    ASSERT_EQ(placed(s.request_answer("setBreakpoints", set(entry, {json::object{{"line", 2}}})))[0].at("verified"),
              true);

    // A clear whose removal the server refuses fails with the reason, and
    // one that replaces the point answers its lines with it: the host still
    // holds line 2, and the program is not resumed into it.
    refuse_next();
    auto cleared = s.request_answer("setBreakpoints", set(entry, {}));
    EXPECT_FALSE(cleared.at("success").as_bool()) << text(cleared);
    EXPECT_EQ(cleared.at("message"), rejected);
    refuse_next();
    auto replaced = s.request_answer("setBreakpoints", set(entry, {json::object{{"line", 5}}}));
    ASSERT_TRUE(replaced.at("success").as_bool()) << text(replaced);
    EXPECT_EQ(placed(replaced)[0].at("verified"), false);
    EXPECT_EQ(placed(replaced)[0].at("message"), rejected);
    EXPECT_EQ(host_points(s), (std::map<std::string, std::string>{{"2", ""}}));
    EXPECT_FALSE(s.request_answer("continue", {{"threadId", entry.thread}}).at("success").as_bool());

    // The next clear removes it, and the program runs to its end.
    auto again = s.request_answer("setBreakpoints", set(entry, {}));
    EXPECT_TRUE(again.at("success").as_bool()) << text(again);
    EXPECT_TRUE(host_points(s).empty());
    EXPECT_FALSE(run_on(s, entry)) << "no stop at the removed point";
}

TEST(BreakpointsAgainstHostSim, AClearTheServerDoesNotConfirmFails) {
    NativeSession s(std::make_shared<HostRuntime>(loop_model()));
    ASSERT_TRUE(s.host);
    const auto entry = launch_to_entry(s);
    ASSERT_EQ(placed(s.request_answer("setBreakpoints", set(entry, {json::object{{"line", 2}}})))[0].at("verified"),
              true);
    ASSERT_TRUE(s.host->sim->set_fault(
        Fault{.name = "breakpoint-state", .server = "debughub", .request = "1505", .once = true}));
    auto cleared = s.request_answer("setBreakpoints", set(entry, {}));
    EXPECT_FALSE(cleared.at("success").as_bool()) << text(cleared);
    EXPECT_EQ(cleared.at("body").at("error").at("variables").at("category"), "Protocol");
    EXPECT_FALSE(s.request_answer("continue", {{"threadId", entry.thread}}).at("success").as_bool());
}

// Every requested breakpoint has its answer, in request order: a line asked
// for twice is one native point answered twice, and refused when the two
// ask for different conditions or behaviours.
// The host returns no text for the source's final line: a request that
// asks for a point there is answered, every line of it, with the reason
// and writes nothing; a request without that line is placed as ever.
TEST(BreakpointsAgainstHostSim, APointOnTheFinalLineWithoutText) {
    NativeSession s(std::make_shared<HostRuntime>(loop_model()));
    ASSERT_TRUE(s.host);
    ASSERT_TRUE(
        s.host->sim->set_fault(Fault{.name = "source-final-line", .server = "debughub", .request = "1504", .value = 9565}));
    const auto entry = launch_to_entry(s);
    const auto shown = s.request_answer("source", {{"sourceReference", entry.source}});
    ASSERT_TRUE(shown.at("success").as_bool()) << text(shown);
    const auto writes = s.frames(1505);

    const auto final_line = s.request_answer("setBreakpoints", set(entry, {json::object{{"line", 2}}, json::object{{"line", 5}}}));
    ASSERT_TRUE(final_line.at("success").as_bool()) << text(final_line);
    ASSERT_EQ(placed(final_line).size(), 2u);
    for (const auto& answer : placed(final_line)) {
        EXPECT_EQ(answer.at("verified"), false);
        EXPECT_EQ(answer.at("message"),
                  "Source text is unavailable for this breakpoint; clear this source's breakpoints before resuming.");
    }
    EXPECT_EQ(s.frames(1505), writes) << "nothing is written";

    const auto elsewhere = s.request_answer("setBreakpoints", set(entry, {json::object{{"line", 2}}}));
    ASSERT_TRUE(elsewhere.at("success").as_bool()) << text(elsewhere);
    EXPECT_EQ(placed(elsewhere)[0].at("verified"), true) << text(elsewhere);
}

TEST(BreakpointsAgainstHostSim, ALineAskedForTwiceIsAnsweredTwice) {
    NativeSession s(std::make_shared<HostRuntime>(loop_model()));
    ASSERT_TRUE(s.host);
    const auto entry = launch_to_entry(s);
    const auto writes = s.frames(506);

    auto twice = s.request_answer("setBreakpoints", set(entry, {json::object{{"line", 2}}, json::object{{"line", 2}},
                                                              json::object{{"line", 4}}}));
    ASSERT_TRUE(twice.at("success").as_bool()) << text(twice);
    ASSERT_EQ(placed(twice).size(), 3u) << text(twice);
    EXPECT_EQ(placed(twice)[0].at("line"), 2);
    EXPECT_EQ(placed(twice)[1].at("line"), 2);
    EXPECT_EQ(placed(twice)[1].at("verified"), true);
    EXPECT_EQ(placed(twice)[0].at("id"), placed(twice)[1].at("id"));
    EXPECT_EQ(placed(twice)[2].at("line"), 5);
    EXPECT_EQ(s.frames(506) - writes, 2u);

    auto trimmed = s.request_answer(
        "setBreakpoints", set(entry, {json::object{{"line", 3}, {"condition", "QTY = 4"}},
                                      json::object{{"line", 3}, {"condition", " QTY = 4 "}, {"hitCondition", ">=1"}},
                                      json::object{{"line", 3}, {"condition", "QTY = 4"}, {"hitCondition", ">=1"}}}));
    EXPECT_FALSE(trimmed.at("success").as_bool()) << "a hit condition on one of them only";
    trimmed = s.request_answer("setBreakpoints", set(entry, {json::object{{"line", 3}, {"condition", "QTY = 4"}},
                                                             json::object{{"line", 3}, {"condition", " QTY = 4 "}}}));
    ASSERT_TRUE(trimmed.at("success").as_bool()) << text(trimmed);
    ASSERT_EQ(placed(trimmed).size(), 2u);
    EXPECT_EQ(placed(trimmed)[1].at("verified"), true);

    const auto before = s.frames(506);
    const json::array conflicting[] = {
        {json::object{{"line", 2}}, json::object{{"line", 2}, {"condition", "QTY = 1"}}},
        {json::object{{"line", 2}}, json::object{{"line", 2}, {"hitCondition", "3"}}},
        {json::object{{"line", 2}, {"logMessage", "a"}}, json::object{{"line", 2}, {"logMessage", "b"}}},
    };
    for (const auto& breakpoints : conflicting) {
        const auto refused = s.request_answer("setBreakpoints", set(entry, breakpoints));
        EXPECT_FALSE(refused.at("success").as_bool()) << text(breakpoints);
        EXPECT_EQ(refused.at("message"), "Different breakpoint conditions resolve to the same executable line.")
            << text(refused);
        EXPECT_EQ(refused.at("body").at("error").at("variables").at("category"), "Data") << text(refused);
    }
    EXPECT_EQ(s.frames(506), before);
}

}  // namespace
}  // namespace breakpoints_host_test
