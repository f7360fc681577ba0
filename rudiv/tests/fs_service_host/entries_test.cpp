// Directory creation, deletion and size changes of IFS entries against
// host-sim, and the refusals made before any host exchange.

#include "rudiv/src/filesystem/entries.hpp"
#include "rudiv/src/filesystem/ifs/entries.hpp"

#include "rudiv/tests/fs_service_host/support.hpp"

namespace fs_service_test {
namespace {

using rudiv::filesystem::ChangedEntry;

// The tests check the returned ChangedEntry or error and, beside it, the effect: the tree on disk
// under ifs_root() or the number of requests the simulator has counted.
class EntriesTest : public HostFixture {};

TEST_F(EntriesTest, DirectoriesUnderQsysAndTheRootAreRefusedWithoutARequest) {
    struct Case {
        std::string path;
        std::string text;
    };
    // Two rules in several spellings: either separator, lower case, and a path without a leading
    // separator, which still counts as starting at the root.
    const Case cases[] = {
        {"/QSYS.LIB/NEW.LIB", "QSYS libraries and containers cannot be created as directories"},
        {"\\qsys\\x", "QSYS libraries and containers cannot be created as directories"},
        {"qsys.lib", "QSYS libraries and containers cannot be created as directories"},
        {"/", "refusing to modify the IFS root directory"},
        {"\\", "refusing to modify the IFS root directory"},
    };
    auto p = pair();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Counted anew for each case, so a request sent by one case cannot be blamed on another.
        const auto before = counts();
        auto created = run(rudiv::filesystem::create_directory(p->files, c.path));
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().display(), c.text);
        EXPECT_EQ(counts().request("file", "create-directory"), before.request("file", "create-directory"));
    }
}

TEST_F(EntriesTest, CreatedDirectoryKeepsTheCallersSpelling) {
    auto p = pair();
    auto created = run(rudiv::filesystem::create_directory(p->files, "\\made\\here\\"));
    // Only the last component is created. With \made missing the call fails instead of creating
    // both levels.
    ASSERT_FALSE(created) << "the parent does not exist yet";
    auto parent = run(rudiv::filesystem::create_directory(p->files, "\\made\\"));
    ASSERT_TRUE(parent) << parent.error().display();
    // The path comes back with its backslashes and trailing separator, so a caller can match it
    // with what it passed in.
    EXPECT_EQ(*parent, (ChangedEntry{"\\made\\", true, false}));
    EXPECT_TRUE(fs::is_directory(ifs_root() / "made"));
    // The name qsys.lib is refused only at the start of a path; below /made it is an ordinary
    // directory.
    auto qsys_named = run(rudiv::filesystem::create_directory(p->files, "/made/qsys.lib"));
    ASSERT_TRUE(qsys_named) << qsys_named.error().display();
    EXPECT_TRUE(fs::is_directory(ifs_root() / "made/qsys.lib"));
}

TEST_F(EntriesTest, DeletingADirectoryRemovesOnlyItselfAndAMissingPathSendsNoDelete) {
    auto p = pair();
    fs::create_directories(ifs_root() / "gone/empty");
    write_disk("gone/file.txt", "x");

    auto file = run(rudiv::filesystem::ifs::delete_path(p->files, "/gone/file.txt", false));
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_EQ(*file, (ChangedEntry{"/gone/file.txt", false, false}));
    EXPECT_FALSE(fs::exists(ifs_root() / "gone/file.txt"));

    const auto before = counts();
    // The arguments have the same form as for the file above, so delete_path finds out by itself
    // that this is a directory and picks the matching request.
    auto directory = run(rudiv::filesystem::ifs::delete_path(p->files, "/gone/empty", false));
    ASSERT_TRUE(directory) << directory.error().display();
    EXPECT_EQ(*directory, (ChangedEntry{"/gone/empty", true, false}));
    EXPECT_EQ(counts().request("file", "delete-directory") - before.request("file", "delete-directory"), 1);

    const auto before_missing = counts();
    auto missing = run(rudiv::filesystem::ifs::delete_path(p->files, "/gone/never", false));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("not found"), std::string::npos) << missing.error().display();
    const auto after = counts();
    // Neither kind of delete was sent, so the missing entry was noticed before that step.
    EXPECT_EQ(after.request("file", "delete-file"), before_missing.request("file", "delete-file"));
    EXPECT_EQ(after.request("file", "delete-directory"), before_missing.request("file", "delete-directory"));
}

TEST_F(EntriesTest, IfsTruncationSetsTheSizeOfAnExistingFileOnly) {
    auto p = pair();
    write_disk("sized.txt", "0123456789");
    auto shorter = run(rudiv::filesystem::ifs::truncate_file(p->files, "/sized.txt", 4));
    ASSERT_TRUE(shorter) << shorter.error().display();
    EXPECT_EQ(*shorter, (ChangedEntry{"/sized.txt", false, false}));
    EXPECT_EQ(read_disk("sized.txt"), "0123");

    // The file holds four bytes by now. Growing it to six appends two zero bytes; the digits cut
    // off before do not return.
    auto longer = run(rudiv::filesystem::ifs::truncate_file(p->files, "/sized.txt", 6));
    ASSERT_TRUE(longer) << longer.error().display();
    // The explicit length is needed because a string built from the literal alone would end at the
    // first zero byte.
    EXPECT_EQ(read_disk("sized.txt"), std::string("0123\0\0", 6));

    auto missing = run(rudiv::filesystem::ifs::truncate_file(p->files, "/never.txt", 3));
    EXPECT_FALSE(missing);
    // Setting a size must not create the file as a side effect.
    EXPECT_FALSE(fs::exists(ifs_root() / "never.txt"));
}

TEST_F(EntriesTest, MetadataOfAMemberDescribesIt) {
    auto p = pair();
    auto described =
        run(rudiv::filesystem::entry_metadata("/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", p->borrow(), false));
    ASSERT_TRUE(described) << described.error().display();
    ASSERT_EQ(described->first.size(), 1u);
    // The text belongs to the member's description on the host, so finding it shows that the
    // metadata was enriched beyond the file attributes.
    EXPECT_EQ(described->first.front().entry.text, std::optional<std::string>("Say hello"));
}

}  // namespace
}  // namespace fs_service_test
