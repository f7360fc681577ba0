// Byte ranges written into remote files without buffering, against host-sim:
// into an IFS file at an offset, spliced into a member's text, and refused
// before any host request when the path or the size rules them out.

#include "rudiv/src/filesystem/range_write.hpp"

#include "mount/tests/fs_host/support.hpp"

#include "rudiv/src/filesystem/session_pair_read.hpp"

#include <fstream>
#include <sstream>

namespace drive_test {
namespace {

// Writes through one session pair and then checks the outcome: IFS files directly on the
// simulator's disk, members by reading their text back through the same pair. Request counts
// around a refused write show whether it reached the host.
class RangeWriteTest : public HostFixture {
protected:
    static zezuz::Result<std::uint64_t> write(Pair& p, std::string path, std::string_view data, std::uint64_t offset) {
        return run(rudiv::filesystem::write_file_range(p.command, p.files, std::move(path), bytes_of(data), offset,
                                                       false, true));
    }
    static std::string text_at(Pair& p, const std::string& path) {
        auto read = run(rudiv::filesystem::read_via_session_pair(p.borrow(), path, kNoLimit));
        return read ? text_of(read->content) : "error: " + read.error().display();
    }
    // Opened in binary mode so that zero bytes and line ends compare exactly. A missing file gives
    // an empty string.
    static std::string disk(const fs::path& relative) {
        std::ifstream in(ifs_root() / relative, std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
};

TEST_F(RangeWriteTest, IfsFilesTakeTheBytesAtTheirOffset) {
    auto p = pair();
    write_disk("range/w.txt", "0123456789");
    auto written = write(*p, "/range/w.txt", "ab", 3);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, 2u);
    EXPECT_EQ(disk("range/w.txt"), "012ab56789");
    // Offset 12 lies two past the end of the ten bytes, so the gap at 10 and 11 is filled with
    // zeros and the file grows to 14. The expected string needs its explicit length, or it would
    // end at the first zero.
    ASSERT_TRUE(write(*p, "/range/w.txt", "XY", 12));
    EXPECT_EQ(disk("range/w.txt"), std::string("012ab56789\0\0XY", 14));
}

TEST_F(RangeWriteTest, MemberTextsAreSplicedPaddedAndKeptValid) {
    auto p = pair();
    const std::string member = "/QSYS/DRVLIB/QRPGLESRC/ORDERS.rpgle";
    ASSERT_EQ(text_at(*p, member), "**FREE\n");
    // The text is 7 bytes long, so a write at 10 leaves a gap of 3, filled with spaces. The text
    // also gains a closing newline, but the result counts only the 8 bytes given.
    auto padded = write(*p, member, "dsply 1;", 10);
    ASSERT_TRUE(padded) << padded.error().display();
    EXPECT_EQ(*padded, 8u);
    EXPECT_EQ(text_at(*p, member), "**FREE\n   dsply 1;\n");

    // A write that cuts a character in two is refused and changes nothing.
    const std::string before = text_at(*p, member);
    // A two-byte character that takes the place of the two leading asterisks.
    ASSERT_TRUE(write(*p, member, "\xC3\xA9", 0));
    const std::string with_accent = text_at(*p, member);
    // Offset 1 is the second byte of that character; replacing it alone would leave a lead byte
    // followed by a plain letter.
    auto cut = write(*p, member, "x", 1);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().display().starts_with("source write does not produce valid UTF-8: "))
        << cut.error().display();
    EXPECT_EQ(text_at(*p, member), with_accent);
    // Shows that the accented write did change the text, so the comparison above is against a new
    // state.
    EXPECT_NE(with_accent, before);
}

TEST_F(RangeWriteTest, RefusalsComeBeforeAnyHostRequest) {
    auto p = pair();
    // One byte more than 64 MiB. It outlives the cases, which only hold views of it.
    const std::string too_long(64u * 1024 * 1024 + 1, 'z');
    struct Case {
        const char* name;
        std::string path;
        std::string_view data;
    };
    const Case cases[] = {
        {"longer than the size limit", "/range/big.txt", too_long},
        {"a QSYS path that names no member, even when too long", "/QSYS/DRVLIB", too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = counts();
        EXPECT_FALSE(write(*p, c.path, c.data, 0));
        const auto after = counts();
        EXPECT_EQ(after.server_total("file"), before.server_total("file"));
        EXPECT_EQ(after.server_total("command"), before.server_total("command"));
    }
    // The loop checks only that the write fails; this pins the reason for the oversized one.
    auto size = write(*p, "/range/big.txt", too_long, 0);
    EXPECT_EQ(size.error().display(), "file write exceeds maximum size");
}

}  // namespace
}  // namespace drive_test
