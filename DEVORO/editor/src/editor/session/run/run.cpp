/*
 * Turns the text of a run request into one JSON answer. The reading half applies the size, version
 * and stamp rules and maps each error to a status word; the running half checks session and
 * context, splits the text and loops over the statements. Two lists grow side by side in that
 * loop, and their written size sets the byte budget of the next statement. Afterwards the SQL
 * context is confirmed or rebuilt, and the result decides whether the answer may offer a next
 * selection.
 */
#include "DEVORO/editor/src/editor/session/run/run.hpp"

#include "DEVORO/editor/src/editor/session/context.hpp"
#include "DEVORO/editor/src/editor/session/refusals.hpp"
#include "DEVORO/editor/src/editor/session/run/checks.hpp"
#include "DEVORO/editor/src/editor/session/run/outcome.hpp"
#include "DEVORO/editor/src/editor/session/run/statement.hpp"

#include "DEVORO/database/src/sql/environment/environment.hpp"

#include <boost/json/array.hpp>

namespace devoro::editor {
namespace json = boost::json;

namespace {

// Bounds the whole JSON record before it is parsed. The document inside has the smaller bound
// below, since quoting and the other members make the record longer than its text.
inline constexpr std::size_t kMaxRunSnapshotText = 1'048'576;
inline constexpr std::size_t kMaxRunDocumentText = 262'144;

bool run_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Accepts 1 to 256 bytes without a NUL; the length is counted in bytes, not characters.
bool stamp_text_ok(std::string_view s) { return !s.empty() && s.size() <= 256 && s.find('\0') == std::string_view::npos; }

}  // namespace

// The meaning of detail depends on kind, so the two kinds that carry one have their own inner
// switch. Their defaults turn unlisted numbers into invalidRequest, while the return at the end
// catches a kind outside the enumeration.
LspStatus error_status(const EditorError& error) {
    using K = EditorError::Kind;
    switch (error.kind) {
        case K::RequestLimit:
        case K::ValueLimit:
            return LspStatus::requestLimit;
        case K::InvalidJson:
            return LspStatus::invalidRequest;
        case K::UnsupportedVersion:
            return LspStatus::unsupportedVersion;
        case K::InvalidInput:
            // A document over its limit (0) is reported like an oversized request, whereas a bad
            // stamp text (5) falls to the default and becomes invalidRequest.
            switch (error.detail) {
                case 0:
                    return LspStatus::requestLimit;
                case 1:
                case 2:
                case 3:
                    return LspStatus::analysisLimit;
                case 4:
                    return LspStatus::invalidPosition;
                default:
                    return LspStatus::invalidRequest;
            }
        case K::InvalidStatement:
            // Undoes the narrowing to std::uint8_t done where the error was built, so the
            // enumeration's values must keep fitting in one byte.
            switch (static_cast<SqlStatementError>(error.detail)) {
                case SqlStatementError::DocumentLimit:
                    return LspStatus::requestLimit;
                case SqlStatementError::StatementLimit:
                case SqlStatementError::StatementCount:
                case SqlStatementError::TokenLimit:
                case SqlStatementError::NestingLimit:
                    return LspStatus::analysisLimit;
                case SqlStatementError::InvalidPosition:
                    return LspStatus::invalidPosition;
                case SqlStatementError::UnsupportedCompound:
                case SqlStatementError::UnsupportedDelimiter:
                case SqlStatementError::UnsupportedTerminator:
                    return LspStatus::unsupported;
                default:
                    return LspStatus::invalidRequest;
            }
        case K::ContextMismatch:
        case K::ContextStale:
            return LspStatus::contextChanged;
        case K::InvalidResult:
            return LspStatus::internal;
        case K::ResponseLimit:
            return LspStatus::responseLimit;
    }
    return LspStatus::internal;
}

// The checks run from cheap to costly: size, version and first character come before the parse,
// and the selection is resolved last, on a text already known to be within its limit.
std::expected<StatementDto, EditorError> parse_request_json(std::string_view text, std::uint32_t version) {
    using K = EditorError::Kind;
    if (text.size() > kMaxRunSnapshotText) return std::unexpected(EditorError{K::RequestLimit});
    if (version < 1 || version > 5) return std::unexpected(EditorError{K::UnsupportedVersion});
    std::size_t first = 0;
    while (first < text.size() && run_space(text[first])) ++first;
    // Only an object can be a statement record, so an empty text, an array or a bare value is
    // refused without parsing.
    if (first == text.size() || text[first] != '{') return std::unexpected(EditorError{K::InvalidJson});
    auto dto = read_statement_dto(text);
    if (!dto) return std::unexpected(EditorError{K::InvalidJson});
    // The caller picks the version before the parse; a record that names another one is refused,
    // not read under the wrong rules.
    if (dto->version != version) return std::unexpected(EditorError{K::UnsupportedVersion});
    if (dto->text.size() > kMaxRunDocumentText) return std::unexpected(EditorError{K::InvalidInput, kAnalysisDocumentLimit});
    const auto& s = dto->stamp;
    for (std::string_view t : {std::string_view(s.documentId), std::string_view(s.documentRevision),
                               std::string_view(s.requestId), std::string_view(s.contextId),
                               std::string_view(s.contextRevision)})
        if (!stamp_text_ok(t)) return std::unexpected(EditorError{K::InvalidInput, kAnalysisInvalidIdentity});
    std::optional<TextRange> selection;
    if (dto->selection)
        selection = TextRange{{dto->selection->start.line, dto->selection->start.character},
                              {dto->selection->end.line, dto->selection->end.character}};
    // Only success matters here and the resolved value is dropped. The statements to run are taken
    // from the same text later, by check_document_identity.
    auto resolved = statements::resolve_selection(dto->text, s.cursor.line, s.cursor.character, selection);
    if (!resolved)
        return std::unexpected(EditorError{K::InvalidStatement, static_cast<std::uint8_t>(resolved.error())});
    return std::move(*dto);
}

// A text naming version 3 is read as 3. One naming 9 is read as 1, and if it parses, the mismatch
// in parse_request_json yields UnsupportedVersion instead of a JSON error.
std::expected<StatementDto, EditorError> read_statement(std::string_view text) {
    const auto probed = probe_version(text);
    return parse_request_json(text, probed && *probed >= 1 && *probed <= 5 ? *probed : 1);
}

}  // namespace devoro::editor

namespace devoro::editor::session::run {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

json::object run_position_json(const TextPosition& p) {
    return json::object{{"line", p.line}, {"character", p.character}};
}
json::object run_range_json(const TextPosition& start, const TextPosition& end) {
    return json::object{{"start", run_position_json(start)}, {"end", run_position_json(end)}};
}

// Used without a stamp when the record could not be read, because there is then nothing to echo.
// The empty results list gives refusals the same member as finished runs.
json::object run_refusal(std::string_view code) {
    return json::object{{"ok", false}, {"code", code}, {"results", json::array{}}};
}
json::object run_refusal(std::string_view code, const json::object& stamp) {
    auto o = run_refusal(code);
    o["stamp"] = stamp;
    return o;
}

// Copies the member, since the outcome is moved away afterwards, and gives null for an absent one
// so that each native entry has the same keys.
json::value native_member(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v != nullptr ? *v : json::value(nullptr);
}

// A session that is gone or uncertain is reported as "unknown" before its stored transaction state
// is looked at.
std::string_view run_transaction_word(const SqlEditorState& state) {
    if (!state.database || session_uncertain(*state.database)) return "unknown";
    switch (state.database->transaction_state) {
        case sql::SqlTransactionState::NoCommitment:
            return "noCommitment";
        case sql::SqlTransactionState::Idle:
            return "idle";
        case sql::SqlTransactionState::Active:
            return "active";
        case sql::SqlTransactionState::NeedsRollback:
            return "needsRollback";
        case sql::SqlTransactionState::Unknown:
            break;
    }
    return "unknown";
}

}  // namespace

// Identifier and revision must both match: a statement written against an earlier revision of the
// same context is refused before its text is split.
std::expected<RunPlan, EditorError> check_document_identity(const StatementDto& statement,
                                                            std::string_view context_id,
                                                            std::string_view context_revision) {
    using K = EditorError::Kind;
    if (statement.stamp.contextId != context_id || statement.stamp.contextRevision != context_revision)
        return std::unexpected(EditorError{K::ContextMismatch});
    std::optional<TextRange> selection;
    if (statement.selection)
        selection = TextRange{{statement.selection->start.line, statement.selection->start.character},
                              {statement.selection->end.line, statement.selection->end.character}};
    auto selected = statements::split_statements(statement.text, statement.stamp.cursor.line,
                                                 statement.stamp.cursor.character, selection);
    if (!selected)
        return std::unexpected(EditorError{K::InvalidStatement, static_cast<std::uint8_t>(selected.error())});
    return RunPlan{std::move(selected->statements), selected->next_statement};
}

// Each check before the loop answers with a refusal while no statement has been run. From the loop
// on, the answer reports what was done, even if the run breaks off after the first statement.
asio::awaitable<json::object> run_statement(std::string snapshot_text, SqlEditorState& state) {
    using K = EditorError::Kind;
    auto dto = read_statement(snapshot_text);
    if (!dto) co_return run_refusal(to_string(error_status(dto.error())));
    // The record was read under the version it names.
    const std::uint32_t version = dto->version;
    const json::object stamp = session::run::stamp_to_json(dto->stamp);

    if (!state.context || !state.database) co_return run_refusal("contextChanged", stamp);
    {
        const sql::SqlSession& db = *state.database;
        if (session_uncertain(db) || db.transaction_state == sql::SqlTransactionState::Unknown)
            co_return run_refusal("unavailable", stamp);
        // A stale context is let through when a rollback is due, since otherwise the ROLLBACK that
        // clears that state could not be run from here.
        if (!context_is_current(state) && db.transaction_state != sql::SqlTransactionState::NeedsRollback)
            co_return run_refusal("contextChanged", stamp);
    }
    auto plan = check_document_identity(*dto, state.context->contextId, state.context->contextRevision);
    if (!plan) {
        auto answer = run_refusal(to_string(error_status(plan.error())), stamp);
        // Stays null unless the text uses one of three unsupported forms, which tells the client
        // why a selection was refused beyond the general code.
        json::value selection_error = nullptr;
        if (plan.error().kind == K::InvalidStatement) {
            switch (static_cast<SqlStatementError>(plan.error().detail)) {
                case SqlStatementError::UnsupportedCompound:
                    selection_error = "compound";
                    break;
                case SqlStatementError::UnsupportedDelimiter:
                    selection_error = "delimiter";
                    break;
                case SqlStatementError::UnsupportedTerminator:
                    selection_error = "terminator";
                    break;
                default:
                    break;
            }
        }
        answer["selectionError"] = std::move(selection_error);
        co_return answer;
    }
    // Too many statements refuse the run as a whole; the first 16 are not run on their own.
    if (plan->statements.size() > kMaxRunStatements) co_return run_refusal("statementLimit", stamp);
    // All texts are checked before the first one runs, so an oversized third statement cannot
    // leave two already executed.
    for (const auto& s : plan->statements)
        if (s.text.size() > kMaxRunStatementBytes || s.text.find('\0') != std::string::npos)
            co_return run_refusal("statementLimit", stamp);
    if (state.failed || !state.database) co_return run_refusal("unavailable", stamp);
    // A selection without statements is a success, and the context is still the one checked above.
    if (plan->statements.empty())
        co_return json::object{{"ok", true},
                               {"status", "empty"},
                               {"stamp", stamp},
                               {"results", json::array{}},
                               {"context", context_ids_to_json(*state.context)}};

    execution::ExecutionSlot& slot = *state.slot;
    base::async::Clock& clock = slot.clock();
    std::string status = "completed";
    // Both lists sit in one object so that a single size call covers everything gathered so far.
    json::object lists{{"native", json::array{}}, {"results", json::array{}}};
    for (const auto& selected : plan->statements) {
        if (execution::stop_requested(slot)) {
            status = "stopped";
            break;
        }
        // With 100,000 bytes used, 424,288 remain of the allowance and 416,096 after the reserve.
        // The loop ends as "limited" once more than 417,792 bytes are used. Both subtractions are
        // guarded against unsigned wrap.
        const std::uint64_t used = compact_json_size(lists);
        std::uint64_t budget = used < kResponseAllowance ? kResponseAllowance - used : 0;
        budget = budget > kResponseReserve ? budget - kResponseReserve : 0;
        if (budget < kMinStatementBudget) {
            status = "limited";
            break;
        }
        auto& results = lists["results"].as_array();
        // The index is the statement's position in both lists; it stays in step because each round
        // that gets past the stop checks appends exactly one entry to each.
        const std::uint64_t index = results.size();
        const json::object range = run_range_json(selected.start, selected.end);
        if (!execution::begin_execution(slot, stamp, index, range, static_cast<std::int32_t>(version))) {
            status = "stopped";
            break;
        }
        co_await clock.sleep_for(kStatementPause);
        // Asked again after the pause, so a stop that arrived during it ends the run before this
        // statement is sent.
        if (execution::stop_requested(slot)) {
            status = "stopped";
            break;
        }
        json::object outcome = co_await run_one_statement(state, selected.text, kRunRowLimit, budget, version);
        outcome["range"] = range;
        lists["native"].as_array().push_back(json::object{{"index", index},
                                                          {"outcome", native_member(outcome, "outcome")},
                                                          {"error", native_member(outcome, "error")},
                                                          {"cleanup", native_member(outcome, "cleanup")},
                                                          {"cancellation", native_member(outcome, "cancellation")},
                                                          {"close", native_member(outcome, "close")}});
        // The cancellation reports were copied into the native entry above and are dropped here,
        // so the answer carries them once.
        outcome.erase("cancellation");
        const json::value* word = outcome.if_contains("status");
        // A missing or non-text status counts as "failed". This is a view into the outcome's own
        // string and is read after the push below, so it depends on the move taking over the
        // storage instead of copying it.
        const std::string_view said = word != nullptr && word->is_string() ? std::string_view(word->get_string()) : "failed";
        const json::value* limit = outcome.if_contains("limitReached");
        const bool row_limit = limit != nullptr && limit->is_string() &&
                               (limit->get_string() == "rows" || limit->get_string() == "fetches");
        lists["results"].as_array().push_back(std::move(outcome));
        // A row or fetch limit concerns this statement alone, so the run goes on, but the word
        // sticks: if the first statement is cut at 100 rows and the second completes, the run
        // still ends as "limited". A byte limit ends the loop further down.
        if (said == "limited" && row_limit && !state.failed) {
            status = "limited";
            continue;
        }
        if (said == "completed") {
            // A statement can complete and still leave the session failed, in which case the
            // following ones must not run.
            if (state.failed) {
                status = "failed";
                break;
            }
            if (execution::stop_requested(slot)) {
                status = "stopped";
                break;
            }
            continue;
        }
        if (said == "cancelled" || said == "stopped" || said == "limited") {
            status = std::string(said);
            break;
        }
        status = "failed";
        break;
    }

    json::value context = nullptr;
    json::value context_error = nullptr;
    // run_one_statement drops the context before an ordinary statement, so it has to be
    // established again here. This is skipped when the session is failed, lost or absent, and the
    // answer's context then stays null.
    if (!state.failed && !state.ownership_lost && !execution::stopped(slot) && state.database) {
        const sql::SqlSession& db = *state.database;
        if (!session_uncertain(db) && db.transaction_state == sql::SqlTransactionState::NeedsRollback) {
            // The controller puts the context of before the run back.
        } else if (context_is_current(state)) {
            context = context_ids_to_json(*state.context);
        } else {
            auto rebuilt = co_await rebuild_context(state);
            if (rebuilt) {
                context = context_ids_to_json(*state.context);
            } else {
                // Without a context the session cannot serve another run, so it is marked failed
                // and the old context is cleared.
                state.failed = true;
                state.context.reset();
                context_error = rebuilt.error().refresh_error
                                    ? json::value(run_error_to_json(*rebuilt.error().refresh_error))
                                    : json::value(json::object{{"code", "contextUnavailable"}});
            }
        }
    }
    // The null context left by a pending rollback also blocks the next selection, so the client is
    // not led on to a statement that would be refused.
    const bool allowed = !state.failed && !state.ownership_lost && !execution::stop_requested(slot) && !context.is_null();
    const auto& results = lists["results"].as_array();
    json::value next = nullptr;
    if (statements_settled(status, plan->statements.size(), results, allowed) && plan->next_statement)
        next = run_range_json(plan->next_statement->start, plan->next_statement->end);

    json::object answer;
    // "limited" counts as success because the statements that ran did their work; only rows or
    // later statements were left out.
    answer["ok"] = status == "completed" || status == "limited";
    answer["status"] = status;
    answer["stamp"] = stamp;
    // The results are moved out only now, as statements_settled above still reads them through a
    // reference into lists.
    answer["results"] = std::move(lists["results"]);
    answer["native"] = std::move(lists["native"]);
    answer["context"] = std::move(context);
    answer["contextError"] = std::move(context_error);
    answer["nextSelection"] = std::move(next);
    answer["rowLimit"] = kRunRowLimit;
    answer["rowLimitScope"] = "statement";
    // Must agree with kMaxFetches in paging.hpp, which is the bound that takes effect.
    answer["fetchLimit"] = 100;
    // Read last, so it describes the session after the context rebuild as well as after the
    // statements.
    answer["transactionState"] = run_transaction_word(state);
    co_return answer;
}

}  // namespace devoro::editor::session::run
