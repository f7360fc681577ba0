// The native session's runs with its debug connection cut at many points:
// a continue past a log point, a conditional and a hit-count breakpoint in
// a loop (each hit a stop the host reports, its stack and thread read, then
// the log message's value read or the hit counted, and a resume), steps
// into and out of a call, and a continue to the program's end (attached
// jobs: zoredidaruv/tests/cut_attach). What the client was shown is
// compared with what host-sim holds: no log line for a hit the host did not
// report, each line with the value of its hit; a stop shown only where the
// host's program stands, on the hit its condition or count names; the end
// shown only when the host's program ended.
//
// The sweep's rounds and cut points: zoredidaruv/tests/cut/sweep.hpp.

#include "zoredidaruv/tests/cut/sweep.hpp"

namespace debug_run_cut_test {
namespace {

using namespace debug_cut;

// The line every breakpoint of the loop is set at, and its hits: QTY is
// the hit's number there.
constexpr int kLoopLine = 3;
constexpr int kLoopHits = 6;

// DBGLIB/RUNS: a loop of six passes adding 1 to QTY, then a call of SUB.
json::object run_model() {
    static const char* text = R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger run cut tests"}],
  "programs": [
    {"library": "DBGLIB", "name": "RUNS", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "RUNS",
       "pcml": "<pcml version=\"6.0\"><program name=\"RUNS\" path=\"/QSYS.LIB/DBGLIB.LIB/RUNS.PGM\"></program></pcml>",
       "views": [{"id": "RUNS.SRC", "kind": "SOURCE", "main": true,
                  "lines": ["qty = 0;", "qty += 1;", "total = qty;", "if qty < 6; goto 2;", "callp sub();",
                            "return;", "dcl-proc sub;", "  x = 1;", "  return;"]}],
       "procedures": [
         {"name": "RUNS", "view": 0,
          "variables": [{"name": "QTY", "type": "INT4", "value": "0"}, {"name": "TOTAL", "type": "INT4"}],
          "statements": [{"line": 1}, {"line": 2, "assign": "QTY", "add": 1}, {"line": 3, "assign": "TOTAL", "from": "QTY"},
                         {"line": 4, "loop": {"count": 5, "to": 2}}, {"line": 5, "call": "SUB"},
                         {"line": 6, "return": true}]},
         {"name": "SUB", "view": 0, "variables": [{"name": "X", "type": "INT4"}],
          "statements": [{"line": 8, "assign": "X", "value": "1"}, {"line": 9, "return": true}]}]}]}
  ]
})JSON";
    return json::parse(text).as_object();
}

// The log lines among what came.
std::vector<std::string> output_lines(const Answer& a) {
    std::vector<std::string> lines;
    for (const auto* m : a.events("output")) lines.emplace_back(m->at("body").at("output").as_string());
    return lines;
}

// A log point's lines: the n-th with the value of the n-th hit, never more
// than the host made, never a stop, and the end shown after all of them.
std::string logs_agree(const Answer& a, const Held& h) {
    const auto lines = output_lines(a);
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] != "pass " + std::to_string(i + 1) + "\n") return "log line " + std::to_string(i + 1) + ": " + lines[i];
    const auto hits = h.hits.contains(kLoopLine) ? h.hits.at(kLoopLine) : 0;
    if (lines.size() > hits)
        return std::to_string(lines.size()) + " log lines for " + std::to_string(hits) + " hits the host made";
    if (!a.events("stopped").empty()) return "a log point stopped";
    if (!a.events("exited").empty() && lines.size() != kLoopHits) return "the end shown before every hit was logged";
    return end_agrees(a, h);
}

// A breakpoint's stop is shown at the hit that `qty` names (the n-th, as
// the host counted them), after one hit of a condition or `qty` hits of a
// count.
Check loop_stop_agrees(const char* qty, std::uint64_t hits) {
    return [qty, hits](const Answer& a, const Held& h) -> std::string {
        if (auto why = stop_agrees(a, h, kLoopLine); !why.empty()) return why;
        if (!a.events("stopped").empty()) {
            if (h.qty != qty) return "a stop shown at another hit than the host's QTY = " + std::string(qty);
            const auto held = h.hits.contains(kLoopLine) ? h.hits.at(kLoopLine) : 0;
            if (held != hits) return "a stop shown after " + std::to_string(held) + " hits the host made";
        }
        return end_agrees(a, h);
    };
}

// Places the breakpoint; with `to_it`, continues to its stop.
std::function<void(NativeSession&, Stop&)> place(json::object breakpoint, bool to_it = false) {
    return [breakpoint, to_it](NativeSession& s, Stop& stop) {
        auto placed = s.request_answer("setBreakpoints", point_at(stop, breakpoint));
        ASSERT_TRUE(placed.at("success").as_bool()) << text(placed);
        if (!to_it) return;
        ASSERT_TRUE(s.request_answer("continue", {{"threadId", stop.thread}}).at("success").as_bool());
        auto hit = s.event("stopped");
        ASSERT_EQ(hit.at("body").at("reason"), "breakpoint") << text(hit);
    };
}

const std::vector<Operation>& operations() {
    static const std::vector<Operation> list = {
        {.name = "log point",
         .prepare = place({{"line", kLoopLine}, {"logMessage", "pass {QTY}"}}),
         .request = [](const Stop& stop) { return control("continue", stop); },
         .check = logs_agree,
         .plain = shows(0)},
        {.name = "conditional breakpoint",
         .prepare = place({{"line", kLoopLine}, {"condition", "QTY = 4"}}),
         .request = [](const Stop& stop) { return control("continue", stop); },
         .check = loop_stop_agrees("4", 1),
         .plain = shows(kLoopLine)},
        {.name = "hit count breakpoint",
         .prepare = place({{"line", kLoopLine}, {"hitCondition", "3"}}),
         .request = [](const Stop& stop) { return control("continue", stop); },
         .check = loop_stop_agrees("3", 3),
         .plain = shows(kLoopLine)},
        {.name = "step into a call",
         .prepare = place({{"line", 5}}, true),
         .request = [](const Stop& stop) { return control("stepIn", stop); },
         .check = step_agrees(8),
         .plain = shows(8)},
        {.name = "step out of a call",
         .prepare = place({{"line", 8}}, true),
         .request = [](const Stop& stop) { return control("stepOut", stop); },
         .check = step_agrees(6),
         .plain = shows(6)},
        {.name = "continue to the end",
         .prepare = [](NativeSession&, Stop&) {},
         .request = [](const Stop& stop) { return control("continue", stop); },
         .check = step_agrees(0),
         .plain = shows(0)},
    };
    return list;
}

class NativeRunCut : public CutSweep {
protected:
    NativeRunCut() : CutSweep(run_model(), Target{"DBGLIB/RUNS", "RUNS.SRC", {"QTY", "X"}}) {}
};

TEST_P(NativeRunCut, EveryCutLeavesWhatWasShownAsTheHostRanIt) { sweep(operations().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Operations, NativeRunCut, ::testing::Range<std::size_t>(0, operations().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return test_name(operations().at(info.param).name);
                         });

}  // namespace
}  // namespace debug_run_cut_test
