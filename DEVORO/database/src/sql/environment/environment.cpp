/*
 * Runs a session's set-up as a chain of steps: up to two setting statements, two read-back
 * queries, then a comparison with the request. A statement step gives a result and a receipt, and
 * the receipt enters the report even when the step failed; the first failure skips the steps after
 * it. The steps share the session and write its clean-up and transaction state, so they run
 * strictly one after another. The old snapshot is withdrawn before the first statement, and a new
 * one is published only when the checks passed and the session is aligned and idle. A refresh
 * takes the same path with no settings.
 */
#include "DEVORO/database/src/sql/environment/environment.hpp"

#include "DEVORO/database/src/sql/query/identity.hpp"
#include "DEVORO/database/src/sql/query/query.hpp"
#include "DEVORO/database/src/sql/query_wire/requests.hpp"

#include <limits>

namespace devoro::sql {

std::string SqlEnvironmentFailure::display() const {
    return "SQL environment " + stage_ + " failed; inspect native and cleanup receipts";
}

// Gives the number of steps rather than the receipts themselves; the cause is nested with its own
// debug text.
std::string SqlEnvironmentFailure::debug() const {
    return "SqlEnvironmentFailure { stage: " + base::debug_quote(stage_) +
           ", steps: " + std::to_string(report_.steps.size()) +
           ", close_required: " + (report_.close_required ? "true" : "false") + ", cause: " + cause_.debug() + " }";
}

// Starts at the error itself and follows its sources, so a failure wrapped in other errors is
// found too. The pointer refers into that chain and must not outlive `error`.
const SqlEnvironmentFailure* environment_failure_of(const ZezuzError& error) {
    for (const base::Error* e = &error; e; e = e->source())
        if (const auto* f = e->as<SqlEnvironmentFailure>()) return f;
    return nullptr;
}

}  // namespace devoro::sql

namespace devoro::sql::environment {
namespace {

namespace asio = boost::asio;
using Rows = std::vector<std::vector<SqlValue>>;

// Serves both as the budget of the whole read-back query and as the budget of each page fetched
// from it.
constexpr std::uint64_t kReadbackBytes = 1'048'576;
constexpr std::uint64_t kReadbackBatchRows = 128;

ZezuzError unsupported(std::string_view text) { return new_zezuz_error(ErrorCategory::Unsupported, std::string(text)); }

// Compares the whole display text, so a deadline error that was wrapped with other words counts as
// an ordinary error.
bool is_deadline(const ZezuzError& error) { return error.display() == kDeadlineExpired; }

// The session after a step's error: an uncertain exchange retires it, any
// other error leaves a manual unit of work needing a rollback.
void settle_error(SqlSession& session, const ZezuzError& error) {
    if (error.category() == ErrorCategory::Protocol || session.incomplete_exchange()) {
        retire_session(session);
    } else if (session.manual_commitment && session.transaction_state != SqlTransactionState::Unknown) {
        // The condition above keeps an Unknown transaction state: marking it NeedsRollback would
        // claim more than is known about it.
        session.transaction_state = SqlTransactionState::NeedsRollback;
    }
}

// The receipt of a finished step, its clean-up and the final resource check.
asio::awaitable<SqlEnvironmentStep> finish_step(SqlSession& session, std::string_view stage,
                                                std::optional<ZezuzError>& error, bool acknowledged,
                                                std::uint32_t correlation) {
    // `error` is both input and output: a step that came in without one can leave with one, so
    // callers test it only after this returns.
    SqlEnvironmentStep step{.stage = std::string(stage)};
    if (error) {
        // Settled before the clean-up is chosen, because this may retire the session and the
        // choice below depends on that.
        settle_error(session, *error);
        record_step_error(step, *error);
    }
    record_step_outcome(step, session, correlation, acknowledged);
    if (session.retired || session.incomplete_exchange()) {
        // A retired session, or one stopped in the middle of an exchange, gets no release request;
        // the receipt takes the states the session already has.
        step.cleanup = session_cleanup_states(session);
    } else {
        step.cleanup = co_await query::release_statement(session);
    }
    // Applies only to a step that succeeded so far, so an earlier error stays the reported cause.
    if (!error && !aligned_and_idle(session)) {
        error = new_zezuz_error(ErrorCategory::Connection, "SQL environment resource release unknown");
        step.error_category = ErrorCategory::Connection;
    }
    co_return step;
}

// The three requests of one fixed setting statement.
asio::awaitable<Result<void>> execute_fixed_setting(SqlSession& session, std::string_view text,
                                                    std::uint16_t statement_type, TimePoint deadline,
                                                    bool& acknowledged) {
    // Each request waits for the reply to the one before, and any refusal ends the sequence;
    // releasing the statement is left to finish_step.
    auto names = wire::statement_names_request();
    if (!names) co_return std::unexpected(std::move(names.error()));
    auto created = co_await exchange_request(session, std::move(*names), deadline);
    if (!created) co_return std::unexpected(std::move(created.error()));
    if (auto diagnostic = wire::reply_diagnostic(*created)) co_return std::unexpected(std::move(*diagnostic));

    auto encoded = wire::encode_statement_text(text, 1200);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    wire::SqlRequest prepare{.request_id = wire::kPrepareDescribe, .ors_bitmap = 0xCA000000, .handle = 1};
    wire::push_parameter(prepare, 0x3807, std::move(*encoded));
    wire::push_u16_parameter(prepare, 0x3812, statement_type);
    wire::push_u8_parameter(prepare, 0x3808, 0);
    auto prepared = co_await exchange_request(session, std::move(prepare), deadline);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    if (auto status = check_setting_status(*prepared); !status) co_return status;
    if (wire::reply_has_row_data(*prepared))
        co_return std::unexpected(unsupported("unexpected rows during SQL environment preparation"));
    // Decoded only to prove that the statement has no markers, since the execute request carries
    // no values for them. A missing descriptor passes like one without columns. Checking here,
    // before the execute request, means a refusal leaves the setting unexecuted.
    query_wire::DescriptorDecodeProgress progress;
    auto markers = query_wire::decode_descriptors(*prepared, true, session.attributes.ccsid, true, false, progress);
    if (!markers) co_return std::unexpected(std::move(markers.error()));
    if (*markers && !(*markers)->columns.empty())
        co_return std::unexpected(unsupported("unexpected markers in fixed SQL environment setting"));

    // The handle and the statement type repeat those of the prepare request and must change
    // together with them.
    wire::SqlRequest execute{.request_id = wire::kExecute, .ors_bitmap = 0xC2000000, .handle = 1};
    wire::push_u16_parameter(execute, 0x3812, statement_type);
    auto executed = co_await exchange_request(session, std::move(execute), deadline);
    if (!executed) co_return std::unexpected(std::move(executed.error()));
    if (auto status = check_setting_status(*executed); !status) co_return status;
    // Set before the last two checks: the server has already reported success, and the receipt
    // must say so even if the reply is then refused for its columns or rows.
    acknowledged = true;
    if (!query_wire::check_nonquery_columns(*executed, session.attributes.ccsid))
        co_return std::unexpected(unsupported("nonquery preparation returned result columns"));
    if (wire::reply_has_row_data(*executed))
        co_return std::unexpected(unsupported("unexpected rows in SQL environment setting"));
    co_return Result<void>{};
}

// Gives a receipt on success and on failure alike, so the caller can file it before looking at the
// result.
asio::awaitable<std::pair<Result<void>, SqlEnvironmentStep>> run_setting_step(SqlSession& session,
                                                                              std::string_view stage,
                                                                              std::string_view text,
                                                                              std::uint16_t statement_type) {
    // Kept from before the first request, for the receipt that is written after the exchange.
    const std::uint32_t correlation = session.correlation_id;
    session.reply_bytes = 0;
    session.cleanup_started = false;
    // Replaces what an earlier statement left in the session. A setting opens no cursor and sends
    // no parameters, so only the statement itself has a release to account for.
    session.cursor_close = SqlCleanupState::NotRequired;
    session.parameter_release = SqlCleanupState::NotRequired;
    session.statement_release = SqlCleanupState::Unknown;
    // Set before the create request goes out, so a failure halfway still leaves the statement
    // counted as one that may need releasing.
    session.statement_created = true;
    // One deadline spans all three requests; it does not start again with each of them.
    const TimePoint deadline = session.operation_deadline();
    bool acknowledged = false;
    auto done = co_await execute_fixed_setting(session, text, statement_type, deadline, acknowledged);
    std::optional<ZezuzError> error;
    if (!done) {
        if (is_deadline(done.error())) {
            // The reply to the timed-out request may still be on its way, so the session is not
            // used again. The new error names the step that ran out of time and has category
            // Connection.
            retire_session(session);
            error = new_zezuz_error(ErrorCategory::Connection, "SQL environment setting deadline expired");
        } else {
            error = std::move(done.error());
        }
    }
    auto step = co_await finish_step(session, stage, error, acknowledged, correlation);
    if (error) co_return std::pair{Result<void>(std::unexpected(std::move(*error))), std::move(step)};
    co_return std::pair{Result<void>{}, std::move(step)};
}

// Collects a complete result or fails; a partial one is never returned. `acknowledged` turns true
// only once the end of the data was reached.
asio::awaitable<Result<Rows>> read_back_rows(SqlSession& session, std::string_view text, std::size_t bound,
                                             bool& acknowledged) {
    // Asks for one row more than the bound, so that an excess shows up instead of being cut off.
    // With a bound of 1, a second row can arrive, makes the count 2 and is refused below.
    auto handle = co_await query::prepare_query(
        session, text, query::SqlQueryLimits{.rows = bound + 1, .bytes = kReadbackBytes, .lifetime = session.timeout});
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    auto open = co_await query::execute_query(session, handle->identity, {});
    if (!open) co_return std::unexpected(std::move(open.error()));
    Rows rows;
    for (;;) {
        auto page = co_await query::fetch_page(session, open->cursor_identity, kReadbackBatchRows, kReadbackBytes);
        if (!page) co_return std::unexpected(std::move(page.error()));
        for (auto& row : page->rows) rows.push_back(std::move(row));
        // Tested before the end of data, so a result that is complete but too long is refused as
        // well.
        if (rows.size() > bound) co_return std::unexpected(unsupported("SQL environment readback exceeds row bound"));
        if (page->endOfData) {
            acknowledged = true;
            co_return rows;
        }
        // A page that stopped at a limit before the end means that rows are missing. A page with
        // no limit reached simply leads to the next fetch.
        if (page->limitReached != PageLimit::None)
            co_return std::unexpected(unsupported("SQL environment readback exceeded its complete-result budget"));
    }
}

asio::awaitable<std::pair<Result<Rows>, SqlEnvironmentStep>> run_readback_step(SqlSession& session,
                                                                               std::string_view stage,
                                                                               std::string_view text,
                                                                               std::size_t bound) {
    const std::uint32_t correlation = session.correlation_id;
    bool acknowledged = false;
    auto rows = co_await read_back_rows(session, text, bound, acknowledged);
    std::optional<ZezuzError> error;
    if (!rows) {
        if (is_deadline(rows.error())) {
            // As for a setting, a read-back that ran out of time leaves replies that may still
            // arrive, so the session is given up.
            retire_session(session);
            error = new_zezuz_error(ErrorCategory::Connection, "SQL environment readback deadline expired");
        } else {
            error = std::move(rows.error());
        }
    }
    auto step = co_await finish_step(session, stage, error, acknowledged, correlation);
    // Tests `error` and not `rows`: fully read rows are still withheld when the clean-up in
    // finish_step failed.
    if (error) co_return std::pair{Result<Rows>(std::unexpected(std::move(*error))), std::move(step)};
    co_return std::pair{std::move(rows), std::move(step)};
}

ZezuzError failure_error(std::string stage, SqlEnvironmentReport report, ZezuzError cause) {
    // Read before `cause` is moved away. The outer error keeps the cause's category, so callers
    // can decide on it without searching the sources.
    const ErrorCategory category = cause.category();
    return zezuz::error::with_category(
        category, base::box<SqlEnvironmentFailure>(std::move(stage), std::move(report), std::move(cause)));
}

}  // namespace

// Expects settings that normalize_settings has passed, because the final comparison is by exact
// bytes. The returned snapshot is the very object the session holds, so its `current` flag turns
// false when a later set-up begins.
asio::awaitable<Result<SnapshotPtr>> apply_environment(SqlSession& session,
                                                       std::optional<SqlEnvironmentSettings> settings) {
    auto identity = query::next_sql_identity(session, query::kEnvironmentKind);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    // Adding one to the largest value would wrap to 0. This test and the one above return before
    // the old snapshot is withdrawn, so the session keeps its environment.
    if (session.environment_revision == std::numeric_limits<std::uint64_t>::max())
        co_return std::unexpected(new_zezuz_error(ErrorCategory::Unknown, "SQL environment revision exhausted"));
    // Stored in the session only on success, so a failed set-up uses up no number: after revision
    // 7 and one failure, the next success is still 8.
    const std::uint64_t revision = session.environment_revision + 1;
    // From the first statement on, the server's settings may no longer match the old snapshot.
    // Clearing the flag tells those who still hold a pointer to it.
    if (auto old = std::exchange(session.environment, nullptr)) old->current = false;
    session.environment_report.reset();

    SqlEnvironmentReport report;
    std::string stage(kSchemaReadbackStage);
    std::optional<ZezuzError> failure;
    if (settings) {
        if (const auto command = library_list_spec(*settings)) {
            stage = kLibraryListStage;
            auto [done, step] =
                co_await run_setting_step(session, stage, qcmdexc_statement(*command), query_wire::kCallStatement);
            // Filed before the result is tested, so the report of a failure includes the receipt
            // of the step that failed.
            report.steps.push_back(std::move(step));
            if (!done) failure = std::move(done.error());
        }
        if (!failure && settings->default_schema) {
            stage = kDefaultSchemaStage;
            auto [done, step] = co_await run_setting_step(
                session, stage, set_schema_statement(*settings->default_schema), query_wire::kOtherStatement);
            report.steps.push_back(std::move(step));
            if (!done) failure = std::move(done.error());
        }
    }
    std::string schema;
    std::vector<SqlLibraryListEntry> libraries;
    if (!failure) {
        stage = kSchemaReadbackStage;
        // The bound of 1 matches check_schema_readback, which accepts exactly one row.
        auto [rows, step] = co_await run_readback_step(session, stage, kSchemaReadback, 1);
        report.steps.push_back(std::move(step));
        if (!rows) {
            failure = std::move(rows.error());
        } else if (auto read = check_schema_readback(*rows); !read) {
            // Here the query itself succeeded and its contents were refused. The step's receipt
            // therefore shows no error; the stage and the cause carry it.
            failure = std::move(read.error());
        } else {
            schema = std::move(*read);
        }
    }
    if (!failure) {
        stage = kLibrariesReadbackStage;
        auto [rows, step] = co_await run_readback_step(session, stage, kLibraryListReadback, kLibraryReadbackRows);
        report.steps.push_back(std::move(step));
        if (!rows) {
            failure = std::move(rows.error());
        } else if (auto read = check_library_list_readback(*rows); !read) {
            failure = std::move(read.error());
        } else {
            libraries = std::move(*read);
        }
    }
    if (!failure) {
        // Sends nothing and so adds no receipt. Without settings there is nothing to compare, and
        // what was read is accepted as it is.
        stage = kVerifyStage;
        if (settings) {
            if (auto verified = check_settings_readback(*settings, schema, libraries); !verified)
                failure = std::move(verified.error());
        }
    }
    // Worked out after a failure too, since the caller needs to know whether the session can go
    // on. When true it fails the set-up by itself, even if every check passed.
    report.close_required = !aligned_and_idle(session);
    if (failure || report.close_required) {
        ZezuzError cause = failure
                               ? std::move(*failure)
                               : new_zezuz_error(ErrorCategory::Connection, "SQL environment resource release unknown");
        co_return std::unexpected(failure_error(std::move(stage), std::move(report), std::move(cause)));
    }

    session.environment_revision = revision;
    auto snapshot = std::make_shared<SqlEnvironmentSnapshot>();
    snapshot->user_profile = session.user_profile;
    // Copied before the next line moves the identity away.
    snapshot->identity_prefix = identity->substr(0, 32);
    snapshot->identity = std::move(*identity);
    snapshot->current_schema = std::move(schema);
    // The first match is enough, because check_library_list_readback refuses a second CURRENT
    // entry. This has to run before the list is moved into the snapshot.
    for (const auto& entry : libraries) {
        if (entry.part == LibraryListPart::Current) {
            snapshot->current_library = entry.system_name;
            break;
        }
    }
    snapshot->library_list = std::move(libraries);
    snapshot->peer = session.peer;
    snapshot->revision = revision;
    snapshot->naming = session.naming;
    // The pointer was emptied at the start, so a snapshot found here was stored while the steps
    // were suspended; it loses its `current` mark as well.
    if (auto older = std::exchange(session.environment, snapshot)) older->current = false;
    session.environment_report = std::make_shared<const SqlEnvironmentReport>(std::move(report));
    co_return snapshot;
}

// All the guards come before apply_environment, which withdraws the old snapshot at once: a
// refused refresh keeps the environment, a refresh that fails later loses it.
asio::awaitable<Result<SnapshotPtr>> refresh_environment(SqlSession& session) {
    if (session.retired)
        co_return std::unexpected(new_zezuz_error(ErrorCategory::Connection, std::string(kRetiredSession)));
    if (session.manual_commitment && !session.mode_declared)
        co_return std::unexpected(unsupported("environment refresh requires NoCommitment"));
    if (auto usable = query::check_statement_session(session); !usable)
        co_return std::unexpected(std::move(usable.error()));
    if (!aligned_and_idle(session))
        co_return std::unexpected(
            new_zezuz_error(ErrorCategory::Conflict, "environment refresh requires aligned idle session"));
    // Without settings only the two read-backs run. Success publishes a new snapshot and revision
    // even when nothing has changed.
    co_return co_await apply_environment(session, std::nullopt);
}

// The steps appear in the order they ran; a step that was skipped after a failure has no entry.
boost::json::object report_to_json(const SqlEnvironmentReport& report) {
    boost::json::array steps;
    for (const auto& step : report.steps) {
        boost::json::object o;
        receipt_fields_to_json(step, o);
        steps.push_back(std::move(o));
    }
    boost::json::object o;
    o["closeRequired"] = report.close_required;
    o["steps"] = std::move(steps);
    return o;
}

}  // namespace devoro::sql::environment
