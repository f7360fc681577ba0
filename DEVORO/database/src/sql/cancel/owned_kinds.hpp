#pragma once
// The five owned operations of an editor run: a query's open, a non-query
// execution, a page fetch, a CALL execute and the opening of a CALL's next
// result set. Each starts the statement operation as an owned operation
// (its stage check, its deadline and its classifier differ).

#include "DEVORO/database/src/sql/cancel/owned.hpp"
#include "DEVORO/database/src/sql/query/call.hpp"
#include "DEVORO/database/src/sql/query/query.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace devoro::sql {

template <class T>
using OwnedStart = std::expected<SqlOwnedOperation<T>, OwnedStartRefusal>;

OwnedStart<query::SqlQueryOpen> start_owned_query(SqlSession session, const base::async::Executor& executor,
                                                  std::string statement_identity, std::vector<SqlValue> values);
OwnedStart<query::SqlNonQueryOutcome> start_owned_execute(SqlSession session, const base::async::Executor& executor,
                                                          query::SqlStatementHandle handle,
                                                          std::vector<SqlValue> values);
OwnedStart<SqlResultPage> start_owned_fetch(SqlSession session, const base::async::Executor& executor,
                                            std::string cursor_identity, std::uint64_t batch_rows,
                                            std::uint64_t batch_bytes);
// The CALL kinds check the statement's stage first; the CALL deadline is the
// operation deadline.
OwnedStart<query::call::SqlCallExecution> start_owned_call(SqlSession session, const base::async::Executor& executor,
                                                           std::string identity,
                                                           std::vector<query_wire::SqlCallInput> inputs);
OwnedStart<std::optional<query::call::SqlCallResultOpen>> start_owned_call_result(SqlSession session,
                                                                                  const base::async::Executor& executor,
                                                                                  std::string identity);

// The classifier of a CALL execute: by the report's delivery, a rejection
// judged by its SQLCODE and SQLSTATE.
cancel::SqlMainOutcome classify_call_execution(const query::call::SqlCallExecution& execution);

}  // namespace devoro::sql
