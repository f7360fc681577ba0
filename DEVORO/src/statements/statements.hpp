#pragma once
// Statements of an SQL script: splitting at semicolons, the statements at an
// editor cursor or in a selection, and the selection resolution they start from.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/token.hpp"

namespace devoro {

// One statement or terminator directive of a script; byte offsets into the script.
struct SqlStatementSpan {
    std::uint64_t start = 0;           // just after the previous terminator or directive
    std::uint64_t end = 0;             // the terminator's offset (or the end of text/directive)
    std::uint64_t terminator_end = 0;  // just after the terminator (== end without one)
    bool has_content = false;          // holds a token that is not a comment
    friend constexpr bool operator==(const SqlStatementSpan&, const SqlStatementSpan&) = default;
};

// One statement to run: its text from the first to the last non-whitespace
// character (terminator excluded) and the document positions of those ends.
struct SelectedStatement {
    std::string text;
    TextPosition start;
    TextPosition end;
    friend bool operator==(const SelectedStatement&, const SelectedStatement&) = default;
};

struct StatementSelection {
    std::vector<SelectedStatement> statements;  // none or one for a cursor, at most 32 for a selection
    std::optional<TextRange> next_statement;    // where the cursor moves after the run
};

}  // namespace devoro

namespace devoro::statements {

using devoro::SqlStatementError;
using devoro::SqlStatementSpan;

inline constexpr std::uint64_t kMaxDocumentBytes = 262144;
inline constexpr std::uint64_t kMaxStatementBytes = 65536;
inline constexpr std::size_t kMaxSelectedStatements = 32;

// The spans of a script in order; `complete` is false when the scan stopped early.
struct SpanList {
    std::vector<SqlStatementSpan> spans;
    bool complete = false;
};

// Byte offsets of an editor cursor and selection; without a selection all three
// are the cursor.
struct ResolvedSelection {
    std::uint64_t cursor = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend constexpr bool operator==(const ResolvedSelection&, const ResolvedSelection&) = default;
};

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend constexpr bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Checks the document bound, converts the cursor and the optional selection and
// requires the cursor to be at one end of a non-reversed selection.
std::expected<ResolvedSelection, SqlStatementError> resolve_selection(std::string_view document,
                                                                      std::uint32_t cursor_line,
                                                                      std::uint32_t cursor_character,
                                                                      std::optional<TextRange> selection);

// Splits a piece whose terminator is the semicolon and appends its spans (offsets
// plus `base`). On failure nothing is appended.
std::expected<void, SqlStatementError> split_semicolon_statements(SpanList& list, std::string_view piece,
                                                                  std::uint64_t base);

// One statement's tokens: false without content, true with content, or
// UnsupportedCompound for compound statements and routine definitions.
std::expected<bool, SqlStatementError> classify_statement(std::span<const SqlToken> tokens, std::string_view text);

// The spans with content, in order.
std::vector<const SqlStatementSpan*> content_spans(const SpanList& list);

// The statements to run for an editor cursor (the one under it) or selection
// (every statement in it, at most 32), and the range of the statement after them.
std::expected<StatementSelection, SqlStatementError> split_statements(std::string_view document,
                                                                      std::uint32_t cursor_line,
                                                                      std::uint32_t cursor_character,
                                                                      std::optional<TextRange> selection);

// The span's text from `start` to `end` without leading and trailing White_Space
// (an empty range at `start` when the span is blank).
ByteRange trimmed_span_range(const SqlStatementSpan& span, std::string_view text);

// The range of the first statement with content after the span that ends at or
// after `offset`, or the empty range after that span's terminator.
std::expected<TextRange, SqlStatementError> next_statement_range(std::string_view text,
                                                                 std::span<const SqlStatementSpan> spans,
                                                                 std::uint64_t offset);

// The range of the statement after a selected statement (span offsets relative to
// `base`, the selection start), over the spans of the whole document; none on failure.
std::optional<TextRange> range_after_statement(const SqlStatementSpan& span, std::string_view selection_text,
                                               std::uint64_t base, std::string_view document,
                                               std::span<const SqlStatementSpan> document_spans);

}  // namespace devoro::statements
