// Statement operations against host-sim as its own process: preparation,
// non-query execution with marker values, query execution and page fetches
// within the row, byte and lifetime budgets, and the release of the statement.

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

// Fills the signed-on context by hand, so no sign-on exchange runs before the connect. Its level 2
// matches the one SetUp starts the simulator with, and "localhost" matches the target's server
// name in open().
zezuz::SignedOnContext signed_on() {
    auto state = std::make_shared<zezuz::connection::SignOnState>();
    state->user_profile = "TESTUSER";
    state->password = base::SecureString(std::string_view("Secret1"));
    state->password_level = 2;
    return zezuz::SignedOnContext{std::make_shared<const std::string>("localhost"), state, nullptr};
}

// The query below reads back four short rows, far under the row and byte limits, and nothing here
// advances the manual clock.
const query::SqlQueryLimits kLimits{.rows = 1000, .bytes = 1'000'000, .lifetime = 600s};

// Members are destroyed in reverse order: the session goes first, then the simulator it talks to,
// and last the clock whose address it was given. Keep the declarations in that order.
class StatementHost : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = HostSim::start({.password_level = 2});
        ASSERT_TRUE(started) << started.error();
        sim = std::move(*started);
        auto opened = open(0);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may
        // dereference the session without checking it.
        ASSERT_TRUE(opened);
        session.emplace(std::move(*opened));
    }

    std::optional<SqlSession> open(std::uint16_t commitment) {
        auto s = run(connect_session(SqlConnectRequest{.host = "127.0.0.1",
                                                       .port = sim->port("database"),
                                                       .timeout = 20s,
                                                       .target = {.server_name = "localhost"},
                                                       .context = signed_on(),
                                                       .commitment = commitment,
                                                       .clock = &clock}));
        // ASSERT macros return void and cannot be used in a function that returns a value, hence
        // EXPECT and a separate return. The streamed error() is evaluated only when the check
        // fails.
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
        // Runs after a failed execution too, so that the statement does not stay on the session
        // into the next prepare.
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
        // "1.230" has one decimal more than the DECIMAL(7, 2) column holds and reads back below as
        // "1.23". Only row 3 gets a null label.
        auto rows = nonquery("INSERT INTO QGPL.ITEMS VALUES (?, ?, ?)",
                             {SqlValue::of_integer(Kind::Int32, id), SqlValue::of_text(Kind::Decimal, "1.230"),
                              id == 3 ? SqlValue::null() : SqlValue::of_text(Kind::Text, "item")});
        // An empty optional compares unequal to 1, so a failed prepare or execution stops the test
        // here as well.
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
    // IDs 2 to 5 at two rows a page take two fetches, or a third if the end is reported with an
    // empty page. The bound of four keeps the loop finite if the end never comes.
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
    // The result starts at ID 2, so index 1 is ID 3, the row inserted with a null label.
    EXPECT_EQ(all[1][2], SqlValue::null());
    // Reading past the end is an error rather than an empty page, and the release below must still
    // be acknowledged after it.
    auto after = run(query::fetch_page(*session, open->cursor_identity, 2, 4096));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(), "SQL result is failed, exhausted or capped; close it first");
    auto states = run(query::release_statement(*session));
    EXPECT_EQ(states.statement_release, SqlCleanupState::Acknowledged);
    EXPECT_FALSE(session->statement);
}

}  // namespace
}  // namespace devoro::sql
