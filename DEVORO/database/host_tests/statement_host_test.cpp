// Statement operations against host-sim as its own process: preparation,
// non-query execution with marker values, query execution and page fetches
// within the row, byte and lifetime budgets, and the release of the statement.

#include "DEVORO/database/src/sql/query/call.hpp"
#include "DEVORO/database/src/sql/query/query.hpp"

#include "ZEZUZ/tests/support/run.hpp"

#include "host-sim/testing/host_sim.hpp"

#include "base/async/clock.hpp"

#include <gtest/gtest.h>

namespace devoro::sql {
namespace {

using hostsim::testing::HostSim;
using zezuz::testing::run;
using Kind = SqlValue::Kind;
using namespace std::chrono_literals;

zezuz::SignedOnContext signed_on() {
    auto state = std::make_shared<zezuz::connection::SignOnState>();
    state->user_profile = "TESTUSER";
    state->password = base::SecureString(std::string_view("Secret1"));
    state->password_level = 2;
    return zezuz::SignedOnContext{std::make_shared<const std::string>("localhost"), state, nullptr};
}

const query::SqlQueryLimits kLimits{.rows = 1000, .bytes = 1'000'000, .lifetime = 600s};

class StatementHost : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = HostSim::start({.password_level = 2});
        ASSERT_TRUE(started) << started.error();
        sim = std::move(*started);
        auto opened = open(0);
        ASSERT_TRUE(opened);
        session.emplace(std::move(*opened));
    }

    std::optional<SqlSession> open(std::uint16_t commitment, bool structured = false) {
        auto s = run(connect_session(SqlConnectRequest{.host = "127.0.0.1",
                                                       .port = sim->port("database"),
                                                       .timeout = 20s,
                                                       .target = {.server_name = "localhost"},
                                                       .context = signed_on(),
                                                       .commitment = commitment,
                                                       .structured_metadata = structured,
                                                       .clock = &clock}));
        EXPECT_TRUE(s) << s.error().display();
        if (!s) return std::nullopt;
        return std::move(*s);
    }

    // Prepares, executes and releases one non-query; the affected rows.
    std::optional<std::uint32_t> nonquery(std::string_view text, std::vector<SqlValue> values = {}) {
        auto handle =
            run(query::prepare(*session, text, SqlStatementClass::NonQuery, query::SqlPrepareRoute::Auto, kLimits));
        EXPECT_TRUE(handle) << text << ": " << handle.error().display();
        if (!handle) return std::nullopt;
        auto done = run(query::execute_nonquery(*session, *handle, std::move(values)));
        EXPECT_TRUE(done) << text << ": " << done.error().display();
        run(query::release_statement(*session));
        EXPECT_FALSE(session->statement) << text;
        if (!done) return std::nullopt;
        return done->affected_rows;
    }

    base::async::ManualClock clock;
    std::unique_ptr<HostSim> sim;
    std::optional<SqlSession> session;
};

TEST_F(StatementHost, InsertWithMarkersThenFetchPagesToTheEnd) {
    ASSERT_TRUE(nonquery("CREATE TABLE QGPL.ITEMS (ID INTEGER NOT NULL, PRICE DECIMAL(7, 2), LABEL VARCHAR(20))"));
    for (int id = 1; id <= 5; ++id) {
        auto rows = nonquery("INSERT INTO QGPL.ITEMS VALUES (?, ?, ?)",
                             {SqlValue::of_integer(Kind::Int32, id), SqlValue::of_text(Kind::Decimal, "1.230"),
                              id == 3 ? SqlValue::null() : SqlValue::of_text(Kind::Text, "item")});
        ASSERT_EQ(rows, 1u) << id;
    }
    EXPECT_EQ(nonquery("DELETE FROM QGPL.ITEMS WHERE ID > 99"), 0u);

    auto handle = run(query::prepare(*session, "SELECT ID, PRICE, LABEL FROM QGPL.ITEMS WHERE ID >= ? ORDER BY ID",
                                     SqlStatementClass::Query, query::SqlPrepareRoute::Auto, kLimits));
    ASSERT_TRUE(handle) << handle.error().display();
    ASSERT_TRUE(handle->marker_descriptors);
    EXPECT_FALSE(handle->result_descriptors->columns[0].nullable);
    auto open = run(query::execute_query(*session, handle->identity, {SqlValue::of_integer(Kind::Int32, 2)}));
    ASSERT_TRUE(open) << open.error().display();
    EXPECT_EQ(open->cursor_identity.substr(0, 32), handle->identity.substr(0, 32));
    EXPECT_EQ(open->cursor_identity[32], 'C');

    std::vector<std::vector<SqlValue>> all;
    bool end = false;
    for (int fetches = 0; fetches < 4 && !end; ++fetches) {
        auto page = run(query::fetch_page(*session, open->cursor_identity, 2, 4096));
        ASSERT_TRUE(page) << page.error().display();
        EXPECT_LE(page->rows.size(), 2u);
        all.insert(all.end(), page->rows.begin(), page->rows.end());
        end = page->endOfData;
    }
    ASSERT_TRUE(end);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0][0], SqlValue::of_integer(Kind::Int32, 2));
    EXPECT_EQ(all[0][1], SqlValue::of_text(Kind::Decimal, "1.23"));
    EXPECT_EQ(all[1][2], SqlValue::null());
    auto after = run(query::fetch_page(*session, open->cursor_identity, 2, 4096));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(), "SQL result is failed, exhausted or capped; close it first");
    auto states = run(query::release_statement(*session));
    EXPECT_EQ(states.statement_release, SqlCleanupState::Acknowledged);
    EXPECT_FALSE(session->statement);
}

TEST_F(StatementHost, CallWithInOutAndInOutParameters) {
    auto handle = run(query::prepare_call(*session, "CALL HOSTSIM.ECHO(?, ?, ?)", kLimits));
    ASSERT_TRUE(handle) << handle.error().display();
    ASSERT_TRUE(handle->marker_descriptors);
    const auto parameters = query::call::describe_call_parameters(*handle->marker_descriptors);
    ASSERT_EQ(parameters.size(), 3u);
    EXPECT_EQ(parameters[1].ordinal, 2);
    EXPECT_EQ(parameters[1].direction, query_wire::SqlParameterDirection::output);
    EXPECT_EQ(parameters[2].direction, query_wire::SqlParameterDirection::inputOutput);

    auto wrong = run(query::call::run_prepared_call(
        *session, handle->identity,
        {{1, SqlValue::of_integer(Kind::Int32, 21)}, {2, SqlValue::of_integer(Kind::Int32, 0)}}));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(), "CALL input ordinal is duplicated or output-only");

    auto report = run(query::call::run_prepared_call(
        *session, handle->identity,
        {{1, SqlValue::of_integer(Kind::Int32, 21)}, {3, SqlValue::of_text(Kind::Text, "hi")}}));
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->failureStage, query::call::SqlCallFailureStage::none);
    EXPECT_EQ(report->outcome, SqlRequestOutcome::ServerAcknowledged);
    EXPECT_EQ(report->resultCount, 0u);
    const std::vector<query_wire::SqlCallOutput> expected = {{SqlValue::of_integer(Kind::Int32, 42), 2},
                                                             {SqlValue::of_text(Kind::Text, "hi!"), 3}};
    EXPECT_EQ(report->outputParameters, expected);
    auto again = run(query::call::run_prepared_call(*session, handle->identity, {}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "CALL operation stage is not available");
    auto none = run(query::call::next_call_result(*session, handle->identity));
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_FALSE(*none);
    run(query::release_statement(*session));
    EXPECT_FALSE(session->statement);
}

TEST_F(StatementHost, CallWalksSixteenResultSetsAndRefusesSeventeen) {
    auto handle = run(query::prepare_call(*session, "CALL HOSTSIM.RESULT_SETS(?)", kLimits));
    ASSERT_TRUE(handle) << handle.error().display();
    auto report =
        run(query::call::run_prepared_call(*session, handle->identity, {{1, SqlValue::of_integer(Kind::Int32, 16)}}));
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_EQ(report->failureStage, query::call::SqlCallFailureStage::none);
    EXPECT_EQ(report->resultCount, 16u);
    EXPECT_TRUE(report->outputParameters.empty());
    for (std::uint32_t k = 1; k <= 16; ++k) {
        auto open = run(query::call::next_call_result(*session, handle->identity));
        ASSERT_TRUE(open) << k << ": " << open.error().display();
        ASSERT_TRUE(*open) << k;
        std::size_t rows = 0;
        for (bool end = false; !end;) {
            auto page = run(query::fetch_page(*session, (*open)->cursor_identity, 256, 1'048'576));
            ASSERT_TRUE(page) << k << ": " << page.error().display();
            rows += page->rows.size();
            end = page->endOfData;
        }
        EXPECT_EQ(rows, k);
    }
    auto end = run(query::call::next_call_result(*session, handle->identity));
    ASSERT_TRUE(end) << end.error().display();
    EXPECT_FALSE(*end);
    run(query::release_statement(*session));

    auto seventeen = run(query::prepare_call(*session, "CALL HOSTSIM.RESULT_SETS(?)", kLimits));
    ASSERT_TRUE(seventeen) << seventeen.error().display();
    auto refused = run(
        query::call::run_prepared_call(*session, seventeen->identity, {{1, SqlValue::of_integer(Kind::Int32, 17)}}));
    ASSERT_TRUE(refused) << refused.error().display();
    EXPECT_EQ(refused->failureStage, query::call::SqlCallFailureStage::resultCountLimit);
    EXPECT_EQ(refused->failureCategory, ErrorCategory::Unsupported);
    EXPECT_EQ(session->statement->call_state->resultSetsRemaining, 17u);
    auto next = run(query::call::next_call_result(*session, seventeen->identity));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().display(), "CALL has no healthy executed result sequence");
}

TEST_F(StatementHost, CallBindsAndReturnsArrays) {
    // Array markers are described only in the SuperExtended form.
    auto structured = open(0, true);
    ASSERT_TRUE(structured);
    session.emplace(std::move(*structured));
    auto handle = run(query::prepare_call(*session, "CALL HOSTSIM.ARRAY_SUM(?, ?, ?)", kLimits));
    ASSERT_TRUE(handle) << handle.error().display();
    SqlValue values{.kind = Kind::Array};
    values.elements = {SqlValue::of_integer(Kind::Int32, 1), SqlValue::null(), SqlValue::of_integer(Kind::Int32, 3)};
    auto report = run(query::call::run_prepared_call(*session, handle->identity, {{1, values}}));
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_EQ(report->failureStage, query::call::SqlCallFailureStage::none)
        << (report->failureCategory ? int(*report->failureCategory) : -1);
    ASSERT_EQ(report->outputParameters.size(), 2u);
    EXPECT_EQ(report->outputParameters[0], (query_wire::SqlCallOutput{SqlValue::of_integer(Kind::Int32, 4), 2}));
    SqlValue doubled{.kind = Kind::Array};
    doubled.elements = {SqlValue::of_integer(Kind::Int32, 2), SqlValue::null(), SqlValue::of_integer(Kind::Int32, 6)};
    EXPECT_EQ(report->outputParameters[1], (query_wire::SqlCallOutput{doubled, 3}));
}

}  // namespace
}  // namespace devoro::sql
