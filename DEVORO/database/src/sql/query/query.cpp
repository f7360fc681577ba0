/*
 * Prepares SQL statements, executes them and fetches query rows page by page within row, byte and
 * time limits. The session holds one statement record at a time: prepare creates it,
 * execute_nonquery or execute_query runs it, execute_query attaches the result that
 * fetch_page_into reads, and release_statement drops it once the host's resources are gone.
 * Operations check their input first, then set a failed flag, talk to the host and clear the flag
 * at the end, so a broken step blocks the next one. Failed exchanges go through
 * settle_operation_failure, which chooses between retiring the session and demanding a rollback.
 */
#include "DEVORO/database/src/sql/query/query.hpp"

#include "DEVORO/database/src/sql/exchange/close.hpp"
#include "DEVORO/database/src/sql/general/route.hpp"
#include "DEVORO/database/src/sql/lob/lob.hpp"
#include "DEVORO/database/src/sql/query/identity.hpp"
#include "DEVORO/database/src/sql/query_wire/markers.hpp"
#include "DEVORO/database/src/sql/query_wire/requests.hpp"

#include "base/async/deadline.hpp"

#include <algorithm>
#include <chrono>

namespace devoro::sql::query {
namespace {

namespace asio = boost::asio;

ZezuzError error_of(ErrorCategory category, std::string_view message) {
    return new_zezuz_error(category, std::string(message));
}

constexpr std::string_view kStaleStatement = "stale or foreign SQL statement identity";

bool valid_limits(const SqlQueryLimits& limits) {
    using std::chrono::seconds;
    // Both ends of each range are allowed, so a lifetime of 3600 s passes and 3601 s does not.
    // Zero is refused and does not mean unlimited.
    return limits.rows >= 1 && limits.rows <= kMaxQueryRows && limits.bytes >= kMinQueryBytes &&
           limits.bytes <= kMaxQueryBytes && limits.lifetime >= seconds(1) && limits.lifetime <= seconds(3600);
}

// An empty text is blank as well, because all_of holds for an empty range; prepare relies on this
// to refuse it.
bool blank(std::string_view text) {
    return std::ranges::all_of(
        text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

std::uint16_t statement_type_of(SqlStatementClass statement_class, SqlPrepareRoute route) {
    // The route wins over the class: a CALL is prepared with class General, which would otherwise
    // give the automatic type.
    if (route == SqlPrepareRoute::Call) return query_wire::kCallStatement;
    switch (statement_class) {
        case SqlStatementClass::Query:
            return query_wire::kQueryStatement;
        case SqlStatementClass::NonQuery:
            return query_wire::kOtherStatement;
        case SqlStatementClass::General:
            return query_wire::kAutomaticStatement;
    }
    return query_wire::kAutomaticStatement;
}

// A rejected status in the sense a statement record keeps: a negative SQLCODE
// with an SQLSTATE whose class is not one of success, warning, no data,
// connection or authorization.
bool status_rejected(const wire::SqlReply& reply) {
    if (!reply.sqlca_present || reply.sqlcode >= 0) return false;
    const auto& state = reply.sqlstate;
    // A negative SQLCODE with a missing or short SQLSTATE counts as a rejection. With a full one
    // the class decides: 42704 is a rejection, 08001 is not.
    if (!state || state->size() < 2) return true;
    const std::string_view cls = std::string_view(*state).substr(0, 2);
    return cls != "00" && cls != "01" && cls != "02" && cls != "08" && cls != "28";
}

std::size_t request_size(const wire::SqlRequest& request) { return wire::encoded_length(request); }

// Sends a request whose reply must carry no diagnostic.
asio::awaitable<Result<wire::SqlReply>> exchange_clean(SqlSession& session, wire::SqlRequest request,
                                                       TimePoint deadline) {
    auto reply = co_await exchange_request(session, std::move(request), deadline);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A diagnostic in a reply becomes an error, so the caller has one failure path for a lost
    // exchange and for a complaint from the host.
    if (auto diagnostic = wire::reply_diagnostic(*reply)) co_return std::unexpected(std::move(*diagnostic));
    co_return std::move(*reply);
}

// The prepare exchanges and the reading of the descriptors, after the
// statement record was placed in the session.
asio::awaitable<Result<void>> run_prepare(SqlSession& session, wire::SqlRequest request,
                                          SqlStatementClass statement_class, SqlPrepareRoute route, TimePoint deadline,
                                          bool& acknowledged) {
    // This exchange goes first and must be clean; if it fails, the prepare request is not sent.
    auto names = wire::statement_names_request();
    if (!names) co_return std::unexpected(std::move(names.error()));
    if (auto created = co_await exchange_clean(session, std::move(*names), deadline); !created)
        co_return std::unexpected(std::move(created.error()));
    auto reply = co_await exchange_request(session, std::move(request), deadline);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    SqlPreparedStatement& statement = *session.statement;
    if (auto status = wire::check_general_status(*reply, statement.strict)) {
        // Recorded for a refused status only, which keeps an SQL rejection apart from a descriptor
        // that fails to decode later.
        statement.status_rejected = status_rejected(*reply);
        co_return std::unexpected(std::move(*status));
    }
    // Handed out through the reference because the steps below can still fail; prepare uses it to
    // tell a refusal after the host's acknowledgement from an earlier one.
    acknowledged = true;
    const std::uint16_t ccsid = session.attributes.ccsid;
    const bool call = route == SqlPrepareRoute::Call;
    query_wire::DescriptorDecodeProgress progress;
    std::optional<query_wire::SqlDescriptorSet> result;
    // A Query must describe at least one column and a NonQuery must pass the check for having
    // none. General accepts either and lets the reply decide what the statement is.
    switch (statement_class) {
        case SqlStatementClass::Query: {
            auto set = query_wire::decode_descriptors(*reply, false, ccsid, true, false, progress);
            if (!set) co_return std::unexpected(std::move(set.error()));
            if (!*set || (*set)->columns.empty())
                co_return std::unexpected(
                    error_of(ErrorCategory::InvalidInput, "SQL statement returned no result descriptor"));
            result = std::move(*set);
            break;
        }
        case SqlStatementClass::NonQuery:
            if (auto none = query_wire::check_nonquery_columns(*reply, ccsid); !none)
                co_return std::unexpected(std::move(none.error()));
            break;
        case SqlStatementClass::General: {
            if (wire::reply_has_row_data(*reply))
                co_return std::unexpected(
                    error_of(ErrorCategory::Protocol, "SQL auto preparation included unexpected result rows"));
            auto set = query_wire::decode_descriptors(*reply, false, ccsid, true, false, progress);
            if (!set) co_return std::unexpected(std::move(set.error()));
            // A descriptor without columns is treated as no result, which makes the statement a
            // NonQuery further down.
            if (*set && !(*set)->columns.empty()) result = std::move(*set);
            break;
        }
    }
    // After this test a CALL has no result descriptors, and execute_query relies on that to turn a
    // CALL away.
    if (result && call)
        co_return std::unexpected(
            error_of(ErrorCategory::Unsupported,
                     "CALL with a prepared result descriptor requires an open-execute route outside this profile"));
    query_wire::DescriptorDecodeProgress marker_progress;
    auto markers = query_wire::decode_descriptors(*reply, true, ccsid, true, call, marker_progress);
    if (!markers) co_return std::unexpected(std::move(markers.error()));
    // Drops a marker set without columns, so the execute functions can tell from its presence
    // alone whether values are expected.
    if (*markers && (*markers)->columns.empty()) markers->reset();
    if (*markers && std::ranges::any_of((*markers)->arrayShapes, [](const auto& s) { return s.array; })) {
        // Arrays need both a CALL and release 7.1.0 or later; an array marker in another statement
        // is refused on any release.
        if (!call || !server_release_at_least(session.attributes.server_release, 7, 1, 0))
            co_return std::unexpected(error_of(
                ErrorCategory::Unsupported, "Native arrays require a CALL on a verified ZID i 7.1 or later session"));
    }
    // Stored after all checks have passed, so a refused prepare leaves no descriptors in the
    // record.
    statement.result_descriptors = std::move(result);
    statement.marker_descriptors = std::move(*markers);
    // The class the caller asked for is replaced by what the host described: an automatically
    // prepared UPDATE without result columns becomes NonQuery, and a SELECT becomes Query. The
    // execute functions test this final class.
    if (call) statement.statement_class = SqlStatementClass::General;
    else if (statement.result_descriptors) statement.statement_class = SqlStatementClass::Query;
    else statement.statement_class = SqlStatementClass::NonQuery;
    co_return Result<void>{};
}

// The handle holds copies, so it does not follow later changes of the record. Its identity ties it
// to the statement, and execution_profile carries the strict flag that execute_nonquery compares.
SqlStatementHandle handle_of(const SqlPreparedStatement& statement) {
    return SqlStatementHandle{.identity = statement.identity,
                              .statement_class = statement.statement_class,
                              .result_descriptors = statement.result_descriptors,
                              .marker_descriptors = statement.marker_descriptors,
                              .limits = {statement.row_limit, statement.byte_limit, statement.lifetime},
                              .execution_profile = statement.strict};
}

}  // namespace

// Guards the statement operations. Connection errors mean the session is lost, while Conflict
// means that it can go on after a rollback.
Result<void> check_statement_session(const SqlSession& session) {
    if (session.retired) return std::unexpected(error_of(ErrorCategory::Connection, kRetiredSession));
    // An unfinished exchange puts the transaction in doubt only under manual commitment. Without
    // it, the session is refused here only if its state is already marked Unknown.
    if ((session.manual_commitment && session.incomplete_exchange()) ||
        session.transaction_state == SqlTransactionState::Unknown)
        return std::unexpected(
            error_of(ErrorCategory::Connection, "SQL transaction state is unknown; close the session"));
    if (session.transaction_state == SqlTransactionState::NeedsRollback)
        return std::unexpected(
            error_of(ErrorCategory::Conflict, "SQL transaction needs rollback; close its statement first"));
    return {};
}

void release_environment(SqlSession& session) {
    // The session's pointer is emptied and the environment marked as no longer current, so another
    // holder of it can see that it is out of date. Without an environment nothing happens.
    if (auto environment = std::exchange(session.environment, nullptr)) environment->current = false;
}

void settle_operation_failure(SqlSession& session, const ZezuzError& error) {
    // After a protocol error or an unfinished exchange the position in the conversation with the
    // host is uncertain, so the session is retired. Otherwise a failure under manual commitment
    // demands a rollback, without softening a state of Unknown. In the remaining cases the session
    // stays usable.
    if (error.category() == ErrorCategory::Protocol || session.incomplete_exchange()) {
        retire_session(session);
    } else if (session.manual_commitment && session.transaction_state != SqlTransactionState::Unknown) {
        session.transaction_state = SqlTransactionState::NeedsRollback;
    }
}

std::uint64_t worst_case_row(const query_wire::SqlDescriptorSet& set) {
    // The estimate fetch_into uses for the JSON size of one row. Three columns and a row width of
    // 100 give 192 + 600 + 4 = 796 bytes.
    return 64 * set.columns.size() + 6 * set.rowWidth + 4;
}

// Refusals made before the record is created leave nothing on the host and nothing to release.
// Once the record exists, a failure leaves it in the session, and release_statement must run
// before the next prepare.
asio::awaitable<Result<SqlStatementHandle>> prepare(SqlSession& session, std::string_view text,
                                                    SqlStatementClass statement_class, SqlPrepareRoute route,
                                                    SqlQueryLimits limits) {
    if (auto guard = check_statement_session(session); !guard) co_return std::unexpected(std::move(guard.error()));
    if (!valid_limits(limits))
        co_return std::unexpected(
            error_of(ErrorCategory::InvalidInput, "invalid SQL query row, byte or lifetime limit"));
    // The length is counted in bytes, not characters. A null byte is refused anywhere in the text,
    // since a string_view may contain one.
    if (text.size() > kMaxStatementText || blank(text) || text.find('\0') != std::string_view::npos)
        co_return std::unexpected(
            error_of(ErrorCategory::InvalidInput, "SQL text must contain 1–16384 UTF-8 bytes without nulls"));
    // Only class General has its text checked; for Query and NonQuery the caller's choice is taken
    // and the descriptors in the reply show whether it was right.
    if (statement_class == SqlStatementClass::General) {
        if (route == SqlPrepareRoute::Call) {
            auto gate = general::check_statement_route(text, session.manual_commitment);
            // A CALL is recognised by the one refusal the general gate keeps for it. Text that the
            // gate accepts, or refuses for another reason, is not a CALL.
            if (gate || !is_call_route_refusal(gate.error()))
                co_return std::unexpected(error_of(ErrorCategory::InvalidInput, "prepare_call requires CALL SQL text"));
        } else if (route == SqlPrepareRoute::General) {
            if (auto gate = general::check_statement_route(text, session.manual_commitment); !gate)
                co_return std::unexpected(std::move(gate.error()));
        } else if (auto gate = prepare_auto_statement(text); !gate) {
            co_return std::unexpected(std::move(gate.error()));
        }
    }
    // The three flags are tested besides the record, because each stands for something the host
    // may still hold from an earlier statement.
    if (session.statement || session.statement_created || session.cursor_close_pending ||
        session.parameter_descriptor_created)
        co_return std::unexpected(
            error_of(ErrorCategory::Conflict, "close the existing SQL statement before preparing another"));
    auto identity = next_sql_identity(session, kStatementKind);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    const std::uint16_t statement_type = statement_type_of(statement_class, route);
    // Identity and request are made before the record, so a failure of either needs no cleanup.
    auto request = query_wire::prepare_request(text, statement_type);
    if (!request) co_return std::unexpected(std::move(request.error()));

    // The Metadata route, used by prepare_query, leaves the current environment valid; the other
    // routes drop it before anything is sent.
    if (route != SqlPrepareRoute::Metadata) release_environment(session);
    session.cleanup_started = false;
    session.cursor_close = SqlCleanupState::NotRequired;
    session.parameter_release = SqlCleanupState::NotRequired;
    // Unknown until a release is confirmed, because the exchanges below may take effect on the
    // host even if their replies are lost.
    session.statement_release = SqlCleanupState::Unknown;
    session.reply_bytes = 0;
    const bool call = route == SqlPrepareRoute::Call;
    // The record starts as failed and unprepared, so if the exchanges break off it can be released
    // but not executed. Only a CALL gets a call_state, which is how the CALL functions recognise
    // it.
    session.statement = SqlPreparedStatement{
        .strict = route == SqlPrepareRoute::General || call,
        .call = call,
        .identity = *identity,
        .row_limit = limits.rows,
        .byte_limit = limits.bytes,
        .lifetime = limits.lifetime,
        .call_state = call ? std::optional<SqlCallState>(SqlCallState{}) : std::nullopt,
        .statement_type = statement_type,
        .failed = true,
        .unprepared = true,
        .statement_class = statement_class,
    };
    // Set before the first exchange for the same reason that statement_release starts as Unknown.
    session.statement_created = true;
    const TimePoint deadline = session.operation_deadline();

    bool acknowledged = false;
    auto prepared = co_await run_prepare(session, std::move(*request), statement_class, route, deadline, acknowledged);
    if (!prepared) {
        SqlPreparedStatement& statement = *session.statement;
        // The host accepted the statement, but its descriptors are outside what can be run here.
        // The flag keeps this apart from an Unsupported error that came before the
        // acknowledgement.
        if (acknowledged && prepared.error().category() == ErrorCategory::Unsupported)
            statement.unsupported_after_acknowledgement = true;
        settle_operation_failure(session, prepared.error());
        co_return std::unexpected(std::move(prepared.error()));
    }
    session.statement->failed = false;
    session.statement->unprepared = false;
    co_return handle_of(*session.statement);
}

// The limits cover the whole CALL: its deadline uses the lifetime, and output parameters and all
// result sets share the bytes.
asio::awaitable<Result<SqlStatementHandle>> prepare_call(SqlSession& session, std::string_view text,
                                                         SqlQueryLimits limits) {
    co_return co_await prepare(session, text, SqlStatementClass::General, SqlPrepareRoute::Call, limits);
}

// Class Query skips the text gates, and the Metadata route keeps the session's environment.
asio::awaitable<Result<SqlStatementHandle>> prepare_query(SqlSession& session, std::string_view text,
                                                          SqlQueryLimits limits) {
    co_return co_await prepare(session, text, SqlStatementClass::Query, SqlPrepareRoute::Metadata, limits);
}

asio::awaitable<SqlCleanupStates> release_statement(SqlSession& session) {
    session.reply_bytes = 0;
    const TimePoint deadline = session.operation_deadline();
    // What happened is read from the session's flags and cleanup states, which tell cursor,
    // parameter descriptor and statement apart; the single result cannot.
    auto released = co_await release_statement_resources(session, deadline);
    (void)released;
    // Copied before the reset below, which would otherwise turn a finished release into
    // NotRequired for the caller.
    SqlCleanupStates states{.cursor_close = session.cursor_close,
                            .parameter_release = session.parameter_release,
                            .statement_release = session.statement_release};
    // The record goes only when the host holds nothing more for it. While one of these flags is
    // still set, the record stays and prepare keeps refusing.
    if (!session.statement_created && !session.cursor_close_pending && !session.parameter_descriptor_created) {
        session.statement.reset();
        session.cleanup_started = false;
        session.cursor_close = session.parameter_release = session.statement_release = SqlCleanupState::NotRequired;
    }
    co_return states;
}

bool is_call_route_refusal(const ZezuzError& error) {
    // The category is shared by other refusals, so the exact text decides. It must stay equal to
    // the message of the general route check; if the two differ, prepare refuses all CALL texts.
    return error.category() == ErrorCategory::Unsupported &&
           error.display() == "general SQL requires the distinct CALL result and output-parameter execution route";
}

bool same_descriptor_set(const query_wire::SqlDescriptorSet& a, const query_wire::SqlDescriptorSet& b) {
    const auto arrays = [](const query_wire::SqlDescriptorSet& s) {
        return std::ranges::any_of(s.arrayShapes, [](const auto& x) { return x.array; });
    };
    // Array shapes matter only if one of the sets has an array. Two scalar sets match even if one
    // lists no shapes and the other lists shapes that are not arrays.
    const bool shapes = (!arrays(a) && !arrays(b)) || a.arrayShapes == b.arrayShapes;
    // Stricter than same_marker_layout for CALL replies: the raw format bytes and the row width
    // must be equal in any case.
    return a.formatBytes == b.formatBytes && shapes && a.rowWidth == b.rowWidth && a.format == b.format &&
           a.columns == b.columns && a.directions == b.directions;
}

asio::awaitable<Result<SqlNonQueryOutcome>> execute_nonquery(SqlSession& session, const SqlStatementHandle& handle,
                                                             std::vector<SqlValue> values) {
    if (auto guard = check_statement_session(session); !guard) co_return std::unexpected(std::move(guard.error()));
    if (!session.statement || session.statement->identity != handle.identity)
        co_return std::unexpected(error_of(ErrorCategory::InvalidInput, kStaleStatement));
    SqlPreparedStatement& statement = *session.statement;
    // The strict flag changes how the reply status is judged, so a handle that disagrees with the
    // record is refused even though its identity matches.
    if (statement.strict != handle.execution_profile)
        co_return std::unexpected(
            error_of(ErrorCategory::InvalidInput, "SQL nonquery execution profile differs from its prepared handle"));
    // A successful run clears failed again, so the same nonquery can be executed repeatedly with
    // new values.
    if (statement.statement_class != SqlStatementClass::NonQuery || statement.failed || statement.result ||
        session.cursor_close_pending)
        co_return std::unexpected(
            error_of(ErrorCategory::Conflict, "execute_nonquery requires a healthy nonquery statement with no cursor"));
    std::optional<base::SecureBuffer> data;
    if (!statement.marker_descriptors) {
        if (!values.empty())
            co_return std::unexpected(error_of(ErrorCategory::InvalidInput, "SQL nonquery has no parameter markers"));
    } else {
        // Values are encoded and the request is measured before failed is set, so bad input leaves
        // the statement ready for another try.
        auto block = query_wire::encode_marker_data(*statement.marker_descriptors, values);
        if (!block) co_return std::unexpected(std::move(block.error()));
        data = std::move(*block);
    }
    const auto* markers = statement.marker_descriptors ? &*statement.marker_descriptors : nullptr;
    wire::SqlRequest request = query_wire::execute_request(markers, std::move(data), statement.statement_type);
    if (request_size(request) > kMaxParameterRequest)
        co_return std::unexpected(
            error_of(ErrorCategory::InvalidInput, "complete SQL parameter request exceeds 1 MiB"));

    const TimePoint deadline = session.operation_deadline();
    session.reply_bytes = 0;
    statement.failed = true;
    const auto fail = [&](ZezuzError error) -> Result<SqlNonQueryOutcome> {
        settle_operation_failure(session, error);
        return std::unexpected(std::move(error));
    };
    if (markers) {
        // Each execution sends the marker format again, whereas execute_query skips it once a
        // descriptor has been created. The flag is set first because the host may hold the
        // descriptor even if the reply is lost.
        session.parameter_descriptor_created = true;
        session.parameter_release = SqlCleanupState::Unknown;
        auto changed = co_await exchange_clean(session, query_wire::change_descriptor_request(*markers), deadline);
        if (!changed) co_return fail(std::move(changed.error()));
    }
    auto reply = co_await exchange_request(session, std::move(request), deadline);
    if (!reply) co_return fail(std::move(reply.error()));

    std::optional<std::uint32_t> affected;
    // The count is the signed word at offset 104, so the SQLCA needs 108 bytes. A shorter area or
    // a negative word leaves affected empty, which is different from 0 in the no-data test below.
    if (const auto* sqlca = reply->parameter(wire::kSqlcaCp); sqlca && sqlca->size() >= 108) {
        const auto word = static_cast<std::int32_t>(*base::load_u32_at(base::ByteSpan(*sqlca), 104));
        if (word >= 0) affected = static_cast<std::uint32_t>(word);
    }
    // A return code of 0 next to an SQLSTATE such as 02000 contradicts itself, so whether the
    // change took effect is uncertain. The session is retired before either reading is acted on.
    if (reply->return_code == 0 && reply->sqlca_present && reply->sqlstate && *reply->sqlstate != "00000") {
        retire_session(session);
        co_return std::unexpected(error_of(ErrorCategory::Protocol, "contradictory general SQL status receipt"));
    }
    // An UPDATE or DELETE that matches no row is a success with 0 rows. All the fields must agree
    // on it, including a count that was read and is 0; otherwise the reply goes through the normal
    // status check.
    const bool no_data = reply->error_class == 1 && reply->return_code == 100 && reply->sqlca_present &&
                         reply->sqlcode == 100 && reply->sqlstate == "02000" && affected == 0u;
    SqlNonQueryOutcome outcome;
    if (!no_data) {
        if (auto status = wire::check_general_status(*reply, statement.strict)) co_return fail(std::move(*status));
        if (auto none = query_wire::check_nonquery_columns(*reply, session.attributes.ccsid); !none)
            co_return fail(std::move(none.error()));
    }
    // An accepted status may still carry a diagnostic, which is passed on with the successful
    // outcome.
    if (wire::reply_diagnostic(*reply)) outcome.diagnostic = wire::diagnostic_of(*reply);
    // A count that is missing or negative is reported as 0.
    outcome.affected_rows = affected.value_or(0);
    statement.failed = false;
    co_return outcome;
}

asio::awaitable<Result<SqlQueryOpen>> execute_query(SqlSession& session, std::string_view statement_identity,
                                                    std::vector<SqlValue> values) {
    if (auto guard = check_statement_session(session); !guard) co_return std::unexpected(std::move(guard.error()));
    if (!session.statement || session.statement->identity != statement_identity)
        co_return std::unexpected(error_of(ErrorCategory::InvalidInput, kStaleStatement));
    SqlPreparedStatement& statement = *session.statement;
    if (statement.statement_class == SqlStatementClass::NonQuery)
        co_return std::unexpected(error_of(ErrorCategory::InvalidInput, "execute_query requires a query statement"));
    // A statement has one result at a time; the open one must be released before the query can run
    // again.
    if (statement.failed || statement.result || session.cursor_close_pending)
        co_return std::unexpected(
            error_of(ErrorCategory::Conflict, "SQL statement is failed or already has a result; close it first"));
    // A CALL keeps class General and so passes the class test above, but it has no result
    // descriptors and is stopped here.
    if (!statement.result_descriptors)
        co_return std::unexpected(error_of(ErrorCategory::Conflict, "SQL statement is not prepared"));
    // Copied so that the layout sent back by the open can be compared with the one prepared.
    const query_wire::SqlDescriptorSet prepared = *statement.result_descriptors;
    // The columns are known from the prepare, so an unsuitable LOB result is refused before
    // anything is sent.
    if (auto admitted = lob::admit_lob_result(prepared, session.manual_commitment); !admitted)
        co_return std::unexpected(std::move(admitted.error()));
    std::optional<base::SecureBuffer> data;
    const auto* markers = statement.marker_descriptors ? &*statement.marker_descriptors : nullptr;
    if (!markers) {
        if (!values.empty())
            co_return std::unexpected(error_of(ErrorCategory::InvalidInput, "SQL statement has no parameter markers"));
    } else {
        auto block = query_wire::encode_marker_data(*markers, values);
        if (!block) co_return std::unexpected(std::move(block.error()));
        data = std::move(*block);
    }
    wire::SqlRequest request =
        query_wire::push_statement_type_and_markers(markers, std::move(data), statement.statement_type);
    if (request_size(request) > kMaxParameterRequest)
        co_return std::unexpected(
            error_of(ErrorCategory::InvalidInput, "complete SQL parameter request exceeds 1 MiB"));
    auto cursor = next_sql_identity(session, kCursorKind);
    if (!cursor) co_return std::unexpected(std::move(cursor.error()));

    release_environment(session);
    const TimePoint now = session.clock->now();
    // The result lives for the whole statement lifetime, while the open itself must also meet the
    // operation deadline. With a lifetime of 600 s and 30 s for the operation, the open has 30 s
    // and the rows can be fetched for 600 s.
    const TimePoint result_deadline = base::async::saturating_add(now, statement.lifetime);
    const TimePoint deadline = std::min(result_deadline, session.operation_deadline());
    session.reply_bytes = 0;
    statement.failed = true;
    const auto fail = [&](ZezuzError error) -> Result<SqlQueryOpen> {
        settle_operation_failure(session, error);
        return std::unexpected(std::move(error));
    };
    // The marker format is sent once per statement. If this exchange fails, the flag stays set,
    // but the statement stays failed too, so no later run relies on the descriptor.
    if (markers && !session.parameter_descriptor_created) {
        session.parameter_descriptor_created = true;
        session.parameter_release = SqlCleanupState::Unknown;
        auto changed = co_await exchange_clean(session, query_wire::change_descriptor_request(*markers), deadline);
        if (!changed) co_return fail(std::move(changed.error()));
    }
    // Marked before sending, because a lost reply may leave a cursor open that has to be closed
    // later.
    session.cursor_close_pending = true;
    session.cursor_close = SqlCleanupState::Unknown;
    auto reply = co_await exchange_request(session, std::move(request), deadline);
    if (!reply) co_return fail(std::move(reply.error()));
    if (auto status = wire::check_general_status(*reply, statement.strict)) co_return fail(std::move(*status));
    query_wire::DescriptorDecodeProgress progress;
    auto opened = query_wire::decode_descriptors(*reply, false, session.attributes.ccsid, false, false, progress);
    if (!opened) co_return fail(std::move(opened.error()));
    if (!*opened) co_return fail(error_of(ErrorCategory::InvalidInput, "SQL open returned no result descriptor"));
    // The caller already knows the prepared columns from the handle, so a changed layout would
    // make rows be read wrongly. Rows in the open reply would escape the counting done by the
    // fetch.
    if ((*opened)->columns != prepared.columns || wire::reply_has_row_data(*reply))
        co_return fail(
            error_of(ErrorCategory::Protocol, "opened SQL descriptor changed or open included unexpected rows"));
    // Takes copies of identity and columns before both are moved into the statement's result
    // below.
    SqlQueryOpen open{.cursor_identity = *cursor, .columns = (*opened)->columns};
    statement.result = SqlResultState{
        .cursorIdentity = std::move(*cursor), .descriptors = std::move(**opened), .expiresAt = result_deadline};
    statement.failed = false;
    co_return open;
}

namespace {
// The fetch of fetch_page_into, leaving the page as it is on failure.
asio::awaitable<Result<void>> fetch_into(SqlSession& session, std::string_view cursor_identity,
                                         std::uint64_t batch_rows, std::uint64_t batch_bytes, SqlResultPage& page);
}  // namespace

// Returns the page by value for callers that have none to fill; an error carries no partial page.
asio::awaitable<Result<SqlResultPage>> fetch_page(SqlSession& session, std::string_view cursor_identity,
                                                  std::uint64_t batch_rows, std::uint64_t batch_bytes) {
    SqlResultPage page;
    auto fetched = co_await fetch_page_into(session, cursor_identity, batch_rows, batch_bytes, page);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    co_return page;
}

// The page belongs to the caller and must outlive the coroutine, since rows are decoded straight
// into it.
asio::awaitable<Result<void>> fetch_page_into(SqlSession& session, std::string_view cursor_identity,
                                              std::uint64_t batch_rows, std::uint64_t batch_bytes,
                                              SqlResultPage& page) {
    auto fetched = co_await fetch_into(session, cursor_identity, batch_rows, batch_bytes, page);
    // A failed fetch publishes no rows.
    if (!fetched) page = SqlResultPage{};
    co_return fetched;
}

namespace {

asio::awaitable<Result<void>> fetch_into(SqlSession& session, std::string_view cursor_identity,
                                         std::uint64_t batch_rows, std::uint64_t batch_bytes, SqlResultPage& page) {
    // Resets what an earlier use of the same page may have left, before the first check can
    // return.
    page.endOfData = false;
    page.limitReached = PageLimit::None;
    if (auto guard = check_statement_session(session); !guard) co_return std::unexpected(std::move(guard.error()));
    if (batch_rows < 1 || batch_rows > kMaxBatchRows || batch_bytes < kMinBatchBytes || batch_bytes > kMaxBatchBytes)
        co_return std::unexpected(error_of(ErrorCategory::InvalidInput, "invalid SQL fetch row or byte limit"));
    if (!session.statement || !session.statement->result ||
        session.statement->result->cursorIdentity != cursor_identity)
        co_return std::unexpected(error_of(ErrorCategory::InvalidInput, "stale or foreign SQL cursor identity"));
    SqlPreparedStatement& statement = *session.statement;
    SqlResultState& result = *statement.result;
    // After the end of data, a limit or a failed fetch, the result gives no more rows and can only
    // be closed.
    if (result.failed || result.endOfData || result.limitReached != PageLimit::None)
        co_return std::unexpected(
            error_of(ErrorCategory::Conflict, "SQL result is failed, exhausted or capped; close it first"));
    if (session.clock->now() >= result.expiresAt)
        co_return std::unexpected(
            error_of(ErrorCategory::Conflict, "SQL result lifetime expired; explicit close is still available"));
    const std::uint64_t worst = worst_case_row(result.descriptors);
    // The batch must have room for at least one worst-case row, so the division that sets n below
    // cannot give 0.
    if (batch_bytes < kPageOverhead + worst)
        co_return std::unexpected(
            error_of(ErrorCategory::InvalidInput, "SQL batch byte budget cannot contain one worst-case encoded row"));
    // Both remainders stop at 0, since an unsigned subtraction would wrap to a huge budget.
    const std::uint64_t remaining_rows =
        statement.row_limit > result.rowsDelivered ? statement.row_limit - result.rowsDelivered : 0;
    const std::uint64_t remaining_bytes =
        statement.byte_limit > result.bytesDelivered ? statement.byte_limit - result.bytesDelivered : 0;

    // Answers without asking the host when too little budget is left. This concerns a result that
    // starts out short, because a fetch that uses up the budget sets limitReached itself and the
    // next one is refused above. If both budgets are gone, Rows is named.
    if (remaining_rows == 0 || remaining_bytes < kPageOverhead + worst) {
        page.rows.clear();
        page.limitReached = remaining_rows == 0 ? PageLimit::Rows : PageLimit::Bytes;
        const std::uint64_t size = types::page_json_size(false, page.limitReached, 0, 0);
        // Even the empty page that reports the limit is charged to the byte budget, so it has to
        // fit as well.
        if (size > remaining_bytes)
            co_return std::unexpected(error_of(
                ErrorCategory::Conflict, "SQL total byte budget cannot contain a limit response; close the result"));
        result.bytesDelivered += size;
        result.limitReached = page.limitReached;
        co_return Result<void>{};
    }
    // The smallest bound wins. With 500 rows left, batch_rows of 100, a worst row of 796 bytes and
    // 50000 bytes beyond the overhead in the batch, n is 62, as long as the total byte budget
    // allows as many.
    std::uint64_t n = std::min(
        {remaining_rows, batch_rows, (batch_bytes - kPageOverhead) / worst, (remaining_bytes - kPageOverhead) / worst});
    const bool locators = lob::first_locator_column(result.descriptors).has_value();
    // The row width does not bound the values behind locators, so such rows are fetched one by one
    // and their real size is checked afterwards.
    if (locators && n > 0) n = 1;

    const TimePoint deadline = std::min(result.expiresAt, session.operation_deadline());
    release_environment(session);
    session.reply_bytes = 0;
    // Marks the result and not the statement. A failed fetch blocks further fetches, and
    // next_call_result refuses to move past such a result.
    result.failed = true;
    const auto fail = [&](ZezuzError error) -> Result<void> {
        settle_operation_failure(session, error);
        return std::unexpected(std::move(error));
    };
    auto reply = co_await exchange_request(session, query_wire::fetch_request(static_cast<std::uint32_t>(n)), deadline);
    if (!reply) co_return fail(std::move(reply.error()));
    // End of data is not an error and skips the status check; its reply may still hold the last
    // rows.
    const bool end = sql::reply_marks_end_of_data(wire::diagnostic_of(*reply));
    if (!end) {
        if (auto status = wire::check_general_status(*reply, statement.strict)) co_return fail(std::move(*status));
    }
    // The page's size is counted as its rows are decoded: the summed JSON
    // sizes of the rows, and the page's own members around them.
    std::uint64_t rows_size = 0;
    if (locators) {
        // Locators found while decoding are noted in the statement, so that they can be released
        // once the values have been read.
        auto cells = query_wire::decode_result_data(result.descriptors, *reply, n, statement.locators);
        if (!cells) co_return fail(std::move(cells.error()));
        auto values = co_await lob::materialize_rows(session, std::move(*cells), result.descriptors, deadline);
        if (!values) co_return fail(std::move(values.error()));
        page.rows = std::move(*values);
        for (const auto& row : page.rows) rows_size += types::row_json_size(row);
    } else {
        // Decodes into the page directly and returns the summed row sizes, which spares a second
        // pass over the values.
        auto decoded = query_wire::decode_rows_into(result.descriptors, *reply, n, page.rows);
        if (!decoded) co_return fail(std::move(decoded.error()));
        rows_size = *decoded;
    }
    // An empty batch is fine at the end of data. Without that mark, a caller that fetches until
    // the end could loop for ever.
    if (page.rows.empty() && !end)
        co_return fail(error_of(ErrorCategory::Data, "SQL fetch returned an empty batch without native EOF"));

    // For a CALL, rowsDelivered includes the rows of earlier result sets, so the limit holds
    // across all of them.
    const std::uint64_t total = result.rowsDelivered + page.rows.size();
    page.endOfData = end;
    // Reaching the row limit together with the end of data is a complete result, not a capped one.
    if (!end && total >= statement.row_limit) page.limitReached = PageLimit::Rows;
    // A lambda because the size depends on limitReached, which may still change below.
    const auto page_size = [&] {
        return types::page_json_size(page.endOfData, page.limitReached, page.rows.size(), rows_size);
    };
    std::uint64_t size = page_size();
    // Announces the byte limit with this page if the rest could not hold one more worst-case row.
    // With 10000 bytes remaining and a page of 9500, the 500 left are less than a row of 796, so
    // Bytes is reported now and not by an extra fetch.
    if (!end && page.limitReached == PageLimit::None &&
        (remaining_bytes > size ? remaining_bytes - size : 0) < kPageOverhead + worst) {
        page.limitReached = PageLimit::Bytes;
        size = page_size();
    }
    // Checked on the final size, since materialized LOB values can exceed the estimate. On failure
    // fetch_page_into empties the page, and the counters below stay unchanged.
    if (size > batch_bytes || size > remaining_bytes)
        co_return fail(
            error_of(ErrorCategory::Data, "complete SQL batch exceeded its encoded byte budget; no rows published"));
    if (locators) {
        // Released after the values are in the page and the page has passed its size check; a
        // failed release still withholds the page.
        if (auto released = co_await lob::release_pending_locators(session, deadline); !released)
            co_return fail(std::move(released.error()));
    }
    // The counters move together after the last step that can fail, so a failed fetch charges
    // nothing to the budget.
    result.rowsDelivered = total;
    result.bytesDelivered += size;
    result.endOfData = end;
    result.limitReached = page.limitReached;
    result.failed = false;
    co_return Result<void>{};
}

}  // namespace

}  // namespace devoro::sql::query
