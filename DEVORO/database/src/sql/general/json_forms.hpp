#pragma once
// The JSON records that several SQL reports embed: a refused descriptor and
// its failure detail, the server diagnostic, the execution record of a
// statement and the budget refusals of a result. Every writer takes its record and returns an object;
// none fails. Objects are written with sorted keys by the JSON writer.

#include "DEVORO/database/src/sql/exchange/close.hpp"
#include "DEVORO/database/src/sql/query_wire/budget.hpp"
#include "DEVORO/database/src/sql/query_wire/descriptors.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace devoro::sql {

// One statement execution of an editor run.
struct SqlExecutionReport {
    SqlRequestOutcome outcome = SqlRequestOutcome::NotSent;
    std::optional<std::uint64_t> affected_rows;
    std::optional<ErrorCategory> error_category;
    std::optional<SqlDiagnostic> diagnostic;
};

// The diagnostic of an execution record (and of a cancel report):
// errorClass, returnCode, sqlcode, sqlstate, messageId.
boost::json::object execution_diagnostic_to_json(const SqlDiagnostic& diagnostic);

boost::json::object descriptor_failure_to_json(const query_wire::DescriptorFailureDetail& failure);
boost::json::object descriptor_to_json(const query_wire::SqlUnsupportedDescriptor& descriptor);
boost::json::object execution_report_to_json(const SqlExecutionReport& report);
boost::json::object budget_error_to_json(const SqlBudgetDetail& detail);

}  // namespace devoro::sql
