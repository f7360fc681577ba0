// The pure codecs of the host-service layer: fields, item walks, reply-header
// checks in each server's wording, and the seed exchange and start-server
// requests and replies every server but sign-on shares.

#include "ZEZUZ/src/host_service/datastream.hpp"
#include "ZEZUZ/src/host_service/frame_buffer.hpp"
#include "ZEZUZ/src/host_service/handshake.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"

#include "ZEZUZ/tests/unit/frames.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace hs = zezuz::host_service;
using zezuz::testing::add;
using Bytes = std::vector<std::uint8_t>;
using zezuz::testing::bytes_of;
using zezuz::testing::put16;
using zezuz::testing::put32;
using zezuz::testing::reply;

// A file server whose texts differ from the remote-command server's in every field.
constexpr hs::Service kFiles{
    .server_id = hs::kFileServerId,
    .frame_name = "ZID i file-service",
    .reply_name = "file-service",
    .handshake =
        {
            .seeds_refused = "file-service seed exchange failed",
            .start_refused = "file-service authentication failed",
            .missing_job_name = "file-service start reply did not include a job name",
        },
};
const hs::Service& kCommands = zezuz::remote_command::channel::kService;

TEST(Datastream, Fields) {
    const Bytes b = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(*hs::read_u16_at(b, 7), 0x0809);
    EXPECT_EQ(hs::read_u16_at(b, 8).error(), "missing 16-bit value at offset 8");
    EXPECT_EQ(*hs::read_u32_at(b, 4), 0x05060708u);
    EXPECT_EQ(hs::read_u32_at(b, 6).error(), "missing 32-bit value at offset 6");
    EXPECT_EQ(*hs::read_u64_at(b, 1), 0x0203040506070809u);
    EXPECT_EQ(hs::read_u64_at(b, 2).error(), "missing 64-bit value at offset 2");
    EXPECT_EQ(hs::read_u8_at(b, 9).error(), "missing 8-bit value at offset 9");
    EXPECT_EQ(hs::read_u16_at(b, std::numeric_limits<std::size_t>::max()).error(),
              "missing 16-bit value at offset " + std::to_string(std::numeric_limits<std::size_t>::max()));
}

TEST(Datastream, FieldBounds) {
    EXPECT_TRUE(hs::check_field_bounds(30, 24, 6));
    EXPECT_EQ(hs::check_field_bounds(30, 24, 5).error(), "invalid field length 5 at offset 24");
    EXPECT_FALSE(hs::check_field_bounds(30, 24, 7));
    EXPECT_FALSE(hs::check_field_bounds(30, std::numeric_limits<std::size_t>::max() - 2, 6));
}

TEST(Datastream, ItemWalkStaysInsideTheFrame) {
    struct Case {
        const char* what;
        Bytes items;  // from offset 24
        std::vector<std::uint16_t> code_points;
        std::string error;
    };
    const Case cases[] = {
        {"none", {}, {}, ""},
        {"an empty item and one ending at the frame's end",
         {0, 0, 0, 6, 0x11, 0x01, 0, 0, 0, 8, 0x11, 0x02, 7, 7},
         {0x1101, 0x1102},
         ""},
        {"LL below 6", {0, 0, 0, 5, 0x11, 0x01}, {}, "invalid field length 5 at offset 24"},
        {"LL past the end",
         {0, 0, 0, 6, 0x11, 0x01, 0, 0, 0, 9, 0x11, 0x02, 1},
         {0x1101},
         "invalid field length 9 at offset 30"},
        {"LL that would wrap the offset",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x01},
         {},
         "invalid field length 4294967295 at offset 24"},
        {"frame ending inside an LL", {0, 0, 0, 6, 0x11, 0x01, 0, 0}, {0x1101}, "missing 32-bit value at offset 30"},
    };
    for (const auto& c : cases) {
        Bytes frame(24, 0);
        add(frame, c.items);
        std::vector<std::uint16_t> seen;
        auto walked = hs::for_each_item(frame, 24, [&](const hs::Item& item) {
            EXPECT_EQ(item.data.size() + 6, item.length) << c.what;
            EXPECT_LE(item.offset + item.length, frame.size()) << c.what;
            seen.push_back(item.code_point);
        });
        EXPECT_EQ(seen, c.code_points) << c.what;
        EXPECT_EQ(walked ? std::string() : walked.error(), c.error) << c.what;
    }

    // A visitor may stop the walk; the items start after the template.
    Bytes frame(20, 0);
    put16(frame, 16, 2);
    add(frame, {9, 9, 0, 0, 0, 6, 0x11, 0x01, 0, 0, 0, 6, 0x11, 0x02});
    ASSERT_EQ(*hs::items_start(frame), 22u);
    int visits = 0;
    EXPECT_TRUE(hs::for_each_item(frame, 22, [&](const hs::Item&) { return ++visits < 1; }));
    EXPECT_EQ(visits, 1);
    EXPECT_EQ(hs::items_start(Bytes(17, 0)).error(), "missing 16-bit value at offset 16");
}

TEST(Datastream, ReplyHeaderChecksInEachServersWording) {
    struct Case {
        Bytes frame;
        hs::HeaderFault fault;
        std::string command_text;
        std::string file_text;
    };
    Bytes long_length = reply(0x8002, Bytes(4, 0), 0xE008);
    put32(long_length, 0, 100);
    const Case cases[] = {
        {Bytes(23, 0), hs::HeaderFault::TooShort, "reply 0x8002 requires at least 24 bytes; received 23",
         "reply 0x8002 requires at least 24 bytes; received 23"},
        {Bytes(7, 0), hs::HeaderFault::TooShort, "reply 0x8002 requires at least 24 bytes; received 7",
         "reply 0x8002 requires at least 24 bytes; received 7"},
        {long_length, hs::HeaderFault::WrongLength, "unexpected command reply: length=100, server=E008, id=8002",
         "unexpected file-service reply: length=100, server=E008, id=8002"},
        {reply(0x8002, Bytes(4, 0), 0xE004), hs::HeaderFault::WrongServer,
         "unexpected command reply: length=24, server=E004, id=8002",
         "unexpected file-service reply: length=24, server=E004, id=8002"},
        {reply(0x8003, Bytes(4, 0), 0xE008), hs::HeaderFault::WrongReply,
         "unexpected command reply: length=24, server=E008, id=8003",
         "unexpected file-service reply: length=24, server=E008, id=8003"},
    };
    for (const auto& c : cases) {
        auto inspected = hs::inspect_reply_header(c.frame, 0xE008, 0x8002, 24);
        ASSERT_FALSE(inspected) << c.command_text;
        EXPECT_EQ(inspected.error().fault, c.fault) << c.command_text;
        EXPECT_EQ(hs::check_reply_header(c.frame, 0xE008, "command", 0x8002, 24).error(), c.command_text);
        EXPECT_EQ(hs::check_reply_header(c.frame, 0xE008, "file-service", 0x8002, 24).error(), c.file_text);
    }
    const auto good = hs::check_reply_header(reply(0x8002, Bytes(4, 0), 0xE008), 0xE008, "command", 0x8002, 24);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->total_length, 24u);
}

TEST(Handshake, RequestLayouts) {
    EXPECT_EQ(bytes_of(hs::exchange_seeds_request(0xE008, 0x1122334455667788)),
              (Bytes{0, 0, 0, 28, 3,    0,    0xE0, 0x08, 0,    0,    0,    0,    0,    0,
                     0, 0, 0, 8,  0x70, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(bytes_of(hs::exchange_seeds_request(0xE002, 0x0102030405060708)),
              (Bytes{0, 0, 0, 0x1C, 3, 0, 0xE0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0x70, 1, 1, 2, 3, 4, 5, 6, 7, 8}));
    const std::array<std::uint8_t, 10> user = {0xC2, 0xD6, 0xC2, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40};
    const Bytes start = bytes_of(hs::start_server_request(0xE008, Bytes(20, 0xAA), user));
    ASSERT_EQ(start.size(), 64u);
    EXPECT_EQ(start[4], 2);
    EXPECT_EQ((Bytes(start.begin() + 6, start.begin() + 8)), (Bytes{0xE0, 0x08}));
    EXPECT_EQ(start[20], 3);
    EXPECT_EQ(start[21], 1);
    EXPECT_EQ((Bytes(start.begin() + 22, start.begin() + 28)), (Bytes{0, 0, 0, 26, 0x11, 0x05}));
    EXPECT_EQ((Bytes(start.begin() + 48, start.begin() + 54)), (Bytes{0, 0, 0, 16, 0x11, 0x04}));
    EXPECT_EQ((Bytes(start.begin() + 54, start.end())), Bytes(user.begin(), user.end()));
    const Bytes des = bytes_of(hs::start_server_request(0xE002, Bytes(8, 1), user));
    EXPECT_EQ(des.size(), 52u);
    EXPECT_EQ(des[20], 1);
}

TEST(Handshake, SeedsRepliesOfEachServer) {
    for (const hs::Service* service : {&kCommands, &kFiles}) {
        Bytes body = {0, 0, 0, 0, 9, 8, 7, 6, 5, 4, 3, 2};
        Bytes seeds = reply(0xF001, body, service->server_id);
        seeds[5] = 3;
        auto s = hs::parse_seeds_reply(seeds, *service);
        ASSERT_TRUE(s) << s.error().text;
        EXPECT_EQ(s->password_level, 3);
        EXPECT_EQ(s->server_seed, (std::array<std::uint8_t, 8>{9, 8, 7, 6, 5, 4, 3, 2}));
        body[3] = 0x10;
        EXPECT_EQ(hs::parse_seeds_reply(reply(0xF001, body, service->server_id), *service).error(),
                  hs::ReplyError(std::string(service->handshake.seeds_refused) + " with 0x00000010", 0x10));
        EXPECT_EQ(hs::parse_seeds_reply(reply(0xF001, {0, 0, 0, 0}, service->server_id), *service).error().text,
                  "reply 0xF001 requires at least 32 bytes; received 24");
    }
    EXPECT_EQ(hs::parse_seeds_reply(reply(0xF001, Bytes(12, 0), 0xE002), kCommands).error().text,
              "unexpected command reply: length=32, server=E002, id=F001");
}

TEST(Handshake, StartServerRepliesOfEachServer) {
    for (const hs::Service* service : {&kCommands, &kFiles}) {
        const auto parse = [&](const Bytes& body) {
            return hs::parse_start_server_reply(reply(0xF002, body, service->server_id), *service);
        };
        Bytes start = {0, 0, 0, 0};
        add(start, {0, 0, 0, 8, 0x11, 0x20, 1, 2});                                 // skipped item
        add(start, {0, 0, 0, 9, 0x11, 0x1F, 0, 0, 0});                              // too short, skipped
        add(start, {0, 0, 0, 14, 0x11, 0x1F, 0, 0, 0, 0, 0xD8, 0xE9, 0x40, 0x40});  // the job name
        EXPECT_EQ(*parse(start), "QZ");
        EXPECT_EQ(parse({0, 0, 0, 0}).error(), hs::ReplyError(std::string(service->handshake.missing_job_name)));
        EXPECT_EQ(parse({0, 0, 0, 0, 0, 0, 0, 5, 1, 1}).error().text, "invalid field length 5 at offset 24");
        EXPECT_EQ(parse({0, 0, 0, 0, 0, 0}).error().text, "missing 32-bit value at offset 24");
        EXPECT_EQ(parse({0, 0, 0, 0x0A}).error(),
                  hs::ReplyError(std::string(service->handshake.start_refused) + " with 0x0000000A", 0x0A));
    }
}

TEST(FrameBuffer, ResizedWithoutLosingItsStorage) {
    hs::FrameBuffer frame;
    frame.resize_for_overwrite(1000);
    const std::uint8_t* storage = frame.data();
    frame[999] = 7;
    frame.resize_for_overwrite(20);
    EXPECT_EQ(frame.size(), 20u);
    frame.resize_for_overwrite(1000);
    EXPECT_EQ(frame.data(), storage);
    EXPECT_EQ(frame.capacity(), 1000u);

    const Bytes bytes = {1, 2, 3};
    hs::FrameBuffer copy(bytes);
    hs::FrameBuffer other = copy;
    EXPECT_EQ(other.to_vector(), bytes);
    EXPECT_EQ(other, copy);
    hs::FrameBuffer moved = std::move(other);
    EXPECT_EQ(moved.to_vector(), bytes);
    EXPECT_TRUE(other.empty());
    const base::ByteSpan view = moved;
    EXPECT_EQ(view.size(), 3u);
}

}  // namespace
