// Byte layouts of the file-server requests and the reply parsers.

#include "rudiv/src/ifs/protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace ifs_protocol_test {
namespace {

using namespace rudiv::ifs;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t u32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}
std::uint16_t u16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }
std::uint64_t u64(const Bytes& b, std::size_t at) { return (std::uint64_t{u32(b, at)} << 32) | u32(b, at + 4); }
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = v >> 8;
    b[at + 1] = v & 0xFF;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
    put32(b, at, v >> 32);
    put32(b, at + 4, v & 0xFFFFFFFF);
}

// A reply frame of `size` bytes with a correct header.
Bytes reply(std::uint16_t id, std::size_t size, std::uint16_t template_length = 0) {
    Bytes b(size, 0);
    put32(b, 0, static_cast<std::uint32_t>(size));
    put16(b, 6, 0xE002);
    put16(b, 16, template_length);
    put16(b, 18, id);
    return b;
}
void append_item(Bytes& b, std::uint16_t cp, const Bytes& data) {
    const auto at = b.size();
    b.resize(at + 6 + data.size());
    put32(b, at, static_cast<std::uint32_t>(data.size() + 6));
    put16(b, at + 4, cp);
    std::copy(data.begin(), data.end(), b.begin() + at + 6);
    put32(b, 0, static_cast<std::uint32_t>(b.size()));
}

TEST(FileServerRequests, Layouts) {
    auto attrs = protocol::encode_request(protocol::ExchangeAttributes{});
    ASSERT_EQ(attrs.size(), 42u);
    EXPECT_EQ(Bytes(attrs.end() - 12, attrs.end()), (Bytes{0, 0, 0, 0x0C, 0, 0x0A, 0x04, 0xB0, 0x34, 0xB0, 0xF2, 0}));

    auto read15 = protocol::encode_request(protocol::ReadFile{5, 7, 100, 15});
    ASSERT_EQ(read15.size(), 42u);
    EXPECT_EQ(u16(read15, 16), 22);
    EXPECT_EQ(u32(read15, 22), 7u);
    EXPECT_EQ(u32(read15, 30), 5u);
    EXPECT_EQ(u32(read15, 34), 100u);
    auto read16 = protocol::encode_request(protocol::ReadFile{5, 7, 100, 16});
    ASSERT_EQ(read16.size(), 58u);
    EXPECT_EQ(u16(read16, 16), 38);
    EXPECT_EQ(u32(read16, 30), 0u);
    EXPECT_EQ(u64(read16, 50), 5u);

    const Bytes three{1, 2, 3};
    auto write16 = protocol::encode_request(protocol::WriteFile{three, 9, 1, 16});
    ASSERT_EQ(write16.size(), 63u);
    EXPECT_EQ(u32(write16, 54), 9u);
    EXPECT_EQ(u16(write16, 58), 0x0020);
    EXPECT_EQ(Bytes(write16.begin() + 60, write16.end()), three);
    EXPECT_EQ(u64(write16, 46), 9u);
    auto write15 = protocol::encode_request(protocol::WriteFile{three, 9, 1, 15});
    EXPECT_EQ(write15.size(), 47u);
    EXPECT_EQ(u32(write15, 30), 9u);

    auto th15 = protocol::encode_request(protocol::TruncateHandle{10, 4, 15});
    ASSERT_EQ(th15.size(), 68u);
    EXPECT_EQ(u32(th15, 0), 68u);
    EXPECT_EQ(u16(th15, 16), 48);
    EXPECT_EQ(u32(th15, 22), 4u);
    EXPECT_EQ(u32(th15, 64), 10u);
    auto th16 = protocol::encode_request(protocol::TruncateHandle{10, 4, 16});
    ASSERT_EQ(th16.size(), 76u);
    EXPECT_EQ(u64(th16, 68), 10u);

    auto close = protocol::encode_request(protocol::CloseFile{3});
    ASSERT_EQ(close.size(), 41u);
    EXPECT_EQ(u16(close, 16), 21);
    EXPECT_EQ(u16(close, 30), 0x0064);

    auto rename = protocol::encode_request(protocol::Rename{"a", "bc", 1200, true});
    ASSERT_EQ(rename.size(), 54u);
    EXPECT_EQ(u32(rename, 36), 8u);
    EXPECT_EQ(u16(rename, 40), 0x0003);
    EXPECT_EQ(u16(rename, 42), 0x0061);
    EXPECT_EQ(u32(rename, 44), 10u);
    EXPECT_EQ(u16(rename, 48), 0x0004);
    EXPECT_EQ(Bytes(rename.begin() + 50, rename.end()), (Bytes{0, 0x62, 0, 0x63}));
    EXPECT_EQ(rename[35], 1);

    auto list = protocol::encode_request(protocol::ListAttributes{"\xF0\x9F\x98\x80", 1200});  // U+1F600
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(Bytes(list.begin() + 46, list.end()), (Bytes{0xD8, 0x3D, 0xDE, 0x00}));
    EXPECT_EQ(u16(list, 36), 0x0101);

    auto open16 = protocol::encode_request(protocol::OpenFileForWrite{"/a", 1200, 16, 4});
    ASSERT_EQ(open16.size(), 74u);
    EXPECT_EQ(u16(open16, 28), 0xFFFF);
    EXPECT_EQ(u16(open16, 36), 4);
    EXPECT_EQ(u16(open16, 68), 0x0002);
    auto open15 = protocol::encode_request(protocol::OpenFile{"/a", 1200, 15});
    ASSERT_EQ(open15.size(), 66u);
    EXPECT_EQ(u16(open15, 36), 8);
    EXPECT_EQ(u16(open15, 60), 0x0002);

    auto truncate = protocol::encode_request(protocol::Truncate{"/a", 0x100000000, 1200, 16});
    ASSERT_EQ(truncate.size(), 86u);
    EXPECT_EQ(u64(truncate, 68), 0x100000000u);
    EXPECT_EQ(operation_name(FileServerRequest{protocol::Truncate{}}), "ifs.truncate");
}

TEST(FileServerReplies, ReturnCodeTexts) {
    EXPECT_EQ(describe_request_failure(2, "/x"), "file not found for /x (return code 2)");
    EXPECT_EQ(describe_request_failure(34, "/x"), "stale file handle for /x (return code 34)");
    for (std::uint16_t rc : {0, 8, 18, 35})
        EXPECT_EQ(describe_request_failure(rc, "/x"),
                  "file-service request failed for /x (return code " + std::to_string(rc) + ")");
}

TEST(FileServerReplies, ReturnCodesDecideTheCategory) {
    using zezuz::ConflictKind;
    using zezuz::ErrorCategory;
    struct Case {
        std::uint16_t rc;
        ErrorCategory category;
        std::optional<ConflictKind> conflict;
    };
    const Case cases[] = {
        {1, ErrorCategory::Conflict, ConflictKind::Busy},  {2, ErrorCategory::RemotePath, std::nullopt},
        {3, ErrorCategory::RemotePath, std::nullopt},      {4, ErrorCategory::Conflict, ConflictKind::AlreadyExists},
        {5, ErrorCategory::Permission, std::nullopt},      {9, ErrorCategory::Unknown, std::nullopt},
        {13, ErrorCategory::Permission, std::nullopt},     {17, ErrorCategory::Protocol, std::nullopt},
        {20, ErrorCategory::Unsupported, std::nullopt},    {23, ErrorCategory::Unsupported, std::nullopt},
        {32, ErrorCategory::Conflict, ConflictKind::Busy}, {33, ErrorCategory::Conflict, ConflictKind::Busy},
        {99, ErrorCategory::Unknown, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto e = request_failure(c.rc, "/p");
        EXPECT_EQ(e.category(), c.category) << c.rc;
        EXPECT_EQ(e.conflict_kind(), c.conflict) << c.rc;
        EXPECT_EQ(e.display(), describe_request_failure(c.rc, "/p"));
        EXPECT_EQ(e.host_code(), zezuz::error::HostCode(zezuz::error::HostReturnCode{0xE002, c.rc})) << c.rc;
    }
    // Whatever the code says wins over the words: a text that would read as
    // "in use" keeps the code's category.
    const auto coded = reply_error(ReplyError("file is in use, says the text", 2));
    EXPECT_EQ(coded.category(), ErrorCategory::RemotePath);
    EXPECT_EQ(reply_error(ReplyError("file is in use, says the text")).category(), ErrorCategory::Conflict);
}

TEST(FileServerReplies, HeaderAndOpen) {
    auto rc0 = reply(0x8001, 24);
    EXPECT_EQ(protocol::parse_open_reply(rc0, 16, "/p").error(),
              ReplyError("file-service request failed for /p (return code 0)", 0));
    put16(rc0, 22, 1);
    EXPECT_EQ(protocol::parse_open_reply(rc0, 16, "/p").error(),
              ReplyError("file is in use for /p (return code 1)", 1));
    EXPECT_EQ(protocol::parse_open_reply(reply(0x8001, 23), 16, "/p").error(),
              ReplyError("missing 16-bit value at offset 22"));
    EXPECT_EQ(protocol::parse_open_reply(reply(0x8002, 96), 16, "/p").error(),
              ReplyError("reply 0x8002 requires at least 97 bytes; received 96"));
    auto open15 = reply(0x8002, 66);
    put32(open15, 22, 9);
    put16(open15, 34, 37);
    put32(open15, 62, 1234);
    auto o15 = protocol::parse_open_reply(open15, 15, "/p");
    ASSERT_TRUE(o15) << o15.error().text;
    EXPECT_EQ(o15->handle, 9u);
    EXPECT_EQ(o15->data_ccsid, 37);
    EXPECT_EQ(o15->size, 1234u);
    auto open16 = reply(0x8002, 97);
    put64(open16, 89, 0x123456789);
    EXPECT_EQ(protocol::parse_open_reply(open16, 16, "/p")->size, 0x123456789u);

    auto mismatch = reply(0x8005, 98);
    put32(mismatch, 0, 100);
    EXPECT_EQ(protocol::check_reply_header(mismatch, 0x8005, 20).error(),
              "unexpected file-service reply: length=100, server=E002, id=8005");
}

TEST(FileServerReplies, ReadAndWrite) {
    auto read = reply(0x8003, 24);
    append_item(read, 0x0005, {1, 2, 3});
    auto data = protocol::parse_read_reply(read);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(Bytes(data->begin(), data->end()), (Bytes{1, 2, 3}));
    put16(read, 28, 0x0006);
    EXPECT_EQ(protocol::parse_read_reply(read).error(),
              "file-service read reply has an unexpected data field identifier: 0x0006");
    put32(read, 24, 100);
    EXPECT_EQ(protocol::parse_read_reply(read).error(), "invalid field length 100 at offset 24");

    struct Case {
        std::uint32_t unwritten;
        const char* error;
    } cases[] = {{0, nullptr},
                 {4, "file-service wrote 6 of 10 bytes to /p"},
                 {11, "file-service reported 11 unwritten bytes for a 10-byte write to /p"}};
    for (const auto& c : cases) {
        auto w = reply(0x800B, 32);
        put32(w, 28, c.unwritten);
        auto n = protocol::parse_write_reply(w, 10, "/p");
        if (c.error) { EXPECT_EQ(n.error(), ReplyError(c.error)); }
        else EXPECT_EQ(*n, 10u);
    }
    auto refused = reply(0x800B, 32);
    put16(refused, 22, 5);
    EXPECT_EQ(protocol::parse_write_reply(refused, 10, "/p").error(),
              ReplyError("access denied for /p (return code 5)", 5));
}

TEST(FileServerReplies, ReadReplyJudgedFromItsHead) {
    // A reader looks at the first 30 bytes of a read reply before its data: the
    // verdict on the head and the frame's length is the whole frame's verdict.
    auto good = reply(0x8003, 24);
    append_item(good, 0x0005, Bytes(500, 7));
    auto trailing = good;
    trailing.insert(trailing.end(), {9, 9});
    put32(trailing, 0, static_cast<std::uint32_t>(trailing.size()));
    auto other_cp = good;
    put16(other_cp, 28, 0x0006);
    auto overlong = good;
    put32(overlong, 24, 507);
    auto short_ll = good;
    put32(short_ll, 24, 5);
    auto other_server = good;
    put16(other_server, 6, 0xE008);
    auto wrong_length = good;
    put32(wrong_length, 0, 600);
    auto empty = reply(0x8003, 24);
    append_item(empty, 0x0005, {});
    const auto tiny = reply(0x8003, 24);
    const std::pair<const char*, Bytes> cases[] = {
        {"500 data bytes", good},
        {"bytes after the item", trailing},
        {"another code point", other_cp},
        {"item past the frame", overlong},
        {"item below 6", short_ll},
        {"another server", other_server},
        {"another length", wrong_length},
        {"no data", empty},
        {"no item", tiny},
    };
    for (const auto& [what, frame] : cases) {
        const auto whole = protocol::parse_read_reply(frame);
        const auto head = base::ByteSpan(frame).first(std::min<std::size_t>(frame.size(), protocol::kReadReplyHead));
        const auto judged = protocol::parse_read_reply_head(head, frame.size());
        ASSERT_EQ(whole.has_value(), judged.has_value()) << what;
        if (!whole) {
            EXPECT_EQ(judged.error(), whole.error()) << what;
            continue;
        }
        EXPECT_EQ(judged->offset, static_cast<std::size_t>(whole->data() - frame.data())) << what;
        EXPECT_EQ(judged->length, whole->size()) << what;
    }
}

Bytes entry_frame(std::size_t fixed, const std::vector<std::pair<std::uint16_t, Bytes>>& items) {
    auto b = reply(0x8005, fixed, static_cast<std::uint16_t>(fixed - 20));
    for (const auto& [cp, data] : items) append_item(b, cp, data);
    return b;
}

TEST(FileServerReplies, AttributeEntries) {
    const Bytes ab{0, 'a', 0, 'b'};
    auto f = entry_frame(89, {{0x0002, {0, 'x'}}, {0x0002, ab}});
    put16(f, 54, 2);
    put32(f, 34, 999999);
    put32(f, 30, 77);
    put64(f, 81, 5000000000ULL);
    put32(f, 46, 12);
    auto e = protocol::parse_attribute_entry(f, 8);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->name, "ab");
    EXPECT_TRUE(e->is_directory());
    EXPECT_EQ(e->modified_nanos, 999999000u);
    EXPECT_EQ(e->modified_seconds, 77u);
    EXPECT_EQ(e->size, 5000000000ULL);
    EXPECT_EQ(protocol::parse_attribute_entry(f, 7)->size, 12u);

    // Level 8: the 64-bit size at 81 needs a frame of at least 89 bytes.
    for (auto [filler, expected] : {std::pair<std::size_t, std::uint64_t>{16, 12}, {17, 0x0102030405060708ULL}}) {
        auto g = entry_frame(56, {{0x0002, ab}, {0x0099, Bytes(filler, 0)}});
        put32(g, 46, 12);
        if (g.size() >= 89) put64(g, 81, 0x0102030405060708ULL);
        EXPECT_EQ(protocol::parse_attribute_entry(g, 8)->size, expected) << g.size();
    }
    for (auto [wire, kind] : {std::pair{0, 8}, {9, 8}, {2, 1}, {3, 2}, {1, 0}}) {
        auto g = entry_frame(56, {{0x0002, ab}});
        put16(g, 54, static_cast<std::uint16_t>(wire));
        EXPECT_EQ(protocol::parse_attribute_entry(g, 16)->object_kind, kind) << wire;
    }
    // A link is flagged at offset 91 of a long entry whatever its wire type;
    // the byte counts only inside the template, not as item data.
    struct LinkCase {
        std::uint16_t wire;
        std::optional<std::uint8_t> flag;  // written at 91 of a 92-byte template end
        bool link;
    };
    for (const auto& c : {LinkCase{1, 1, true}, LinkCase{1, 0, false}, LinkCase{3, 0, true}, LinkCase{1, {}, false}}) {
        // Without a flag: a short template whose first item's code point 0x0001 puts a 1 at 91.
        auto g = c.flag ? entry_frame(92, {{0x0002, ab}}) : entry_frame(86, {{0x0001, {}}, {0x0002, ab}});
        put16(g, 54, c.wire);
        if (c.flag) g[91] = *c.flag;
        ASSERT_EQ(g[91], c.flag.value_or(1));
        auto entry = protocol::parse_attribute_entry(g, 16);
        ASSERT_TRUE(entry) << entry.error();
        EXPECT_EQ(entry->is_link(), c.link) << c.wire << " " << c.flag.has_value();
        EXPECT_FALSE(entry->is_directory());
    }

    // The access date beside the modification date, or none when its
    // sub-second part is out of range or its seconds are 0.
    struct AccessCase {
        std::uint32_t seconds, micros, want_seconds, want_nanos;
    };
    for (const auto& c : {AccessCase{1300000000, 123456, 1300000000, 123456000}, AccessCase{5, 999999, 5, 999999000},
                          AccessCase{1300000000, 1000000, 0, 0}, AccessCase{0, 17, 0, 0}}) {
        auto g = entry_frame(56, {{0x0002, ab}});
        put32(g, 30, 77);
        put32(g, 38, c.seconds);
        put32(g, 42, c.micros);
        auto entry = protocol::parse_attribute_entry(g, 16);
        ASSERT_TRUE(entry) << entry.error();
        EXPECT_EQ(entry->accessed_seconds, c.want_seconds) << c.seconds << "." << c.micros;
        EXPECT_EQ(entry->accessed_nanos, c.want_nanos) << c.seconds << "." << c.micros;
        EXPECT_EQ(entry->modified_seconds, 77u);
    }

    auto bad_micros = entry_frame(56, {{0x0002, ab}});
    put32(bad_micros, 34, 1000000);
    EXPECT_EQ(protocol::parse_attribute_entry(bad_micros, 16).error(),
              "file-service modification timestamp has invalid microseconds value 1000000");
    EXPECT_EQ(protocol::parse_attribute_entry(entry_frame(56, {{0x0002, {0, 'a', 0}}}), 16).error(),
              "UTF-16 field has an odd byte length");
    EXPECT_EQ(protocol::parse_attribute_entry(entry_frame(56, {{0x0002, {0xD8, 0x00, 0, 'a'}}}), 16).error(),
              "invalid UTF-16 file name: invalid utf-16: lone surrogate found");
    EXPECT_EQ(protocol::parse_attribute_entry(entry_frame(56, {}), 16).error(),
              "file-service list reply has no name field");

    Bytes ccsid141(135, 0), ccsid142(136, 0);
    ccsid142[134] = 0x01;
    ccsid142[135] = 0x11;  // 273 at item offset 140
    EXPECT_FALSE(
        protocol::parse_attribute_entry(entry_frame(56, {{0x000F, ccsid141}, {0x0002, ab}}), 16)->object_ccsid);
    EXPECT_EQ(protocol::parse_attribute_entry(entry_frame(56, {{0x000F, ccsid142}, {0x0002, ab}}), 16)->object_ccsid,
              273);
    EXPECT_EQ(*protocol::parse_object_attribute_reply(entry_frame(20, {{0x000F, ccsid142}})), 273);
    EXPECT_FALSE(*protocol::parse_object_attribute_reply(entry_frame(20, {{0x0002, ab}})));
}

TEST(FileServerReplies, ConnectReplies) {
    auto attrs = reply(0x8009, 30);
    put16(attrs, 22, 16);
    put32(attrs, 26, 32000);
    append_item(attrs, 0x000A, {0x04, 0xB0});
    auto a = protocol::parse_exchange_attributes_reply(attrs);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->preferred_ccsid, 1200);
    EXPECT_EQ(a->datastream_level, 16);
    EXPECT_EQ(a->server_word, 32000u);
    auto no_list = reply(0x8009, 30);
    append_item(no_list, 0x000B, {0x04, 0xB0});
    EXPECT_EQ(protocol::parse_exchange_attributes_reply(no_list).error(),
              "file-service attribute reply has no preferred CCSID");
}

}  // namespace
}  // namespace ifs_protocol_test
