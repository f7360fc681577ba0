#pragma once
// CALL statements: the stage and lifetime check of a prepared CALL, its
// execute request with the complete binding, the parameter list a caller
// shows, the execution with its output parameters, and the walk over the
// result sets the procedure returns (up to 16) under one deadline and one
// row and byte budget shared by the outputs and every result set.

#include "DEVORO/database/src/sql/exchange/close.hpp"
#include "DEVORO/database/src/sql/exchange/session.hpp"
#include "DEVORO/database/src/sql/query_wire/markers.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devoro::sql::query::call {

inline constexpr std::uint32_t kMaxResultSets = 16;
inline constexpr std::size_t kMaxCallRequest = 1'048'576;

// One entry of the parameter list of a prepared CALL.
struct SqlCallParameter {
    SqlColumnDescriptor descriptor;
    query_wire::SqlArrayShape shape;
    std::uint16_t ordinal = 0;
    query_wire::SqlParameterDirection direction = query_wire::SqlParameterDirection::input;
};

enum class SqlCallFailureStage : std::uint8_t {
    missingResultCount = 0,
    resultCountLimit = 1,
    resultDescriptor = 2,
    unexpectedResultDescriptor = 3,
    markerDescriptor = 4,
    markerLayout = 5,
    unexpectedOutputRow = 6,
    outputRow = 7,
    outputLimit = 8,
    none = 255,
};

// The report of one CALL execution.
struct SqlCallExecution {
    std::optional<std::uint32_t> affectedRows;
    std::vector<query_wire::SqlCallOutput> outputParameters;
    std::optional<SqlDiagnostic> diagnostic;
    std::optional<std::uint32_t> resultCount;
    std::optional<query_wire::DescriptorFailureDetail> descriptorFailure;
    SqlRequestOutcome outcome = SqlRequestOutcome::ServerAcknowledged;
    SqlCallFailureStage failureStage = SqlCallFailureStage::none;
    std::optional<ErrorCategory> failureCategory;
};

// A result set of the CALL, opened.
struct SqlCallResultOpen {
    std::string cursor_identity;
    std::vector<SqlColumnDescriptor> columns;
};

// Checks that the session's statement is the CALL `identity` at the stage
// asked (executed or not) and within its lifetime; fixes its deadline at the
// first check and returns it.
Result<TimePoint> require_call_statement(SqlSession& session, std::string_view identity, bool executed);

// The execute request of the prepared CALL with `inputs` bound.
Result<wire::SqlRequest> execute_call(SqlSession& session, std::string_view identity,
                                      const std::vector<query_wire::SqlCallInput>& inputs);

// The parameters of a prepared CALL, in marker order.
std::vector<SqlCallParameter> describe_call_parameters(const query_wire::SqlDescriptorSet& markers);

// Executes the prepared CALL once. Refusals before any request and a failed
// marker-format step are errors; everything after the execute request was
// sent is in the report.
boost::asio::awaitable<Result<SqlCallExecution>> run_prepared_call(SqlSession& session, std::string_view identity,
                                                                   std::vector<query_wire::SqlCallInput> inputs);

// Closes the open result set of the executed CALL, if any, and opens the
// next one; nothing when no result set is left.
boost::asio::awaitable<Result<std::optional<SqlCallResultOpen>>> next_call_result(SqlSession& session,
                                                                                  std::string_view identity);

}  // namespace devoro::sql::query::call
