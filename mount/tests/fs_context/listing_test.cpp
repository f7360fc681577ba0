// Directory listings of the drive through the volume interface against
// host-sim: what an enumeration shows, what it costs the host, how markers,
// patterns and full buffers continue it, and what watchers are told when a
// folder changed behind the mount.

#include "mount/tests/fs_context/context_support.hpp"

#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/src/filesystem/directory/listing.hpp"

#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace drive_test {
namespace {

namespace volume = platform::volume;

// Far more entries than a folder in these tests holds, so a listing with this room ends in one
// page.
constexpr std::size_t kRoomForAll = 1000;

// Lists folders through the volume driver and counts the host requests this costs. The files of
// docs/sub are the known content most tests compare against.
class DriveListing : public VolumeFixture {
protected:
    void SetUp() override {
        VolumeFixture::SetUp();
        // Written out of order on purpose of the comparison: the listings must come back sorted,
        // with "#first" ahead of the letters.
        for (const char* name : {"b.txt", "a.txt", "#first", "c.txt"}) write_disk(std::string("docs/sub/") + name, "x");
    }

    // A running total over the file and command servers. Tests compare two readings, as opening
    // and setting up cost requests too.
    std::int64_t host_requests() { return counts().server_total("file") + counts().server_total("command"); }

    volume::FileContextRef open_directory(const std::string& name) {
        auto opened = driver_->open(name, kDirectory, kReadData);
        EXPECT_TRUE(opened) << name << ": " << std::hex << (opened ? 0 : opened.error());
        return opened ? opened->context : nullptr;
    }

    struct Page {
        std::vector<std::string> names;
        // False when the room ran out before the last entry, so that the caller has to continue
        // with a marker.
        bool ended = false;
        volume::NtStatus status = volume::STATUS_SUCCESS;
    };
    // An empty marker starts a new enumeration; otherwise the listing continues after the marker's
    // name. The wait has two levels: no outcome means the read was never answered, while an
    // outcome with an error is put in the page for the test to judge.
    Page list(const volume::FileContextRef& directory, std::string marker = {}, std::size_t room = kRoomForAll,
              std::optional<std::string> pattern = std::nullopt) {
        auto call = driver_->read_directory(directory, std::move(marker), room, std::move(pattern));
        auto outcome = driver_->wait(call);
        Page page;
        if (!outcome) {
            ADD_FAILURE() << "directory read never answered";
            return page;
        }
        if (!*outcome) page.status = outcome->error();
        for (const auto& entry : call->entries) page.names.push_back(entry.name);
        page.ended = call->ended;
        return page;
    }
    // Opens, lists and releases, so a second call uses a new handle and shares with the first only
    // what the mount itself keeps.
    std::vector<std::string> names_in(const std::string& directory) {
        auto handle = open_directory(directory);
        auto page = list(handle);
        EXPECT_EQ(page.status, volume::STATUS_SUCCESS) << directory;
        EXPECT_TRUE(page.ended) << directory;
        driver_->release(handle, directory);
        return page.names;
    }
    static bool contains(const std::vector<std::string>& names, std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
};

TEST_F(DriveListing, ListsTheRootIfsFoldersLibrariesAndSourceFiles) {
    const struct {
        const char* directory;
        std::vector<std::string> shown;      // among the names, in this order
        // The dot entries are expected only in folders below a mount folder; the drive root and
        // the mount folders show none.
        std::vector<std::string> not_shown;  // absent
    } cases[] = {
        {"\\", {"docs", "frozen", "lib", "src"}, {".", ".."}},
        {"\\docs", {"a.txt", "sub"}, {".", ".."}},
        {"\\docs\\sub", {".", "..", "#first", "a.txt", "b.txt", "c.txt"}, {}},
        {"\\lib", {"QRPGLESRC"}, {"."}},
        {"\\src", {"HELLO.rpgle", "ORDERS.rpgle"}, {"."}},
        {"\\lib\\QRPGLESRC", {".", "..", "HELLO.rpgle", "ORDERS.rpgle"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        const auto names = names_in(c.directory);
        // The search for a name starts where the previous one was found, so a name that comes too
        // early counts as missing. A missing name leaves the position alone, and the remaining
        // names are still checked.
        auto from = names.begin();
        for (const auto& name : c.shown) {
            auto at = std::find(from, names.end(), name);
            EXPECT_NE(at, names.end()) << name << " missing or out of order";
            if (at != names.end()) from = at;
        }
        for (const auto& name : c.not_shown) EXPECT_FALSE(contains(names, name)) << name;
    }
    driver_->expect_all_answered();
    EXPECT_TRUE(driver_->faults().empty());
}

TEST_F(DriveListing, AListingWithinTheFreshWindowCostsTheHostNothing) {
    auto handle = open_directory("\\docs\\sub");
    ASSERT_EQ(list(handle).status, volume::STATUS_SUCCESS);
    // The count after the first listing; the second one, made without moving the clock, must not
    // raise it.
    const auto after_first = host_requests();
    {
        base::log::Capture capture;
        auto again = list(handle);  // a new enumeration of the same handle
        EXPECT_EQ(again.status, volume::STATUS_SUCCESS);
        EXPECT_TRUE(contains(again.names, "c.txt"));
        EXPECT_EQ(host_requests(), after_first);
        EXPECT_NE(capture.text().find("reused fresh directory listing"), std::string::npos);
    }
    // The window is already over at exactly one second, which is why other tests advance by a
    // second to force a new host listing.
    clock_.advance(std::chrono::seconds(1));
    ASSERT_EQ(list(handle).status, volume::STATUS_SUCCESS);
    EXPECT_GT(host_requests(), after_first) << "a listing a second old is asked again";
    driver_->release(handle, "\\docs\\sub");
}

TEST_F(DriveListing, ConcurrentListingsOfOnePathShareOneHostListing) {
    // What one host listing of the folder costs once its parent is known.
    auto first = open_directory("\\docs\\sub");
    // This listing is not measured: it also pays for learning about the parent, which later ones
    // do not.
    ASSERT_EQ(list(first).status, volume::STATUS_SUCCESS);
    clock_.advance(std::chrono::seconds(1));
    const auto before_one = host_requests();
    ASSERT_EQ(list(first).status, volume::STATUS_SUCCESS);
    const auto one_listing = host_requests() - before_one;
    // If a listing cost nothing, the equality at the end would hold without showing that anything
    // was shared.
    ASSERT_GT(one_listing, 0);
    clock_.advance(std::chrono::seconds(1));

    std::vector<volume::FileContextRef> handles;
    // All handles are opened before the count is read, so the cost of the opens stays out of the
    // difference.
    for (int i = 0; i < 6; ++i) handles.push_back(open_directory("\\docs\\sub"));
    const auto before = host_requests();
    std::vector<platform::volume::testing::VolumeDriver::ListCall> calls;
    // The six reads are started before the first is waited for; waiting in this loop would run
    // them one after another.
    for (const auto& handle : handles) calls.push_back(driver_->read_directory(handle, "", kRoomForAll));
    for (const auto& call : calls) {
        auto outcome = driver_->wait(call);
        ASSERT_TRUE(outcome && *outcome);
        // The four files and the two dot entries.
        EXPECT_EQ(call->entries.size(), 6u);
    }
    EXPECT_EQ(host_requests() - before, one_listing);
    for (const auto& handle : handles) driver_->release(handle, "\\docs\\sub");
    driver_->release(first, "\\docs\\sub");
}

TEST_F(DriveListing, MarkersAndFullBuffersContinueAnEnumeration) {
    auto handle = open_directory("\\docs\\sub");
    // Continuation goes by name, not by position: "b" is not listed, but it sorts between "a.txt"
    // and "b.txt", so the listing resumes at "b.txt". The dot entries are a special case: by
    // character code "#first" sorts before ".", yet it must still follow both of them.
    const struct {
        const char* name;
        std::string marker;
        std::size_t room;
        std::vector<std::string> names;
        bool ended;
    } cases[] = {
        {"room for the first only", "", 1, {"."}, false},
        {"after the dot", ".", 3, {"..", "#first", "a.txt"}, false},
        {"after the double dot", "..", kRoomForAll, {"#first", "a.txt", "b.txt", "c.txt"}, true},
        {"between two names", "a.txt", kRoomForAll, {"b.txt", "c.txt"}, true},
        {"a name no longer listed", "b", kRoomForAll, {"b.txt", "c.txt"}, true},
        {"the last name", "c.txt", kRoomForAll, {}, true},
        {"a full buffer", "#first", 2, {"a.txt", "b.txt"}, false},
    };
    // Fills the kept listing, so that the rows below can be held to no host requests at all.
    ASSERT_EQ(list(handle).status, volume::STATUS_SUCCESS);
    const auto before = host_requests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = list(handle, c.marker, c.room);
        EXPECT_EQ(page.status, volume::STATUS_SUCCESS);
        EXPECT_EQ(page.names, c.names);
        // A page is the end only if nothing follows it: two names after "#first" leave "c.txt", so
        // that enumeration has not ended.
        EXPECT_EQ(page.ended, c.ended);
    }
    EXPECT_EQ(host_requests(), before) << "continuations are served from the kept listing";
    driver_->release(handle, "\\docs\\sub");
}

TEST_F(DriveListing, APatternNamesOneChildAndNamesAreChecked) {
    auto sub = open_directory("\\docs\\sub");
    auto root = open_directory("\\");
    auto file = driver_->open("\\docs\\a.txt", 0, kReadData);
    ASSERT_TRUE(file);

    // The marker sorts after all names of the folder, and the child is found nonetheless: with a
    // pattern, the marker does not restrict the result.
    auto one = list(sub, "zzz", kRoomForAll, "b.txt");
    EXPECT_EQ(one.names, std::vector<std::string>{"b.txt"});
    EXPECT_TRUE(one.ended);
    EXPECT_EQ(list(sub, "", kRoomForAll, "none.txt").status, volume::STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(list(file->context).status, volume::STATUS_NOT_A_DIRECTORY);

    // The same kind of wildcard gives different answers: an invalid parameter in a host folder,
    // but simply no such name at the drive root.
    const struct {
        const char* name;
        volume::FileContextRef directory;
        std::string file_name;
        volume::NtStatus status;
    } cases[] = {
        {"a child", sub, "a.txt", volume::STATUS_SUCCESS},
        {"the directory itself", sub, ".", volume::STATUS_SUCCESS},
        {"its parent", sub, "..", volume::STATUS_SUCCESS},
        {"a missing child", sub, "none.txt", volume::STATUS_OBJECT_NAME_NOT_FOUND},
        {"a wildcard", sub, "a*", volume::STATUS_INVALID_PARAMETER},
        {"a trailing full stop", sub, "a.", volume::STATUS_INVALID_PARAMETER},
        {"a trailing blank", sub, "a ", volume::STATUS_INVALID_PARAMETER},
        {"a mount folder", root, "docs", volume::STATUS_SUCCESS},
        {"a wildcard at the root", root, "d*", volume::STATUS_OBJECT_NAME_NOT_FOUND},
        {"a file handle", file->context, "x", volume::STATUS_NOT_A_DIRECTORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = driver_->file_system().get_dir_info_by_name(c.directory, c.file_name);
        EXPECT_EQ(info ? volume::STATUS_SUCCESS : info.error(), c.status);
        if (info) {
            // The name comes back as it was asked for, including "." and "..".
            EXPECT_EQ(info->name, c.file_name);
        }
    }
    auto folder = driver_->file_system().get_dir_info_by_name(root, "docs");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->file_info.is_directory());
    // Above a mount folder is the drive root that holds the mount folders,
    // not the host folder above the folder's remote path.
    auto docs = open_directory("\\docs");
    auto above = driver_->file_system().get_dir_info_by_name(docs, "..");
    auto drive_root = driver_->file_system().get_file_info(root);
    ASSERT_TRUE(above && drive_root);
    // Equal index numbers identify the two answers as the same entry.
    EXPECT_EQ(above->file_info.index_number, drive_root->index_number);
    driver_->release(docs, "\\docs");
    driver_->release(file->context, "\\docs\\a.txt");
    driver_->release(root, "\\");
    driver_->release(sub, "\\docs\\sub");
}

TEST_F(DriveListing, AMemberChangedBehindTheMountIsNotifiedOncePerDrivePath) {
    // The first listing gives the mount something to compare later listings with.
    EXPECT_TRUE(contains(names_in("\\src"), "HELLO.rpgle"));
    EXPECT_TRUE(driver_->deliver_notifications().empty()) << "a first listing tells nobody anything";

    control(R"({"memberEdit":{"library":"DRVLIB","file":"QRPGLESRC","member":"HELLO","lines":["changed"]}})");
    clock_.advance(std::chrono::seconds(1));
    // This listing discovers the edit. The next one finds the member as this one left it, so it
    // must add no second notification.
    EXPECT_TRUE(contains(names_in("\\src"), "HELLO.rpgle"));
    clock_.advance(std::chrono::seconds(1));
    EXPECT_TRUE(contains(names_in("\\src"), "HELLO.rpgle"));  // the same change again

    // The member is reachable under \src and under \lib\QRPGLESRC, so one edit gives two
    // notifications, although only \src was listed.
    EXPECT_EQ(driver_->deliver_notifications(),
              (std::vector<volume::ChangeNotification>{{"\\src\\HELLO.rpgle", 0x1C, 3},
                                                       {"\\lib\\QRPGLESRC\\HELLO.rpgle", 0x1C, 3}}));
    EXPECT_TRUE(driver_->deliver_notifications().empty());
}

TEST_F(DriveListing, DedicatedConnectionsSeeChangesBehindTheMount) {
    const struct {
        const char* name;
        filesystem::FileSystemConfiguration configuration;
        const char* directory;
        const char* change;  // a host-sim knob, or empty to add a file to /docs/sub
        // Log text that shows which connection served the listing; without it a listing over the
        // main pair would pass as well.
        const char* selected;
        std::vector<volume::ChangeNotification> notified;
    } cases[] = {
        // One QSYS worker beside the main pair: QSYS listings take them in turn.
        {"QSYS worker",
         {.qsys_directory_workers = 2},
         "\\src",
         R"({"memberEdit":{"library":"DRVLIB","file":"QRPGLESRC","member":"HELLO","lines":["changed"]}})",
         "selected QSYS directory worker",
         {{"\\src\\HELLO.rpgle", 0x1C, 3}, {"\\lib\\QRPGLESRC\\HELLO.rpgle", 0x1C, 3}}},
        {"directory connection",
         {.dedicated_directory_session = true, .directory_session_count = 2},
         "\\docs\\sub",
         "",
         "selected least busy directory connection",
         {{"\\docs\\sub\\new.txt", 1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Torn down in the reverse of the order in which they are built below: the driver refers
        // to the volume, and the volume was made from the context.
        driver_.reset();
        drive_.reset();
        context_.reset();
        auto created = make_context(c.configuration);
        ASSERT_TRUE(created) << created.error()->display();
        context_ = std::move(*created);
        drive_ = std::make_unique<filesystem::operations::DriveVolume>(context_);
        driver_ = std::make_unique<volume::testing::VolumeDriver>(*drive_);

        // The listing before the change; without it there would be no difference to notify.
        names_in(c.directory);
        if (*c.change) control(c.change);
        else write_disk("docs/sub/new.txt", "new");
        clock_.advance(std::chrono::seconds(1));
        // Started after the first listing, so the selection found in the text belongs to the
        // listing that discovers the change.
        base::log::Capture capture;
        names_in(c.directory);
        EXPECT_NE(capture.text().find(c.selected), std::string::npos);
        EXPECT_EQ(driver_->deliver_notifications(), c.notified);
        driver_->expect_all_answered();
        EXPECT_TRUE(driver_->faults().empty());
    }
}

TEST_F(DriveListing, AMemberWhoseTextIsHeldShowsTheTextsSize) {
    auto member = filesystem::revalidate_metadata(*context_, kHello);
    ASSERT_TRUE(member);
    // Seven bytes longer than the size the host's metadata gives, so the two sizes cannot be
    // mistaken for each other.
    const std::vector<std::uint8_t> text(member->size + 7, 'x');
    ASSERT_TRUE(filesystem::cache::store_source_content(*context_->caches(), kHello, *member,
                                                        std::make_shared<const std::vector<std::uint8_t>>(text)));
    auto handle = open_directory("\\src");
    auto call = driver_->read_directory(handle, "", kRoomForAll);
    auto outcome = driver_->wait(call);
    ASSERT_TRUE(outcome && *outcome);
    std::map<std::string, volume::FileInfo> listed;
    for (const auto& entry : call->entries) listed[entry.name] = entry.file_info;
    // Checked first because operator[] on a map would add a missing name with default information
    // and hide that it was not listed.
    ASSERT_TRUE(listed.contains("HELLO.rpgle") && listed.contains("ORDERS.rpgle"));
    EXPECT_EQ(listed["HELLO.rpgle"].file_size, text.size());
    // ORDERS has no stored text, so its size must not be affected by that of its neighbour.
    EXPECT_NE(listed["ORDERS.rpgle"].file_size, text.size());
    driver_->release(handle, "\\src");
}

TEST_F(DriveListing, AnEntryNameTooLongForTheKernelIsSkippedWithOneWarning) {
    // No disk holds such a name; the folder's stored listing carries it.
    const std::string long_name(256, 'n');
    // One character shorter than the name above and still listed, which puts the limit at exactly
    // 255.
    const std::string longest(255, 'm');
    filesystem::cache::DirectoryListing stored;
    for (const auto& name : {std::string("a.txt"), long_name, longest})
        stored.entries.push_back({name, filesystem::EntryMetadata{.size = 1}});
    ASSERT_TRUE(context_->caches()->metadata.store_listing("/docs", std::move(stored)));

    auto handle = open_directory("\\docs");
    base::log::Capture capture;
    auto first = list(handle, "", 1);
    // Continues the same enumeration over the part with the overlong name. The skipped name must
    // neither end the listing early nor stop "longest" from being shown.
    auto rest = list(handle, first.names.back());
    EXPECT_EQ(first.status, volume::STATUS_SUCCESS);
    EXPECT_EQ(rest.status, volume::STATUS_SUCCESS);
    EXPECT_EQ(first.names, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(rest.names, std::vector<std::string>{longest});
    EXPECT_TRUE(rest.ended);
    // Counted over both pages, so continuing the enumeration must not repeat the warning.
    EXPECT_EQ(occurrences(capture.text(), "skipped directory entry"), 1u);
    driver_->release(handle, "\\docs");
}

}  // namespace
}  // namespace drive_test
