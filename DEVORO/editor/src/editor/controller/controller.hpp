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

// Whether a close report shows everything the session held released and
// no unit of work left behind.
bool cleanup_verified(const sql::SqlCloseReport& report);

// The completion snapshot checks, as the refusal word of a failing one.
std::expected<SnapshotDto, LspStatus> read_completion_snapshot(std::string_view text);
// The same checks on a snapshot given as a JSON value.
std::expected<SnapshotDto, LspStatus> read_snapshot_json(const boost::json::value& value);

}  // namespace devoro::editor::controller
