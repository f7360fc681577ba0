// The field readers of event text and the conversion of the host's fixed
// 400-byte records into it.

#include "rudiv/src/compile_diagnostics/eventf.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudiv::compile_diagnostics;

// Each reader takes its field off the front of the view it is given, so the calls in the second
// half depend on their order.
TEST(EventFields, FieldsAndNumbers) {
    struct Case {
        const char* rest;
        const char* outcome;  // the number, the field, or the message
    };
    // Ten digits are the most a number may have, leading zeros included. The largest, 9999999999,
    // does not fit in 32 bits. A sign is refused, and a tab does not separate fields, so "1\t2" is
    // a malformed field and not the number 1.
    const Case numbers[] = {
        {"  42 x", "42"},
        {"0000000000", "0"},
        {"9999999999", "9999999999"},
        {"+1", "Malformed EVENTF number."},
        {"12345678901", "Malformed EVENTF number."},
        {"1a", "Malformed EVENTF number."},
        {"", "Malformed EVENTF field."},
        {"   ", "Malformed EVENTF field."},
        {"1\t2", "Malformed EVENTF field."},
    };
    for (const auto& c : numbers) {
        // A copy of the view, because read_number moves it forward and the message below still
        // needs the full input.
        std::string_view rest = c.rest;
        auto n = eventf::read_number(rest);
        EXPECT_EQ(n ? std::to_string(*n) : n.error(), c.outcome) << c.rest;
    }
    std::string_view rest = "  FILEID  0 n\xC3\xA6vn";
    EXPECT_EQ(eventf::read_field(rest).value_or("?"), "FILEID");
    // The blanks before the next field stay in place. A counted text relies on this, since it has
    // to see its own separator.
    EXPECT_EQ(rest, "  0 n\xC3\xA6vn");
    EXPECT_TRUE(eventf::read_version(rest, 0));
    EXPECT_EQ(eventf::read_field(rest).value_or("?"), "n\xC3\xA6vn");
    std::string_view wrong = "1";
    EXPECT_EQ(eventf::read_version(wrong, 0).error(), "Unsupported EVENTF version.");
    // Blanks up to the end are fine, which records padded to 400 characters need.
    EXPECT_TRUE(eventf::expect_end("    "));
    EXPECT_EQ(eventf::expect_end("  x").error(), "Unexpected EVENTF fields.");
}

// A counted text takes exactly one blank as separator and then count characters, blanks included.
// The count is in characters and not bytes: a count of 2 takes four bytes in the row with two
// Danish letters.
TEST(EventFields, CountedTexts) {
    struct Case {
        const char* rest;
        std::uint64_t count;
        const char* outcome;  // the text, or the message
        const char* after;
    };
    const Case cases[] = {
        {" abc def", 3, "abc", " def"},
        {"  abc", 3, " ab", "c"},  // the second blank is the text's first character
        {" \xC3\xA6\xC3\xB8x", 2, "\xC3\xA6\xC3\xB8", "x"},
        {" ab", 3, "Truncated EVENTF text.", ""},
        {"abc", 3, "Missing EVENTF text separator.", ""},
        {"", 1, "Missing EVENTF text separator.", ""},
    };
    for (const auto& c : cases) {
        std::string_view rest = c.rest;
        auto text = eventf::read_counted_text(rest, c.count);
        EXPECT_EQ(text ? std::string(*text) : text.error(), c.outcome) << c.rest;
        // After a failure nothing is promised about the rest, so it is compared only on success.
        if (text) {
            EXPECT_EQ(rest, c.after) << c.rest;
        }
    }
}

TEST(EventFields, LinesAndControlCharacters) {
    // Both line end forms are mixed here. The empty line must be kept, and the final line end must
    // not produce a further empty line.
    EventLines lines("a\r\nb\n\nc\r\n");
    std::vector<std::string> seen;
    for (std::string_view l; lines.next(l);) seen.emplace_back(l);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(character_count("\xC3\xA6x"), 2u);
    EXPECT_TRUE(has_control_character("a\tb"));
    EXPECT_TRUE(has_control_character("a\x7F"));
    // C2 85 is the control character U+0085 in UTF-8, so a check of single bytes below 0x20 would
    // miss it. C2 A0 in the next check is a no-break space and is allowed.
    EXPECT_TRUE(has_control_character("a\xC2\x85"));
    EXPECT_FALSE(has_control_character("a\xC2\xA0\xC3\xA6"));
}

// Pads the text with blanks to the fixed 400 and encodes it in CCSID 277, one byte for each
// character. If encoding fails the result is empty, and the size check in the test then fails.
std::vector<std::uint8_t> record277(std::string text) {
    text.resize(400, ' ');
    auto bytes = zezuz::ccsid::encode(text, 277);
    return bytes.value_or(std::vector<std::uint8_t>{});
}

TEST(EventFields, FixedRecordsBecomeLines) {
    auto one = record277("TIMESTAMP 0 20260101120000");
    auto two = one;
    auto second = record277("PROCESSOR 0 000 1");
    two.insert(two.end(), second.begin(), second.end());
    auto text = decode_fixed_event_record(two, 277);
    ASSERT_TRUE(text) << text.error();
    // Two records of 400 characters with a line end each: 2 * 401 = 802. The padding is kept.
    EXPECT_EQ(text->size(), 802u);
    EXPECT_TRUE(text->starts_with("TIMESTAMP 0 20260101120000 "));
    EXPECT_EQ((*text)[400], '\n');
    EXPECT_EQ(decode_fixed_event_record({}, 277).value_or("?"), "");

    auto with_lf = one;
    // The record keeps its 400 bytes, so it passes the length check and is refused for its
    // content. Let through, the line end would split one record into two lines.
    with_lf[20] = 0x25;  // LF in EBCDIC
    const std::vector<std::uint8_t> short_record(one.begin(), one.end() - 1);
    const std::vector<std::uint8_t> too_many(kMaxEventBytes + 400, 0x40);
    const std::pair<std::pair<std::vector<std::uint8_t>, std::uint32_t>, const char*> failures[] = {
        {{one, 37}, "Unsupported or truncated fixed compiler event data."},
        {{short_record, 277}, "Unsupported or truncated fixed compiler event data."},
        {{too_many, 277}, "Unsupported or truncated fixed compiler event data."},
        {{with_lf, 277}, "Unsupported fixed compiler event record."},
    };
    for (const auto& [input, message] : failures)
        EXPECT_EQ(decode_fixed_event_record(input.first, input.second).error(), message) << message;
    // 655 blank records are 262,655 bytes of text: over the bound.
    const std::vector<std::uint8_t> large(655 * 400, 0x40);
    // The input, 655 * 400 = 262,000 bytes, gets past the input check; the added line ends take
    // the text over.
    EXPECT_EQ(decode_fixed_event_record(large, 277).error(),
              "Decoded compiler event data exceeds the supported size limit.");
    // 653 * 401 = 261,853 bytes of text are still accepted.
    const std::vector<std::uint8_t> largest(653 * 400, 0x40);
    EXPECT_TRUE(decode_fixed_event_record(largest, 277));
}

}  // namespace
