// Readers of program-call replies: descriptions, storage, file metadata, lists
// and path resolution.

#include "rudiv/tests/qsys_unit/replies.hpp"

#include "rudiv/src/qsys/call_reply.hpp"
#include "rudiv/src/qsys/object_description.hpp"
#include "rudiv/src/qsys/session/path_resolution/path_resolution.hpp"
#include "rudiv/src/qsys/session/user_space.hpp"
#include "rudiv/src/qsys/source_file/metadata.hpp"
#include "rudiv/src/qsys/storage/storage.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace rudiv::qsys;
using namespace qsys_test;

TEST(QsysReplies, ReplyChecksAndFieldReaders) {
    EXPECT_EQ(protocol::check_call_reply(Bytes(19, 0), "list objects").error(), "missing 16-bit value at offset 18");
    EXPECT_EQ(protocol::check_call_reply(call_reply({}, 0, 0x8002), "list objects").error(),
              "unexpected list objects reply 0x8002");
    EXPECT_TRUE(protocol::check_call_reply(call_reply({}, 0, 0x9003), "x"));
    EXPECT_EQ(protocol::check_call_reply(call_reply({}, 0x501), "list source members").error(),
              "list source members failed with 0x0501");
    EXPECT_EQ(*protocol::read_u32_at(Bytes{0, 0, 0, 0, 0, 0, 1, 2}, 4), 0x102u);
    EXPECT_EQ(protocol::read_u32_at(Bytes(8, 0), 5).error(), "missing 32-bit value at offset 5");
    EXPECT_EQ(protocol::read_u16_at(Bytes(8, 0), ~std::size_t{0}).error(),
              "missing 16-bit value at offset " + std::to_string(~std::size_t{0}));
}

Bytes objd0200(std::string_view library, std::uint32_t returned = 180) {
    Bytes r(180, 0x40);
    put32(r, 0, returned);
    put32(r, 4, 180);
    put_text(r, 8, "PROG", 10);
    put_text(r, 18, library, 10);
    put_text(r, 28, "**PGM", 10);
    put_text(r, 38, "DEVLIB", 10);
    put32(r, 48, 1);
    put_text(r, 52, "QPGMR", 10);
    put_text(r, 64, "1241216101112", 13);
    put_text(r, 77, "1241217101112", 13);
    put_text(r, 90, "RPGLE", 10);
    put_text(r, 100, "  Order entry  ", 50);
    put_text(r, 150, "QRPGLESRC", 10);
    put_text(r, 160, "DEVLIB", 10);
    put_text(r, 170, "PROG", 10);
    return r;
}

TEST(QsysReplies, ObjectDescriptions) {
    for (const char* special : {"*LIBL", "*CURLIB"}) {
        auto d = parse_object_description(call_reply({{objd0200(special), 180}}), 37);
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(d->library, "DEVLIB");
    }
    auto d = parse_object_description(call_reply({{objd0200("*libl"), 180}}), 37);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, (ObjectDescription{"PROG", "*libl", "PGM", "RPGLE", "QPGMR", "1241216101112", "1241217101112",
                                     "Order entry", "QRPGLESRC", "DEVLIB", "PROG", 1}));
    EXPECT_EQ(parse_object_description(call_reply({{objd0200("A", 179), 180}}), 37).error(),
              "retrieve object description did not return OBJD0200");
    EXPECT_EQ(parse_object_description(call_reply({{objd0200("A"), 180}}, 0x500), 37).error(),
              "retrieve object description failed with 0x0500");
    const auto request = object_description_request("devlib", "prog", "PGM");
    ASSERT_EQ(request.size(), 6u);
    EXPECT_EQ(request[4].data, (Bytes{0x5C, 0xD7, 0xC7, 0xD4, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40}));
    EXPECT_EQ(request[0].max_length, 180u);
    EXPECT_EQ(request[5].max_length, 8u);
}

TEST(QsysReplies, MemberDescriptions) {
    Bytes r(134, 0x40);
    put32(r, 0, 134);
    put_text(r, 28, "HELLO", 10);
    put_text(r, 48, "RPGLE", 10);
    put_text(r, 84, "Say hello!", 50);
    auto m = parse_member_description(call_reply({{r, 332}}), 37);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, (MemberDescription{"HELLO", "RPGLE", "Say hello!"}));
    Bytes shorter(r.begin(), r.end() - 1);
    EXPECT_EQ(parse_member_description(call_reply({{shorter, 133}}), 37).error(),
              "member-description receiver does not contain member text");
    put32(r, 0, 133);
    EXPECT_EQ(parse_member_description(call_reply({{r, 332}}), 37).error(),
              "retrieve member description did not return a complete description");
}

TEST(QsysReplies, SystemStorage) {
    auto reply = [](std::uint32_t returned, std::uint32_t usage) {
        Bytes r(60, 0);
        put32(r, 4, returned);
        put32(r, 48, 1000);
        put32(r, 52, usage);
        put32(r, 56, 2000);
        return call_reply({{r, 144}});
    };
    EXPECT_EQ(*storage::parse_system_status(reply(60, 1'000'000)), (storage::SystemStorage{1000, 1'000'000, 2000}));
    EXPECT_EQ(storage::parse_system_status(reply(60, 1'000'001)).error(),
              "system ASP reported invalid usage value 1000001");
    EXPECT_EQ(storage::parse_system_status(reply(59, 1)).error(),
              "retrieve system status did not return SSTS0200 storage fields");
}

TEST(QsysReplies, FileDescriptionsAndRecordFormats) {
    auto fild0100 = [](std::size_t size, bool source, std::uint16_t length) {
        Bytes r(size, 0);
        if (source) r[8] = 0x08;
        if (size > 305) put16(r, 304, length);
        return call_reply({{r, static_cast<std::uint32_t>(size)}});
    };
    EXPECT_EQ(*parse_file_description(fild0100(306, true, 112)), (FileDescription{112, true}));
    EXPECT_EQ(*parse_file_description(fild0100(400, false, 1)), (FileDescription{1, false}));
    EXPECT_EQ(parse_file_description(fild0100(305, true, 112)).error(),
              "file-description receiver does not contain a record length");
    EXPECT_EQ(parse_file_description(fild0100(400, true, 12)).error(), "source file reported invalid record length 12");

    auto fild0200 = [](std::uint32_t returned, std::uint32_t length, bool ccsid_valid) {
        Bytes r(70, 0);
        put32(r, 0, returned);
        put16(r, 45, 273);
        r[61] = ccsid_valid ? 0x04 : 0xFB;
        put32(r, 66, length);
        return call_reply({{r, 256}});
    };
    EXPECT_EQ(*parse_record_format(fild0200(70, 13, true)), (SourceFileMetadata{13, 273}));
    EXPECT_EQ(*parse_record_format(fild0200(70, 92, false)), (SourceFileMetadata{92, std::nullopt}));
    EXPECT_EQ(parse_record_format(fild0200(70, 12, true)).error(), "source file reported invalid record length 12");
    EXPECT_EQ(parse_record_format(fild0200(69, 92, true)).error(),
              "file-format receiver does not contain source format metadata");
}

struct ListSpace {
    Bytes bytes;
    ListSpace(std::uint32_t count, std::uint32_t entry_size, char status = 'C', std::uint32_t ccsid = 0) {
        const std::uint32_t header = 192, offset = 300;
        bytes.assign(offset + count * entry_size, 0);
        put32(bytes, 104, static_cast<std::uint32_t>(bytes.size()));
        bytes[103] = ebcdic(status);
        put32(bytes, 116, header);
        bytes[header + 84] = ebcdic('1');
        put32(bytes, 124, offset);
        put32(bytes, 132, count);
        put32(bytes, 136, entry_size);
        put32(bytes, 140, ccsid);
    }
    std::size_t entry(std::uint32_t i, std::uint32_t size) const { return 300 + i * size; }
};

TEST(QsysReplies, MemberListsAreSortedAndChecked) {
    ListSpace space(3, 100);
    const char* names[] = {"ORDERS", "HELLO", "HELLO"};
    const char* texts[] = {"Order entry", "first", "second"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto at = space.entry(i, 100);
        put_text(space.bytes, at, names[i], 10);
        put_text(space.bytes, at + 10, "RPGLE", 10);
        put_text(space.bytes, at + 20, "1241216101112", 13);
        put_text(space.bytes, at + 33, "", 13);
        put_text(space.bytes, at + 46, texts[i], 50);
    }
    space.bytes[space.entry(2, 100) + 95] = 0x05;  // a trailing tab stays in a member text
    auto members = session::parse_member_list(space.bytes, 37);
    ASSERT_TRUE(members) << members.error();
    ASSERT_EQ(members->size(), 3u);
    EXPECT_EQ((*members)[0], (MemberListEntry{"HELLO", "RPGLE", "first", "1241216101112", ""}));
    EXPECT_EQ((*members)[1].text, "second" + std::string(43, ' ') + "\t");
    EXPECT_EQ((*members)[2].name, "ORDERS");

    EXPECT_TRUE(session::parse_member_list(ListSpace(0, 100).bytes, 37)->empty());
    EXPECT_EQ(session::parse_member_list(ListSpace(0, 100, 'I').bytes, 37).error(),
              "QUSLMBR returned incomplete list status \"I\"");
    EXPECT_EQ(session::parse_member_list(ListSpace(0, 99).bytes, 37).error(),
              "QUSLMBR returned invalid MBRL0200 entry size 99");
    ListSpace data(0, 100);
    data.bytes[192 + 84] = ebcdic('0');
    EXPECT_EQ(session::parse_member_list(data.bytes, 37).error(),
              "QUSLMBR database file is not a source physical file");
    ListSpace overrun(1, 100);
    put32(overrun.bytes, 132, 2);
    EXPECT_EQ(session::parse_member_list(overrun.bytes, 37).error(), "QUSLMBR list entries overrun the user space");
    EXPECT_EQ(session::parse_member_list(ListSpace(0, 100, 'C', 70000).bytes, 37).error(),
              "QUSLMBR returned unsupported list CCSID 70000");
    EXPECT_EQ(session::parse_list_header(Bytes(191, 0)).error(),
              "QUSLMBR user space header is 191 bytes; expected 192");
    EXPECT_EQ(session::parse_list_header(Bytes(192, 0), "QUSLOBJ").error(), "QUSLOBJ reported invalid used size 0");
    ListSpace shortened(1, 100);
    shortened.bytes.resize(shortened.bytes.size() - 1);
    EXPECT_EQ(session::parse_member_list(shortened.bytes, 37).error(),
              "QUSLMBR user space uses 400 bytes but only 399 were retrieved");
}

TEST(QsysReplies, ObjectListsDropLockedAndUnauthorisedEntries) {
    ListSpace space(3, 108, 'C', 0xFFFFFFFF);
    const char* statuses[] = {" ", "L", "A"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto at = space.entry(i, 108);
        put_text(space.bytes, at, "QRPGLESRC", 10);
        put_text(space.bytes, at + 10, "DEVLIB", 10);
        put_text(space.bytes, at + 20, "*FILE", 10);
        put_text(space.bytes, at + 30, statuses[i], 1);
        put_text(space.bytes, at + 31, "PF", 10);
        put_text(space.bytes, at + 41, "RPG sources", 50);
    }
    auto objects = session::parse_object_list(space.bytes, 37);
    ASSERT_TRUE(objects) << objects.error();
    ASSERT_EQ(objects->size(), 1u);
    EXPECT_EQ(objects->front(), (ObjectListEntry{"QRPGLESRC", "DEVLIB", "FILE", "PF", "RPG sources"}));
    EXPECT_EQ(session::parse_object_list(ListSpace(0, 107).bytes, 37).error(),
              "QUSLOBJ returned invalid OBJL0200 entry size 107");
    EXPECT_EQ(session::parse_object_list(ListSpace(0, 108, 'P').bytes, 37).error(),
              "QUSLOBJ returned incomplete list status \"P\"");
}

namespace pr = session::path_resolution;

struct Resolution {
    Bytes qzruclsp_error = Bytes(16, 0);
    Bytes receiver = Bytes(184, 0);
    Bytes procedure_error = Bytes(16, 0);
    Resolution() {
        put32(receiver, 0, 184);
        put32(receiver, 4, 184);
        put32(receiver, 8, 1208);
        name(156, "*SYSBAS");
    }
    void name(std::size_t at, std::string_view text) {
        std::fill(receiver.begin() + static_cast<std::ptrdiff_t>(at),
                  receiver.begin() + static_cast<std::ptrdiff_t>(at + 20), 0);
        std::copy(text.begin(), text.end(), receiver.begin() + static_cast<std::ptrdiff_t>(at));
    }
    static void message(Bytes& code, std::string_view id) {
        put32(code, 4, 16);
        for (std::size_t i = 0; i < 7; ++i) code[8 + i] = i < id.size() ? ebcdic(id[i]) : 0x40;
    }
    Bytes reply() const { return call_reply({{qzruclsp_error, 16}, {{}, 4}, {receiver, 184}, {procedure_error, 16}}); }
};

TEST(QsysReplies, PathResolutionAnswers) {
    Resolution r;
    r.name(12, "MYLIB");
    r.name(60, "QRPGLESRC");
    r.name(88, "*FILE");
    r.name(108, "ORDERS");
    r.name(136, "*MBR");
    EXPECT_EQ(*pr::resolve_qsys_object_name(r.reply()), "/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/ORDERS.MBR");
    r.name(108, "");
    r.name(88, "*file");
    EXPECT_EQ(*pr::resolve_qsys_object_name(r.reply()), "/QSYS.LIB/MYLIB.LIB/QRPGLESRC.file");
    r.name(60, "");
    EXPECT_EQ(*pr::resolve_qsys_object_name(r.reply()), "/QSYS.LIB/MYLIB.LIB");

    for (const char* bad_type : {"*", "*-X"}) {
        Resolution t = r;
        t.name(60, "OBJ");
        t.name(88, bad_type);
        EXPECT_EQ(pr::resolve_qsys_object_name(t.reply()).error().display(), "invalid QSYS object type");
    }
    Resolution asp = r;
    asp.name(156, "IASP1");
    EXPECT_EQ(pr::resolve_qsys_object_name(asp.reply()).error().category(), zezuz::ErrorCategory::Unsupported);
    Resolution unterminated = r;
    std::fill(unterminated.receiver.begin() + 12, unterminated.receiver.begin() + 40, 'A');
    EXPECT_EQ(pr::resolve_qsys_object_name(unterminated.reply()).error().display(), "unterminated QSYS0100 name");
    auto trailing = r.reply();
    trailing.push_back(0);
    qsys_test::put32(trailing, 0, static_cast<std::uint32_t>(trailing.size()));
    EXPECT_EQ(pr::resolve_qsys_object_name(trailing).error().display(), "unexpected trailing path-resolution data");
}

TEST(QsysReplies, PathResolutionMessages) {
    Resolution not_qsys;
    Resolution::message(not_qsys.procedure_error, "CPFA0DB");
    auto none = pr::resolve_qsys_object_name(not_qsys.reply());
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_FALSE(*none);

    Resolution own;
    Resolution::message(own.qzruclsp_error, "CPFA0DB");
    Resolution::message(own.procedure_error, "CPFA0A9");
    auto error = pr::resolve_qsys_object_name(own.reply());
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().category(), zezuz::ErrorCategory::Unknown);
    auto source = error.error().source()->as<pr::PathResolutionError>();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->message_id(), "CPFA0DB");
    EXPECT_FALSE(source->target_api());

    Resolution busy;
    Resolution::message(busy.procedure_error, "CPFA09E");
    auto conflict = pr::resolve_qsys_object_name(busy.reply());
    EXPECT_EQ(conflict.error().category(), zezuz::ErrorCategory::Conflict);
    EXPECT_EQ(conflict.error().conflict_kind(), zezuz::ConflictKind::Busy);
    EXPECT_EQ(conflict.error().display(), "resolve IFS target failed: CPFA09E");

    Resolution lower;
    Resolution::message(lower.procedure_error, "cpfa0a9");
    EXPECT_EQ(pr::resolve_qsys_object_name(lower.reply()).error().display(), "invalid path-resolution message ID");
}

TEST(QsysReplies, PathResolutionRequests) {
    using namespace std::string_view_literals;
    for (auto bad : {""sv, "relative"sv, "/a*b"sv, "/a\0b"sv}) EXPECT_FALSE(pr::path_resolution_request(bad));
    EXPECT_FALSE(pr::path_resolution_request("/" + std::string(16384, 'a')));
    auto request = pr::path_resolution_request("/home/dev/src.mbr");
    ASSERT_TRUE(request);
    ASSERT_EQ(request->size(), 13u);
    const auto& path = (*request)[7].data;
    EXPECT_EQ(path.size(), 32u + 2 * 17);
    EXPECT_EQ(path[3], 0xB0);  // 1200
    EXPECT_EQ(path[15], 2);
    EXPECT_EQ(path[19], 34);
    EXPECT_EQ(path[21], 0x2F);
    EXPECT_EQ((*request)[1].data.size(), 25u);
    EXPECT_EQ((*request)[8].max_length, 184u);
}

}  // namespace
