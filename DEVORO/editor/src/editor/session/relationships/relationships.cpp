// The foreign keys between two tables, looked up for the language server
// through the editor session's database session: the request and context
// checks, one catalog statement under the session's operation deadline, its
// clean-up, the decoded relationships and a native outcome that says how far
// the work reached the server. A work that ends in a state that cannot be
// trusted retires the database session.

#include "DEVORO/editor/src/editor/controller/controller.hpp"
#include "DEVORO/editor/src/editor/session/answers.hpp"
#include "DEVORO/editor/src/editor/session/context.hpp"
#include "DEVORO/editor/src/editor/session/operations.hpp"

#include "DEVORO/database/src/sql/metadata/pages.hpp"
#include "DEVORO/database/src/sql/query/query.hpp"
#include "DEVORO/database/src/sql/receipt/receipt.hpp"
#include "DEVORO/database/src/sql/relationships/relationships.hpp"

#include <boost/json/serialize.hpp>

namespace devoro::editor::session::relationships {

namespace {

using boost::json::object;
namespace rel = sql::relationships;
using sql::ErrorCategory;
using sql::SqlCleanupState;

constexpr std::size_t kMaxPublished = 1'048'576;

sql::metadata::BoundedCatalogName bounded(const controller::CatalogName& name) {
    return {name.system ? sql::metadata::NameForm::System : sql::metadata::NameForm::Sql, name.text};
}

OperationAnswer refusal(std::string_view code) { return {.body = error_answer(code)}; }

bool holds_resources(const sql::SqlSession& s) {
    return s.statement || s.cursor_close_pending || s.statement_created || s.parameter_descriptor_created ||
           s.operation;
}

}  // namespace

base::async::Awaitable<OperationAnswer> relationships(const controller::LspCatalogRequest& request,
                                                      const controller::RelationshipsTarget& target,
                                                      SqlEditorState& state) {
    if (request.trigger != 0 || request.owner.versionIndex != controller::kEditorVersionIndex)
        co_return refusal("invalidRequest");
    if (state.failed || state.ownership_lost || !state.database || state.database->retired || !state.context)
        co_return refusal("unavailable");
    auto& db = *state.database;
    const bool state_known = !db.manual_commitment || (!db.retired && !db.incomplete_exchange());
    if (state_known && db.transaction_state == sql::SqlTransactionState::NeedsRollback)
        co_return refusal("transactionNeedsRollback");
    const auto& stamp = request.stamp;
    boost::json::value snapshot = object{
        {"version", std::int64_t(request.owner.versionIndex) + 1},
        {"stamp", object{{"documentId", stamp.documentId},
                         {"documentRevision", stamp.documentRevision},
                         {"requestId", stamp.requestId},
                         {"contextId", stamp.contextId},
                         {"contextRevision", stamp.contextRevision},
                         {"cursor", object{{"line", std::int64_t(stamp.line)}, {"character", std::int64_t(stamp.character)}}}}},
        {"text", request.text},
        {"trigger", "manual"}};
    if (!write_snapshot_json(snapshot)) co_return refusal("invalidRequest");
    // The snapshot belongs to the session's context, and the session can serve it now.
    auto usable = [&state, &stamp] {
        auto view = context_view(state);
        return view && view->contextId == stamp.contextId && view->contextRevision == stamp.contextRevision;
    };
    if (!usable()) co_return refusal("contextChanged");

    const rel::RelationshipScope scope{{rel::RelationshipSide{bounded(target.schema0), bounded(target.table0)},
                                        rel::RelationshipSide{bounded(target.schema1), bounded(target.table1)}}};
    auto checked = rel::check_relationship_scope(scope);
    if (checked) checked = sql::metadata::check_metadata_session(db);
    if (!checked) {
        const auto category = checked.error().category();
        object native{{"localCategory", zezuz::error::to_string(category)}};
        const bool poisoned =
            category == ErrorCategory::Connection || category == ErrorCategory::Protocol || category == ErrorCategory::Unknown;
        if (poisoned) {
            sql::retire_session(db);
            co_return OperationAnswer{.body = object{{"ok", false}, {"code", "unavailable"}, {"native", native}}};
        }
        const std::string_view code = !usable()                               ? "contextChanged"
                                      : category == ErrorCategory::Conflict    ? "busy"
                                      : category == ErrorCategory::InvalidInput ? "invalidRequest"
                                                                                : "unavailable";
        co_return OperationAnswer{.body = object{{"ok", false}, {"code", code}, {"native", native}}};
    }

    // The catalog statement lets go of the session's environment as every
    // statement does; a clean catalog read changes nothing of it, so the
    // snapshot goes back unless a newer one took its place.
    std::shared_ptr<sql::SqlEnvironmentSnapshot> kept;
    if (db.environment && db.environment->current) {
        kept = db.environment;
        kept->current = false;
    }
    db.metadata_continuation.reset();
    auto query = rel::relationships_query(scope);
    std::vector<std::vector<sql::SqlValue>> rows;
    const sql::metadata::MetadataRowDecoder decoder =
        [&rows](const std::vector<std::vector<sql::SqlValue>>& page) -> sql::Result<std::size_t> {
        auto checked = sql::metadata::check_catalog_rows(page);
        if (!checked) return std::unexpected(std::move(checked.error()));
        rows = std::move(*checked);
        return rows.size();
    };
    sql::SqlStepReceipt receipt;
    receipt.stage = "prepare";
    const std::uint32_t correlation = db.correlation_id;
    const auto deadline = db.operation_deadline();
    bool acknowledged = false;
    auto collecting = sql::metadata::collect_metadata_page(db, query.sql, std::move(query.parameters), rel::kRowLimit,
                                                           decoder, receipt.stage, acknowledged);
    auto work = co_await std::move(collecting);
    if (!work && (work.error().display() == sql::kDeadlineExpired || db.clock->now() >= deadline)) {
        sql::retire_session(db);
        work = std::unexpected(
            sql::new_zezuz_error(ErrorCategory::Connection, "metadata work deadline expired; outcome unknown"));
    }
    if (!work) sql::record_step_error(receipt, work.error());
    sql::record_step_outcome(receipt, db, correlation, work || acknowledged);
    if (db.retired || db.incomplete_exchange()) {
        receipt.cleanup = sql::session_cleanup_states(db);
    } else {
        auto releasing = sql::query::release_statement(db);
        receipt.cleanup = co_await std::move(releasing);
    }
    const bool close_required = db.retired || db.incomplete_exchange() || holds_resources(db);
    if (work) {
        receipt.error_category.reset();
        if (close_required) {
            receipt.stage = "cleanup";
            receipt.error_category = ErrorCategory::Connection;
        }
    }

    rel::RelationshipsReport report;
    if (work) {
        auto decoded = rel::decode_relationships(scope, rows);
        if (decoded) {
            report.endpoints = decoded->endpoints;
            report.relationships = std::move(decoded->relationships);
            report.issues = std::move(decoded->issues);
            report.status = decoded->status;
        } else {
            report.issues.push_back(rel::projection_issue(std::nullopt, "invalidProjection"));
            if (!receipt.error_category) {
                receipt.error_category = ErrorCategory::Data;
                receipt.stage = "projection";
            }
        }
    }
    report.outcome = receipt.outcome;
    report.errorCategory = receipt.error_category;
    report.stage = receipt.stage;
    report.diagnostic = receipt.diagnostic;
    report.descriptorFailure = receipt.descriptor_failure;
    report.cleanup = receipt.cleanup;
    report.closeRequired = close_required;
    auto published = rel::report_to_json(report);
    if (boost::json::serialize(published).size() > kMaxPublished) {
        report.relationships.clear();
        report.status = 2;
        report.errorCategory = ErrorCategory::Unsupported;
        report.stage = "publication";
        published = rel::report_to_json(report);
    }
    if (kept && !close_required && (!db.environment || db.environment == kept)) {
        db.environment = kept;
        kept->current = true;
    }

    const auto& c = receipt.cleanup;
    const bool clean_steps = c.cursor_close != SqlCleanupState::Acknowledged && c.cursor_close != SqlCleanupState::Unknown &&
                             c.parameter_release != SqlCleanupState::Transmitted &&
                             c.parameter_release != SqlCleanupState::Unknown &&
                             c.statement_release != SqlCleanupState::Transmitted &&
                             c.statement_release != SqlCleanupState::Unknown;
    const bool exact_steps = c.cursor_close == SqlCleanupState::Transmitted &&
                             c.parameter_release == SqlCleanupState::Acknowledged &&
                             c.statement_release == SqlCleanupState::Acknowledged;
    const bool poisoned = close_required || receipt.outcome == sql::SqlRequestOutcome::Unknown || !clean_steps ||
                          (!report.errorCategory && receipt.outcome == sql::SqlRequestOutcome::ServerAcknowledged &&
                           !exact_steps);
    object native{{"outcome", sql::to_string(receipt.outcome)},
                  {"category", report.errorCategory ? boost::json::value(zezuz::error::to_string(*report.errorCategory))
                                                    : boost::json::value(nullptr)},
                  {"stage", report.stage},
                  {"cursorClose", sql::to_string(c.cursor_close)},
                  {"parameterRelease", sql::to_string(c.parameter_release)},
                  {"statementRelease", sql::to_string(c.statement_release)},
                  {"closeRequired", close_required}};
    if (poisoned) {
        sql::retire_session(db);
        co_return OperationAnswer{.body = object{{"ok", false}, {"code", "unavailable"}, {"native", native}}};
    }
    if (!usable()) co_return OperationAnswer{.body = object{{"ok", false}, {"code", "contextChanged"}, {"native", native}}};
    co_return OperationAnswer{
        .body = object{{"ok", true}, {"native", std::move(native)}, {"relationships", std::move(published)}},
        .typed = true};
}

}  // namespace devoro::editor::session::relationships
