// Statement operations against a scripted server, for replies host-sim does
// not give: the end-of-data forms of a fetch, the outcomes of a non-query's
// reply, and the report of a CALL execution at each of its stages.

#include "DEVORO/database/src/sql/query/call.hpp"
#include "DEVORO/database/src/sql/query/query.hpp"
#include "DEVORO/database/tests/support/peer.hpp"

#include <gtest/gtest.h>

namespace devoro::sql {
namespace {

using namespace devoro::sql::testing;
using query::call::SqlCallFailureStage;

// Describes a result of one nullable four-byte integer, with a row width equal to that single
// column. `hold_statement` uses it both for the prepared statement's result descriptors and for
// the open result, so the two agree in a fetch.
query_wire::SqlDescriptorSet one_integer() {
    query_wire::SqlDescriptorSet set;
    set.columns = {SqlColumnDescriptor{
        .name = "N", .byteLength = 4, .nativeType = 497, .nullable = true, .dataType = SqlType::int32}};
    set.rowWidth = 4;
    set.formatToken = 1;
    return set;
}

// The session holds a prepared statement `S` of the class, with an open
// result `C` for a query.
void hold_statement(SqlSession& session, SqlStatementClass statement_class, bool strict, bool call = false) {
    // Assigning a whole new statement drops whatever the session held, so the call state and the
    // result have to be filled in after this point. The row limit of 100 is relied on elsewhere:
    // `NextResultAfterTheLastSendsNothing` sets `rowsUsed` to the same number to use up the
    // budget.
    session.statement = SqlPreparedStatement{.strict = strict,
                                             .call = call,
                                             .identity = "S",
                                             .row_limit = 100,
                                             .byte_limit = 100'000,
                                             .lifetime = std::chrono::seconds(60),
                                             .statement_type = 2,
                                             .statement_class = statement_class};
    session.statement_created = true;
    // Needed before a CALL test touches `call_state`: those tests dereference it without a check,
    // and for other statements it is not set here.
    if (call) session.statement->call_state = SqlCallState{};
    // A non-query or general statement gets no descriptors and no open result, so only tests that
    // pass `Query` may read `statement->result`.
    if (statement_class == SqlStatementClass::Query) {
        session.statement->result_descriptors = one_integer();
        // The expiry is taken from the session's own clock, 60 seconds ahead, so the result is
        // still live when the test fetches from it.
        session.statement->result = SqlResultState{.cursorIdentity = "C",
                                                   .descriptors = one_integer(),
                                                   .expiresAt = session.clock->now() + std::chrono::seconds(60)};
        session.cursor_close_pending = true;
    }
}

// Builds on `sqlca` and overwrites two counts in place: the result set count at offset 100 and the
// row count at offset 104. Without a count, offset 100 keeps what `sqlca` put there, while the row
// count is written in each case, 0 by default. A negative count passes through the unsigned cast,
// so -1 goes out as 0xFFFFFFFF and has to be read back as signed.
Bytes sqlca_with(std::int32_t sqlcode, std::string_view state, std::optional<std::int32_t> result_sets,
                 std::int32_t rows = 0) {
    Bytes b = sqlca(sqlcode, state);
    if (result_sets) put32(b, 100, static_cast<std::uint32_t>(*result_sets));
    put32(b, 104, static_cast<std::uint32_t>(rows));
    return b;
}

// An empty batch is accepted as the end only when the reply says so consistently. Either the
// reply's own status does it without an SQLCA, or SQLCODE 100 comes with SQLSTATE 02000. SQLCODE
// 100 beside the warning state 01000 does not count, nor does a successful reply with zero rows;
// both give the same error.
TEST(FetchEndOfData, EmptyBatchEndsOnlyOnANativeEndOfData) {
    // A row block of the one-integer result holding no rows.
    const Bytes no_rows = {0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 2, 0, 4};
    struct Case {
        std::string name;
        ReplyFor reply;
        bool strict;
        std::string outcome;  // "end" or the error
    };
    const std::vector<Case> cases = {
        {"class 1 / 100 without SQLCA", reply_of({}, 1, 100), false, "end"},
        {"class 2 / 700 with SQLCODE 100", reply_of({{wire::kSqlcaCp, sqlca(100, "02000")}}, 2, 700), false, "end"},
        {"SQLCODE 100 with a warning SQLSTATE",
         reply_of({{wire::kSqlcaCp, sqlca(100, "01000")}, {wire::kResultDataCp, no_rows}}, 1, 100), true,
         "SQL fetch returned an empty batch without native EOF"},
        {"no rows and no end", reply_of({{wire::kSqlcaCp, sqlca(0, "00000")}, {wire::kResultDataCp, no_rows}}), false,
         "SQL fetch returned an empty batch without native EOF"},
    };
    // Each case runs in its own session with a single scripted reply, so a result marked failed by
    // one case cannot affect the next.
    for (const auto& c : cases) {
        with_session(answering({c.reply}), [&](SqlSession& session) -> awaitable<void> {
            hold_statement(session, SqlStatementClass::Query, c.strict);
            auto page = co_await query::fetch_page(session, "C", 10, 4096);
            if (c.outcome == "end") {
                EXPECT_TRUE(page) << c.name << ": " << error_text(page);
                if (page) {
                    EXPECT_TRUE(page->rows.empty()) << c.name;
                    EXPECT_TRUE(page->endOfData) << c.name;
                }
            } else {
                EXPECT_EQ(error_text(page), c.outcome) << c.name;
                // A refused batch spoils the result but not the session: the result stays in
                // place, marked failed, and the session is not retired.
                EXPECT_TRUE(session.statement->result->failed) << c.name;
                EXPECT_FALSE(session.retired) << c.name;
            }
            session.connection.reset();
        });
    }
}

// Six executions run against three scripted replies. The replies are used up in order, so the two
// calls refused for their arguments must not consume one; otherwise the contradictory reply would
// reach the wrong call.
TEST(NonQueryReply, AffectedRowsNoDataAndContradictions) {
    std::vector<Bytes> seen;
    with_session(answering({reply_of({{wire::kSqlcaCp, sqlca_with(100, "02000", std::nullopt, 0)}}, 1, 100),
                            reply_of({{wire::kSqlcaCp, sqlca_with(0, "00000", std::nullopt, 7)}}),
                            reply_of({{wire::kSqlcaCp, sqlca_with(0, "01000", std::nullopt, 1)}})},
                           &seen),
                 [&](SqlSession& session) -> awaitable<void> {
                     hold_statement(session, SqlStatementClass::NonQuery, false);
                     const query::SqlStatementHandle handle{.identity = std::string("S")};
                     auto none = co_await query::execute_nonquery(session, handle, {});
                     EXPECT_TRUE(none) << error_text(none);
                     // The fallback differs from the expected count, so a failed execution also
                     // fails this check and is never dereferenced. The same is done below with 0
                     // against 7.
                     EXPECT_EQ(none ? none->affected_rows : 99u, 0u);
                     auto seven = co_await query::execute_nonquery(session, handle, {});
                     EXPECT_TRUE(seven) << error_text(seven);
                     EXPECT_EQ(seven ? seven->affected_rows : 0u, 7u);
                     // One value for a statement without parameter markers. The refusal comes
                     // before anything is sent, and the session stays usable for the calls that
                     // follow.
                     std::vector<SqlValue> one(1, SqlValue::of_integer(SqlValue::Kind::Int32, 1));
                     auto values = co_await query::execute_nonquery(session, handle, std::move(one));
                     EXPECT_EQ(error_text(values), "SQL nonquery has no parameter markers");
                     // The statement is held with `strict` false, and a handle that explicitly
                     // asks for profile true is refused rather than overriding it.
                     const query::SqlStatementHandle explicit_profile{.identity = std::string("S"),
                                                                      .execution_profile = true};
                     auto profile = co_await query::execute_nonquery(session, explicit_profile, {});
                     EXPECT_EQ(error_text(profile), "SQL nonquery execution profile differs from its prepared handle");
                     // This call gets the third reply, SQLCODE 0 with the warning state 01000. The
                     // two disagree, so the result cannot be relied on and the whole session is
                     // retired.
                     auto contradictory = co_await query::execute_nonquery(session, handle, {});
                     EXPECT_FALSE(contradictory);
                     EXPECT_TRUE(session.retired);
                     // Once retired, the session refuses further work with a fixed text and sends
                     // no request.
                     auto after = co_await query::execute_nonquery(session, handle, {});
                     EXPECT_EQ(error_text(after), kRetiredSession);
                     session.connection.reset();
                 });
    // Without markers each execution is one execute request, no marker format.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& request : seen) EXPECT_EQ(get16(request, 18), wire::kExecute);
}

// A failed CALL is still returned as a successful `Result` holding a report; the outcome, stage
// and category inside tell what went wrong. Each case also fixes whether the session survives.
TEST(CallExecutionReport, EachStageOfTheExecuteReply) {
    struct Case {
        std::string name;
        std::vector<ReplyFor> replies;
        SqlRequestOutcome outcome;
        SqlCallFailureStage stage;
        // Empty only for the case that succeeds. `stage` alone does not show success, since
        // rejected and unknown outcomes also report `none`.
        std::optional<ErrorCategory> category;
        bool retired;
        std::optional<std::uint32_t> result_count;
    };
    const auto sqlca_of = [](std::int32_t code, std::string_view state, std::optional<std::int32_t> sets) {
        return Section{wire::kSqlcaCp, sqlca_with(code, state, sets)};
    };
    // A missing or negative count leaves the number of result sets unknown, so the session is
    // retired. Seventeen is readable but over the limit: it is reported as 17 and the session is
    // kept. A plain rejection with -440 also keeps the session, but the same rejection followed by
    // a further section retires it. With no scripted reply at all, the outcome stays unknown
    // because the server may or may not have run the procedure.
    const std::vector<Case> cases = {
        {"three result sets",
         {reply_of({sqlca_of(466, "0100C", 3)}, 1, 466)},
         SqlRequestOutcome::ServerAcknowledged,
         SqlCallFailureStage::none,
         std::nullopt,
         false,
         3},
        {"no SQLCA",
         {reply_of()},
         SqlRequestOutcome::ServerAcknowledged,
         SqlCallFailureStage::missingResultCount,
         ErrorCategory::Unsupported,
         true,
         std::nullopt},
        {"negative result count",
         {reply_of({sqlca_of(0, "00000", -1)})},
         SqlRequestOutcome::ServerAcknowledged,
         SqlCallFailureStage::missingResultCount,
         ErrorCategory::Unsupported,
         true,
         std::nullopt},
        {"seventeen result sets",
         {reply_of({sqlca_of(466, "0100C", 17)}, 1, 466)},
         SqlRequestOutcome::ServerAcknowledged,
         SqlCallFailureStage::resultCountLimit,
         ErrorCategory::Unsupported,
         false,
         17},
        // Without markers the request asks for no result data; the reply's
        // output section is refused by the reply reader and the outcome is unknown.
        {"values without markers",
         {reply_of({sqlca_of(0, "00000", 0), {wire::kCallOutputCp, Bytes(6, 0)}})},
         SqlRequestOutcome::Unknown,
         SqlCallFailureStage::none,
         ErrorCategory::Unsupported,
         true,
         std::nullopt},
        {"rejected, nothing announced",
         {reply_of({sqlca_of(-440, "42884", 0)}, 1, -440)},
         SqlRequestOutcome::ServerRejected,
         SqlCallFailureStage::none,
         ErrorCategory::Data,
         false,
         0},
        {"rejected with a data format",
         {reply_of({sqlca_of(-440, "42884", 0), {0x3805, Bytes(16, 0)}}, 1, -440)},
         SqlRequestOutcome::ServerRejected,
         SqlCallFailureStage::none,
         ErrorCategory::Data,
         true,
         0},
        {"contradictory status",
         {reply_of({sqlca_of(0, "01000", 0)})},
         SqlRequestOutcome::Unknown,
         SqlCallFailureStage::none,
         ErrorCategory::Protocol,
         true,
         0},
        {"connection lost",
         {},
         SqlRequestOutcome::Unknown,
         SqlCallFailureStage::none,
         ErrorCategory::Connection,
         true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        with_session(answering(c.replies), [&](SqlSession& session) -> awaitable<void> {
            hold_statement(session, SqlStatementClass::General, true, true);
            auto report = co_await query::call::run_prepared_call(session, "S", {});
            EXPECT_TRUE(report) << c.name << ": " << error_text(report);
            if (report) {
                EXPECT_EQ(report->outcome, c.outcome) << c.name;
                EXPECT_EQ(report->failureStage, c.stage) << c.name;
                EXPECT_EQ(report->failureCategory, c.category) << c.name;
                EXPECT_EQ(report->resultCount, c.result_count) << c.name;
                // Only the case with three result sets gets here. The other acknowledged cases
                // stop at a later stage, and the remaining ones are rejected or unknown.
                if (c.stage == SqlCallFailureStage::none && c.outcome == SqlRequestOutcome::ServerAcknowledged) {
                    EXPECT_TRUE(report->outputParameters.empty());
                    EXPECT_EQ(session.statement->call_state->bytesUsed, 2u) << c.name;  // "[]"
                    EXPECT_FALSE(session.statement->failed) << c.name;
                } else {
                    // The statement is marked failed even where the session lives on, as with
                    // seventeen result sets or a plain rejection.
                    EXPECT_TRUE(session.statement->failed) << c.name;
                }
            }
            EXPECT_EQ(session.retired, c.retired) << c.name;
            session.connection.reset();
        });
    }
}

// No replies are scripted and no CALL is run. The call state is set by hand to look executed, so
// each answer has to come from local state alone.
TEST(CallResults, NextResultAfterTheLastSendsNothing) {
    std::vector<Bytes> seen;
    with_session(answering({}, &seen), [&](SqlSession& session) -> awaitable<void> {
        hold_statement(session, SqlStatementClass::General, true, true);
        session.statement->call_state->executed = true;
        session.statement->call_state->deadline = session.clock->now() + std::chrono::seconds(10);
        // Asking twice shows that the end is a stable answer: the first call past the last result
        // does not turn the second into an error.
        for (int i = 0; i < 2; ++i) {
            auto none = co_await query::call::next_call_result(session, "S");
            EXPECT_TRUE(none) << error_text(none);
            EXPECT_FALSE(none && *none);
        }
        // Result sets remain but the shared row budget is used up.
        session.statement->call_state->resultSetsRemaining = 2;
        // Equal to the statement's row limit of 100, so no row is left for the two remaining sets.
        session.statement->call_state->rowsUsed = 100;
        auto exhausted = co_await query::call::next_call_result(session, "S");
        EXPECT_EQ(error_text(exhausted), "CALL shared row/byte budget is exhausted");
        // The exhausted budget also ends the sequence, so repeating the call gives the general
        // refusal instead of the budget text again.
        auto failed = co_await query::call::next_call_result(session, "S");
        EXPECT_EQ(error_text(failed), "CALL has no healthy executed result sequence");
        session.connection.reset();
    });
    EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace devoro::sql
