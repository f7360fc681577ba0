// The formatting request: options and limits, range, segments, the context every
// layout routine reads, the layout of each top-level segment, and rendering.

#include <algorithm>
#include <span>

#include "DEVORO/src/formatting/definitions/definitions.hpp"
#include "DEVORO/src/formatting/formatting.hpp"
#include "DEVORO/src/formatting/layout_support.hpp"
#include "DEVORO/src/formatting/query/query.hpp"
#include "DEVORO/src/formatting/segments/segments.hpp"
#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "DEVORO/src/tokenizer/unicode.hpp"

namespace devoro::formatting {

namespace {

// Depth of parentheses that may be open at once: a 32nd nested "(" is accepted, a 33rd ends the
// request with Limit.
constexpr std::size_t kMaxOpenParentheses = 32;

// Tells whether an offset can start or end a token without splitting a UTF-8 character. The text
// length counts as a boundary, and a continuation byte (bits 10xxxxxx) does not: in "é", bytes C3
// A9, offsets 0 and 2 pass and offset 1 fails.
bool on_character_boundary(std::string_view text, std::uint64_t offset) {
    if (offset == text.size()) return true;
    if (offset > text.size()) return false;
    const auto byte = static_cast<unsigned char>(text[offset]);
    return (byte & 0xC0) != 0x80;
}

// Segment tree: first child and next sibling of every segment.
Status build_tree(FormattingContext& ctx, WorkCounter& counter) {
    const std::size_t n = ctx.document.segments.size();
    DEVORO_FMT_TRY(first_child, new_index_table(n, counter));
    DEVORO_FMT_TRY(next_sibling, new_index_table(n, counter));
    // Needed only while building: it lets a new child be linked after its latest sibling without
    // walking the chain.
    DEVORO_FMT_TRY(last_child, new_index_table(n, counter));
    for (std::size_t i = 0; i < n; ++i) {
        DEVORO_FMT_CHECK(charge(counter, 8));
        const auto& parent = ctx.document.segments[i].parent;
        if (!parent) continue;
        // A parent has to come before its children. This rules out cycles, and a segment being its
        // own parent, so walks over the finished links end.
        if (*parent >= i) return std::unexpected(FormatFailure::Invalid);
        // With parents (none, 0, 0, 1), segment 1 becomes the first child of 0, 2 the next sibling
        // of 1, and 3 the first child of 1. Siblings therefore stay in segment order.
        if (!first_child[*parent]) first_child[*parent] = i;
        else next_sibling[*last_child[*parent]] = i;
        last_child[*parent] = i;
    }
    ctx.first_child = std::move(first_child);
    ctx.next_sibling = std::move(next_sibling);
    return {};
}

// Parenthesis matches (never across statement boundaries) and previous significant tokens.
Status build_token_tables(FormattingContext& ctx, WorkCounter& counter) {
    const std::size_t n = ctx.token_count();
    DEVORO_FMT_TRY(paren_match, new_index_table(n, counter));
    DEVORO_FMT_TRY(previous_significant, new_index_table(n, counter));
    DEVORO_FMT_CHECK(charge(counter, static_cast<std::uint64_t>(n) + 1));
    // One entry more than there are tokens, because the end token of the last segment may equal n.
    std::vector<std::uint8_t> boundary(n + 1, 0);
    for (const FormattingSegment& s : ctx.document.segments) {
        DEVORO_FMT_CHECK(charge(counter, 4));
        // Checked before the boundary table is indexed with these values.
        if (s.first_token > s.end_token || s.end_token > n) return std::unexpected(FormatFailure::Invalid);
        // A top-level segment separates parentheses at both ends. A nested segment does so only at
        // its end, and only when it is an incomplete statement whose bytes run on past its
        // content.
        if (!s.parent) {
            boundary[s.first_token] = 1;
            boundary[s.end_token] = 1;
        } else if (s.kind == SegmentKind::Statement && s.layout == SegmentLayout::Incomplete &&
                   s.end_byte > s.content_end) {
            boundary[s.end_token] = 1;
        }
    }
    DEVORO_FMT_CHECK(charge(counter, 256));
    std::vector<std::size_t> stack;
    stack.reserve(kMaxOpenParentheses);
    std::optional<std::size_t> last_significant;
    std::uint64_t previous_end = 0;
    for (std::size_t i = 0; i < n; ++i) {
        DEVORO_FMT_CHECK(charge(counter, 8));
        const SqlToken& t = ctx.token(i);
        // Tokens have to be in order, must not overlap, must lie within the text and must not cut
        // a character. Later code takes substrings between token ends and starts and relies on
        // this.
        if (t.start < previous_end || t.start > t.end || t.end > ctx.text.size() ||
            !on_character_boundary(ctx.text, t.start) || !on_character_boundary(ctx.text, t.end))
            return std::unexpected(FormatFailure::Invalid);
        previous_end = t.end;
        // Stored before token i can become the last significant one, so an entry never names its
        // own token. For a, comment, b, both the comment and b get a. The chain is not reset at
        // statement boundaries.
        previous_significant[i] = last_significant;
        if (!t.is_comment()) last_significant = i;
        // Clearing comes before token i is looked at, so a "(" that opens a new statement is still
        // tracked. Any "(" left open before the boundary stays without a match.
        if (boundary[i]) stack.clear();
        if (t.is_character(U'(')) {
            if (stack.size() >= kMaxOpenParentheses) return std::unexpected(FormatFailure::Limit);
            stack.push_back(i);
        } else if (t.is_character(U')') && !stack.empty()) {
            // The match is stored in both directions. A ")" that finds the stack empty is skipped
            // and has no entry.
            paren_match[stack.back()] = i;
            paren_match[i] = stack.back();
            stack.pop_back();
        }
    }
    ctx.paren_match = std::move(paren_match);
    ctx.previous_significant = std::move(previous_significant);
    return {};
}

// Line and UTF-16 column of 0, every token boundary and the text length.
Status build_positions(FormattingContext& ctx, WorkCounter& counter) {
    const std::size_t n = ctx.token_count();
    // Work is charged before the memory is reserved, so a request over its limit stops ahead of
    // the allocation.
    DEVORO_FMT_CHECK(charge(counter, (2ull * n + 2) * 32));
    DEVORO_FMT_CHECK(charge(counter, ctx.text.size()));
    std::vector<std::uint64_t> values;
    values.reserve(2 * n + 2);
    // Neighbouring equal offsets are merged, as when one token ends where the next starts.
    // Together with the sort check below, this makes the offsets strictly increasing, so each gets
    // exactly one position.
    auto add = [&](std::uint64_t v) {
        if (values.empty() || values.back() != v) values.push_back(v);
    };
    add(0);
    for (const SqlToken& t : ctx.tokens()) {
        add(t.start);
        add(t.end);
    }
    add(ctx.text.size());
    if (!std::is_sorted(values.begin(), values.end())) return std::unexpected(FormatFailure::Invalid);

    std::vector<TokenPosition> positions;
    positions.reserve(values.size());
    const std::string_view text = ctx.text;
    // A single pass over the text with `next` pointing at the next wanted offset, so the cost
    // grows with the text length and not with tokens times text.
    std::uint64_t p = 0;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::uint64_t line_start = 0;
    std::optional<std::uint64_t> first_non_blank;
    std::size_t next = 0;
    for (;;) {
        // The walk has jumped over a wanted offset, which happens when it lies between "\r" and
        // "\n" or inside a multi-byte character. Such an offset has no line and column of its own.
        if (next < values.size() && values[next] < p) return std::unexpected(FormatFailure::Invalid);
        if (next < values.size() && values[next] == p) {
            // The character at p has not been examined yet, so the fallback to p covers both a
            // boundary inside leading blanks and one at the first non-blank character. In "  x",
            // offset 2 gets 2 as its first non-blank.
            positions.push_back(TokenPosition{p, line, column, line_start, first_non_blank.value_or(p)});
            ++next;
        }
        // The exit test comes after recording, so the position of the text length is stored too.
        if (p >= text.size()) break;
        const char c = text[p];
        if (c == '\r' || c == '\n') {
            // "\r\n" is one line break of two bytes; a lone "\r" or "\n" is a line break of one
            // byte.
            p += (c == '\r' && p + 1 < text.size() && text[p + 1] == '\n') ? 2 : 1;
            ++line;
            column = 0;
            line_start = p;
            first_non_blank.reset();
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80) {
            // ASCII (most text): one column, no decoding.
            if (!first_non_blank && c != ' ' && c != '\t') first_non_blank = p;
            ++column;
            ++p;
            continue;
        }
        const auto decoded = tokenizer::decode_utf8(text, p);
        if (!first_non_blank && c != ' ' && c != '\t') first_non_blank = p;
        // Columns count UTF-16 units, so a character above U+FFFF adds two columns.
        column += tokenizer::utf16_units(decoded.value);
        // At least one byte is consumed, so the loop moves on even if decoding reports a length of
        // 0.
        p += std::max<std::uint32_t>(decoded.length, 1);
    }
    // Offsets still waiting here lie beyond the end of the text.
    if (next != values.size()) return std::unexpected(FormatFailure::Invalid);
    ctx.token_positions = std::move(positions);
    return {};
}

// An empty gap passes. Other characters, including Unicode or form-feed spacing, do not, and
// format_whole then leaves the whole segment as it is.
bool gap_is_plain_whitespace(std::string_view gap) {
    return std::all_of(gap.begin(), gap.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

// Fills the derived tables of a context whose text and document are already set, since every step
// reads them. The line ending is taken from the context's own text; format_whole replaces it
// afterwards.
Status complete_context(FormattingContext& ctx, WorkCounter& counter) {
    DEVORO_FMT_CHECK(build_tree(ctx, counter));
    DEVORO_FMT_CHECK(build_token_tables(ctx, counter));
    DEVORO_FMT_CHECK(build_positions(ctx, counter));
    DEVORO_FMT_CHECK(charge(counter, ctx.text.size()));
    ctx.line_ending = document_line_ending(ctx.text);
    return {};
}

// Builds a context over the entire text without planning any edits. The range end is the text
// length, and a text over the byte limit is refused before it is split into segments.
std::expected<FormattingContext, FormatFailure> build_context(std::string_view text, WorkCounter& counter) {
    if (text.size() > kMaxDocumentBytes) return std::unexpected(FormatFailure::Limit);
    FormattingContext ctx;
    ctx.text = text;
    ctx.range_end = text.size();
    DEVORO_FMT_TRY(document, segments::build_segments(text, counter));
    ctx.document = std::move(document);
    DEVORO_FMT_CHECK(complete_context(ctx, counter));
    return ctx;
}

// The first line break decides for the whole text, even when later ones differ: "a\r\nb\nc" gives
// "\r\n". A text without line breaks gives "\n".
std::string_view document_line_ending(std::string_view text) {
    const auto p = text.find_first_of("\r\n");
    if (p == std::string_view::npos) return "\n";
    if (text[p] == '\n') return "\n";
    return p + 1 < text.size() && text[p + 1] == '\n' ? "\r\n" : "\r";
}

namespace {

// `line_ending` is the document's, when `text` is one statement of it; the
// formatted text's length goes to `formatted_length` when given.
std::expected<std::vector<TextEdit>, FormatFailure> format_whole(std::string_view text, std::optional<TextRange> range,
                                                                 std::uint32_t tab_size, bool insert_spaces,
                                                                 std::string_view line_ending,
                                                                 std::uint64_t* formatted_length = nullptr) {

    // The extra two text lengths apply only with a range, which is when the two position lookups
    // below run.
    WorkCounter counter(range ? 2ull * text.size() : 0);
    FormattingContext ctx;
    ctx.text = text;
    ctx.range_start = 0;
    ctx.range_end = text.size();
    if (range) {
        auto start = text::position_to_offset(text, range->start);
        auto end = text::position_to_offset(text, range->end);
        if (!start || !end || *end < *start) return std::unexpected(FormatFailure::Invalid);
        // An empty selection asks for no edits. This returns before `formatted_length` is written,
        // so the caller has to give it a starting value.
        if (*start == *end) return std::vector<TextEdit>{};
        ctx.range_start = *start;
        ctx.range_end = *end;
    }

    DEVORO_FMT_TRY(document, segments::build_segments(text, counter));
    // Set ahead of the early return, so a text without segments reports its unchanged length.
    if (formatted_length != nullptr) *formatted_length = text.size();
    if (document.segments.empty()) return std::vector<TextEdit>{};
    ctx.document = std::move(document);
    DEVORO_FMT_CHECK(complete_context(ctx, counter));
    // Has to follow complete_context, which stores an ending found in this text alone. A one-line
    // chunk of a "\r\n" document would otherwise be given "\n".
    ctx.line_ending = line_ending;

    FormattingPlan plan(ctx, tab_size, insert_spaces);
    const auto& segs = ctx.document.segments;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        DEVORO_FMT_CHECK(charge(counter, 8));
        const FormattingSegment& s = segs[i];
        // Only top-level segments that hold tokens start a layout here; nested ones are left to
        // the layout of their parent.
        if (s.parent || s.end_token <= s.first_token) continue;
        // A segment is formatted only if its content lies wholly inside the range. With content at
        // 10 to 40 and a range of 20 to 60 it is skipped, because 10 is before 20.
        if (s.start_byte < ctx.range_start || s.content_end > ctx.range_end) continue;
        if (s.kind == SegmentKind::Verbatim) continue;
        bool plain = true;
        // Looks at the gap between each pair of neighbouring tokens and stops at the first one
        // holding anything but blanks and line breaks. Such a segment is skipped, so text that
        // belongs to no token is not replaced as if it were spacing.
        for (std::size_t t = s.first_token + 1; t < s.end_token && plain; ++t) {
            const std::uint64_t a = ctx.token(t - 1).end;
            const std::uint64_t b = ctx.token(t).start;
            DEVORO_FMT_CHECK(charge(counter, b - a));
            plain = gap_is_plain_whitespace(text.substr(a, b - a));
        }
        if (!plain) continue;
        // The statement keeps the indentation of the line it starts on, and its own line breaks
        // build on that prefix.
        DEVORO_FMT_TRY(prefix, line_indentation(ctx, s.first_token));
        const LineBreak d{std::move(prefix), 0};
        DEVORO_FMT_CHECK(plan_join_decision(plan, s.first_token, d, counter));
        const std::size_t first = s.first_token;
        // A statement opening with "(" goes the same way as one opening with a query keyword;
        // everything else is laid out by segment kind.
        const bool query =
            s.kind == SegmentKind::Statement && (is_query_keyword(ctx, first) || ctx.token(first).is_character(U'('));
        if (query) {
            DEVORO_FMT_CHECK(format_query_expression(ctx, first, s.end_token, d, plan, counter));
        } else {
            DEVORO_FMT_CHECK(format_segment(ctx, i, d, plan, counter));
        }
    }
    // Read before the plan is moved into the renderer.
    if (formatted_length != nullptr) *formatted_length = plan.projected_length();
    return plan::render_plan(std::move(plan), counter);
}

// Where a document can be cut into chunks formatted on their own: after the
// line break that ends a line whose last token is a ";" outside parentheses.
// Each cut is a line start, so a chunk's edits move only by its first line.
using Cut = tokenizer::StatementCut;

// A document over one tokenized range's bound, formatted statement by
// statement: each chunk (a statement of at most kMaxTokens tokens) is
// formatted as a document of its own, with the part of the range that falls
// in it, and its edits are moved to the chunk's lines. The answer as a whole
// is bounded where it is sent.
std::expected<std::vector<TextEdit>, FormatFailure> format_by_statements(std::string_view text,
                                                                         const tokenizer::StatementBoundaries& boundaries,
                                                                         std::optional<TextRange> range,
                                                                         std::uint32_t tab_size, bool insert_spaces) {
    std::uint64_t range_start = 0;
    std::uint64_t range_end = text.size();
    if (range) {
        auto start = text::position_to_offset(text, range->start);
        auto end = text::position_to_offset(text, range->end);
        if (!start || !end || *end < *start) return std::unexpected(FormatFailure::Invalid);
        if (*start == *end) return std::vector<TextEdit>{};
        range_start = *start;
        range_end = *end;
    }
    // Neighbouring cuts enclose one chunk, and their token counts are running totals, so a
    // difference gives the tokens of that chunk.
    const auto cuts = tokenizer::statement_cuts(text, boundaries, false);
    std::vector<TextEdit> edits;
    std::uint64_t length = text.size();
    std::size_t first = 0;
    while (first + 1 < cuts.size()) {
        // One statement (with the lines before it) at a time, each within
        // one tokenized range and one plan's edits.
        const std::size_t last = first + 1;
        // Tested before the range is considered, so one statement over the token bound fails the
        // request even when it lies outside the selection.
        if (cuts[last].tokens - cuts[first].tokens > tokenizer::kMaxTokens) return std::unexpected(FormatFailure::Limit);
        const Cut& from = cuts[first];
        const Cut& to = cuts[last];
        // Advanced before the skip below, which would otherwise repeat the same chunk forever.
        first = last;
        // Chunks that merely touch the range at an end are skipped as well.
        if (to.offset <= range_start || from.offset >= range_end) continue;
        const std::string_view chunk = text.substr(from.offset, to.offset - from.offset);
        std::optional<TextRange> inside;
        if (range) {
            // The range is clipped to the chunk and made relative to it. A range of 50 to 200
            // gives 50 to 100 in a chunk at 0 to 100, and 0 to 50 in one at 100 to 150.
            auto start = text::offset_to_position(chunk, std::max(range_start, from.offset) - from.offset);
            auto end = text::offset_to_position(chunk, std::min(range_end, to.offset) - from.offset);
            if (!start || !end) return std::unexpected(FormatFailure::Invalid);
            inside = TextRange{*start, *end};
        }
        std::uint64_t formatted = chunk.size();
        DEVORO_FMT_TRY(chunk_edits,
                       format_whole(chunk, inside, tab_size, insert_spaces, document_line_ending(text), &formatted));
        // The formatted document, like the one formatted whole, must stay within the document bound.
        length = length - chunk.size() + formatted;
        // The total starts at the full text length, so skipped chunks count at their original
        // size. With 1000 bytes, a chunk growing from 200 to 260 makes it 1060.
        if (length > kMaxDocumentBytes) return std::unexpected(FormatFailure::Limit);
        for (auto& edit : chunk_edits) {
            edit.range.start.line += from.line;
            edit.range.end.line += from.line;
            edits.push_back(std::move(edit));
        }
    }
    return edits;
}


// The byte offsets of a text's line starts, and the offset of a position
// on one of them (the formatter's own positions, always on the text).
class LineTable {
public:
    // Keeps a view of the text, not a copy, so the text has to outlive the table.
    explicit LineTable(std::string_view text) : text_(text) {
        text::LineCursor cursor(text);
        while (const auto line = text::next_line(cursor)) starts_.push_back(line->start);
    }
    std::expected<std::uint64_t, FormatFailure> offset(TextPosition position) const {
        if (position.line >= starts_.size()) return std::unexpected(FormatFailure::Invalid);
        const auto within = text::position_to_offset(text_.substr(starts_[position.line]), 0, position.character);
        if (!within) return std::unexpected(FormatFailure::Invalid);
        return starts_[position.line] + *within;
    }

private:
    std::string_view text_;
    std::vector<std::uint64_t> starts_;
};

// An edit with the byte offsets of its range.
struct PlacedEdit {
    // Both offsets count from the start of the whole document and describe the same span as
    // `edit.range`; joining copies text by offset but returns line and character positions.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    TextEdit edit;
};

// One edit from the first edit's start to the last one's end with the effect
// of all of them (in increasing, non-overlapping order).
std::expected<PlacedEdit, FormatFailure> join_placed(std::string_view text, std::span<PlacedEdit> edits) {
    // Needs at least one edit, since the first and last are read straight away.
    PlacedEdit joined{edits.front().start, edits.back().end,
                      TextEdit{{edits.front().edit.range.start, edits.back().edit.range.end}, {}}};
    std::uint64_t at = joined.start;
    for (auto& e : edits) {
        // `at` is where the previous edit ended, so touching edits are accepted and overlapping or
        // unordered ones are refused.
        if (e.start < at || e.end < e.start) return std::unexpected(FormatFailure::Invalid);
        // The unchanged text between two edits becomes part of the replacement. In "a  b  c",
        // replacing 1 to 3 and 4 to 6 with one space each becomes a single edit of 1 to 6 with the
        // text " b ".
        joined.edit.new_text.append(text.substr(at, e.start - at));
        joined.edit.new_text.append(e.edit.new_text);
        at = e.end;
    }
    return joined;
}

// The edits of each statement (as the cuts part them, an edit belonging
// where it starts) joined into one; all of them into one when more than
// kMaxJoinedEdits statements change.
std::expected<std::vector<TextEdit>, FormatFailure> join_edits(std::string_view text, const std::vector<Cut>& cuts,
                                                               std::vector<TextEdit> edits) {
    if (edits.empty()) return edits;
    const LineTable lines(text);
    std::vector<PlacedEdit> placed;
    placed.reserve(edits.size());
    for (auto& edit : edits) {
        // Both offsets are worked out before the edit is moved into its placed form.
        DEVORO_FMT_TRY(start, lines.offset(edit.range.start));
        DEVORO_FMT_TRY(end, lines.offset(edit.range.end));
        placed.push_back(PlacedEdit{start, end, std::move(edit)});
    }
    std::vector<PlacedEdit> joined;
    // Never goes back: edits come in increasing order, so the cut for one is at or after the cut
    // for the one before.
    std::size_t cut = 0;
    for (std::size_t first = 0; first < placed.size();) {
        while (cut + 1 < cuts.size() && cuts[cut + 1].offset <= placed[first].start) ++cut;
        // With cuts at 0, 100 and 250, edits starting at 20 and 90 are joined, while one starting
        // at 100 belongs to the next statement. After the last cut the text length closes the
        // group.
        const std::uint64_t statement_end = cut + 1 < cuts.size() ? cuts[cut + 1].offset : text.size();
        std::size_t last = first + 1;
        while (last < placed.size() && placed[last].start < statement_end) ++last;
        DEVORO_FMT_TRY(one, join_placed(text, std::span(placed).subspan(first, last - first)));
        joined.push_back(std::move(one));
        first = last;
    }
    // The joined edits are joined once more, which also carries along the untouched statements
    // between the first change and the last.
    if (joined.size() > kMaxJoinedEdits) {
        DEVORO_FMT_TRY(one, join_placed(text, joined));
        joined.assign(1, std::move(one));
    }
    std::vector<TextEdit> out;
    out.reserve(joined.size());
    for (auto& e : joined) out.push_back(std::move(e.edit));
    return out;
}

}  // namespace

// Entry point: checks options and size, finds the statement boundaries, then formats in one pass
// or by statement depending on the token count. Edits are returned as they are for the Minimal
// shape and joined per statement otherwise.
std::expected<std::vector<TextEdit>, FormatFailure> format_document(std::string_view text,
                                                                    std::optional<TextRange> range,
                                                                    std::uint32_t tab_size, bool insert_spaces,
                                                                    const tokenizer::DocumentStatements* statements,
                                                                    EditShape shape) {
    if (tab_size < kMinTabSize || tab_size > kMaxTabSize) return std::unexpected(FormatFailure::InvalidOptions);
    if (text.size() > kMaxDocumentBytes) return std::unexpected(FormatFailure::Limit);
    // Filled only when the caller passes no statements. It is declared at function level because
    // `found` may refer into it until the end.
    std::optional<std::expected<tokenizer::StatementBoundaries, SqlTextError>> scanned;
    if (statements == nullptr) scanned = tokenizer::find_statement_boundaries(text);
    const auto& found = statements != nullptr ? statements->of(text) : *scanned;
    // Without boundaries there are no cuts to split or join by, so the text is formatted in one
    // pass and its edits are returned unjoined for every shape.
    if (!found) return format_whole(text, range, tab_size, insert_spaces, document_line_ending(text));
    // Over the bound of one tokenized range: a statement at a time.
    auto edits = found->tokens <= tokenizer::kMaxTokens
                     ? format_whole(text, range, tab_size, insert_spaces, document_line_ending(text))
                     : format_by_statements(text, *found, range, tab_size, insert_spaces);
    // A failure is passed on here too, so the edits may be dereferenced below.
    if (!edits || shape == EditShape::Minimal) return edits;
    return join_edits(text, tokenizer::statement_cuts(text, *found, false), std::move(*edits));
}

}  // namespace devoro::formatting
