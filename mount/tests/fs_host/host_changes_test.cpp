// The drive's changes of the host's namespace and sizes against host-sim:
// what reaches the host, what the caches forget or move, and which
// notifications Windows gets, in which order.

#include "mount/src/filesystem/ifs/write/host_changes.hpp"

#include "mount/tests/fs_host/support.hpp"

#include "rudiv/src/filesystem/session_pair_read.hpp"

#include "base/async/clock.hpp"

#include <filesystem>

namespace drive_test {
namespace {

using namespace voduzo::filesystem;
using namespace voduzo::filesystem::ifs::write;
// The drive's metadata lookup has constants of the same names.
using voduzo::filesystem::ifs::write::kActionAdded;
using voduzo::filesystem::ifs::write::kActionModified;
using voduzo::filesystem::ifs::write::kActionRemoved;
using voduzo::filesystem::ifs::write::kNotifyDirName;
using voduzo::filesystem::ifs::write::kNotifyFileName;
using namespace std::chrono_literals;

// One notification as the fixture's callback received it. The defaulted equality lets a test
// compare the whole recorded vector at once, so an extra, missing or reordered notification fails
// just as a wrong field does.
struct Notified {
    std::string path;
    std::uint32_t filter;
    std::uint32_t action;
    friend bool operator==(const Notified&, const Notified&) = default;
};

// Each test runs a change through context_ and then looks in up to three places: the host's own
// state, the content cache in holder_, and the notifications collected in notified_. SetUp builds
// the context afresh for each test over one command and file session pair, so nothing cached or
// recorded carries over from one test to the next.
class HostChangesTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        auto p = pair();
        metadata_ = std::make_unique<sessions::MetadataPair>(std::move(p->command), std::move(p->files));
        context_ = std::make_unique<HostChangeContext>(HostChangeContext{
            false, *metadata_, loss_, gate_, upkeep_,
            [this](std::string_view path, std::uint32_t filter, std::uint32_t action) -> std::optional<NtStatus> {
                // The path arrives as a view, so the record takes its own copy; a stored view
                // could dangle once the callback has returned.
                notified_.push_back({std::string(path), filter, action});
                return std::nullopt;
            }});
    }

    // Plants an entry straight into the ordinary content cache, without asking the host, so a test
    // can cache a path that has no file behind it. A failed ASSERT leaves only this helper, not
    // the calling test. The lock is a local and is released on return, before content_kept takes
    // it again.
    void keep_content(const std::string& path, std::size_t size) {
        auto ordinary = holder_.content.lock();
        EntryMetadata m;
        m.size = size;
        (void)cache::insert_ordinary_content(**ordinary, path, m, std::vector<std::uint8_t>(size, 'k'));
        ASSERT_EQ((*ordinary)->entries.count(path), 1u);
    }
    // Tells only whether an entry exists under exactly this path; the cached bytes are not
    // compared.
    bool content_kept(const std::string& path) {
        auto ordinary = holder_.content.lock();
        return (*ordinary)->entries.count(path) == 1;
    }
    // Reads through the session pair rather than the planted cache, so it shows what the host
    // holds now. A failed read comes back as text with the prefix "error: ", which lets a test
    // assert that a path is gone and still print the cause.
    std::string host_text(const std::string& path) {
        auto read = run(rudiv::filesystem::read_via_session_pair(sessions::borrow(*metadata_), path, kNoLimit));
        return read ? text_of(read->content) : "error: " + read.error().display();
    }

    base::async::ManualClock clock_;
    errors::ConnectionLossReport loss_;
    content_session::ConsistencyGate gate_{false, clock_};
    cache::ContentCache holder_{clock_, 60s, true};
    voduzo::mount_layout::MountLayout layout_{{"/", "/", false}};
    // Declared after holder_ and layout_ because members are initialised in declaration order and
    // this one is built from both.
    cache::UpkeepContext upkeep_{holder_, layout_, {}, {}, {}};
    // Grows with each notification until a test clears it, so a test that makes changes as
    // preparation has to clear it before comparing.
    std::vector<Notified> notified_;
    std::unique_ptr<sessions::MetadataPair> metadata_;
    // Declared last, so it is destroyed first, ahead of the sessions, caches and report it was
    // built from.
    std::unique_ptr<HostChangeContext> context_;
};

// The announced size is 100 in each case, yet the returned metadata must say 0, since nothing has
// been written to the new entry.
TEST_F(HostChangesTest, CreatedEntriesStartEmptyWhateverSizeWasAnnounced) {
    struct Case {
        const char* name;
        std::string path;
        bool directory;
        bool buffered;
        std::uint32_t filter;
    };
    const Case cases[] = {
        {"IFS file", "/created/new.txt", false, false, kNotifyFileName},
        {"source member", "/QSYS/DRVLIB/QRPGLESRC/FRESH.rpgle", false, true, kNotifyFileName},
        {"folder", "/created/sub", true, false, kNotifyDirName},
    };
    // The file and the folder case need an existing parent. It is made directly on disk, so it
    // leaves no notification and the drive has not recorded it as a folder of its own making.
    fs::create_directories(ifs_root() / "created");
    // Seven nanoseconds past a whole second, so the split of the time can be checked exactly:
    // 1,750,000,000 seconds and 7 nanoseconds.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000) + 7ns);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects a vector of exactly one notification, so the previous case's record
        // has to go.
        notified_.clear();
        auto created = run(create_entry(*context_, c.path, c.directory, 100, c.directory ? 1 : 0, 0x120116, now));
        ASSERT_TRUE(created) << errors::status_name(created.error());
        EXPECT_EQ(created->metadata.size, 0u);
        EXPECT_EQ(created->metadata.directory, c.directory);
        EXPECT_EQ(created->metadata.buffered, c.buffered);
        EXPECT_EQ(created->metadata.modified_seconds, 1'750'000'000u);
        EXPECT_EQ(created->metadata.modified_nanoseconds, 7u);
        // Absent and empty differ here: the source member carries a content buffer that exists and
        // holds no bytes, while the file and the folder carry no buffer at all.
        EXPECT_EQ(created->buffered_content.has_value(), c.buffered);
        if (created->buffered_content) {
            EXPECT_TRUE((*created->buffered_content)->empty());
        }
        EXPECT_EQ(notified_, (std::vector<Notified>{{c.path, c.filter, kActionAdded}}));
        if (!c.directory) {
            EXPECT_EQ(host_text(c.path), "");
        }
    }
    EXPECT_TRUE(fs::is_directory(ifs_root() / "created/sub"));
    EXPECT_EQ(fs::file_size(ifs_root() / "created/new.txt"), 0u);
}

// A folder the drive made is known as an ordinary one, and a file known to be
// new in an ordinary folder is made by the file service alone: no
// command-server request, an existing name still refused.
TEST_F(HostChangesTest, NewFilesInAFolderTheDriveMadeNeedOnlyTheFileService) {
    ASSERT_TRUE(run(create_directory(*context_, "/fresh")));
    // The file asked about does not exist yet; the answer depends on the folder it would be in.
    EXPECT_TRUE(*holder_.metadata.in_made_folder("/fresh/a.txt"));

    // Taken after the folder was made, so the requests for that do not count towards the file.
    const auto before = counts();
    auto created = run(create_file(*context_, "/fresh/a.txt", true));
    ASSERT_TRUE(created) << errors::status_name(created.error());
    EXPECT_FALSE(created->buffered);
    const auto after = counts();
    EXPECT_EQ(after.server_total("command"), before.server_total("command"));
    EXPECT_EQ(after.server_total("file") - before.server_total("file"), 2);  // open to create, close
    EXPECT_EQ(fs::file_size(ifs_root() / "fresh/a.txt"), 0u);

    // Written straight to disk, so the claim that the name is new, passed as true below, is wrong
    // this time. The collision must then come from the host, and the file's text must survive the
    // attempt.
    write_disk("fresh/c.txt", "made behind the drive's back");
    auto refused = run(create_file(*context_, "/fresh/c.txt", true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), errors::STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(read_disk("fresh/c.txt"), "made behind the drive's back");
}

// The paths under /docs name a file that exists, as the last check confirms, so these refusals
// cannot stem from a missing file. Equal request counts before and after show that the flag is
// tested ahead of any host call.
TEST_F(HostChangesTest, AReadOnlyVolumeRefusesEveryChangeWithoutHostTraffic) {
    context_->read_only = true;
    const auto before = counts();
    EXPECT_EQ(run(create_file(*context_, "/ro.txt")).error(), errors::STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(run(create_directory(*context_, "/ro")).error(), errors::STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(run(set_file_size(*context_, "/docs/a.txt", 0)).error(), errors::STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(run(delete_entry(*context_, "/docs/a.txt", false)).error(), errors::STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(run(rename_entry(*context_, "/docs/a.txt", "/docs/b.txt", false, {})).error(),
              errors::STATUS_MEDIA_WRITE_PROTECTED);
    const auto after = counts();
    EXPECT_EQ(after.server_total("file"), before.server_total("file"));
    EXPECT_EQ(after.server_total("command"), before.server_total("command"));
    EXPECT_TRUE(notified_.empty());
    EXPECT_TRUE(fs::exists(ifs_root() / "docs/a.txt"));
}

// The cached copy holds 10 bytes and the host file shrinks to 4. The entry is dropped, not
// trimmed, so the next read has to fetch the content anew.
TEST_F(HostChangesTest, ASizeChangeReachesTheHostAndTheCachesForgetThePath) {
    write_disk("sized/f.txt", "0123456789");
    keep_content("/sized/f.txt", 10);
    ASSERT_TRUE(run(set_file_size(*context_, "/sized/f.txt", 4)));
    EXPECT_EQ(fs::file_size(ifs_root() / "sized/f.txt"), 4u);
    EXPECT_FALSE(content_kept("/sized/f.txt"));
    EXPECT_EQ(notified_, (std::vector<Notified>{{"/sized/f.txt", kNotifySizeChange, kActionModified}}));
}

TEST_F(HostChangesTest, AFailedDeleteLeavesCachesAndNotificationsAlone) {
    write_disk("del/kept.txt", "abc");
    // Cached although no such file is on disk. The entry would vanish if the caches were told
    // before the host had agreed to the delete.
    keep_content("/del/missing.txt", 3);
    auto failed = run(delete_entry(*context_, "/del/missing.txt", false));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), errors::STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(content_kept("/del/missing.txt"));
    EXPECT_TRUE(notified_.empty());

    // The counterpart with a file that exists: it shows that a successful delete does drop the
    // entry and notify, so the checks above do not pass merely because deletes never touch the
    // cache.
    keep_content("/del/kept.txt", 3);
    ASSERT_TRUE(run(delete_entry(*context_, "/del/kept.txt", false)));
    EXPECT_FALSE(fs::exists(ifs_root() / "del/kept.txt"));
    EXPECT_FALSE(content_kept("/del/kept.txt"));
    EXPECT_EQ(notified_, (std::vector<Notified>{{"/del/kept.txt", kNotifyFileName, kActionRemoved}}));
}

TEST_F(HostChangesTest, ARenameNotifiesTheRemovalBeforeTheAdditionAndMovesTheCachedContent) {
    write_disk("ren/old.txt", "moving");
    keep_content("/ren/old.txt", 6);
    EntryMetadata metadata;
    // Matches the six bytes of "moving" on disk and the six planted in the cache.
    metadata.size = 6;
    ASSERT_TRUE(run(rename_entry(*context_, "/ren/old.txt", "/ren/new.txt", false, metadata)));
    EXPECT_TRUE(fs::exists(ifs_root() / "ren/new.txt"));
    EXPECT_FALSE(content_kept("/ren/old.txt"));
    EXPECT_TRUE(content_kept("/ren/new.txt"));
    // Vector equality also fixes the order: swapping the two notifications would fail the test.
    EXPECT_EQ(notified_, (std::vector<Notified>{{"/ren/old.txt", kNotifyFileName, kActionRemoved},
                                                {"/ren/new.txt", kNotifyFileName, kActionAdded}}));
}

TEST_F(HostChangesTest, AMemberRenamedOntoAnotherMemberReplacesItOnlyWhenAllowed) {
    // An editor's save: the new text in a temporary member, renamed over the member.
    const std::string saved = "/QSYS/DRVLIB/QRPGLESRC/RNMSAVED.rpgle";
    const std::string temporary = "/QSYS/DRVLIB/QRPGLESRC/RNMTEMP.rpgle";
    for (const auto& [path, line] : {std::pair{saved, "old text"}, std::pair{temporary, "new text"}}) {
        ASSERT_TRUE(run(create_file(*context_, path)));
        const auto member = fs::path(path).stem().string();
        // The text is put in through the simulator's control channel, past the drive. The member
        // name is the file name without its extension, so RNMSAVED.rpgle gives RNMSAVED.
        auto edited = sim_->control({{"memberEdit",
                                      {{"library", "DRVLIB"},
                                       {"file", "QRPGLESRC"},
                                       {"member", member},
                                       {"lines", boost::json::array{line}}}}});
        ASSERT_TRUE(edited) << edited.error();
    }
    // Drops whatever the two creations recorded, so the checks below see the rename alone.
    notified_.clear();
    auto refused = run(rename_entry(*context_, temporary, saved, false, {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), errors::STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(host_text(saved), "old text\n");
    EXPECT_EQ(host_text(temporary), "new text\n");
    EXPECT_TRUE(notified_.empty());

    // Only the replace flag differs from the refused call. The replaced member gets no removal of
    // its own: Windows hears that the temporary name went and the saved name was added.
    ASSERT_TRUE(run(rename_entry(*context_, temporary, saved, true, {})));
    EXPECT_EQ(host_text(saved), "new text\n");
    EXPECT_TRUE(host_text(temporary).starts_with("error: ")) << host_text(temporary);
    EXPECT_EQ(notified_, (std::vector<Notified>{{temporary, kNotifyFileName, kActionRemoved},
                                                {saved, kNotifyFileName, kActionAdded}}));
}

}  // namespace
}  // namespace drive_test
