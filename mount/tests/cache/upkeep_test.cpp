// The cache upkeep after changes made through the drive: every spelling of
// the changed path is forgotten in every cache, subtrees go whole, renames
// move what is kept, and an unusable lock stops the upkeep where it stands.

#include "mount/src/filesystem/cache/upkeep.hpp"
#include "mount/tests/cache/cache_test_support.hpp"

#include "base/async/clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace cache = voduzo::filesystem::cache;
namespace errors = voduzo::filesystem::errors;
using namespace std::chrono_literals;
using voduzo::filesystem::EntryMetadata;
using voduzo::mount_layout::MountLayout;
using voduzo_test::bytes_of;
using voduzo_test::member;
using voduzo_test::plain_file;

// Each keep_ helper fills one cache of the holder directly and its _kept partner asks that cache
// again with the metadata the entry was stored with, which is why the default sizes of a pair
// agree (8 and 8, 5 and 5): a miss then means the upkeep dropped the entry. The functions under
// test reach the same holder through `context` and leave their calls to other stores in the three
// vectors.
class CacheUpkeep : public ::testing::Test {
protected:
    // The library shown twice: as typed by a user in lower case and as the layout spells it.
    MountLayout layout{{"/QSYS/MYLIB", "/lib", false}, {"/home", "/h", false}};
    // Declared before the holder, which takes it at construction, as the layout, the holder and
    // the vectors stand before the context that uses them. No test moves this clock, so an entry
    // cannot go missing because the 60 s have passed.
    base::async::ManualClock clock;
    cache::ContentCache holder{clock, 60s, true};
    std::vector<std::string> forgotten;           // property store calls, in order
    std::vector<std::string> forgotten_subtrees;  // property store calls, in order
    std::vector<std::string> baselines_cleared;
    // The callbacks only record the path they are given. The baseline callback reports success
    // with an empty optional; a status in its place is a failure, which the last test uses by
    // replacing the callback.
    cache::UpkeepContext context{holder, layout, [this](std::string_view p) { forgotten.emplace_back(p); },
                                 [this](std::string_view p) { forgotten_subtrees.emplace_back(p); },
                                 [this](std::string_view p) -> std::optional<errors::NtStatus> {
                                     baselines_cleared.emplace_back(p);
                                     return std::nullopt;
                                 }};

    // The guard lives until the helper returns, so the lock is free again when a test calls the
    // upkeep on the same holder.
    void keep_file(const std::string& path, std::size_t size = 8) {
        auto ordinary = holder.content.lock();
        (void)cache::insert_ordinary_content(**ordinary, path, plain_file(size), bytes_of(size));
    }
    bool file_kept(const std::string& path, std::size_t size = 8) {
        auto ordinary = holder.content.lock();
        return cache::content::validated_entry(**ordinary, path, plain_file(size)) != nullptr;
    }
    void keep_text(const std::string& path, std::size_t size = 5) {
        auto buffered = holder.source.lock();
        (void)cache::source::store(**buffered, path, member(size), cache::share_bytes(bytes_of(size)));
    }
    bool text_kept(const std::string& path, std::size_t size = 5) {
        auto buffered = holder.source.lock();
        return cache::source::validated_entry(**buffered, path, member(size)) != nullptr;
    }
    void keep_metadata(const std::string& path) { ASSERT_TRUE(holder.metadata.store(path, plain_file(8))); }
    // A lookup can fail or find something other than an EntryMetadata; both count as not kept.
    bool metadata_kept(const std::string& path) {
        auto found = holder.metadata.lookup(path);
        return found && std::holds_alternative<EntryMetadata>(*found);
    }
    void keep_listing(const std::string& path) { ASSERT_TRUE(holder.metadata.store_listing(path, {})); }
    // Two levels are checked: whether the store answered, then whether it holds a listing. The
    // stored listings are empty, so presence is what counts and not the contents.
    bool listing_kept(const std::string& path) {
        auto stored = holder.metadata.stored_listing(path);
        return stored && stored->has_value();
    }
};

TEST_F(CacheUpkeep, AChangedPathIsForgottenUnderEverySpelling) {
    for (const std::string path : {"/QSYS/MYLIB/QRPGSRC/A.rpgle", "/qsys/mylib/QRPGSRC/A.rpgle"}) {
        keep_file(path);
        keep_metadata(path);
    }
    keep_text("/QSYS/MYLIB/QRPGSRC/A.rpgle");
    keep_listing("/QSYS/MYLIB/QRPGSRC");
    keep_listing("/qsys/mylib/QRPGSRC");
    keep_file("/QSYS/MYLIB/QRPGSRC/B.rpgle");

    // Only the lower-case spelling is handed in, yet the entries under the layout's spelling must
    // go too, with the listings of the parent folder that name the file. The sibling B.rpgle shows
    // that the folder's other files stay.
    ASSERT_TRUE(cache::invalidate_path(context, "/qsys/mylib/QRPGSRC/A.rpgle"));
    for (const std::string path : {"/QSYS/MYLIB/QRPGSRC/A.rpgle", "/qsys/mylib/QRPGSRC/A.rpgle"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(file_kept(path));
        EXPECT_FALSE(metadata_kept(path));
    }
    EXPECT_FALSE(text_kept("/QSYS/MYLIB/QRPGSRC/A.rpgle"));
    EXPECT_FALSE(listing_kept("/QSYS/MYLIB/QRPGSRC"));
    EXPECT_FALSE(listing_kept("/qsys/mylib/QRPGSRC"));
    EXPECT_TRUE(file_kept("/QSYS/MYLIB/QRPGSRC/B.rpgle"));
    // Exactly two calls, the path as given first and then the layout's spelling of it.
    EXPECT_EQ(forgotten, (std::vector<std::string>{"/qsys/mylib/QRPGSRC/A.rpgle", "/QSYS/MYLIB/QRPGSRC/A.rpgle"}));

    // A path no mount folder shows is still forgotten under its own name.
    keep_file("/etc/hosts");
    ASSERT_TRUE(cache::invalidate_path(context, "/etc/hosts"));
    EXPECT_FALSE(file_kept("/etc/hosts"));
}

TEST_F(CacheUpkeep, ADeletedFolderLeavesNothingBelowIt) {
    for (const std::string path : {"/home/d", "/home/d/a.txt", "/home/d/sub/b.txt"}) {
        keep_file(path);
        keep_metadata(path);
        keep_listing(path);
    }
    keep_text("/home/d/m.src");
    keep_listing("/home");
    // Begins with the text "/home/d" but is not below that folder, so a plain prefix comparison
    // without the path separator would wrongly drop it.
    keep_file("/home/dx.txt");
    keep_metadata("/home/dx.txt");
    // A fill that began before the delete keeps nothing.
    {
        auto ordinary = holder.content.lock();
        ASSERT_TRUE(cache::content::begin_fill(**ordinary, "/home/d/late.txt"));
    }

    ASSERT_TRUE(cache::forget_subtree_after_change(context, "/home/d"));
    for (const std::string path : {"/home/d", "/home/d/a.txt", "/home/d/sub/b.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(file_kept(path));
        EXPECT_FALSE(metadata_kept(path));
        EXPECT_FALSE(listing_kept(path));
    }
    EXPECT_FALSE(text_kept("/home/d/m.src"));
    // The parent's listing still names the deleted folder, so it goes although the parent itself
    // stays.
    EXPECT_FALSE(listing_kept("/home"));
    EXPECT_TRUE(file_kept("/home/dx.txt"));
    EXPECT_TRUE(metadata_kept("/home/dx.txt"));
    EXPECT_EQ(forgotten_subtrees, std::vector<std::string>{"/home/d"});
    {
        auto ordinary = holder.content.lock();
        // False means the path is no longer among the fills in progress: the delete took it out,
        // so the late fill has nothing to complete.
        EXPECT_FALSE(cache::remove_in_flight(**ordinary, "/home/d/late.txt"));
    }
}

TEST_F(CacheUpkeep, ARenameMovesWhatIsKeptAndDropsTheAliasesOfBothPaths) {
    const std::string old_path = "/qsys/mylib/SRC/OLD.rpgle";
    const std::string new_path = "/qsys/mylib/SRC/NEW.rpgle";
    keep_file(old_path);
    keep_file("/QSYS/MYLIB/SRC/OLD.rpgle");
    keep_file("/QSYS/MYLIB/SRC/NEW.rpgle");
    keep_listing("/QSYS/MYLIB/SRC");

    // Five differs from the kept file's eight, which tells two things apart: the moved content
    // still validates against its own size of 8, while the metadata cache answers with the entry
    // handed to the rename.
    auto renamed = member(5);
    ASSERT_TRUE(voduzo::filesystem::ifs::refresh_after_rename(context, old_path, new_path, renamed));
    EXPECT_TRUE(file_kept(new_path));
    EXPECT_FALSE(file_kept(old_path));
    // The layout's spellings of both paths are dropped, not moved.
    EXPECT_FALSE(file_kept("/QSYS/MYLIB/SRC/OLD.rpgle"));
    EXPECT_FALSE(file_kept("/QSYS/MYLIB/SRC/NEW.rpgle"));
    EXPECT_FALSE(listing_kept("/QSYS/MYLIB/SRC"));
    auto found = holder.metadata.lookup(new_path);
    ASSERT_TRUE(found);
    EXPECT_EQ(std::get<EntryMetadata>(*found), renamed);
    // Marks are cleared for four paths in this order: the old path, its layout spelling, the new
    // path, its layout spelling.
    EXPECT_EQ(baselines_cleared,
              (std::vector<std::string>{old_path, "/QSYS/MYLIB/SRC/OLD.rpgle", new_path, "/QSYS/MYLIB/SRC/NEW.rpgle"}));

    // An IFS file's text moves with it.
    keep_text("/home/a.src");
    ASSERT_TRUE(voduzo::filesystem::ifs::refresh_after_rename(context, "/home/a.src", "/home/b.src", member(5)));
    EXPECT_TRUE(text_kept("/home/b.src"));
    EXPECT_FALSE(text_kept("/home/a.src"));
}

TEST_F(CacheUpkeep, AnUnusableLockStopsTheUpkeepAfterTheStepsBeforeIt) {
    keep_file("/home/x.txt");
    keep_metadata("/home/x.txt");
    // Makes the text cache's lock unusable. What is gone afterwards shows the order of the steps:
    // property store and content come before the text cache, metadata after it, so the metadata
    // entry survives.
    voduzo_test::poison(holder.source);

    auto invalidated = cache::invalidate_path(context, "/home/x.txt");
    ASSERT_FALSE(invalidated);
    EXPECT_EQ(invalidated.error(), errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    EXPECT_EQ(forgotten, std::vector<std::string>{"/home/x.txt"});
    EXPECT_FALSE(file_kept("/home/x.txt"));
    EXPECT_TRUE(metadata_kept("/home/x.txt"));

    auto deleted = cache::forget_subtree_after_change(context, "/home");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), errors::STATUS_UNEXPECTED_NETWORK_ERROR);

    // A failing baseline table stops a rename before any cache is touched.
    keep_file("/home/y.txt");
    // Replaced in the live context, so the next rename meets the failure at its baseline step. The
    // content entry found under the old name afterwards proves that step comes first.
    context.clear_baseline_marks = [](std::string_view) -> std::optional<errors::NtStatus> {
        return errors::STATUS_UNEXPECTED_NETWORK_ERROR;
    };
    EXPECT_FALSE(voduzo::filesystem::ifs::refresh_after_rename(context, "/home/y.txt", "/home/z.txt", plain_file(8)));
    EXPECT_TRUE(file_kept("/home/y.txt"));
}

}  // namespace
