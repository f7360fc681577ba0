/*
 * Starts five kinds of statement work as owned operations: the arguments are packed into a small
 * callable, which goes with the session, the executor and an outcome classifier to
 * start_owned_operation. The callable holds its arguments by value, so nothing in it refers back
 * to the parameters of the start function. The two CALL kinds first ask require_call_statement for
 * a deadline; if that fails, no operation is started and the session travels back inside the
 * refusal.
 */
#include "DEVORO/database/src/sql/cancel/owned_kinds.hpp"

namespace devoro::sql {
namespace {

namespace asio = boost::asio;

// Good for one call: the values are moved out when it runs, so a second call would pass on a
// moved-from vector. The TimePoint is there to fit the callable's signature and is ignored, as in
// the other callables here.
struct QueryOpen {
    std::string identity;
    std::vector<SqlValue> values;
    asio::awaitable<Result<query::SqlQueryOpen>> operator()(SqlSession& session, TimePoint) {
        return query::execute_query(session, identity, std::move(values));
    }
};

struct NonQueryExecute {
    query::SqlStatementHandle handle;
    std::vector<SqlValue> values;
    asio::awaitable<Result<query::SqlNonQueryOutcome>> operator()(SqlSession& session, TimePoint) {
        return query::execute_nonquery(session, handle, std::move(values));
    }
};

// Unlike the callables that carry parameter values, this one moves nothing out when called;
// identity and both limits stay as they were set.
struct PageFetch {
    std::string identity;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    asio::awaitable<Result<SqlResultPage>> operator()(SqlSession& session, TimePoint) {
        return query::fetch_page(session, identity, rows, bytes);
    }
};

struct CallExecute {
    std::string identity;
    std::vector<query_wire::SqlCallInput> inputs;
    asio::awaitable<Result<query::call::SqlCallExecution>> operator()(SqlSession& session, TimePoint) {
        return query::call::run_prepared_call(session, identity, std::move(inputs));
    }
};

struct CallResult {
    std::string identity;
    asio::awaitable<Result<std::optional<query::call::SqlCallResultOpen>>> operator()(SqlSession& session, TimePoint) {
        return query::call::next_call_result(session, identity);
    }
};

// Builds the failed start. The session goes into the refusal because the start function took it by
// value: without this it would be destroyed on return and the caller would lose it.
template <class T>
OwnedStart<T> refused(ZezuzError error, SqlSession session) {
    return std::unexpected(OwnedStartRefusal{std::move(error), std::move(session)});
}

}  // namespace

cancel::SqlMainOutcome classify_call_execution(const query::call::SqlCallExecution& execution) {
    switch (execution.outcome) {
        case SqlRequestOutcome::ServerAcknowledged:
            return cancel::SqlMainOutcome::completed;
        case SqlRequestOutcome::ServerRejected:
            // A rejection without a diagnostic counts as failed, since there is no SQLCODE or
            // SQLSTATE to show that an interrupt caused it.
            return execution.diagnostic &&
                           cancel::is_interrupted(execution.diagnostic->sqlcode, execution.diagnostic->sqlstate)
                       ? cancel::SqlMainOutcome::interrupted
                       : cancel::SqlMainOutcome::failed;
        case SqlRequestOutcome::Unknown:
            return cancel::SqlMainOutcome::unknown;
        // A request that was not sent is a definite failure, unlike Unknown, where the server may
        // or may not have run it.
        case SqlRequestOutcome::NotSent:
            return cancel::SqlMainOutcome::failed;
    }
    // Reached if outcome holds a value outside the enumerators above; it is reported as unknown
    // rather than as a success or failure.
    return cancel::SqlMainOutcome::unknown;
}

OwnedStart<query::SqlQueryOpen> start_owned_query(SqlSession session, const base::async::Executor& executor,
                                                  std::string statement_identity, std::vector<SqlValue> values) {
    return start_owned_operation<query::SqlQueryOpen>(std::move(session), executor,
                                                      QueryOpen{std::move(statement_identity), std::move(values)},
                                                      completed_outcome<query::SqlQueryOpen>);
}

OwnedStart<query::SqlNonQueryOutcome> start_owned_execute(SqlSession session, const base::async::Executor& executor,
                                                          query::SqlStatementHandle handle,
                                                          std::vector<SqlValue> values) {
    return start_owned_operation<query::SqlNonQueryOutcome>(std::move(session), executor,
                                                            NonQueryExecute{std::move(handle), std::move(values)},
                                                            completed_outcome<query::SqlNonQueryOutcome>);
}

OwnedStart<SqlResultPage> start_owned_fetch(SqlSession session, const base::async::Executor& executor,
                                            std::string cursor_identity, std::uint64_t batch_rows,
                                            std::uint64_t batch_bytes) {
    return start_owned_operation<SqlResultPage>(std::move(session), executor,
                                                PageFetch{std::move(cursor_identity), batch_rows, batch_bytes},
                                                completed_outcome<SqlResultPage>);
}

OwnedStart<query::call::SqlCallExecution> start_owned_call(SqlSession session, const base::async::Executor& executor,
                                                           std::string identity,
                                                           std::vector<query_wire::SqlCallInput> inputs) {
    // The check has to come before the moves below, as it reads both session and identity. The
    // last argument is false for an execute and true for opening a next result.
    auto deadline = query::call::require_call_statement(session, identity, false);
    if (!deadline) return refused<query::call::SqlCallExecution>(std::move(deadline.error()), std::move(session));
    return start_owned_operation<query::call::SqlCallExecution>(std::move(session), executor,
                                                                CallExecute{std::move(identity), std::move(inputs)},
                                                                classify_call_execution, *deadline);
}

OwnedStart<std::optional<query::call::SqlCallResultOpen>> start_owned_call_result(SqlSession session,
                                                                                  const base::async::Executor& executor,
                                                                                  std::string identity) {
    using Opened = std::optional<query::call::SqlCallResultOpen>;
    // A refusal here means the start itself failed; an empty optional, by contrast, is a possible
    // value of an operation that did start.
    auto deadline = query::call::require_call_statement(session, identity, true);
    if (!deadline) return refused<Opened>(std::move(deadline.error()), std::move(session));
    return start_owned_operation<Opened>(std::move(session), executor, CallResult{std::move(identity)},
                                         completed_outcome<Opened>, *deadline);
}

}  // namespace devoro::sql
