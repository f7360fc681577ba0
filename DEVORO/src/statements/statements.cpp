/*
 * Turns an editor cursor or selection into the exact statements to run and the place where the
 * cursor goes next. split_statements drives the work: it resolves positions to byte offsets, has
 * script::split_script cut the text into spans, picks spans, and converts their trimmed ranges
 * back to positions. For a selection, span offsets count from the selection start, so `base` must
 * be added before they are used on the document. Text and tokenizer errors are mapped to
 * SqlStatementError on the way out.
 */
#include "DEVORO/src/statements/statements.hpp"

#include "DEVORO/src/statements/script/script.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::statements {
namespace {

using tokenizer::is_keyword;

bool is_any_keyword(const SqlToken& token, std::string_view text, std::initializer_list<std::string_view> words) {
    for (auto word : words) {
        if (is_keyword(token, text, word)) return true;
    }
    return false;
}

std::expected<std::uint64_t, SqlStatementError> to_offset(std::string_view document, TextPosition position) {
    auto offset = text::position_to_offset(document, position);
    if (!offset) return std::unexpected(to_statement_error(offset.error()));
    return *offset;
}

std::expected<TextRange, SqlStatementError> to_range(std::string_view document, std::uint64_t start,
                                                     std::uint64_t end) {
    auto first = text::offset_to_position(document, start);
    if (!first) return std::unexpected(to_statement_error(first.error()));
    auto second = text::offset_to_position(document, end);
    if (!second) return std::unexpected(to_statement_error(second.error()));
    return TextRange{*first, *second};
}

// Offset just past the last non-whitespace character of text[start, end), or
// `start` when there is none.
std::uint64_t trimmed_end(std::string_view text, std::uint64_t start, std::uint64_t end) {
    // `last` moves only on a non-white character, so inner blanks stay and the tail drops: for "a
    // b  " with start 0 and end 5 it goes 0, 1, 3.
    std::uint64_t last = start;
    std::size_t offset = static_cast<std::size_t>(start);
    while (offset < end) {
        // ASCII, most of any statement, without decoding: only 0x09-0x0D and the space are white.
        const auto byte = static_cast<unsigned char>(text[offset]);
        if (byte < 0x80) {
            ++offset;
            if (byte != 0x20 && (byte < 0x09 || byte > 0x0D)) last = offset;
            continue;
        }
        const auto ch = tokenizer::decode_utf8(text, offset);
        offset += ch.length;
        if (!tokenizer::is_white_space(ch.value)) last = offset;
    }
    return last;
}

// Strict on both sides, because an offset at a token's first byte or just past its last does not
// cut it: for a token at 3 to 8, only 4 to 7 are inside.
bool contains_offset(const SqlToken& token, std::uint64_t offset) { return token.start < offset && offset < token.end; }

// Scans the document up to the selection start and returns the terminator in force
// there and whether a statement is pending (begun and not terminated).
struct TerminatorState {
    char32_t terminator = U';';
    bool pending = false;
};

std::expected<TerminatorState, SqlStatementError> terminator_before(std::string_view document,
                                                                    std::uint64_t selection_start) {
    TerminatorState state;
    std::uint64_t position = 0;
    for (;;) {
        // The current terminator goes into each call, because a directive read earlier changes it
        // for the tokens that follow.
        auto scanned = tokenizer::next_token(document, position, false, state.terminator);
        if (!scanned) return std::unexpected(to_statement_error(scanned.error()));
        // A token ending exactly at the selection start still counts. With "A;" and a selection at
        // 2 the semicolon clears `pending`; at 1 only A has been seen and the statement is still
        // pending.
        if (!*scanned || (*scanned)->end > selection_start) return state;
        const SqlToken& token = **scanned;
        auto directive = script::parse_terminator_directive(document, token, {});
        if (!directive) return std::unexpected(directive.error());
        if (*directive) {
            // A directive may not interrupt a statement that has begun; it is accepted only after
            // a terminator, another directive, or nothing but comments.
            if (state.pending) return std::unexpected(SqlStatementError::UnsupportedTerminator);
            state.terminator = **directive;
            state.pending = false;
        } else if (token.is_character(state.terminator)) {
            state.pending = false;
        } else if (!token.is_comment()) {
            // Any other token opens a statement, including a semicolon while another terminator is
            // in force. Comments leave the state unchanged.
            state.pending = true;
        }
    }
}

}  // namespace

std::expected<ResolvedSelection, SqlStatementError> resolve_selection(std::string_view document,
                                                                      std::uint32_t cursor_line,
                                                                      std::uint32_t cursor_character,
                                                                      std::optional<TextRange> selection) {
    if (document.size() > kMaxDocumentBytes) return std::unexpected(SqlStatementError::DocumentLimit);
    auto cursor = to_offset(document, {cursor_line, cursor_character});
    if (!cursor) return std::unexpected(cursor.error());
    if (!selection) return ResolvedSelection{*cursor, *cursor, *cursor};
    auto start = to_offset(document, selection->start);
    if (!start) return std::unexpected(start.error());
    auto end = to_offset(document, selection->end);
    if (!end) return std::unexpected(end.error());
    // For a selection from 4 to 9, a cursor at 4 or 9 passes and one at 6 gives InvalidSelection.
    // An empty selection at the cursor is accepted.
    if (*end < *start || (*cursor != *start && *cursor != *end)) {
        return std::unexpected(SqlStatementError::InvalidSelection);
    }
    return ResolvedSelection{*cursor, *start, *end};
}

std::expected<bool, SqlStatementError> classify_statement(std::span<const SqlToken> tokens, std::string_view text) {
    const auto significant = tokenizer::significant_tokens(tokens);
    if (significant.empty()) return false;

    // A colon as second token marks a label, so in `L1: WHILE ...` the third token is the leading
    // one. Refusing a label with nothing behind it also keeps significant[2] in bounds.
    const bool labelled = significant.size() >= 2 && significant[1]->is_character(U':');
    if (labelled && significant.size() < 3) return std::unexpected(SqlStatementError::UnsupportedCompound);
    const SqlToken& leading = labelled ? *significant[2] : *significant[0];

    // DECLARE GLOBAL TEMPORARY TABLE is the one DECLARE that passes, and only without a label. A
    // BEGIN in the same statement is still refused.
    const bool temporary_table = !labelled && significant.size() >= 4 && is_keyword(*significant[0], text, "DECLARE") &&
                                 is_keyword(*significant[1], text, "GLOBAL") &&
                                 is_keyword(*significant[2], text, "TEMPORARY") &&
                                 is_keyword(*significant[3], text, "TABLE");

    bool routine_word = false;
    // BEGIN and DECLARE are refused at any position. The routine words are only remembered,
    // because they matter together with the leading keyword: `DROP PROCEDURE P` passes, `CREATE
    // PROCEDURE P` does not.
    for (const SqlToken* token : significant) {
        if (is_keyword(*token, text, "BEGIN")) return std::unexpected(SqlStatementError::UnsupportedCompound);
        if (!temporary_table && is_keyword(*token, text, "DECLARE")) {
            return std::unexpected(SqlStatementError::UnsupportedCompound);
        }
        routine_word = routine_word || is_any_keyword(*token, text, {"PROCEDURE", "FUNCTION", "TRIGGER"});
    }
    // Tested on the leading token only, since words such as FOR also occur inside plain
    // statements, as in `SELECT A FROM T FOR UPDATE`.
    if (is_any_keyword(leading, text, {"IF", "ELSE", "ELSEIF", "LOOP", "WHILE", "REPEAT", "FOR", "RETURN", "DO"})) {
        return std::unexpected(SqlStatementError::UnsupportedCompound);
    }
    // Routine and trigger definitions need a custom terminator.
    if (routine_word && is_any_keyword(leading, text, {"CREATE", "ALTER"})) {
        return std::unexpected(SqlStatementError::UnsupportedCompound);
    }
    return true;
}

std::expected<void, SqlStatementError> split_semicolon_statements(SpanList& list, std::string_view piece,
                                                                  std::uint64_t base) {
    auto tokenized = tokenizer::tokenize_bounded(piece);
    if (!tokenized) return std::unexpected(to_statement_error(tokenized.error()));
    const std::vector<SqlToken>& tokens = *tokenized;

    // Collected here with offsets relative to `piece` and added to `list` only at the end, so an
    // early error return leaves the caller's list as it was.
    std::vector<SqlStatementSpan> spans;
    std::uint64_t statement_start = 0;
    std::size_t first = 0;
    std::size_t parentheses = 0;
    std::size_t cases = 0;
    const std::span<const SqlToken> all(tokens);

    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const SqlToken& token = tokens[i];
        // This has to come before the comment skip below, because an unclosed block comment is
        // itself a comment token and would otherwise be passed over.
        if (!token.closed) {
            if (token.is(SqlTokenKind::DelimitedIdentifier))
                return std::unexpected(SqlStatementError::UnclosedIdentifier);
            if (token.is(SqlTokenKind::StringLiteral)) return std::unexpected(SqlStatementError::UnclosedString);
            if (token.text(piece).starts_with("/*")) return std::unexpected(SqlStatementError::UnclosedComment);
        }
        if (token.is_comment()) continue;
        if (is_keyword(token, piece, "CASE")) {
            if (++cases > tokenizer::kMaxNesting) return std::unexpected(SqlStatementError::NestingLimit);
        } else if (is_keyword(token, piece, "END")) {
            // An END that closes no CASE belongs to a compound statement.
            if (cases == 0) return std::unexpected(SqlStatementError::UnsupportedCompound);
            --cases;
        } else if (token.is_character(U';')) {
            // A semicolon ends a statement only at depth zero. In `SELECT (1; 2)` it is met with
            // `parentheses` at 1, and the whole piece fails.
            if (parentheses > 0 || cases > 0) return std::unexpected(SqlStatementError::UnsupportedDelimiter);
            auto has_content = classify_statement(all.subspan(first, i - first), piece);
            if (!has_content) return std::unexpected(has_content.error());
            // For "A;B" this stores {0, 1, 2}: the semicolon lies outside the statement but before
            // terminator_end. The next statement then starts at byte 2 and token 2.
            spans.push_back({statement_start, token.start, token.end, *has_content});
            statement_start = token.end;
            first = i + 1;
        } else if (token.is_character(U')')) {
            if (parentheses == 0) return std::unexpected(SqlStatementError::UnmatchedParenthesis);
            --parentheses;
        } else if (token.is_character(U'(')) {
            ++parentheses;
        }
    }
    if (parentheses > 0) return std::unexpected(SqlStatementError::UnclosedParenthesis);
    if (cases > 0) return std::unexpected(SqlStatementError::UnclosedCase);
    // The rest after the last semicolon becomes a span even when it is empty: "A;" yields {0, 1,
    // 2} with content and {2, 2, 2} without. split_statements has a case for such a blank tail.
    auto has_content = classify_statement(all.subspan(first), piece);
    if (!has_content) return std::unexpected(has_content.error());
    spans.push_back({statement_start, piece.size(), piece.size(), *has_content});

    for (auto& span : spans) {
        list.spans.push_back({span.start + base, span.end + base, span.terminator_end + base, span.has_content});
    }
    return {};
}

std::vector<const SqlStatementSpan*> content_spans(const SpanList& list) {
    // The pointers refer into `list.spans`, so they hold only while that vector lives and is not
    // resized.
    std::vector<const SqlStatementSpan*> result;
    for (const auto& span : list.spans) {
        if (span.has_content) result.push_back(&span);
    }
    return result;
}

ByteRange trimmed_span_range(const SqlStatementSpan& span, std::string_view text) {
    // Clamping gives start <= end <= text.size() whatever the span holds. For "A; B ;" and the
    // span {2, 5, 6}, the start moves to 3 and trimmed_end returns 4, leaving just B.
    const std::uint64_t end = std::min<std::uint64_t>(span.end, text.size());
    const std::uint64_t span_start = std::min(span.start, end);
    std::uint64_t start = span_start;
    while (start < end) {
        const auto ch = tokenizer::decode_utf8(text, static_cast<std::size_t>(start));
        if (!tokenizer::is_white_space(ch.value)) break;
        start += ch.length;
    }
    if (start >= end) return {span_start, span_start};
    return {start, trimmed_end(text, start, end)};
}

std::expected<TextRange, SqlStatementError> next_statement_range(std::string_view text,
                                                                 std::span<const SqlStatementSpan> spans,
                                                                 std::uint64_t offset) {
    // Spans are in order, so the first whose end reaches `offset` is the current one. In "A;B"
    // offset 1 finds the first span and the result is 2 to 3; offset 3 finds the last and gives
    // the empty range at 3.
    std::size_t found = 0;
    while (found < spans.size() && spans[found].end < offset) ++found;
    if (found == spans.size()) return std::unexpected(SqlStatementError::InvalidPosition);
    for (std::size_t i = found + 1; i < spans.size(); ++i) {
        if (!spans[i].has_content) continue;
        const auto range = trimmed_span_range(spans[i], text);
        return to_range(text, range.start, range.end);
    }
    const std::uint64_t after = spans[found].terminator_end;
    return to_range(text, after, after);
}

std::optional<TextRange> range_after_statement(const SqlStatementSpan& span, std::string_view selection_text,
                                               std::uint64_t base, std::string_view document,
                                               std::span<const SqlStatementSpan> document_spans) {
    const std::uint64_t end = std::min<std::uint64_t>(span.end, selection_text.size());
    // Adding `base` gives a document offset, and trailing blanks are left out so that it marks the
    // end of the statement's own text: with base 10 and "A ;" it is 11, not 12.
    const std::uint64_t offset = base + trimmed_end(selection_text, std::min(span.start, end), end);
    auto range = next_statement_range(document, document_spans, offset);
    if (!range) return std::nullopt;
    return *range;
}

std::expected<StatementSelection, SqlStatementError> split_statements(std::string_view document,
                                                                      std::uint32_t cursor_line,
                                                                      std::uint32_t cursor_character,
                                                                      std::optional<TextRange> selection) {
    auto resolved = resolve_selection(document, cursor_line, cursor_character, selection);
    if (!resolved) return std::unexpected(resolved.error());

    const bool cursor_mode = resolved->start == resolved->end;
    SpanList split;
    std::vector<SqlStatementSpan> chosen;
    std::string_view source = document;  // the text the chosen spans' offsets refer to
    std::uint64_t base = 0;

    if (cursor_mode) {
        auto cursor_split = script::split_script(document, U';', {}, false, resolved->cursor);
        if (!cursor_split) return std::unexpected(cursor_split.error());
        split = std::move(*cursor_split);
        const auto& spans = split.spans;
        // Both ends are inclusive, so in "A;B" a cursor at 1, just before the semicolon, picks A
        // and a cursor at 2 picks B.
        std::size_t i = 0;
        while (i < spans.size() && !(spans[i].start <= resolved->cursor && resolved->cursor <= spans[i].end)) ++i;
        if (i < spans.size()) {
            const auto& span = spans[i];
            // A span holding only comments picks nothing. The fallback to the previous span needs
            // a complete list, since otherwise the last span need not reach the document's end.
            if (span.has_content) {
                chosen.push_back(span);
            } else if (split.complete && i + 1 == spans.size() && i > 0 && spans[i - 1].has_content &&
                       tokenizer::is_white_space_only(document.substr(span.start, span.end - span.start))) {
                // A cursor in the blank tail after the last statement runs that statement.
                chosen.push_back(spans[i - 1]);
            }
        }
    } else {
        // Neither end of the selection may cut a string, delimited identifier or comment.
        std::uint64_t position = 0;
        while (position < resolved->end) {
            auto scanned = tokenizer::next_token(document, position, false, tokenizer::kNoStop);
            if (!scanned) return std::unexpected(to_statement_error(scanned.error()));
            if (!*scanned) break;
            const SqlToken& token = **scanned;
            // Words and numbers may be cut, but a boundary inside one of these tokens would change
            // how the selected text reads, for instance by leaving a lone quote.
            if ((token.is(SqlTokenKind::DelimitedIdentifier) || token.is(SqlTokenKind::StringLiteral) ||
                 token.is_comment()) &&
                (contains_offset(token, resolved->start) || contains_offset(token, resolved->end))) {
                return std::unexpected(SqlStatementError::InvalidSelection);
            }
        }

        auto state = terminator_before(document, resolved->start);
        if (!state) return std::unexpected(state.error());

        // Walks back to just after the nearest line break, as `source` alone does not show what
        // precedes the selection on its first line.
        std::size_t line_start = static_cast<std::size_t>(resolved->start);
        while (line_start > 0 && document[line_start - 1] != '\n' && document[line_start - 1] != '\r') --line_start;
        const std::string_view line_prefix = document.substr(line_start, resolved->start - line_start);

        base = resolved->start;
        source = document.substr(resolved->start, resolved->end - resolved->start);
        auto selection_split =
            script::split_script(source, state->terminator, line_prefix, state->pending, std::nullopt);
        if (!selection_split) return std::unexpected(selection_split.error());
        split = std::move(*selection_split);
        for (const auto* span : content_spans(split)) chosen.push_back(*span);
        if (chosen.size() > kMaxSelectedStatements) return std::unexpected(SqlStatementError::StatementCount);
    }

    // Check every statement's size before copying any text.
    std::vector<ByteRange> ranges;
    ranges.reserve(chosen.size());
    for (const auto& span : chosen) {
        ranges.push_back(trimmed_span_range(span, source));
        // Measured after trimming, so surrounding blanks do not count; exactly kMaxStatementBytes
        // still passes.
        if (ranges.back().end - ranges.back().start > kMaxStatementBytes) {
            return std::unexpected(SqlStatementError::StatementLimit);
        }
    }

    StatementSelection result;
    for (const auto& range : ranges) {
        auto positions = to_range(document, base + range.start, base + range.end);
        if (!positions) return std::unexpected(positions.error());
        result.statements.push_back(
            {std::string(source.substr(range.start, range.end - range.start)), positions->start, positions->end});
    }

    if (chosen.empty()) return result;
    // A complete cursor split covers the document and is reused. Otherwise the scan stopped early
    // or saw only the selection, so the document is split again from its start; if that fails, the
    // statements are still returned without a next position.
    if (cursor_mode && split.complete) {
        auto next = next_statement_range(document, split.spans, chosen.back().end);
        if (!next) return std::unexpected(next.error());
        result.next_statement = *next;
    } else {
        auto whole = script::split_script(document, U';', {}, false, std::nullopt);
        if (whole) result.next_statement = range_after_statement(chosen.back(), source, base, document, whole->spans);
    }
    return result;
}

}  // namespace devoro::statements
