#pragma once
// The SQL formatter's entry point: LSP formatting and range formatting. It only
// rewrites the whitespace between neighbouring tokens; token text, keyword case
// and comments stay as written and no line break is removed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "DEVORO/src/formatting/context.hpp"
#include "DEVORO/src/formatting/plan/plan.hpp"
#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::formatting {

inline constexpr std::uint32_t kMinTabSize = 1;
inline constexpr std::uint32_t kMaxTabSize = 16;

// The form of a formatting's edits: each gap the formatter rewrites as an
// edit of its own, or, for an editor that applies every edit and sends each
// back as a content change, one edit per changed statement (from its first
// change to its last), and one from the first change to the last when more
// than kMaxJoinedEdits statements change.
enum class EditShape : std::uint8_t { Minimal, Joined };
inline constexpr std::size_t kMaxJoinedEdits = 64;

// The edits that format the document (or, with a range, the statements wholly
// inside it). An empty list means nothing to change. A document of more
// tokens than one tokenized range holds is formatted statement by statement,
// cut where its statement boundaries (the document's kept ones when given)
// say.
std::expected<std::vector<TextEdit>, FormatFailure> format_document(
    std::string_view text, std::optional<TextRange> range, std::uint32_t tab_size, bool insert_spaces,
    const tokenizer::DocumentStatements* statements = nullptr, EditShape shape = EditShape::Minimal);

// The context of a whole-document request over `text` (which must outlive it):
// segments, segment tree, parenthesis matches, previous significant tokens,
// position table and line ending.
std::expected<FormattingContext, FormatFailure> build_context(std::string_view text, WorkCounter& counter);
// Completes a context whose text, range and document are set.
Status complete_context(FormattingContext& ctx, WorkCounter& counter);

// "\r\n", "\r" or "\n": decided by the first line break of the text ("\n" without one).
std::string_view document_line_ending(std::string_view text);

}  // namespace devoro::formatting
