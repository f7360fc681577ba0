#pragma once
// Cuts a document into formatting segments: top-level statements and, inside
// routine definitions and compound statements, the nested blocks, their branch
// parts, handler declarations and inner statements. What the segmenter cannot
// follow is marked as kept, never guessed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "DEVORO/src/tokenizer/token.hpp"

namespace devoro::formatting {

class WorkCounter;
enum class FormatFailure : std::uint8_t;

enum class SegmentLayout : std::uint8_t {
    Normal = 0,
    // Closed with unbalanced parentheses or CASE, with blocks still open, as a
    // routine header that never reached its body, or after an unmatched ")".
    Incomplete = 1,
    // The text from `keep_from` on is left as it stands.
    Kept = 2,
};

enum class SegmentKind : std::uint8_t {
    ElseIf = 0,
    Else = 1,
    When = 2,
    Until = 3,
    Statement = 4,
    SchemaDefinition = 5,
    RoutineDefinition = 6,
    Compound = 7,
    If = 8,
    While = 9,
    Loop = 10,
    Repeat = 11,
    For = 12,
    Case = 13,
    Handler = 14,
    Verbatim = 16,
};

struct FormattingSegment {
    std::optional<std::size_t> parent;
    std::optional<std::size_t> body_start;  // token where the body begins
    std::optional<std::size_t> closed_by;   // the END token that closed the block
    std::size_t closing_end = 0;            // just after the closing words (with closed_by)
    std::optional<std::size_t> keep_from;   // text kept from here on; never moved once set
    std::size_t first_token = 0;            // the label when the block is labelled
    std::size_t end_token = 0;              // exclusive; a terminator's index when one ends it
    std::uint64_t start_byte = 0;
    std::uint64_t content_end = 0;  // start of the terminator, else end of the content
    std::uint64_t end_byte = 0;     // end of the terminator, else content_end
    SegmentLayout layout = SegmentLayout::Normal;
    SegmentKind kind = SegmentKind::Statement;
};

struct SegmentedDocument {
    std::vector<SqlToken> tokens;             // comments included, at most 8192
    std::vector<FormattingSegment> segments;  // parents before children, at most 8192
};

}  // namespace devoro::formatting

namespace devoro::formatting::segments {

inline constexpr std::size_t kMaxSegments = 8192;
inline constexpr std::size_t kMaxBlocks = 32;

// Tokens and segments of the whole document, or Limit.
std::expected<SegmentedDocument, FormatFailure> build_segments(std::string_view text, WorkCounter& counter);

}  // namespace devoro::formatting::segments
