// Remote path rules, source-text normalisation, record coding and the QSYS
// call parameters.

#include "rudiv/src/ifs/paths.hpp"
#include "rudiv/src/ifs/write.hpp"
#include "rudiv/src/qsys/session/source_files/source_text.hpp"
#include "rudiv/src/source_member/records.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudiv;

TEST(RemotePaths, Normalisation) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},
        {"   ", "/"},
        {"\\home\\user\\", "/home/user"},
        {"home", "/home"},
        {"/", "/"},
        {"//", "/"},
        {"///", "/"},
        {"/a//", "/a"},
        {"  /a/b \t", "/a/b"},
        {"\xE3\x80\x80/x\xC2\xA0", "/x"},
        {"/qsys/mylib/qrpglesrc/main.mbr", "/QSYS.LIB/mylib.LIB/qrpglesrc.FILE/main.MBR"},
        {"/QSYS.LIB/A.LIB/B.FILE/C.MBR", "/QSYS.LIB/A.LIB/B.FILE/C.MBR"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(ifs::normalize_remote_path(in), out) << in;
    EXPECT_FALSE(ifs::refuse_root_modification("/"));
    EXPECT_TRUE(ifs::refuse_root_modification("/a"));
    EXPECT_TRUE(ifs::refuse_root_modification(""));
}

TEST(RemotePaths, QsysRules) {
    for (auto p : {"/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/MAIN.mbr", "/qsys.lib/x.mbr", "/qsys.lib/.MBR"})
        EXPECT_TRUE(ifs::is_qsys_member_path(p)) << p;
    for (auto p : {"/QSYS.LIB/MYLIB.LIB/F.FILE/", "/QSYS.LIBX/A.MBR", "/home/a.mbr"})
        EXPECT_FALSE(ifs::is_qsys_member_path(p)) << p;
    EXPECT_TRUE(ifs::reject_qsys_object_read("/QSYS.LIB/A.LIB/B.FILE/C.MBR", true));
    auto refused = ifs::reject_qsys_object_read("/QSYS.LIB/A.LIB/B.FILE/C.MBR", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), base::IoErrorKind::Unsupported);
    EXPECT_TRUE(ifs::reject_qsys_object_read("/home/x", false));
    EXPECT_FALSE(ifs::reject_qsys_object_read("\\qsys\\x", false));

    EXPECT_TRUE(ifs::check_offset_datastream_level(0xFFFFFFFF, 1));
    EXPECT_EQ(ifs::check_offset_datastream_level(0x100000000, 15).error(),
              "file offset 4294967296 requires file-service data stream level 16 or newer");
    EXPECT_TRUE(ifs::check_offset_datastream_level(0x100000000, 16));

    using K = qsys::QsysContainerKind;
    const std::tuple<const char*, const char*, K> kinds[] = {
        {"*LIB", "", K::Container},       {"**lib", "x", K::Container},      {"*FILE", "", K::Undetermined},
        {"*FILE", "pf", K::Undetermined}, {"*FILE", "PF-SRC", K::Container}, {"*FILE", "LF", K::NotContainer},
        {"*PGM", "", K::NotContainer}};
    for (auto [type, attr, kind] : kinds) EXPECT_EQ(qsys::object_container_kind(type, attr), kind) << type << attr;
}

TEST(SourceText, Normalisation) {
    using qsys::source_file::normalize_source_text;
    const std::pair<std::string, std::string> cases[] = {
        {"A\r\nB", "A    \r\nB    "},
        {"A\rB", "A    \nB    "},
        {"A\n", "A    \n"},
        {"", ""},
        {"\n", "     \n"},
        // Tabs and control characters are kept (the member writer refuses them).
        {"**FREE\n\tx\nab\tc\n\x07", "**FREE\n\tx\nab\tc\n\x07"},
        {"**free\nab", "**free\nab   "},
        {"\tC* comment", "\tC* comment"},
        {"\t\tX", "\t\tX  "},
        {"\t", "\t    "},
        {"12", "12   "},
        {"1234567\t8", "1234567\t8"},
        {"\x01"
         "2\t4",
         "\x01"
         "2\t4 "},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_source_text(in), out) << in;
    EXPECT_EQ(qsys::source_file::file_key("qgpl", "qrpglesrc"),
              (std::pair<std::string, std::string>{"QGPL", "QRPGLESRC"}));
    EXPECT_EQ(qsys::source_file::file_key("\xC3\xA9x", "f").first, "\xC3\xA9X");
}

TEST(SourceRecords, DecodeAndEncode) {
    // CCSID 37: 'A' = 0xC1, space = 0x40.
    // 0x05 is a tab: it reads as a tab.
    const std::vector<std::uint8_t> member{0xC1, 0x40, 0x40, 0x05, 0x40, 0x40};
    EXPECT_EQ(*source_member::decode_source_records(member, 37, 15), "A\n\t\n");
    EXPECT_EQ(source_member::decode_source_records(member, 37, 12).error(),
              "source record length 12 does not include source text");
    EXPECT_EQ(source_member::decode_source_records(member, 37, 16).error(),
              "source member size 6 is not a multiple of source length 4");

    auto encoded = source_write::encode_source_lines("A\r\nBC\n", 37, 15);
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(*encoded, (std::vector<std::uint8_t>{0xC1, 0x40, 0x40, 0xC2, 0xC3, 0x40}));
    EXPECT_EQ(source_write::encode_source_lines("ABCD", 37, 15).error(),
              "source line 1 encodes to 4 bytes but the source file allows 3");
    EXPECT_EQ(source_write::encode_source_lines("A", 1200, 15).error(),
              "CCSID 1200 space width 2 cannot pad a 3-byte source field");
}

TEST(FileInUse, DecidedOnTheReturnCodeTextOnlyWithoutOne) {
    namespace ze = zezuz::error;
    auto coded = [](std::uint16_t server, std::uint32_t rc, std::string text) {
        return base::box<zezuz::ZezuzError>(
            ze::from_host_code(ze::HostReturnCode{server, rc}, zezuz::ErrorCategory::Unknown, std::nullopt, text));
    };
    struct Case {
        const char* what;
        base::BoxedError error;
        bool in_use;
    };
    const Case cases[] = {
        {"return code 1", ifs::zezuz_failure(ifs::request_failure(1, "/x")), true},
        {"return code 2", ifs::zezuz_failure(ifs::request_failure(2, "/x")), false},
        {"return code 32", ifs::zezuz_failure(ifs::request_failure(32, "/x")), false},
        {"wrapped once more",
         base::box<zezuz::ZezuzError>(ze::from_boxed_error(ifs::zezuz_failure(ifs::request_failure(1, "/x")))), true},
        {"another server's code 1", coded(0xE009, 1, "file is in use (return code 1)"), false},
        {"a code whose text looks in use", coded(0xE002, 2, "file is in use for /x (return code 1)"), false},
        {"text only", base::text_error("file is in use for /x (return code 1)"), true},
        {"text only, other code", base::text_error("file is in use for /x (return code 10)"), true},
        {"text only, capital", base::text_error("File is in use (return code 1)"), false},
        {"text only, no code", base::text_error("file is in use"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(ifs::is_file_in_use(*c.error), c.in_use) << c.what;
}

TEST(SourceRecords, ChangedRanges) {
    auto stream = [](std::initializer_list<char> records) {
        std::vector<std::uint8_t> out;
        for (char c : records) out.insert(out.end(), 80, static_cast<std::uint8_t>(c));
        return out;
    };
    using R = ifs::write::ByteRangeHalfOpen;
    const auto ten = stream({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    EXPECT_EQ(ifs::write::changed_ranges(ten, stream({'0', '1', 'x', '3', '4', '5', '6', '7', '8', '9'}), 80),
              (std::vector<R>{{160, 240}}));
    EXPECT_EQ(ifs::write::changed_ranges(ten, stream({'0', 'x', 'x', '3', '4', '5', 'x', '7', '8', '9'}), 80),
              (std::vector<R>{{80, 240}, {480, 560}}));
    EXPECT_EQ(ifs::write::changed_ranges(ten, stream({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b'}), 80),
              (std::vector<R>{{800, 960}}));
    EXPECT_TRUE(ifs::write::changed_ranges(ten, stream({'0', '1', '2', '3', '4', '5', '6'}), 80).empty());
    EXPECT_EQ(ifs::write::changed_ranges(ten, stream({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 80),
              (std::vector<R>{{0, 720}}));
}

TEST(QsysCalls, PathResolutionAndFileDescription) {
    using qsys::session::path_resolution::path_resolution_request;
    auto params = path_resolution_request("/home/a");
    ASSERT_TRUE(params) << params.error();
    ASSERT_EQ(params->size(), 13u);
    const auto& structure = (*params)[7].data;
    ASSERT_EQ(structure.size(), 46u);
    EXPECT_EQ(structure[19], 14);
    EXPECT_EQ(structure[3], 0xB0);
    EXPECT_EQ(structure[21], 0x2F);
    EXPECT_EQ((*params)[1].data.size(), 25u);
    EXPECT_EQ((*params)[8].max_length, 184u);
    EXPECT_EQ((*params)[8].usage, 22);
    for (std::string bad : {std::string("home/a"), std::string("/a*"), std::string("/a\0b", 4), std::string()})
        EXPECT_FALSE(path_resolution_request(bad)) << bad;
    EXPECT_FALSE(path_resolution_request("/" + std::string(16384, 'a')));
    EXPECT_TRUE(path_resolution_request("/" + std::string(16383, 'a')));
}

}  // namespace
