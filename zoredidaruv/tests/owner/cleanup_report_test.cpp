// The cleanup record of a debug session and the report made of it.

#include "zoredidaruv/src/debugger/dap/cleanup/native.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>

#include <functional>

namespace cleanup_report_test {
namespace {

namespace json = boost::json;
using namespace zoredidaruv::debugger::dap::cleanup::native;

// Returns the codes in report order, so the vector comparisons below pin both which issues appear
// and their sequence. The Boost.JSON accessors throw when a member is missing or has another type,
// so a malformed report fails the test instead of giving an empty list.
std::vector<std::string> issue_codes(const json::object& report) {
    std::vector<std::string> codes;
    for (const auto& issue : report.at("issues").as_array())
        codes.emplace_back(issue.at("code").as_string());
    return codes;
}

// Each row fills a fresh record, builds one report and checks just the members it lists, while the
// issue list is compared in full. An unexpected extra issue therefore fails a row even when its
// listed members match.
TEST(CleanupReport, ReportsByWhatWasRecorded) {
    struct Case {
        const char* what;
        std::function<void(NativeCleanupRecord&)> record;
        // What the channel admitted, as opposed to what the record saw happen. A row can set one
        // without the other, and the report has to combine them.
        NativeChannelStatus status;
        bool controller_lost;
        // At most one dot per path. Each expected value must be a JSON string, because the loop
        // reads it with as_string().
        std::vector<std::pair<std::string, std::string>> members;  // "execution.callState" style paths
        std::vector<std::string> issues;
    };
    const auto nothing = [](NativeCleanupRecord&) {};
    // The three statuses are copies that build on one another, so attached_and_ended carries
    // start_admitted, external_target and target_end_admitted together.
    NativeChannelStatus admitted;
    admitted.start_admitted = true;
    NativeChannelStatus attached = admitted;
    attached.external_target = true;
    NativeChannelStatus attached_and_ended = attached;
    attached_and_ended.target_end_admitted = true;
    const Case cases[] = {
        {"session without launch or attach", nothing, {}, false,
         {{"mode", "none"}, {"trigger", "disconnect"}, {"status", "complete"}, {"execution.callState", "notSent"}},
         {}},
        {"dropped session task without owner", nothing, {}, true,
         {{"mode", "none"}, {"trigger", "nativeFailure"}, {"status", "unknown"}},
         {"controller_completion_lost"}},
        {"launch admitted but never transmitted", nothing, admitted, false,
         {{"mode", "launch"},
          {"execution.callState", "transmissionStarted"},
          {"execution.invocationOutcome", "unknown"},
          {"targetAction", "unknown"},
          {"endDebug", "unknown"},
          {"targetPolicy", "endOwned"}},
         {"target_termination_unverified", "end_debug_unverified"}},
        {"launch with every fact recorded",
         [](NativeCleanupRecord& r) {
             // The same admitted status with no facts recorded gives two issues in the launch row
             // above; these calls clear both. debugServerJobReclamation still reads notVerified,
             // so that value alone does not keep the status from being complete.
             r.record_preparation_start();
             r.record_debug_server_start();
             r.record_invocation_end(true);
             r.record_target_reclaimed();
             r.record_end_debug_acknowledged();
             r.record_session_release_verified();
             r.record_preparation_cleanup();
         },
         admitted, false,
         {{"status", "complete"},
          {"targetJobReclamation", "observed"},
          {"debugServerJobReclamation", "notVerified"},
          {"debugServerSessionRelease", "acknowledgedAndClosed"},
          {"execution.callState", "completed"}},
         {}},
        {"attach started and a target end admitted", nothing, attached_and_ended, false,
         {{"mode", "attach"},
          {"targetPolicy", "preserve"},
          {"targetEndRequest", "notRequired"},
          {"execution.callState", "notApplicable"},
          {"execution.invocationOutcome", "notApplicable"}},
         {"external_target_end_attempted", "external_association_release_unverified", "end_debug_unverified"}},
        {"preparation left and quarantined",
         [](NativeCleanupRecord& r) {
             // The status of this row is empty, so the recorded preparation start is enough to
             // make the mode "launch".
             r.record_preparation_start();
             r.store_recovery("first");
             // A later recovery text replaces the earlier one, the opposite of the work failure
             // tested below.
             r.store_recovery("second");
         },
         {}, false, {{"mode", "launch"}, {"recovery", "second"}},
         {"preparation_cleanup_unverified", "preparation_quarantined"}},
    };
    for (const auto& c : cases) {
        NativeCleanupRecord record;
        // The facts must be recorded before the report is built, since the report is made from the
        // record as it stands at that call.
        c.record(record);
        auto [report, state] = build_cleanup_report(record, "TOKEN", "disconnect", c.status, c.controller_lost);
        EXPECT_EQ(report.at("contractVersion").as_int64(), 1) << c.what;
        EXPECT_EQ(report.at("cleanupId").as_string(), "TOKEN") << c.what;
        for (const auto& [path, expected] : c.members) {
            // "execution.callState" splits at the dot into report["execution"]["callState"];
            // "mode" has no dot and is read from the top level.
            const auto dot = path.find('.');
            const json::value& value = dot == std::string::npos
                                           ? report.at(path)
                                           : report.at(path.substr(0, dot)).at(path.substr(dot + 1));
            EXPECT_EQ(value.as_string(), expected) << c.what << ": " << path;
        }
        EXPECT_EQ(issue_codes(report), c.issues) << c.what;
        // The returned state has to agree with the issue list: one code, such as
        // controller_completion_lost, is enough for Unknown, and an empty list means Complete.
        EXPECT_EQ(state, c.issues.empty() ? ReportState::Complete : ReportState::Unknown) << c.what;
    }
}

// The second call must not overwrite the first, so the report keeps the failure that came first.
TEST(CleanupReport, FirstWorkFailureStays) {
    NativeCleanupRecord record;
    record.store_work_failure("first");
    record.store_work_failure("second");
    auto [report, state] = build_cleanup_report(record, "T", "disconnect", {}, false);
    EXPECT_EQ(report.at("workFailure").as_string(), "first");
}

TEST(CleanupReport, VariableChangeTrackingMovesOnOnlyAfterAnOutcome) {
    NativeCleanupRecord record;
    record.record_debug_server_start();
    record.track_variable_change(4);
    // Change 4 has no outcome yet, so this call is ignored and 4 stays tracked.
    record.track_variable_change(5);
    EXPECT_EQ(record.snapshot().tracked_variable_change, 4u);
    record.record_variable_change_outcome(5, true, false);
    EXPECT_FALSE(record.snapshot().variable_change_outcome) << "an outcome for another number changes nothing";
    // The number matches the tracked change, so this outcome counts and lets the next call move on
    // to 5. Moving on also clears the stored outcome, so the result of 4 is not taken for that of
    // 5.
    record.record_variable_change_outcome(4, true, false);
    record.track_variable_change(5);
    EXPECT_EQ(record.snapshot().tracked_variable_change, 5u);
    EXPECT_FALSE(record.snapshot().variable_change_outcome);

    // Above the admitted count: not sent, and no variable-change issue.
    NativeChannelStatus status;
    // Change 5 is tracked but only 4 was admitted, and 5 > 4 means it was not sent.
    status.variable_change_sequence = 4;
    auto [report, state] = build_cleanup_report(record, "T", "disconnect", status, false);
    EXPECT_EQ(report.at("valueChange").at("transmission").as_string(), "notSent");
    EXPECT_EQ(report.at("valueChange").at("outcome").as_string(), "notSent");
    // Other issues may be in the list; only this code must be absent.
    for (const auto& code : issue_codes(report)) EXPECT_NE(code, "variable_change_outcome_unverified");

    // With 5 admitted the change may have gone out. No outcome was recorded for it, so the report
    // says possible and unknown and raises the issue.
    status.variable_change_sequence = 5;
    auto [possible, unused] = build_cleanup_report(record, "T", "disconnect", status, false);
    EXPECT_EQ(possible.at("valueChange").at("transmission").as_string(), "possible");
    EXPECT_EQ(possible.at("valueChange").at("outcome").as_string(), "unknown");
    const auto codes = issue_codes(possible);
    // The variable-change issue comes after the other issues in the list.
    EXPECT_EQ(codes.back(), "variable_change_outcome_unverified");
}

}  // namespace
}  // namespace cleanup_report_test
