/*
 * Runs a prepared CALL and walks through the result sets it returns, with the session's one
 * statement record as the shared state. run_prepared_call checks stage and lifetime through
 * require_call_statement, lets execute_call build the request, and then reads the reply into a
 * report. next_call_result depends on what that run left in call_state: the executed flag, the
 * deadline, the bytes used and the count of sets still to open. Both set statement.failed before
 * their first exchange and clear it when the step has succeeded, so a broken or abandoned step
 * leaves a statement that refuses further CALL work.
 */
#include "DEVORO/database/src/sql/query/call.hpp"

#include "DEVORO/database/src/sql/lob/lob.hpp"
#include "DEVORO/database/src/sql/query/identity.hpp"
#include "DEVORO/database/src/sql/query/query.hpp"
#include "DEVORO/database/src/sql/query_wire/requests.hpp"

#include "base/async/deadline.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

namespace devoro::sql::query::call {
namespace {

namespace asio = boost::asio;
using query_wire::SqlDescriptorSet;

ZezuzError call_error(ErrorCategory category, std::string_view message) {
    return new_zezuz_error(category, std::string(message));
}

// The same text answers a session without a statement and one whose statement has another
// identity, so a caller cannot tell the two apart.
constexpr std::string_view kStaleCall = "stale or foreign SQL statement identity";
constexpr std::string_view kLifetimeExpired = "CALL lifetime expired; close the statement";

bool has_array_marker(const SqlDescriptorSet& set) {
    return std::ranges::any_of(set.arrayShapes, [](const auto& s) { return s.array; });
}

// Any direction other than input counts as output; execute_call uses the answer to decide whether
// to set kOrsResultData.
bool any_output(const SqlDescriptorSet& set) {
    return std::ranges::any_of(set.directions, [](auto d) { return d != query_wire::SqlParameterDirection::input; });
}

// The prepared and the returned marker formats describe the same layout.
bool same_marker_layout(const SqlDescriptorSet& prepared, const SqlDescriptorSet& returned) {
    // The raw formatBytes are not compared here, unlike in same_descriptor_set, so two encodings
    // of one layout still match.
    if (prepared.columns != returned.columns || prepared.directions != returned.directions ||
        prepared.format != returned.format || prepared.arrayShapes != returned.arrayShapes)
        return false;
    // With an array marker the row width is ignored; for scalar markers a different width means a
    // different layout.
    return has_array_marker(prepared) || prepared.rowWidth == returned.rowWidth;
}

// Yields nothing when the SQLCA is absent, ends before offset + 4 or holds a negative word. Offset
// 104 thus needs at least 108 bytes, and a word of 0xFFFFFFFF reads as -1 and gives nullopt, not
// 4294967295.
std::optional<std::uint32_t> sqlca_word(const wire::SqlReply& reply, std::size_t offset) {
    const auto* sqlca = reply.parameter(wire::kSqlcaCp);
    if (!sqlca || sqlca->size() < offset + 4) return std::nullopt;
    const auto word = static_cast<std::int32_t>(*base::load_u32_at(base::ByteSpan(*sqlca), offset));
    if (word < 0) return std::nullopt;
    return static_cast<std::uint32_t>(word);
}

bool carries_any(const wire::SqlReply& reply, std::initializer_list<std::uint16_t> code_points) {
    return std::ranges::any_of(code_points, [&](std::uint16_t cp) { return reply.parameter(cp) != nullptr; });
}

// The search starts at the error's source, not at the error itself, and the match nearest to the
// error wins.
std::optional<SqlDiagnostic> diagnostic_in(const ZezuzError& error) {
    for (const base::Error* e = error.source(); e; e = e->source())
        if (const auto* d = e->as<SqlDiagnosticError>()) return d->diagnostic();
    return std::nullopt;
}

// Records a failure in the report: its stage, category and descriptor detail.
void record_failure(SqlCallExecution& report, SqlCallFailureStage stage, const ZezuzError& error) {
    // The outcome is left alone: run_prepared_call has already set ServerAcknowledged, so a report
    // can say both that the host accepted the CALL and that its reply could not be used.
    report.failureStage = stage;
    report.failureCategory = error.category();
    if (const auto* failure = query_wire::descriptor_failure_of(error)) report.descriptorFailure = failure->detail();
}

// The compact JSON size of the outputs, as the caller will publish them.
Result<std::uint64_t> outputs_size(const std::vector<query_wire::SqlCallOutput>& outputs) {
    // Building the JSON allocates and can throw. Turning that into an error lets the caller still
    // return its report after the host has run the procedure.
    try {
        boost::json::array array;
        for (const auto& o : outputs) {
            boost::json::object item;
            item["ordinal"] = o.ordinal;
            item["value"] = types::value_to_json(o.value);
            array.push_back(std::move(item));
        }
        // The member names and brackets count too: no outputs give 2 bytes for [], and one output
        // with ordinal 1 whose value serializes as null gives 28.
        return boost::json::serialize(array).size();
    } catch (...) {
        return std::unexpected(call_error(ErrorCategory::Data, "CALL output serialization failed"));
    }
}

}  // namespace

// A wrong identity or a statement that is not a CALL is InvalidInput; a wrong stage, a failed
// statement or an expired lifetime is Conflict.
Result<TimePoint> require_call_statement(SqlSession& session, std::string_view identity, bool executed) {
    if (!session.statement || session.statement->identity != identity)
        return std::unexpected(call_error(ErrorCategory::InvalidInput, kStaleCall));
    SqlPreparedStatement& statement = *session.statement;
    if (!statement.call_state)
        return std::unexpected(call_error(ErrorCategory::InvalidInput, "operation requires a CALL statement"));
    SqlCallState& call = *statement.call_state;
    if (call.executed != executed || statement.failed)
        return std::unexpected(call_error(ErrorCategory::Conflict, "CALL operation stage is not available"));
    const TimePoint now = session.clock->now();
    // The first check that passes fixes the deadline at now plus the smaller of session timeout
    // and statement lifetime, so 30 s and 600 s give 30 s. Later checks reuse the stored value and
    // cannot extend it.
    const TimePoint deadline =
        call.deadline.value_or(base::async::saturating_add(now, std::min(session.timeout, statement.lifetime)));
    // Reaching the deadline exactly counts as expired. A fresh deadline is stored only after this
    // test.
    if (now >= deadline) return std::unexpected(call_error(ErrorCategory::Conflict, kLifetimeExpired));
    call.deadline = deadline;
    return deadline;
}

// Builds and checks the request without sending it or changing the statement, so a refused binding
// leaves the CALL ready for another attempt with corrected inputs.
Result<wire::SqlRequest> execute_call(SqlSession& session, std::string_view identity,
                                      const std::vector<query_wire::SqlCallInput>& inputs) {
    if (!session.statement || session.statement->identity != identity)
        return std::unexpected(call_error(ErrorCategory::InvalidInput, kStaleCall));
    const SqlPreparedStatement& statement = *session.statement;
    if (!statement.call_state)
        return std::unexpected(call_error(ErrorCategory::InvalidInput, "execute_call requires a prepared CALL"));
    if (statement.failed || statement.call_state->executed)
        return std::unexpected(call_error(ErrorCategory::Conflict, "CALL is failed or already executed; close it"));
    std::optional<base::SecureBuffer> data;
    std::uint32_t ors = 0xC2000000;
    const SqlDescriptorSet* markers = statement.marker_descriptors ? &*statement.marker_descriptors : nullptr;
    if (!markers) {
        // Inputs for a CALL without markers are refused, not silently dropped.
        if (!inputs.empty())
            return std::unexpected(call_error(ErrorCategory::InvalidInput, "CALL has no parameter markers"));
    } else {
        // An empty input list is passed on as well, since bind_call_inputs has to judge whether it
        // suits the markers.
        auto block = query_wire::bind_call_inputs(*markers, inputs);
        if (!block) return std::unexpected(std::move(block.error()));
        data = std::move(*block);
        if (any_output(*markers)) ors |= wire::kOrsResultData;
    }
    wire::SqlRequest request = query_wire::execute_request(markers, std::move(data), query_wire::kCallStatement);
    request.ors_bitmap = ors;
    // The limit covers the whole encoded request, not just the input data: 1048576 bytes pass and
    // 1048577 are refused.
    if (wire::encoded_length(request) > kMaxCallRequest)
        return std::unexpected(call_error(ErrorCategory::InvalidInput, "complete CALL binding exceeds 1 MiB"));
    return request;
}

std::vector<SqlCallParameter> describe_call_parameters(const SqlDescriptorSet& markers) {
    std::vector<SqlCallParameter> out;
    // The shorter list sets the length, so neither is read past its end. Three columns, three
    // directions and one array shape give ordinals 1 to 3, the last two with a default shape.
    const std::size_t n = std::min(markers.columns.size(), markers.directions.size());
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({.descriptor = markers.columns[i],
                       .shape = i < markers.arrayShapes.size() ? markers.arrayShapes[i] : query_wire::SqlArrayShape{},
                       .ordinal = static_cast<std::uint16_t>(i + 1),
                       .direction = markers.directions[i]});
    return out;
}

// A Boost.Asio awaitable starts when it is awaited. The inputs live in the coroutine frame, but
// the session and the text behind identity must be kept alive by the caller.
asio::awaitable<Result<SqlCallExecution>> run_prepared_call(SqlSession& session, std::string_view identity,
                                                            std::vector<query_wire::SqlCallInput> inputs) {
    if (auto guard = check_statement_session(session); !guard) co_return std::unexpected(std::move(guard.error()));
    auto deadline = require_call_statement(session, identity, false);
    if (!deadline) co_return std::unexpected(std::move(deadline.error()));
    // Built before any session state changes, so a binding error does not use up the single
    // execution.
    auto request = execute_call(session, identity, inputs);
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (!session.statement || session.statement->identity != identity)
        co_return std::unexpected(call_error(ErrorCategory::InvalidInput, kStaleCall));
    SqlPreparedStatement& statement = *session.statement;
    // A copy, so that the reply is later compared with and decoded by the layout as it was
    // prepared.
    const std::optional<SqlDescriptorSet> markers = statement.marker_descriptors;

    release_environment(session);
    session.reply_bytes = 0;
    // From here the CALL counts as executed and failed until its reply has been read in full. Both
    // flags are set before the first co_await, so a lost connection or an early return cannot lead
    // to a second run of the procedure.
    statement.failed = true;
    statement.call_state->executed = true;
    statement.call_state->deadline = *deadline;

    if (markers) {
        // Set before sending: if the reply is lost, the host may hold the descriptor all the same,
        // and release_statement must not drop the record while this flag stands.
        session.parameter_descriptor_created = true;
        session.parameter_release = SqlCleanupState::Unknown;
        wire::SqlRequest change;
        // With arrays the marker format is built from the markers and the actual inputs; for
        // scalars the prepared markers are enough.
        if (has_array_marker(*markers)) {
            auto built = query_wire::array_call_descriptor_request(*markers, inputs);
            if (!built) {
                settle_operation_failure(session, built.error());
                co_return std::unexpected(std::move(built.error()));
            }
            change = std::move(*built);
        } else {
            change = query_wire::change_descriptor_request(*markers);
        }
        auto reply = co_await exchange_request(session, std::move(change), *deadline);
        std::optional<ZezuzError> failure;
        if (!reply) failure = std::move(reply.error());
        else if (auto diagnostic = wire::reply_diagnostic(*reply)) failure = std::move(*diagnostic);
        if (failure) {
            // The execute request has not gone out yet, so this is a plain error and not a report.
            // The statement stays failed and executed and has to be released.
            settle_operation_failure(session, *failure);
            co_return std::unexpected(std::move(*failure));
        }
    }

    SqlCallExecution report;
    auto reply = co_await exchange_request(session, std::move(*request), *deadline);
    // Without a reply it is not known whether the procedure ran, so the outcome is Unknown and the
    // session is retired.
    if (!reply) {
        retire_session(session);
        report.outcome = SqlRequestOutcome::Unknown;
        report.failureCategory = reply.error().category();
        report.diagnostic = diagnostic_in(reply.error());
        co_return report;
    }
    // Both counts are read before the status is judged, because the rejection branch below needs
    // resultCount and a report of a refused CALL carries them too.
    report.resultCount = sqlca_word(*reply, 100);
    report.affectedRows = sqlca_word(*reply, 104);
    if (wire::reply_diagnostic(*reply)) report.diagnostic = wire::diagnostic_of(*reply);
    report.outcome = SqlRequestOutcome::ServerAcknowledged;

    // A Protocol status and one without a negative code leave the outcome Unknown and retire the
    // session. A negative return code, or a negative SQLCODE in a present SQLCA, is a definite
    // rejection.
    if (auto status = wire::check_general_status(*reply, statement.strict)) {
        report.failureCategory = status->category();
        if (status->category() == ErrorCategory::Protocol) {
            report.outcome = SqlRequestOutcome::Unknown;
            retire_session(session);
        } else if (reply->return_code < 0 || (reply->sqlca_present && reply->sqlcode < 0)) {
            report.outcome = SqlRequestOutcome::ServerRejected;
            // A rejected CALL keeps its session only if the SQLCA reports exactly zero result sets
            // and none of the listed parameters came back. A missing count does not equal 0 and
            // therefore retires the session as well.
            const bool settled =
                report.resultCount == 0u && !carries_any(*reply, {wire::kResultDataCp, wire::kExtendedResultDataCp,
                                                                  wire::kCallOutputCp, 0x3805, 0x380C});
            if (!settled) retire_session(session);
        } else {
            report.outcome = SqlRequestOutcome::Unknown;
            retire_session(session);
        }
        co_return report;
    }
    // The status was acceptable but the session has been retired meanwhile, so the outputs are not
    // decoded. The report keeps ServerAcknowledged and a failureStage of none.
    if (session.retired) {
        report.failureCategory = ErrorCategory::Unsupported;
        co_return report;
    }

    // Ends a run whose reply was accepted but cannot be used. The session survives only with a
    // known result count, a category other than Protocol and none of the listed parameters; the
    // statement stays failed in either case.
    const auto fail = [&](SqlCallFailureStage stage, const ZezuzError& error) {
        record_failure(report, stage, error);
        const bool keep = report.resultCount.has_value() && error.category() != ErrorCategory::Protocol &&
                          !carries_any(*reply, {0x3805, 0x380C, 0x3808, 0x380D, 0x3812, 0x3813});
        if (!keep) retire_session(session);
        return report;
    };
    // next_call_result needs this count to know how many sets to open, so a reply without it
    // cannot be continued.
    if (!report.resultCount)
        co_return fail(SqlCallFailureStage::missingResultCount,
                       call_error(ErrorCategory::Unsupported, "CALL returned no supported native result count"));
    query_wire::DescriptorDecodeProgress progress;
    auto result = query_wire::decode_descriptors(*reply, false, session.attributes.ccsid, true, false, progress);
    if (!result) co_return fail(SqlCallFailureStage::resultDescriptor, result.error());
    // Each result set is opened by its own request in next_call_result, so a descriptor in the
    // execute reply belongs to no cursor.
    if (*result)
        co_return fail(SqlCallFailureStage::unexpectedResultDescriptor,
                       call_error(ErrorCategory::Unsupported, "CALL execute returned an unowned result descriptor"));
    statement.call_state->resultSetsRemaining = *report.resultCount;
    // Sixteen sets pass and seventeen are refused; the count has already been stored by then.
    if (*report.resultCount > kMaxResultSets)
        co_return fail(SqlCallFailureStage::resultCountLimit,
                       call_error(ErrorCategory::Unsupported, "CALL exceeds sixteen result sets"));
    query_wire::DescriptorDecodeProgress marker_progress;
    auto returned = query_wire::decode_descriptors(*reply, true, session.attributes.ccsid, true, true, marker_progress);
    if (!returned) co_return fail(SqlCallFailureStage::markerDescriptor, returned.error());
    // The host may leave the marker format out. If it sends one, it must match the prepared
    // layout, since the outputs below are decoded with that layout.
    if (*returned && (!markers || !same_marker_layout(*markers, **returned)))
        co_return fail(SqlCallFailureStage::markerLayout,
                       call_error(ErrorCategory::Protocol, "CALL execute marker layout changed after preparation"));
    std::vector<query_wire::SqlCallOutput> outputs;
    if (markers) {
        auto decoded = query_wire::decode_call_outputs(*markers, *reply);
        if (!decoded) co_return fail(SqlCallFailureStage::outputRow, decoded.error());
        outputs = std::move(*decoded);
    } else if (carries_any(*reply, {wire::kResultDataCp, wire::kExtendedResultDataCp, wire::kCallOutputCp})) {
        co_return fail(SqlCallFailureStage::unexpectedOutputRow,
                       call_error(ErrorCategory::Protocol, "CALL returned values without marker descriptors"));
    }
    auto size = outputs_size(outputs);
    if (!size) co_return fail(SqlCallFailureStage::outputLimit, size.error());
    // Outputs draw on the same byte limit as the result sets. Outputs of exactly byte_limit pass
    // here, but next_call_result then finds no bytes left for a further set.
    if (*size > statement.byte_limit)
        co_return fail(SqlCallFailureStage::outputLimit,
                       call_error(ErrorCategory::Unsupported, "CALL outputs exceed the total byte limit"));
    statement.call_state->bytesUsed = *size;
    // Cleared last, after everything that can fail, which is what allows next_call_result to
    // proceed.
    statement.failed = false;
    report.outputParameters = std::move(outputs);
    co_return report;
}

// With two announced sets, the first call opens set one, the second closes it, lowers the count to
// 1 and opens set two, and the third closes that and returns nothing. Further calls return nothing
// again.
asio::awaitable<Result<std::optional<SqlCallResultOpen>>> next_call_result(SqlSession& session,
                                                                           std::string_view identity) {
    if (auto guard = check_statement_session(session); !guard) co_return std::unexpected(std::move(guard.error()));
    if (!session.statement || session.statement->identity != identity)
        co_return std::unexpected(call_error(ErrorCategory::InvalidInput, kStaleCall));
    SqlPreparedStatement& statement = *session.statement;
    if (!statement.call_state)
        co_return std::unexpected(call_error(ErrorCategory::InvalidInput, "next_call_result requires a CALL"));
    SqlCallState& call = *statement.call_state;
    if (!call.executed || statement.failed)
        co_return std::unexpected(call_error(ErrorCategory::Conflict, "CALL has no healthy executed result sequence"));
    if (!call.deadline)
        co_return std::unexpected(call_error(ErrorCategory::Conflict, "CALL has no execution deadline"));
    if (session.clock->now() >= *call.deadline)
        co_return std::unexpected(call_error(ErrorCategory::Conflict, kLifetimeExpired));
    // A set that hit a limit ends the walk, because later sets draw on the same budget. A set read
    // only in part may be left, as endOfData is not asked for.
    if (statement.result && (statement.result->failed || statement.result->limitReached != PageLimit::None))
        co_return std::unexpected(
            call_error(ErrorCategory::Conflict, "CALL result failed or reached its shared cap; close the statement"));
    const TimePoint deadline = *call.deadline;
    statement.failed = true;
    session.reply_bytes = 0;
    const auto fail = [&](ZezuzError error) -> Result<std::optional<SqlCallResultOpen>> {
        settle_operation_failure(session, error);
        return std::unexpected(std::move(error));
    };

    if (statement.result) {
        // Taken out of the statement before the first co_await, so a fetch on the old cursor is
        // refused while the close is under way.
        const SqlResultState closing = std::move(*statement.result);
        statement.result.reset();
        // The set's counters started from the CALL's totals, so they replace them and are not
        // added: 100 rows used earlier plus 50 from this set already read as 150.
        call.rowsUsed = closing.rowsDelivered;
        call.bytesUsed = closing.bytesDelivered;
        if (auto released = co_await lob::release_pending_locators(session, deadline); !released)
            co_return fail(std::move(released.error()));
        if (auto closed = co_await send_cursor_close(session, deadline, std::uint8_t{0xF2}); !closed)
            co_return fail(std::move(closed.error()));
        // Counted down after the close has succeeded; the test keeps the unsigned count from
        // wrapping below 0.
        if (call.resultSetsRemaining > 0) --call.resultSetsRemaining;
    }
    // Tested before the budget, so a CALL whose sets are all done ends normally even with its
    // budget used up.
    if (call.resultSetsRemaining == 0) {
        statement.failed = false;
        co_return std::nullopt;
    }
    if (call.rowsUsed >= statement.row_limit || call.bytesUsed >= statement.byte_limit)
        co_return fail(call_error(ErrorCategory::Conflict, "CALL shared row/byte budget is exhausted"));
    auto cursor = next_sql_identity(session, kCursorKind);
    if (!cursor) co_return fail(std::move(cursor.error()));
    // Marked before the request goes out, since a cursor may be open on the host even if the reply
    // is lost.
    session.cursor_close_pending = true;
    session.cursor_close = SqlCleanupState::Unknown;
    // No markers or data are passed: the inputs went out with the execute request.
    auto reply = co_await exchange_request(
        session, query_wire::push_statement_type_and_markers(nullptr, std::nullopt, query_wire::kCallStatement),
        deadline);
    if (!reply) co_return fail(std::move(reply.error()));
    const auto diagnostic = [&]() -> std::optional<SqlDiagnostic> {
        if (wire::reply_diagnostic(*reply)) return wire::diagnostic_of(*reply);
        return std::nullopt;
    };
    // The host's definite "no further result set": fewer sets than the CALL
    // announced. No cursor was opened, and the caller learns that none is left.
    if (sql::reply_marks_end_of_data(wire::diagnostic_of(*reply)) && !wire::reply_has_row_data(*reply)) {
        // Takes back the mark made before the request, which would otherwise claim a cursor that
        // does not exist. With the count at 0, later calls answer without asking the host.
        session.cursor_close_pending = false;
        session.cursor_close = SqlCleanupState::NotRequired;
        call.resultSetsRemaining = 0;
        statement.failed = false;
        co_return std::nullopt;
    }
    if (auto status = wire::check_general_status(*reply, statement.strict)) {
        if (status->category() == ErrorCategory::Protocol)
            co_return fail(attach_sql_diagnostic(std::move(*status), CallResultOpenStage::replySqlca, diagnostic()));
        co_return fail(std::move(*status));
    }
    if (session.retired)
        co_return fail(call_error(ErrorCategory::Unsupported,
                                  "CALL result open ended the manual unit of work; boundary action is unknown"));
    // The decoder leaves its stage and any length detail in progress, and both are attached to the
    // error below.
    query_wire::DescriptorDecodeProgress progress;
    progress.lenient = true;
    auto opened = query_wire::decode_descriptors(*reply, false, session.attributes.ccsid, true, false, progress);
    if (!opened) {
        base::BoxedError length;
        if (progress.length) length = base::box<query_wire::SqlCallDescriptorLengthDetail>(*progress.length);
        co_return fail(
            attach_sql_diagnostic(std::move(opened.error()), progress.stage, diagnostic(), std::move(length)));
    }
    if (!*opened || (*opened)->columns.empty())
        co_return fail(attach_sql_diagnostic(call_error(ErrorCategory::Protocol, "CALL result set has no descriptor"),
                                             CallResultOpenStage::missingDescriptor, diagnostic()));
    // Rows must come through a fetch, where they are counted against the shared budget.
    if (wire::reply_has_row_data(*reply))
        co_return fail(attach_sql_diagnostic(call_error(ErrorCategory::Protocol, "CALL result open included rows"),
                                             CallResultOpenStage::unexpectedRows, diagnostic()));
    // The columns of a CALL result are first known here, so LOB admission follows the open instead
    // of preceding it as in execute_query. A refusal leaves the cursor pending for cleanup.
    if (auto admitted = lob::admit_lob_result(**opened, session.manual_commitment); !admitted)
        co_return fail(std::move(admitted.error()));
    SqlCallResultOpen open{.cursor_identity = *cursor, .columns = (*opened)->columns};
    // The set expires with the CALL, not after a lifetime of its own. Seeding the counters shares
    // the limits: with a row limit of 1000 and 400 rows used, this set may deliver 600.
    statement.result = SqlResultState{.cursorIdentity = std::move(*cursor),
                                      .descriptors = std::move(**opened),
                                      .expiresAt = deadline,
                                      .rowsDelivered = call.rowsUsed,
                                      .bytesDelivered = call.bytesUsed};
    statement.failed = false;
    co_return open;
}

}  // namespace devoro::sql::query::call
