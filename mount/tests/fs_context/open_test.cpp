/*
 * Opens paths through the volume driver and checks the status, the reported entry and the state
 * the context keeps for an open file. Table rows go through one checker, which opens, compares and
 * releases, so that a successful row is closed before the next one runs. The later tests hold
 * their opens longer, to look at the registered states and at the requests that reach the host. An
 * open has to be released with the name it was opened by, and its context dropped, before the list
 * of live opens is expected to be empty.
 */
#include "mount/tests/fs_context/context_support.hpp"

#include "mount/src/filesystem/operations/open.hpp"
#include "mount/src/filesystem/operations/volume.hpp"
#include "platform/tests/support/volume_driver.hpp"

#include <gtest/gtest.h>

namespace drive_test {
namespace {

namespace volume = platform::volume;
using filesystem::errors::NtStatus;

constexpr std::uint32_t kReadAttributes = volume::kFileReadAttributes;
constexpr std::uint32_t kWriteData = volume::kFileWriteData;
// The same bit as kWriteData, so the target decides what a row asks for: on \docs it means adding
// entries, on a.txt writing data.
constexpr std::uint32_t kAddFile = volume::kFileWriteData;  // FILE_ADD_FILE on a directory
constexpr std::uint32_t kDelete = volume::kDelete;
constexpr std::uint32_t kNonDirectory = volume::kFileNonDirectoryFile;
constexpr std::uint32_t kDeleteOnClose = volume::kFileDeleteOnClose;

class OpenOnTheVolume : public VolumeFixture {
protected:
    // One open and its expected outcome. For a successful row file_name is also the expected
    // normalized name, so it must be spelled exactly as the volume reports it.
    struct Case {
        const char* name;
        const char* file_name;
        std::uint32_t options;
        std::uint32_t access;
        NtStatus status;  // STATUS_SUCCESS: opened
    };
    // The ASSERT macros return from this function only, so a failing row does not stop the rows
    // after it; the row's name in the message tells them apart. The last argument of open is the
    // process id, which no row depends on.
    void check(const Case& c) {
        auto opened = driver_->open(c.file_name, c.options, c.access, 7);
        if (c.status == volume::STATUS_SUCCESS) {
            ASSERT_TRUE(opened) << c.name << ": " << std::hex << opened.error();
            EXPECT_EQ(opened->normalized_name, c.file_name) << c.name;
            driver_->release(opened->context, c.file_name);
        } else {
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.error(), c.status) << c.name << ": " << std::hex << opened.error();
        }
    }
};

// The rows also fix which refusal is given when several could apply. Asking for both kinds on a
// file answers STATUS_NOT_A_DIRECTORY, as asking for a directory alone does. Delete on close
// counts as a write even when the access is only kReadData. Deleting the drive root is refused as
// write-protected media, but deleting a mount folder as access denied.
TEST_F(OpenOnTheVolume, AccessAndKindChecks) {
    const Case cases[] = {
        {"IFS file for reading", "\\docs\\a.txt", 0, kReadData, volume::STATUS_SUCCESS},
        {"IFS file for writing", "\\docs\\a.txt", 0, kWriteData, volume::STATUS_SUCCESS},
        {"source member for reading", "\\src\\HELLO.rpgle", kNonDirectory, kReadData, volume::STATUS_SUCCESS},
        {"the same member through the library", "\\lib\\QRPGLESRC\\HELLO.rpgle", 0, kReadData, volume::STATUS_SUCCESS},
        {"missing file", "\\docs\\none.txt", 0, kReadData, volume::STATUS_OBJECT_NAME_NOT_FOUND},
        {"no such mount folder", "\\elsewhere\\a.txt", 0, kReadData, volume::STATUS_OBJECT_NAME_NOT_FOUND},
        {"traversal", "\\docs\\..\\a.txt", 0, kReadData, volume::STATUS_INVALID_PARAMETER},
        {"file as a directory", "\\docs\\a.txt", kDirectory, kReadData, volume::STATUS_NOT_A_DIRECTORY},
        {"both kinds on a file", "\\docs\\a.txt", kDirectory | kNonDirectory, kReadData,
         volume::STATUS_NOT_A_DIRECTORY},
        {"directory as a file", "\\docs", kNonDirectory, kReadData, volume::STATUS_FILE_IS_A_DIRECTORY},
        {"drive root for reading", "\\", kDirectory, kReadData, volume::STATUS_SUCCESS},
        {"drive root for writing", "\\", kDirectory, kDelete, volume::STATUS_MEDIA_WRITE_PROTECTED},
        {"mount folder to add entries", "\\docs", kDirectory, kAddFile, volume::STATUS_SUCCESS},
        {"mount folder for delete", "\\docs", kDirectory, kDelete, volume::STATUS_ACCESS_DENIED},
        {"read-only mount path for reading", "\\frozen\\old.txt", 0, kReadData, volume::STATUS_SUCCESS},
        {"read-only mount path for writing", "\\frozen\\old.txt", 0, kWriteData, volume::STATUS_ACCESS_DENIED},
        {"read-only mount path, delete on close", "\\frozen\\old.txt", kDeleteOnClose, kReadData,
         volume::STATUS_ACCESS_DENIED},
    };
    for (const auto& c : cases) check(c);
    driver_->expect_all_answered();
}

// The switch is set on the running context and applies to the opens that follow. A path under a
// read-only mount path keeps its own STATUS_ACCESS_DENIED, so that refusal takes precedence over
// the volume's STATUS_MEDIA_WRITE_PROTECTED.
TEST_F(OpenOnTheVolume, ReadOnlyVolumeRefusesEveryWriteIntent) {
    context_->set_read_only(true);
    const Case cases[] = {
        {"reading", "\\docs\\a.txt", 0, kReadData, volume::STATUS_SUCCESS},
        {"writing", "\\docs\\a.txt", 0, kWriteData, volume::STATUS_MEDIA_WRITE_PROTECTED},
        {"delete on close", "\\docs\\a.txt", kDeleteOnClose, kReadData, volume::STATUS_MEDIA_WRITE_PROTECTED},
        {"folder to add entries", "\\docs", kDirectory, kAddFile, volume::STATUS_MEDIA_WRITE_PROTECTED},
        {"under a read-only mount path", "\\frozen\\old.txt", 0, kWriteData, volume::STATUS_ACCESS_DENIED},
    };
    for (const auto& c : cases) check(c);
}

TEST_F(OpenOnTheVolume, ReportsTheEntryAndRegistersItsState) {
    auto opened = driver_->open("\\docs\\a.txt", 0, kReadData, 31);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->file_info.file_size, 10u);
    EXPECT_FALSE(opened->file_info.is_directory());
    auto live = context_->open_files()->live();
    ASSERT_TRUE(live);
    ASSERT_EQ(live->size(), 1u);
    {
        // The guard lives only to the end of this block, so the state is unlocked again before
        // get_file_info is called on the same open.
        auto state = live->front()->lock();
        ASSERT_TRUE(state);
        EXPECT_EQ((*state)->remote_path, "/docs/a.txt");
        EXPECT_EQ((*state)->process_id, 31u);
        EXPECT_TRUE((*state)->read_only_open);
        // A plain IFS file opened for reading has no stamp; the buffered member below has one,
        // equal to its metadata's change token.
        EXPECT_FALSE((*state)->content_stamp);
    }
    auto info = driver_->file_system().get_file_info(opened->context);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, opened->file_info);

    auto member = driver_->open("\\src\\HELLO.rpgle", 0, kReadData, 31);
    ASSERT_TRUE(member);
    live = context_->open_files()->live();
    ASSERT_TRUE(live);
    ASSERT_EQ(live->size(), 2u);
    {
        // The newest open is at the back of the list: the file opened first, the member second.
        auto state = live->back()->lock();
        ASSERT_TRUE(state);
        EXPECT_TRUE((*state)->metadata.buffered);
        ASSERT_TRUE((*state)->content_stamp);
        EXPECT_EQ((*state)->content_stamp->change_token, (*state)->metadata.change_token);
    }
    // The list's own references go first, then the driver's, then the contexts, so nothing in this
    // test still refers to the opens when the list is read again.
    live->clear();
    driver_->release(opened->context, "\\docs\\a.txt");
    driver_->release(member->context, "\\src\\HELLO.rpgle");
    opened.value().context.reset();
    member.value().context.reset();
    live = context_->open_files()->live();
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->empty());
}

// The first open leaves a record of the path with size 10. The file on disk then grows to 23
// bytes, yet an open for attributes alone still reports 10 and adds no file server request, which
// shows that it was answered from the record.
TEST_F(OpenOnTheVolume, AttributeOnlyOpenOfACachedPathAsksNothing) {
    auto first = driver_->open("\\docs\\a.txt", 0, kReadData);
    ASSERT_TRUE(first);
    driver_->release(first->context, "\\docs\\a.txt");
    const auto before = counts().server_total("file");
    write_disk("docs/a.txt", "changed on disk, unseen");
    auto again = driver_->open("\\docs\\a.txt", 0, kReadAttributes);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->file_info.file_size, 10u);
    EXPECT_EQ(counts().server_total("file"), before);
    driver_->release(again->context, "\\docs\\a.txt");
    write_disk("docs/a.txt", "0123456789");
}

}  // namespace
}  // namespace drive_test
