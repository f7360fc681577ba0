// The session mode object: the editor's transaction mode and the database
// transaction state, "unknown" whenever the state cannot be trusted.

#include "DEVORO/editor/src/editor/session/mode.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

namespace devoro::editor::session {
namespace {

using sql::SqlTransactionState;

std::string text_of(const boost::json::object& o) { return base::json::write(o).value(); }

TEST(SessionMode, StateIsTheDatabaseTransactionsUnlessItCannotBeTrusted) {
    EXPECT_EQ(text_of(mode_to_json(false, nullptr)), R"({"mode":"normal","state":"unknown"})");
    EXPECT_EQ(text_of(mode_to_json(true, nullptr)), R"({"mode":"manual","state":"unknown"})");

    struct Case {
        bool tracking;
        bool retired;
        SqlTransactionState state;
        std::string_view word;
    };
    // A session without a connection has an unfinished exchange: only a
    // session that does not track transactions still reports its state.
    const Case cases[] = {
        {false, false, SqlTransactionState::NoCommitment, "noCommitment"},
        {false, false, SqlTransactionState::Idle, "idle"},
        {false, false, SqlTransactionState::Active, "active"},
        {false, false, SqlTransactionState::NeedsRollback, "needsRollback"},
        {false, true, SqlTransactionState::Active, "active"},
        {false, false, SqlTransactionState::Unknown, "unknown"},
        {true, false, SqlTransactionState::Active, "unknown"},
        {true, true, SqlTransactionState::Idle, "unknown"},
    };
    for (const auto& c : cases) {
        sql::SqlSession database;
        database.manual_commitment = c.tracking;
        database.retired = c.retired;
        database.transaction_state = c.state;
        const auto o = mode_to_json(true, &database);
        EXPECT_EQ(o.at("mode"), "manual");
        EXPECT_EQ(o.at("state").as_string(), c.word) << static_cast<int>(c.state) << " tracking " << c.tracking;
    }
}

}  // namespace
}  // namespace devoro::editor::session
