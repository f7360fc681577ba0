// CALL runs and cancels at their edges against host-sim as its own process:
// the fetch bound over many result sets, the parameter entry's deadline and
// stop, cancels the host could not act on, array markers without a known
// maximum, output data that does not match the CALL's markers and trouble
// at the execute and while the result sets are read.

#include "DEVORO/editor/tests/run_host/harness.hpp"

namespace devoro::editor::run_test {
namespace {

using namespace std::chrono_literals;

std::optional<json::object> wait_event(Harness& h, std::string_view name) {
    for (int i = 0; i < 30'000; ++i) {
        if (auto e = h.events->try_recv(); e && word(e->as_object(), "event") == name) return e->as_object();
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

TEST(CallRun, ResultSetsStopAtTheFetchBoundAndTooManyAreRefused) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    const json::object sixteen = h->run("CALL HOSTSIM.RESULT_SETS(16)", 3);
    EXPECT_EQ(word(sixteen, "status"), "limited") << json::serialize(sixteen).substr(0, 1500);
    EXPECT_EQ(word(sixteen, "limitReached"), "fetches");
    // Each set takes a fetch for its rows and one for its end.
    EXPECT_LE(sixteen.at("resultSets").as_array().size(), 8u);
    EXPECT_GE(sixteen.at("resultSets").as_array().size(), 4u);
    EXPECT_EQ(h->count("fetch") + h->count("open-describe-fetch"), 8);
    EXPECT_EQ(word(sixteen.at("cleanup").as_object(), "statementRelease"), "acknowledged");
    EXPECT_FALSE(h->state.failed);

    const json::object seventeen = h->run("CALL HOSTSIM.RESULT_SETS(17)", 3);
    EXPECT_EQ(word(seventeen, "status"), "failed") << json::serialize(seventeen).substr(0, 1500);
    EXPECT_FALSE(seventeen.contains("resultSets") && !seventeen.at("resultSets").as_array().empty());
}

// No answer within 120 seconds: the entry times out and nothing is executed;
// a cancel while the editor is asked stops the CALL at once.
TEST(CallRun, ParameterEntryEndsAtItsDeadlineOrAtACancel) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    {
        auto running = std::async(std::launch::async, [&] { return h->run("CALL HOSTSIM.ECHO(?, ?, ?)", 4); });
        auto asked = wait_event(*h, "parametersRequired");
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->at("remainingMs"), 120'000);
        for (int i = 0; i < 30'000 && h->clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_GT(h->clock.sleepers(), 0u);
        h->clock.advance(120s);
        const json::object out = running.get();
        EXPECT_EQ(word(out, "status"), "failed") << json::serialize(out).substr(0, 1500);
        EXPECT_EQ(word(out, "code"), "parameterEntryTimedOut");
        EXPECT_EQ(out.at("parameterEntryMs"), 120'000);
        EXPECT_EQ(out.at("executionStarted"), false);
    }
    {
        auto running = std::async(std::launch::async, [&] { return h->run("CALL HOSTSIM.ECHO(?, ?, ?)", 4); });
        ASSERT_TRUE(wait_event(*h, "parametersRequired"));
        EXPECT_EQ(execution::cancel_run(*h->state.slot, kRunId, 1).at("ok"), true);
        const json::object out = running.get();
        EXPECT_EQ(word(out, "status"), "stopped") << json::serialize(out).substr(0, 1500);
    }
    EXPECT_EQ(h->count("execute"), 0);
    EXPECT_FALSE(h->state.failed);
}

// A cancel the host cannot act on (the request already answered, or the
// cancel refused): the operation completed, but a rejected cancel leaves the
// session's state in doubt, so the page step fails and the session is
// retired; nothing more is sent for it.
TEST(CallRun, ACancelTheHostRejectsRetiresTheSession) {
    for (const std::string knob : {"late", "refused"}) {
        SCOPED_TRACE(knob);
        auto h = Harness::make();
        ASSERT_TRUE(h);
        // The open's reply waits, so the cancel finds the request answered.
        h->fault("sql-delay", "open", 1'500, true);
        h->fault("sql-delay", "open-describe-fetch", 1'500, true);
        if (knob == "refused") h->fault("sql-refuse", "cancel", 1, true);
        else h->fault("sql-cancel-late", "cancel", std::nullopt, true);
        auto running =
            std::async(std::launch::async, [&] { return h->run("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 2); });
        for (int i = 0; i < 30'000 && h->count("open") + h->count("open-describe-fetch") == 0; ++i)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(execution::cancel_run(*h->state.slot, kRunId, 1).at("ok"), true);
        const json::object out = running.get();
        EXPECT_EQ(h->count("cancel"), 1);
        EXPECT_EQ(word(out, "status"), "failed") << json::serialize(out).substr(0, 1500);
        EXPECT_EQ(word(out, "outcome"), "serverAcknowledged");
        const auto& reports = out.at("cancellation").as_array();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(word(reports.front().as_object(), "receipt"), "rejected") << json::serialize(reports);
        EXPECT_EQ(word(reports.front().as_object(), "main"), "completed");
        EXPECT_EQ(word(reports.front().as_object(), "usability"), "retired");
        EXPECT_TRUE(h->state.failed);
        const auto prepares = h->count("prepare");
        h->new_run();
        EXPECT_EQ(word(h->run("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 2), "status"), "failed");
        EXPECT_EQ(h->count("prepare"), prepares);
    }
}

// A CALL with array markers whose inputs the editor answers: the markers as
// the editor was asked for them, and the run's display.
struct ArrayCall {
    json::array asked;
    json::object out;
};
ArrayCall run_array_call(Harness& h, const std::string& sql, std::vector<Input> answers) {
    ArrayCall r;
    auto running = std::async(std::launch::async, [&] { return h.run(sql, 5); });
    auto asked = wait_event(h, "parametersRequired");
    EXPECT_TRUE(asked);
    if (!asked) {
        r.out = running.get();
        return r;
    }
    EXPECT_EQ(json::serialize(asked->if_contains("parameterVersion") ? asked->at("parameterVersion") : nullptr), "2");
    const auto* parameters = asked->if_contains("parameters");
    if (parameters && parameters->is_array()) r.asked = parameters->as_array();
    else ADD_FAILURE() << json::serialize(*asked);
    (void)execution::accept_parameters(*h.state.slot, kRunId, 1, word(*asked, "challengeId"), 0, std::move(answers));
    // An answer that is refused is asked again: the run is cancelled, so that
    // it ends whatever went wrong.
    for (int i = 0; i < 30'000 && running.wait_for(1ms) != std::future_status::ready; ++i) {
        if (auto e = h.events->try_recv(); e && word(e->as_object(), "event") == "parametersRequired") {
            ADD_FAILURE() << "asked again: " << json::serialize(*e);
            (void)execution::cancel_run(*h.state.slot, kRunId, 1);
        }
    }
    r.out = running.get();
    return r;
}

// ARRAY_SUM(IN VALS INTEGER ARRAY[16], OUT TOTAL INTEGER, OUT DOUBLED
// INTEGER ARRAY[16]) with its input answered.
struct ArraySum {
    json::object asked;
    json::object out;
};
ArraySum run_array_sum(Harness& h) {
    auto call = run_array_call(
        h, "CALL HOSTSIM.ARRAY_SUM(?, ?, ?)",
        {{1, R"({"type":"array","value":[{"type":"int32","value":1},{"type":"null"},{"type":"int32","value":5}]})"}});
    ArraySum r{.asked = {}, .out = std::move(call.out)};
    if (call.asked.size() == 1) r.asked = call.asked.front().as_object();
    else ADD_FAILURE() << json::serialize(call.asked);
    return r;
}

// An array marker is shown with its maximum cardinality, or with null when
// the host describes none; either way the values are bound and the outputs
// read back.
TEST(CallRun, ArrayMarkersAreEnteredWithOrWithoutAKnownMaximum) {
    struct Case {
        bool described;
        std::string maximum;
    };
    for (const Case& c : {Case{true, "16"}, Case{false, "null"}}) {
        SCOPED_TRACE(c.maximum);
        auto h = Harness::make(0, {}, true);
        ASSERT_TRUE(h);
        if (!c.described) h->fault("sql-array-cardinality", "prepare", std::nullopt, true);
        const auto [asked, out] = run_array_sum(*h);
        ASSERT_TRUE(asked.contains("array")) << json::serialize(asked);
        EXPECT_EQ(json::serialize(asked.at("array")), R"({"maximumCardinality":)" + c.maximum + "}");
        EXPECT_EQ(asked.at("ordinal"), 1);
        EXPECT_EQ(word(out, "status"), "completed") << json::serialize(out).substr(0, 3000);
        const auto& outputs = out.at("call").at("outputParameters").as_array();
        ASSERT_EQ(outputs.size(), 2u) << json::serialize(out);
        EXPECT_EQ(json::serialize(outputs[0].at("value")), R"({"type":"int32","value":6})");
        EXPECT_FALSE(outputs[0].as_object().contains("array"));
        EXPECT_EQ(outputs[1].at("ordinal"), 3);
        EXPECT_EQ(json::serialize(outputs[1].at("array")), R"({"maximumCardinality":)" + c.maximum + "}");
        EXPECT_EQ(
            json::serialize(outputs[1].at("value")),
            R"({"type":"array","value":[{"type":"int32","value":2},{"type":"null"},{"type":"int32","value":10}]})");
        EXPECT_EQ(h->count("execute"), 1);
        EXPECT_FALSE(h->state.failed);
    }
}

// Output data that names an output twice or leaves one out cannot be matched
// to the CALL's markers: no output is shown, the session is not trusted
// further, and the CALL is not executed again.
TEST(CallRun, OutputsThatDoNotMatchTheMarkersAreNotShown) {
    struct Case {
        std::string procedure;
        std::int64_t knob;
    };
    for (const Case& c : {Case{"ECHO", 1}, Case{"ECHO", 2}, Case{"ARRAY_SUM", 1}, Case{"ARRAY_SUM", 2}}) {
        SCOPED_TRACE(c.procedure + " " + std::to_string(c.knob));
        auto h = Harness::make(0, {}, true);
        ASSERT_TRUE(h);
        h->fault("sql-call-outputs", "execute", c.knob, true);
        json::object out;
        if (c.procedure == "ARRAY_SUM") {
            out = run_array_sum(*h).out;
        } else {
            auto running = std::async(std::launch::async, [&] { return h->run("CALL HOSTSIM.ECHO(?, ?, ?)", 5); });
            auto asked = wait_event(*h, "parametersRequired");
            ASSERT_TRUE(asked);
            (void)execution::accept_parameters(
                *h->state.slot, kRunId, 1, word(*asked, "challengeId"), 0,
                {{1, R"({"type":"int32","value":21})"}, {3, R"({"type":"text","value":"hi"})"}});
            out = running.get();
        }
        EXPECT_EQ(word(out, "status"), "failed") << json::serialize(out).substr(0, 3000);
        EXPECT_EQ(out.at("executionStarted"), true);
        const auto* call = out.if_contains("call");
        if (call != nullptr && call->is_object()) {
            for (const auto& o : call->at("outputParameters").as_array()) {
                EXPECT_TRUE(o.at("value").is_null()) << json::serialize(out).substr(0, 3000);
            }
        }
        EXPECT_EQ(h->count("execute"), 1);
        EXPECT_TRUE(h->state.failed) << json::serialize(out).substr(0, 3000);
    }
}

// The inputs of a CALL with an array marker are written as one array
// binding: a scalar input beside the array (of another width than its
// elements) and a null array are bound as the host reads them, and a null
// array the host answers is shown as null.
TEST(CallRun, ScalarsAndNullArraysBesideArrayMarkersAreBoundAndRead) {
    struct Case {
        std::string sql;
        std::vector<Input> answers;
        std::vector<std::string> outputs;  // value of each output, in order
    };
    const std::string values =
        R"({"type":"array","value":[{"type":"int32","value":-7},{"type":"null"},{"type":"int32","value":2147483647}]})";
    const Case cases[] = {
        {"CALL HOSTSIM.ARRAY_SCALE(?, ?, ?)",
         {{1, R"({"type":"int16","value":-3})"}, {2, values}},
         {R"({"type":"array","value":[{"type":"int64","value":"21"},{"type":"null"},{"type":"int64","value":"-6442450941"}]})"}},
        {"CALL HOSTSIM.ARRAY_SCALE(?, ?, ?)", {{1, R"({"type":"null"})"}, {2, values}}, {R"({"type":"null"})"}},
        {"CALL HOSTSIM.ARRAY_SCALE(?, ?, ?)",
         {{1, R"({"type":"int16","value":2})"}, {2, R"({"type":"null"})"}},
         {R"({"type":"null"})"}},
        {"CALL HOSTSIM.ARRAY_SCALE(4, ?, ?)",
         {{1, R"({"type":"array","value":[{"type":"int32","value":1}]})"}},
         {R"({"type":"array","value":[{"type":"int64","value":"4"}]})"}},
        {"CALL HOSTSIM.ARRAY_SUM(?, ?, ?)", {{1, R"({"type":"null"})"}}, {R"({"type":"null"})", R"({"type":"null"})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql + " " + c.answers.front().value);
        auto h = Harness::make(0, {}, true);
        ASSERT_TRUE(h);
        const auto [asked, out] = run_array_call(*h, c.sql, c.answers);
        EXPECT_EQ(asked.size(), c.answers.size()) << json::serialize(asked);
        EXPECT_EQ(word(out, "status"), "completed") << json::serialize(out).substr(0, 3000);
        const auto* call = out.if_contains("call");
        ASSERT_TRUE(call != nullptr && call->is_object()) << json::serialize(out).substr(0, 3000);
        const auto& outputs = call->at("outputParameters").as_array();
        ASSERT_EQ(outputs.size(), c.outputs.size()) << json::serialize(out).substr(0, 3000);
        for (std::size_t i = 0; i < outputs.size(); ++i)
            EXPECT_EQ(json::serialize(outputs[i].at("value")), c.outputs[i]) << json::serialize(outputs[i]);
        EXPECT_EQ(h->count("execute"), 1);
        EXPECT_FALSE(h->state.failed);
    }
}

// Trouble while a CALL runs: at its execute, and while its result sets are
// read, at the open of a set and at its fetch. A refusal or an interrupting
// cancel ends the run (failed, or cancelled) with what was shown kept and the
// statement released, and the session serves the next run; a lost connection ends the run failed
// and retires the session. No run hangs and none reports its sets complete.
TEST(CallRun, TroubleWhileACallRunsEndsTheRunAsTheSessionAllows) {
    struct Case {
        std::string fault;
        std::string point;
        std::optional<std::int64_t> value;
        bool cancel;             // the run is cancelled once the request is held
        std::string status;      // of the run
        std::size_t sets;        // result sets shown
        std::string stage;       // where the error stands: the run's stage, or "fetch" at the last set
        std::string category;    // of the error
        bool retired;
    };
    const Case cases[] = {
        {"sql-slow", "execute", 0, true, "cancelled", 0, "callExecute", "Data", false},
        {"cut-request", "execute", std::nullopt, false, "failed", 0, "callExecute", "Connection", true},
        {"sql-refuse", "open", 1, false, "failed", 0, "callOpen", "Data", false},
        {"sql-refuse", "fetch", 1, false, "failed", 1, "fetch", "Data", false},
        {"sql-slow", "open", 0, true, "cancelled", 0, "callOpen", "Data", false},
        {"sql-slow", "fetch", 0, true, "cancelled", 1, "fetch", "Data", false},
        {"cut-request", "open", std::nullopt, false, "failed", 0, "callOpen", "Connection", true},
        {"close", "fetch", std::nullopt, false, "failed", 1, "fetch", "Connection", true},
        {"truncate", "fetch", std::nullopt, false, "failed", 1, "fetch", "Connection", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault + " " + c.point);
        auto h = Harness::make();
        ASSERT_TRUE(h);
        h->fault(c.fault, c.point, c.value, true);
        auto running = std::async(std::launch::async, [&] { return h->run("CALL HOSTSIM.RESULT_SETS(3)", 3); });
        if (c.cancel) {
            for (int i = 0; i < 30'000; ++i) {
                auto held = h->sim->control(json::object{{"slowRequests", true}});
                if (held && held->at("count").to_number<std::int64_t>() > 0) break;
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_EQ(execution::cancel_run(*h->state.slot, kRunId, 1).at("ok"), true);
        }
        const json::object out = running.get();
        const std::string shown = json::serialize(out).substr(0, 3000);
        EXPECT_EQ(word(out, "status"), c.status) << shown;
        const auto& sets = out.at("resultSets").as_array();
        ASSERT_EQ(sets.size(), c.sets) << shown;
        // The error stands at the set whose fetch failed, else at the run.
        const json::object& failed = c.stage == "fetch" ? sets.back().as_object() : out;
        if (c.stage == "fetch") {
            EXPECT_EQ(word(failed, "status"), "failed") << shown;
        }
        EXPECT_EQ(word(failed, "stage"), c.stage) << shown;
        ASSERT_TRUE(failed.contains("error")) << shown;
        EXPECT_EQ(word(failed.at("error").as_object(), "category"), c.category) << shown;
        EXPECT_EQ(h->state.failed, c.retired) << shown;
        EXPECT_EQ(out.contains("sessionRetired"), c.retired) << shown;
        if (c.retired) continue;
        EXPECT_EQ(word(out.at("cleanup").as_object(), "statementRelease"), "acknowledged") << shown;
        h->new_run();
        const json::object next = h->run("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 3);
        EXPECT_EQ(word(next, "status"), "completed") << json::serialize(next).substr(0, 1500);
    }
}

}  // namespace
}  // namespace devoro::editor::run_test
