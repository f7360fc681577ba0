#pragma once
// The editor's completion reply read back into a completion result, so that a
// result the editor session computed for the language server reaches the
// CompletionList through the same checks as one computed here.

#include <optional>

#include <boost/json/object.hpp>

#include "DEVORO/src/completion/completion.hpp"

namespace devoro::lsp::convert {

// Reads {version, status "ok", stamp, context, incomplete, issues, candidates};
// none for any other shape or an unknown word.
std::optional<completion::CompletionResult> completion_result_from_reply(const boost::json::object& reply);

}  // namespace devoro::lsp::convert
