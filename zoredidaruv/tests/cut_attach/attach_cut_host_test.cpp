// An attached job's session with its debug connection cut at many points:
// the release of a job that was there before the debugger to a breakpoint
// in its program's callee, and a step from that breakpoint. What the client
// was shown is compared with what host-sim holds: a stop shown only where
// the host's program stands, the job never ended (an attached job runs on
// after its debugger) and its program never shown ended.
//
// The sweep's rounds and cut points: zoredidaruv/tests/cut/sweep.hpp.

#include "zoredidaruv/tests/cut/sweep.hpp"

namespace debug_attach_cut_test {
namespace {

using namespace debug_cut;

// caller_model's DBGLIB/CALLER, which calls DBGLIB/TARGET and waits, run by
// jobs that were there before any debugger: one for each round of an
// operation, since an attached job runs on after its session where it stood.
json::object attach_model() {
    auto model = caller_model();
    json::array declared;
    for (std::size_t i = 0; i <= rounds_per_operation(); ++i)
        declared.emplace_back(json::object{{"number", std::to_string(200000 + i)},
                                           {"user", "TESTUSER"},
                                           {"name", "CALLJOB"},
                                           {"program", "DBGLIB/CALLER"},
                                           {"ccsid", 37}});
    model["debugJobs"] = std::move(declared);
    return model;
}

// An attached job's stop as a step's, the job left active by every end.
Check attached_agrees(std::int64_t line) {
    return [line](const Answer& a, const Held& h) -> std::string {
        if (!h.job_active) return "the attached job was ended";
        if (!a.events("exited").empty()) return "an attached job's program shown ended";
        return stop_agrees(a, h, line);
    };
}

// The next job a round attaches to: every test starts a host of its own.
std::size_t next_job = 0;

// An attach to the next job of its own, TARGET's breakpoint at line 2 placed.
Stop attached(NativeSession& s) {
    Stop stop;
    s.log->objects[{"DBGLIB", "TARGET", "PGM"}] = {.name = "TARGET", .library = "DBGLIB", .object_type = "PGM"};
    EXPECT_LT(next_job, rounds_per_operation() + 1) << "more attaching rounds than jobs";
    EXPECT_TRUE(s.attach(std::to_string(200000 + next_job++) + "/TESTUSER/CALLJOB", "TARGET"));
    for (const auto& m : s.until_event("initialized"))
        if (m.at("type") == "event" && m.at("event") == "loadedSource")
            stop.source = m.at("body").at("source").at("sourceReference").to_number<std::int64_t>();
    EXPECT_GT(stop.source, 0);
    auto placed = s.request_answer("setBreakpoints", point_at(stop, {{"line", 2}}));
    EXPECT_TRUE(placed.contains("success") && placed.at("success").as_bool()) << text(placed);
    return stop;
}

// The attached job at its breakpoint, released.
Stop attached_at_breakpoint(NativeSession& s) {
    auto stop = attached(s);
    EXPECT_TRUE(s.request_answer("configurationDone").at("success").as_bool());
    stop.thread = s.event("stopped").at("body").at("threadId").to_number<std::int64_t>();
    return stop;
}

const Target kAttached{"DBGLIB/CALLER", "TARGET.SRC", {"COUNT"}};

const std::vector<Operation>& operations() {
    static const std::vector<Operation> list = {
        {.name = "attached release to a breakpoint",
         .prepare = [](NativeSession&, Stop&) {},
         .request = [](const Stop&) { return std::pair{std::string("configurationDone"), json::object{}}; },
         .check = attached_agrees(2),
         .start = attached,
         .plain = shows(2)},
        {.name = "attached step",
         .prepare = [](NativeSession&, Stop&) {},
         .request = [](const Stop& stop) { return control("next", stop); },
         .check = attached_agrees(3),
         .start = attached_at_breakpoint,
         .plain = shows(3)},
    };
    return list;
}

class NativeAttachCut : public CutSweep {
protected:
    NativeAttachCut() : CutSweep(attach_model(), kAttached) {}
    void SetUp() override {
        next_job = 0;
        CutSweep::SetUp();
    }
};

TEST_P(NativeAttachCut, EveryCutLeavesTheAttachedJobAsTheHostRanIt) { sweep(operations().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Operations, NativeAttachCut, ::testing::Range<std::size_t>(0, operations().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return test_name(operations().at(info.param).name);
                         });

}  // namespace
}  // namespace debug_attach_cut_test
