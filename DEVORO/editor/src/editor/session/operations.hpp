#pragma once
// The session operations the controller carries out for the editor's
// `complete`, `run`, `commit` and `rollback` and for the language server's
// hover and relationships requests. Each answers a JSON body and reports its
// failures inside it; none fails itself.

#include "DEVORO/editor/src/editor/controller/catalog.hpp"
#include "DEVORO/editor/src/editor/controller/state.hpp"

#include "DEVORO/src/completion/completion.hpp"

#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>

namespace devoro::editor {

// A body and, when the operation succeeded, the typed result the language
// server's bridge passes on.
struct OperationAnswer {
    boost::json::object body;
    bool typed = false;
    // For a hover: the hover found no target (a success without content).
    bool no_target = false;
    // For a completion: its result.
    std::optional<completion::CompletionResult> completion;
    // For a hover: its target.
    std::optional<controller::HoverTarget> hover;
};

namespace session {
// The completion of a snapshot that passed the snapshot checks: local
// analysis, the catalog lookups it declared through the database session,
// and the candidates of both.
base::async::Awaitable<OperationAnswer> complete(SnapshotDto snapshot, SqlEditorState& state,
                                                tokenizer::SharedDocumentStatements statements = {});
// COMMIT (false) or ROLLBACK (true) of a manual-mode session.
base::async::Awaitable<boost::json::object> end_transaction(SqlEditorState& state, bool rollback);
}  // namespace session

namespace session::run {
// The run of a `run` request's snapshot text.
base::async::Awaitable<boost::json::object> run_statement(std::string snapshot_text, SqlEditorState& state);
}  // namespace session::run

namespace session::hover {
// `still_current` tells whether the language server still waits and nothing
// newer waits on the session (asked before a second lookup).
base::async::Awaitable<OperationAnswer> hover(const controller::LspCatalogRequest& request, SqlEditorState& state,
                                              bool object_hover, std::function<bool()> still_current);
}  // namespace session::hover

namespace session::relationships {
base::async::Awaitable<OperationAnswer> relationships(const controller::LspCatalogRequest& request,
                                                      const controller::RelationshipsTarget& target,
                                                      SqlEditorState& state);
}  // namespace session::relationships

}  // namespace devoro::editor
