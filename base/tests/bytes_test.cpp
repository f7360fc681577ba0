/*
 * Checks reading integers and slices from a byte span, appending and patching them, and printing
 * bytes as hex or code points as UTF-8. Inside a reader test the order of calls matters, since an
 * expected value depends on how many bytes were consumed before it. The load and slice functions
 * take an explicit offset and need no cursor. Both writer tests end by reading their own output
 * back, so writer and reader must agree on big-endian order.
 */
#include "base/bytes.hpp"
#include "base/secure_buffer.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <vector>

namespace {

using base::BoundsError;
using base::ByteReader;

// Positions matter: 0xFF stands at 8, 0x80 at 10 and 0x7F at 14, the last. Changing a byte or the
// length of 15 shifts expected values and error counts throughout the tests.
const std::array<std::uint8_t, 15> kSample = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                              0xFF, 0xFE, 0x80, 0x00, 0x00, 0x00, 0x7F};

TEST(ByteReader, ReadsLittleEndianIntegersAndRefusesShortOnes) {
    ByteReader r(kSample);
    EXPECT_EQ(r.read_u16_le().value(), 0x0201);
    EXPECT_EQ(r.read_u32_le().value(), 0x06050403u);
    // Six bytes are consumed by now, so this takes offsets 6 to 13 (07 08 FF FE 80 00 00 00),
    // lowest byte first, and leaves one byte.
    EXPECT_EQ(r.read_u64_le().value(), 0x00'80'FE'FF'08'07ull);
    EXPECT_EQ(r.remaining(), 1u);
    // The three numbers are position, bytes wanted and bytes available: two wanted at 14 with one
    // left.
    EXPECT_EQ(r.read_u16_le().error(), (BoundsError{14, 2, 1}));
    EXPECT_EQ(r.position(), 14u);
    EXPECT_EQ(base::load_u16_le_at(kSample, 13), 0x7F00);
    EXPECT_EQ(base::load_u32_le_at(kSample, 0), 0x04030201u);
    // Offset 7 is the last one where eight bytes fit into 15.
    EXPECT_EQ(base::load_u64_le_at(kSample, 7), 0x7F000000'80FEFF08ull);
    EXPECT_FALSE(base::load_u16_le_at(kSample, 14).has_value());
    // Adding 8 to the largest offset wraps round to 7, which would pass a check comparing the
    // plain sum with the size.
    EXPECT_FALSE(base::load_u64_le_at(kSample, std::numeric_limits<std::size_t>::max()).has_value());
}

TEST(Hex, TwoDigitsPerByteInEitherCase) {
    const std::uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    EXPECT_EQ(base::to_hex(bytes), "000fa5ff");
    EXPECT_EQ(base::to_hex(bytes, base::HexCase::Upper), "000FA5FF");
    // The explicit length keeps the view at two bytes, 0x01 and 'z' (0x7A); characters are printed
    // by value like other bytes.
    EXPECT_EQ(base::to_hex(std::string_view("\x01z", 2), base::HexCase::Upper), "017A");
    EXPECT_EQ(base::to_hex(base::ByteSpan{}), "");
}

// Each length's first and last code point, checked against the compiler's own
// UTF-8 literals.
TEST(Utf8, EachLengthAtItsBounds) {
    const struct {
        std::uint32_t code;
        std::string_view text;
    } cases[] = {
        {0x00, std::string_view("\0", 1)}, {0x7F, "\x7F"},      {0x80, "\u0080"},       {0x7FF, "\u07FF"},
        {0x800, "\u0800"},                 {0xFFFF, "\uFFFF"},   {0x10000, "\U00010000"}, {0x10FFFF, "\U0010FFFF"},
    };
    for (const auto& c : cases) {
        // Starting from a non-empty string shows that the encoder appends and keeps what was
        // there.
        std::string out = "x";
        base::append_utf8(out, c.code);
        EXPECT_EQ(out, "x" + std::string(c.text)) << c.code;
    }
}

TEST(ByteReader, ReadsBigEndianIntegersOfEveryWidth) {
    ByteReader r(kSample);
    EXPECT_EQ(r.read_u8().value(), 0x01);
    EXPECT_EQ(r.read_u16().value(), 0x0203);
    EXPECT_EQ(r.read_u32().value(), 0x04050607u);
    EXPECT_EQ(r.position(), 7u);
    EXPECT_EQ(r.read_i16().value(), static_cast<std::int16_t>(0x08FF));
    // Bytes 9 and 10 are FE 80. With the top bit set they read as -384, not 65152.
    EXPECT_EQ(r.read_i16().value(), static_cast<std::int16_t>(0xFE80));  // negative
    EXPECT_EQ(r.remaining(), 4u);
    EXPECT_EQ(r.read_i32().value(), 0x0000007F);
    EXPECT_TRUE(r.empty());

    ByteReader wide(kSample);
    EXPECT_EQ(wide.read_u64().value(), 0x0102030405060708ull);
    // After eight of 15 bytes seven remain, one too few for a second 64-bit read.
    EXPECT_EQ(wide.read_i64().error(), (BoundsError{8, 8, 7}));
}

TEST(ByteReader, SignedExtremes) {
    const std::array<std::uint8_t, 8> min64 = {0x80, 0, 0, 0, 0, 0, 0, 0};
    ByteReader r(min64);
    // The peek must not advance: the read after it starts at the same 0x80 byte and so gives the
    // 32-bit minimum.
    EXPECT_EQ(r.peek<std::int64_t>().value(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(r.read_i32().value(), std::numeric_limits<std::int32_t>::min());
}

// Every read that does not fit fails with the position, wanted and available
// counts and leaves the cursor where it was.
TEST(ByteReader, ShortReadsFailWithoutMoving) {
    const std::array<std::uint8_t, 3> three = {1, 2, 3};
    struct Case {
        const char* name;
        // Serves twice: the distance skipped before the failing call, and the position expected
        // after it.
        std::size_t skip_first;
        std::function<bool(ByteReader&)> read_fails;
        std::size_t wanted;
    };
    // "huge bytes" starts at position 1 on purpose: 1 plus the largest size wraps to 0, so a
    // bounds check by addition would let it through.
    const std::vector<Case> cases = {
        {"u32 of 3", 0, [](ByteReader& r) { return !r.read_u32(); }, 4},
        {"u16 of 1", 2, [](ByteReader& r) { return !r.read_u16(); }, 2},
        {"u8 of 0", 3, [](ByteReader& r) { return !r.read_u8(); }, 1},
        {"u64 of 3", 0, [](ByteReader& r) { return !r.read_u64(); }, 8},
        {"bytes 4 of 3", 0, [](ByteReader& r) { return !r.read_bytes(4); }, 4},
        {"skip 2 of 1", 2, [](ByteReader& r) { return !r.skip(2); }, 2},
        {"huge bytes", 1, [](ByteReader& r) { return !r.read_bytes(std::numeric_limits<std::size_t>::max()); },
         std::numeric_limits<std::size_t>::max()},
        {"peek u16 of 1", 2, [](ByteReader& r) { return !r.peek_u16(); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader r(three);
        ASSERT_TRUE(r.skip(c.skip_first));
        ASSERT_TRUE(c.read_fails(r));
        EXPECT_EQ(r.position(), c.skip_first);
    }
    ByteReader r(three);
    ASSERT_TRUE(r.skip(1));
    auto err = r.read_u32().error();
    EXPECT_EQ(err, (BoundsError{1, 4, 2}));
    EXPECT_EQ(err.message(), "need 4 bytes at offset 1, 2 available");
}

TEST(ByteReader, BytesPeekSkipSeek) {
    ByteReader r(kSample);
    auto head = r.read_bytes(3).value();
    EXPECT_EQ(head.size(), 3u);
    EXPECT_EQ(head[2], 0x03);
    EXPECT_EQ(r.peek_u8().value(), 0x04);
    EXPECT_EQ(r.position(), 3u);
    EXPECT_TRUE(r.read_bytes(0).has_value());
    EXPECT_TRUE(r.skip(12));
    EXPECT_TRUE(r.empty());
    // The end itself, 15, is a valid position with nothing left to read; 16 lies past it. A
    // refused seek is followed by valid ones, forwards and back.
    EXPECT_FALSE(r.seek(16));
    EXPECT_TRUE(r.seek(15));
    EXPECT_TRUE(r.seek(1));
    EXPECT_EQ(r.rest().size(), 14u);

    ByteReader empty;
    EXPECT_FALSE(empty.read_u8());
    EXPECT_TRUE(empty.read_bytes(0));
}

TEST(LoadAt, FixedOffsetsAreBoundsCheckedWithoutOverflow) {
    EXPECT_EQ(base::load_u16_at(kSample, 13).value(), 0x007F);
    EXPECT_FALSE(base::load_u16_at(kSample, 14));
    EXPECT_FALSE(base::load_u32_at(kSample, 15));
    EXPECT_FALSE(base::load_u8_at(kSample, 15));
    // Here offset plus width wraps to 2; in the last slice below, 2 plus the largest length wraps
    // to 1. Both must still be refused.
    EXPECT_FALSE(base::load_u32_at(kSample, std::numeric_limits<std::size_t>::max() - 1));
    EXPECT_EQ(base::load_i16_at(kSample, 8).value(), static_cast<std::int16_t>(0xFFFE));
    // An empty slice may start exactly at the end.
    EXPECT_TRUE(base::slice_at(kSample, 15, 0));
    EXPECT_FALSE(base::slice_at(kSample, 14, 2));
    EXPECT_FALSE(base::slice_at(kSample, 2, std::numeric_limits<std::size_t>::max()));
}

TEST(ByteWriter, AppendsBigEndianAndBackPatches) {
    std::vector<std::uint8_t> out;
    base::append_u32(out, 0);  // length, patched below
    base::append_u16(out, 0xE008);
    base::append_i16(out, -2);
    base::append_u64(out, 0x0102030405060708ull);
    base::append_i32(out, -1);
    base::append_u8(out, 0xAB);
    base::append_fill(out, 2, 0x40);
    base::append_bytes(out, base::as_bytes("hi"));
    // Patching overwrites the four placeholder bytes without growing the buffer: 4+2+2+8+4+1+2+2
    // gives 25 before and after.
    ASSERT_TRUE(base::put_u32_at(out, 0, static_cast<std::uint32_t>(out.size())));
    const std::vector<std::uint8_t> expected = {0, 0, 0, 25,   0xE0, 0x08, 0xFF, 0xFE, 1,    2,    3,   4,  5,
                                                6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xAB, 0x40, 0x40, 'h', 'i'};
    ASSERT_EQ(out.size(), 25u);
    EXPECT_EQ(out, expected);

    // Offset 23 is the last that holds two bytes, so "hi" becomes "AB"; at 24 one byte would be
    // missing.
    EXPECT_TRUE(base::put_u16_at(out, 23, 0x4142));
    EXPECT_FALSE(base::put_u16_at(out, 24, 1));
    EXPECT_FALSE(base::put_u32_at(out, std::numeric_limits<std::size_t>::max(), 1));
    EXPECT_EQ(base::as_chars(std::span(out).subspan(23)), "AB");

    // Round trip through the reader.
    ByteReader r(out);
    EXPECT_EQ(r.read_u32().value(), 25u);
    EXPECT_EQ(r.read_u16().value(), 0xE008);
    EXPECT_EQ(r.read_i16().value(), -2);
}

TEST(ByteWriter, WritesIntoSecureBuffer) {
    base::SecureBuffer buf;
    base::append_u32(buf, 0);
    base::append_u16(buf, 0x1234);
    ASSERT_TRUE(base::put_u32_at(buf, 0, 6));
    // The span is taken after the last append, so it covers all six bytes, the count patched in
    // above.
    ByteReader r(buf.span());
    EXPECT_EQ(r.read_u32().value(), 6u);
    EXPECT_EQ(r.read_u16().value(), 0x1234);
}

}  // namespace
