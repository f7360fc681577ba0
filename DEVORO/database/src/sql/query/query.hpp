#pragma once
// The statement operations of a session: preparation of its one statement,
// execution of a non-query, execution of a query and the fetch of its pages
// within their row, byte and lifetime budgets, and the release of the
// statement. Each is a plain asynchronous function on a session the caller
// holds exclusively; one request is outstanding at a time. A request whose
// outcome is uncertain is never sent again: the session is retired instead.

#include "DEVORO/database/src/sql/exchange/session.hpp"
#include "DEVORO/database/src/sql/query_wire/rows.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devoro::sql::query {

inline constexpr std::uint64_t kMaxQueryRows = 100'000;
inline constexpr std::uint64_t kMinQueryBytes = 512;
inline constexpr std::uint64_t kMaxQueryBytes = 67'108'864;
inline constexpr std::size_t kMaxStatementText = 16'384;
inline constexpr std::size_t kMaxParameterRequest = 1'048'576;
inline constexpr std::uint64_t kMaxBatchRows = 256;
inline constexpr std::uint64_t kMinBatchBytes = 512;
inline constexpr std::uint64_t kMaxBatchBytes = 1'048'576;
// The fixed overhead counted for every page.
inline constexpr std::uint64_t kPageOverhead = 512;

// How a text reaches preparation: the gate it passes and what is recorded.
enum class SqlPrepareRoute : std::uint8_t { Auto = 0, General = 1, Call = 2, Metadata = 3 };

struct SqlQueryLimits {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    Duration lifetime{};
};

// What the caller keeps of a prepared statement.
struct SqlStatementHandle {
    std::string identity;
    SqlStatementClass statement_class = SqlStatementClass::General;
    std::optional<query_wire::SqlDescriptorSet> result_descriptors;
    std::optional<query_wire::SqlDescriptorSet> marker_descriptors;
    SqlQueryLimits limits;
    bool execution_profile = false;
};

struct SqlCleanupStates {
    SqlCleanupState cursor_close = SqlCleanupState::NotRequired;
    SqlCleanupState parameter_release = SqlCleanupState::NotRequired;
    SqlCleanupState statement_release = SqlCleanupState::NotRequired;
};

struct SqlNonQueryOutcome {
    std::uint32_t affected_rows = 0;
    std::optional<SqlDiagnostic> diagnostic;
};

struct SqlQueryOpen {
    std::string cursor_identity;
    std::vector<SqlColumnDescriptor> columns;
};

// The session refusals every statement operation starts with.
Result<void> check_statement_session(const SqlSession& session);

// The worst-case encoded size of one row of a result.
std::uint64_t worst_case_row(const query_wire::SqlDescriptorSet& set);

// Prepares `text` as the session's one statement.
boost::asio::awaitable<Result<SqlStatementHandle>> prepare(SqlSession& session, std::string_view text,
                                                           SqlStatementClass statement_class, SqlPrepareRoute route,
                                                           SqlQueryLimits limits);
// Prepares a CALL statement (general class, CALL route).
boost::asio::awaitable<Result<SqlStatementHandle>> prepare_call(SqlSession& session, std::string_view text,
                                                                SqlQueryLimits limits);
// A query prepared without the text gates.
boost::asio::awaitable<Result<SqlStatementHandle>> prepare_query(SqlSession& session, std::string_view text,
                                                                 SqlQueryLimits limits);

// Releases the statement's cursor, marker descriptor and request parameter
// block and forgets the record once nothing of it is left to report.
boost::asio::awaitable<SqlCleanupStates> release_statement(SqlSession& session);

// Whether `error` is the execution route's refusal of a CALL statement.
bool is_call_route_refusal(const ZezuzError& error);
// Whether two descriptor sets describe the same layout.
bool same_descriptor_set(const query_wire::SqlDescriptorSet& a, const query_wire::SqlDescriptorSet& b);

// Executes the prepared non-query with `values` for its markers.
boost::asio::awaitable<Result<SqlNonQueryOutcome>> execute_nonquery(SqlSession& session,
                                                                    const SqlStatementHandle& handle,
                                                                    std::vector<SqlValue> values);

// Opens a cursor on the prepared query with `values` for its markers.
boost::asio::awaitable<Result<SqlQueryOpen>> execute_query(SqlSession& session, std::string_view statement_identity,
                                                           std::vector<SqlValue> values);

// The next page of the open result: at most `batch_rows` rows whose JSON
// form fits `batch_bytes`, within the result's total limits and lifetime.
boost::asio::awaitable<Result<SqlResultPage>> fetch_page(SqlSession& session, std::string_view cursor_identity,
                                                         std::uint64_t batch_rows, std::uint64_t batch_bytes);
// The same page written into `page`, whose rows and values keep their storage
// from the previous page (a reader of many pages allocates once). On failure
// the page holds no rows.
boost::asio::awaitable<Result<void>> fetch_page_into(SqlSession& session, std::string_view cursor_identity,
                                                     std::uint64_t batch_rows, std::uint64_t batch_bytes,
                                                     SqlResultPage& page);

// A failure after an operation changed the session: an uncertain one retires
// the session, any other leaves a manual unit of work needing a rollback.
void settle_operation_failure(SqlSession& session, const ZezuzError& error);
// Lets go of the published environment before the session's state changes.
void release_environment(SqlSession& session);

}  // namespace devoro::sql::query
