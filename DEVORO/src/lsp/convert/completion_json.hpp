#pragma once
// A completion result on its way to a client: every rule of the editor protocol
// checked over the whole result (a result that breaks one is refused whole,
// never trimmed), then written as the editor's completion reply text or as the
// language server's CompletionList. Both paths accept and refuse exactly the
// same results.

#include <cstddef>
#include <expected>
#include <string>

#include <boost/json/object.hpp>

#include "DEVORO/src/completion/completion.hpp"
#include "DEVORO/src/lsp/answer_failure.hpp"

namespace devoro::editor {

inline constexpr std::size_t kCompletionJsonLimit = 1'048'576;

// The LSP CompletionItem of one candidate: label, kind (schema 9, table 7,
// column 5, keyword 14, operator 24), filterText, sortText, insertTextFormat 1,
// textEdit {range, newText}, and detail only when the candidate has one.
boost::json::object completion_item_to_json(const completion::CompletionCandidate& candidate);

// The text of the editor completion reply of a result that passed the
// protocol's checks (keys in the order version, status, stamp, context,
// incomplete, issues, candidates): ResponseLimit once it would pass
// 1,048,576 bytes, Internal for a text the JSON writer cannot write.
std::expected<std::string, lsp::AnswerFailure> write_completion_response(const completion::CompletionResult& result);

}  // namespace devoro::editor

namespace devoro::lsp::convert {

// The editor completion reply (keys in the order version, status, stamp,
// context, incomplete, issues, candidates). Internal for a result that breaks a
// rule or cannot be written; ResponseLimit past 1,048,576 bytes.
std::expected<std::string, AnswerFailure> completion_result_to_json(const completion::CompletionResult& result);

// {"isIncomplete", "items"} after the same checks; ResponseLimit when the list
// written as text passes 1,048,576 bytes.
std::expected<boost::json::object, AnswerFailure> completion_list_to_json(const completion::CompletionResult& result);

}  // namespace devoro::lsp::convert
