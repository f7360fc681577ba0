// The operations that change an open entry without writing its content
// (SetBasicInfo, SetFileSize, OverwriteEx, Rename) and the file information
// they and GetFileInfo report, through the volume interface against host-sim.

#include "mount/tests/fs_context/context_support.hpp"

#include "mount/src/filesystem/operations/file_info.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <sys/stat.h>

namespace drive_test {
namespace {

namespace volume = platform::volume;
namespace operations = filesystem::operations;
using filesystem::errors::NtStatus;

// Default access of open() below. Tests that need something else, such as attribute access or
// deletion, pass it themselves.
constexpr std::uint32_t kChangeAccess = volume::kFileWriteData;
// Ticks of 100 ns between 1601, where file times start, and 1970, where Unix time starts. The
// tests add 12'345'678'901 ticks to it, which is 1234.5678901 s after 1970.
constexpr std::uint64_t kFiletime1970 = 116'444'736'000'000'000;

// Keeps the handles a test opens through open() until TearDown releases them. Tests in which the
// moment of the release matters call driver_->open directly and release the handle themselves.
class EntryChanges : public VolumeFixture {
protected:
    // A failed open is recorded as a test failure and gives nullptr, so callers assert on the
    // result before they use it. The name is stored with the context because the release takes
    // both.
    volume::FileContextRef open(const char* name, std::uint32_t access = kChangeAccess, std::uint32_t options = 0) {
        auto opened = driver_->open(name, options, access, 100);
        EXPECT_TRUE(opened) << name << ": " << std::hex << (opened ? 0 : opened.error());
        if (!opened) return nullptr;
        opened_.emplace_back(opened->context, name);
        return opened->context;
    }
    // The handles go back through driver_ before the base fixture tears down. Each is released
    // under the name it was opened by, even if the test has renamed the entry since.
    void TearDown() override {
        for (auto& [context, name] : opened_) driver_->release(context, name);
        opened_.clear();
        VolumeFixture::TearDown();
    }
    // A failed query is recorded and answered with a default FileInfo, so the test runs on and its
    // later comparisons show what else differs.
    volume::FileInfo info_of(const volume::FileContextRef& context) {
        auto info = drive_->get_file_info(context);
        EXPECT_TRUE(info);
        return info ? *info : volume::FileInfo{};
    }
    // Wall-clock time as a file time. The division drops the part below 100 ns, so the value is
    // never later than the instant read and can serve as a lower bound for a time stamped
    // afterwards.
    static std::uint64_t now_filetime() {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return kFiletime1970 +
               static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 100;
    }

    std::vector<std::pair<volume::FileContextRef, std::string>> opened_;
};

TEST_F(EntryChanges, SetBasicInfoStoresTimesAndTheReadOnlyAttributeOnTheHost) {
    write_disk("docs/basic.txt", "abc");
    // Opened as chmod and touch open a file by name: for its attributes.
    auto file = open("\\docs\\basic.txt", volume::kFileWriteAttributes);
    ASSERT_TRUE(file);
    // The first row of the table changes nothing and expects this time back.
    const auto before = info_of(file);
    // Asks the host's own directory, not the drive, so that a change that was only remembered by
    // the mount would not pass for one that was stored.
    auto on_disk = [&] {
        struct stat figures {};
        EXPECT_EQ(::stat((ifs_root() / "docs/basic.txt").c_str(), &figures), 0);
        return figures;
    };

    // The rows run in order on one open file, and each starts from what the row before left. The
    // time set by the second row is therefore still expected by the two attribute rows at the end.
    const struct {
        const char* name;
        volume::BasicInfo change;
        // Holds either the time expected or the error expected, so one column describes accepted
        // and refused changes.
        volume::Outcome<std::uint64_t> reported;  // the time reported after
        bool read_only = false;
    } cases[] = {
        {"0 keeps the time", {}, before.last_write_time},
        {"a time is kept to the microsecond",
         {.creation_time = 9, .last_write_time = kFiletime1970 + 12'345'678'901},
         kFiletime1970 + 12'345'678'900},
        {"before 1970 is refused", {.last_write_time = 5}, std::unexpected(volume::STATUS_INVALID_PARAMETER)},
        {"read-only", {.file_attributes = volume::kFileAttributeReadOnly}, kFiletime1970 + 12'345'678'900, true},
        {"writable again", {.file_attributes = volume::kFileAttributeNormal}, kFiletime1970 + 12'345'678'900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = drive_->set_basic_info(file, c.change);
        // Success must match the expectation before either side is read: past this line info and
        // c.reported both hold a value or both hold an error.
        ASSERT_EQ(info.has_value(), c.reported.has_value()) << std::hex << (info ? 0 : info.error());
        if (!info) {
            EXPECT_EQ(info.error(), c.reported.error());
            // Nothing more is compared for a refused change here. The next row still expects the
            // time of the row before the refusal, which shows that the refused time was not
            // stored.
            continue;
        }
        EXPECT_EQ(info->last_write_time, *c.reported);
        EXPECT_EQ(info->is_read_only(), c.read_only);
        // The information returned by the change and a separate query afterwards must agree in
        // full, not only in the fields compared above.
        EXPECT_EQ(info_of(file), *info);
        const auto disk = on_disk();
        // Read-only on the drive is the owner's write permission missing on the host.
        EXPECT_EQ((disk.st_mode & S_IWUSR) == 0, c.read_only);
        // Only the row that stores a time gets here with one, as the refused row has already left
        // the loop. Its 12'345'678'901 ticks are 1234 s and 567'890'100 ns; cut to whole
        // microseconds, 567'890'000 ns remain.
        if (c.change.last_write_time != 0) {
            EXPECT_EQ(disk.st_mtim.tv_sec, 1234);
            EXPECT_EQ(disk.st_mtim.tv_nsec, 567'890'000);
        }
    }
    EXPECT_EQ(read_disk("docs/basic.txt"), "abc");
}

// The read-only attribute set through an entry that may write the file (or
// while one is open): the entry keeps writing, the drive shows the attribute
// and refuses new writers, and the host is given it at the entry's release.
TEST_F(EntryChanges, AReadOnlyAttributeSetWhileTheFileMayBeWrittenReachesTheHostAtTheRelease) {
    write_disk("docs/frozen.txt", "");
    const auto host_writable = [&] {
        struct stat figures {};
        EXPECT_EQ(::stat((ifs_root() / "docs/frozen.txt").c_str(), &figures), 0);
        return (figures.st_mode & S_IWUSR) != 0;
    };
    // Opened without open(), because the release of this entry is the event under test and must
    // come before the last checks on the host.
    auto writer = driver_->open("\\docs\\frozen.txt", 0, kChangeAccess, 100);
    ASSERT_TRUE(writer);
    auto info = drive_->set_basic_info(writer->context, {.file_attributes = volume::kFileAttributeReadOnly});
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_read_only());
    // The drive already reports read-only while the host file still has its write permission; both
    // must hold at once until the writer is released.
    EXPECT_TRUE(host_writable());
    // Asks for attributes only, so the read-only attribute does not stop this open, and the new
    // entry must show what was set through the other one.
    auto by_name = driver_->open("\\docs\\frozen.txt", 0, volume::kFileReadAttributes, 100);
    ASSERT_TRUE(by_name);
    EXPECT_TRUE(by_name->file_info.is_read_only());
    driver_->release(by_name->context, "\\docs\\frozen.txt");
    {
        // The writer busy with an operation of its own (its cleanup sends
        // the attribute with its state's lock held): it still keeps it.
        auto* writer_file = dynamic_cast<filesystem::MountFileContext*>(writer->context.get());
        ASSERT_TRUE(writer_file);
        // The first promise reports that the other thread holds the lock, the second tells it to
        // let go.
        std::promise<void> taken, done;
        // The lock is held by a thread of its own, so that the open below meets a state that
        // somebody else is using.
        std::thread busy([&] {
            auto locked = writer_file->state()->lock();
            // An expectation and not an assertion: an assertion would leave the lambda before
            // taken is set, and the main thread would wait for it without end.
            EXPECT_TRUE(locked);
            taken.set_value();
            // The wait is bounded so that an open that blocks on this lock ends as a slow test,
            // not as one that hangs: after 60 s the lock is given back.
            done.get_future().wait_for(std::chrono::seconds(60));
        });
        // Without this wait the open could run before the lock is taken and prove nothing.
        taken.get_future().wait();
        auto while_busy = driver_->open("\\docs\\frozen.txt", 0, volume::kFileReadAttributes, 100);
        // The thread is let go and joined before the next assertion. An assertion that fails
        // returns from the test, and a std::thread destroyed while still joinable ends the whole
        // program.
        done.set_value();
        busy.join();
        ASSERT_TRUE(while_busy);
        EXPECT_TRUE(while_busy->file_info.is_read_only()) << "shown read-only while its writer is busy";
        driver_->release(while_busy->context, "\\docs\\frozen.txt");
    }
    // A new writer is refused although the first one goes on writing below. Should the open
    // succeed against expectation, the handle is still released.
    auto second = driver_->open("\\docs\\frozen.txt", 0, kChangeAccess, 100);
    EXPECT_EQ(second ? volume::STATUS_SUCCESS : second.error(), volume::STATUS_ACCESS_DENIED);
    if (second) driver_->release(second->context, "\\docs\\frozen.txt");
    const std::string text = "still\n";
    auto call = driver_->write(writer->context, 0, std::vector<std::uint8_t>(text.begin(), text.end()), false);
    EXPECT_TRUE(driver_->wait(call));
    // The text and the attribute are both checked on the host after this release, so neither may
    // be lost to the other: the file has to hold the text and be read-only.
    driver_->release(writer->context, "\\docs\\frozen.txt");
    EXPECT_FALSE(host_writable());
    EXPECT_EQ(read_disk("docs/frozen.txt"), "still\n");
}

// A written file shows the drive's clock at its last write as its time; the
// host stamps those writes with its own. Once they are on the host, the shown
// time is the host's (to the microsecond it keeps), so that a program that
// took it through the open file finds it again after the close, at the
// handle's flush and at the release alike.
TEST_F(EntryChanges, AWrittenFilesShownTimeIsTheHostsOnceItsWritesAreThere) {
    // The rows differ in what brings the written data to the host: an explicit flush, or the
    // release alone.
    const struct {
        const char* name;
        bool flushed;  // by the handle's flush (a close), else by its release
        bool resized;  // a size change after the write
    } cases[] = {
        {"flushed", true, false},
        {"released", false, false},
        {"resized after the write", true, true},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file for each row, shown1.txt to shown3.txt, so that no row sees times left by
        // another.
        const std::string relative = "docs/shown" + std::to_string(++number) + ".txt";
        const std::string name = "\\docs\\shown" + std::to_string(number) + ".txt";
        write_disk(relative, "old");
        auto opened = driver_->open(name.c_str(), 0, kChangeAccess, 100);
        ASSERT_TRUE(opened);
        auto file = opened->context;
        auto call = driver_->write(file, 0, std::vector<std::uint8_t>(5000, 'x'), false);
        ASSERT_TRUE(driver_->wait(call));
        if (c.resized) {
            // The size change comes after the write and before the time is read, so the shown time
            // has to survive both changes.
            ASSERT_TRUE(drive_->set_file_size(file, 4000, false));
        }
        // Taken before the flush and the release; this is the value a program would remember and
        // compare later.
        const auto shown = info_of(file).last_write_time;
        if (c.flushed) {
            auto flushed = drive_->flush(file);
            ASSERT_TRUE(flushed);
            // A flush can succeed without giving file information. If it gives some, the time must
            // already be cut to microseconds: ten ticks are one microsecond, so dividing and
            // multiplying by 10 turns a last digit of 1 into 0.
            if (*flushed) {
                EXPECT_EQ((*flushed)->last_write_time, shown / 10 * 10);
            }
        }
        // Without a flush, this release is what leaves the file's writes on the host, so the host
        // is asked only afterwards.
        driver_->release(file, name);
        struct stat figures {};
        ASSERT_EQ(::stat((ifs_root() / relative).c_str(), &figures), 0);
        // The host's time as a file time: a second is 10'000'000 ticks, and a tick is 100 ns.
        const std::uint64_t host = kFiletime1970 + static_cast<std::uint64_t>(figures.st_mtim.tv_sec) * 10'000'000 +
                                   static_cast<std::uint64_t>(figures.st_mtim.tv_nsec) / 100;
        EXPECT_EQ(host, shown / 10 * 10) << "the host's time, to the microsecond, is the one the open file showed";
        EXPECT_EQ(figures.st_size, c.resized ? 4000 : 5000);
    }
}

// A time set through another entry while the writer is open (tar sets the
// times of a file by its path before it closes it) is the file's time: the
// writer's close does not give the host its write time over it.
TEST_F(EntryChanges, ATimeSetThroughAnotherEntryOutlastsTheWritersClose) {
    write_disk("docs/stamped.txt", "old");
    auto opened = driver_->open("\\docs\\stamped.txt", 0, kChangeAccess, 100);
    ASSERT_TRUE(opened);
    auto writer = opened->context;
    auto call = driver_->write(writer, 0, std::vector<std::uint8_t>(5000, 'x'), false);
    ASSERT_TRUE(driver_->wait(call));
    // The drive flushes the writer before a change by path; its time is
    // shown only afterwards (tar's chmod answer).
    ASSERT_TRUE(drive_->flush(writer));
    // A second entry for the same file while the writer is still open. It stays open past the
    // writer's release, until TearDown.
    auto stamper = open("\\docs\\stamped.txt");
    ASSERT_TRUE(stamper);
    ASSERT_TRUE(drive_->set_basic_info(stamper, {.last_write_time = kFiletime1970 + 12'345'678'901}));
    (void)info_of(writer);
    driver_->release(writer, "\\docs\\stamped.txt");
    struct stat figures {};
    ASSERT_EQ(::stat((ifs_root() / "docs/stamped.txt").c_str(), &figures), 0);
    // The stamped time, 1234.56789 s after 1970, and not the moment of the write or of the
    // release.
    EXPECT_EQ(figures.st_mtim.tv_sec, 1234);
    EXPECT_EQ(figures.st_mtim.tv_nsec, 567'890'000);
}

// Members differ from the stream files above: a time is accepted without being stored, or refused,
// and the shown time stays the same in either case.
TEST_F(EntryChanges, AMembersTimesAreTheHostsAndOnlyTheShownTimeOrNowIsTaken) {
    auto member = open("\\src\\ORDERS.rpgle");
    ASSERT_TRUE(member);
    const auto shown = info_of(member);
    // The times of the "now" row are computed while the table is built, so they already lie
    // slightly in the past when the call receives them.
    const struct {
        const char* name;
        volume::BasicInfo change;
        NtStatus status;
    } cases[] = {
        {"the time it shows", {.last_write_time = shown.last_write_time}, volume::STATUS_SUCCESS},
        {"now", {.last_access_time = now_filetime(), .last_write_time = now_filetime()}, volume::STATUS_SUCCESS},
        {"another time", {.last_write_time = kFiletime1970 + 10'000'000}, volume::STATUS_PRIVILEGE_NOT_HELD},
        {"read-only", {.file_attributes = volume::kFileAttributeReadOnly}, volume::STATUS_PRIVILEGE_NOT_HELD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = drive_->set_basic_info(member, c.change);
        EXPECT_EQ(info ? volume::STATUS_SUCCESS : info.error(), c.status);
        // Checked after accepted rows too: success there means the request was tolerated, not that
        // the time moved.
        EXPECT_EQ(info_of(member).last_write_time, shown.last_write_time);
    }
}

// Runs four changing operations against three protected targets, then each operation once more
// against an ordinary file with the whole volume read-only.
TEST_F(EntryChanges, ProtectionRefusals) {
    write_disk("docs/guarded.txt", "abc");
    auto file = open("\\docs\\guarded.txt");
    auto frozen = open("\\frozen\\old.txt", volume::kFileReadData);
    auto folder = open("\\docs", volume::kFileReadData, volume::kFileDirectoryFile);
    auto root = open("\\", volume::kFileReadData, volume::kFileDirectoryFile);
    ASSERT_TRUE(file && frozen && folder && root);

    using Call = std::function<NtStatus(const volume::FileContextRef&)>;
    // Reduces the different result types of the operations to one status, so that they fit into
    // one table.
    auto status_of = [](const auto& outcome) { return outcome ? volume::STATUS_SUCCESS : outcome.error(); };
    // The basic information passed is empty and asks for no change, yet it must be refused as
    // well: protection depends on the entry, not on what is requested.
    const std::pair<const char*, Call> calls[] = {
        {"set_basic_info", [&](const auto& c) { return status_of(drive_->set_basic_info(c, {})); }},
        {"set_file_size", [&](const auto& c) { return status_of(drive_->set_file_size(c, 1, false)); }},
        {"overwrite", [&](const auto& c) { return status_of(drive_->overwrite(c, {})); }},
        {"rename", [&](const auto& c) { return status_of(drive_->rename(c, "", "\\docs\\elsewhere", false)); }},
    };
    const struct {
        const char* name;
        volume::FileContextRef context;
        NtStatus status;
    } targets[] = {
        {"file under a read-only mount path", frozen, volume::STATUS_MEDIA_WRITE_PROTECTED},
        {"a mount folder", folder, volume::STATUS_ACCESS_DENIED},
        {"the drive root", root, volume::STATUS_ACCESS_DENIED},
    };
    for (const auto& [operation, call] : calls) {
        for (const auto& t : targets) {
            SCOPED_TRACE(std::string(operation) + " on " + t.name);
            EXPECT_EQ(call(t.context), t.status);
        }
        // A read-only volume refuses before anything else, whatever is asked.
        context_->set_read_only(true);
        // This file is writable otherwise, so the refusal can come only from the volume's switch.
        EXPECT_EQ(call(file), volume::STATUS_MEDIA_WRITE_PROTECTED) << operation;
        // Switched back within the loop: left on, it would turn the access-denied answers expected
        // from the next operation into write-protected ones.
        context_->set_read_only(false);
    }
    EXPECT_EQ(read_disk("docs/guarded.txt"), "abc");
    EXPECT_EQ(read_disk("frozen/old.txt"), "old");
}

TEST_F(EntryChanges, SetFileSizeChangesAnIfsFileOnTheHost) {
    write_disk("docs/sized.txt", "0123456789");
    auto file = open("\\docs\\sized.txt");
    ASSERT_TRUE(file);
    // The rows build on each other: the size goes from 10 to 4, stays at 4, drops to 2 and grows
    // to 5.
    const struct {
        const char* name;
        std::uint64_t new_size;
        bool allocation;
        std::uint64_t size;
        // The extended content contains zero bytes, so its row gives the length 5 explicitly;
        // without it the string would end after "01".
        std::string host;
    } cases[] = {
        {"shrink", 4, false, 4, "0123"},
        {"an allocation never grows the file", 100, true, 4, "0123"},
        {"an allocation shrinks it", 2, true, 2, "01"},
        {"extend", 5, false, 5, std::string("01\0\0\0", 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the call, so a modified time at or after it must come from this change and
        // not from an earlier row.
        const auto before = now_filetime();
        auto info = drive_->set_file_size(file, c.new_size, c.allocation);
        ASSERT_TRUE(info) << std::hex << info.error();
        EXPECT_EQ(info->file_size, c.size);
        EXPECT_GE(info->last_write_time, before) << "an ordinary file's modified time is now";
        EXPECT_EQ(read_disk("docs/sized.txt"), c.host);
    }
    // Past the largest stream file: too large, and nothing reaches the host.
    EXPECT_EQ(drive_->set_file_size(file, std::uint64_t{1} << 41, false),
              (volume::Outcome<volume::FileInfo>(std::unexpected(volume::STATUS_FILE_TOO_LARGE))));
    EXPECT_EQ(read_disk("docs/sized.txt"), std::string("01\0\0\0", 5));
    write_disk("docs/sized_folder/x.txt", "x");
    auto folder = open("\\docs\\sized_folder", volume::kDelete, volume::kFileDirectoryFile);
    ASSERT_TRUE(folder);
    // An ordinary folder answers that it is a directory, whereas the mount folder in
    // ProtectionRefusals answers access denied.
    EXPECT_EQ(drive_->set_file_size(folder, 0, false),
              (volume::Outcome<volume::FileInfo>(std::unexpected(volume::STATUS_FILE_IS_A_DIRECTORY))));
}

TEST_F(EntryChanges, OverwriteTruncatesToZeroWhateverAllocationIsAnnounced) {
    write_disk("docs/replaced.txt", "old content");
    auto file = open("\\docs\\replaced.txt");
    ASSERT_TRUE(file);
    auto info =
        drive_->overwrite(file, {.file_attributes = 0x20, .replace_file_attributes = true, .allocation_size = 4096});
    ASSERT_TRUE(info) << std::hex << info.error();
    EXPECT_EQ(info->file_size, 0u);
    // The 4096 bytes announced are not reported back either; the allocation is that of an empty
    // file.
    EXPECT_EQ(info->allocation_size, 0u);
    EXPECT_EQ(read_disk("docs/replaced.txt"), "");
}

TEST_F(EntryChanges, ABufferedMemberChangesSizeInItsBuffer) {
    auto member = open("\\src\\ORDERS.rpgle");
    ASSERT_TRUE(member);
    const auto opened = info_of(member);
    const std::uint64_t size = opened.file_size;

    auto longer = drive_->set_file_size(member, size + 5, false);
    ASSERT_TRUE(longer) << std::hex << longer.error();
    EXPECT_EQ(longer->file_size, size + 5);
    EXPECT_EQ(longer->last_write_time, opened.last_write_time) << "a member's time is the host's";
    auto shorter = drive_->set_file_size(member, 2, false);
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->file_size, 2u);
    // Beyond the largest buffered size nothing changes.
    EXPECT_EQ(drive_->set_file_size(member, context_->max_file_size() + 1, false),
              (volume::Outcome<volume::FileInfo>(std::unexpected(volume::STATUS_DISK_FULL))));
    EXPECT_EQ(info_of(member).file_size, 2u);
    // The limit itself is still accepted, so the bound is inclusive.
    auto largest = drive_->set_file_size(member, context_->max_file_size(), false);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->file_size, context_->max_file_size());
    ASSERT_TRUE(drive_->set_file_size(member, 3, false));
}

TEST_F(EntryChanges, RenameStaysInItsMountFolder) {
    write_disk("docs/moving.txt", "m");
    auto file = open("\\docs\\moving.txt", volume::kDelete);
    ASSERT_TRUE(file);
    // The refused renames all use the same handle and file, so each also shows that the refusals
    // before it left the handle usable.
    const struct {
        const char* name;
        const char* destination;
        NtStatus status;
    } refused[] = {
        {"into another mount folder", "\\src\\moving.txt", volume::STATUS_NOT_SAME_DEVICE},
        {"onto a mount folder", "\\lib", volume::STATUS_ACCESS_DENIED},
        {"onto the drive root", "\\", volume::STATUS_MEDIA_WRITE_PROTECTED},
        {"into a read-only mount folder", "\\frozen\\moving.txt", volume::STATUS_MEDIA_WRITE_PROTECTED},
        {"outside every mount folder", "\\nowhere\\moving.txt", volume::STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // The rename takes the current name and the new one as drive paths; the handle is the one
        // opened for deletion above.
        auto renamed = drive_->rename(file, "\\docs\\moving.txt", c.destination, false);
        ASSERT_FALSE(renamed);
        EXPECT_EQ(renamed.error(), c.status) << std::hex << renamed.error();
    }
    EXPECT_EQ(read_disk("docs/moving.txt"), "m");

    ASSERT_TRUE(drive_->rename(file, "\\docs\\moving.txt", "\\docs\\moved.txt", false));
    EXPECT_EQ(read_disk("docs/moved.txt"), "m");
    EXPECT_FALSE(fs::exists(ifs_root() / "docs/moving.txt"));
    // The index number is derived from the path on the host, so the open handle must report the
    // number of its new path.
    EXPECT_EQ(info_of(file).index_number, operations::index_number_of("/docs/moved.txt"));
}

TEST_F(EntryChanges, RenamingAFolderRepointsTheHandlesBelowIt) {
    write_disk("docs/tree/sub/deep.txt", "deep");
    // Its name begins with the renamed folder's name but it lies beside the folder. Comparing path
    // prefixes without the separator would wrongly move this handle to "growntop.txt".
    write_disk("docs/treetop.txt", "top");
    auto folder = open("\\docs\\tree", volume::kDelete, volume::kFileDirectoryFile);
    auto deep = open("\\docs\\tree\\sub\\deep.txt", volume::kFileReadData);
    auto sibling = open("\\docs\\treetop.txt", volume::kFileReadData);
    ASSERT_TRUE(folder && deep && sibling);

    ASSERT_TRUE(drive_->rename(folder, "\\docs\\tree", "\\docs\\grown", false));
    EXPECT_EQ(read_disk("docs/grown/sub/deep.txt"), "deep");
    EXPECT_EQ(info_of(folder).index_number, operations::index_number_of("/docs/grown"));
    // Only the leading part of the path changes: "/docs/tree/sub/deep.txt" becomes
    // "/docs/grown/sub/deep.txt", though the handle itself was never renamed.
    EXPECT_EQ(info_of(deep).index_number, operations::index_number_of("/docs/grown/sub/deep.txt"));
    EXPECT_EQ(info_of(sibling).index_number, operations::index_number_of("/docs/treetop.txt"));
}

}  // namespace
}  // namespace drive_test
