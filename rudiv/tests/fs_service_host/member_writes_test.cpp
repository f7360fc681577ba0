// Whole-file writes, creation and truncation of source members against
// host-sim, through the member writer.

#include "rudiv/src/filesystem/entries.hpp"
#include "rudiv/src/filesystem/session_pair_read.hpp"
#include "rudiv/src/filesystem/whole_file.hpp"
#include "rudiv/src/qsys/session/source_write/member_write.hpp"

#include "rudiv/tests/fs_service_host/support.hpp"

namespace fs_service_test {
namespace {

using rudiv::filesystem::Created;
using rudiv::filesystem::write_whole_file;

// Writes source members with the same whole-file call that serves IFS files and reads them back
// over the session pair, so the checks see the text as the host stored it. Existing members come
// from a helper that adds one per test and fills it, which keeps tests from disturbing one
// another. On top of that the tests cover creation, a conflict with another session's change, and
// truncation, where a refused call must leave the old text in place.
class MemberWritesTest : public HostFixture {
protected:
    // A failed read comes back as text with an "error: " prefix, so the caller's comparison fails
    // and prints the cause without a separate check.
    static std::string member_text(Pair& p, const std::string& path) {
        auto read = run(rudiv::filesystem::read_via_session_pair(p.borrow(), path, kNoLimit));
        return read ? text_of(read->content) : "error: " + read.error().display();
    }
    // A member of its own for one test, holding `text`.
    static std::string fresh_member(Pair& p, const std::string& name, std::string_view text) {
        // The source type has to agree with the .rpgle ending of the path built below, because a
        // short path names a member together with its type.
        cl(p, "ADDPFM FILE(FSLIB/QRPGLESRC) MBR(" + name + ") SRCTYPE(RPGLE)");
        const std::string path = "/QSYS/FSLIB/QRPGLESRC/" + name + ".rpgle";
        // The member exists by now, so the write runs with create off and overwrite on. A failure
        // is recorded without stopping, as a helper that returns a value cannot use ASSERT, and
        // the path is returned regardless.
        auto written = run(write_whole_file(p.borrow(), path, bytes_of(text), false, true));
        EXPECT_TRUE(written) << written.error().display();
        return path;
    }
};

TEST_F(MemberWritesTest, ExistingMemberIsReplacedAndNormalisationIsReported) {
    auto p = pair();
    const auto path = fresh_member(*p, "REPLACED", "**FREE\n");
    auto plain = run(write_whole_file(p->borrow(), path, bytes_of("**FREE\nreturn;\n"), false, true));
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_TRUE(plain->member);
    EXPECT_EQ(plain->created, Created::No);
    // The text reads back byte for byte as it was given, so nothing may be reported as normalised.
    EXPECT_FALSE(plain->normalized);
    EXPECT_EQ(member_text(*p, path), "**FREE\nreturn;\n");

    // A tab is not turned into blanks: the text is refused and the member kept.
    auto tabbed = run(write_whole_file(p->borrow(), path, bytes_of("**FREE\n\treturn;\n"), false, true));
    ASSERT_FALSE(tabbed);
    // The refusal is recognised by its kind, not by its wording; the message is printed only when
    // the check fails.
    EXPECT_EQ(rudiv::source_write::text_refusal_after(tabbed.error()), rudiv::source_write::TextRefusal::Kind::Character)
        << tabbed.error().display();
    EXPECT_EQ(member_text(*p, path), "**FREE\nreturn;\n");
}

TEST_F(MemberWritesTest, NewMemberIsCreatedWithItsTypeAndText) {
    auto p = pair();
    const std::string path = "/QSYS/FSLIB/QRPGLESRC/BRANDNEW.sqlrpgle";
    // The member does not exist yet, so the .sqlrpgle ending is what supplies its source type.
    auto created = run(write_whole_file(p->borrow(), path, bytes_of("**FREE\nexec sql commit;\n"), true, false));
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(created->created, Created::Yes);
    EXPECT_EQ(member_text(*p, path), "**FREE\nexec sql commit;\n");
    // Same path and flags as before, but the member now exists, so create without overwrite must
    // refuse.
    auto again = run(write_whole_file(p->borrow(), path, bytes_of("x\n"), true, false));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "source member already exists and overwrite=false");
}

TEST_F(MemberWritesTest, AStaleBaseIsRefusedAndTheMemberKept) {
    auto p = pair();
    const auto path = fresh_member(*p, "EDITED", "**FREE\nline one\n");
    // Another job changes the member after this caller read it.
    auto other = pair();
    // Goes through a second session pair and passes no base text, so it replaces the member
    // unconditionally.
    ASSERT_TRUE(run(write_whole_file(other->borrow(), path, bytes_of("**FREE\nother job\n"), false, true)));
    // The last argument is the text the caller believes the member holds. It still says "line one"
    // while the member says "other job", so the write ends in a Conflict and the other session's
    // text survives.
    auto refused = run(write_whole_file(p->borrow(), path, bytes_of("**FREE\nmine\n"), false, true,
                                        std::string("**FREE\nline one\n")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category(), zezuz::ErrorCategory::Conflict);
    EXPECT_EQ(member_text(*p, path), "**FREE\nother job\n");
}

TEST_F(MemberWritesTest, TruncationCutsOrPadsTheTextAndNeverSplitsACharacter) {
    struct Case {
        std::uint64_t size;
        std::optional<std::string> error;
    };
    auto p = pair();
    const auto path = fresh_member(*p, "TRUNC", "AB\xC3\xA6");  // read back as "ABæ\n"
    // The rows run in order on one member, each starting from what the last one left. The text is
    // 5 bytes: A, B, C3, A6 and the line end. Size 3 would keep C3 without A6, so it is refused at
    // index 2; size 4 keeps "ABæ", size 2 then keeps "AB", and size 0 empties the member.
    const Case cases[] = {
        {3, "source truncation splits a UTF-8 character: incomplete utf-8 byte sequence from index 2"},
        {4, std::nullopt},
        {2, std::nullopt},
        {0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string before = member_text(*p, path);
        auto truncated = run(rudiv::filesystem::truncate_file(p->borrow(), path, c.size));
        if (c.error) {
            ASSERT_FALSE(truncated);
            EXPECT_EQ(truncated.error().display(), *c.error);
            EXPECT_EQ(member_text(*p, path), before);
            continue;
        }
        ASSERT_TRUE(truncated) << truncated.error().display();
        EXPECT_EQ(*truncated, (rudiv::filesystem::ChangedEntry{path, false, true}));
        // The cut drops the line end, but a record always reads back with one: size 2 gives
        // "AB\n". Size 0 leaves no record and therefore no line end.
        const std::string expected = c.size == 0 ? "" : before.substr(0, c.size) + "\n";
        EXPECT_EQ(member_text(*p, path), expected);
    }
}

TEST_F(MemberWritesTest, TruncationBeyondTheTextPadsWithBlanks) {
    auto p = pair();
    const auto path = fresh_member(*p, "PADDED", "123456789");  // read back with its line end: 10 bytes
    // 12 is two more than the 10 bytes present, so two blanks are appended after the line end.
    auto padded = run(rudiv::filesystem::truncate_file(p->borrow(), path, 12));
    ASSERT_TRUE(padded) << padded.error().display();
    // The blanks form a line of their own, which the host keeps as an empty record.
    EXPECT_EQ(member_text(*p, path), "123456789\n\n");
}

}  // namespace
}  // namespace fs_service_test
