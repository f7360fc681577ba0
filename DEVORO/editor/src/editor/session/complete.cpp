// The editor's completion against one checked snapshot: the session and
// context checks, the local analysis of the statement at the cursor, the
// catalog lookups it declared through the database session, and the
// candidates of both written as the completion response. A failed lookup is
// never turned into a partial completion.

#include "DEVORO/editor/src/editor/session/context.hpp"
#include "DEVORO/editor/src/editor/session/lookup_records.hpp"
#include "DEVORO/editor/src/editor/session/mode.hpp"
#include "DEVORO/editor/src/editor/session/operations.hpp"
#include "DEVORO/editor/src/editor/session/refusals.hpp"

#include "DEVORO/src/analysis/analysis.hpp"
#include "DEVORO/src/lsp/convert/completion_json.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <boost/json/parse.hpp>

namespace devoro::editor {

namespace session {

// Appends one object per lookup record to `target`. A record without a host page gets the short
// form, index and local category, with Unknown in place of an absent category; the others report
// their outcome, cleanup and stage, where an absent category is null instead.
void lookup_records_to_json(const std::vector<zezuz_provider::CatalogLookupRecord>& records,
                            boost::json::array& target) {
    for (const auto& r : records) {
        if (!r.host_page) {
            target.push_back(boost::json::object{
                {"index", r.need_index},
                {"localCategory", zezuz::error::to_string(r.error_category.value_or(zezuz::ErrorCategory::Unknown))}});
            continue;
        }
        target.push_back(boost::json::object{
            {"index", r.need_index},
            {"outcome", sql::to_string(r.outcome)},
            {"category", r.error_category ? boost::json::value(zezuz::error::to_string(*r.error_category))
                                          : boost::json::value(nullptr)},
            {"cursorClose", sql::to_string(r.cleanup.cursor_close)},
            {"parameterRelease", sql::to_string(r.cleanup.parameter_release)},
            {"statementRelease", sql::to_string(r.cleanup.statement_release)},
            {"closeRequired", r.close_required},
            {"stage", r.stage},
            {"projectionFailed", r.projection_failed}});
    }
}

namespace {

// Folds the input check's and the analysis's errors into the wire statuses. The three limits on
// the statement itself share analysisLimit, while the limit on the whole document is requestLimit;
// an error without a case here falls to invalidRequest.
LspStatus status_of(devoro::SqlTextError error) {
    switch (error) {
        case devoro::SqlTextError::DocumentLimit: return LspStatus::requestLimit;
        case devoro::SqlTextError::StatementLimit:
        case devoro::SqlTextError::TokenLimit:
        case devoro::SqlTextError::NestingLimit: return LspStatus::analysisLimit;
        case devoro::SqlTextError::InvalidPosition: return LspStatus::invalidPosition;
        default: return LspStatus::invalidRequest;
    }
}

}  // namespace

// Runs the completion in a fixed order: session checks, attachment, analysis, lookups, candidates,
// JSON. `state` is held by reference across the co_await, as are `db` and `context` inside it, so
// the caller must keep the state alive and leave its database and context in place until the
// coroutine ends.
base::async::Awaitable<OperationAnswer> complete(SnapshotDto snapshot, SqlEditorState& state,
                                                tokenizer::SharedDocumentStatements statements) {
    // Zero-based index of the protocol version: version 1 gives 0. The version must be at least 1,
    // since 0 would wrap round to 255.
    const auto index = static_cast<std::uint8_t>(snapshot.version - 1);
    // Copied because the snapshot is moved into attach_context below, while every answer made by
    // `refuse` still needs the stamp.
    const StampDto stamp = snapshot.stamp;
    auto refuse = [&](LspStatus status, boost::json::value native = nullptr) {
        return OperationAnswer{.body = completion_answer(stamp, status, std::move(native), index)};
    };
    if (state.ownership_lost || !state.database || state.database->retired) co_return refuse(LspStatus::unavailable);
    auto& db = *state.database;
    // With manual commitment the recorded transaction state counts only when no exchange was left
    // unfinished; otherwise it may be out of date and must not be reported as needing a rollback.
    const bool state_known = !db.manual_commitment || (!db.retired && !db.incomplete_exchange());
    if (state_known && db.transaction_state == sql::SqlTransactionState::NeedsRollback)
        co_return OperationAnswer{.body = boost::json::object{{"ok", false},
                                                              {"code", "transactionNeedsRollback"},
                                                              {"transaction", mode_to_json(state.manual_mode, &db)}}};
    if (!state.context) co_return refuse(LspStatus::unavailable);
    const auto& context = *state.context;
    auto attached = attach_context(std::move(snapshot), context, std::move(statements));
    // A refusal with an input error came from the analysis input check and keeps its own status;
    // one without it means another context or a stale environment.
    if (!attached)
        co_return refuse(attached.error().input ? status_of(*attached.error().input) : LspStatus::contextChanged);
    const analysis::SqlAnalysisRequest& request = *attached;
    auto analysed = analysis::analyze_statement(request, index, nullptr, false);
    if (!analysed) co_return refuse(status_of(analysed.error()));

    auto provider = zezuz_provider::bind_catalog_provider(
        db, zezuz_provider::EditorContext{context.contextId, context.contextRevision, std::nullopt, context.environment});
    if (!provider) co_return refuse(LspStatus::contextChanged);
    auto running = zezuz_provider::run_catalog_lookups(*provider, *analysed);
    auto lookups = co_await std::move(running);
    if (!lookups) co_return refuse(LspStatus::internal);
    if (lookups->not_run) co_return refuse(LspStatus::unavailable);
    boost::json::array native;
    // Converted before the checks that follow, so that each refusal from here on can carry the
    // lookup records as evidence.
    lookup_records_to_json(lookups->records, native);
    // Must come before the retired check below, which then refuses the answer even when the
    // records themselves look good.
    if (lookups->stopped) sql::retire_session(db);
    // The environment is tested again because it may have stopped being current while the
    // coroutine was suspended in the lookups.
    if (!lookups->established || !context.environment->current.load())
        co_return refuse(LspStatus::contextChanged, native);
    if (db.retired) co_return refuse(LspStatus::unavailable, native);
    // One bad record refuses the whole answer, since candidates from the remaining lookups would
    // look like a complete list.
    for (const auto& r : lookups->records)
        if (!r.host_page || r.error_category || r.projection_failed) co_return refuse(LspStatus::unavailable, native);

    auto result = completion::complete_sql_candidates(*analysed, lookups->lookups);
    if (!result) co_return refuse(LspStatus::internal, native);
    // The result is written as text first, where a size limit can refuse it, and that text is
    // parsed back to be embedded as JSON rather than as a string.
    auto text = lsp::convert::completion_result_to_json(*result);
    if (!text)
        co_return refuse(text.error() == lsp::AnswerFailure::ResponseLimit ? LspStatus::responseLimit
                                                                           : LspStatus::internal,
                         native);
    // `result` can be moved out here because its JSON was already made; the answer carries both
    // the JSON body and the typed completion.
    co_return OperationAnswer{.body = boost::json::object{{"ok", true},
                                                          {"completion", boost::json::parse(*text)},
                                                          {"native", std::move(native)},
                                                          {"transaction", mode_to_json(state.manual_mode, &db)}},
                              .typed = true,
                              .completion = std::move(*result)};
}

}  // namespace session

}  // namespace devoro::editor
