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
#include <string_view>

namespace devoro::sql {

// "notSent", "serverAcknowledged", ... and "notRequired", "transmitted", ...
std::string_view to_string(SqlRequestOutcome outcome);
std::string_view to_string(SqlCleanupState state);

// The three release steps of a statement.
using SqlStatementClose = query::SqlCleanupStates;

// What a receipt keeps of the error that ended its step.
struct StepErrorDetail {
    std::optional<ErrorCategory> category;
    std::optional<SqlDiagnostic> diagnostic;
    std::optional<query_wire::DescriptorFailureDetail> descriptor_failure;
};
StepErrorDetail step_error_detail(const ZezuzError& error);

// The server diagnostic an error carries, if any.
const SqlDiagnostic* diagnostic_of(const base::Error& error);

// The outcome of a step that was not acknowledged: not sent while the
// correlation did not move and the exchange is aligned, rejected when the
// server said so with a negative code, else unknown.
SqlRequestOutcome unacknowledged_outcome(const SqlSession& session, std::uint32_t correlation_at_start,
                                         const std::optional<SqlDiagnostic>& diagnostic);

// The session holds nothing on the server and can take the next request.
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
