#pragma once
// The receipt of one server step (an environment statement, a catalog page):
// whether its request reached the server, the error that ended it with the
// server's diagnostic or descriptor detail, and what its clean-up did. The
// JSON writers of these fields are shared by the environment, catalog and
// relationship reports.

#include "DEVORO/database/src/sql/error.hpp"
#include "DEVORO/database/src/sql/exchange/close.hpp"
#include "DEVORO/database/src/sql/exchange/session.hpp"
#include "DEVORO/database/src/sql/query/query.hpp"
#include "DEVORO/database/src/sql/query_wire/descriptors.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace devoro::sql {

// "notSent", "serverAcknowledged", ... and "notRequired", "transmitted", ...
std::string_view to_string(SqlRequestOutcome outcome);
std::string_view to_string(SqlCleanupState state);

// The three release steps of a statement.
using SqlStatementClose = query::SqlCleanupStates;

// The receipt of one server step.
struct SqlStepReceipt {
    std::string stage;
    SqlRequestOutcome outcome = SqlRequestOutcome::NotSent;
    std::optional<ErrorCategory> error_category;
    std::optional<SqlDiagnostic> diagnostic;
    std::optional<query_wire::DescriptorFailureDetail> descriptor_failure;
    SqlStatementClose cleanup;
};
// Keeps the category, the server diagnostic and the descriptor detail of the
// error that ended the step.
void record_step_error(SqlStepReceipt& receipt, const ZezuzError& error);
// The outcome: acknowledged, or what the session and the diagnostic tell.
void record_step_outcome(SqlStepReceipt& receipt, const SqlSession& session, std::uint32_t correlation_at_start,
                         bool acknowledged);
// {"cleanup", "diagnostic", "errorCategory", "outcome", "stage", "unsupportedDescriptor"} added to `o`.
void receipt_fields_to_json(const SqlStepReceipt& receipt, boost::json::object& o);
// The same members with their names in ascending byte order.
boost::json::object sorted_members(const boost::json::object& o);

// The server diagnostic an error carries, if any.
const SqlDiagnostic* diagnostic_of(const base::Error& error);

// The outcome of a step that was not acknowledged: not sent while the
// correlation did not move and the exchange is aligned, rejected when the
// server said so with a negative code, else unknown.
SqlRequestOutcome unacknowledged_outcome(const SqlSession& session, std::uint32_t correlation_at_start,
                                         const std::optional<SqlDiagnostic>& diagnostic);

// The session holds nothing on the server, no owned operation shares its
// state, and it can take the next request.
bool aligned_and_idle(const SqlSession& session);

// The session's own release states (used when it is retired or unaligned).
SqlStatementClose session_cleanup_states(const SqlSession& session);

// {"function", "messageId", "sqlcode", "sqlstate"} or null.
boost::json::value diagnostic_to_json(const std::optional<SqlDiagnostic>& diagnostic);
// {"cursorClose", "parameterRelease", "statementRelease"}.
boost::json::object cleanup_to_json(const SqlStatementClose& cleanup);
// The descriptor of an unsupported column, or null.
boost::json::value unsupported_descriptor_to_json(const std::optional<query_wire::DescriptorFailureDetail>& failure);
boost::json::value category_to_json(const std::optional<ErrorCategory>& category);

}  // namespace devoro::sql
