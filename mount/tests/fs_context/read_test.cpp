/*
 * Opens files and source members through a drive volume, reads ranges from them, and checks both
 * the bytes returned and how many requests reached the simulated host. ReadDrive joins a
 * filesystem context, the volume built over it and the driver that calls the volume; DriveReads
 * makes one from a configuration, so a test picks its read path by the options it passes. Request
 * counts are running totals, so a test takes one before a step and compares afterwards. Time is
 * the fixture's clock: a test waits until the code under test sleeps on it, then advances it.
 */
#include "mount/tests/fs_context/context_support.hpp"

#include "mount/src/filesystem/ifs/read/persistent_handle.hpp"
#include "mount/src/filesystem/main_pair.hpp"
#include "mount/src/filesystem/monitor/source_changes.hpp"
#include "mount/src/filesystem/operations/volume.hpp"
#include "platform/tests/support/volume_driver.hpp"

#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace drive_test {
namespace {

namespace volume = platform::volume;
using filesystem::HandleLocation;
using filesystem::errors::NtStatus;

constexpr std::uint32_t kReadOnlyData = volume::kFileReadData;

// The text of a file of `size` bytes with no zero byte in it, so that bytes
// a read left untouched in a zeroed buffer show.
std::string read_pattern(std::size_t size) {
    std::string text(size, 'A');
    // The letter depends on the offset alone, so a read from the wrong place shows as wrong text.
    // Offset 40'000 leaves 12 when divided by 26, so three bytes from there are "MNO".
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('A' + i % 26);
    return text;
}

// A drive volume over a context of its own, with the driver that calls it.
struct ReadDrive {
    // The declaration order matters: volume is built from context and driver from *volume, and
    // members are initialized in the order they are declared.
    filesystem::SharedContext context;
    std::unique_ptr<filesystem::operations::DriveVolume> volume;
    std::unique_ptr<volume::testing::VolumeDriver> driver;

    explicit ReadDrive(filesystem::SharedContext c)
        : context(std::move(c)),
          volume(std::make_unique<filesystem::operations::DriveVolume>(context)),
          driver(std::make_unique<volume::testing::VolumeDriver>(*volume)) {}
    // The driver goes first because it was built on a reference to the volume. The message calls
    // front() only when the check fails, so never on an empty list. Both resets do nothing on a
    // pointer that is already empty, as volume is after the test that ends the mount.
    ~ReadDrive() {
        EXPECT_TRUE(driver->faults().empty()) << driver->faults().front();
        driver.reset();
        volume.reset();
    }

    // Opens with no create options; a test that needs some, such as for a directory, calls the
    // driver itself. A failed open is recorded as a test failure and gives a null reference, so
    // check the result before reading through it.
    volume::FileContextRef open(const std::string& name, std::uint32_t access = kReadOnlyData,
                                std::uint32_t process_id = 0) {
        auto opened = driver->open(name, 0, access, process_id);
        EXPECT_TRUE(opened) << name << ": " << std::hex << (opened ? 0 : opened.error());
        return opened ? opened->context : nullptr;
    }

    // The bytes a read returned, or its status.
    std::expected<std::string, NtStatus> read(const volume::FileContextRef& file, std::uint64_t offset,
                                              std::uint32_t length) {
        // Two failures are folded into one result here: no outcome from wait becomes
        // STATUS_CANCELLED, and an outcome that carries an error keeps its own status. A test that
        // must tell an unanswered read from one answered as cancelled has to call the driver's
        // read and wait itself.
        auto call = driver->read(file, offset, length);
        auto outcome = driver->wait(call);
        if (!outcome) return std::unexpected(volume::STATUS_CANCELLED);
        return settle(call, *outcome);
    }

    // A read that was answered: its bytes (the rest of the buffer must be
    // untouched) or its status.
    static std::expected<std::string, NtStatus> settle(const volume::testing::VolumeDriver::ReadCall& call,
                                                       const volume::Outcome<std::uint32_t>& outcome) {
        if (!outcome) return std::unexpected(outcome.error());
        const std::string bytes(call->buffer.begin(), call->buffer.begin() + *outcome);
        // The scan starts at the returned count. Asking for 100 bytes at offset 8 of a ten-byte
        // file returns 2, so bytes 2 to 99 of the buffer must still be zero. It stops at the first
        // byte written, to report one failure instead of thousands.
        for (std::size_t i = *outcome; i < call->buffer.size(); ++i) {
            EXPECT_EQ(call->buffer[i], 0) << "byte " << i << " past the count was written";
            if (call->buffer[i] != 0) break;
        }
        return bytes;
    }

    // Returns a copy taken under the entry's lock, which is released on return. The copy does not
    // follow later changes, so call this again after a read or a monitor pass.
    filesystem::OpenFileState state(const volume::FileContextRef& file) {
        auto* open = dynamic_cast<filesystem::MountFileContext*>(file.get());
        EXPECT_TRUE(open);
        auto locked = open->state()->lock();
        EXPECT_TRUE(locked);
        return **locked;
    }
};

class DriveReads : public ContextFixture {
protected:
    // This hides the base class's static function of the same name, so the base setup must be
    // called by hand, and it comes before the writes. The two files are written once for the whole
    // suite and shared by its tests, so no test may change them.
    static void SetUpTestSuite() {
        ContextFixture::SetUpTestSuite();
        write_disk("docs/empty.txt", "");
        write_disk("docs/big.bin", read_pattern(100'000));
    }

    // Gives null when the context can't be made, after recording the error; callers assert on the
    // pointer before using it.
    std::unique_ptr<ReadDrive> drive(filesystem::FileSystemConfiguration configuration) {
        auto created = make_context(std::move(configuration));
        EXPECT_TRUE(created) << (created ? "" : created.error()->display());
        if (!created) return nullptr;
        return std::make_unique<ReadDrive>(std::move(*created));
    }

    std::int64_t host_requests() { return counts().server_total("file") + counts().server_total("command"); }

    // One pass of the source-change monitor (started on `context`): it
    // sleeps, wakes at the interval, polls, and sleeps again.
    void monitor_pass(filesystem::MountFileSystem& context) {
        // The monitor must be asleep before the clock moves. If the clock were advanced first, the
        // sleep would start from the later time and the pass would not come. A failed ASSERT in
        // this helper returns from the helper, not from the test that called it.
        ASSERT_TRUE(sleepers_reach(1));
        clock_.advance(filesystem::monitor::kSourceChangeInterval);
        // One sleeper is not proof enough that the pass is over, since a poll in progress can have
        // a sleeper of its own while it holds the main pair. The pair must be free as well.
        ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1 && !context.main_pair_held_since(); }));
    }

    void edit_member(std::string_view member, std::string_view line) {
        // The member and the line are pasted into the JSON text without escaping, so neither may
        // hold a quote or a backslash. With "HELLO" and "changed once" the tail becomes
        // "member":"HELLO","lines":["changed once"].
        control(std::string(R"({"memberEdit":{"library":"DRVLIB","file":"QRPGLESRC","member":")") +
                std::string(member) + R"(","lines":[")" + std::string(line) + R"("]}})");
    }
};

// Six configurations, eleven ranges and two passes make 132 reads that must give the same bytes
// whichever path serves them.
TEST_F(DriveReads, IfsFilesOfSeveralSizesReadAlikeOnEveryRoad) {
    const std::string ten = "0123456789";
    const std::string big = read_pattern(100'000);
    const struct {
        const char* name;
        filesystem::FileSystemConfiguration configuration;
    } roads[] = {
        {"main pair", {}},
        {"small-file cache", {.small_file_cache = true}},
        {"persistent handles", {.persistent_handles = true}},
        {"content cache and persistent handles", {.persistent_handles = true, .content_cache = true}},
        {"content session", {.dedicated_content_session = true}},
        {"content session, cache and handles",
         {.persistent_handles = true, .content_cache = true, .dedicated_content_session = true}},
    };
    // The rows cover the edges of a range. A read that starts inside the file and runs past its
    // end is cut short: 70'000 bytes at 50'000 give 50'000, and 100 bytes at 99'990 give 10. A
    // read that starts at the end or beyond it succeeds with no bytes. The row at 65'530 crosses
    // offset 65'536. A null content stands for the empty file.
    const struct {
        const char* file;
        const std::string* content;
        std::uint64_t offset;
        std::uint32_t length;
    } reads[] = {
        {"\\docs\\a.txt", &ten, 0, 10},
        {"\\docs\\a.txt", &ten, 3, 4},
        {"\\docs\\a.txt", &ten, 8, 100},
        {"\\docs\\a.txt", &ten, 10, 5},
        {"\\docs\\a.txt", &ten, 1'000'000, 5},
        {"\\docs\\empty.txt", nullptr, 0, 16},
        {"\\docs\\big.bin", &big, 0, 4096},
        {"\\docs\\big.bin", &big, 65'530, 20},
        {"\\docs\\big.bin", &big, 50'000, 70'000},
        {"\\docs\\big.bin", &big, 99'990, 100},
        {"\\docs\\big.bin", &big, 100'000, 10},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        auto d = drive(road.configuration);
        ASSERT_TRUE(d);
        for (const auto& r : reads) {
            SCOPED_TRACE(std::string(r.file) + " at " + std::to_string(r.offset));
            // Each row opens the file anew, so nothing kept in an earlier row's open entry can
            // serve it; what the drive's caches hold does carry over.
            auto file = d->open(r.file);
            ASSERT_TRUE(file);
            // Twice: the second read may be served from what the first left.
            for (int pass = 0; pass < 2; ++pass) {
                auto bytes = d->read(file, r.offset, r.length);
                ASSERT_TRUE(bytes) << std::hex << bytes.error();
                // The offset is compared first because substr throws when it starts beyond the
                // end, as 1'000'000 would in ten bytes. The length needs no such care, since
                // substr cuts it to what is left.
                const std::string expected =
                    !r.content || r.offset >= r.content->size() ? "" : r.content->substr(r.offset, r.length);
                EXPECT_EQ(*bytes, expected);
            }
            d->driver->release(file, r.file);
        }
    }
}

TEST_F(DriveReads, SmallFileIsReadFromTheHostOnceForEveryReader) {
    auto d = drive({.small_file_cache = true});
    ASSERT_TRUE(d);
    auto first = d->open("\\docs\\a.txt");
    auto second = d->open("\\docs\\a.txt");
    // Counted after both opens, so that requests made by opening are not taken for the fill.
    const auto before = counts().request("file", "read-file");
    EXPECT_EQ(d->read(first, 2, 3), "234");
    const auto filled = counts().request("file", "read-file");
    EXPECT_GT(filled, before);
    // Bytes 7 to 9 were not in the first read's range of 2 to 4, and this is another open of the
    // file. Serving them without a request shows that the first read brought in the whole file and
    // that the copy is shared between opens.
    EXPECT_EQ(d->read(second, 7, 10), "789");
    EXPECT_EQ(d->read(first, 0, 2), "01");
    EXPECT_EQ(counts().request("file", "read-file"), filled);
    d->driver->release(first, "\\docs\\a.txt");
    d->driver->release(second, "\\docs\\a.txt");
}

TEST_F(DriveReads, ReadsServedFromTheOpenEntry) {
    auto d = drive({});
    ASSERT_TRUE(d);
    // A directory is refused before any host work.
    auto folder = d->driver->open("\\docs", volume::kFileDirectoryFile, kReadOnlyData);
    ASSERT_TRUE(folder);
    const auto before = host_requests();
    EXPECT_EQ(d->read(folder->context, 0, 10), std::unexpected(volume::STATUS_FILE_IS_A_DIRECTORY));
    EXPECT_EQ(host_requests(), before);
    d->driver->release(folder->context, "\\docs");

    // A member's text is read at open; reads come from it, to its end.
    auto member = d->open("\\src\\ORDERS.rpgle", kReadOnlyData, 12);
    ASSERT_TRUE(member);
    const auto text = d->state(member).buffered_content;
    ASSERT_TRUE(text);
    // The expected text is taken from the entry itself, so the test does not depend on what the
    // member holds on the simulated host.
    const std::string whole(text->begin(), text->end());
    const auto opened = host_requests();
    EXPECT_EQ(d->read(member, 0, 4096), whole);
    EXPECT_EQ(d->read(member, 2, 3), whole.substr(2, 3));
    EXPECT_EQ(d->read(member, whole.size(), 10), "");
    EXPECT_EQ(d->read(member, whole.size() + 100, 10), "");
    EXPECT_EQ(host_requests(), opened);

    // Unwritten changes are served as they are, even when the host moved on.
    {
        // The inner block limits how long the lock is held: it is released before the read that
        // follows. Moving modified_seconds makes the metadata disagree with the version the text
        // was read at, and the dirty mark must still win, so that "new" is served.
        auto* open = dynamic_cast<filesystem::MountFileContext*>(member.get());
        auto locked = open->state()->lock();
        ASSERT_TRUE(locked);
        (*locked)->dirty = true;
        (*locked)->buffered_content = filesystem::cache::share_bytes({'n', 'e', 'w'});
        (*locked)->metadata.modified_seconds += 5;
    }
    EXPECT_EQ(d->read(member, 0, 10), "new");
    EXPECT_EQ(host_requests(), opened);
    d->driver->release(member, "\\src\\ORDERS.rpgle");
}

TEST_F(DriveReads, MemberChangedBehindTheClientIsReadAgainOnceForAllItsReaders) {
    auto d = drive({.content_cache = true});
    ASSERT_TRUE(d);
    filesystem::monitor::start_source_change_monitor(*d->context);
    std::vector<volume::FileContextRef> readers;
    readers.push_back(d->open("\\src\\HELLO.rpgle", kReadOnlyData, 40));
    auto original = d->read(readers[0], 0, 4096);
    ASSERT_TRUE(original);
    // The read recorded the version process 40 has seen.
    const auto first_version = d->state(readers[0]).content_stamp;
    // Looks the baseline up afresh at each call, so the same lambda can show later that the value
    // did not move. A failed lookup is recorded and gives no baseline.
    auto baseline = [&] {
        auto held = filesystem::source_baseline_for_process(d->context->source_baselines(), 40, kHello);
        EXPECT_TRUE(held);
        return held ? *held : std::nullopt;
    };
    EXPECT_EQ(baseline(), first_version);

    // Changed on the host: the monitor brings the open entry's version up to
    // date, the held text is no longer served.
    edit_member("HELLO", "changed once");
    monitor_pass(*d->context);
    // Taken after the monitor's pass, so the poll's own requests stay out of the count.
    auto before = host_requests();
    auto once = d->read(readers[0], 0, 4096);
    ASSERT_TRUE(once);
    EXPECT_NE(*once, *original);
    EXPECT_NE(once->find("changed once"), std::string::npos) << *once;
    // The price in requests of reading the changed member once. It is the yardstick for the four
    // simultaneous reads further down.
    const auto one_read = host_requests() - before;
    EXPECT_GT(one_read, 0);
    // A later read by the same process keeps its first baseline.
    EXPECT_NE(d->state(readers[0]).content_stamp, first_version);
    EXPECT_EQ(baseline(), first_version);

    // Three more readers, opened on the cached version.
    for (std::uint32_t process = 41; process < 44; ++process)
        readers.push_back(d->open("\\lib\\QRPGLESRC\\HELLO.rpgle", kReadOnlyData, process));
    for (const auto& reader : readers) ASSERT_TRUE(reader);

    // Changed again; all four read at once while the main pair is busy, so
    // that the first one's host read is still under way when the others come.
    edit_member("HELLO", "changed twice");
    // The pass must finish before the main pair is taken below, because a poll is skipped while
    // the pair is busy.
    monitor_pass(*d->context);
    before = host_requests();
    std::vector<volume::testing::VolumeDriver::ReadCall> calls;
    {
        base::log::Capture log;
        // While this hold lasts, the first read cannot finish its host work. With four readers,
        // one starts the host read and three must log that they joined it. The hold ends with the
        // block, and the outcomes are awaited only after that; waiting inside would keep the pair
        // from the read being waited for.
        auto busy = filesystem::try_hold_main_pair(*d->context);
        ASSERT_TRUE(busy);
        for (const auto& reader : readers) calls.push_back(d->driver->read(reader, 0, 4096));
        ASSERT_TRUE(eventually([&] { return occurrences(log.text(), "in_flight_join") >= readers.size() - 1; }));
    }
    for (const auto& call : calls) {
        auto outcome = d->driver->wait(call);
        ASSERT_TRUE(outcome);
        auto bytes = ReadDrive::settle(call, *outcome);
        ASSERT_TRUE(bytes);
        EXPECT_NE(bytes->find("changed twice"), std::string::npos) << *bytes;
    }
    // Four separate reads would cost four times one_read. The second edit and its poll came before
    // the count was taken, so what is left is the shared read alone.
    EXPECT_EQ(host_requests() - before, one_read);
    for (const auto& reader : readers) d->driver->release(reader, "\\src\\HELLO.rpgle");
}

// The fault refuses a single read-file request. On the main pair the fill uses it up, and the
// range read that follows succeeds, giving "456" for three bytes at offset 4. On the content
// session the refusal becomes the read's own status and no range read is logged.
TEST_F(DriveReads, FailedCacheFillFallsBackToTheRangeReadOnlyOnTheMainPair) {
    const struct {
        const char* name;
        filesystem::FileSystemConfiguration configuration;
        bool read;
    } roads[] = {
        {"main pair", {.small_file_cache = true}, true},
        {"content session", {.small_file_cache = true, .dedicated_content_session = true}, false},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        auto d = drive(road.configuration);
        ASSERT_TRUE(d);
        auto file = d->open("\\docs\\a.txt");
        ASSERT_TRUE(file);
        // The host refuses the next read once: the fill's.
        ASSERT_TRUE(sim_->set_fault(
            {.name = "return-code", .server = "file", .request = "read-file", .once = true, .value = 13}));
        base::log::Capture log;
        auto bytes = d->read(file, 4, 3);
        EXPECT_EQ(bytes.has_value(), road.read);
        EXPECT_EQ(occurrences(log.text(), "shared content cache fill failed; using range read"), road.read ? 1u : 0u);
        if (bytes) {
            EXPECT_EQ(*bytes, "456");
        }
        // A request refused by the host is an answer, so the connection must not be counted as
        // lost.
        EXPECT_FALSE(d->context->connection_lost());
        // Nothing was kept: the next read fills the cache.
        EXPECT_EQ(d->read(file, 0, 3), "012");
        ASSERT_TRUE(sim_->clear_faults());
        d->driver->release(file, "\\docs\\a.txt");
    }
}

TEST_F(DriveReads, ReadsPastTheAdmissionBoundFailAtOnce) {
    auto d = drive({.dedicated_content_session = true});
    ASSERT_TRUE(d);
    auto file = d->open("\\docs\\a.txt");
    auto member = d->open("\\src\\HELLO.rpgle");
    // Declared after the drive, so the permits are destroyed, and thereby given back, before the
    // context that owns the semaphore.
    std::vector<base::async::SemaphorePermit> taken;
    auto& admission = d->context->content_session()->read_admission();
    while (auto permit = admission.try_acquire()) taken.push_back(std::move(*permit));
    ASSERT_EQ(taken.size(), filesystem::content_session::kAdmissionPermits);
    {
        base::log::Capture log;
        EXPECT_EQ(d->read(file, 0, 4), std::unexpected(volume::STATUS_INSUFFICIENT_RESOURCES));
        // The refused read must not even log its start: admission is decided before that point.
        EXPECT_EQ(log.text().find("Windows read started"), std::string::npos);
        // Members are admitted by the source session, which this mount lacks.
        auto text = d->read(member, 0, 4);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->size(), 4u);
    }
    // Gives back one permit, which is enough for the single read that follows.
    taken.pop_back();
    EXPECT_EQ(d->read(file, 0, 4), "0123");
    d->driver->release(file, "\\docs\\a.txt");
    d->driver->release(member, "\\src\\HELLO.rpgle");
}

TEST_F(DriveReads, PersistentHandleIsOpenedOnceReusedAndClosedOnce) {
    const struct {
        const char* name;
        filesystem::FileSystemConfiguration configuration;
        HandleLocation location;
    } roads[] = {
        {"main file session", {.persistent_handles = true}, HandleLocation::MainFile},
        {"content session",
         {.persistent_handles = true, .dedicated_content_session = true},
         HandleLocation::ContentSession},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        auto d = drive(road.configuration);
        ASSERT_TRUE(d);
        // Counted before the open, because the handle is expected to be opened along with the file
        // and not at the first read.
        auto opens = counts().request("file", "open-file");
        auto closes = counts().request("file", "close-file");
        // Only the main file session's handles are logged.
        const std::size_t logged = road.location == HandleLocation::MainFile ? 1 : 0;
        base::log::Capture log;
        auto file = d->open("\\docs\\big.bin");
        ASSERT_TRUE(file);
        EXPECT_EQ(counts().request("file", "open-file"), opens + 1);
        EXPECT_EQ(d->state(file).persistent_handle.location, road.location);
        // The last offset is the file's final byte, so three bytes asked for there give one, "D".
        for (std::uint64_t offset : {0ull, 40'000ull, 99'999ull})
            EXPECT_EQ(d->read(file, offset, 3), read_pattern(100'000).substr(offset, 3));
        // Past the end: nothing asked.
        const auto reads = counts().request("file", "read-file");
        EXPECT_EQ(d->read(file, 100'000, 3), "");
        EXPECT_EQ(counts().request("file", "read-file"), reads);
        EXPECT_EQ(counts().request("file", "open-file"), opens + 1);
        EXPECT_EQ(counts().request("file", "close-file"), closes);

        auto* open = dynamic_cast<filesystem::MountFileContext*>(file.get());
        // The second round finds the handle already reset to its empty value. It must still report
        // success and send nothing, which is why the close count rises by one and not two.
        for (int time = 0; time < 2; ++time) {
            auto locked = open->state()->lock();
            ASSERT_TRUE(locked);
            EXPECT_TRUE(filesystem::ifs::read::close_persistent_handle(*d->context, **locked));
            EXPECT_EQ((*locked)->persistent_handle, filesystem::PersistentHandle{});
        }
        EXPECT_EQ(counts().request("file", "close-file"), closes + 1);
        EXPECT_EQ(occurrences(log.text(), "opened persistent ZID i read handle"), logged);
        EXPECT_EQ(occurrences(log.text(), "closed persistent ZID i read handle"), logged);
        d->driver->release(file, "\\docs\\big.bin");
    }
}

TEST_F(DriveReads, OnlyReadOnlyOpensOfOrdinaryFilesGetAPersistentHandle) {
    constexpr std::uint32_t kWriteAttributes = 0x100;
    constexpr std::uint32_t kReadAttributes = volume::kFileReadAttributes;
    // The handle depends on the whole access mask, not just on whether data may be read: adding
    // write data or write attributes to read access rules it out, and so does asking for
    // attributes alone.
    const struct {
        const char* name;
        bool option;
        const char* file;
        std::uint32_t options;
        std::uint32_t access;
        bool handle;
    } cases[] = {
        {"read data", true, "\\docs\\a.txt", 0, kReadOnlyData, true},
        {"read and write data", true, "\\docs\\a.txt", 0, kReadOnlyData | volume::kFileWriteData, false},
        {"read data and write attributes", true, "\\docs\\a.txt", 0, kReadOnlyData | kWriteAttributes, false},
        {"attributes only", true, "\\docs\\a.txt", 0, kReadAttributes, false},
        {"directory", true, "\\docs", volume::kFileDirectoryFile, kReadOnlyData, false},
        {"source member", true, "\\src\\HELLO.rpgle", 0, kReadOnlyData, false},
        {"option off", false, "\\docs\\a.txt", 0, kReadOnlyData, false},
    };
    auto with = drive({.persistent_handles = true});
    auto without = drive({});
    ASSERT_TRUE(with && without);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadDrive& d = c.option ? *with : *without;
        auto opened = d.driver->open(c.file, c.options, c.access);
        ASSERT_TRUE(opened) << std::hex << opened.error();
        EXPECT_EQ(d.state(opened->context).persistent_handle.location != HandleLocation::None, c.handle);
        d.driver->release(opened->context, c.file);
    }

    // A file the content cache holds for its version needs no handle.
    auto cached = drive({.persistent_handles = true, .content_cache = true});
    ASSERT_TRUE(cached);
    auto first = cached->open("\\docs\\a.txt");
    EXPECT_EQ(cached->state(first).persistent_handle.location, HandleLocation::MainFile);
    // Opening the file did not fill the cache; this read does. The second open then finds the
    // contents held for the file's version and takes no handle, while the first open keeps the one
    // it has.
    EXPECT_EQ(cached->read(first, 0, 10), "0123456789");
    auto second = cached->open("\\docs\\a.txt");
    EXPECT_EQ(cached->state(second).persistent_handle.location, HandleLocation::None);
    EXPECT_EQ(cached->read(second, 5, 10), "56789");
    cached->driver->release(first, "\\docs\\a.txt");
    cached->driver->release(second, "\\docs\\a.txt");
}

TEST_F(DriveReads, DelayedHostReadIsBoundedByTheSessionBudget) {
    auto d = drive({.dedicated_content_session = true});
    ASSERT_TRUE(d);
    // Room for more than one message, so that a second stop reason would be queued and seen by the
    // last try_recv instead of being lost for want of space.
    auto [sender, stops] = base::async::channel<filesystem::StopReason>(4);
    filesystem::set_connection_notifier(*d->context, std::move(sender));
    auto file = d->open("\\docs\\a.txt");
    ASSERT_TRUE(file);
    // The session may have sleepers already, so the read's budget is recognised as one more than
    // this count. The clock may be advanced only once that sleeper exists; a budget set after the
    // jump would not run out.
    const auto asleep = clock_.sleepers();
    // The host holds every read reply back far longer than any test runs.
    ASSERT_TRUE(sim_->set_fault({.name = "delay", .server = "file", .request = "read-file", .value = 600'000}));
    auto call = d->driver->read(file, 0, 10);
    // The request is on the wire, its budget a sleeper of the clock.
    ASSERT_TRUE(sleepers_reach(asleep + 1));
    clock_.advance(filesystem::content_session::kRequestTimeout);
    auto outcome = d->driver->wait(call);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::unexpected(volume::STATUS_UNEXPECTED_NETWORK_ERROR));
    // Running out of budget ends more than the one read: the connection is reported lost, and
    // exactly once.
    EXPECT_EQ(stops.try_recv(), filesystem::StopReason::ConnectionLost);
    EXPECT_EQ(stops.try_recv(), std::nullopt);
    ASSERT_TRUE(sim_->clear_faults());
    d->driver->release(file, "\\docs\\a.txt");
}

TEST_F(DriveReads, ReadUnderWayWhenTheMountEndsIsAnsweredCancelled) {
    auto d = drive({});
    ASSERT_TRUE(d);
    auto file = d->open("\\docs\\big.bin");
    ASSERT_TRUE(file);
    const auto asleep = clock_.sleepers();
    ASSERT_TRUE(sim_->set_fault({.name = "delay", .server = "file", .request = "read-file", .value = 600'000}));
    auto call = d->driver->read(file, 0, 10);
    // The range read holds the main pair, its bound a sleeper of the clock.
    ASSERT_TRUE(sleepers_reach(asleep + 1));
    // The mount ends: the drive lets go of the context, whose teardown ends
    // the read while the pair it holds still exists.
    d->volume.reset();
    d->context.reset();
    // The driver outlives the volume here so that the call can still be waited on. The outcome is
    // asserted before its status is compared, because the read must really be answered as
    // cancelled, not left without an answer.
    auto outcome = d->driver->wait(call);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::unexpected(volume::STATUS_CANCELLED));
    ASSERT_TRUE(sim_->clear_faults());
}

}  // namespace
}  // namespace drive_test
