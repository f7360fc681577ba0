#pragma once
// The language server's way into an editor session: the session as the SQL
// owner of the documents authorized against it. Its ticket is the session's
// current SQL context; completion and the hover of a catalog name are handed
// to the session's controller as catalog requests and answered when the
// controller has served them (a hover asks for a column first, then for an
// object or schema); keyword hovers and signature help are answered from the
// documentation found at admission, since they need no SQL context.

#include <memory>

#include "base/async/core.hpp"

#include "DEVORO/editor/src/editor/editor_session.hpp"
#include "DEVORO/src/lsp/owner/owner.hpp"

namespace devoro::editor::completion_bridge {

// The session as an owner; `executor` runs the waits for the controller's answers.
// The connection that authorizes documents keeps the returned owner for the
// session's life: the document owner table holds it only weakly, so once it is
// released every lookup finds the owner gone.
std::shared_ptr<lsp::LspOwner> make_lsp_owner(std::shared_ptr<SqlEditorShared> shared, base::async::Executor executor);

}  // namespace devoro::editor::completion_bridge
