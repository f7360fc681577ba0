// The close report as the editor receives it: every key always written, the
// rollback only as far as its outcome, state and category.

#include "DEVORO/editor/src/editor/session/close_report.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

namespace devoro::editor::session {
namespace {

// Sorting the keys keeps the expected strings independent of the order in which the report inserts
// them. A failed write has no value, so value() throws and the test fails there.
std::string sorted(const boost::json::object& o) { return base::json::write_sorted(o).value(); }

TEST(CloseReport, EveryKeyAlwaysWrittenAndTheRollbackAsFarAsItWent) {
    using sql::SqlCleanupState;
    using sql::SqlRequestOutcome;
    using sql::SqlTransactionState;
    // Nothing is set here, so this pins the defaults: cleanup steps read notRequired, the
    // transaction state reads unknown, and the missing rollback is written as null beside
    // rollbackPresent false.
    const sql::SqlCloseReport plain{};
    EXPECT_EQ(sorted(close_report_to_json(plain)),
              R"({"cursorClose":"notRequired","parameterRelease":"notRequired","rollback":null,"rollbackPresent":false,)"
              R"("socketShutdown":false,"statementRelease":"notRequired","transactionState":"unknown"})");

    // The three cleanup fields hold three different states, so two of them swapped in the
    // conversion would change the text.
    sql::SqlCloseReport failed_rollback{
        .rollback = sql::SqlTransactionReport{.diagnostic = sql::SqlDiagnostic{.function = 0x1807, .sqlcode = -900},
                                              .action = sql::SqlTransactionKind::Rollback,
                                              .outcome = SqlRequestOutcome::Unknown,
                                              .state = SqlTransactionState::Unknown,
                                              .error_category = sql::ErrorCategory::Connection},
        .transaction_state = SqlTransactionState::Unknown,
        .cursor_close = SqlCleanupState::Transmitted,
        .statement_release = SqlCleanupState::Unknown,
        .parameter_release = SqlCleanupState::Acknowledged,
        .socket_shutdown = true};
    // The diagnostic numbers 0x1807 and -900 and the action are set above but absent here, which
    // proves that they stay out of the answer.
    EXPECT_EQ(sorted(close_report_to_json(failed_rollback)),
              R"({"cursorClose":"transmitted","parameterRelease":"acknowledged",)"
              R"("rollback":{"category":"Connection","outcome":"unknown","state":"unknown"},"rollbackPresent":true,)"
              R"("socketShutdown":true,"statementRelease":"unknown","transactionState":"unknown"})");

    // No error category is given, so the key must appear with null rather than vanish.
    sql::SqlCloseReport rolled_back{.rollback = sql::SqlTransactionReport{.action = sql::SqlTransactionKind::Rollback,
                                                                          .outcome = SqlRequestOutcome::ServerAcknowledged,
                                                                          .state = SqlTransactionState::Idle},
                                    .transaction_state = SqlTransactionState::Idle};
    // as_object() throws if the rollback was written as null, so a lost rollback fails here as
    // well.
    EXPECT_EQ(sorted(close_report_to_json(rolled_back)["rollback"].as_object()),
              R"({"category":null,"outcome":"serverAcknowledged","state":"idle"})");
}

}  // namespace
}  // namespace devoro::editor::session
