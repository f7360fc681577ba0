#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace cc = zezuz::ccsid;
using Bytes = std::vector<std::uint8_t>;

std::string utf8(char32_t c) {
    std::string s;
    cc::append_utf8(s, c);
    return s;
}

const std::vector<std::uint16_t> kSingleByte = {37,   273,  277,  278,  280,  284,  285,  297,  500,  819,  865, 871,
                                                1140, 1141, 1142, 1143, 1144, 1145, 1146, 1147, 1148, 1149, 1252};

const char* icu_name(std::uint16_t ccsid) {
    switch (ccsid) {
        case 819:
            return "ISO-8859-1";
        case 1252:
            return "windows-1252";
        default: {
            static thread_local std::string name;
            name = "ibm-" + std::to_string(ccsid);
            return name.c_str();
        }
    }
}

struct Icu {
    explicit Icu(const char* name) {
        UErrorCode status = U_ZERO_ERROR;
        conv = ucnv_open(name, &status);
        ok = U_SUCCESS(status);
        if (ok) {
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
        if (U_FAILURE(status) || n != 1) return -1;
        return out[0];
    }
    // The bytes of one code point, or empty.
    std::string encode(char32_t c) {
        ucnv_reset(conv);
        UErrorCode status = U_ZERO_ERROR;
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

TEST(Ccsid, EverySingleByteTableMatchesIcuBothWays) {
    for (std::uint16_t ccsid : kSingleByte) {
        Icu icu(icu_name(ccsid));
        ASSERT_TRUE(icu.ok) << ccsid;
        auto kind = cc::ccsid_table_kind(ccsid);
        ASSERT_TRUE(kind) << ccsid;
        auto table = cc::ccsid_table_for_kind(*kind);
        ASSERT_TRUE(table);
        ASSERT_EQ(table->size(), 256u);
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
        EXPECT_EQ(*text, utf8(c.code_point)) << c.ccsid << " " << int(c.byte);
    }
}

TEST(Ccsid, RoundTripAndEmpty) {
    for (std::uint16_t ccsid : {37, 1200, 1208, 1252, 865}) {
        EXPECT_EQ(*cc::decode(Bytes{}, ccsid), "");
        EXPECT_TRUE(cc::encode("", ccsid)->empty());
    }
    EXPECT_EQ(*cc::decode(Bytes{0xC1, 0x40, 0xF1}, 37), "A 1");
    EXPECT_EQ(*cc::encode("A 1", 37), (Bytes{0xC1, 0x40, 0xF1}));
}

TEST(Ccsid, EncodeFailures) {
    const std::string euro = utf8(0x20AC);
    EXPECT_EQ(cc::encode(euro, 37).error(), "character '\xE2\x82\xAC' (U+20AC) is not representable in CCSID 37");
    EXPECT_EQ(*cc::encode(euro, 1140), Bytes{0x9F});
    EXPECT_EQ(*cc::encode(euro, 1142), Bytes{0x5A});
    EXPECT_EQ(*cc::encode(euro, 1143), Bytes{0x5A});
    EXPECT_EQ(*cc::encode(euro, 1252), Bytes{0x80});
    EXPECT_EQ(*cc::encode(utf8(0xA4), 37), Bytes{0x9F});
    EXPECT_FALSE(cc::encode(utf8(0xA4), 1140));
    EXPECT_EQ(cc::encode(utf8(0x1F600), 37).error(),
              "character '\xF0\x9F\x98\x80' (U+1F600) is not representable in CCSID 37");
    EXPECT_EQ(cc::encode("a" + utf8(0x85), 1252).error(),
              "character '\\u{85}' (U+0085) is not representable in CCSID 1252");
    EXPECT_EQ(cc::codec_for(930).error(), "file data CCSID 930 is not supported");
    EXPECT_EQ(cc::ccsid_table_kind(1200).error(), "CCSID 1200 is not a supported single-byte encoding");
}

TEST(Ccsid, Utf16AndUtf8) {
    EXPECT_EQ(cc::decode(Bytes{0, 0x41, 0}, 1200).error(), "UTF-16 data has an odd byte length");
    EXPECT_EQ(*cc::decode(Bytes{0xD8, 0x3D, 0xDE, 0x00}, 1200), utf8(0x1F600));
    EXPECT_EQ(cc::decode(Bytes{0xD8, 0x00}, 1200).error(), "invalid UTF-16 data: invalid utf-16: lone surrogate found");
    EXPECT_EQ(cc::decode(Bytes{0xDC, 0x00}, 1200).error(), "invalid UTF-16 data: invalid utf-16: lone surrogate found");
    EXPECT_EQ(*cc::decode(Bytes{0xFE, 0xFF}, 1200), utf8(0xFEFF));
    EXPECT_EQ(cc::encode_utf16be(utf8(0x1F600)), (Bytes{0xD8, 0x3D, 0xDE, 0x00}));
    EXPECT_EQ(cc::encode_utf16be("A"), (Bytes{0x00, 0x41}));
    EXPECT_EQ(cc::decode(Bytes{0xC3, 0x28}, 1208).error(),
              "invalid UTF-8 data for CCSID 1208: invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(cc::decode(Bytes{0xE2}, 1208).error(),
              "invalid UTF-8 data for CCSID 1208: incomplete utf-8 byte sequence from index 0");
    EXPECT_EQ(cc::decode(Bytes{0x41, 0xE2, 0x82, 0x41}, 1208).error(),
              "invalid UTF-8 data for CCSID 1208: invalid utf-8 sequence of 2 bytes from index 1");
    EXPECT_EQ(*cc::decode(Bytes{0xC3, 0xA4}, 1208), "\xC3\xA4");
}

TEST(Ccsid, InvariantJobNames) {
    EXPECT_EQ(cc::decode_job_name(Bytes{0xD8, 0xE9, 0xD9, 0xC3, 0xC8, 0xE3, 0x40, 0x40}), "QZRCHT");
    EXPECT_EQ(cc::decode_job_name(Bytes{0x40, 0xC1}), " A");
    EXPECT_EQ(cc::decode_job_name(Bytes{0x00}), ".");
    EXPECT_EQ(cc::decode_job_name(Bytes{0x5C}), ".");
    EXPECT_EQ(cc::decode_job_name(Bytes{0x7B, 0x5B, 0x7C}), "#$@");
    EXPECT_EQ(cc::decode_signon_job_name(Bytes{0x7B, 0x61, 0x6D, 0x81}), "./_a");
}

TEST(Ccsid, ConcurrentFirstUse) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { results[i] = *cc::decode(Bytes{0xC1, 0x5A, 0x9F}, 1143); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
}

}  // namespace
