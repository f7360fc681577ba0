// What two listings of one directory differ in, what Windows is told of it,
// and how listings are spread over the connections reserved for them.

#include "mount/src/filesystem/directory/changes.hpp"
#include "mount/src/filesystem/directory/listing.hpp"
#include "mount/src/filesystem/directory_queue/queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voduzo::filesystem::directory {
namespace {

using notifications::PendingNotification;

// A detail: `size` stands for any field of the host's record, `folder` for
// its kind.
Detail detail(std::string name, std::uint64_t size = 1, bool folder = false) {
    auto item = std::make_shared<rudiv::enrichment::ListingItem>();
    // Copied first, because `name` is moved from on the next line.
    item->display_name = name;
    item->entry.name = std::move(name);
    item->entry.size = size;
    if (folder) item->entry.object_kind = rudiv::ifs::kDirectoryKind;
    return item;
}

// Keeps the order of `details`, so a comparison with its result checks the order as well as the
// names.
std::vector<std::string> names_of(const Details& details) {
    std::vector<std::string> names;
    for (const auto& d : details) names.push_back(d->display_name);
    return names;
}

// Each row goes through both functions. They must find the same changes and differ only in the
// order of the upserted entries.
TEST(ListingChanges, UpsertsNewAndDifferentEntriesAndRemovesMissingNames) {
    const struct {
        const char* name;
        // May hold one name twice. With "a" of size 1 and then of size 2 before, and "a" of size 2
        // now, nothing has changed; had the first one counted, "a" would be upserted.
        Details previous;
        Details current;
        std::vector<std::string> upserted;  // listing_changes: name order
        // compare_listing_names keeps the order of `current`: from z, m, a with m unchanged it
        // gives z, a, where listing_changes gives a, z.
        std::vector<std::string> upserted_in_listing_order;
        // The same for both functions. Upper case sorts before lower case and a prefix before the
        // longer name, so b, Z, a, ab comes out as Z, a, ab, b.
        std::vector<std::string> removed;
    } cases[] = {
        {"identical", {detail("a"), detail("b")}, {detail("b"), detail("a")}, {}, {}, {}},
        {"one field differs", {detail("a"), detail("b")}, {detail("a"), detail("b", 2)}, {"b"}, {"b"}, {}},
        {"a member's details differ only in the member reference",
         {detail("m")},
         {[] {
             // Built by hand because detail() sets no member reference. Name and size equal those
             // of detail("m"), which leaves the reference as the one difference that makes this an
             // upsert.
             auto item = std::make_shared<rudiv::enrichment::ListingItem>();
             item->display_name = "m";
             item->entry.name = "m";
             item->entry.size = 1;
             item->member = rudiv::enrichment::MemberReference{"L", "F", "M", "1240101000000"};
             return Detail(item);
         }()},
         {"m"},
         {"m"},
         {}},
        {"added in host order", {detail("m")}, {detail("z"), detail("m"), detail("a")}, {"a", "z"}, {"z", "a"}, {}},
        {"removed in byte order",
         {detail("b"), detail("Z"), detail("a"), detail("ab")},
         {},
         {},
         {},
         {"Z", "a", "ab", "b"}},
        {"the later of two equal names counts", {detail("a", 1), detail("a", 2)}, {detail("a", 2)}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sorted = listing_changes(c.previous, c.current);
        EXPECT_EQ(names_of(sorted.upserted), c.upserted);
        EXPECT_EQ(sorted.removed, c.removed);
        const auto linear = compare_listing_names(c.previous, c.current);
        EXPECT_EQ(names_of(linear.upserted), c.upserted_in_listing_order);
        EXPECT_EQ(linear.removed, c.removed);
    }
}

TEST(ListingChanges, MergedDetailsAreInNameOrderWithUpsertsWinning) {
    const Details previous = {detail("c"), detail("a"), detail("b")};
    const Details upserted = {detail("b", 9), detail("0")};
    // "a" is dropped, "gone" was never there and is ignored, and "b" is both removed and upserted.
    // Neither input is sorted, yet the result is 0, b, c.
    const auto merged = merge_listing_details(previous, upserted, {"a", "b", "gone"});
    EXPECT_EQ(names_of(merged), (std::vector<std::string>{"0", "b", "c"}));
    EXPECT_EQ(merged[1]->entry.size, 9u) << "removing and upserting one name keeps the upserted entry";
    // The removed names come first, then the upserted ones, both in the order given and not
    // sorted. "gone" is reported although no listing held it.
    EXPECT_EQ(changed_names({"a", "gone"}, upserted), (std::vector<std::string>{"a", "gone", "b", "0"}));
    EXPECT_EQ(take_changed_names({"a", "gone"}, upserted), changed_names({"a", "gone"}, upserted));
}

TEST(ListingChanges, NotificationsPerChangeAndDrivePath) {
    // /lib/SRC is shown twice: as \src and as \lib\SRC.
    const mount_layout::MountLayout layout = {{.path = "/lib/SRC", .mount_at = "/src"},
                                              {.path = "/lib", .mount_at = "/lib"}};
    // The previous listing tells whether a removed name was a file or a folder, since `removed`
    // holds names only. It also separates Modified from Added: "edit.txt" was listed before, "new"
    // was not.
    const Details previous = {detail("old.txt"), detail("dir", 1, true), detail("same.txt"), detail("edit.txt")};
    const Details upserted = {detail("edit.txt", 5), detail("new", 1, true)};
    const std::vector<std::string> removed = {"old.txt", "dir", "never-listed"};

    // Removals come before upserts. "never-listed" is missing from the previous listing and gives
    // no change, and neither does "same.txt", which is in neither list.
    EXPECT_EQ(classify_changes(previous, upserted, removed),
              (std::vector<DirectoryChange>{{"old.txt", false, ChangeKind::Removed},
                                            {"dir", true, ChangeKind::Removed},
                                            {"edit.txt", false, ChangeKind::Modified},
                                            {"new", true, ChangeKind::Added}}));
    const std::optional<cache::DirectoryListing> listed{cache::DirectoryListing{.details = previous}};
    // Each change is told for both drive paths, in layout order, before the next change follows.
    // The first number is 1 for the removed file, 2 for a folder added or removed and 0x1C for a
    // modification; the second is 1 for added, 2 for removed and 3 for modified.
    EXPECT_EQ(change_notifications(layout, "/lib/SRC", listed, upserted, removed),
              (std::vector<PendingNotification>{{"\\src\\old.txt", 1, 2},
                                                {"\\lib\\SRC\\old.txt", 1, 2},
                                                {"\\src\\dir", 2, 2},
                                                {"\\lib\\SRC\\dir", 2, 2},
                                                {"\\src\\edit.txt", 0x1C, 3},
                                                {"\\lib\\SRC\\edit.txt", 0x1C, 3},
                                                {"\\src\\new", 2, 1},
                                                {"\\lib\\SRC\\new", 2, 1}}));
    EXPECT_EQ(change_notifications(layout, "/lib/SRC", listed, upserted, removed),
              notifications_for_changes(layout, "/lib/SRC", previous, upserted, removed));
    // No mount in the layout shows this directory, so there is no drive path to notify.
    EXPECT_TRUE(notifications_for_changes(layout, "/elsewhere", previous, upserted, removed).empty());
    EXPECT_TRUE(change_notifications(layout, "/lib/SRC", std::nullopt, upserted, removed).empty())
        << "no previous listing, no notifications";
}

// A path is refused when one of its components is QSYS or QSYS.LIB in any case, at the start or
// deeper down. "qsysx" only begins that way and stays plain. The empty path, the root and a
// relative path are refused too.
TEST(ListingPaths, PlainIfsPathsAndChildPaths) {
    const struct {
        std::string_view path;
        bool plain;
    } plain_cases[] = {
        {"/home/user", true},
        {"/home/qsysx/y", true},
        {"", false},
        {"/", false},
        {"home/user", false},
        {"/QSYS.LIB/A.LIB", false},
        {"/home/a/qsys/b", false},
        {"/home/Qsys.Lib", false},
    };
    for (const auto& c : plain_cases) EXPECT_EQ(is_plain_ifs_path(c.path), c.plain) << c.path;

    // The root already ends in a slash, so joining must not add a second one.
    EXPECT_EQ(child_path("/", "a"), "/a");
    EXPECT_EQ(child_path("/home", "a"), "/home/a");
    EXPECT_EQ(child_paths("/", {{"x", {}}, {"y", {}}}), (std::vector<std::string>{"/x", "/y"}));
}

// The age must be strictly below the window. With a time to live of 30000 ms the window is 1000
// ms, so 900 is fresh and 1000 is not; with 250 ms, 249 is fresh. A time to live of 0 makes a
// listing stale at once, even at age 0.
TEST(ListingReuse, TheFreshWindowIsTheShorterOfTimeToLiveAndOneSecond) {
    using std::chrono::milliseconds;
    const struct {
        milliseconds time_to_live;
        milliseconds age;
        bool fresh;
    } cases[] = {
        {milliseconds(30000), milliseconds(900), true}, {milliseconds(30000), milliseconds(1000), false},
        {milliseconds(250), milliseconds(249), true},   {milliseconds(250), milliseconds(300), false},
        {milliseconds(0), milliseconds(0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.time_to_live.count() << " ms / " << c.age.count() << " ms");
        // Time moves only through advance(), so the ages are exact and the test doesn't wait.
        base::async::ManualClock clock;
        cache::MetadataCache metadata(clock, c.time_to_live);
        ASSERT_TRUE(metadata.store_listing("/home", {{{"a", {}}}, {}, {}}));
        // Stored second and empty. If the cache folded case, this would replace the listing of
        // "/home" and the entry count below would be 0.
        ASSERT_TRUE(metadata.store_listing("/HOME", {}));
        clock.advance(c.age);
        // Two layers: the outer result tells whether the cache could be read, the inner optional
        // whether a fresh listing was found.
        auto fresh = listing_if_fresh(metadata, "/home");
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->has_value(), c.fresh);
        if (*fresh) {
            EXPECT_EQ((*fresh)->entries.size(), 1u) << "paths differing in case are different listings";
        }
        // Read after the freshness check, which must not have discarded the listing.
        // stored_listing returns it whatever its age.
        auto stored = metadata.stored_listing("/home");
        ASSERT_TRUE(stored && *stored) << "a stale listing stays as the previous one";
    }
}

// The search starts at the cursor, wraps around and moves to another slot only if that one is
// strictly less busy. The cursor then goes to the slot after the chosen one. With {2, 1, 1} and
// cursor 2, slot 2 is met first, slot 1 merely equals it, and the cursor wraps to 0.
TEST(DirectoryQueue, TakesTheLeastBusySlotStartingAfterTheLastChosen) {
    const struct {
        const char* name;
        std::vector<std::uint64_t> busy;
        std::size_t cursor;
        std::size_t chosen;
        std::size_t cursor_after;
    } cases[] = {
        {"one slot", {3}, 0, 0, 0},
        {"idle pair, first turn", {0, 0}, 0, 0, 1},
        {"idle pair, second turn", {0, 0}, 1, 1, 0},
        {"strictly lower wins, the earlier of equals stays", {1, 0, 0}, 0, 1, 2},
        {"the first met among equals", {2, 1, 1}, 2, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        directory_queue::DirectoryQueue queue{c.busy, c.cursor};
        EXPECT_EQ(directory_queue::take_least_busy(queue), c.chosen);
        EXPECT_EQ(queue.cursor, c.cursor_after);
        // The queue got a copy of `c.busy`, so the row still holds the counts from before the
        // call.
        EXPECT_EQ(queue.busy[c.chosen], c.busy[c.chosen] + 1);
    }
    directory_queue::DirectoryQueue empty;
    EXPECT_EQ(directory_queue::take_least_busy(empty), std::nullopt);
}

TEST(DirectoryQueue, SlotsAreSharedWhenBusyAndGivenBackOnce) {
    // There is a single slot, so all three listings have to share it.
    directory_queue::SharedQueue queue(std::in_place, directory_queue::DirectoryQueue{{0}, 0});
    std::vector<directory_queue::DirectorySlot> held;
    for (std::uint64_t expected = 1; expected <= 3; ++expected) {
        auto slot = directory_queue::acquire_slot(queue);
        ASSERT_TRUE(slot && *slot);
        // The count includes the listing just assigned, so it runs 1, 2, 3.
        EXPECT_EQ((*slot)->assigned_listings(), expected);
        // The moved-from slot is destroyed at the end of each turn and must give nothing back, or
        // the next count would not rise.
        held.push_back(std::move(**slot));
    }
    release_slot(held.front());
    // The first release takes the count from 3 to 2, and this one must leave it there.
    release_slot(held.front());
    EXPECT_EQ((*queue.lock())->busy.front(), 2u) << "a second release gives nothing back";
    // Destroys all three slots. The front one was already released, so only the other two give
    // back, taking the count from 2 to 0.
    held.clear();
    EXPECT_EQ((*queue.lock())->busy.front(), 0u) << "dropped slots come back";
}

}  // namespace
}  // namespace voduzo::filesystem::directory
