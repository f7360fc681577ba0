/*
 * Splits UTF-8 text into lines and converts between byte offsets and line and column pairs.
 * next_line alone decides where a line begins and ends, and both conversions walk it from the
 * start of the text, so they agree on line numbers and cost more the further the target lies.
 * Inside the line reached, characters are decoded one by one and their UTF-16 units summed. A
 * place that is not a character boundary is an error, never rounded to a neighbour.
 */
#include "DEVORO/src/text/text.hpp"

#include <cstring>

#include "DEVORO/src/tokenizer/unicode.hpp"

namespace devoro::text {
namespace {

// Offset of the first CR or LF at or after `from`, or the text size.
std::size_t find_line_break(std::string_view text, std::size_t from) {
    const char* base = text.data();
    const std::size_t size = text.size();
    // Also returns for an empty view, whose data pointer may be null, before memchr sees it.
    if (from >= size) return size;
    const void* lf = std::memchr(base + from, '\n', size - from);
    const std::size_t lf_at = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : size;
    // Searching only up to the LF is enough to find an earlier CR: in "a\r\nb" the LF is at 2 and
    // the CR at 1 wins.
    const void* cr = std::memchr(base + from, '\r', lf_at - from);
    return cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - base) : lf_at;
}

}  // namespace

std::optional<Line> next_line(LineCursor& cursor) {
    if (cursor.finished) return std::nullopt;
    const std::string_view text = cursor.text;
    const std::size_t start = cursor.next <= text.size() ? static_cast<std::size_t>(cursor.next) : text.size();
    const std::size_t brk = find_line_break(text, start);
    Line line{start, text.substr(start, brk - start)};
    // Only a line without a break finishes the walk: "a\n" yields "a", then an empty line starting
    // at 2, then nothing.
    if (brk >= text.size()) {
        cursor.next = text.size();
        cursor.finished = true;
    } else if (text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n') {
        cursor.next = brk + 2;
    } else {
        cursor.next = brk + 1;
    }
    return line;
}

std::expected<std::uint64_t, SqlTextError> position_to_offset(std::string_view text, std::uint32_t line,
                                                              std::uint32_t character) {
    LineCursor cursor(text);
    for (std::uint32_t i = 0; i < line; ++i) {
        if (!next_line(cursor)) return std::unexpected(SqlTextError::InvalidPosition);
    }
    const auto current = next_line(cursor);
    if (!current) return std::unexpected(SqlTextError::InvalidPosition);

    const std::string_view chars = current->text;
    std::uint64_t units = 0;
    std::size_t walked = 0;
    while (walked < chars.size()) {
        if (units == character) return current->start + walked;
        const auto ch = tokenizer::decode_utf8(chars, walked);
        walked += ch.length;
        units += tokenizer::utf16_units(ch.value);
        // A character of two units takes the sum from 0 to 2, so column 1 is stepped over and
        // fails here.
        if (units > character) return std::unexpected(SqlTextError::InvalidPosition);
    }
    // The column just after the last character is valid and gives the offset of the break or of
    // the text's end.
    if (units == character) return current->start + walked;
    return std::unexpected(SqlTextError::InvalidPosition);
}

std::expected<TextPosition, SqlTextError> offset_to_position(std::string_view text, std::uint64_t offset) {
    if (offset == 0) return TextPosition{0, 0};
    LineCursor cursor(text);
    std::uint32_t number = 0;
    while (const auto line = next_line(cursor)) {
        if (line->start <= offset && offset <= line->end()) {
            // Count UTF-16 units up to the offset; it must fall on a character boundary.
            std::uint64_t units = 0;
            std::size_t walked = 0;
            const std::size_t target = static_cast<std::size_t>(offset - line->start);
            while (walked < target) {
                const auto ch = tokenizer::decode_utf8(line->text, walked);
                walked += ch.length;
                units += tokenizer::utf16_units(ch.value);
            }
            // An offset inside a multi-byte character leaves walked beyond target.
            if (walked == target && units <= UINT32_MAX) {
                return TextPosition{number, static_cast<std::uint32_t>(units)};
            }
        }
        if (line->start > offset) break;
        if (number == UINT32_MAX) break;
        ++number;
    }
    return std::unexpected(SqlTextError::InvalidPosition);
}

std::expected<TextRange, SqlTextError> position_at(std::string_view text, std::uint64_t start, std::uint64_t end) {
    const auto first = offset_to_position(text, start);
    if (!first) return std::unexpected(first.error());
    const auto second = offset_to_position(text, end);
    if (!second) return std::unexpected(second.error());
    if (first->line != second->line) return std::unexpected(SqlTextError::InvalidPosition);
    return TextRange{*first, *second};
}

bool contains_line_break(std::string_view text) { return find_line_break(text, 0) < text.size(); }

}  // namespace devoro::text
