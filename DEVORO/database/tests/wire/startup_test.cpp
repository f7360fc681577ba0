// The start-up exchanges of a database session: request layouts, the checks
// of the seed and start-server replies, the server attributes and the release test.

#include "DEVORO/database/src/sql/wire/startup.hpp"
#include "DEVORO/database/tests/support/reply_bytes.hpp"

#include <gtest/gtest.h>

namespace devoro::sql::wire {
namespace {

using testing::Attributes;
using testing::Bytes;
using testing::get16;
using testing::get32;
using testing::put16;
using testing::put32;
using testing::startup_reply;

using testing::error_text;

TEST(StartupRequests, Layouts) {
    // The frame is compared whole: a header of 20 bytes whose first word counts all 28, then the
    // eight seed bytes unchanged. The last header fields are the length 8 at offset 16 and the
    // request id 0x7001 at 18.
    const auto seed = seed_exchange_request({1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(Bytes(seed.data(), seed.data() + seed.size()),
              (Bytes{0, 0, 0, 28, 1, 0, 0xE0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0x70, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}));

    // The length of this value matters as well as its content: 20 bytes put a 3 at offset 20, and
    // the 8 bytes used at the end of the test put a 1 there.
    const Bytes substitute(20, 0xAB);
    // Ten EBCDIC bytes, filled up with the blank 0x40. The request must carry them as they are,
    // without encoding them again.
    const std::array<std::uint8_t, 10> user{0xE4, 0xE2, 0xC5, 0xD9, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40};
    const auto start = start_server_request(substitute, user);
    const Bytes s(start.data(), start.data() + start.size());
    // 64 is 20 bytes of header, 2 of template, 26 for the first parameter and 16 for the second.
    // The reads below use fixed offsets up to that end, so a wrong size must stop the test.
    ASSERT_EQ(s.size(), 64u);
    EXPECT_EQ(get32(s, 0), 64u);
    EXPECT_EQ(Bytes(s.begin() + 4, s.begin() + 6), (Bytes{2, 0}));
    EXPECT_EQ(get16(s, 16), 2);
    EXPECT_EQ(get16(s, 18), 0x7002);
    EXPECT_EQ(s[20], 3);
    EXPECT_EQ(s[21], 1);
    // A parameter's length word counts itself and the code point: 4 + 2 + 20 = 26. The next
    // parameter therefore starts at 22 + 26 = 48, and its 4 + 2 + 10 = 16 bytes end at 64.
    EXPECT_EQ(get32(s, 22), 26u);
    EXPECT_EQ(get16(s, 26), 0x1105);
    EXPECT_EQ(get32(s, 48), 16u);
    EXPECT_EQ(get16(s, 52), 0x1104);
    EXPECT_EQ(Bytes(s.begin() + 54, s.end()), Bytes(user.begin(), user.end()));
    EXPECT_EQ(start_server_request(Bytes(8, 1), user)[20], 1);
}

// Copies each parameter into plain bytes, keeping the order of the request, so that whole lists
// can be compared and printed by gtest.
std::vector<std::pair<std::uint16_t, Bytes>> parameters_of(const SqlRequest& request) {
    std::vector<std::pair<std::uint16_t, Bytes>> out;
    for (const auto& p : request.parameters)
        out.emplace_back(p.code_point, Bytes(p.data.data(), p.data.data() + p.data.size()));
    return out;
}

TEST(StartupRequests, ServerAttributes) {
    const SqlRequest plain = server_attributes_request(0, 1, false);
    EXPECT_EQ(plain.request_id, 0x1F80);
    EXPECT_EQ(plain.ors_bitmap, 0xC3000000u);
    EXPECT_EQ(plain.handle, 0);
    // The comparison includes order, and the order is not ascending: 0x3823 stands before 0x3821.
    // Sorting the parameters in the request would break this test.
    const std::vector<std::pair<std::uint16_t, Bytes>> expected = {
        {0x3801, {0x04, 0xB0}}, {0x3805, {0xF0}}, {0x3807, {0, 5}}, {0x3808, {0, 1}},
        {0x3809, {0, 2}},       {0x380A, {0, 1}}, {0x380C, {0, 1}}, {0x380E, {0, 0}},
        {0x3811, {0, 1}},       {0x3823, {0, 0}}, {0x3821, {0xF1}},
    };
    EXPECT_EQ(parameters_of(plain), expected);

    auto manual = parameters_of(server_attributes_request(2, 0, true));
    // The longer form has the same eleven places and two more at the end. The first argument, 2
    // here and 0 above, shows up in 0x380E at index 7. The size is asserted first because index 12
    // is read below.
    ASSERT_EQ(manual.size(), 13u);
    EXPECT_EQ(manual[7], (std::pair<std::uint16_t, Bytes>{0x380E, {0, 2}}));
    EXPECT_EQ(manual[10], (std::pair<std::uint16_t, Bytes>{0x3821, {0xF2}}));
    EXPECT_EQ(manual[11], (std::pair<std::uint16_t, Bytes>{0x3822, {0, 0, 0, 0}}));
    EXPECT_EQ(manual[12], (std::pair<std::uint16_t, Bytes>{0x3824, {0xD5}}));
}

TEST(StartupReplies, AuthenticationReplyChecks) {
    struct Case {
        std::string_view name;
        Bytes frame;
        std::uint16_t expected;
        std::string_view error;
        ErrorCategory category = ErrorCategory::Protocol;
    };
    // Both altered frames start from a valid reply and change one header field, so the refusal can
    // only come from that field. A start-up reply must carry correlation 0.
    Bytes correlated = startup_reply(0xF001, 0, Bytes(8));
    put32(correlated, 12, 1);
    Bytes foreign_server = startup_reply(0xF001, 0, Bytes(8));
    put16(foreign_server, 6, 0xE008);
    // A frame too short for the header gives the truncation text, not the one about a foreign
    // header. A non-zero return code is shown as eight hex digits, so 42 becomes 0x0000002A, and
    // it is the case that changes the category to Authentication.
    const Case cases[] = {
        {"seed reply", startup_reply(0xF001, 0, Bytes(8)), 0xF001, "<ok>"},
        {"start reply of 24 bytes", startup_reply(0xF002, 0), 0xF002, "<ok>"},
        {"other reply id", startup_reply(0xF002, 0, Bytes(8)), 0xF001, "foreign or malformed database reply header"},
        {"correlation", correlated, 0xF001, "foreign or malformed database reply header"},
        {"server id", foreign_server, 0xF001, "foreign or malformed database reply header"},
        {"short", Bytes{0, 0, 0}, 0xF002, "truncated SQL field"},
        {"rejected", startup_reply(0xF002, 0x0001000B), 0xF002, "database authentication rejected (0x0001000B)",
         ErrorCategory::Authentication},
        {"rejected 42", startup_reply(0xF001, 42, Bytes(8)), 0xF001, "database authentication rejected (0x0000002A)",
         ErrorCategory::Authentication},
    };
    for (const auto& c : cases) {
        auto r = parse_authentication_reply(c.frame, c.expected);
        EXPECT_EQ(error_text(r), c.error) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().category(), c.category) << c.name;
        }
    }
    // The length word is lowered along with the size. Otherwise the header check would refuse the
    // frame first, and the missing last byte of the 24 would never be noticed.
    Bytes twenty_three = startup_reply(0xF002, 0);
    twenty_three.resize(23);
    put32(twenty_three, 0, 23);
    EXPECT_EQ(error_text(parse_authentication_reply(twenty_three, 0xF002)), "truncated SQL field");
}

TEST(StartupReplies, JobNameField) {
    // Builds the field with n bytes after its 6-byte head, with a length word that agrees. A
    // refusal then comes from the field's minimum content and not from a bad length.
    auto with_job = [](std::size_t n) {
        Bytes p(6 + n, 0);
        put32(p, 0, static_cast<std::uint32_t>(6 + n));
        put16(p, 4, 0x111F);
        return startup_reply(0xF002, 0, p);
    };
    // The field may be absent altogether. Once present, it needs at least 4 bytes after the head.
    EXPECT_TRUE(parse_start_server_reply(startup_reply(0xF002, 0)));
    EXPECT_EQ(error_text(parse_start_server_reply(with_job(3))), "truncated SQL start job field");
    EXPECT_TRUE(parse_start_server_reply(with_job(4)));
}

TEST(StartupReplies, ServerAttributes) {
    // The attributes travel as one section under 0x3804. The other two arguments are what the
    // client asked for, and the reply has to confirm them.
    auto parse = [](const Attributes& a, std::uint8_t commitment, std::uint8_t naming) {
        ReplyParameters p;
        p[0x3804] = a.bytes();
        return parse_server_attributes_reply(p, commitment, naming);
    };
    auto ok = parse({}, 0, 0);
    ASSERT_TRUE(ok);
    // The identifier has 26 characters: two names padded with blanks to 10 each, then a number of
    // 6 digits.
    EXPECT_EQ(ok->job_identifier, "QZDASOINITQUSER     123456");
    EXPECT_EQ(ok->server_release, "V7R5M00000");
    EXPECT_EQ(ok->ccsid, 37);

    const std::string_view naming = "server did not establish the requested naming and commitment profile";
    const std::string_view iso = "server did not establish ISO date/time formats and separators";
    const std::string_view manual = "manual SQL transactions require a verified V5R3-or-newer server profile";
    struct Case {
        std::string_view name;
        Attributes attributes;
        std::uint8_t commitment;
        std::string_view error;
    };
    // The first row has two faults and shows that naming is checked before the formats. The
    // release counts only when commitment 2 is requested, which is why V4R1 passes with 0. V4R9
    // fails because the version outranks the release digit. V10R1 is refused although 10 is above
    // 5, since the layout has room for one version digit.
    const Case cases[] = {
        {"naming checked before formats", {.date_format = 1, .naming = 1}, 0, naming},
        {"commitment", {.commitment = 1}, 0, naming},
        {"date format", {.date_format = 1}, 0, iso},
        {"time separator", {.time_separator = 2}, 0, iso},
        {"job of 25 characters", {.job = "QZDASOINITQUSER     12345"}, 0, "invalid database job identifier"},
        {"job with a dash", {.job = "QZDASOINITQUSER-    123456"}, 0, "invalid database job identifier"},
        {"unknown CCSID", {.ccsid = 13488}, 0, "unsupported SQL text representation (CCSID 13488)"},
        {"manual on V5R3", {.commitment = 2, .release = "V5R3M00000"}, 2, "<ok>"},
        {"manual on V5R2", {.commitment = 2, .release = "V5R2M00000"}, 2, manual},
        {"manual on V4R9", {.commitment = 2, .release = "V4R9M00000"}, 2, manual},
        {"manual on V10R1", {.commitment = 2, .release = "V10R1M0000"}, 2, manual},
        {"no-commitment on an old release", {.release = "V4R1M00000"}, 0, "<ok>"},
        {"cut before the job", {.length = 2 + 113}, 0, "truncated SQL field"},
        {"cut before the CCSID", {.length = 2 + 20}, 0, "truncated SQL field"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(parse(c.attributes, c.commitment, 0)), c.error) << c.name;
    // An empty table is a different failure from a section that is cut short, and has its own
    // text.
    EXPECT_EQ(error_text(parse_server_attributes_reply({}, 0, 0)), "SQL server attributes were not returned");
}

// The parts are compared from left to right: V6R1 passes against 5.4 although 1 is less than 4,
// and in V7R0M90000 the 9 does not make up for release 0. Text that is too short or has a letter
// among its digits gives false, so an unreadable release never enables anything.
TEST(ServerRelease, AtLeast) {
    EXPECT_TRUE(server_release_at_least("V7R1M00000", 7, 1, 0));
    EXPECT_FALSE(server_release_at_least("V7R0M90000", 7, 1, 0));
    EXPECT_FALSE(server_release_at_least("V7R1M0", 7, 1, 0));
    EXPECT_TRUE(server_release_at_least("V5R4M00000", 5, 4, 0));
    EXPECT_FALSE(server_release_at_least("V5R3M00000", 5, 4, 0));
    EXPECT_FALSE(server_release_at_least("V5R4M0000x", 5, 4, 0));
    EXPECT_TRUE(server_release_at_least("V6R1M10000", 5, 4, 0));
}

TEST(ServerRelease, FunctionalLevel) {
    // The level is the last four digits, after the single modification digit: V7R5M00016 splits
    // into M0 and 0016, which is 16. A level of 0 is an answer and differs from no level.
    // V10R1M0000 has the right ten characters, so its length alone is not enough to accept it.
    const std::pair<std::string_view, std::optional<int>> cases[] = {
        {"V7R1M00005", 5},
        {"V7R5M00016", 16},
        {"V7R1M09999", 9999},
        {"V7R1M00000", 0},
        {"V7R1M0", std::nullopt},
        {"V7R1M0000x", std::nullopt},
        {"V10R1M0000", std::nullopt},
        {"", std::nullopt},
        {"V7R1M000050", std::nullopt},
    };
    for (const auto& [text, level] : cases) EXPECT_EQ(server_functional_level(text), level) << text;
}

}  // namespace
}  // namespace devoro::sql::wire
