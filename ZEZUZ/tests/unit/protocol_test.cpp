#include "ZEZUZ/src/remote_command/protocol.hpp"

#include "ZEZUZ/tests/unit/frames.hpp"

#include <gtest/gtest.h>

namespace {

namespace rp = zezuz::remote_command::protocol;
using zezuz::testing::add;
using zezuz::testing::add16;
using zezuz::testing::add32;
using Bytes = std::vector<std::uint8_t>;
using zezuz::testing::bytes_of;
using zezuz::testing::put16;
using zezuz::testing::put32;
using zezuz::testing::reply;

TEST(CommandRequests, Layouts) {
    EXPECT_EQ(bytes_of(rp::exchange_attributes_request()),
              (Bytes{0,  0,    0,    34, 0, 0,    0xE0, 0x08, 0,    0,    0,    0, 0, 0, 0, 0, 0,
                     14, 0x10, 0x01, 0,  0, 0x04, 0xB0, 0xF2, 0xF9, 0xF2, 0xF4, 0, 0, 0, 1, 0, 0}));
    const Bytes run = bytes_of(rp::run_command_request("DSPLIB", 11));
    ASSERT_EQ(run.size(), 43u);
    EXPECT_EQ(run[20], 6);
    EXPECT_EQ((Bytes(run.begin() + 21, run.begin() + 33)), (Bytes{0, 0, 0, 22, 0x11, 0x04, 0, 0, 0x04, 0xB0, 0, 'D'}));
    EXPECT_EQ(bytes_of(rp::run_command_request("X", 10))[20], 4);
    EXPECT_EQ(bytes_of(rp::end_job_request()),
              (Bytes{0, 0, 0, 20, 0, 0, 0xE0, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x04}));
}

TEST(CommandRequests, CallProgram) {
    std::vector<rp::ProgramParameter> params = {{{0x41, 0, 0}, 3, 11}, {{}, 180, 22}};
    auto req = rp::call_program_request(11, "qsys", "qusrobjd", params);
    ASSERT_TRUE(req);
    const Bytes r = bytes_of(*req);
    ASSERT_EQ(r.size(), 43u + 13 + 12);
    EXPECT_EQ((Bytes(r.begin() + 20, r.begin() + 24)), (Bytes{0xD8, 0xE4, 0xE2, 0xD9}));
    EXPECT_EQ((Bytes(r.begin() + 30, r.begin() + 40)),
              (Bytes{0xD8, 0xE2, 0xE8, 0xE2, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40}));
    EXPECT_EQ(r[40], 6);
    EXPECT_EQ((Bytes(r.begin() + 41, r.begin() + 56)), (Bytes{0, 2, 0, 0, 0, 13, 0x11, 0x03, 0, 0, 0, 3, 0, 11, 0x41}));
    EXPECT_EQ((Bytes(r.begin() + 56, r.end())), (Bytes{0, 0, 0, 12, 0x11, 0x03, 0, 0, 0, 180, 0, 22}));

    const std::string limit = "program parameters exceed their receiver or frame limits";
    std::vector<rp::ProgramParameter> too_long = {{{1, 2, 3}, 2, 11}};
    EXPECT_EQ(rp::call_program_request(11, "L", "P", too_long).error().message(), limit);
    EXPECT_EQ(rp::call_program_request(11, "L", "P", too_long).error().kind(), base::IoErrorKind::InvalidInput);
    std::vector<rp::ProgramParameter> too_big = {{{}, 16777217, 22}};
    EXPECT_FALSE(rp::call_program_request(11, "L", "P", too_big));
    std::vector<rp::ProgramParameter> many(65536, rp::ProgramParameter{{}, 1, 11});
    EXPECT_FALSE(rp::call_program_request(11, "L", "P", many));
    std::vector<rp::ProgramParameter> frame = {{Bytes(16777216 - 43 - 12 + 1, 1), 16777216, 11}};
    EXPECT_FALSE(rp::call_program_request(11, "L", "P", frame));
}

TEST(CommandReplies, HeaderChecks) {
    const Bytes wrong_server = reply(0x8002, Bytes(4, 0), 0xE002);
    EXPECT_EQ(rp::parse_run_command_reply(wrong_server, 37).error(),
              "unexpected command reply: length=24, server=E002, id=8002");
    EXPECT_EQ(rp::parse_run_command_reply(Bytes(23, 0), 37).error(),
              "reply 0x8002 requires at least 24 bytes; received 23");
}

TEST(CommandReplies, Attributes) {
    for (std::uint16_t rc : {0x0000, 0x0100, 0x0104, 0x0108, 0x0103, 0x0109}) {
        Bytes attr(16, 0);
        put16(attr, 0, rc);
        put32(attr, 2, 273);
        put16(attr, 14, 12);
        auto a = rp::parse_exchange_attributes_reply(reply(0x8001, attr));
        const bool accepted = rc == 0 || rc == 0x0100 || (rc >= 0x0104 && rc <= 0x0108);
        ASSERT_EQ(static_cast<bool>(a), accepted) << rc;
        if (accepted) {
            EXPECT_EQ(a->job_ccsid, 273u);
            EXPECT_EQ(a->datastream_level, 12);
        } else {
            EXPECT_EQ(a.error(),
                      zezuz::host_service::ReplyError(
                          "command attribute exchange failed with 0x" + zezuz::host_service::hex(rc, 4), rc));
        }
    }
}

Bytes basic_message(const Bytes& id, const Bytes& text, std::uint16_t type = 2, std::uint16_t severity = 40) {
    Bytes m = {0, 0, 0, 0, 0x11, 0x02};
    add(m, id);
    add16(m, type);
    add16(m, severity);
    add(m, Bytes(20, 0x40));
    add16(m, 3);
    add16(m, static_cast<std::uint16_t>(text.size()));
    add(m, {1, 2, 3});
    add(m, text);
    put32(m, 0, static_cast<std::uint32_t>(m.size()));
    return m;
}

Bytes prefixed(const Bytes& data) {
    Bytes out;
    add32(out, static_cast<std::uint32_t>(data.size()));
    add(out, data);
    return out;
}

const Bytes kCpf9801 = {0xC3, 0xD7, 0xC6, 0xF9, 0xF8, 0xF0, 0xF1};
// "*LIBL ä" in CCSID 273 is 5C D3 C9 C2 D3 40 C0; in 37 the last byte is '{'.
const Bytes kLiblText = {0x5C, 0xD3, 0xC9, 0xC2, 0xD3, 0x40, 0xC0, 0x40, 0x40};

TEST(CommandReplies, RunCommandMessageForms) {
    Bytes body = {0, 1, 0, 3};
    add(body, basic_message(kCpf9801, kLiblText));
    // 0x1106 form.
    Bytes m6 = {0, 0, 0, 0, 0x11, 0x06, 0, 0, 0, 0, 0, 0, 0, 0};
    add16(m6, 30);
    add32(m6, 2);
    add(m6, {0, 4});
    add(m6, prefixed(kCpf9801));
    add(m6, prefixed({1}));
    add(m6, prefixed({}));
    add(m6, prefixed({0xC1, 0xC2}));
    add(m6, prefixed({}));
    add(m6, prefixed({}));
    put32(m6, 0, static_cast<std::uint32_t>(m6.size()));
    add(body, m6);
    // 0x1107 form.
    Bytes m7 = {0, 0, 0, 0, 0x11, 0x07};
    add(m7, prefixed({0, 1, 0, 50}));
    add(m7, prefixed(kCpf9801));
    add(m7, prefixed({0xF1, 0xF5}));
    for (int i = 4; i <= 24; ++i) add(m7, prefixed({}));
    add(m7, prefixed({0xC8, 0x89}));
    add(m7, prefixed({}));
    put32(m7, 0, static_cast<std::uint32_t>(m7.size()));
    add(body, m7);
    body.push_back(0xEE);  // trailing bytes after the counted items are ignored
    const Bytes frame = reply(0x8002, body);

    auto r = rp::parse_run_command_reply(frame, 273);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->return_code, 1);
    ASSERT_EQ(r->messages.size(), 3u);
    EXPECT_EQ(r->messages[0], (rp::CommandMessage{"CPF9801", "*LIBL \xC3\xA4", 40, 2}));
    EXPECT_EQ(r->messages[1], (rp::CommandMessage{"CPF9801", "AB", 30, 4}));
    EXPECT_EQ(r->messages[2], (rp::CommandMessage{"CPF9801", "Hi", 50, 15}));
    // The same text under CCSID 37, and under a CCSID this client does not convert.
    EXPECT_EQ(rp::parse_run_command_reply(frame, 37)->messages[0].text, "*LIBL {");
    EXPECT_EQ(rp::parse_run_command_reply(frame, 65535)->messages[0].text, ".LIBL .");
}

TEST(CommandReplies, RunCommandErrors) {
    EXPECT_TRUE(rp::parse_run_command_reply(reply(0x8002, {0, 0, 0, 0}), 37)->messages.empty());
    Bytes two = {0, 0, 0, 2};
    add(two, basic_message(kCpf9801, {}));
    const Bytes frame = reply(0x8002, two);
    EXPECT_EQ(rp::parse_run_command_reply(frame, 37).error(),
              "missing 32-bit value at offset " + std::to_string(frame.size()));
    EXPECT_EQ(
        rp::parse_run_command_reply(reply(0x8002, {0, 0, 0, 1, 0, 0, 0, 12, 0x11, 0x02, 1, 2, 3, 4, 5, 6}), 37).error(),
        "message field overruns packet at offset 6");
    EXPECT_EQ(rp::parse_run_command_reply(reply(0x8002, {0, 0, 0, 1, 0, 0, 0, 6, 0x11, 0x99}), 37).error(),
              "unsupported message code point 0x1199");
    Bytes m7 = {0, 0, 0, 0, 0x11, 0x07};
    add(m7, prefixed({0, 1, 0}));
    put32(m7, 0, static_cast<std::uint32_t>(m7.size()));
    Bytes body = {0, 0, 0, 1};
    add(body, m7);
    EXPECT_EQ(rp::parse_run_command_reply(reply(0x8002, body), 37).error(),
              "detailed message severity is shorter than four bytes");
    Bytes overrun = {0, 0, 0, 0, 0x11, 0x07, 0, 0, 0, 9, 1};
    put32(overrun, 0, static_cast<std::uint32_t>(overrun.size()));
    body = {0, 0, 0, 1};
    add(body, overrun);
    EXPECT_EQ(rp::parse_run_command_reply(reply(0x8002, body), 37).error(),
              "message field overruns packet at offset 10");
}

Bytes call_reply(std::uint16_t id, std::uint16_t rc, const Bytes& data, std::uint32_t output, std::uint16_t usage) {
    Bytes body;
    add16(body, rc);
    add16(body, 0);
    add32(body, static_cast<std::uint32_t>(12 + data.size()));
    add16(body, 0x1103);
    add32(body, output);
    add16(body, usage);
    add(body, data);
    return reply(id, body);
}

TEST(CommandReplies, CallProgram) {
    EXPECT_EQ(*rp::parse_call_program_reply(call_reply(0x8003, 0, {1, 2}, 4, 22 + 11), "op", 10), (Bytes{1, 2, 0, 0}));
    EXPECT_EQ(*rp::parse_call_program_reply(call_reply(0x9003, 0, {1, 2}, 2, 11), "op", 10), (Bytes{1, 2}));
    EXPECT_EQ(*rp::parse_call_program_reply(call_reply(0x8003, 0, {0x1B, 0x41, 0x42, 0, 2}, 4, 22), "op", 10),
              (Bytes{0x41, 0x42, 0x41, 0x42}));
    EXPECT_EQ(rp::parse_call_program_reply(call_reply(0x8003, 0, {1, 2, 3}, 2, 33), "op", 10).error(),
              "op receiver parameter exceeds its output length");
    EXPECT_EQ(rp::parse_call_program_reply(call_reply(0x8002, 0, {}, 0, 33), "op", 10).error(),
              "unexpected op reply 0x8002");
    EXPECT_EQ(rp::parse_call_program_reply(call_reply(0x8003, 5, {}, 0, 33), "op", 10).error(),
              "op failed with 0x0005");
    EXPECT_EQ(rp::parse_call_program_reply(call_reply(0x8003, 0, {}, 11, 33), "op", 10).error(),
              "invalid op packet: receiver output length 11 exceeds the requested capacity 10");
    Bytes truncated = call_reply(0x8003, 0, {1, 2, 3}, 3, 33);
    truncated.pop_back();
    EXPECT_EQ(rp::parse_call_program_reply(truncated, "op", 10).error(), "op packet receiver parameter is malformed");
    Bytes tiny = call_reply(0x8003, 0, {}, 0, 33);
    put32(tiny, 24, 11);
    EXPECT_EQ(rp::parse_call_program_reply(tiny, "op", 10).error(), "op receiver parameter is too short");
    put32(tiny, 24, 12);
    tiny.resize(33);
    EXPECT_EQ(rp::parse_call_program_reply(tiny, "op", 10).error(), "missing 32-bit value at offset 30");
    EXPECT_EQ(rp::parse_call_program_reply(Bytes(19, 0), "op", 10).error(), "missing 16-bit value at offset 18");
}

TEST(CommandReplies, RunLengthExpansion) {
    EXPECT_EQ(*rp::rle_expand(Bytes{0x41, 0x1B, 0x1B, 0x42}, 3, "op"), (Bytes{0x41, 0x1B, 0x42}));
    EXPECT_EQ(*rp::rle_expand(Bytes{0x1B, 0x41, 0x42, 0, 3}, 6, "op"), (Bytes{0x41, 0x42, 0x41, 0x42, 0x41, 0x42}));
    EXPECT_EQ(rp::rle_expand(Bytes{0x1B, 0x41, 0x42, 0, 3}, 5, "op").error(), "op RLE output exceeds 5 bytes");
    EXPECT_EQ(rp::rle_expand(Bytes{0x41, 0x1B}, 5, "op").error(), "op ends with an incomplete RLE escape");
    EXPECT_EQ(rp::rle_expand(Bytes{0x1B, 0x41, 0x42, 0}, 5, "op").error(), "op contains an incomplete RLE repeater");
    EXPECT_EQ(rp::rle_expand(Bytes{0x41}, 2, "op").error(), "op RLE output is 1 bytes; expected 2");
    EXPECT_EQ(rp::rle_expand(Bytes{0x41, 0x42}, 1, "op").error(), "op packet RLE output exceeds 1 bytes");
    EXPECT_EQ(rp::rle_expand(Bytes{}, 16777217, "op").error(),
              "invalid op packet: RLE output length exceeds the decode limit");
}

TEST(NameFields, EncodeAndValidate) {
    EXPECT_EQ(rp::encode_name_field("qsys", 10), (Bytes{0xD8, 0xE2, 0xE8, 0xE2, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40}));
    EXPECT_EQ(rp::encode_name_field("ABCDEFGHIJK", 10),
              (Bytes{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1}));
    EXPECT_EQ(rp::encode_name_field("\xC3\xA4", 2), (Bytes{0x6F, 0x6F}));
    EXPECT_EQ(rp::encode_name_field("*LIBL", 6), (Bytes{0x5C, 0xD3, 0xC9, 0xC2, 0xD3, 0x40}));
    const auto q = rp::encode_qualified_name("obj", "lib");
    EXPECT_EQ(q[0], 0xD6);
    EXPECT_EQ(q[10], 0xD3);

    EXPECT_EQ(*zezuz::qsys::validate_library_name("qgpl"), "QGPL");
    EXPECT_EQ(*zezuz::qsys::validate_library_name("#LIB.1"), "#LIB.1");
    for (const char* bad : {"1LIB", "_LIB", "", "ABCDEFGHIJK"}) {
        auto r = zezuz::qsys::validate_library_name(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().category(), zezuz::ErrorCategory::InvalidInput);
        EXPECT_EQ(r.error().display(),
                  "invalid one-shot library name " + std::string(bad) + "; expected an unquoted ZID i system name");
    }
    EXPECT_EQ(*rp::read_u16_at(Bytes{1, 2, 3}, 1), 0x0203);
    EXPECT_EQ(rp::read_u16_at(Bytes{1, 2, 3}, 2).error(), "missing 16-bit value at offset 2");
}

}  // namespace
