/*
 * Checks the CCSID codec by comparing its results with ICU's converters and with literal mappings
 * and error messages written out in the tests. The helpers build input and the ICU answer: Icu and
 * icu_convert wrap ICU converters that stop at the first bad character, while the generator
 * functions make texts that cross run lengths and block boundaries. The first test verifies the
 * single-byte tables against ICU, and the bulk test then uses those tables as its own reference.
 * Random inputs come from fixed seeds, so a failure repeats on the next run. Where ICU rejects an
 * input the codec must reject it too, except when encoding to CCSID 1200, which substitutes U+FFFD
 * and does not fail.
 */
#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace cc = zezuz::ccsid;
using Bytes = std::vector<std::uint8_t>;

// Built with the codec's own append_utf8, so literal expectations rest on that function; the tests
// that use icu_utf16 and icu_convert check the UTF-8 forms independently. U+20AC gives the bytes
// E2 82 AC.
std::string utf8(char32_t c) {
    std::string s;
    cc::append_utf8(s, c);
    return s;
}

// Each entry must have a 256-entry table in the codec and a converter that ICU opens under the
// name from icu_name. A CCSID added here is picked up by every test that loops over this list.
const std::vector<std::uint16_t> kSingleByte = {37,   273,  277,  278,  280,  284,  285,  297,  500,  819,  865, 871,
                                                1140, 1141, 1142, 1143, 1144, 1145, 1146, 1147, 1148, 1149, 1252};

// For the default case the pointer refers to a string that the next such call on the same thread
// overwrites, so use it before asking for another name. 37 gives "ibm-37".
const char* icu_name(std::uint16_t ccsid) {
    switch (ccsid) {
        case 819:
            return "ISO-8859-1";
        case 1252:
            return "windows-1252";
        default: {
            // Static storage keeps the characters alive after the return, and thread_local gives
            // each thread its own buffer.
            static thread_local std::string name;
            name = "ibm-" + std::to_string(ccsid);
            return name.c_str();
        }
    }
}

// Owns one ICU converter for its lifetime. Check ok before calling decode or encode, because they
// use conv without testing it.
struct Icu {
    explicit Icu(const char* name) {
        UErrorCode status = U_ZERO_ERROR;
        conv = ucnv_open(name, &status);
        ok = U_SUCCESS(status);
        if (ok) {
            // ICU's default callbacks replace bad characters and report success. The stop
            // callbacks turn them into a failure status, which the tests need in order to see
            // where ICU refuses an input.
            ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
            ucnv_setFromUCallBack(conv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        }
    }
    ~Icu() {
        if (conv) ucnv_close(conv);
    }
    // The code point of one byte, or -1.
    int decode(std::uint8_t b) {
        ucnv_reset(conv);
        UErrorCode status = U_ZERO_ERROR;
        UChar out[4];
        const char in[1] = {static_cast<char>(b)};
        const int32_t n = ucnv_toUChars(conv, out, 4, in, 1, &status);
        // Exactly one UTF-16 unit is accepted. The -1 matches no code point, so a failure here
        // shows up as a mismatch in the caller's comparison.
        if (U_FAILURE(status) || n != 1) return -1;
        return out[0];
    }
    // The bytes of one code point, or empty.
    std::string encode(char32_t c) {
        ucnv_reset(conv);
        UErrorCode status = U_ZERO_ERROR;
        // Two units are the most one code point takes: U+1F600 becomes D83D DE00 and leaves len at
        // 2. The append macro checks no bounds, so the array must not be smaller.
        UChar in[2];
        int32_t len = 0;
        U16_APPEND_UNSAFE(in, len, static_cast<UChar32>(c));
        char out[8];
        const int32_t n = ucnv_fromUChars(conv, out, 8, in, len, &status);
        if (U_FAILURE(status)) return {};
        return std::string(out, n);
    }
    UConverter* conv = nullptr;
    bool ok = false;
};

// Looks up each table in two steps, kind and then table, and walks all 256 bytes. Since every byte
// must decode and encode back to itself, this also proves that each table is one-to-one, which the
// later round trips rely on.
TEST(Ccsid, EverySingleByteTableMatchesIcuBothWays) {
    for (std::uint16_t ccsid : kSingleByte) {
        Icu icu(icu_name(ccsid));
        ASSERT_TRUE(icu.ok) << ccsid;
        auto kind = cc::ccsid_table_kind(ccsid);
        ASSERT_TRUE(kind) << ccsid;
        auto table = cc::ccsid_table_for_kind(*kind);
        ASSERT_TRUE(table);
        ASSERT_EQ(table->size(), 256u);
        // The counter is an int because a std::uint8_t wraps from 255 to 0 and would never end the
        // loop.
        for (int b = 0; b < 256; ++b) {
            const Bytes one = {static_cast<std::uint8_t>(b)};
            auto text = cc::decode(one, ccsid);
            ASSERT_TRUE(text);
            EXPECT_EQ(static_cast<int>((*table)[b]), icu.decode(static_cast<std::uint8_t>(b)))
                << "CCSID " << ccsid << " byte " << b;
            EXPECT_EQ(*text, utf8((*table)[b]));
            // Encoding direction: ICU and this codec give the same single byte back.
            const std::string icu_bytes = icu.encode((*table)[b]);
            EXPECT_EQ(icu_bytes, std::string(1, static_cast<char>(b))) << "CCSID " << ccsid << " byte " << b;
            auto back = cc::encode(*text, ccsid);
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(*back, one);
        }
    }
}

// Pins single mappings as literals, independent of ICU's data. Several tell close relatives apart:
// 0x9F is U+20AC in 1140 but U+00A4 in 37.
TEST(Ccsid, DocumentedMappings) {
    struct Case {
        std::uint16_t ccsid;
        std::uint8_t byte;
        char32_t code_point;
    };
    const Case cases[] = {
        {1252, 0x81, 0x0081}, {1252, 0x9F, 0x0178}, {1252, 0x80, 0x20AC}, {819, 0x80, 0x0080},  {278, 0x71, 0x005C},
        {278, 0xE0, 0x00C9},  {871, 0x4A, 0x00DE},  {871, 0xC0, 0x00FE},  {865, 0x7F, 0x001A},  {865, 0xE6, 0x03BC},
        {273, 0xBC, 0x00AF},  {285, 0xA1, 0x00AF},  {1140, 0x9F, 0x20AC}, {1142, 0x5A, 0x20AC}, {37, 0x9F, 0x00A4},
    };
    for (const auto& c : cases) {
        auto text = cc::decode(Bytes{c.byte}, c.ccsid);
        ASSERT_TRUE(text);
        // Without the int conversion the stream would print the byte as a character.
        EXPECT_EQ(*text, utf8(c.code_point)) << c.ccsid << " " << int(c.byte);
    }
}

TEST(Ccsid, RoundTripAndEmpty) {
    // Covers three families: single-byte tables, UTF-16 (1200) and UTF-8 (1208). Empty input must
    // succeed with an empty result in each.
    for (std::uint16_t ccsid : {37, 1200, 1208, 1252, 865}) {
        EXPECT_EQ(*cc::decode(Bytes{}, ccsid), "");
        EXPECT_TRUE(cc::encode("", ccsid)->empty());
    }
    // In EBCDIC 0xC1 is A, 0x40 is the space and 0xF1 is the digit 1.
    EXPECT_EQ(*cc::decode(Bytes{0xC1, 0x40, 0xF1}, 37), "A 1");
    EXPECT_EQ(*cc::encode("A 1", 37), (Bytes{0xC1, 0x40, 0xF1}));
}

// Compares error messages in full, so a change of wording in the codec has to be made here as
// well. The message shows the character and its code point, padded to at least four hex digits,
// but not its position.
TEST(Ccsid, EncodeFailures) {
    const std::string euro = utf8(0x20AC);
    EXPECT_EQ(cc::encode(euro, 37).error(), "character '\xE2\x82\xAC' (U+20AC) is not representable in CCSID 37");
    EXPECT_EQ(*cc::encode(euro, 1140), Bytes{0x9F});
    EXPECT_EQ(*cc::encode(euro, 1142), Bytes{0x5A});
    EXPECT_EQ(*cc::encode(euro, 1143), Bytes{0x5A});
    EXPECT_EQ(*cc::encode(euro, 1252), Bytes{0x80});
    EXPECT_EQ(*cc::encode(utf8(0xA4), 37), Bytes{0x9F});
    // 1140 has the euro sign at 0x9F, the place U+00A4 has in 37, so the currency sign has no byte
    // left there.
    EXPECT_FALSE(cc::encode(utf8(0xA4), 1140));
    EXPECT_EQ(cc::encode(utf8(0x1F600), 37).error(),
              "character '\xF0\x9F\x98\x80' (U+1F600) is not representable in CCSID 37");
    // Byte 0x85 in 1252 is another character, so U+0085 cannot be encoded. As a control character
    // it appears in the message as an escape instead of itself, and the valid "a" before it is not
    // mentioned.
    EXPECT_EQ(cc::encode("a" + utf8(0x85), 1252).error(),
              "character '\\u{85}' (U+0085) is not representable in CCSID 1252");
    EXPECT_EQ(cc::codec_for(930).error(), "file data CCSID 930 is not supported");
    // 1200 is a supported CCSID, but it has no single-byte table, so the table lookup must refuse
    // it.
    EXPECT_EQ(cc::ccsid_table_kind(1200).error(), "CCSID 1200 is not a supported single-byte encoding");
}

TEST(Ccsid, Utf16AndUtf8) {
    EXPECT_EQ(cc::decode(Bytes{0, 0x41, 0}, 1200).error(), "UTF-16 data has an odd byte length");
    // The bytes are big-endian: high surrogate D83D and low surrogate DE00 give 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600.
    EXPECT_EQ(*cc::decode(Bytes{0xD8, 0x3D, 0xDE, 0x00}, 1200), utf8(0x1F600));
    // A high surrogate cut off by the end of the data and a low surrogate with nothing before it
    // share one message.
    EXPECT_EQ(cc::decode(Bytes{0xD8, 0x00}, 1200).error(), "invalid UTF-16 data: invalid utf-16: lone surrogate found");
    EXPECT_EQ(cc::decode(Bytes{0xDC, 0x00}, 1200).error(), "invalid UTF-16 data: invalid utf-16: lone surrogate found");
    // A leading FE FF is kept as the character U+FEFF and not swallowed as a byte order mark.
    EXPECT_EQ(*cc::decode(Bytes{0xFE, 0xFF}, 1200), utf8(0xFEFF));
    EXPECT_EQ(cc::encode_utf16be(utf8(0x1F600)), (Bytes{0xD8, 0x3D, 0xDE, 0x00}));
    EXPECT_EQ(cc::encode_utf16be("A"), (Bytes{0x00, 0x41}));
    // The count in the message covers the part that was still a valid prefix. C3 28 breaks after
    // one byte, and E2 82 41 after two. A sequence that simply ends, like a lone E2, is reported
    // as incomplete instead.
    EXPECT_EQ(cc::decode(Bytes{0xC3, 0x28}, 1208).error(),
              "invalid UTF-8 data for CCSID 1208: invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(cc::decode(Bytes{0xE2}, 1208).error(),
              "invalid UTF-8 data for CCSID 1208: incomplete utf-8 byte sequence from index 0");
    EXPECT_EQ(cc::decode(Bytes{0x41, 0xE2, 0x82, 0x41}, 1208).error(),
              "invalid UTF-8 data for CCSID 1208: invalid utf-8 sequence of 2 bytes from index 1");
    EXPECT_EQ(*cc::decode(Bytes{0xC3, 0xA4}, 1208), "\xC3\xA4");
}

// Trailing spaces are dropped and leading ones kept, and bytes outside the accepted set become a
// dot. The accepted sets differ: 0x7B is # in a job name but a dot in a sign-on job name.
TEST(Ccsid, InvariantJobNames) {
    EXPECT_EQ(cc::decode_job_name(Bytes{0xD8, 0xE9, 0xD9, 0xC3, 0xC8, 0xE3, 0x40, 0x40}), "QZRCHT");
    EXPECT_EQ(cc::decode_job_name(Bytes{0x40, 0xC1}), " A");
    EXPECT_EQ(cc::decode_job_name(Bytes{0x00}), ".");
    EXPECT_EQ(cc::decode_job_name(Bytes{0x5C}), ".");
    EXPECT_EQ(cc::decode_job_name(Bytes{0x7B, 0x5B, 0x7C}), "#$@");
    EXPECT_EQ(cc::decode_signon_job_name(Bytes{0x7B, 0x61, 0x6D, 0x81}), "./_a");
}

// Byte sequences that cross the converters' paths: every byte value, short
// sequences of every length up to twenty, runs of one to twenty bytes around
// each byte value (ASCII runs of every length before
// a character of another form), and a long random stretch across the
// converters' internal blocks.
std::vector<Bytes> single_byte_inputs() {
    std::vector<Bytes> inputs;
    Bytes every(256);
    for (int b = 0; b < 256; ++b) every[b] = static_cast<std::uint8_t>(b);
    inputs.push_back(every);
    // Taking the bytes from the back gives FF, FE, FD and so on, so these short inputs consist of
    // high values. Length 0 adds the empty input.
    for (std::size_t length = 0; length <= 20; ++length) inputs.emplace_back(every.rbegin(), every.rbegin() + length);
    // Each byte value contributes 2 * run + 1 bytes, so the inputs grow from 256 bytes at run 0 to
    // 41 * 256 = 10,496 bytes at run 20.
    for (std::size_t run = 0; run <= 20; ++run) {
        Bytes bytes;
        for (int b = 0; b < 256; ++b) {
            bytes.insert(bytes.end(), run, 0xC1);  // A in the EBCDIC CCSIDs, a Latin-1 letter in the others
            bytes.insert(bytes.end(), run, 0x41);  // A in 819, 865 and 1252
            bytes.push_back(static_cast<std::uint8_t>(b));
        }
        inputs.push_back(bytes);
    }
    std::mt19937 random(3);
    // Three full blocks of 4,096 bytes and 17 more, so the last block is a partial one.
    Bytes stretch(3 * 4096 + 17);
    // About one byte in four can have any value. The others lie in 0x81 to 0x89, the letters a to
    // i in the EBCDIC CCSIDs, and form the longer runs.
    for (auto& b : stretch) b = static_cast<std::uint8_t>(random() % 4 == 0 ? random() : 0x81 + random() % 9);
    inputs.push_back(stretch);
    return inputs;
}

// The expected text is put together one table entry at a time. As the tables themselves are
// compared with ICU in the first test, a failure only here points to the bulk paths.
TEST(Ccsid, BulkConversionsMatchTheTableByteByByte) {
    const auto inputs = single_byte_inputs();
    for (std::uint16_t ccsid : kSingleByte) {
        const auto table = *cc::ccsid_table_for_kind(*cc::ccsid_table_kind(ccsid));
        for (const Bytes& bytes : inputs) {
            std::string text;
            std::u16string units;
            for (std::uint8_t b : bytes) {
                cc::append_utf8(text, table[b]);
                // One unit per entry is enough, because the first test accepts only entries that
                // ICU decodes to a single UTF-16 unit.
                units.push_back(static_cast<char16_t>(table[b]));
            }
            const std::string label = "CCSID " + std::to_string(ccsid) + ", " + std::to_string(bytes.size()) + " bytes";
            // An error result never equals a plain value, so comparing directly also fails when
            // the conversion does.
            EXPECT_EQ(cc::decode(bytes, ccsid), text) << label;
            EXPECT_EQ(cc::decode_utf16(bytes, ccsid), units) << label;
            EXPECT_EQ(cc::encode(text, ccsid), bytes) << label;
        }
    }
}

// The UTF-16 units of a UTF-8 text, by ICU.
std::u16string icu_utf16(std::string_view text) {
    // UTF-16 never needs more units than UTF-8 has bytes: one byte gives one unit and four bytes
    // give two. The extra unit leaves room for ICU's terminator, which the resize below removes.
    std::u16string out(text.size() + 1, u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(), static_cast<int32_t>(text.size()),
                  &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Writes the high byte of each unit first, whatever the byte order of the machine: 0x20AC becomes
// 20 AC.
Bytes big_endian(const std::u16string& units) {
    Bytes out;
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    }
    return out;
}

// Texts with ASCII runs of every length from 0 to 20 before characters of
// two, three and four bytes, and a long random mixture across the internal
// blocks.
std::vector<std::string> unicode_texts() {
    // These sit on the edges of the encoding: U+07FF and U+0800 around the step from two to three
    // bytes, U+D7FF and U+E000 on either side of the surrogates, and U+10FFFF as the highest code
    // point.
    const std::string others[] = {utf8(0xE9),   utf8(0x7FF),   utf8(0x800),   utf8(0x20AC),   utf8(0xD7FF),
                                  utf8(0xE000), utf8(0xFFFD), utf8(0x1F600), utf8(0x10FFFF)};
    std::vector<std::string> texts;
    for (std::size_t run = 0; run <= 20; ++run) {
        std::string text;
        for (const auto& other : others) text += std::string(run, 'x') + other;
        texts.push_back(text + std::string(run, 'y'));
    }
    std::mt19937 random(5);
    std::string mixture;
    // Four pieces in five are single letters on average. The last piece may overshoot the limit,
    // so the length is only roughly three blocks and 11 bytes.
    while (mixture.size() < 3 * 4096 + 11)
        mixture += random() % 5 ? std::string(1, static_cast<char>('a' + random() % 26)) : others[random() % 9];
    texts.push_back(mixture);
    // Text beyond Latin, as Asian members hold it: runs of three-byte
    // characters with a few others between them.
    std::string asian;
    // The range runs from U+4E00 to U+9DFF, where every character takes three bytes. 4,096 is not
    // a multiple of three, so characters can straddle a block boundary.
    for (std::size_t k = 0; asian.size() < 4096 + 7; ++k)
        asian += k % 29 == 0 ? others[random() % 9] : utf8(static_cast<char32_t>(0x4E00 + random() % 0x5000));
    texts.push_back(asian);
    return texts;
}

// Runs each text through every Unicode entry point in both directions. utf16be_length must give
// exactly the size that the conversion then produces.
TEST(Ccsid, UnicodeFormsAgreeWithIcu) {
    for (const std::string& text : unicode_texts()) {
        const std::u16string units = icu_utf16(text);
        const Bytes utf16be = big_endian(units);
        const Bytes utf8_bytes(text.begin(), text.end());
        const std::string label = std::to_string(text.size()) + " bytes";
        EXPECT_EQ(cc::encode_utf16be(text), utf16be) << label;
        EXPECT_EQ(cc::utf16be_length(text), utf16be.size()) << label;
        EXPECT_EQ(cc::encode(text, 1200), utf16be) << label;
        EXPECT_EQ(cc::decode(utf16be, 1200), text) << label;
        EXPECT_EQ(cc::decode_utf16(utf16be, 1200), units) << label;
        EXPECT_EQ(cc::decode(utf8_bytes, 1208), text) << label;
        EXPECT_EQ(cc::decode_utf16(utf8_bytes, 1208), units) << label;
    }
}

TEST(Ccsid, ErrorsWhereverTheyFall) {
    // Each fault after ASCII runs of every length, also across the internal
    // blocks of 4,096 bytes; the text after the fault never matters.
    std::vector<std::size_t> runs;
    for (std::size_t run = 0; run <= 20; ++run) runs.push_back(run);
    // On the encoding side a two-byte character follows the run, so a run of 4094 puts the fault
    // exactly at offset 4096. On the decoding side the fault follows the run directly, so 4095
    // splits E2 82 across the boundary.
    for (std::size_t run : {4094, 4095, 4096, 4097}) runs.push_back(run);
    struct EncodeCase {
        std::uint16_t ccsid;
        std::string fault;
        std::string error;
    };
    const EncodeCase encode_cases[] = {
        {37, utf8(0x20AC), "character '\xE2\x82\xAC' (U+20AC) is not representable in CCSID 37"},
        {1140, utf8(0xA4), "character '\xC2\xA4' (U+00A4) is not representable in CCSID 1140"},
        {1252, utf8(0x85), "character '\\u{85}' (U+0085) is not representable in CCSID 1252"},
        {865, utf8(0x1F600), "character '\xF0\x9F\x98\x80' (U+1F600) is not representable in CCSID 865"},
        {37, "\xC3\x28", "invalid UTF-8 text for CCSID 37: invalid utf-8 sequence of 1 bytes from index 0"},
        {37, "\xC0\xAF", "invalid UTF-8 text for CCSID 37: invalid utf-8 sequence of 1 bytes from index 0"},
        {37, "\xED\xA0\x80", "invalid UTF-8 text for CCSID 37: invalid utf-8 sequence of 1 bytes from index 0"},
        {37, "\xE2\x82", "invalid UTF-8 text for CCSID 37: incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : encode_cases) {
        for (std::size_t run : runs) {
            // U+00E9 exists in all the CCSIDs used in the cases, so the fault is the first
            // character that can fail, and it comes after a non-ASCII one.
            const std::string prefix = std::string(run, 'a') + utf8(0xE9);
            // A fault at the very end, and one followed by more text.
            for (const std::string& tail : {std::string(), std::string("bc") + utf8(0xE9)}) {
                // With "bc" after it, E2 82 would be a broken sequence and no longer an incomplete
                // one, and the message would differ.
                if (c.fault == "\xE2\x82" && !tail.empty()) continue;  // cut off only at the end
                const auto result = cc::encode(prefix + c.fault + tail, c.ccsid);
                ASSERT_FALSE(result) << run;
                // The same text is expected for every run, so the "index 0" in encoding errors
                // counts from the faulty sequence. Decoding errors count from the start of the
                // data, as the checks further down show.
                EXPECT_EQ(result.error(), c.error) << "CCSID " << c.ccsid << ", run " << run;
            }
        }
    }
    for (std::size_t run : runs) {
        const std::string ascii(run, 'a');
        // Requires decode and decode_utf16 to fail with the same message and returns it for
        // comparison.
        auto utf8_error = [&](const std::string& bytes) {
            const Bytes data(bytes.begin(), bytes.end());
            const auto text = cc::decode(data, 1208);
            const auto units = cc::decode_utf16(data, 1208);
            EXPECT_FALSE(text);
            EXPECT_FALSE(units);
            // When both succeed there is no error to read, and the empty string then fails the
            // caller's comparison as well.
            if (text && units) return std::string();
            EXPECT_EQ(text.error(), units.error()) << run;
            return text.error();
        };
        const std::string at = " from index " + std::to_string(run);
        // A hex escape takes in every hex digit that follows it, so text placed directly after
        // \x28 must not start with one. The x ends the escape here.
        EXPECT_EQ(utf8_error(ascii + "\xC3\x28xyz"),
                  "invalid UTF-8 data for CCSID 1208: invalid utf-8 sequence of 1 bytes" + at);
        EXPECT_EQ(utf8_error(ascii + "\xE2\x82\x41"),
                  "invalid UTF-8 data for CCSID 1208: invalid utf-8 sequence of 2 bytes" + at);
        EXPECT_EQ(utf8_error(ascii + "\xF0\x9F\x98"),
                  "invalid UTF-8 data for CCSID 1208: incomplete utf-8 byte sequence" + at);

        Bytes utf16be = big_endian(std::u16string(run, u'a'));
        // The three ways a surrogate can stand alone: a high one at the end of the data, a low one
        // without a high one before it, and a high one followed by an ordinary A.
        for (const Bytes& fault : {Bytes{0xD8, 0x3D}, Bytes{0xDE, 0x00, 0x00, 0x41}, Bytes{0xD8, 0x3D, 0x00, 0x41}}) {
            Bytes data = utf16be;
            data.insert(data.end(), fault.begin(), fault.end());
            EXPECT_EQ(cc::decode(data, 1200).error(), "invalid UTF-16 data: invalid utf-16: lone surrogate found");
            EXPECT_EQ(cc::decode_utf16(data, 1200).error(),
                      "invalid UTF-16 data: invalid utf-16: lone surrogate found");
        }
        // The data now has 2 * run + 1 bytes, which is odd for every run, including a single byte
        // at run 0.
        utf16be.push_back(0x41);
        EXPECT_EQ(cc::decode_utf16(utf16be, 1200).error(), "UTF-16 data has an odd byte length");
    }
    EXPECT_EQ(cc::decode_utf16(Bytes{0x41}, 930).error(), "file data CCSID 930 is not supported");
}

// ICU's conversion of `in` from one converter to another with errors stopping
// it: the bytes, or nothing when ICU finds an illegal or unmappable character.
std::optional<std::string> icu_convert(const char* to, const char* from, std::string_view in) {
    Icu target(to);
    Icu source(from);
    EXPECT_TRUE(target.ok && source.ok) << to << " " << from;
    // No conversion used here grows an input more than threefold: a single byte can become three
    // bytes of UTF-8. The room matters, since a full buffer would also be a failure status and
    // look like an illegal character.
    std::string out(in.size() * 4 + 16, '\0');
    char* w = out.data();
    const char* r = in.data();
    // Holds the UTF-16 units between the two converters. It can be shorter than the input because
    // ICU refills it, and both pointers start at the front, which marks it as empty.
    std::vector<UChar> pivot(64);
    UChar* ps = pivot.data();
    UChar* pt = pivot.data();
    UErrorCode status = U_ZERO_ERROR;
    // The two true arguments are reset and flush. Flush declares the input complete, so a sequence
    // cut off at the end counts as an error instead of being kept for a further call.
    ucnv_convertEx(target.conv, source.conv, &w, out.data() + out.size(), &r, in.data() + in.size(), pivot.data(), &ps,
                   &pt, pivot.data() + pivot.size(), true, true, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(w - out.data()));
    return out;
}

std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::u16string from_big_endian(std::string_view bytes) {
    std::u16string units;
    // An odd byte at the end is ignored. The casts to std::uint8_t matter where char is signed,
    // since a byte such as 0xAC would otherwise extend its sign into the high half of the unit.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        units.push_back(static_cast<char16_t>((static_cast<std::uint8_t>(bytes[i]) << 8) |
                                              static_cast<std::uint8_t>(bytes[i + 1])));
    return units;
}

// Random UTF-8-ish texts: ASCII runs long and short (the vector paths take
// sixteen bytes at a time), Latin, BMP and supplementary characters, and the
// faults UTF-8 can have (stray continuation bytes, overlong and surrogate
// forms, values above U+10FFFF, cut-off sequences, bytes never used).
std::vector<std::string> random_texts() {
    // The order matters: entries 0 to 11 are well-formed and the rest are faults, and the choice
    // for clean texts below relies on these positions. Entry 11 is a one-character string holding
    // NUL, which a plain "\0" literal would turn into an empty one. Neighbouring faults can join
    // into a valid character, as C3 and 80 make U+00C0, so whether a text is valid is left to ICU.
    const std::string pieces[] = {utf8(0xE9),    utf8(0xA4),     utf8(0x85),       utf8(0x20AC),     utf8(0x7FF),
                                  utf8(0x800),   utf8(0xFFFD),   utf8(0xFFFF),     utf8(0x10000),    utf8(0x1F600),
                                  utf8(0x10FFFF), std::string(1, '\0'), "\x80",   "\xC0\xAF",       "\xC3",
                                  "\xED\xA0\x80", "\xED\xBF\xBF", "\xF4\x90\x80\x80", "\xE2\x82",      "\xFF",
                                  "\xF0\x9F\x98", "\xE0\x80\xAF", "\xF8\x88\x80\x80\x80"};
    std::mt19937 random(29);
    std::vector<std::string> texts;
    for (int n = 0; n < 300; ++n) {
        std::string text;
        const int parts = 1 + static_cast<int>(random() % 12);
        // One text in three holds no fault, so that successful conversions
        // are compared as often as failing ones.
        const bool clean = n % 3 == 0;
        for (int k = 0; k < parts; ++k) {
            // One run in four may be up to 69 characters long, the others at most 5.
            const std::size_t run = random() % 4 == 0 ? random() % 70 : random() % 6;
            for (std::size_t i = 0; i < run; ++i) text += static_cast<char>(0x20 + random() % 0x5F);
            std::size_t piece = random() % std::size(pieces);
            // Half of those only characters every single-byte CCSID holds.
            if (clean) piece = n % 6 == 0 ? (random() % 2 ? 11 : 0) : random() % 12;
            text += pieces[piece];
        }
        texts.push_back(text);
    }
    return texts;
}

// The text as CCSID 1200 sends it: each well-formed character as ICU has it,
// each byte of a malformed sequence as one U+FFFD.
Bytes utf16be_with_substitutes(std::string_view text) {
    std::u16string units;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto b0 = static_cast<std::uint8_t>(text[pos]);
        // The first byte only proposes a length, and ICU decides whether the sequence is valid. ED
        // A0 80 is tried as three bytes and refused, then A0 and 80 have length 0, so the three
        // bytes yield three U+FFFD.
        const std::size_t length = b0 < 0x80 ? 1 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3
                                               : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                                                          : 0;
        std::optional<std::string> one;
        if (length && pos + length <= text.size()) one = icu_convert("UTF-16BE", "UTF-8", text.substr(pos, length));
        if (one) {
            units += from_big_endian(*one);
            pos += length;
        } else {
            units += u'\uFFFD';
            pos += 1;
        }
    }
    return big_endian(units);
}

// Checks each text in every direction against ICU. The has_value comparisons are assertions
// because the lines after them dereference the results.
TEST(Ccsid, RandomConversionsAgreeWithIcu) {
    const auto texts = random_texts();
    for (const std::string& text : texts) {
        const Bytes bytes(text.begin(), text.end());
        const std::string label = "text of " + std::to_string(text.size()) + " bytes";
        const auto icu16 = icu_convert("UTF-16BE", "UTF-8", text);

        // CCSID 1208 in: valid exactly when ICU finds it valid.
        const auto decoded = cc::decode(bytes, 1208);
        const auto units = cc::decode_utf16(bytes, 1208);
        ASSERT_EQ(decoded.has_value(), icu16.has_value()) << label;
        ASSERT_EQ(units.has_value(), icu16.has_value()) << label;
        if (icu16) {
            EXPECT_EQ(*decoded, text) << label;
            EXPECT_EQ(*units, from_big_endian(*icu16)) << label;
        } else {
            // ICU reports no comparable message, so the two decoders are only held to agree with
            // each other.
            EXPECT_EQ(decoded.error(), units.error()) << label;
        }

        // CCSID 1200 out: substitutes, never fails.
        const Bytes expected16 = utf16be_with_substitutes(text);
        EXPECT_EQ(cc::encode(text, 1200), expected16) << label;
        EXPECT_EQ(cc::encode_utf16be(text), expected16) << label;
        EXPECT_EQ(cc::utf16be_length(text), expected16.size()) << label;

        // CCSID 1200 in, of those bytes and of the same bytes cut at an odd
        // place, or with one unit turned into a lone surrogate.
        std::vector<Bytes> utf16_inputs = {expected16};
        if (!expected16.empty()) {
            Bytes lone = expected16;
            // Gives the offset of the high byte of the middle unit: 10 bytes are 5 units, and 5 /
            // 2 * 2 = 4. The offset must be even, or the low byte would be overwritten.
            const std::size_t at = (expected16.size() / 2 / 2) * 2;
            // 0xDC makes the unit a low surrogate and 0xD9, set below, a high one. The result can
            // still be valid: in D8 3D DE 00 the second unit becomes DC00, which completes a pair.
            // That is why ICU's verdict is used and failure is not assumed.
            lone[at] = 0xDC;
            utf16_inputs.push_back(lone);
            lone[at] = 0xD9;
            utf16_inputs.push_back(lone);
        }
        for (const Bytes& in : utf16_inputs) {
            const auto icu8 = icu_convert("UTF-8", "UTF-16BE", as_string(in));
            const auto text8 = cc::decode(in, 1200);
            const auto text16 = cc::decode_utf16(in, 1200);
            ASSERT_EQ(text8.has_value(), icu8.has_value()) << label;
            ASSERT_EQ(text16.has_value(), icu8.has_value()) << label;
            if (icu8) {
                EXPECT_EQ(*text8, *icu8) << label;
                EXPECT_EQ(*text16, from_big_endian(as_string(in))) << label;
            }
        }

        // Single-byte CCSIDs out: the bytes ICU gives, failing exactly where
        // ICU finds an illegal or unmappable character.
        for (std::uint16_t ccsid : kSingleByte) {
            const auto icu_bytes = icu_convert(icu_name(ccsid), "UTF-8", text);
            const auto ours = cc::encode(text, ccsid);
            ASSERT_EQ(ours.has_value(), icu_bytes.has_value()) << label << ", CCSID " << ccsid;
            if (!ours) continue;
            EXPECT_EQ(as_string(*ours), *icu_bytes) << label << ", CCSID " << ccsid;
            // And back again, to UTF-8 and to UTF-16.
            const auto icu_back = icu_convert("UTF-16BE", icu_name(ccsid), as_string(*ours));
            ASSERT_TRUE(icu_back) << label;
            // Comparing with the original text also catches an encoder that replaces a character
            // by a similar one, since that would not come back unchanged.
            EXPECT_EQ(cc::decode(*ours, ccsid), text) << label << ", CCSID " << ccsid;
            EXPECT_EQ(cc::decode_utf16(*ours, ccsid), from_big_endian(*icu_back)) << label << ", CCSID " << ccsid;
        }
    }
}

TEST(Ccsid, RandomSingleByteDataAgreesWithIcu) {
    std::mt19937 random(31);
    for (int n = 0; n < 40; ++n) {
        // Some past the length from which texts are decoded by pairs of bytes.
        Bytes bytes(n % 8 == 0 ? 4096 + random() % 4000 : random() % 600);
        // Runs of letters (ASCII once decoded) between bytes of every value.
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random() % 3 ? 0xC1 + random() % 9 : random());
        for (std::uint16_t ccsid : kSingleByte) {
            const auto icu16 = icu_convert("UTF-16BE", icu_name(ccsid), as_string(bytes));
            const auto icu8 = icu_convert("UTF-8", icu_name(ccsid), as_string(bytes));
            // Every byte value is assigned in each of these CCSIDs, so ICU must succeed on any
            // random data.
            ASSERT_TRUE(icu16 && icu8) << ccsid;
            EXPECT_EQ(cc::decode_utf16(bytes, ccsid), from_big_endian(*icu16)) << "CCSID " << ccsid;
            EXPECT_EQ(cc::decode(bytes, ccsid), *icu8) << "CCSID " << ccsid;
            EXPECT_EQ(cc::encode(*icu8, ccsid), bytes) << "CCSID " << ccsid;
        }
    }
}

// Long texts (past the 4096-byte blocks the conversions work in, and long
// enough for their sixteen-byte paths) with characters of every UTF-8 length
// at random places, and in every other text one fault at a random place.
TEST(Ccsid, LongTextsAgreeWithIcu) {
    const std::string latin[] = {utf8(0xE9), utf8(0xC5), utf8(0xA4), utf8(0x85), utf8(0xFF), utf8(0xA0), utf8(0x80)};
    const std::string wide[] = {utf8(0x20AC), utf8(0x800), utf8(0xFFFD), utf8(0x65E5), utf8(0xD7FF),
                                utf8(0xE000), utf8(0x7FF), utf8(0x1D11E), utf8(0x10FFFF), utf8(0x152)};
    const std::string faults[] = {"\x80", "\xC0\xAF", "\xC3", "\xED\xA0\x80", "\xE0\x80\xAF", "\xF4\x90\x80\x80",
                                  "\xE2\x82", "\xFF", "\xC1\xBF"};
    const std::uint16_t single_byte[] = {37, 273, 277, 819, 1140, 1252};
    std::mt19937 random(43);
    for (int n = 0; n < 24; ++n) {
        // One text in three holds only Latin-1, which every single-byte CCSID
        // here but 1140 and 1252 can hold.
        const bool latin_only = n % 3 == 0;
        std::string text;
        const std::size_t size = 4000 + random() % 6000;
        while (text.size() < size) {
            // Of 16 draws, 10 give printable ASCII, 4 give Latin-1 and 2 give wider characters. In
            // a Latin-only text those last 2 give Latin-1 as well.
            const unsigned r = random() % 16;
            if (r < 10) text += static_cast<char>(0x20 + random() % 0x5F);
            else if (r < 14 || latin_only) text += latin[random() % std::size(latin)];
            else text += wide[random() % std::size(wide)];
        }
        if (n % 2 == 1) {
            // The position moves back over continuation bytes to the start of a character, for
            // instance from 82 in E2 82 AC to E2. Inserted there, the fault is the only one in the
            // text, and no continuation byte follows that could complete it.
            std::size_t at = random() % text.size();
            while (at > 0 && (static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80) --at;
            text.insert(at, faults[random() % std::size(faults)]);
        }
        const std::string label = "text " + std::to_string(n);
        const Bytes bytes(text.begin(), text.end());

        const auto icu16 = icu_convert("UTF-16BE", "UTF-8", text);
        const auto decoded = cc::decode(bytes, 1208);
        const auto units = cc::decode_utf16(bytes, 1208);
        ASSERT_EQ(decoded.has_value(), icu16.has_value()) << label;
        ASSERT_EQ(units.has_value(), icu16.has_value()) << label;
        if (icu16) {
            EXPECT_EQ(*decoded, text) << label;
            EXPECT_EQ(*units, from_big_endian(*icu16)) << label;
            // And back from CCSID 1200, as sent and with a unit made a lone
            // surrogate.
            Bytes utf16(icu16->begin(), icu16->end());
            EXPECT_EQ(cc::decode(utf16, 1200), text) << label;
            // Twice a unit index is the high byte of that unit. As in the random test, the new
            // surrogate may happen to form a valid pair, so ICU decides what to expect.
            utf16[2 * (random() % (utf16.size() / 2))] = random() % 2 ? 0xDC : 0xD9;
            const auto icu8 = icu_convert("UTF-8", "UTF-16BE", as_string(utf16));
            const auto back = cc::decode(utf16, 1200);
            ASSERT_EQ(back.has_value(), icu8.has_value()) << label;
            if (icu8) {
                EXPECT_EQ(*back, *icu8) << label;
            }
        } else {
            EXPECT_EQ(decoded.error(), units.error()) << label;
        }

        for (std::uint16_t ccsid : single_byte) {
            const auto icu_bytes = icu_convert(icu_name(ccsid), "UTF-8", text);
            const auto ours = cc::encode(text, ccsid);
            ASSERT_EQ(ours.has_value(), icu_bytes.has_value()) << label << ", CCSID " << ccsid;
            if (!ours) continue;
            EXPECT_EQ(as_string(*ours), *icu_bytes) << label << ", CCSID " << ccsid;
            const auto icu_back = icu_convert("UTF-16BE", icu_name(ccsid), as_string(*ours));
            ASSERT_TRUE(icu_back) << label;
            EXPECT_EQ(cc::decode(*ours, ccsid), text) << label << ", CCSID " << ccsid;
            EXPECT_EQ(cc::decode_utf16(*ours, ccsid), from_big_endian(*icu_back)) << label << ", CCSID " << ccsid;
        }
    }
}

TEST(Ccsid, ConcurrentFirstUse) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and nothing is
    // reallocated. No lock is needed, because the results are read only after every join.
    std::vector<std::string> results(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { results[i] = *cc::decode(Bytes{0xC1, 0x5A, 0x9F}, 1143); });
    for (auto& t : threads) t.join();
    // Every thread must have seen the same mapping, however their calls overlapped.
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
}

}  // namespace
