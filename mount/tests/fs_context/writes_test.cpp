// Writes, creates, flushes, cleanups and deletes through the drive's volume
// interface against host-sim: what reaches the host, what the open entry
// keeps, what the caller is told, and what other jobs' changes are protected
// from.

#include "mount/tests/fs_context/context_support.hpp"

#include "mount/src/filesystem/operations/file_info.hpp"
#include "mount/src/filesystem/operations/host_reads.hpp"
#include "mount/src/filesystem/source/read/member_content.hpp"

#include "base/log/log.hpp"

#include <gtest/gtest.h>
#include <boost/json/array.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace drive_test {
namespace {

namespace volume = platform::volume;
using filesystem::errors::NtStatus;
using filesystem::notifications::PendingNotification;

// What an editor asks for when it opens a file to save it.
constexpr std::uint32_t kWriteAccess = volume::kFileReadData | volume::kFileWriteData | volume::kFileReadAttributes;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// `size` letters in which every 64 KiB block differs from its neighbours.
std::string patterned(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 17 + i / 65536) % 26);
    return text;
}

// A change the drive refuses on an open entry.
struct Refusal {
    const char* name;
    const char* file_name;
    std::uint32_t options;  // of the open
    bool read_only_volume;
    NtStatus status;
};

class DriveWrites : public VolumeFixture {
protected:
    void TearDown() override {
        if (driver_) {
            EXPECT_TRUE(driver_->faults().empty());
        }
        VolumeFixture::TearDown();
    }

    volume::FileContextRef open(const std::string& name, std::uint32_t access = kWriteAccess, std::uint32_t options = 0,
                                std::uint32_t process_id = 0) {
        auto opened = driver_->open(name, options, access, process_id);
        EXPECT_TRUE(opened) << name << ": " << std::hex << opened.error();
        return opened ? opened->context : nullptr;
    }

    filesystem::SharedOpenState state_of(const volume::FileContextRef& context) {
        return std::dynamic_pointer_cast<filesystem::MountFileContext>(context)->state();
    }
    template <class F>
    void with_state(const volume::FileContextRef& context, F change) {
        auto state = state_of(context)->lock();
        ASSERT_TRUE(state);
        change(**state);
    }

    // The whole text of a member as the host has it now.
    std::string host_text(std::string_view path) {
        auto roads = filesystem::operations::source_read_context(*context_);
        auto text = filesystem::source::read::read_member_text(roads, std::string(path));
        return text ? text_of(*text) : "error " + std::to_string(text.error());
    }

    volume::Outcome<volume::WriteReply> write(const volume::FileContextRef& context, std::uint64_t offset,
                                              std::string_view data, bool to_end = false) {
        auto call = driver_->write(context, offset, bytes(data), to_end);
        auto answer = driver_->wait(call);
        if (!answer) return std::unexpected(volume::STATUS_CANCELLED);
        return *answer;
    }

    // After a rename through `mover`: the writer's flush succeeds, then both
    // handles go.
    void flush_and_release(const volume::FileContextRef& writer, const volume::FileContextRef& mover) {
        auto flushed = volume().flush(writer);
        EXPECT_TRUE(flushed) << std::hex << flushed.error();
        driver_->release(writer, "");
        driver_->release(mover, "");
    }

    std::vector<PendingNotification> take_notifications() {
        auto pending = context_->notification_queue()->snapshot();
        context_->notification_queue()->acknowledge(pending);
        return pending;
    }

    void edit_member_elsewhere(std::string_view member, std::string_view line) {
        control(std::string(R"({"memberEdit":{"library":"DRVLIB","file":"QRPGLESRC","member":")") +
                std::string(member) + R"(","lines":[")" + std::string(line) + R"("]}})");
    }

    // A member of QRPGLESRC of its own for one check, made through the drive
    // and given `lines` by another job.
    void make_member(const std::string& member, const std::vector<std::string>& lines) {
        const std::string name = "\\src\\" + member + ".rpgle";
        auto created = volume().create({.file_name = name, .granted_access = kWriteAccess});
        ASSERT_TRUE(created) << std::hex << created.error();
        driver_->release(created->context, name);
        boost::json::object edit{{"library", "DRVLIB"},
                                 {"file", "QRPGLESRC"},
                                 {"member", member},
                                 {"lines", boost::json::array(lines.begin(), lines.end())}};
        auto answer = sim_->control({{"memberEdit", std::move(edit)}});
        ASSERT_TRUE(answer) << answer.error();
        ASSERT_EQ(answer->at("outcome").as_string(), "applied");
    }

    // The lines of a member of QRPGLESRC as host-sim holds them, or one line
    // "missing".
    std::vector<std::string> host_lines(const std::string& member) {
        auto answer =
            sim_->control({{"memberRecords", {{"library", "DRVLIB"}, {"file", "QRPGLESRC"}, {"member", member}}}});
        if (!answer) return {"missing"};
        std::vector<std::string> lines;
        for (const auto& record : answer->at("records").as_array())
            lines.emplace_back(record.as_object().at("text").as_string());
        return lines;
    }

    // A handle of the member `name` as an open with O_TRUNC leaves it (its
    // text emptied on the handle); none when that fails.
    volume::FileContextRef open_emptied(const std::string& name, std::uint32_t process_id) {
        auto member = open(name, kWriteAccess, 0, process_id);
        if (!member) return nullptr;
        auto emptied = volume().overwrite(member, {.file_attributes = volume::kFileAttributeNormal});
        EXPECT_TRUE(emptied) << name << ": " << std::hex << emptied.error();
        return emptied ? member : nullptr;
    }

    // The whole text the handle reads from the start.
    std::string read_through(const volume::FileContextRef& context) {
        auto call = driver_->read(context, 0, 1 << 20);
        auto answer = driver_->wait(call);
        if (!answer || !*answer) return "read failed";
        return {call->buffer.begin(), call->buffer.begin() + **answer};
    }

    // Units of work the host's jobs committed: one per member save.
    std::int64_t commits() { return counts().command("COMMIT"); }
};

// Lines of member text, each different.
std::vector<std::string> numbered_lines(std::string_view word, std::size_t count) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i)
        lines.push_back("dsply '" + std::string(word) + " line " + std::to_string(i) + " of a text in blocks';");
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// What an editor's write(2) calls carry.
constexpr std::size_t kEditorBlock = 4096;

// An IFS file's writes are gathered on the open entry and reach the host by
// the entry's cleanup (the close of the last handle) at the latest.
TEST_F(DriveWrites, FileRangesReachTheHostByTheCleanup) {
    const struct {
        const char* name;
        std::uint64_t offset;
        std::string data;
        bool to_end;
        std::string on_disk;
        std::uint64_t size;
    } cases[] = {
        {"inside", 3, "AB", false, "012AB56789", 10},
        {"past the end", 10, "XYZ", false, "0123456789XYZ", 13},
        {"to the end ignores the offset", 0, "!", true, "0123456789!", 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_disk("docs/w.txt", "0123456789");
        auto file = open("\\docs\\w.txt");
        ASSERT_TRUE(file);
        take_notifications();
        auto written = write(file, c.offset, c.data, c.to_end);
        ASSERT_TRUE(written) << std::hex << written.error();
        EXPECT_EQ(written->bytes_transferred, c.data.size());
        EXPECT_EQ(written->file_info.file_size, c.size);
        driver_->release(file, "\\docs\\w.txt");
        EXPECT_EQ(read_disk("docs/w.txt"), c.on_disk);
        EXPECT_EQ(take_notifications(), (std::vector<PendingNotification>{{"\\docs\\w.txt", 0x1C, 3}}));
    }
}

// A write that only continues the batch being gathered needs no host work:
// it is answered before the call returns. A write elsewhere in the file
// sends the batch first; every byte lands where it was written.
TEST_F(DriveWrites, WritesThatOnlyGatherAreAnsweredAtOnce) {
    write_disk("docs/g.txt", "0123456789");
    auto file = open("\\docs\\g.txt");
    ASSERT_TRUE(file);
    const auto before = counts().server_total("file") + counts().server_total("command");
    const struct {
        std::uint64_t offset;
        std::string data;
    } gathering[] = {{0, "ab"}, {2, "cd"}, {4, ""}, {4, "ef"}};
    for (const auto& step : gathering) {
        auto call = driver_->write(file, step.offset, bytes(step.data));
        EXPECT_TRUE(driver_->answered(call)) << "at " << step.offset;
        auto answer = driver_->wait(call);
        ASSERT_TRUE(answer && *answer) << "at " << step.offset;
        EXPECT_EQ((*answer)->bytes_transferred, step.data.size());
        EXPECT_EQ((*answer)->file_info.file_size, 10u);
    }
    EXPECT_EQ(counts().server_total("file") + counts().server_total("command"), before);
    auto elsewhere = write(file, 9, "XYZ");
    ASSERT_TRUE(elsewhere) << std::hex << elsewhere.error();
    EXPECT_EQ(elsewhere->file_info.file_size, 12u);
    driver_->release(file, "\\docs\\g.txt");
    EXPECT_EQ(read_disk("docs/g.txt"), "abcdef678XYZ");
}

// A handle opened while another still gathers writes the host does not hold
// yet sees the file as written, as on a local file: the size those writes
// made, and their bytes to its end.
TEST_F(DriveWrites, AHandleOpenedWhileAnotherGathersSeesTheWrittenFile) {
    const struct {
        const char* name;
        std::string before;  // on the host
        std::uint64_t offset;
        std::string data;
        std::uint32_t access;  // of the second handle
        std::string seen;
    } cases[] = {
        {"appended, a reader", "0123456789", 10, "abcdef", kReadData, "0123456789abcdef"},
        {"past the end, a reader", "0123", 6, "xy", kReadData, std::string("0123\0\0xy", 8)},
        {"a new file's first bytes, a reader", "", 0, "first", kReadData, "first"},
        {"appended, a second writer", "0123456789", 10, "abcdef", kWriteAccess, "0123456789abcdef"},
        {"inside, a reader", "0123456789", 2, "AB", kReadData, "01AB456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_disk("docs/shared.txt", c.before);
        auto writer = open("\\docs\\shared.txt");
        ASSERT_TRUE(writer);
        auto written = write(writer, c.offset, c.data);
        ASSERT_TRUE(written) << std::hex << written.error();
        ASSERT_EQ(read_disk("docs/shared.txt"), c.before) << "the write already reached the host";
        auto second = driver_->open("\\docs\\shared.txt", 0, c.access);
        ASSERT_TRUE(second) << std::hex << second.error();
        EXPECT_EQ(second->file_info.file_size, c.seen.size());
        auto call = driver_->read(second->context, 0, 4096);
        auto read = driver_->wait(call);
        ASSERT_TRUE(read && *read) << "the read failed";
        EXPECT_EQ(std::string(call->buffer.begin(), call->buffer.begin() + **read), c.seen);
        driver_->release(second->context, "\\docs\\shared.txt");
        driver_->release(writer, "\\docs\\shared.txt");
        EXPECT_EQ(read_disk("docs/shared.txt"), c.seen);
    }
}

// A file renamed over another whose handle still gathers writes: those
// writes belong to the file replaced, as on a local file system, and never
// land in the file that took its name, however late that handle closes.
TEST_F(DriveWrites, WritesGatheredForAFileRenamedOverStayOutOfTheFileThatReplacesIt) {
    write_disk("docs/old.txt", "");
    write_disk("docs/new.txt", "");
    auto replaced = open("\\docs\\old.txt");
    auto incoming = open("\\docs\\new.txt");
    ASSERT_TRUE(replaced && incoming);
    ASSERT_TRUE(write(replaced, 0, "written to the old file"));
    ASSERT_TRUE(write(incoming, 0, "the new text"));
    auto renamed = volume().rename(incoming, "\\docs\\new.txt", "\\docs\\old.txt", true);
    ASSERT_TRUE(renamed) << std::hex << renamed.error();
    driver_->release(replaced, "\\docs\\old.txt");
    driver_->release(incoming, "\\docs\\old.txt");
    EXPECT_EQ(read_disk("docs/old.txt"), "the new text");
    EXPECT_FALSE(std::filesystem::exists(ifs_root() / "docs/new.txt"));
}

// A file deleted through one handle while another handle still gathers
// writes: those writes belong to the file deleted, as on a local file
// system, and never land in a file made later under its name, however late
// that handle closes.
TEST_F(DriveWrites, WritesGatheredForADeletedFileStayOutOfAFileMadeUnderItsName) {
    const struct {
        const char* name;
        bool set_delete;
        volume::CleanupFlags flags;
    } cases[] = {
        {"marked for deletion", true, {}},
        {"deleted at its cleanup (unlink)", false,
         volume::CleanupFlags{static_cast<std::uint32_t>(volume::CleanupFlag::Delete)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_disk("docs/gone.txt", "");
        auto writer = open("\\docs\\gone.txt");
        ASSERT_TRUE(writer);
        ASSERT_TRUE(write(writer, 0, "written to the deleted file"));
        auto remover = open("\\docs\\gone.txt", volume::kDelete | kReadData);
        ASSERT_TRUE(remover);
        if (c.set_delete) {
            auto marked = volume().set_delete(remover, "\\docs\\gone.txt", true);
            ASSERT_TRUE(marked) << std::hex << marked.error();
        }
        driver_->release(remover, "\\docs\\gone.txt", c.flags);
        ASSERT_FALSE(std::filesystem::exists(ifs_root() / "docs/gone.txt"));
        write_disk("docs/gone.txt", "made anew");
        driver_->release(writer, "\\docs\\gone.txt");
        EXPECT_EQ(read_disk("docs/gone.txt"), "made anew");
    }
}

// A file renamed through one handle while another handle's batches are on
// their way to the host (one being written, one handed to its sender, the
// rest gathered): every byte lands in the file under its new name, none is
// refused for going to the old one.
TEST_F(DriveWrites, BatchesOnTheirWayWhenTheFileIsRenamedLandInIt) {
    write_disk("docs/moving.bin", "");
    auto writer = open("\\docs\\moving.bin");
    ASSERT_TRUE(writer);
    const std::string blob = patterned((2u << 20) + (192u << 10));
    const auto blocks_before = counts().request("file", "write-file");
    // About 20 ms per block reply: the first batch is on its way a while.
    control(R"({"throttle":{"server":"file","bytesPerSecond":1600}})");
    for (std::size_t at = 0; at < blob.size(); at += 65536) {
        auto written = write(writer, at, std::string_view(blob).substr(at, 65536));
        ASSERT_TRUE(written) << "at " << at << ": " << std::hex << written.error();
    }
    EXPECT_TRUE(eventually([&] { return counts().request("file", "write-file") > blocks_before; }));
    auto mover = open("\\docs\\moving.bin");
    ASSERT_TRUE(mover);
    auto renamed = volume().rename(mover, "\\docs\\moving.bin", "\\docs\\moved.bin", false);
    control(R"({"throttle":{"server":"file","bytesPerSecond":0}})");
    ASSERT_TRUE(renamed) << std::hex << renamed.error();
    auto flushed = volume().flush(writer);
    EXPECT_TRUE(flushed) << std::hex << flushed.error();
    driver_->release(mover, "\\docs\\moved.bin");
    driver_->release(writer, "\\docs\\moved.bin");
    EXPECT_TRUE(read_disk("docs/moved.bin") == blob);
    EXPECT_FALSE(std::filesystem::exists(ifs_root() / "docs/moving.bin"));
}

// A folder renamed through one handle while a batch of a file below it is on
// its way (the host holds the answer to its first block) and the next one is
// handed to its sender: the rename waits for both, and every byte lands in
// the file under the folder's new name.
TEST_F(DriveWrites, BatchesOnTheirWayWhenTheirFolderIsRenamedLandInTheFile) {
    write_disk("docs/tree/w.bin", "");
    auto writer = open("\\docs\\tree\\w.bin");
    auto folder = open("\\docs\\tree", volume::kDelete | kReadData, kDirectory);
    ASSERT_TRUE(writer && folder);
    const std::string blob = patterned((2u << 20) + (192u << 10));
    const auto blocks_before = counts().request("file", "write-file");
    control(R"({"fault":"hold","server":"file","request":"write-file"})");
    // A first batch on its way, a second handed to its sender, the rest
    // gathered: every write is answered at once.
    for (std::size_t at = 0; at < blob.size(); at += 65536) {
        auto written = write(writer, at, std::string_view(blob).substr(at, 65536));
        ASSERT_TRUE(written) << "at " << at << ": " << std::hex << written.error();
    }
    EXPECT_TRUE(eventually([&] { return counts().request("file", "write-file") > blocks_before; }));
    auto renaming =
        std::async(std::launch::async, [&] { return volume().rename(folder, "\\docs\\tree", "\\docs\\grown", false); });
    // The rename waits for the main pair the sender holds, or for the sender.
    auto& writing = dynamic_cast<filesystem::MountFileContext&>(*writer);
    EXPECT_TRUE(eventually([&] {
        return context_->main_pair().command.lock.waiting() != 0 || writing.operation_lock().is_locked();
    }));
    control(R"({"clearFaults":true})");
    auto renamed = renaming.get();
    ASSERT_TRUE(renamed) << std::hex << renamed.error();
    flush_and_release(writer, folder);
    EXPECT_TRUE(read_disk("docs/grown/w.bin") == blob);
    EXPECT_FALSE(std::filesystem::exists(ifs_root() / "docs/tree"));
}

// Writes through one handle while the host renames the file (or its folder)
// for another, its answer not back yet: a write and one elsewhere that sends
// the first on its way. The host holds the rename's answer meanwhile, so a
// batch sent by the old name would reach it after the rename. Every byte
// lands in the file under its new name, and nothing under the old one.
TEST_F(DriveWrites, WritesDuringARenameOnTheHostLandInTheFileUnderItsNewName) {
    const struct {
        const char* name;
        const char* moved;  // the entry renamed, and its new name
        std::uint32_t moved_options;
        const char* renamed_to;
        const char* written_after;  // where the written file is once renamed
    } cases[] = {
        {"the file", "\\docs\\held\\w.bin", 0, "\\docs\\held\\moved.bin", "docs/held/moved.bin"},
        {"its folder", "\\docs\\held", kDirectory, "\\docs\\moved", "docs/moved/w.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(ifs_root() / "docs/held");
        std::filesystem::remove_all(ifs_root() / "docs/moved");
        write_disk("docs/held/w.bin", "0123456789");
        auto writer = open("\\docs\\held\\w.bin");
        auto mover = open(c.moved, volume::kDelete | kReadData, c.moved_options);
        ASSERT_TRUE(writer && mover);
        control(R"({"fault":"hold","server":"file","request":"rename"})");
        const auto renames_before = counts().request("file", "rename");
        auto renaming = std::async(std::launch::async, [&] { return volume().rename(mover, c.moved, c.renamed_to, false); });
        EXPECT_TRUE(eventually([&] { return counts().request("file", "rename") > renames_before; }));
        auto first = driver_->write(writer, 0, bytes("AB"));
        auto second = driver_->write(writer, 6, bytes("XY"));
        // Both answered, or waiting for the rename.
        EXPECT_TRUE(eventually([&] {
            return driver_->answered(first) + driver_->answered(second) + context_->open_files()->waiting_for_renames() ==
                   2;
        }));
        control(R"({"clearFaults":true})");
        auto renamed = renaming.get();
        ASSERT_TRUE(renamed) << std::hex << renamed.error();
        for (auto* call : {&first, &second}) {
            auto answer = driver_->wait(*call);
            ASSERT_TRUE(answer && *answer) << "a write failed";
        }
        flush_and_release(writer, mover);
        EXPECT_EQ(read_disk(c.written_after), "AB2345XY89");
        EXPECT_FALSE(std::filesystem::exists(ifs_root() / "docs/held/w.bin"));
    }
}

// A handle opened while another handle's write completes may have asked the
// host for the size before that write got there, and found the other handle
// with nothing left to send: it still takes the size the write made, which
// the kernel would otherwise take from it (and read short). The host file is
// put back as such an open found it; a truncation, and the close of the last
// writer, leave the host's size to count.
TEST_F(DriveWrites, AHandleOpenedAsAnotherHandlesWriteLandsTakesTheSizeItMade) {
    enum class Then : std::uint8_t { StaysOpen, Truncates, Closes };
    const struct {
        const char* name;
        Then then;
        std::uint64_t seen;
    } cases[] = {
        {"the writer stays open", Then::StaysOpen, 16},
        {"the writer truncated the file since", Then::Truncates, 10},
        {"the writer closed", Then::Closes, 10},
    };
    const std::string asked = "0123456789";  // what the host held when asked
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_disk("docs/race.bin", asked);
        auto writer = open("\\docs\\race.bin");
        ASSERT_TRUE(writer);
        auto written = write(writer, 10, "abcdef");
        ASSERT_TRUE(written) << std::hex << written.error();
        auto flushed = volume().flush(writer);
        ASSERT_TRUE(flushed) << std::hex << flushed.error();
        ASSERT_EQ(read_disk("docs/race.bin"), "0123456789abcdef");
        if (c.then == Then::Truncates) {
            auto truncated = volume().set_file_size(writer, 4, false);
            ASSERT_TRUE(truncated) << std::hex << truncated.error();
        }
        if (c.then == Then::Closes) {
            driver_->release(writer, "\\docs\\race.bin");
            writer.reset();  // as the kernel adapter lets go of a closed handle
        }
        write_disk("docs/race.bin", asked);
        auto second = driver_->open("\\docs\\race.bin", 0, kReadData);
        ASSERT_TRUE(second) << std::hex << second.error();
        EXPECT_EQ(second->file_info.file_size, c.seen);
        with_state(second->context, [&](const filesystem::OpenFileState& state) {
            EXPECT_EQ(state.metadata.size, c.seen);
        });
        driver_->release(second->context, "\\docs\\race.bin");
        if (writer) driver_->release(writer, "\\docs\\race.bin");
    }
}

// The same for a file renamed since: the size its writes made goes with it
// to its new name, and what writes made of a file it replaced counts no more.
TEST_F(DriveWrites, AHandleOpenedOnARenamedFileTakesTheSizeItsWritesMade) {
    const struct {
        const char* name;
        bool replaces;  // a file whose handle wrote 70 bytes of it, closed since
    } cases[] = {
        {"a new name", false},
        {"over a file written through the drive", true},
    };
    const std::string asked = "0123456789";  // what the host held when asked
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_disk("docs/before.bin", asked);
        std::filesystem::remove(ifs_root() / "docs/after.bin");
        if (c.replaces) {
            write_disk("docs/after.bin", std::string(30, 'o'));
            auto other = open("\\docs\\after.bin");
            ASSERT_TRUE(other);
            ASSERT_TRUE(write(other, 30, std::string(40, 'p')));
            driver_->release(other, "\\docs\\after.bin");
        }
        auto writer = open("\\docs\\before.bin");
        ASSERT_TRUE(writer && write(writer, 10, "abcdef") && volume().flush(writer));
        auto mover = open("\\docs\\before.bin");
        ASSERT_TRUE(mover);
        auto renamed = volume().rename(mover, "\\docs\\before.bin", "\\docs\\after.bin", c.replaces);
        ASSERT_TRUE(renamed) << std::hex << renamed.error();
        ASSERT_EQ(read_disk("docs/after.bin"), "0123456789abcdef");
        write_disk("docs/after.bin", asked);
        // Past what the drive keeps of the renamed entry: the open asks the host.
        clock_.advance(std::chrono::seconds(31));
        auto second = driver_->open("\\docs\\after.bin", 0, kReadData);
        ASSERT_TRUE(second) << std::hex << second.error();
        EXPECT_EQ(second->file_info.file_size, 16u);
        with_state(second->context, [&](const filesystem::OpenFileState& state) {
            EXPECT_EQ(state.metadata.size, 16u);
        });
        driver_->release(second->context, "\\docs\\after.bin");
        driver_->release(mover, "\\docs\\after.bin");
        driver_->release(writer, "\\docs\\after.bin");
    }
}

// Once 1 MiB is gathered and no batch is on its way, the next write starts
// it on its way and is answered at once all the same; what follows gathers
// and goes at the close (with that batch's sender if it is still on its way,
// else as a range write of its own), every byte where it was written.
TEST_F(DriveWrites, AGatheredMebibyteGoesToTheHostWhileTheNextWritesGather) {
    write_disk("docs/big.bin", "");
    auto file = open("\\docs\\big.bin");
    ASSERT_TRUE(file);
    std::string blob((1u << 20) + (128u << 10), '\0');
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>('a' + (i * 7 + i / 65536) % 26);
    const auto opens_before = counts().request("file", "open-file-for-write");
    for (std::size_t at = 0; at < blob.size(); at += 65536) {
        auto call = driver_->write(file, at, bytes(std::string_view(blob).substr(at, 65536)));
        EXPECT_TRUE(driver_->answered(call)) << "at " << at;
        auto answer = driver_->wait(call);
        ASSERT_TRUE(answer && *answer) << "at " << at;
    }
    driver_->release(file, "\\docs\\big.bin");
    EXPECT_TRUE(read_disk("docs/big.bin") == blob);
    const auto opens = counts().request("file", "open-file-for-write") - opens_before;
    EXPECT_TRUE(opens == 1 || opens == 2) << opens;
}

// A flush while a batch is still on its way hands what is gathered to that
// batch's sender (after the batch waiting for it, if one is): it lands right
// after them, on the same host open, and the flush returns once the host
// holds it. A refusal of the batch on its way drops it instead: nothing lands
// after a range the host does not hold, and the flush reports the refusal.
TEST_F(DriveWrites, AFlushHandsTheRestToTheSenderOnItsWay) {
    const struct {
        const char* name;
        std::size_t mebibytes;  // before the rest: the first batch, then a full one waiting for the sender
        bool refused;           // the first block of the batch on its way
        int bytes_per_second;   // of the file server's replies: the flush finds the sender busy
    } cases[] = {
        {"rest", 1, false, 1600},
        {"waiting", 5, false, 3200},
        {"refused", 1, true, 800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "docs/" + std::string(c.name) + ".bin";
        const std::string drive_name = "\\docs\\" + std::string(c.name) + ".bin";
        write_disk(name, "");
        auto file = open(drive_name);
        ASSERT_TRUE(file);
        std::string blob((c.mebibytes << 20) + (192u << 10), '\0');
        for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>('a' + (i * 11 + i / 65536) % 26);
        const auto opens_before = counts().request("file", "open-file-for-write");
        const auto blocks_before = counts().request("file", "write-file");
        control(R"({"throttle":{"server":"file","bytesPerSecond":)" + std::to_string(c.bytes_per_second) + "}}");
        if (c.refused)
            control(R"({"fault":"return-code","server":"file","request":"write-file","once":true,"value":28})");
        for (std::size_t at = 0; at < blob.size(); at += 65536) {
            auto written = write(file, at, std::string_view(blob).substr(at, 65536));
            ASSERT_TRUE(written) << "at " << at << ": " << std::hex << written.error();
        }
        EXPECT_TRUE(eventually([&] { return counts().request("file", "write-file") > blocks_before; }));
        auto flushed = volume().flush(file);
        control(R"({"throttle":{"server":"file","bytesPerSecond":0}})");
        if (c.refused) {
            ASSERT_FALSE(flushed);
            EXPECT_EQ(flushed.error(), volume::STATUS_DISK_FULL) << std::hex << flushed.error();
            EXPECT_EQ(std::filesystem::file_size(ifs_root() / name), 0u);
        } else {
            ASSERT_TRUE(flushed) << std::hex << flushed.error();
            EXPECT_TRUE(read_disk(name) == blob);
            EXPECT_EQ(counts().request("file", "open-file-for-write") - opens_before, 1);
        }
        driver_->release(file, drive_name);
    }
}

// A long run of writes: the batches gathered while one is on its way are
// handed to its sender. They land in order, a write elsewhere lands after all
// of them, and a flush returns once the host holds every byte.
TEST_F(DriveWrites, BatchesHandedOnLandInOrderBeforeAWriteElsewhereAndByTheFlush) {
    write_disk("docs/run.bin", "");
    auto file = open("\\docs\\run.bin");
    ASSERT_TRUE(file);
    std::string blob(9 * (1u << 20) + 5, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>('a' + (i * 13 + i / 65536) % 26);
    for (std::size_t at = 0; at < blob.size(); at += 65536) {
        auto written = write(file, at, std::string_view(blob).substr(at, 65536));
        ASSERT_TRUE(written) << "at " << at << ": " << std::hex << written.error();
    }
    auto elsewhere = write(file, 100, "XYZ");
    ASSERT_TRUE(elsewhere) << std::hex << elsewhere.error();
    blob.replace(100, 3, "XYZ");
    auto flushed = volume().flush(file);
    ASSERT_TRUE(flushed) << std::hex << flushed.error();
    EXPECT_TRUE(read_disk("docs/run.bin") == blob);
    driver_->release(file, "\\docs\\run.bin");
    EXPECT_TRUE(read_disk("docs/run.bin") == blob);
}

// A sender with batches handed to it holds the main pair only while nobody
// else waits for it: a lookup that comes while the first batches are on a
// slow line takes its turn between two of them (the run then opens the file
// on the host again), not after the whole run.
TEST_F(DriveWrites, ALookupDuringALongWriteTakesItsTurnBetweenBatches) {
    write_disk("docs/slow.bin", "");
    write_disk("docs/other.txt", "other");
    auto file = open("\\docs\\slow.bin");
    ASSERT_TRUE(file);
    const auto opens_before = counts().request("file", "open-file-for-write");
    const auto blocks_before = counts().request("file", "write-file");
    // About 20 ms per block reply: the first batch (1 MiB) is on its way a
    // while after its first block.
    control(R"({"throttle":{"server":"file","bytesPerSecond":1600}})");
    // A first batch, one handed to its sender, the rest gathered for the
    // close: every write returns while the first batch is on its way.
    const std::string blob(6 * (1u << 20), 'w');
    std::atomic<bool> written{false};
    std::promise<void> close_it;
    std::thread writer([&, closing = close_it.get_future()] {
        for (std::size_t at = 0; at < blob.size(); at += 65536) {
            auto written_range = write(file, at, std::string_view(blob).substr(at, 65536));
            EXPECT_TRUE(written_range) << "at " << at;
        }
        written = true;
        closing.wait();
        driver_->release(file, "\\docs\\slow.bin");
    });
    // The first block is on the host: the sender holds the pair. From here
    // every reply takes seconds, so the sender stays on that batch while the
    // writer hands it the next one and the lookup comes to wait for the pair.
    EXPECT_TRUE(eventually([&] { return counts().request("file", "write-file") > blocks_before; }));
    control(R"({"throttle":{"server":"file","bytesPerSecond":16}})");
    EXPECT_TRUE(eventually([&] { return written.load(); }));
    volume::FileContextRef other;
    std::thread lookup([&] { other = open("\\docs\\other.txt", kReadData); });
    EXPECT_TRUE(eventually([&] { return context_->main_pair().command.lock.waiting() != 0; }));
    EXPECT_LT(std::filesystem::file_size(ifs_root() / "docs/slow.bin"), 1u << 20) << "the first batch has gone";
    control(R"({"throttle":{"server":"file","bytesPerSecond":0}})");
    lookup.join();
    close_it.set_value();
    writer.join();
    ASSERT_TRUE(other);
    driver_->release(other, "\\docs\\other.txt");
    EXPECT_TRUE(read_disk("docs/slow.bin") == blob);
    // The run's open and its open after the lookup for the batch handed to
    // it (the rest goes at the close, with that run or on an open of its own).
    EXPECT_GE(counts().request("file", "open-file-for-write") - opens_before, 2);
}

TEST_F(DriveWrites, AnEmptyFileWriteAsksTheHostNothing) {
    auto file = open("\\docs\\a.txt");
    ASSERT_TRUE(file);
    const auto before = counts().server_total("file");
    auto written = write(file, 4, "");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->bytes_transferred, 0u);
    EXPECT_EQ(written->file_info.file_size, 10u);
    EXPECT_EQ(counts().server_total("file"), before);
    driver_->release(file, "\\docs\\a.txt");
}

TEST_F(DriveWrites, RefusalsComeBeforeAnyHostWork) {
    const Refusal cases[] = {
        {"a directory", "\\docs\\sub", volume::kFileDirectoryFile, false, volume::STATUS_FILE_IS_A_DIRECTORY},
        {"a mount folder", "\\docs", volume::kFileDirectoryFile, false, volume::STATUS_ACCESS_DENIED},
        {"under a read-only mount path", "\\frozen\\old.txt", 0, false, volume::STATUS_MEDIA_WRITE_PROTECTED},
        {"a read-only volume", "\\docs\\a.txt", 0, true, volume::STATUS_MEDIA_WRITE_PROTECTED},
    };
    write_disk("docs/sub/x.txt", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = open(c.file_name, volume::kFileReadData, c.options);
        ASSERT_TRUE(file);
        context_->set_read_only(c.read_only_volume);
        const auto before = counts().server_total("file") + counts().server_total("command");
        auto written = write(file, 0, "data");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.status) << std::hex << written.error();
        EXPECT_EQ(counts().server_total("file") + counts().server_total("command"), before);
        context_->set_read_only(false);
        driver_->release(file, c.file_name);
    }
    EXPECT_EQ(read_disk("frozen/old.txt"), "old");
}

TEST_F(DriveWrites, AMemberWriteGoesBackWholeBeforeTheWriteCompletes) {
    auto member = open("\\src\\ORDERS.rpgle", kWriteAccess, 0, 41);
    ASSERT_TRUE(member);
    std::uint64_t size = 0;
    with_state(member, [&](filesystem::OpenFileState& open) { size = open.metadata.size; });
    const std::string before = host_text(kOrders);
    take_notifications();
    auto written = write(member, size, "dsply 'orders';\n");
    ASSERT_TRUE(written) << std::hex << written.error();
    EXPECT_EQ(written->bytes_transferred, 16u);
    EXPECT_EQ(host_text(kOrders), before + "dsply 'orders';\n");
    with_state(member, [&](filesystem::OpenFileState& open) {
        EXPECT_FALSE(open.dirty);
        EXPECT_FALSE(open.validated_for_write);
        ASSERT_TRUE(open.content_stamp);
        EXPECT_EQ(filesystem::cache::stamp_of(open.metadata), *open.content_stamp);
        EXPECT_EQ(written->file_info, filesystem::operations::fill_file_info(open.remote_path, open.metadata));
    });
    const std::vector<PendingNotification> modified = {{"\\src\\ORDERS.rpgle", 0x1C, 3},
                                                       {"\\lib\\QRPGLESRC\\ORDERS.rpgle", 0x1C, 3}};
    EXPECT_EQ(take_notifications(), modified);
    // The next write through the handle is checked against the version it wrote.
    auto again = write(member, 0, "**FREE");
    ASSERT_TRUE(again) << std::hex << again.error();
    driver_->release(member, "\\src\\ORDERS.rpgle");
}

TEST_F(DriveWrites, TextTheHostNormalisesReplacesTheHandlesText) {
    auto member = open("\\src\\ORDERS.rpgle", kWriteAccess, 0, 47);
    ASSERT_TRUE(member);
    // Fixed format: the host keeps records, not line ends or the padding of
    // the sequence area.
    auto written = write(member, 0, "C   dsply 'orders'\r\nend\r\n");
    ASSERT_TRUE(written) << std::hex << written.error();
    const std::string normalized = "C   dsply 'orders'\nend\n";
    EXPECT_EQ(host_text(kOrders), normalized);
    EXPECT_EQ(written->file_info.file_size, normalized.size());
    with_state(member, [&](filesystem::OpenFileState& open) {
        ASSERT_TRUE(open.buffered_content);
        EXPECT_EQ(text_of(*open.buffered_content), normalized);
        EXPECT_EQ(open.metadata.size, normalized.size());
        auto cached = filesystem::cached_content_size(*context_->caches(), kOrders, open.metadata);
        ASSERT_TRUE(cached);
        EXPECT_EQ(*cached, std::optional<std::uint64_t>(normalized.size()));
    });
    driver_->release(member, "\\src\\ORDERS.rpgle");
}

TEST_F(DriveWrites, AWriteOverAnotherJobsChangeIsRefusedAndNothingIsLost) {
    auto member = open("\\src\\HELLO.rpgle", kWriteAccess, 0, 42);
    ASSERT_TRUE(member);
    edit_member_elsewhere("HELLO", "changed elsewhere");
    const std::string theirs = host_text(kHello);
    base::log::Capture log;
    const auto before = counts().request("file", "write-file");
    auto written = write(member, 0, "mine");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), volume::STATUS_SHARING_VIOLATION);
    EXPECT_NE(log.text().find("rejecting stale buffered source-member write"), std::string::npos);
    EXPECT_NE(log.text().find("expected_modified_unix_seconds"), std::string::npos);
    EXPECT_EQ(counts().request("file", "write-file"), before);
    EXPECT_EQ(host_text(kHello), theirs);
    with_state(member, [](filesystem::OpenFileState& open) {
        EXPECT_FALSE(open.dirty);
        EXPECT_FALSE(open.validated_for_write);
    });
    // An empty write is not checked and sends nothing.
    auto empty = write(member, 0, "");
    ASSERT_TRUE(empty) << std::hex << empty.error();
    EXPECT_EQ(counts().request("file", "write-file"), before);
    driver_->release(member, "\\src\\HELLO.rpgle");
    EXPECT_EQ(host_text(kHello), theirs);
}

TEST_F(DriveWrites, AProcessWritesAgainstTheVersionItLastRead) {
    // The process reads the member through one handle and writes through another.
    auto reader = open("\\src\\HELLO.rpgle", volume::kFileReadData, 0, 48);
    ASSERT_TRUE(reader);
    auto read = driver_->wait(driver_->read(reader, 0, 4096));
    ASSERT_TRUE(read && *read);
    driver_->release(reader, "\\src\\HELLO.rpgle");
    edit_member_elsewhere("HELLO", "changed elsewhere");
    // A handle opened after the change holds the new text, but the process
    // last read the old one: its write would overwrite a change it never saw.
    auto writer = open("\\src\\HELLO.rpgle", kWriteAccess, 0, 48);
    ASSERT_TRUE(writer);
    auto refused = write(writer, 0, "mine");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), volume::STATUS_SHARING_VIOLATION);
    // Once it has read the member again, it may write.
    auto reread = driver_->wait(driver_->read(writer, 0, 4096));
    ASSERT_TRUE(reread && *reread);
    auto written = write(writer, 0, "**FREE\n");
    ASSERT_TRUE(written) << std::hex << written.error();
    driver_->release(writer, "\\src\\HELLO.rpgle");
    // A process that never read the member writes against its handle's version.
    auto other = open("\\src\\HELLO.rpgle", kWriteAccess, 0, 49);
    ASSERT_TRUE(other);
    EXPECT_TRUE(write(other, 0, "**FREE\n"));
    driver_->release(other, "\\src\\HELLO.rpgle");
}

TEST_F(DriveWrites, ARewriteAfterTruncationIsCollectedAndSavedWholeAtItsFlush) {
    auto member = open("\\src\\ORDERS.rpgle", kWriteAccess, 0, 43);
    ASSERT_TRUE(member);
    const std::string before = host_text(kOrders);
    // What a truncation to 0 leaves on the handle.
    with_state(member, [](filesystem::OpenFileState& open) {
        open.buffered_content = filesystem::cache::share_bytes({});
        open.metadata.size = 0;
        open.range_tracking = true;
        open.dirty = true;
    });
    auto tail = write(member, 7, "dsply 'b';\n");
    ASSERT_TRUE(tail) << std::hex << tail.error();
    EXPECT_EQ(host_text(kOrders), before) << "a text with a gap stays on the handle";
    auto flushed = volume().flush(member);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(), volume::STATUS_INVALID_PARAMETER);
    with_state(member, [](filesystem::OpenFileState& open) {
        EXPECT_TRUE(open.dirty);
        EXPECT_EQ(open.written_ranges, (std::vector<filesystem::WrittenRange>{{7, 18}}));
    });
    auto head = write(member, 0, "**FREE\n");
    ASSERT_TRUE(head) << std::hex << head.error();
    EXPECT_EQ(host_text(kOrders), before) << "a whole text waits for the flush";
    ASSERT_TRUE(volume().flush(member));
    EXPECT_EQ(host_text(kOrders), "**FREE\ndsply 'b';\n");
    with_state(member, [](filesystem::OpenFileState& open) {
        EXPECT_FALSE(open.dirty);
        EXPECT_FALSE(open.range_tracking);
        EXPECT_TRUE(open.written_ranges.empty());
    });
    driver_->release(member, "\\src\\ORDERS.rpgle");
}

// A member's new text written in editor-sized blocks through a handle that
// emptied the member: the host keeps the old text (made through the handle:
// none) until the handle's flush (fsync(2), close(2)), which saves the whole
// text once, in one unit of work; the release after saves nothing again.
TEST_F(DriveWrites, ANewTextWrittenInBlocksIsSavedOnceWholeAtTheFlush) {
    enum class Emptied : std::uint8_t { Overwrite, Truncated, Made };
    const struct {
        const char* name;
        const char* member;
        Emptied emptied;
    } cases[] = {
        {"opened with O_TRUNC (an overwrite)", "BLOCKS1", Emptied::Overwrite},
        {"truncated through its handle", "BLOCKS2", Emptied::Truncated},
        {"made through its handle", "BLOCKS3", Emptied::Made},
    };
    const auto old_lines = numbered_lines("old", 40);
    const auto new_lines = numbered_lines("new", 600);
    const std::string text = joined(new_lines);
    std::uint32_t process = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("\\src\\") + c.member + ".rpgle";
        volume::FileContextRef member;
        std::vector<std::string> kept;
        if (c.emptied == Emptied::Made) {
            auto created = volume().create({.file_name = name, .granted_access = kWriteAccess, .caller = {++process}});
            ASSERT_TRUE(created) << std::hex << created.error();
            member = created->context;
        } else {
            make_member(c.member, old_lines);
            kept = old_lines;
            member = open(name, kWriteAccess, 0, ++process);
            ASSERT_TRUE(member);
            auto emptied = c.emptied == Emptied::Overwrite
                               ? volume().overwrite(member, {.file_attributes = volume::kFileAttributeNormal})
                               : volume().set_file_size(member, 0, false);
            ASSERT_TRUE(emptied) << std::hex << emptied.error();
        }
        take_notifications();
        const auto saves = commits();
        for (std::size_t at = 0; at < text.size(); at += kEditorBlock) {
            auto written = write(member, at, std::string_view(text).substr(at, kEditorBlock));
            ASSERT_TRUE(written) << std::hex << written.error();
            EXPECT_EQ(written->file_info.file_size, std::min(text.size(), at + kEditorBlock));
            ASSERT_EQ(host_lines(c.member), kept) << "after the block at " << at;
        }
        EXPECT_EQ(commits(), saves);
        EXPECT_TRUE(take_notifications().empty());
        EXPECT_EQ(read_through(member), text) << "the writing handle reads what it wrote";
        auto flushed = volume().flush(member);
        ASSERT_TRUE(flushed) << std::hex << flushed.error();
        EXPECT_EQ(commits(), saves + 1);
        EXPECT_EQ(host_lines(c.member), new_lines);
        const std::vector<PendingNotification> modified = {
            {name, 0x1C, 3}, {std::string("\\lib\\QRPGLESRC\\") + c.member + ".rpgle", 0x1C, 3}};
        EXPECT_EQ(take_notifications(), modified);
        driver_->release(member, name);
        EXPECT_EQ(commits(), saves + 1) << "the release saves nothing again";
        EXPECT_EQ(host_text("/QSYS/DRVLIB/QRPGLESRC/" + std::string(c.member) + ".rpgle"), text);
    }
}

// The host connection cut between two writes of a new text: the member
// keeps its old text, whole, and the flush that would save the new one
// fails, as does the release's last try.
TEST_F(DriveWrites, AConnectionCutBetweenTwoWritesKeepsTheOldTextAndFailsTheFlush) {
    const auto old_lines = numbered_lines("old", 40);
    make_member("CUTSAVE", old_lines);
    const std::string text = joined(numbered_lines("new", 200));
    const std::string name = "\\src\\CUTSAVE.rpgle";
    auto member = open_emptied(name, 70);
    ASSERT_TRUE(member);
    const std::size_t half = text.size() / 2;
    auto first = write(member, 0, std::string_view(text).substr(0, half));
    ASSERT_TRUE(first) << std::hex << first.error();
    EXPECT_EQ(host_lines("CUTSAVE"), old_lines);
    control(R"({"killConnections":true})");
    auto second = write(member, half, std::string_view(text).substr(half));
    ASSERT_TRUE(second) << std::hex << second.error();
    auto flushed = volume().flush(member);
    EXPECT_FALSE(flushed) << "a text that did not reach the host is not reported saved";
    with_state(member, [](filesystem::OpenFileState& open) { EXPECT_TRUE(open.dirty); });
    EXPECT_EQ(host_lines("CUTSAVE"), old_lines);
    base::log::Capture log;
    driver_->release(member, name);
    EXPECT_NE(log.text().find("ZID i IFS flush failed"), std::string::npos);
    EXPECT_EQ(host_lines("CUTSAVE"), old_lines);
}

// Another handle opened on a member while a new text collects on a handle:
// it reads the text the member was last saved with (close-to-open), whole,
// not a part of the new one; a handle opened after the save reads the new
// text.
TEST_F(DriveWrites, AHandleOpenedWhileANewTextCollectsReadsTheSavedText) {
    const auto old_lines = numbered_lines("old", 40);
    make_member("OPENED", old_lines);
    const std::string name = "\\src\\OPENED.rpgle";
    const std::string text = joined(numbered_lines("new", 200));
    auto writer = open_emptied(name, 80);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(write(writer, 0, std::string_view(text).substr(0, kEditorBlock)));
    auto reader = open(name, volume::kFileReadData, 0, 81);
    ASSERT_TRUE(reader);
    EXPECT_EQ(read_through(reader), joined(old_lines));
    ASSERT_TRUE(write(writer, kEditorBlock, std::string_view(text).substr(kEditorBlock)));
    EXPECT_EQ(read_through(reader), joined(old_lines));
    // An open of the path (a stat's) has the saved text's size, the size of
    // what it reads; the writing handle knows its own (the kernel adapter
    // shows a stat the larger).
    auto looked = driver_->open(name, 0, volume::kFileReadAttributes, 83);
    ASSERT_TRUE(looked) << std::hex << looked.error();
    EXPECT_EQ(looked->file_info.file_size, joined(old_lines).size());
    driver_->release(looked->context, name);
    auto own = volume().get_file_info(writer);
    ASSERT_TRUE(own) << std::hex << own.error();
    EXPECT_EQ(own->file_size, text.size());
    ASSERT_TRUE(volume().flush(writer));
    auto later = open(name, volume::kFileReadData, 0, 82);
    ASSERT_TRUE(later);
    EXPECT_EQ(read_through(later), text);
    driver_->release(later, name);
    driver_->release(reader, name);
    driver_->release(writer, name);
    EXPECT_EQ(host_lines("OPENED"), numbered_lines("new", 200));
}

// A member renamed while a handle holds a new text it has not saved: the text
// is saved under the member's name first (as a file's gathered writes go
// first), and the member keeps it under its new name. A member deleted
// meanwhile stays deleted: the handle's flush fails, and nothing makes the
// member again.
TEST_F(DriveWrites, AMemberRenamedOrDeletedWhileANewTextCollectsKeepsNoPartOfIt) {
    const auto old_lines = numbered_lines("old", 40);
    const auto new_lines = numbered_lines("new", 200);
    const std::string text = joined(new_lines);
    {
        SCOPED_TRACE("renamed");
        make_member("MOVING", old_lines);
        const std::string name = "\\src\\MOVING.rpgle";
        auto writer = open_emptied(name, 90);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(write(writer, 0, std::string_view(text).substr(0, kEditorBlock)));
        ASSERT_TRUE(write(writer, kEditorBlock, std::string_view(text).substr(kEditorBlock)));
        const auto saves = commits();
        auto mover = open(name, volume::kDelete, 0, 91);
        ASSERT_TRUE(mover);
        auto renamed = volume().rename(mover, name, "\\src\\MOVED.rpgle", false);
        ASSERT_TRUE(renamed) << std::hex << renamed.error();
        EXPECT_EQ(commits(), saves + 1);
        EXPECT_EQ(host_lines("MOVING"), std::vector<std::string>{"missing"});
        EXPECT_EQ(host_lines("MOVED"), new_lines);
        with_state(writer, [](filesystem::OpenFileState& open) { EXPECT_FALSE(open.dirty); });
        flush_and_release(writer, mover);
        EXPECT_EQ(commits(), saves + 1);
        EXPECT_EQ(host_lines("MOVED"), new_lines);
    }
    {
        SCOPED_TRACE("deleted");
        make_member("GOING", old_lines);
        const std::string name = "\\src\\GOING.rpgle";
        auto writer = open_emptied(name, 92);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(write(writer, 0, text));
        auto deleter = open(name, volume::kDelete, 0, 93);
        ASSERT_TRUE(deleter);
        ASSERT_TRUE(volume().set_delete(deleter, name, true));
        driver_->release(deleter, name);
        EXPECT_EQ(host_lines("GOING"), std::vector<std::string>{"missing"});
        auto flushed = volume().flush(writer);
        ASSERT_FALSE(flushed) << "a text with no member left to hold it is not reported saved";
        EXPECT_EQ(flushed.error(), volume::STATUS_SHARING_VIOLATION);
        driver_->release(writer, name);
        EXPECT_EQ(host_lines("GOING"), std::vector<std::string>{"missing"});
    }
}

// A handle released with no flush before (no close(2) came: its open's
// answer never reached the caller, or the mount ends) saves its text at the
// release. A flush that failed leaves the text dirty: the release tries once
// more and logs a failure, which nobody hears (the writer heard the flush's).
TEST_F(DriveWrites, AReleaseSavesWhatNoFlushSavedAndLogsAFailure) {
    const auto old_lines = numbered_lines("old", 40);
    const struct {
        const char* name;
        const char* member;
        std::string text;
        bool flushed_first;
        std::vector<std::string> held;  // by the member after the release
    } cases[] = {
        {"released without a flush", "UNFLUSHED", joined(numbered_lines("new", 200)), false,
         numbered_lines("new", 200)},
        {"a flush refused (a tab the member cannot hold), then released", "REFUSED", "**FREE\n\tdsply 'tab';\n", true,
         old_lines},
    };
    std::uint32_t process = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_member(c.member, old_lines);
        const std::string name = std::string("\\src\\") + c.member + ".rpgle";
        auto writer = open_emptied(name, ++process);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(write(writer, 0, c.text));
        if (c.flushed_first) {
            auto flushed = volume().flush(writer);
            ASSERT_FALSE(flushed);
            EXPECT_EQ(flushed.error(), volume::STATUS_ILLEGAL_CHARACTER);
        }
        const auto saves = commits();
        base::log::Capture log;
        driver_->release(writer, name);
        EXPECT_EQ(host_lines(c.member), c.held);
        EXPECT_EQ(commits(), saves + (c.flushed_first ? 0 : 1));
        EXPECT_EQ(log.text().find("ZID i IFS flush failed") != std::string::npos, c.flushed_first);
    }
}

TEST_F(DriveWrites, WriteBackFailuresReachFlushAndCleanupLogsThem) {
    auto member = open("\\src\\HELLO.rpgle", kWriteAccess, 0, 44);
    ASSERT_TRUE(member);
    // Unsaved text on the handle (a write-back that failed earlier).
    with_state(member, [](filesystem::OpenFileState& open) {
        open.buffered_content = filesystem::cache::share_bytes(bytes("**FREE\ndsply 'mine';\n"));
        open.dirty = true;
    });
    edit_member_elsewhere("HELLO", "changed elsewhere");
    const std::string theirs = host_text(kHello);
    auto flushed = volume().flush(member);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(), volume::STATUS_SHARING_VIOLATION);
    with_state(member, [](filesystem::OpenFileState& open) { EXPECT_TRUE(open.dirty); });
    base::log::Capture log;
    volume().cleanup(member, "\\src\\HELLO.rpgle", {});
    EXPECT_NE(log.text().find("ZID i IFS flush failed"), std::string::npos);
    volume().close(member);
    EXPECT_NE(log.text().find("ZID i IFS final flush failed"), std::string::npos);
    EXPECT_EQ(host_text(kHello), theirs);
}

TEST_F(DriveWrites, FlushOfACleanHandleOnlyReportsIt) {
    auto file = open("\\docs\\a.txt");
    ASSERT_TRUE(file);
    const auto before = counts().server_total("file") + counts().server_total("command");
    auto flushed = volume().flush(file);
    ASSERT_TRUE(flushed);
    ASSERT_TRUE(*flushed);
    EXPECT_EQ((*flushed)->file_size, 10u);
    EXPECT_EQ(counts().server_total("file") + counts().server_total("command"), before);
    auto whole_volume = volume().flush(nullptr);
    ASSERT_TRUE(whole_volume);
    EXPECT_FALSE(*whole_volume);
    driver_->release(file, "\\docs\\a.txt");
}

TEST_F(DriveWrites, DeleteOnCloseRemovesTheEntryAtCleanup) {
    const struct {
        const char* name;
        const char* disk_path;  // created first
        const char* file_name;
        std::uint32_t options;
        bool set_delete;
        volume::CleanupFlags flags;
        bool gone;
        PendingNotification removed;
    } cases[] = {
        {"file marked", "docs/d1.txt", "\\docs\\d1.txt", 0, true, {}, true, {"\\docs\\d1.txt", 1, 2}},
        {"file opened delete-on-close",
         "docs/d2.txt",
         "\\docs\\d2.txt",
         0,
         false,
         {0x01},
         true,
         {"\\docs\\d2.txt", 1, 2}},
        {"empty folder", "docs/d3/", "\\docs\\d3", volume::kFileDirectoryFile, true, {}, true, {"\\docs\\d3", 2, 2}},
        {"mark cleared again", "docs/d4.txt", "\\docs\\d4.txt", 0, false, {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string disk = c.disk_path;
        if (disk.back() == '/') fs::create_directories(ifs_root() / disk);
        else write_disk(disk, "x");
        auto entry = open(c.file_name, volume::kFileReadData | volume::kDelete, c.options);
        ASSERT_TRUE(entry);
        if (c.set_delete) { ASSERT_TRUE(volume().set_delete(entry, c.file_name, true)); }
        else ASSERT_TRUE(volume().set_delete(entry, c.file_name, false));
        take_notifications();
        driver_->release(entry, c.file_name, c.flags);
        EXPECT_EQ(!fs::exists(ifs_root() / disk), c.gone);
        if (c.gone) {
            EXPECT_EQ(take_notifications(), std::vector<PendingNotification>{c.removed});
        }
    }
}

TEST_F(DriveWrites, ADeletedMemberIsNotWrittenBackFirst) {
    auto member = open("\\src\\ORDERS.rpgle", kWriteAccess | volume::kDelete, 0, 45);
    ASSERT_TRUE(member);
    with_state(member, [](filesystem::OpenFileState& open) {
        open.buffered_content = filesystem::cache::share_bytes(bytes("unsaved\n"));
        open.dirty = true;
    });
    ASSERT_TRUE(volume().set_delete(member, "\\src\\ORDERS.rpgle", true));
    const auto writes = counts().request("file", "write-file");
    driver_->release(member, "\\src\\ORDERS.rpgle");
    EXPECT_EQ(counts().request("file", "write-file"), writes);
    EXPECT_FALSE(driver_->open("\\src\\ORDERS.rpgle", 0, volume::kFileReadData));
}

TEST_F(DriveWrites, SetDeleteRefusesStructureReadOnlyPartsAndFullFolders) {
    write_disk("docs/full/inside.txt", "x");
    const Refusal cases[] = {
        {"a folder with entries", "\\docs\\full", volume::kFileDirectoryFile, false,
         volume::STATUS_DIRECTORY_NOT_EMPTY},
        {"a mount folder", "\\docs", volume::kFileDirectoryFile, false, volume::STATUS_ACCESS_DENIED},
        {"the drive root", "\\", volume::kFileDirectoryFile, false, volume::STATUS_ACCESS_DENIED},
        {"under a read-only mount path", "\\frozen\\old.txt", 0, false, volume::STATUS_MEDIA_WRITE_PROTECTED},
        {"a read-only volume", "\\docs\\a.txt", 0, true, volume::STATUS_MEDIA_WRITE_PROTECTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = open(c.file_name, volume::kFileReadData, c.options);
        ASSERT_TRUE(entry);
        context_->set_read_only(c.read_only_volume);
        auto marked = volume().set_delete(entry, c.file_name, true);
        ASSERT_FALSE(marked);
        EXPECT_EQ(marked.error(), c.status) << std::hex << marked.error();
        EXPECT_TRUE(volume().set_delete(entry, c.file_name, false)) << "clearing is always allowed";
        context_->set_read_only(false);
        driver_->release(entry, c.file_name);
    }
    EXPECT_TRUE(fs::exists(ifs_root() / "docs/full/inside.txt"));
    EXPECT_EQ(read_disk("frozen/old.txt"), "old");
}

TEST_F(DriveWrites, ADeleteOnCloseUnderAReadOnlyPathIsLoggedAndLeftAlone) {
    auto entry = open("\\frozen\\old.txt", volume::kFileReadData);
    ASSERT_TRUE(entry);
    base::log::Capture log;
    driver_->release(entry, "\\frozen\\old.txt", {0x01});
    EXPECT_NE(log.text().find("blocked cleanup delete for protected mapping"), std::string::npos);
    EXPECT_EQ(read_disk("frozen/old.txt"), "old");
}

TEST_F(DriveWrites, CreatedEntriesStartEmptyAndTakeTheirFirstWrite) {
    const struct {
        const char* name;
        const char* file_name;
        std::uint32_t options;
        bool buffered;  // served as the member's whole text
        PendingNotification added;
    } cases[] = {
        {"IFS file", "\\docs\\new.txt", 0, false, {"\\docs\\new.txt", 1, 1}},
        {"folder", "\\docs\\newdir", volume::kFileDirectoryFile, false, {"\\docs\\newdir", 2, 1}},
        {"source member", "\\src\\NEWMBR.rpgle", 0, true, {"\\src\\NEWMBR.rpgle", 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        take_notifications();
        auto created = volume().create({.file_name = c.file_name,
                                        .create_options = c.options,
                                        .granted_access = kWriteAccess,
                                        .allocation_size = 100,
                                        .caller = {46}});
        ASSERT_TRUE(created) << std::hex << created.error();
        EXPECT_EQ(created->normalized_name, c.file_name);
        EXPECT_EQ(created->file_info.file_size, 0u);
        EXPECT_EQ(created->file_info.is_directory(), c.options == volume::kFileDirectoryFile);
        EXPECT_NE(created->file_info.last_write_time, 0u);
        with_state(created->context, [&](filesystem::OpenFileState& open) {
            EXPECT_EQ(open.process_id, 46u);
            EXPECT_EQ(open.metadata.buffered, c.buffered);
            EXPECT_EQ(open.buffered_content != nullptr, c.buffered);
            if (c.buffered) {
                EXPECT_TRUE(open.buffered_content->empty());
            }
            EXPECT_FALSE(open.content_stamp);
        });
        auto notified = take_notifications();
        EXPECT_NE(std::find(notified.begin(), notified.end(), c.added), notified.end());
        if (c.options != volume::kFileDirectoryFile) {
            auto written = write(created->context, 0, "**FREE\n");
            ASSERT_TRUE(written) << std::hex << written.error();
            EXPECT_EQ(written->file_info.file_size, 7u);
        }
        driver_->release(created->context, c.file_name);
    }
    EXPECT_EQ(read_disk("docs/new.txt"), "**FREE\n");
    EXPECT_TRUE(fs::is_directory(ifs_root() / "docs/newdir"));
    EXPECT_EQ(host_text("/QSYS/DRVLIB/QRPGLESRC/NEWMBR.rpgle"), "**FREE\n");
}

TEST_F(DriveWrites, CreateRefusesReadOnlyPartsAndStructureWithoutHostTraffic) {
    const struct {
        const char* name;
        const char* file_name;
        bool read_only_volume;
        NtStatus status;
    } cases[] = {
        {"read-only volume", "\\docs\\ro.txt", true, volume::STATUS_MEDIA_WRITE_PROTECTED},
        {"read-only mount path", "\\frozen\\new.txt", false, volume::STATUS_MEDIA_WRITE_PROTECTED},
        {"a mount folder", "\\docs", false, volume::STATUS_ACCESS_DENIED},
        {"outside every mount folder", "\\nowhere\\x.txt", false, volume::STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context_->set_read_only(c.read_only_volume);
        const auto before = counts().server_total("file") + counts().server_total("command");
        auto created = volume().create({.file_name = c.file_name, .granted_access = kWriteAccess});
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), c.status) << std::hex << created.error();
        EXPECT_EQ(counts().server_total("file") + counts().server_total("command"), before);
        context_->set_read_only(false);
    }
}

}  // namespace
}  // namespace drive_test
