#pragma once
// The controller task of an editor session: it alone owns the database
// session, takes the one pending editor request or language-server catalog
// request at a time, carries it out and answers it, shuts the session down
// after its idle period, and at the end closes the database session and
// returns the final report. The owner watcher publishes how it ended.

#include "DEVORO/editor/src/editor/editor_session.hpp"

#include "DEVORO/database/src/sql/exchange/close.hpp"

#include "base/async/task.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace devoro::editor::controller {

base::async::Awaitable<SqlEditorCleanupReport> run_controller(SqlEditorState state, base::async::Duration idle,
                                                              SqlEditorRoute route,
                                                              std::shared_ptr<SqlEditorShared> shared,
                                                              std::shared_ptr<OutputSender> output);

// Waits for the controller task and publishes its report, or the
// ownership-lost report when it ended without one.
base::async::Awaitable<void> watch_owner(base::async::JoinHandle<SqlEditorCleanupReport> controller,
                                         std::shared_ptr<SqlEditorShared> shared,
                                         base::async::WatchSender<std::optional<SqlEditorOutcome>> outcome,
                                         std::shared_ptr<SqlEditorReportView::Cache> cache);

// The context a language-server document is authorized against, or why the
// session offers none. Called under the shared lock.
std::expected<OwnerContext, OwnerFailure> owner_context(const SqlEditorGuarded& guarded, std::string_view owner_id);
// owner_context for the language server's admissions: while the controller
// serves a catalog request (whose work may leave the environment marked not
// current), the context it holds still authorizes when it is the published
// one for this owner. Called under the shared lock.
std::expected<OwnerContext, OwnerFailure> bridge_owner_context(const SqlEditorGuarded& guarded,
                                                               std::string_view owner_id);

// Leaves a catalog request for the controller and wakes it, or refuses it
// without changing anything: out of bounds (the document text, URI, cursor
// and stamp texts; for relationships the trigger, owner and the four names)
// invalidRequest; no output queue unavailable; the session's owner context
// refused (bridge_owner_context) with its kind; a hover while the controller
// serves a catalog request or anything waits for it, or relationships beside
// a waiting editor request, completion or another kind of catalog request,
// busy; another context than the session's contextChanged. The request takes
// the place of a waiting catalog request (answered superseded) and of a
// waiting editor request (answered "superseded" on the output queue).
// `object_hover` asks a hover for the object or schema named under the
// cursor instead of a column; `target` names the two tables of a
// relationships request.
std::expected<base::async::OneshotReceiver<CatalogAnswer>, LspBridgeStatus> submit_lsp_request(
    SqlEditorShared& shared, LspCatalogRequest request, LspRequestKind kind, bool object_hover = false,
    std::optional<RelationshipsTarget> target = std::nullopt);

enum class WorkWait : std::uint8_t { woken, idle_elapsed };
// The controller's wait when it found nothing to do: the wake-up (armed
// before it looked) or the end of the idle period, whichever comes first.
base::async::Awaitable<WorkWait> wait_for_work(base::async::Clock& clock, base::async::Duration idle,
                                               base::async::NotifyWaiter wake);

// Whether a close report shows everything the session held released and
// no unit of work left behind.
bool cleanup_verified(const sql::SqlCloseReport& report);

}  // namespace devoro::editor::controller

namespace devoro::editor::session {
// What the controller publishes for the language server: the context view of
// the state, or the owner failure its refusal stands for (2 when the
// transaction needs a rollback, 4 when no context can be served).
PublishedContext published_context(const SqlEditorState& state);
}  // namespace devoro::editor::session

namespace devoro::editor {
// Whether the language server still waits for `request` and nothing newer
// took the session since the controller took it: the reply channel open, and
// under the shared lock input not closed, not closing, no statement work, no
// pending editor or language-server request, no completion requested, and
// the request's generation still the session's.
bool request_still_current(SqlEditorShared& shared, const controller::PendingLspRequest& request);

// The completion snapshot checks, as the refusal word of a failing one.
std::expected<SnapshotDto, LspStatus> read_completion_snapshot(std::string_view text);
// The completion snapshot checks on a snapshot given as a JSON value: within
// the value budget, an object that reads as a snapshot, and the checks of
// read_completion_snapshot after its reading step.
std::expected<SnapshotDto, LspStatus> write_snapshot_json(const boost::json::value& value);
}  // namespace devoro::editor
