// Whole-file writes against host-sim: the create and overwrite rules for IFS
// files and members, and the refusals made before anything is written.

#include "rudiv/src/filesystem/entries.hpp"
#include "rudiv/src/filesystem/whole_file.hpp"

#include "rudiv/tests/fs_service_host/support.hpp"

namespace fs_service_test {
namespace {

using rudiv::filesystem::Created;
using rudiv::filesystem::FileWriteOutcome;
using rudiv::filesystem::write_whole_file;

// Drives whole-file writes, empty-file creation, deletion and truncation through a borrowed
// session pair, then checks both the reported outcome and what the host holds afterwards. IFS
// results are read straight from the disk under ifs_root(), so a correct report cannot hide a
// wrong write. Refusals are matched by their text, and for whole-file writes also by request
// counters taken before and after the call. Tests that change something use names of their own,
// since the host's contents outlive a single call.
class FileWritesTest : public HostFixture {};

TEST_F(FileWritesTest, IfsFilesFollowTheCreateAndOverwriteFlags) {
    struct Case {
        std::string name;
        bool exists;
        bool create;
        bool overwrite;
        // Doubles as the success flag: a value means the write must succeed and report exactly
        // this, none means it must fail.
        std::optional<Created> created;  // none: the write fails
        std::string on_disk;             // afterwards; "-" for no file
    };
    // A single flag settles the answer: create alone can only succeed on a new file (Yes),
    // overwrite alone only on an old one (No). With both flags the write succeeds either way and
    // the outcome stays Unknown, as new-both and old-both show.
    const Case cases[] = {
        {"new-create.txt", false, true, false, Created::Yes, "new"},
        {"new-both.txt", false, true, true, Created::Unknown, "new"},
        {"new-overwrite.txt", false, false, true, std::nullopt, "-"},
        {"old-create.txt", true, true, false, std::nullopt, "old"},
        {"old-both.txt", true, true, true, Created::Unknown, "new"},
        {"old-overwrite.txt", true, false, true, Created::No, "new"},
        {"old-neither.txt", true, false, false, std::nullopt, "old"},
    };
    auto p = pair();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory exists in both branches, so new-overwrite.txt fails because of its flags
        // and not because its parent is missing.
        if (c.exists) write_disk("w/" + c.name, "old");
        else fs::create_directories(ifs_root() / "w");
        auto outcome = run(write_whole_file(p->borrow(), "/w/" + c.name, bytes_of("new"), c.create, c.overwrite));
        if (c.created) {
            ASSERT_TRUE(outcome) << outcome.error().display();
            // The 3 is the byte length of "new"; the path must come back as it was passed in.
            EXPECT_EQ(*outcome, (FileWriteOutcome{"/w/" + c.name, 3, false, false, *c.created}));
        } else {
            EXPECT_FALSE(outcome);
        }
        // Checked after failures too: old-create.txt must still hold "old", and new-overwrite.txt
        // must not have been left behind as an empty file.
        EXPECT_EQ(fs::exists(ifs_root() / "w" / c.name) ? read_disk("w/" + c.name) : std::string("-"), c.on_disk);
    }
}

TEST_F(FileWritesTest, RefusalsComeBeforeAnyWrite) {
    struct Case {
        std::string path;
        std::string content;
        bool create;
        bool overwrite;
        std::string text;
    };
    // The flags in each row are chosen so that only the named rule can refuse. In "bad \xC3" the
    // lead byte of a two-byte sequence stands at index 4 with nothing after it, hence the index in
    // the text. The last two rows differ in spelling: NEWONE.rpgle carries a source type,
    // NEWONE.MBR does not.
    const Case cases[] = {
        {"/QSYS.LIB/FSLIB.LIB/ORDPGM.PGM", "x", true, true,
         "ordinary file writes in QSYS are not supported; a source member is required"},
        {"/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", "bad \xC3", false, true,
         "source-member content is not valid UTF-8: incomplete utf-8 byte sequence from index 4"},
        {"/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", "x", true, false,
         "source member already exists and overwrite=false"},
        {"/QSYS/FSLIB/QRPGLESRC/NEWONE.rpgle", "x", false, true, "source member does not exist and create=false"},
        {"/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/NEWONE.MBR", "x", true, true,
         "new source members require a friendly name with a source-type extension"},
    };
    auto p = pair();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Taken anew for each case, so the comparison covers this one call.
        const auto before = counts();
        auto outcome = run(write_whole_file(p->borrow(), c.path, bytes_of(c.content), c.create, c.overwrite));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().display(), c.text);
        const auto after = counts();
        // Only requests that could change the host are compared; a refusal may still look things
        // up, for instance to learn that the member exists.
        EXPECT_EQ(after.request("command", "run-command"), before.request("command", "run-command"));
        EXPECT_EQ(after.request("file", "write-file"), before.request("file", "write-file"));
        EXPECT_EQ(after.request("file", "open-file-for-write"), before.request("file", "open-file-for-write"));
    }
}

TEST_F(FileWritesTest, EmptyFileCreationRefusesAnExistingTarget) {
    auto p = pair();
    auto created = run(rudiv::filesystem::create_empty_file(p->borrow(), "/fresh.txt"));
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(created->created, Created::Yes);
    EXPECT_EQ(read_disk("fresh.txt"), "");
    // The first call left the file in place, so the same call must now fail instead of reporting
    // success on an existing file.
    auto again = run(rudiv::filesystem::create_empty_file(p->borrow(), "/fresh.txt"));
    EXPECT_FALSE(again);
}

TEST_F(FileWritesTest, QsysObjectsOtherThanMembersAreNeverDeleted) {
    auto p = pair();
    // One library and one source file, in the long and the short spelling, so both ways of writing
    // a QSYS path reach the same refusal.
    for (const std::string path : {"/QSYS.LIB/FSLIB.LIB", "/QSYS/FSLIB/QRPGLESRC"}) {
        SCOPED_TRACE(path);
        auto deleted = run(rudiv::filesystem::delete_path(path, p->borrow(), false));
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().display(), "QSYS libraries, containers, and objects cannot be deleted");
    }
}

TEST_F(FileWritesTest, DeletingAMemberRemovesIt) {
    auto p = pair();
    // The member is added for this test alone, so the members that other tests read stay
    // untouched.
    cl(*p, "ADDPFM FILE(FSLIB/QRPGLESRC) MBR(DOOMED) SRCTYPE(RPGLE)");
    auto deleted =
        run(rudiv::filesystem::delete_path("/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/DOOMED.MBR", p->borrow(), false));
    ASSERT_TRUE(deleted) << deleted.error().display();
    EXPECT_EQ(*deleted,
              (rudiv::filesystem::ChangedEntry{"/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/DOOMED.MBR", false, true}));
    // The second deletion has to fail, which shows that the first one really removed the member.
    auto again =
        run(rudiv::filesystem::delete_path("/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/DOOMED.MBR", p->borrow(), false));
    EXPECT_FALSE(again);
}

TEST_F(FileWritesTest, MemberTruncationChecksBeforeWriting) {
    auto p = pair();
    // A missing member fails on its attributes; an IFS file that is missing
    // fails in the open, which does not create it.
    EXPECT_FALSE(run(rudiv::filesystem::truncate_file(p->borrow(), "/QSYS/FSLIB/QRPGLESRC/NOPE.rpgle", 3)));
    EXPECT_FALSE(run(rudiv::filesystem::truncate_file(p->borrow(), "/absent.txt", 3)));
    EXPECT_FALSE(fs::exists(ifs_root() / "absent.txt"));

    // 1 << 40 bytes is far more than the member holds, so honouring it would mean padding the text
    // to that size; the limit has to stop it first. Only the start of the message is matched,
    // which leaves the limit's value open.
    auto huge =
        run(rudiv::filesystem::truncate_file(p->borrow(), "/QSYS/FSLIB/QRPGLESRC/HELLO.rpgle", std::uint64_t{1} << 40));
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().display().find("source size exceeds the "), std::string::npos) << huge.error().display();

    auto qsys_object = run(rudiv::filesystem::truncate_file(p->borrow(), "/QSYS.LIB/FSLIB.LIB/ORDPGM.PGM", 3));
    ASSERT_FALSE(qsys_object);
    EXPECT_EQ(qsys_object.error().display(),
              "ordinary file writes in QSYS are not supported; a source member is required");
}

}  // namespace
}  // namespace fs_service_test
