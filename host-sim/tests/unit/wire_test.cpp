// RLE, password substitutes, message items and CCSID conversion.

#include "host-sim/src/auth/substitute.hpp"
#include "host-sim/src/rmtcmd/messages.hpp"
#include "host-sim/src/rmtcmd/rle.hpp"
#include "host-sim/src/wire/ccsid.hpp"
#include "host-sim/src/wire/datastream.hpp"

#include <gtest/gtest.h>

namespace {
using hostsim::wire::Bytes;

TEST(HostSimRle, CompressesRunsAndRoundTrips) {
    Bytes blanks(100, 0x40);
    // The escape 0x1B, the pair 0x40 0x40 and a two-byte count of 0x0032: 50 pairs make the 100
    // blanks.
    auto packed = hostsim::rmtcmd::rle_compress(blanks);
    EXPECT_EQ(packed, (Bytes{0x1B, 0x40, 0x40, 0x00, 0x32}));
    // Escapes are doubled; short runs stay literal.
    EXPECT_EQ(hostsim::rmtcmd::rle_compress(Bytes{0x41, 0x1B, 0x42}), (Bytes{0x41, 0x1B, 0x1B, 0x42}));
    Bytes mixed;
    // Every seventh byte is the escape itself, 143 of them in 1000; the others change value every
    // 50 bytes, so literals, escapes and runs lie close together.
    for (int i = 0; i < 1000; ++i) mixed.push_back(static_cast<std::uint8_t>(i % 7 == 0 ? 0x1B : (i / 50)));
    // An odd number of zeros cannot be made of pairs alone: 35000 pairs leave one byte over.
    mixed.insert(mixed.end(), 70001, 0x00);
    auto round = hostsim::rmtcmd::rle_expand(hostsim::rmtcmd::rle_compress(mixed), mixed.size());
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, mixed);
    // The expansion rules the clients follow.
    EXPECT_EQ(*hostsim::rmtcmd::rle_expand(Bytes{0x1B, 0x41, 0x42, 0x00, 0x03}, 6),
              (Bytes{0x41, 0x42, 0x41, 0x42, 0x41, 0x42}));
    // Three times the pair is six bytes, one more than the size given, so the expansion is refused
    // rather than cut.
    EXPECT_FALSE(hostsim::rmtcmd::rle_expand(Bytes{0x1B, 0x41, 0x42, 0x00, 0x03}, 5));
    // An escape as the last byte has nothing after it to say what it stands for.
    EXPECT_FALSE(hostsim::rmtcmd::rle_expand(Bytes{0x41, 0x1B}, 2));
}

TEST(HostSimSubstitute, DesAndSha1MatchPublishedVectors) {
    // FIPS 81 / the classic DES example.
    hostsim::auth::Block key{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    hostsim::auth::Block plain{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(hostsim::auth::des_encrypt(key, plain),
              (hostsim::auth::Block{0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05}));
    // FIPS 180 "abc".
    auto d = hostsim::auth::sha1(hostsim::wire::as_bytes("abc"));
    // The first two bytes and the last of the 20-byte digest stand for the whole.
    EXPECT_EQ(d[0], 0xA9);
    EXPECT_EQ(d[1], 0x99);
    EXPECT_EQ(d[19], 0x9D);
}

TEST(HostSimSubstitute, LevelsAndPasswordRules) {
    hostsim::auth::Seed cs{1, 2, 3, 4, 5, 6, 7, 8}, ss{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto des = hostsim::auth::expected_substitute(0, "USER", "secret", cs, ss);
    ASSERT_TRUE(des);
    // One DES block; the value of level 2 below is a SHA-1 digest of 20 bytes.
    EXPECT_EQ(des->size(), 8u);
    // Level 0-1 passwords are case-blind; level 2-3 are not.
    EXPECT_EQ(*des, *hostsim::auth::expected_substitute(1, "USER", "SECRET", cs, ss));
    auto sha = hostsim::auth::expected_substitute(2, "USER", "secret", cs, ss);
    ASSERT_TRUE(sha);
    EXPECT_EQ(sha->size(), 20u);
    EXPECT_NE(*sha, *hostsim::auth::expected_substitute(3, "USER", "SECRET", cs, ss));
    // The seeds enter the value.
    hostsim::auth::Seed other = cs;
    // One bit of the first seed is enough: its last byte goes from 8 to 9.
    other[7] ^= 1;
    EXPECT_NE(*des, *hostsim::auth::expected_substitute(0, "USER", "secret", other, ss));
    // A digit first gets a Q in front, so ten characters starting with a digit do not fit.
    EXPECT_TRUE(hostsim::auth::expected_substitute(0, "USER", "123456789", cs, ss));
    EXPECT_FALSE(hostsim::auth::expected_substitute(0, "USER", "1234567890", cs, ss));
    EXPECT_FALSE(hostsim::auth::expected_substitute(0, "USER", "has blank", cs, ss));
    // The literal is in two parts because a hexadecimal escape takes as many digits as follow: in
    // one piece, the "e" would be read as part of \x9F.
    EXPECT_FALSE(hostsim::auth::expected_substitute(0, "USER",
                                                    "stra\xC3\x9F"
                                                    "e",
                                                    cs, ss));
    // An umlaut is accepted even at level 0, unlike the sharp s above. Here "r" is no hexadecimal
    // digit, so the literal needs no split.
    EXPECT_TRUE(hostsim::auth::expected_substitute(0, "USER", "b\xC3\xA4r", cs, ss));
    // At level 2 an empty password still yields a value instead of being refused.
    EXPECT_TRUE(hostsim::auth::expected_substitute(2, "USER", "", cs, ss));
    EXPECT_TRUE(hostsim::auth::verify_substitute(2, "USER", "secret", cs, ss, *sha));
    // A value of another level's length, 8 bytes against 20, does not match even though it comes
    // from the same password.
    EXPECT_FALSE(hostsim::auth::verify_substitute(2, "USER", "secret", cs, ss, *des));
}

TEST(HostSimCcsid, ConvertsExactlyThroughIcu) {
    EXPECT_EQ(*hostsim::wire::encode("A 1", 37), (Bytes{0xC1, 0x40, 0xF1}));
    EXPECT_EQ(*hostsim::wire::decode(Bytes{0xC1, 0x40, 0xF1}, 37), "A 1");
    // The euro sign has a place in 1140 but none in 37, where the next check wants a refusal and
    // not a substitute character.
    EXPECT_EQ(*hostsim::wire::encode("\xE2\x82\xAC", 1140), (Bytes{0x9F}));
    EXPECT_FALSE(hostsim::wire::encode("\xE2\x82\xAC", 37));
    // The surrogate pair D83D DE00 is the single character U+1F600, four bytes in UTF-8.
    EXPECT_EQ(*hostsim::wire::decode(Bytes{0xD8, 0x3D, 0xDE, 0x00}, 1200), "\xF0\x9F\x98\x80");
    // The first half of a surrogate pair alone is no character and is refused.
    EXPECT_FALSE(hostsim::wire::decode(Bytes{0xD8, 0x00}, 1200));
    // UTF-16 of ASCII alone takes a shorter way than ICU, with the same bytes.
    EXPECT_EQ(*hostsim::wire::encode("A1", 1200), (Bytes{0x00, 0x41, 0x00, 0x31}));
    EXPECT_EQ(*hostsim::wire::decode(Bytes{0x00, 0x41, 0x00, 0x31}, 13488), "A1");
    // One character beyond ASCII in the text, so the shorter way does not apply to the whole of
    // it.
    EXPECT_EQ(*hostsim::wire::encode("A\xC3\xA9", 1200), (Bytes{0x00, 0x41, 0x00, 0xE9}));
    EXPECT_EQ(*hostsim::wire::decode(Bytes{0x00, 0x41, 0x00, 0xE9}, 1200), "A\xC3\xA9");
    // Three bytes are one and a half UTF-16 units. The next check starts with plain ASCII and ends
    // in half a pair, so a good beginning must not carry a bad end through.
    EXPECT_FALSE(hostsim::wire::decode(Bytes{0x00, 0x41, 0x00}, 1200));
    EXPECT_FALSE(hostsim::wire::decode(Bytes{0x00, 0x41, 0xD8, 0x00}, 1200));
    // Empty texts (an empty CLOB) in every form.
    for (std::uint32_t ccsid : {37u, 273u, 1140u, 1200u, 1208u, 13488u}) {
        SCOPED_TRACE(ccsid);
        auto encoded = hostsim::wire::encode("", ccsid);
        // An empty result must be a success: the error side is ruled out before the value is
        // looked at.
        ASSERT_TRUE(encoded) << encoded.error();
        EXPECT_TRUE(encoded->empty());
        auto decoded = hostsim::wire::decode(Bytes{}, ccsid);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, "");
    }
    EXPECT_FALSE(hostsim::wire::ccsid_supported(930));
    // The name is padded with EBCDIC blanks (0x40) to the width asked for, and its lower case is
    // kept.
    EXPECT_EQ(hostsim::wire::name_field("qsys", 6), (Bytes{0x98, 0xA2, 0xA8, 0xA2, 0x40, 0x40}));
}

TEST(HostSimMessages, ItemFormsCarryIdTypeSeverityAndText) {
    auto m = hostsim::rmtcmd::escape("CPF0006", "Errors occurred in command.");
    for (std::uint8_t option : {0, 4, 6}) {
        auto cp = hostsim::rmtcmd::message_code_point(option);
        auto item = hostsim::rmtcmd::message_item(m, cp, 37);
        auto items = hostsim::wire::parse_items(item, 0);
        ASSERT_TRUE(items) << items.error();
        ASSERT_EQ(items->size(), 1u);
        EXPECT_EQ((*items)[0].cp, cp);
        // The item is searched as raw bytes for the encoded id and text, so this loop does not
        // depend on where each form places them.
        std::string all(item.begin(), item.end());
        auto id = *hostsim::wire::encode("CPF0006", 37);
        auto text = *hostsim::wire::encode("Errors occurred in command.", 37);
        EXPECT_NE(all.find(std::string(id.begin(), id.end())), std::string::npos);
        EXPECT_NE(all.find(std::string(text.begin(), text.end())), std::string::npos);
    }
    auto basic = hostsim::rmtcmd::message_item(m, 0x1102, 37);
    // Two-byte numbers, high byte first, at fixed places in this form: 0x000F is 15 and 0x0028 is
    // 40.
    EXPECT_EQ((basic[13] << 8) | basic[14], 15);  // type
    EXPECT_EQ((basic[15] << 8) | basic[16], 40);  // severity
}

}  // namespace
