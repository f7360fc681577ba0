#pragma once
// Shared vocabulary of the SQL formatter: the work counter every step charges,
// the outcome of layout routines, the per-request context that all layout
// routines read, and the small token scans they share.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DEVORO/src/formatting/segments/segments.hpp"
#include "DEVORO/src/tokenizer/token.hpp"

namespace devoro::formatting {

// Units one formatting request may spend before it ends with Limit.
inline constexpr std::uint64_t kWorkLimit = 10'485'760;
// Largest document the formatter accepts, in bytes.
inline constexpr std::uint64_t kMaxDocumentBytes = 262'144;
// Deepest level a routine may lay something out at before it fails with Limit:
// a routine about to use level L + 1 fails when L is above this.
inline constexpr std::uint64_t kMaxBaseLevel = 65;

// Why a formatting request failed. No edits are returned with any of them.
enum class FormatFailure : std::uint8_t {
    InvalidOptions,  // tab size outside 1..16
    Invalid,         // inconsistent input or plan
    Limit,           // a size limit or the work counter is exhausted
};

std::string_view to_string(FormatFailure failure);

// The single work counter of one formatting request. Every step charges it
// before doing the work it pays for.
class WorkCounter {
public:
    explicit WorkCounter(std::uint64_t used = 0) : used_(used) {}
    // Adds `units`; false (Limit) when the sum overflows or passes the limit.
    [[nodiscard]] bool charge(std::uint64_t units);
    std::uint64_t used() const { return used_; }

private:
    std::uint64_t used_;
};

using Status = std::expected<void, FormatFailure>;

// Charges the counter, or Limit.
inline Status charge(WorkCounter& counter, std::uint64_t units) {
    if (!counter.charge(units)) return std::unexpected(FormatFailure::Limit);
    return {};
}

// Charges one unit, the cost of a step that looks at a single token.
inline Status light(WorkCounter& counter) { return charge(counter, 1); }

// What a layout routine achieved.
struct LayoutOutcome {
    enum class Kind : std::uint8_t {
        Complete,    // the range was laid out to its end
        StoppedAt,   // stopped at `token`; from there on the text keeps its whitespace
        NotHandled,  // not a construct the routine lays out
    };
    Kind kind = Kind::Complete;
    std::size_t token = 0;

    static LayoutOutcome complete() { return {Kind::Complete, 0}; }
    static LayoutOutcome stopped_at(std::size_t t) { return {Kind::StoppedAt, t}; }
    static LayoutOutcome not_handled() { return {Kind::NotHandled, 0}; }
    bool is_complete() const { return kind == Kind::Complete; }
    bool is_stopped() const { return kind == Kind::StoppedAt; }
    bool is_not_handled() const { return kind == Kind::NotHandled; }
    // StoppedAt a token after `first`: part of the range was laid out.
    bool stopped_with_progress(std::size_t first) const { return is_stopped() && token > first; }
    friend bool operator==(const LayoutOutcome&, const LayoutOutcome&) = default;
};

using LayoutResult = std::expected<LayoutOutcome, FormatFailure>;

// Line and column of one offset that edits can touch (0, token boundaries, the
// text length).
struct TokenPosition {
    std::uint64_t offset = 0;
    std::uint32_t line = 0;
    std::uint32_t column = 0;  // UTF-16 code units from the line start
    std::uint64_t line_start = 0;
    // First character of the line that is not a space or tab, or `offset` itself
    // when the offset lies within the line's leading spaces and tabs.
    std::uint64_t first_non_blank = 0;
};

// Everything the layout routines read; built once per request.
struct FormattingContext {
    std::vector<std::optional<std::size_t>> paren_match;           // per token
    std::vector<std::optional<std::size_t>> first_child;           // per segment
    std::vector<std::optional<std::size_t>> next_sibling;          // per segment
    std::vector<std::optional<std::size_t>> previous_significant;  // per token
    std::vector<TokenPosition> token_positions;                    // sorted by offset
    std::string_view text;
    SegmentedDocument document;
    std::string_view line_ending = "\n";
    std::uint64_t range_start = 0;
    std::uint64_t range_end = 0;

    const std::vector<SqlToken>& tokens() const { return document.tokens; }
    std::size_t token_count() const { return document.tokens.size(); }
    const SqlToken& token(std::size_t i) const { return document.tokens[i]; }
    std::string_view token_text(std::size_t i) const { return document.tokens[i].text(text); }
    // The matching parenthesis of token i, when it lies before `end`.
    std::optional<std::size_t> match_before(std::size_t i, std::size_t end) const {
        if (i < paren_match.size() && paren_match[i] && *paren_match[i] > i && *paren_match[i] < end)
            return paren_match[i];
        return std::nullopt;
    }
    // The position entry of an exact offset, or nullptr.
    const TokenPosition* position_of(std::uint64_t offset) const;
};

// --- Token classes used by every layout rule ---------------------------------

inline bool is_significant(const SqlToken& t) { return !t.is_comment(); }
inline bool is_word_like(const SqlToken& t) {
    return t.is(SqlTokenKind::Word) || t.is(SqlTokenKind::DelimitedIdentifier);
}
bool is_keyword(const FormattingContext& ctx, std::size_t i, std::string_view keyword);
bool is_any_keyword(const FormattingContext& ctx, std::size_t i, std::initializer_list<std::string_view> keywords);

// --- Common routines -------------------------------------------------------------

// The spaces and tabs in front of the token when it is the first non-blank of its
// line, else the empty text; Invalid when the token's start has no position entry.
std::expected<std::string, FormatFailure> line_indentation(const FormattingContext& ctx, std::size_t token);
// The nearest non-Comment token before `index` (which may equal the token count).
std::optional<std::size_t> previous_significant_token(const FormattingContext& ctx, std::size_t index);
// A table of n empty entries, charged n x 16.
std::expected<std::vector<std::optional<std::size_t>>, FormatFailure> new_index_table(std::size_t n,
                                                                                      WorkCounter& counter);
// First non-Comment token of [first, end); charges byte length + 32 per token.
std::expected<std::optional<std::size_t>, FormatFailure> next_significant_token(const FormattingContext& ctx,
                                                                                std::size_t first, std::size_t end,
                                                                                WorkCounter& counter);
// First non-Comment token of [first, end); charges 1 per token.
std::expected<std::optional<std::size_t>, FormatFailure> first_significant_token(const FormattingContext& ctx,
                                                                                 std::size_t first, std::size_t end,
                                                                                 WorkCounter& counter);
// First token of [first, end) equal to one of the keywords, stepping over a "("
// whose match lies inside the range; charges length + 32 per token.
std::expected<std::optional<std::size_t>, FormatFailure> find_keyword_in_range(
    const FormattingContext& ctx, std::size_t first, std::size_t end, std::initializer_list<std::string_view> keywords,
    WorkCounter& counter);
// Token i exists (below `end`) and is the keyword.
bool token_is_keyword_at(const FormattingContext& ctx, std::size_t i, std::size_t end, std::string_view keyword);
bool token_is_any_keyword(const FormattingContext& ctx, std::size_t i,
                          std::initializer_list<std::string_view> keywords);
// The Word SELECT, WITH or VALUES.
bool is_query_keyword(const FormattingContext& ctx, std::size_t i);

}  // namespace devoro::formatting
