#pragma once
// The JSON records that several SQL reports embed: a refused descriptor and
// its failure detail, the server diagnostic, the execution record of a
// statement, the environment set-up report with its steps, and the budget
// refusals of a result. Every writer takes its record and returns an object;
// none fails. Objects are written with sorted keys by the JSON writer.

#include "DEVORO/database/src/sql/exchange/close.hpp"
#include "DEVORO/database/src/sql/query_wire/budget.hpp"
#include "DEVORO/database/src/sql/query_wire/descriptors.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace devoro::sql {

// The cleanup states of a statement's release steps.
struct SqlStatementClose {
    SqlCleanupState cursor_close = SqlCleanupState::NotRequired;
    SqlCleanupState parameter_release = SqlCleanupState::NotRequired;
    SqlCleanupState statement_release = SqlCleanupState::NotRequired;
    friend bool operator==(const SqlStatementClose&, const SqlStatementClose&) = default;
};

// One statement execution of an editor run.
struct SqlExecutionReport {
    SqlRequestOutcome outcome = SqlRequestOutcome::NotSent;
    std::optional<std::uint64_t> affected_rows;
    std::optional<ErrorCategory> error_category;
    std::optional<SqlDiagnostic> diagnostic;
};

// One step of the environment set-up and the report of all of them.
struct SqlEnvironmentStep {
    std::string stage;
    SqlRequestOutcome outcome = SqlRequestOutcome::NotSent;
    std::optional<ErrorCategory> error_category;
    std::optional<SqlDiagnostic> diagnostic;
    std::optional<query_wire::DescriptorFailureDetail> descriptor_failure;
    SqlStatementClose cleanup;
};
struct SqlEnvironmentReport {
    std::vector<SqlEnvironmentStep> steps;
    bool close_required = false;
};

std::string_view to_string(SqlRequestOutcome outcome);
std::string_view to_string(SqlCleanupState state);

boost::json::value category_to_json(const std::optional<ErrorCategory>& category);
// The diagnostic of an execution record (and of a cancel report):
// errorClass, returnCode, sqlcode, sqlstate, messageId.
boost::json::object execution_diagnostic_to_json(const SqlDiagnostic& diagnostic);

boost::json::object descriptor_failure_to_json(const query_wire::DescriptorFailureDetail& failure);
boost::json::object descriptor_to_json(const query_wire::SqlUnsupportedDescriptor& descriptor);
boost::json::object execution_report_to_json(const SqlExecutionReport& report);
boost::json::object budget_error_to_json(const SqlBudgetDetail& detail);

namespace environment {
boost::json::object report_to_json(const SqlEnvironmentReport& report);
}  // namespace environment

}  // namespace devoro::sql
