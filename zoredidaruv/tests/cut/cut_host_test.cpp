// The native session's work of several host exchanges with its debug
// connection cut at many points: breakpoint sets of many writes (additions,
// and a replacement that removes before it adds), a Locals read, an array
// window, an assignment, an evaluation, a step and a continue to a
// breakpoint. Each round launches afresh to the operation's stop, cuts one
// request of host-sim's debug server (on its way, "cut-request" and
// "cut-bytes", so that the host never serves it; or its answer, "close" and
// "truncate", after the host served it) and compares what the client was
// answered with what host-sim holds, read from host-sim itself: a breakpoint
// answered verified is one the host held, a value answered is the host's, an
// assignment is answered done only when the host holds the value; the owner
// then ends, its report published, and a later request finds it gone.
//
// The sweep's rounds and cut points: sweep.hpp.

#include "zoredidaruv/tests/cut/sweep.hpp"

namespace debug_cut_test {
namespace {

using namespace debug_cut;

// DBGLIB/CUTS: twelve lines, each adding 1 to QTY (7 at the entry stop)
// but the first and the last; a character field and an array beside it.
json::object cut_model() {
    json::array lines, statements;
    for (int line = 1; line <= 12; ++line) {
        lines.emplace_back(line == 12 ? "return;" : "qty += 1;");
        json::object statement{{"line", line}};
        if (line == 12) statement["return"] = true;
        else if (line > 1) statement.insert({{"assign", "QTY"}, {"add", 1}});
        statements.emplace_back(std::move(statement));
    }
    json::array variables{
        json::object{{"name", "QTY"}, {"type", "INT4"}, {"value", "7"}},
        json::object{{"name", "CODE"}, {"type", "CHAR"}, {"length", 4}, {"value", "AB"}},
        json::object{{"name", "DIGITS"}, {"type", "ZONED"}, {"digits", 5}, {"scale", 1}, {"value", "3.5"}},
        json::object{{"name", "FLAGS"}, {"type", "IND"}, {"value", "1"}},
        json::object{{"name", "BIG"}, {"type", "ARRAY"}, {"element", json::object{{"type", "INT4"}}}, {"count", 1000}}};
    json::object procedure{{"name", "CUTS"}, {"view", 0}, {"variables", std::move(variables)},
                           {"statements", std::move(statements)}};
    json::object view{{"id", "CUTS.SRC"}, {"kind", "SOURCE"}, {"main", true}, {"lines", std::move(lines)}};
    json::object module{{"name", "CUTS"},
                        {"pcml", R"(<pcml version="6.0"><program name="CUTS" path="/QSYS.LIB/DBGLIB.LIB/CUTS.PGM">)"
                                 R"(</program></pcml>)"},
                        {"views", json::array{std::move(view)}},
                        {"procedures", json::array{std::move(procedure)}}};
    json::object program{{"library", "DBGLIB"}, {"name", "CUTS"},       {"attribute", "RPGLE"},
                         {"minParameters", 0},  {"maxParameters", 0}, {"modules", json::array{std::move(module)}}};
    return {{"libraries", json::array{json::object{{"name", "DBGLIB"}, {"text", "Debugger cut tests"}}}},
            {"programs", json::array{std::move(program)}}};
}

std::string breakpoints_agree(const Answer& a, const Held& h) {
    if (!a.response || !a.success()) return {};  // the request failed: nothing was answered placed
    std::set<std::int64_t> verified;
    for (const auto& point : a.response->at("body").at("breakpoints").as_array())
        if (point.at("verified").as_bool()) verified.insert(point.at("line").to_number<std::int64_t>());
    if (verified == h.breakpoints) return {};
    std::string why = "answered verified:";
    for (const auto line : verified) why += " " + std::to_string(line);
    why += "; the host holds:";
    for (const auto line : h.breakpoints) why += " " + std::to_string(line);
    return why;
}

const std::vector<Operation>& operations() {
    static const std::vector<Operation> list = {
        {"eight breakpoints added", [](NativeSession&, Stop&) {},
         [](const Stop& stop) {
             return std::pair{std::string("setBreakpoints"), breakpoint_set(stop, {2, 3, 4, 5, 6, 7, 8, 9})};
         },
         breakpoints_agree},
        {"four breakpoints replaced by four",
         [](NativeSession& s, Stop& stop) {
             auto placed = s.request_answer("setBreakpoints", breakpoint_set(stop, {2, 3, 4, 5}));
             ASSERT_TRUE(placed.at("success").as_bool()) << text(placed);
         },
         [](const Stop& stop) {
             return std::pair{std::string("setBreakpoints"), breakpoint_set(stop, {6, 7, 8, 9})};
         },
         breakpoints_agree},
        {"Locals read", [](NativeSession&, Stop&) {},
         [](const Stop& stop) {
             return std::pair{std::string("variables"), json::object{{"variablesReference", stop.locals}}};
         },
         [](const Answer& a, const Held& h) -> std::string {
             if (!a.success()) return {};
             const auto rows = a.response->at("body").at("variables").as_array().size();
             if (rows != 5) return "Locals answered with " + std::to_string(rows) + " rows of 5";
             if (value_in(*a.response, "QTY") != h.qty) return "Locals answered QTY other than the host holds";
             return {};
         }},
        {"array window read",
         [](NativeSession& s, Stop& stop) {
             auto locals = s.request_answer("variables", {{"variablesReference", stop.locals}});
             ASSERT_TRUE(locals.at("success").as_bool()) << text(locals);
             for (const auto& row : locals.at("body").at("variables").as_array())
                 if (row.at("name") == "BIG") stop.big = row.at("variablesReference").to_number<std::int64_t>();
             ASSERT_GT(stop.big, 0);
         },
         [](const Stop& stop) {
             return std::pair{std::string("variables"),
                              json::object{{"variablesReference", stop.big}, {"start", 100}, {"count", 256}}};
         },
         [](const Answer& a, const Held&) -> std::string {
             if (!a.success()) return {};
             const auto rows = a.response->at("body").at("variables").as_array().size();
             if (rows != 256) return "a window answered with " + std::to_string(rows) + " rows of 256";
             return {};
         }},
        {"assignment",
         [](NativeSession& s, Stop& stop) {
             auto locals = s.request_answer("variables", {{"variablesReference", stop.locals}});
             ASSERT_TRUE(locals.at("success").as_bool()) << text(locals);
         },
         [](const Stop& stop) {
             return std::pair{std::string("setVariable"),
                              json::object{{"variablesReference", stop.locals}, {"name", "QTY"}, {"value", "42"}}};
         },
         [](const Answer& a, const Held& h) -> std::string {
             if (!a.response) return "the assignment was not answered";
             if (a.success()) {
                 if (h.qty != "42") return "an assignment answered done that the host does not hold";
                 if (a.response->at("body").at("value") != "42") return "the value answered is not the host's";
                 return {};
             }
             if (a.message() != "Native variable change was not completed or verified")
                 return "a cut assignment answered \"" + a.message() + "\"";
             return {};
         }},
        {"evaluation", [](NativeSession&, Stop&) {},
         [](const Stop& stop) {
             return std::pair{std::string("evaluate"),
                              json::object{{"expression", "QTY"}, {"context", "watch"}, {"frameId", stop.frame}}};
         },
         [](const Answer& a, const Held& h) -> std::string {
             if (!a.success()) return {};
             const auto& result = a.response->at("body").at("result");
             if (!result.is_string() || std::optional<std::string>(result.as_string()) != h.qty)
                 return "an evaluation answered other than the host holds";
             return {};
         }},
        {"step", [](NativeSession&, Stop&) {},
         [](const Stop& stop) {
             return std::pair{std::string("next"), json::object{{"threadId", stop.thread}}};
         },
         step_agrees(2)},
        {"continue to a breakpoint",
         [](NativeSession& s, Stop& stop) {
             auto placed = s.request_answer("setBreakpoints", breakpoint_set(stop, {6}));
             ASSERT_TRUE(placed.at("success").as_bool()) << text(placed);
         },
         [](const Stop& stop) {
             return std::pair{std::string("continue"), json::object{{"threadId", stop.thread}}};
         },
         step_agrees(6)},
    };
    return list;
}

class NativeCut : public CutSweep {
protected:
    NativeCut() : CutSweep(cut_model(), Target{"DBGLIB/CUTS", "CUTS.SRC", {"QTY"}}) {}
};

TEST_P(NativeCut, EveryCutLeavesTheAnswersAsTheHostHoldsThem) { sweep(operations().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Operations, NativeCut, ::testing::Range<std::size_t>(0, operations().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return test_name(operations().at(info.param).name);
                         });

}  // namespace
}  // namespace debug_cut_test
