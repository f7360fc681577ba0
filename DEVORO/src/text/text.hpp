#pragma once
// Editor positions (line, UTF-16 column) and their conversion to and from byte
// offsets into UTF-8 text. Lines end at CR, LF or CR LF.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "DEVORO/src/tokenizer/token.hpp"

namespace devoro {

// Zero-based line and column; the column counts UTF-16 code units.
struct TextPosition {
    std::uint32_t line = 0;
    std::uint32_t character = 0;
    friend constexpr bool operator==(const TextPosition&, const TextPosition&) = default;
    friend constexpr auto operator<=>(const TextPosition&, const TextPosition&) = default;
};

// A range of positions, end exclusive.
struct TextRange {
    TextPosition start;
    TextPosition end;
    friend constexpr bool operator==(const TextRange&, const TextRange&) = default;
};

}  // namespace devoro

namespace devoro::text {

using devoro::TextPosition;
using devoro::TextRange;

// Walks the lines of a text. The empty text has one empty line; a text ending
// with a line break has an empty last line.
struct LineCursor {
    std::string_view text;
    std::uint64_t next = 0;  // offset of the next line
    bool finished = false;
    explicit LineCursor(std::string_view t) : text(t) {}
};

struct Line {
    std::uint64_t start = 0;  // offset of the line's first byte
    std::string_view text;    // without its line break
    std::uint64_t end() const { return start + text.size(); }
};

// The next line, moving past its break (CR LF counts as one); none once the last
// line has been yielded.
std::optional<Line> next_line(LineCursor& cursor);

// The byte offset of a position. Positions past the last line, columns past the
// line's end and columns inside a surrogate pair give InvalidPosition.
std::expected<std::uint64_t, SqlTextError> position_to_offset(std::string_view text, std::uint32_t line,
                                                              std::uint32_t character);
inline std::expected<std::uint64_t, SqlTextError> position_to_offset(std::string_view text, TextPosition position) {
    return position_to_offset(text, position.line, position.character);
}

// The position of a byte offset. Offsets past the end, inside a character or
// between CR and LF give InvalidPosition.
std::expected<TextPosition, SqlTextError> offset_to_position(std::string_view text, std::uint64_t offset);

// The range of two offsets on one line; offsets on different lines give
// InvalidPosition (a token spanning lines has no range).
std::expected<TextRange, SqlTextError> position_at(std::string_view text, std::uint64_t start, std::uint64_t end);

// The text holds a CR or LF.
bool contains_line_break(std::string_view text);

}  // namespace devoro::text
