// The two statement gates (auto preparation, execution route) and the
// identity texts of a session.

#include "DEVORO/database/src/sql/general/route.hpp"
#include "DEVORO/database/src/sql/query/identity.hpp"

#include "base/async/clock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace devoro::sql {
namespace {

// The default category fits the comment faults, so those cases leave it out and the unsupported
// statements name theirs. For an accepted text the category is not looked at.
struct GateCase {
    std::string text;
    std::optional<std::string> refusal;  // none: accepted
    ErrorCategory category = ErrorCategory::InvalidInput;
};

std::string nested_comments(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "/*";
    for (int i = 0; i < depth; ++i) text += "*/";
    return text + " SELECT 1";
}

// A gate's verdict against the expected refusal (none: accepted).
void expect_verdict(const Result<void>& gate, const std::optional<std::string>& refusal, ErrorCategory category,
                    const std::string& text) {
    // Returns before the checks on the error. The message reads `gate.error()` only if the
    // expectation fails, which is when an error exists.
    if (!refusal) {
        EXPECT_TRUE(gate) << text << ": " << gate.error().display();
        return;
    }
    // Stops before `error()` is read on an accepted gate. It leaves only this helper, so the
    // caller's loop goes on to the next case.
    ASSERT_FALSE(gate) << text;
    EXPECT_EQ(gate.error().display(), *refusal) << text;
    EXPECT_EQ(gate.error().category(), category) << text;
}

constexpr std::string_view kAutoSupported =
    "SQL auto preparation supports SELECT, VALUES, WITH, INSERT, UPDATE, DELETE and MERGE";

TEST(AutoPreparationGate, FirstWordAfterCommentsDecides) {
    const std::vector<GateCase> cases = {
        {"-- note\nSELECT 1", std::nullopt},
        {"-- note SELECT 1", std::string(kAutoSupported), ErrorCategory::Unsupported},
        {"/* a /* b */ */ select 1", std::nullopt},
        {"/* a /* b */ SELECT 1", "SQL auto preparation has an unfinished leading comment"},
        {nested_comments(32), std::nullopt},
        {nested_comments(33), "SQL leading comment nesting exceeds 32"},
        {"(SELECT 1)", std::string(kAutoSupported), ErrorCategory::Unsupported},
        {"\vSELECT 1", std::string(kAutoSupported), ErrorCategory::Unsupported},
        {" \t\r\n\fvalues 1", std::nullopt},
        {"With x AS (SELECT 1) SELECT * FROM x", std::nullopt},
        {"MERGE INTO t", std::nullopt},
        {"SELECTX 1", std::string(kAutoSupported), ErrorCategory::Unsupported},
        {"CALL P()", std::string(kAutoSupported), ErrorCategory::Unsupported},
        {"", std::string(kAutoSupported), ErrorCategory::Unsupported},
    };
    for (const auto& c : cases) expect_verdict(query::prepare_auto_statement(c.text), c.refusal, c.category, c.text);
}

TEST(ExecutionRouteGate, SpecialStatementsTakeTheirOwnRoute) {
    const std::string call = "general SQL requires the distinct CALL result and output-parameter execution route";
    const std::string transaction = "general SQL requires the distinct transaction execution route";
    const std::string connection = "general SQL requires the distinct connection execution route";
    const std::string savepoint = "savepoint SQL requires Manual connection mode";
    // `manual` is the connection mode given to the gate. It matters for savepoint statements,
    // which are refused as a conflict when it is false.
    struct RouteCase {
        std::string text;
        bool manual;
        std::optional<std::string> refusal;
        ErrorCategory category = ErrorCategory::Unsupported;
    };
    const std::vector<RouteCase> cases = {
        {"SELECT 1", false, std::nullopt},
        {"(SELECT 1)", false, std::nullopt},
        {"", false, std::nullopt},
        {"Commit", false, transaction},
        {"COMMITTED", false, std::nullopt},
        {"COMMIT_X", false, std::nullopt},
        {"rollback work", false, transaction},
        {"ROLLBACK WORK TO SAVEPOINT S1", false, savepoint, ErrorCategory::Conflict},
        {"ROLLBACK WORK TO SAVEPOINT S1", true, std::nullopt},
        {"ROLLBACK TO SAVEPOINT S1", false, savepoint, ErrorCategory::Conflict},
        {"SAVEPOINT S1 ON ROLLBACK RETAIN CURSORS", true, std::nullopt},
        {"RELEASE SAVEPOINT S1", false, savepoint, ErrorCategory::Conflict},
        {"RELEASE ALL", false, connection},
        {"/* c */ CALL P(1)", false, call},
        {"SET TRANSACTION ISOLATION LEVEL CS", false, transaction},
        {"SET CURRENT ISOLATION = CS", false, transaction},
        {"SET CURRENT SCHEMA X", false, std::nullopt},
        {"SET SESSION X", false, std::nullopt},
        {"SET SESSION AUTHORIZATION X", false, connection},
        {"SET CONNECTION X", false, connection},
        {"CONNECT TO X", false, connection},
        {"DISCONNECT X", false, connection},
        {"/* open", false, "unfinished leading SQL comment", ErrorCategory::InvalidInput},
        {"SELECT /* open", false, "unfinished leading SQL comment", ErrorCategory::InvalidInput},
    };
    for (const auto& c : cases)
        expect_verdict(general::check_statement_route(c.text, c.manual), c.refusal, c.category, c.text);
}

TEST(ExecutionRouteGate, RefusalsCarryTheirRecordForTheRunsErrorObject) {
    const struct {
        std::string text;
        // Empty marks the savepoint case, whose refusal carries a different record type and no
        // family.
        std::optional<general::SqlGeneralExecutionFamily> family;
    } cases[] = {
        {"CALL P", general::SqlGeneralExecutionFamily::Call},
        {"COMMIT", general::SqlGeneralExecutionFamily::Transaction},
        {"CONNECT TO X", general::SqlGeneralExecutionFamily::Connection},
        {"SAVEPOINT S1", std::nullopt},
    };
    for (const auto& c : cases) {
        // Manual mode is off so that `SAVEPOINT S1` is refused too; with it on there would be no
        // error to inspect.
        const auto refused = general::check_statement_route(c.text, false);
        ASSERT_FALSE(refused.has_value()) << c.text;
        // Both record types are looked up, but only the one that fits the case is asserted and
        // used.
        const auto* boundary = refused.error().source()->as<general::SqlGeneralExecutionBoundary>();
        const auto* savepoint = refused.error().source()->as<general::SqlSavepointModeRequired>();
        if (c.family) {
            ASSERT_NE(boundary, nullptr) << c.text;
            EXPECT_EQ(boundary->family(), *c.family);
            // Only the savepoint refusal is a conflict, so a route refusal must leave the conflict
            // kind unset.
            EXPECT_FALSE(refused.error().conflict_kind().has_value());
        } else {
            ASSERT_NE(savepoint, nullptr) << c.text;
            EXPECT_EQ(refused.error().conflict_kind(), zezuz::ConflictKind::Other);
        }
        EXPECT_FALSE(refused.error().os_code().has_value());
    }
    EXPECT_EQ(general::to_string(general::SqlGeneralExecutionFamily::Connection), "connection");
}

// An identity is 32 hexadecimal digits shared by the session, one letter for the kind, and the
// counter as 16 hexadecimal digits: 32 + 1 + 16 = 49.
TEST(SqlIdentity, OneCounterForAllKindsOfASession) {
    base::async::ManualClock clock;
    SqlSession session = new_session(nullptr, clock, std::chrono::seconds(10), 0, 0);
    auto first = query::next_sql_identity(session, query::kStatementKind);
    auto second = query::next_sql_identity(session, query::kCursorKind);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), 49u);
    EXPECT_EQ(first->substr(0, 32), second->substr(0, 32));
    // This works for the statement identity because `S` is not a hexadecimal digit. The cursor's
    // `C` is one, so the same search on `second` would find nothing.
    EXPECT_EQ(first->find_first_not_of("0123456789ABCDEF"), 32u);
    EXPECT_EQ(first->substr(32), "S0000000000000001");
    // The first cursor gets number 2, not 1, because the statement before it took 1 from the same
    // counter.
    EXPECT_EQ(second->substr(32), "C0000000000000002");

    // Built with the same arguments and clock, yet its prefix must differ, so identities of two
    // sessions cannot be confused even when their counters match.
    SqlSession other = new_session(nullptr, clock, std::chrono::seconds(10), 0, 0);
    auto fresh = query::next_sql_identity(other, query::kOperationKind);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->substr(0, 32), first->substr(0, 32));

    // The counter holds the last number issued, so one more identity fits: the next call raises it
    // to the maximum, sixteen `F` digits.
    session.identity_counter = UINT64_MAX - 1;
    auto last = query::next_sql_identity(session, query::kMetadataKind);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->substr(32), "MFFFFFFFFFFFFFFFF");
    auto exhausted = query::next_sql_identity(session, query::kMetadataKind);
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().display(), "SQL identity generation exhausted");
    EXPECT_EQ(exhausted.error().category(), ErrorCategory::Conflict);
    // The refused call leaves the counter at its maximum. If it wrapped to 0, numbers already
    // issued under this prefix would come round again.
    EXPECT_EQ(session.identity_counter, UINT64_MAX);
}

}  // namespace
}  // namespace devoro::sql
