#include "mount/tests/fs_context/context_support.hpp"

#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/src/filesystem/directory/listing.hpp"
#include "mount/src/filesystem/errors/failure.hpp"
#include "mount/src/filesystem/errors/status.hpp"
#include "mount/src/filesystem/host_contexts.hpp"
#include "mount/src/filesystem/ifs/write/host_changes.hpp"
#include "mount/src/filesystem/notifications/mount_refresh.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace drive_test {
namespace {

using filesystem::errors::STATUS_OBJECT_NAME_NOT_FOUND;

class MetadataLookup : public ContextFixture {
protected:
    void SetUp() override {
        ContextFixture::SetUp();
        control(R"({"countPaths":true})");
    }
    std::int64_t file_requests(std::string_view path) { return counts().path_total("file", path); }

    // Holds the member's text in the buffered cache, as a read would.
    void hold_member_text(std::string_view path) {
        auto metadata = filesystem::revalidate_metadata(*context_, path);
        ASSERT_TRUE(metadata);
        std::vector<std::uint8_t> text(metadata->size, 'x');
        auto stored = filesystem::cache::store_source_content(
            *context_->caches(), path, *metadata, std::make_shared<const std::vector<std::uint8_t>>(std::move(text)));
        ASSERT_TRUE(stored);
    }

    // Runs `ask` while the host holds its answer to a listing of
    // attributes: once the host has served the request and holds the answer
    // (not merely received it: the answer must show the files before
    // `meanwhile`), `meanwhile` runs, then the answer goes. Answers what
    // `ask` did.
    template <class Ask>
    auto while_answer_held(Ask ask, const std::function<void()>& meanwhile) {
        const auto held_before = counts().held_reply("file", "list-attributes");
        control(R"({"fault":"hold","server":"file","request":"list-attributes"})");
        auto asking = std::async(std::launch::async, std::move(ask));
        EXPECT_TRUE(eventually([&] { return counts().held_reply("file", "list-attributes") > held_before; }));
        meanwhile();
        control(R"({"clearFaults":true})");
        return asking.get();
    }

    // Another program's copy into the mount changed the host's files, and
    // the command pipe's refresh drops what the drive keeps of its folders.
    void copied_behind_the_mount(const std::function<void()>& copy) {
        copy();
        auto refresh = filesystem::notifications::mount_destination_refresh(context_);
        ASSERT_TRUE(filesystem::notifications::queue_destination_refresh(*refresh, "\\docs"));
    }

    void edit_hello(std::string_view line) {
        control(std::string(R"({"memberEdit":{"library":"DRVLIB","file":"QRPGLESRC","member":"HELLO","lines":[")") +
                std::string(line) + R"("]}})");
    }
};

TEST_F(MetadataLookup, ConcurrentMissesOfOnePathShareOneHostLookup) {
    write_disk("docs/single.txt", "one");
    write_disk("docs/shared.txt", "many readers");
    // What one lookup costs on its own.
    const auto before_single = file_requests("/docs/single.txt");
    ASSERT_TRUE(filesystem::lookup_entry(*context_, "/docs/single.txt"));
    const auto one_lookup = file_requests("/docs/single.txt") - before_single;
    ASSERT_GT(one_lookup, 0);

    const auto before = file_requests("/docs/shared.txt");
    constexpr int kReaders = 12;
    std::vector<std::thread> readers;
    std::atomic<int> found{0};
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&] {
            auto metadata = filesystem::lookup_entry(*context_, "/docs/shared.txt");
            if (metadata && metadata->size == 12 && !metadata->directory) ++found;
        });
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(found.load(), kReaders);
    EXPECT_EQ(file_requests("/docs/shared.txt") - before, one_lookup);
}

TEST_F(MetadataLookup, NotFoundIsRememberedForFiveSecondsOnly) {
    const std::string path = "/docs/later.txt";
    auto first = filesystem::lookup_entry(*context_, path);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), STATUS_OBJECT_NAME_NOT_FOUND);

    control(R"({"ifsFile":{"path":"/docs/later.txt","text":"now here"}})");
    const auto before = file_requests(path);
    clock_.advance(std::chrono::milliseconds(4900));
    auto cached = filesystem::lookup_entry(*context_, path);
    ASSERT_FALSE(cached);
    EXPECT_EQ(cached.error(), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(file_requests(path), before);

    clock_.advance(std::chrono::milliseconds(100));
    auto found = filesystem::lookup_entry(*context_, path);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 8u);
    EXPECT_GT(file_requests(path), before);
}

// A folder the host showed outside QSYS, and reached through no link into
// it, holds no QSYS object but through a link: once it is looked up, its
// entries are looked up by their attributes alone, without the command
// server's conversion of where a link leads (which doubled the first `git
// status` of a tree made on the host). A link, an entry reached through one,
// and a folder at the top of the host's tree (which may be another file
// system's root) still have the conversion asked.
TEST_F(MetadataLookup, EntriesOfAFolderShownOutsideQsysAreLookedUpByTheirAttributesAlone) {
    write_disk("docs/tree/a.txt", "alpha");
    write_disk("docs/tree/sub/b.txt", "beta!");
    write_disk("docs/top.txt", "top");
    std::filesystem::create_directory_symlink("/QSYS.LIB/DRVLIB.LIB", ifs_root() / "docs/library");
    const struct {
        const char* name;
        std::vector<std::string> looked_up_first;
        std::string path;
        bool directory;
        bool converted;
    } cases[] = {
        {"an entry of a folder looked up", {"/docs/tree"}, "/docs/tree/a.txt", false, false},
        {"an entry of a sub-folder looked up the same way", {"/docs/tree", "/docs/tree/sub"}, "/docs/tree/sub/b.txt",
         false, false},
        {"a source file reached through a link into QSYS", {"/docs/library"}, "/docs/library/QRPGLESRC.FILE", true,
         true},
        {"an entry of a folder at the top of the tree", {"/docs"}, "/docs/top.txt", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& folder : c.looked_up_first) {
            auto looked = filesystem::lookup_entry(*context_, folder);
            ASSERT_TRUE(looked) << folder << ": " << std::hex << looked.error();
            EXPECT_TRUE(looked->directory);
        }
        const auto conversions = counts().request("command", "call-program");
        auto found = filesystem::lookup_entry(*context_, c.path);
        ASSERT_TRUE(found) << std::hex << found.error();
        EXPECT_EQ(found->directory, c.directory);
        EXPECT_EQ(counts().request("command", "call-program") > conversions, c.converted);
    }
}

// Another job's file made between the two answers of a lookup outside a
// folder the drive made: the command server's conversion found no such path,
// the file server's attributes find the file. The lookup answers the file
// (the conversion asked once more), not a failure, and keeps it.
TEST_F(MetadataLookup, AFileMadeBetweenTheConversionAndItsAttributesIsFound) {
    const std::string path = "/docs/between.txt";
    control(R"({"memberEditLog":true})");
    control(R"({"ifsFile":{"path":"/docs/between.txt","text":"made between",)"
            R"("server":"file","point":"list-attributes"}})");
    auto found = filesystem::lookup_entry(*context_, path);
    ASSERT_TRUE(found) << filesystem::errors::status_text(found.error());
    EXPECT_EQ(found->size, 12u);
    EXPECT_FALSE(found->directory);
    auto log = sim_->control(knob(R"({"memberEditLog":true})"));
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(boost::json::serialize(log->at("edits")),
              R"(["IFS file /docs/between.txt at file/list-attributes: written"])");
    const auto before = file_requests(path);
    auto again = filesystem::lookup_entry(*context_, path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size, 12u);
    EXPECT_EQ(file_requests(path), before);
}

// A lookup whose answer the host still holds when the drive drops what it
// keeps of the path (a copy landed and was refreshed): the lookup answers
// what the host said, but keeps none of it, so the next look sees the copy,
// not the size, the file or the absence from before it. The files are in a
// folder the drive made, where a lookup is the one request the host holds.
TEST_F(MetadataLookup, AnAnswerOvertakenByADropIsAnsweredButNotKept) {
    const struct {
        const char* name;
        std::optional<std::string> before;
        std::optional<std::string> after;
    } cases[] = {
        {"grown", "old", "a longer text"},
        {"removed", "old", std::nullopt},
        {"made", std::nullopt, "new here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("docs/made/race-") + c.name + ".txt";
        const std::string path = "/" + name;
        std::filesystem::create_directories(ifs_root() / "docs/made");
        if (c.before) write_disk(name, *c.before);
        ASSERT_TRUE(context_->caches()->metadata.note_made_folder("/docs/made"));
        auto answered = while_answer_held([&] { return filesystem::lookup_entry(*context_, path); }, [&] {
            copied_behind_the_mount([&] {
                if (c.after) write_disk(name, *c.after);
                else std::filesystem::remove(ifs_root() / name);
            });
        });
        EXPECT_EQ(answered.has_value(), c.before.has_value());
        if (answered && c.before) {
            EXPECT_EQ(answered->size, c.before->size());
        }
        auto seen = filesystem::lookup_entry(*context_, path);
        EXPECT_EQ(seen.has_value(), c.after.has_value()) << std::hex << (seen ? 0 : seen.error());
        if (seen && c.after) {
            EXPECT_EQ(seen->size, c.after->size());
        }
    }
}

// The drive's own change of the path (an editor's save, a rename over it)
// while a lookup of it waits for its answer: the change waits for the main
// pair the lookup holds, and what its upkeep leaves stands, not the answer
// from before it.
TEST_F(MetadataLookup, ASaveOverAPathWaitsForItsLookupAndItsRecordStands) {
    std::filesystem::create_directories(ifs_root() / "docs/made");
    write_disk("docs/made/saved.txt", "old");
    write_disk("docs/made/.saved.swp", "the new text");
    ASSERT_TRUE(context_->caches()->metadata.note_made_folder("/docs/made"));
    auto saved = filesystem::lookup_entry(*context_, "/docs/made/.saved.swp");
    ASSERT_TRUE(saved);
    std::future<std::expected<void, filesystem::errors::NtStatus>> renaming;
    auto answered = while_answer_held([&] { return filesystem::lookup_entry(*context_, "/docs/made/saved.txt"); },
                                      [&] {
                                          renaming = std::async(std::launch::async, [&] {
                                              filesystem::HostContexts host(*context_);
                                              return context_->runtime().block_on(filesystem::ifs::write::rename_entry(
                                                  host.changes(), "/docs/made/.saved.swp", "/docs/made/saved.txt",
                                                  true, *saved));
                                          });
                                          EXPECT_TRUE(eventually(
                                              [&] { return context_->main_pair().command.lock.waiting() != 0; }));
                                      });
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->size, 3u);
    auto renamed = renaming.get();
    ASSERT_TRUE(renamed) << std::hex << renamed.error();
    auto seen = filesystem::lookup_entry(*context_, "/docs/made/saved.txt");
    ASSERT_TRUE(seen) << std::hex << seen.error();
    EXPECT_EQ(seen->size, 12u);
    EXPECT_FALSE(filesystem::lookup_entry(*context_, "/docs/made/.saved.swp"));
}

// The same for a listing of a folder: a file the copy added is not hidden,
// nor a removed one shown, by the listing asked for before it.
TEST_F(MetadataLookup, AListingOvertakenByADropIsAnsweredButNotKept) {
    write_disk("docs/fold/kept.txt", "k");
    write_disk("docs/fold/going.txt", "g");
    auto listed = while_answer_held(
        [&] { return context_->runtime().block_on(filesystem::directory::read_directory(*context_, "/docs/fold")); },
        [&] {
            copied_behind_the_mount([&] {
                write_disk("docs/fold/added.txt", "added");
                std::filesystem::remove(ifs_root() / "docs/fold/going.txt");
            });
        });
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& entry : *listed) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"going.txt", "kept.txt"}));

    auto added = filesystem::lookup_entry(*context_, "/docs/fold/added.txt");
    ASSERT_TRUE(added) << std::hex << added.error();
    EXPECT_EQ(added->size, 5u);
    EXPECT_FALSE(filesystem::lookup_entry(*context_, "/docs/fold/going.txt"));
    auto again = context_->runtime().block_on(filesystem::directory::read_directory(*context_, "/docs/fold"));
    ASSERT_TRUE(again);
    names.clear();
    for (const auto& entry : *again) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"added.txt", "kept.txt"}));
}

TEST_F(MetadataLookup, DriveRootNeedsNoHost) {
    const auto before = counts().server_total("file");
    auto root = filesystem::lookup_entry(*context_, "");
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, filesystem::root_metadata());
    EXPECT_EQ(counts().server_total("file"), before);
}

TEST_F(MetadataLookup, CachedRecordWithoutHeldContentIsServedWithoutHost) {
    auto first = filesystem::revalidate_metadata(*context_, "/docs/a.txt");
    ASSERT_TRUE(first);
    const auto before = file_requests("/docs/a.txt");
    write_disk("docs/a.txt", "0123456789 and more");
    auto again = filesystem::revalidate_metadata(*context_, "/docs/a.txt");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(file_requests("/docs/a.txt"), before);
    write_disk("docs/a.txt", "0123456789");
}

TEST_F(MetadataLookup, RevalidationNotifiesAMemberChangedBehindTheMountOnce) {
    const std::string path(kHello);
    hold_member_text(path);
    auto held = context_->caches()->metadata.lookup(path);
    ASSERT_TRUE(held);
    const auto old = std::get<filesystem::EntryMetadata>(*held);

    // Unchanged: one version poll, the same record, nothing queued.
    auto same = filesystem::revalidate_metadata(*context_, path);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->change_token, old.change_token);
    EXPECT_TRUE(context_->notification_queue()->snapshot().empty());

    edit_hello("dsply 'changed behind the mount';");
    auto changed = filesystem::revalidate_metadata(*context_, path);
    ASSERT_TRUE(changed);
    // A new version: the change date, or within its second the change time.
    EXPECT_NE(filesystem::cache::stamp_of(*changed), filesystem::cache::stamp_of(old));
    const std::vector<filesystem::notifications::PendingNotification> modified = {
        {"\\src\\HELLO.rpgle", 0x1C, 3}, {"\\lib\\QRPGLESRC\\HELLO.rpgle", 0x1C, 3}};
    EXPECT_EQ(context_->notification_queue()->snapshot(), modified);

    // The held text is of the old version: the new record is trusted as it is.
    const auto before = counts().server_total("file") + counts().server_total("command");
    auto again = filesystem::revalidate_metadata(*context_, path);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *changed);
    EXPECT_EQ(counts().server_total("file") + counts().server_total("command"), before);
    EXPECT_EQ(context_->notification_queue()->snapshot(), modified);
}

TEST_F(MetadataLookup, RevalidationOfARemovedMemberQueuesRemovalAndFails) {
    const std::string path(kOrders);
    hold_member_text(path);
    control(R"({"memberDelete":{"library":"DRVLIB","file":"QRPGLESRC","member":"ORDERS"}})");
    auto gone = filesystem::revalidate_metadata(*context_, path);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error() == STATUS_OBJECT_NAME_NOT_FOUND ||
                gone.error() == filesystem::errors::STATUS_OBJECT_PATH_NOT_FOUND)
        << std::hex << gone.error();
    const std::vector<filesystem::notifications::PendingNotification> removed = {
        {"\\src\\ORDERS.rpgle", 0x1, 2}, {"\\lib\\QRPGLESRC\\ORDERS.rpgle", 0x1, 2}};
    EXPECT_EQ(context_->notification_queue()->snapshot(), removed);
    // Remembered as missing.
    auto again = filesystem::lookup_entry(*context_, path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), gone.error());
}

}  // namespace
}  // namespace drive_test
