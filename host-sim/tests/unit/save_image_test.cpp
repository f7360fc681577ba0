// Save images: what a save writes reads back the same, and no byte of an
// image can change without changing what is read or having the image refused.

#include "host-sim/src/state/save_image.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using hostsim::state::decode_save_image;
using hostsim::state::encode_save_image;
using hostsim::state::ImageContent;
using hostsim::state::ImageObject;
using hostsim::state::SaveImage;

// Everything an image says, as one text (the test's own rendering).
std::string render(const SaveImage& s) {
    // Two images count as equal when these texts are equal, so a field left out here is compared
    // by no test below. The bars keep neighbouring fields apart: an empty owner still leaves its
    // place in the line.
    std::string out = fmt::format("{}|{}|{}|{}|{}\n", s.command, s.library, s.release, s.saved, s.serial);
    for (const auto& o : s.objects) {
        out += fmt::format("O {}|{}|{}|{}|{}|{}|{}|{}|{}\n", o.name, o.type, o.attribute, o.owner, o.text, o.created,
                           static_cast<int>(o.content), o.record_length, o.ccsid);
        for (const auto& m : o.members) {
            out += fmt::format(" M {}|{}|{}|{}|{}\n", m.name, m.type, m.text, m.created, m.changed);
            // Sequence numbers show with two decimals, enough to tell the sample's 0.01 and 2.50
            // apart; a smaller difference would not show.
            for (const auto& r : m.records) out += fmt::format("  R {:.2f}|{}|{}\n", r.srcseq, r.srcdat, r.srcdta);
        }
        out += fmt::format(" D {}|{}|{}|{}\n", o.data_area.type, o.data_area.length, o.data_area.decimals,
                           o.data_area.value);
        out += fmt::format(" L {}|{}\n", o.logical.based_on_library, o.logical.based_on_file);
        for (const auto& m : o.logical_members) out += " LM " + m + "\n";
        out += " F " + o.data_member + "\n";
        out += " S " + o.save_bytes + "\n";
        for (const auto& c : o.columns) out += "  C " + c.name + " " + c.type + "\n";
        for (const auto& row : o.rows) {
            out += "  V";
            // The integer, the real and the bytes are printed whatever the kind, so a value that
            // returns with the right kind but a stray number in another slot shows as well.
            for (const auto& v : row)
                out += fmt::format(" {}:{}:{}:{}", static_cast<int>(v.kind), v.integer, v.real, v.bytes);
            out += "\n";
        }
    }
    return out;
}

// Holds objects of differing content, so one round trip passes through each of their forms. The
// tests below pick objects by position: objects[1] is the source file and objects[4] the program
// MAIN, so a new object belongs at the end of the list.
SaveImage sample() {
    SaveImage s;
    s.command = "SAVLIB";
    s.library = "APP#1";
    s.release = "V7R4M0";
    s.saved = 1'700'000'000;
    s.serial = "S1234567";
    ImageObject lib{.name = "APP#1", .type = "*LIB", .attribute = "PROD", .owner = "QSECOFR", .text = "Apps"};
    ImageObject src{.name = "QRPGLESRC", .type = "*FILE", .attribute = "PF", .owner = "DEVOWNER",
                    .text = "Sources ÄÖ", .created = 1'600'000'000, .content = ImageContent::SourceFile,
                    .record_length = 112, .ccsid = 273};
    // The two times differ (10 and 20), so swapping them on the way would show. The second record
    // has a zero date and an empty text, which must both come back as such.
    src.members.push_back({"ORDERS", "RPGLE", "Order entry", 10, 20, {{1.0, 240101, "dcl-s x int(10);"}, {2.5, 0, ""}}});
    // Adds sequence numbers 3 to 59, so ORDERS ends with 59 records.
    for (int i = 3; i < 60; ++i) src.members[0].records.push_back({i * 1.0, 240102, fmt::format("line {}", i)});
    // A name with lower case and a blank, an empty type, and a text with blanks at both ends:
    // reading back must neither fold nor trim them.
    src.members.push_back({"@Lower ab", "", "", 0, 0, {{0.01, 991231, "  Grüße  "}}});
    ImageObject area{.name = "SETTINGS", .type = "*DTAARA", .owner = "QSECOFR", .content = ImageContent::DataArea};
    // The value is far shorter than the declared length of 20 and must come back as "blue",
    // without padding.
    area.data_area = {"*CHAR", 20, 0, "blue", ""};
    ImageObject view{.name = "ORDERSL1", .type = "*FILE", .attribute = "LF", .owner = "QSECOFR",
                     .content = ImageContent::LogicalFile};
    view.logical = {"APP#1", "ORDERSPF", ""};
    view.logical_members = {"ORDERSL1"};
    ImageObject program{.name = "MAIN", .type = "*PGM", .attribute = "RPGLE", .owner = "QPGMR", .text = "Entry"};
    ImageObject table{.name = "ORDERSPF", .type = "*FILE", .attribute = "PF", .owner = "QSECOFR",
                      .content = ImageContent::DataFile};
    table.data_member = "ORDERSPF";
    table.columns = {{"ID", "INTEGER"}, {"AMOUNT", "DECIMAL(9, 2)"}, {"NOTE", "VARCHAR(20)"}, {"RAW", "BLOB"}};
    using V = hostsim::state::ImageValue;
    // The blob's length is given because its first byte is zero: built from the bare literal, the
    // string would be empty. The second row sets an empty text among default values, and the
    // rendered kind keeps the two apart.
    table.rows = {{V{V::Kind::Integer, -7}, V{V::Kind::Real, 0, 12.5}, V{V::Kind::Text, 0, 0, "Grüße"},
                   V{V::Kind::Blob, 0, 0, std::string("\0\x01", 2)}},
                  {V{}, V{}, V{V::Kind::Text, 0, 0, ""}, V{}}};
    ImageObject saved{.name = "BACKUP", .type = "*FILE", .attribute = "SAVF", .owner = "QSECOFR",
                      .content = ImageContent::SaveFile};
    // Again a leading zero byte, so the length of three has to be spelled out.
    saved.save_bytes = std::string("\x00\xD8\x40", 3);
    s.objects = {lib, src, area, view, program, table, saved};
    return s;
}

TEST(HostSimSaveImage, ReadsBackWhatWasSavedInBlocksOf528Bytes) {
    auto s = sample();
    auto bytes = encode_save_image(s);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size() % 528, 0u);
    // The eye-catcher and the names are EBCDIC.
    EXPECT_EQ((*bytes)[0], 0xD8);  // Q
    auto back = decode_save_image(*bytes);
    ASSERT_TRUE(back) << back.error();
    // Texts of the saved object are read back; data areas keep their text separately.
    for (auto& o : s.objects) {
        if (o.content == ImageContent::DataArea) o.data_area.text = o.text;
        if (o.content == ImageContent::LogicalFile) o.logical.text = o.text;
    }
    EXPECT_EQ(render(*back), render(s));
    EXPECT_EQ(back->member_total(), 3u);
}

TEST(HostSimSaveImage, EveryChangedByteChangesTheSaveOrIsRefused) {
    auto bytes = encode_save_image(sample());
    ASSERT_TRUE(bytes);
    const auto original = render(*decode_save_image(*bytes));
    std::size_t refused = 0;
    for (std::size_t at = 0; at < bytes->size(); ++at) {
        auto changed = *bytes;
        // Flipping the lowest bit gives a different byte whatever stood there, for example 0x40
        // becomes 0x41.
        changed[at] ^= 0x01;
        auto read = decode_save_image(changed);
        // Both outcomes are fine for one byte: a refusal, or an image that reads differently. What
        // fails the test is a change that goes unnoticed.
        if (!read) {
            ++refused;
            continue;
        }
        EXPECT_NE(render(*read), original) << "byte " << at << " changed nothing";
    }
    // Without this the loop would also pass for a reader that refuses nothing.
    EXPECT_GT(refused, 0u);
}

TEST(HostSimSaveImage, RefusesBytesThatAreNoSave) {
    auto bytes = *encode_save_image(sample());
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
        std::string error;
    };
    // The cut and the lengthened image both stay multiples of 528 bytes, so they get past the
    // length check that the odd-length case meets and reach the later ones.
    auto cut = bytes;
    cut.resize(bytes.size() - 528);
    auto longer = bytes;
    longer.resize(bytes.size() + 528, 0);
    const Case cases[] = {
        {"empty", {}, "save file is empty"},
        {"odd length", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1),
         "save file length is not a multiple of 528 bytes"},
        {"zeros", std::vector<std::uint8_t>(528, 0), "save file holds no save"},
        {"a block cut off", cut, "save file header is not valid"},
        {"a block more", longer, "save file is longer than its save"},
    };
    for (const auto& c : cases) {
        auto read = decode_save_image(c.data);
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error(), c.error) << c.what;
    }
}

TEST(HostSimSaveImage, NamesAndTextsThatCannotBeHeldAreNotSaved) {
    auto s = sample();
    // The first line of ORDERS, in the source file whose CCSID is 273. The whole save fails, and
    // its error names the CCSID.
    s.objects[1].members[0].records[0].srcdta = "漢字";  // not in CCSID 273
    auto bytes = encode_save_image(s);
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().find("CCSID 273"), std::string::npos) << bytes.error();
    // A fresh sample, since the line changed above would make the save fail by itself and the name
    // would prove nothing.
    s = sample();
    // Eleven characters, one more than an object name can have.
    s.objects[4].name = "ELEVENCHARS";
    EXPECT_FALSE(encode_save_image(s));
}

}  // namespace
