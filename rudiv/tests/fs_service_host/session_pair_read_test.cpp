// Whole-file and range reads over a session pair against host-sim.

#include "rudiv/src/filesystem/session_pair_read.hpp"

#include "rudiv/tests/fs_service_host/support.hpp"

namespace fs_service_test {
namespace {

using rudiv::filesystem::read_range_via_session_pair;
using rudiv::filesystem::read_via_session_pair;

// Reads members and IFS files whole or by range over a session pair and compares the bytes with
// known contents. Members come back as decoded text with a line end after each record, IFS files
// as plain bytes. The checks also cover the path handed back, the size limit, and QSYS objects
// that must be turned away before any read request is sent.
constexpr std::string_view kHelloText = "**FREE\ndsply 'hello';\n";

class SessionPairReadTest : public HostFixture {};

TEST_F(SessionPairReadTest, EverySpellingOfAMemberReadsItsTextAndKeepsTheRequestedPath) {
    auto p = pair();
    // The long form, the short form, a lower-case form with descriptive text after the member
    // name, and a link in the IFS all lead to HELLO. The result keeps the path as requested, not
    // the one it resolves to.
    for (const std::string path : {"/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", "/QSYS/FSLIB/QRPGLESRC/HELLO.rpgle",
                                   "/qsys/fslib/qrpglesrc/hello-say-hello.rpgle", "/links/hello.rpgle"}) {
        SCOPED_TRACE(path);
        auto read = run(read_via_session_pair(p->borrow(), path, kNoLimit));
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(text_of(read->content), kHelloText);
        EXPECT_TRUE(read->member);
        EXPECT_EQ(read->path, path);
    }
}

TEST_F(SessionPairReadTest, IfsFileIsReadAsBytesUpToTheLimit) {
    auto p = pair();
    // The limit is inclusive: the file has 10 bytes and passes at 10. At 9 the read fails outright
    // instead of returning a shortened text.
    auto exact = run(read_via_session_pair(p->borrow(), "/docs/a.txt", 10));
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(text_of(exact->content), "0123456789");
    EXPECT_FALSE(exact->member);

    auto over = run(read_via_session_pair(p->borrow(), "/docs/a.txt", 9));
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().display().find("file exceeds maximum size"), std::string::npos) << over.error().display();
}

TEST_F(SessionPairReadTest, QsysObjectsThatAreNoMembersAreRefusedWithoutReading) {
    auto p = pair();
    for (const std::string path :
         {"/QSYS.LIB/FSLIB.LIB", "/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE", "/QSYS.LIB/FSLIB.LIB/ORDPGM.PGM"}) {
        SCOPED_TRACE(path);
        const auto before = counts();
        auto read = run(read_via_session_pair(p->borrow(), path, kNoLimit));
        EXPECT_FALSE(read);
        // The refusal has to come before any data is requested, so the read-file counter may not
        // move.
        EXPECT_EQ(counts().request("file", "read-file"), before.request("file", "read-file"));
    }
}

TEST_F(SessionPairReadTest, MemberOfAFileOfAnotherCcsidIsDecodedFromItsOwnCcsid) {
    auto p = pair();
    auto read = run(read_via_session_pair(p->borrow(), "/QSYS/FSLIB/QCLSRC/START.clle", kNoLimit));
    ASSERT_TRUE(read) << read.error().display();
    // Both records arrive as readable text with their line ends, which would fail if another
    // file's CCSID were applied.
    EXPECT_EQ(text_of(read->content), "PGM\nENDPGM\n");
}

TEST_F(SessionPairReadTest, RangesAreClampedToTheEndOfTheMemberTextOrFile) {
    struct Case {
        std::string path;
        std::uint64_t offset;
        std::uint32_t length;
        std::string expected;
    };
    // Offsets count bytes of the decoded text, line ends included. The HELLO text has 22 bytes, so
    // offset 20 with length 5 yields only ";\n". Offset 22 is exactly the end and 40 lies beyond
    // it; both give an empty result, not an error. For the ten-byte file, offset 8 leaves "89" and
    // offset 10 leaves nothing.
    const Case cases[] = {
        {"/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", 0, 6, "**FREE"},
        {"/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", 20, 5, ";\n"},
        {"/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", 22, 5, ""},
        {"/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", 40, 5, ""},
        {"/docs/a.txt", 8, 5, "89"},
        {"/docs/a.txt", 2, 3, "234"},
        {"/docs/a.txt", 10, 3, ""},
    };
    auto p = pair();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " @" + std::to_string(c.offset));
        auto bytes = run(read_range_via_session_pair(p->borrow(), c.path, c.offset, c.length, kNoLimit));
        ASSERT_TRUE(bytes) << bytes.error().display();
        EXPECT_EQ(text_of(*bytes), c.expected);
    }
}

}  // namespace
}  // namespace fs_service_test
