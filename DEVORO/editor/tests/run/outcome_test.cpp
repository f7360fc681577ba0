// The JSON records of a run's statement outcomes: the run error object for
// each source record the database client can fail with, the stamp echo, what
// execution reports and cancellations add to an outcome, the settled test and
// the bounded server-message list.

#include "DEVORO/editor/src/editor/session/run/outcome.hpp"

#include "DEVORO/database/src/sql/general/route.hpp"
#include "DEVORO/database/src/sql/query_wire/budget.hpp"
#include "DEVORO/database/src/sql/query_wire/descriptors.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <gtest/gtest.h>

namespace devoro::editor::session::run {
namespace {

namespace json = boost::json;
using sql::ErrorCategory;
using sql::SqlDescriptorFormat;

// value() presumes readable text within 1 MiB and 32 levels, so a mistyped literal shows up here
// and not as a false result of the function under test.
json::value parse(std::string_view text) { return base::json::read(text, {.max_bytes = 1 << 20, .max_depth = 32}).value(); }
std::string text_of(const json::value& v) { return base::json::write_sorted(v).value(); }

TEST(RunError, EachSourceRecordFillsItsOwnKey) {
    // The message text, error class and return code are filled in on purpose: they must not show
    // up in the expected JSON. The function code 0x1803 is written in decimal, 6147.
    const sql::SqlDiagnostic diagnostic{.function = 0x1803,
                                        .syntax_position = 7,
                                        .message_text = std::string("not written"),
                                        .error_class = 2,
                                        .return_code = -204,
                                        .sqlcode = -204,
                                        .sqlstate = std::string("42704"),
                                        .message_id = std::string("SQL0204")};
    const std::string diag_json =
        R"({"function":6147,"messageId":"SQL0204","sqlcode":-204,"sqlstate":"42704","syntaxPosition":7})";
    struct Case {
        std::string name;
        sql::ZezuzError error;
        std::string expected;
    };
    // Four keys besides the category and its value are a fixed frame, null when the error has no
    // such record: deferredExecutionFamily, diagnostic, lobLimit and unsupportedDescriptor.
    // callOpenFailure and code are different: they are left out when they do not apply.
    const Case cases[] = {
        {"plain", sql::new_zezuz_error(ErrorCategory::Connection, "gone"),
         R"({"category":"Connection","deferredExecutionFamily":null,"diagnostic":null,"lobLimit":null,"unsupportedDescriptor":null})"},
        {"diagnostic", sql::new_diagnostic_error(ErrorCategory::Data, sql::SqlDiagnosticError(diagnostic)),
         R"({"category":"Data",)" + std::string(R"("deferredExecutionFamily":null,"diagnostic":)") + diag_json +
             R"(,"lobLimit":null,"unsupportedDescriptor":null})"},
        {"call open without diagnostic",
         sql::attach_sql_diagnostic(sql::protocol_error("bad"), sql::CallResultOpenStage::columnName),
         R"({"callOpenFailure":"columnName","category":"Protocol","deferredExecutionFamily":null,"diagnostic":null,"lobLimit":null,"unsupportedDescriptor":null})"},
        {"call open with diagnostic",
         sql::attach_sql_diagnostic(sql::protocol_error("bad"), sql::CallResultOpenStage::replySqlca, diagnostic),
         R"({"callOpenFailure":"replySqlca","category":"Protocol","deferredExecutionFamily":null,"diagnostic":)" +
             diag_json + R"(,"lobLimit":null,"unsupportedDescriptor":null})"},
        {"savepoint", sql::general::savepoint_requires_manual_error(ErrorCategory::Conflict),
         R"({"category":"Conflict","code":"manualModeRequired","deferredExecutionFamily":null,"diagnostic":null,"lobLimit":null,"unsupportedDescriptor":null})"},
        {"boundary",
         sql::general::general_boundary_error(ErrorCategory::Unsupported, sql::general::SqlGeneralExecutionFamily::Transaction),
         R"({"category":"Unsupported","deferredExecutionFamily":"transaction","diagnostic":null,"lobLimit":null,"unsupportedDescriptor":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(run_error_to_json(c.error)), c.expected) << c.name;

    // Three fields were announced, for which 96 bytes are expected and 90 came. The detail travels
    // beside the open stage, so both keys must be present.
    const sql::query_wire::SqlCallDescriptorLength length{SqlDescriptorFormat::SuperExtended, 3, 90, 96};
    const auto with_length = run_error_to_json(sql::attach_sql_diagnostic(
        sql::protocol_error("bad"), sql::CallResultOpenStage::descriptorLength, std::nullopt,
        base::box<sql::query_wire::SqlCallDescriptorLengthDetail>(length)));
    EXPECT_EQ(text_of(with_length.at("callDescriptorLength")),
              R"({"actualBytes":90,"expectedBytes":96,"fieldCount":3,"format":"superExtended"})");
    EXPECT_EQ(with_length.at("callOpenFailure"), "descriptorLength");

    // The records written by the client's own JSON forms are placed, not rewritten.
    const sql::query_wire::SqlUnsupportedDescriptor unsupported{false, 404, 16, 0, 0, 65535};
    const auto u = run_error_to_json(sql::query_wire::unsupported_descriptor_error(ErrorCategory::Unsupported, unsupported));
    EXPECT_EQ(u.at("unsupportedDescriptor"), json::value(sql::descriptor_to_json(unsupported)));
    EXPECT_FALSE(u.contains("descriptorFailure"));

    // The counterpart of the case above: descriptorFailure is absent when unused, while
    // unsupportedDescriptor remains as null.
    const auto f = run_error_to_json(sql::query_wire::descriptor_outside_profile_error(
        ErrorCategory::Protocol, sql::query_wire::failure::FieldCount{200}));
    EXPECT_EQ(f.at("descriptorFailure"),
              json::value(sql::descriptor_failure_to_json(sql::query_wire::failure::FieldCount{200})));
    EXPECT_TRUE(f.at("unsupportedDescriptor").is_null());

    const sql::SqlBudgetDetail budget = sql::budget::RowBudget{3, 2};
    // No category is passed in for a lob limit; the error brings Data by itself.
    const auto l = run_error_to_json(sql::query_wire::lob_outside_profile_error(budget));
    EXPECT_EQ(l.at("category"), "Data");
    EXPECT_EQ(l.at("lobLimit"), json::value(sql::budget_error_to_json(budget)));
}

TEST(RunError, OnlyTheExactAutoPreparationRefusalIsAnUnsupportedStatementKind) {
    // Text and category must both match. One added period or the category InvalidInput loses the
    // code, so the wording of this refusal is part of the contract with the editor.
    const std::string refusal = "SQL auto preparation supports SELECT, VALUES, WITH, INSERT, UPDATE, DELETE and MERGE";
    EXPECT_EQ(unsupported_statement_error(sql::new_zezuz_error(ErrorCategory::Unsupported, refusal)).at("code"),
              "unsupportedStatementKind");
    EXPECT_FALSE(
        unsupported_statement_error(sql::new_zezuz_error(ErrorCategory::Unsupported, refusal + ".")).contains("code"));
    EXPECT_FALSE(unsupported_statement_error(sql::new_zezuz_error(ErrorCategory::InvalidInput, refusal)).contains("code"));
}

TEST(RunOutcome, StampEchoesTheRequestsStrings) {
    // The quote in the revision checks the escaping, and the context revision stays a string
    // although it looks like a number. The cursor is given as line, then character.
    const StampDto stamp{"doc", "r\"1", "req", "ctx", "7", {3, 9}};
    EXPECT_EQ(text_of(stamp_to_json(stamp)),
              R"({"contextId":"ctx","contextRevision":"7","cursor":{"character":9,"line":3},"documentId":"doc",)"
              R"("documentRevision":"r\"1","requestId":"req"})");
}

TEST(RunOutcome, ExecutionReportsAndCancellations) {
    using sql::SqlRequestOutcome;
    // Without an error category the report leaves the status already in the object alone. The
    // count appears twice in different forms: as a string at the top, where a reader that keeps
    // numbers as doubles could not round it, and as a number under execution.
    json::object ok{{"status", "completed"}};
    apply_execution_report(ok, {.outcome = SqlRequestOutcome::ServerAcknowledged, .affected_rows = UINT64_MAX});
    EXPECT_EQ(ok.at("affectedRows"), "18446744073709551615");
    EXPECT_EQ(ok.at("execution").at("affectedRows"), json::value(UINT64_MAX));
    EXPECT_EQ(ok.at("status"), "completed");
    EXPECT_EQ(ok.at("outcome"), "serverAcknowledged");

    // An error category sets the status to failed even in an empty object. A missing count is
    // written as null in both places, and a rejected request gets no code.
    json::object none;
    apply_execution_report(none, {.outcome = SqlRequestOutcome::ServerRejected, .error_category = ErrorCategory::Data});
    EXPECT_TRUE(none.at("affectedRows").is_null());
    EXPECT_TRUE(none.at("execution").at("affectedRows").is_null());
    EXPECT_EQ(none.at("status"), "failed");
    EXPECT_FALSE(none.contains("code"));

    // Acknowledged by the server and still in error: this pair is what yields the code, in
    // contrast to the rejection above.
    json::object unverified;
    apply_execution_report(unverified,
                           {.outcome = SqlRequestOutcome::ServerAcknowledged, .error_category = ErrorCategory::Protocol});
    EXPECT_EQ(unverified.at("code"), "executionMetadataUnverified");

    // An interrupted cancellation decides the status, whatever the report says after it.
    json::object cancelled{{"cancellation", "not a list"}};
    EXPECT_FALSE(record_cancellation(cancelled, {.main = sql::cancel::SqlMainOutcome::interrupted}, true));
    EXPECT_EQ(cancelled.at("outcome"), "unknown");
    ASSERT_EQ(cancelled.at("cancellation").as_array().size(), 1u);
    // The second record is appended to the first. Its notStarted does not turn the outcome back
    // from unknown to notSent, since the interrupted statement may already have taken effect.
    EXPECT_TRUE(record_cancellation(cancelled, {.retired = true, .main = sql::cancel::SqlMainOutcome::notStarted}, false));
    EXPECT_EQ(cancelled.at("cancellation").as_array().size(), 2u);
    EXPECT_EQ(cancelled.at("sessionRetired"), true);
    EXPECT_EQ(cancelled.at("outcome"), "unknown");
    // On another object this report would set failed and the metadata code; a cancelled status
    // blocks both.
    apply_execution_report(cancelled,
                           {.outcome = SqlRequestOutcome::ServerAcknowledged, .error_category = ErrorCategory::Data});
    EXPECT_EQ(cancelled.at("status"), "cancelled");
    EXPECT_FALSE(cancelled.contains("code"));

    json::object not_sent;
    record_cancellation(not_sent, {.main = sql::cancel::SqlMainOutcome::notStarted}, true);
    EXPECT_EQ(not_sent.at("outcome"), "notSent");
}

TEST(RunOutcome, SettledOnlyWhenEveryStatementEndedCleanly) {
    // The last argument is held at true here, so that each check below varies only the statuses,
    // the plan and the outcomes.
    const auto settled = [](std::string_view status, std::size_t planned, std::string_view outcomes) {
        return statements_settled(status, planned, parse(outcomes).as_array(), true);
    };
    // The baseline that the spoilers below edit. A cursor close counts as done once transmitted,
    // while the statement release has to be acknowledged.
    const std::string clean =
        R"({"status":"completed","outcome":"serverAcknowledged","cleanup":{"cursorClose":"transmitted","parameterRelease":"notRequired","statementRelease":"acknowledged"}})";
    // sessionRetired false and cleanupError null are spelled out here and count the same as when
    // they are missing.
    const std::string limited =
        R"({"status":"limited","limitReached":"rows","outcome":"serverAcknowledged","sessionRetired":false,"cleanupError":null,"cleanup":{"cursorClose":"notRequired","parameterRelease":"acknowledged","statementRelease":"acknowledged"}})";
    const std::string transaction =
        R"({"kind":"transaction","status":"completed","outcome":"serverAcknowledged","cleanup":{"cursorClose":"notRequired","parameterRelease":"notRequired","statementRelease":"notRequired"}})";
    EXPECT_TRUE(settled("completed", 3, "[" + clean + "," + limited + "," + transaction + "]"));
    EXPECT_TRUE(settled("limited", 1, "[" + limited + "]"));
    // The same clean outcome that would settle is refused when the last argument is false.
    EXPECT_FALSE(statements_settled("completed", 1, parse("[" + clean + "]").as_array(), false));
    // An empty plan does not settle although nothing failed. Next, a failed run is refused despite
    // its clean statement, and so is a plan of 2 with 1 outcome.
    EXPECT_FALSE(settled("completed", 0, "[]"));
    EXPECT_FALSE(settled("failed", 1, "[" + clean + "]"));
    EXPECT_FALSE(settled("completed", 2, "[" + clean + "]"));

    // Each pair changes one thing in the clean outcome. Less obvious ones: acknowledged is no
    // accepted state for a cursor close, a sessionRetired that is not a boolean counts against
    // settling, and so does a cleanupError that is an empty object.
    const std::pair<std::string, std::string> spoilers[] = {
        {R"("status":"completed")", R"("status":"cancelled")"},
        {R"("outcome":"serverAcknowledged")", R"("outcome":"unknown")"},
        {R"("cursorClose":"transmitted")", R"("cursorClose":"acknowledged")"},
        {R"("parameterRelease":"notRequired")", R"("parameterRelease":"transmitted")"},
        {R"("statementRelease":"acknowledged")", R"("statementRelease":"transmitted")"},
        {R"("status":"completed")", R"("status":"completed","sessionRetired":true)"},
        {R"("status":"completed")", R"("status":"completed","sessionRetired":"no")"},
        {R"("status":"completed")", R"("status":"completed","cleanupError":{})"},
    };
    for (const auto& [from, to] : spoilers) {
        // A new copy for each pair keeps the edits from adding up. If the searched text is no
        // longer in the baseline, find returns npos and replace throws, so a pair cannot pass
        // without having changed anything.
        std::string spoiled = clean;
        spoiled.replace(spoiled.find(from), from.size(), to);
        EXPECT_FALSE(settled("completed", 1, "[" + spoiled + "]")) << spoiled;
    }
    std::string limit_other = limited;
    // The 6 covers the word with its quotes. A statement cut short by bytes is not settled, unlike
    // one that reached its row limit.
    limit_other.replace(limit_other.find(R"("rows")"), 6, R"("bytes")");
    EXPECT_FALSE(settled("limited", 1, "[" + limit_other + "]"));
    std::string released_transaction = transaction;
    // 32 is the length of the replaced pair. A transaction has no statement to release, so a
    // transmitted release does not fit it.
    released_transaction.replace(released_transaction.find(R"("statementRelease":"notRequired")"), 32,
                                 R"("statementRelease":"transmitted")");
    EXPECT_FALSE(settled("completed", 1, "[" + released_transaction + "]"));
}

TEST(RunOutcome, ServerMessagesStayWithinTheirBudget) {
    // The object of a message with text t and no other field is
    // {"messageId":null,"sqlcode":null,"sqlstate":null,"text":"t"}: 59 bytes besides t.
    const auto with_json_size = [](std::size_t size) {
        // The size must be at least 59, or the unsigned subtraction wraps around. The letter m
        // needs no escaping, so each one adds exactly one byte.
        sql::SqlDiagnostic d;
        d.message_text = std::string(size - 59, 'm');
        return d;
    };
    sql::SqlSession session;
    session.warnings.collect_warnings = true;
    // The first two would take 8200 bytes and do not fit, while the first and third take 8180 and
    // do. A message that is too large is thus skipped and the search goes on, and the loss is
    // reported as truncated.
    session.warnings.warnings = {with_json_size(8100), with_json_size(100), with_json_size(80)};
    auto taken = take_server_messages(session);
    ASSERT_EQ(taken.messages.size(), 2u);
    EXPECT_EQ(text_of(taken.messages[0]).size(), 8100u);
    EXPECT_EQ(text_of(taken.messages[1]).size(), 80u);
    EXPECT_TRUE(taken.truncated);
    // Taking the messages empties the session's list and ends the collecting, so the next
    // statement does not report them again.
    EXPECT_TRUE(session.warnings.warnings.empty());
    EXPECT_FALSE(session.warnings.collect_warnings);

    sql::SqlDiagnostic full{.sqlcode = 100, .sqlstate = std::string("02000"), .message_id = std::string("SQL0100")};
    full.message_text = "Row not found";
    // Messages are taken even though collecting is now off. Nothing is dropped this time;
    // truncated comes from the session's own flag, which is cleared once it has been passed on.
    session.warnings.warnings = {full};
    session.warnings.warnings_truncated = true;
    taken = take_server_messages(session);
    EXPECT_EQ(text_of(taken.messages),
              R"([{"messageId":"SQL0100","sqlcode":100,"sqlstate":"02000","text":"Row not found"}])");
    EXPECT_TRUE(taken.truncated);
    EXPECT_FALSE(session.warnings.warnings_truncated);
}

}  // namespace
}  // namespace devoro::editor::session::run
