/*
 * Turns a marked SQL text into plain text plus the cursor's position, and cuts out the text a
 * range covers so that tests can compare it with what was written.
 */
#pragma once
// SQL test texts with a cursor marker "|" (the texts use no other "|").

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "DEVORO/src/text/text.hpp"

namespace devoro::test {

struct MarkedText {
    std::string text;
    std::uint64_t offset = 0;
    std::uint32_t line = 0;
    std::uint32_t character = 0;
};

inline MarkedText at_marker(std::string_view marked) {
    MarkedText out;
    const auto marker = marked.find('|');
    EXPECT_NE(marker, std::string_view::npos) << marked;
    // A second marker would stay in the text, since only the first is cut out below.
    EXPECT_EQ(marked.find('|', marker + 1), std::string_view::npos) << marked;
    out.text = std::string(marked.substr(0, marker)) + std::string(marked.substr(marker + 1));
    out.offset = marker;
    const auto position = text::offset_to_position(out.text, marker);
    EXPECT_TRUE(position.has_value()) << marked;
    if (position) {
        out.line = position->line;
        out.character = position->character;
    }
    return out;
}

// The text a single-line range covers.
inline std::string range_text(std::string_view text, const TextRange& range) {
    const auto start = text::position_to_offset(text, range.start);
    const auto end = text::position_to_offset(text, range.end);
    // An end before its start would wrap the length around, so such a range gives a fixed text
    // instead.
    if (!start || !end || *end < *start) return "<bad range>";
    return std::string(text.substr(*start, *end - *start));
}

}  // namespace devoro::test
