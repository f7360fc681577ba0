/*
 * Checks that a request to a volume is answered exactly once, that VolumeDriver notices when it is
 * not, and how names and status codes are treated. The PendingReply tests put a counting target
 * behind a reply and look at what reaches it. The driver tests send requests through VolumeDriver
 * to ToyVolume, whose answers come back into the driver's pending call, and then compare the
 * outcome and the recorded faults. Requests are numbered from 1 in each driver, so a case builds a
 * driver of its own and can expect "read #1" in a fault.
 */
#include "platform/src/volume/file_system.hpp"
#include "platform/src/volume/names.hpp"
#include "platform/tests/support/volume_driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace platform::volume;
using platform::volume::testing::VolumeDriver;

// The receiving end of a reply: the answer that gets through arrives in complete, a surplus one in
// completed_again.
struct CountingTarget final : ReplyTarget<int> {
    void complete(Outcome<int> outcome) override {
        ++completions;
        first = outcome;
    }
    void completed_again(const Outcome<int>&) override { ++again; }
    // Atomic because the concurrent test answers from eight threads at once.
    std::atomic<int> completions{0};
    std::atomic<int> again{0};
    // An error holding STATUS_SUCCESS is an outcome no case expects, so a target that was never
    // completed cannot match by accident.
    Outcome<int> first = std::unexpected(STATUS_SUCCESS);
};

TEST(PendingReply, AnswersTheKernelExactlyOnce) {
    const struct {
        const char* name;
        // Takes the reply by reference, so the reply outlives the call and its destructor still
        // runs afterwards, in the test's inner block.
        void (*use)(PendingReply<int>&);
        int completions;
        int again;
        Outcome<int> first;
    } cases[] = {
        {"answered", [](PendingReply<int>& r) { r.send(7); }, 1, 0, 7},
        {"dropped unanswered is cancelled", [](PendingReply<int>&) {}, 1, 0, std::unexpected(STATUS_CANCELLED)},
        {"second answer does not reach the kernel",
         [](PendingReply<int>& r) {
             // The first answer stands: the target sees one completion with the value 1, and the
             // later failure only raises `again`.
             r.send(1);
             r.fail(STATUS_ACCESS_DENIED);
         },
         1, 1, 1},
        {"failure then drop", [](PendingReply<int>& r) { r.fail(STATUS_DISK_FULL); }, 1, 0,
         std::unexpected(STATUS_DISK_FULL)},
        {"moved reply answers once from its new owner",
         [](PendingReply<int>& r) {
             // The new owner is still alive when the old reply is used, and `again` stays 0: a
             // moved-from reply has no target left, unlike one that has already answered.
             PendingReply<int> moved(std::move(r));
             moved.send(3);
             r.send(4);  // moved-from: answers nothing
         },
         1, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = std::make_shared<CountingTarget>();
        {
            // The block ends the reply before the counts are read, because a reply dropped without
            // an answer sends STATUS_CANCELLED from its destructor.
            PendingReply<int> reply(target);
            c.use(reply);
        }
        EXPECT_EQ(target->completions, c.completions);
        EXPECT_EQ(target->again, c.again);
        EXPECT_EQ(target->first, c.first);
    }
}

TEST(PendingReply, ConcurrentAnswersDeliverOne) {
    auto target = std::make_shared<CountingTarget>();
    {
        // Declared before the threads, so it is destroyed after them: the vector's jthreads join
        // first, and no thread uses a dead reply.
        PendingReply<int> reply(target);
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([&reply, i] { reply.send(i); });
    }
    EXPECT_EQ(target->completions, 1);
    // Whichever thread wins, the other seven of the eight sends must be reported as surplus.
    EXPECT_EQ(target->again, 7);
}

// A one-file volume whose reads can be made to misbehave.
class ToyVolume final : public FileSystem {
public:
    // Never and Dropped differ in who keeps the reply. Never stores it, so no answer comes while
    // the volume lives; Dropped lets it go out of scope, which answers STATUS_CANCELLED.
    enum class ReadStyle { Inline, OtherThread, Twice, Never, Dropped };
    ReadStyle style = ReadStyle::Inline;

    struct Handle final : FileContext {};

    Outcome<VolumeInfo> get_volume_info() override { return VolumeInfo{}; }
    Outcome<EntrySecurity> get_security_by_name(std::string_view) override {
        return std::unexpected(STATUS_NOT_SUPPORTED);
    }
    Outcome<SecurityDescriptor> get_security(const FileContextRef&) override {
        return std::unexpected(STATUS_NOT_SUPPORTED);
    }
    Outcome<Opened> open(const OpenRequest& request) override {
        // Names are full paths from the root. Just the file and the root itself open, and the
        // create options are not looked at.
        if (request.file_name != "\\a.txt" && request.file_name != "\\") {
            return std::unexpected(STATUS_OBJECT_NAME_NOT_FOUND);
        }
        return Opened{std::make_shared<Handle>(), FileInfo{}, request.file_name};
    }
    Outcome<Opened> create(const CreateRequest&) override { return std::unexpected(STATUS_MEDIA_WRITE_PROTECTED); }
    Outcome<FileInfo> overwrite(const FileContextRef&, const OverwriteRequest&) override {
        return std::unexpected(STATUS_MEDIA_WRITE_PROTECTED);
    }
    Outcome<void> cleanup(const FileContextRef&, std::string_view, CleanupFlags) override { return {}; }
    // Counted so that the tests can tell that a release closed the entry exactly once.
    void close(FileContextRef) override { ++closed; }

    void read(FileContextRef, ReadRequest request, PendingReply<std::uint32_t> reply) override {
        // Copies the request because a worker may run this after read has returned. The copy still
        // refers to the caller's buffer, which the driver's pending call keeps alive.
        auto answer = [request](PendingReply<std::uint32_t>& r) {
            const std::string_view content = "hello";
            // A read at or past the end transfers 0 bytes; leaving here also keeps the subtraction
            // below from wrapping around.
            if (request.offset >= content.size()) return r.send(0);
            // Reading 16 bytes at offset 2 gives min(16, 5 - 2) = 3, the bytes "llo".
            const auto n = std::min<std::size_t>(request.buffer.size(), content.size() - request.offset);
            std::copy_n(content.data() + request.offset, n, request.buffer.begin());
            r.send(static_cast<std::uint32_t>(n));
        };
        switch (style) {
            case ReadStyle::Inline:
                return answer(reply);
            case ReadStyle::OtherThread:
                // The reply moves into the thread, so leaving read does not cancel it. The lambda
                // is mutable because answering needs a non-const reply.
                workers_.emplace_back([answer, r = std::move(reply)]() mutable { answer(r); });
                return;
            case ReadStyle::Twice:
                answer(reply);
                return answer(reply);
            case ReadStyle::Never:
                // Keeps the reply alive without an answer; it is cancelled only when the volume is
                // destroyed, after the test has compared its faults.
                held_.push_back(std::move(reply));
                return;
            case ReadStyle::Dropped:
                return;
        }
    }
    void write(FileContextRef, WriteRequest, PendingReply<WriteReply> reply) override {
        // A refused write must still be answered through its reply, as there is no return value to
        // carry the error.
        reply.fail(STATUS_MEDIA_WRITE_PROTECTED);
    }
    Outcome<std::optional<FileInfo>> flush(const FileContextRef&) override { return std::nullopt; }
    Outcome<FileInfo> get_file_info(const FileContextRef&) override { return FileInfo{}; }
    Outcome<FileInfo> set_basic_info(const FileContextRef&, const BasicInfo&) override {
        return std::unexpected(STATUS_MEDIA_WRITE_PROTECTED);
    }
    Outcome<FileInfo> set_file_size(const FileContextRef&, std::uint64_t, bool) override {
        return std::unexpected(STATUS_MEDIA_WRITE_PROTECTED);
    }
    Outcome<void> rename(const FileContextRef&, std::string_view, std::string_view, bool) override {
        return std::unexpected(STATUS_MEDIA_WRITE_PROTECTED);
    }
    Outcome<void> set_delete(const FileContextRef&, std::string_view, bool) override {
        return std::unexpected(STATUS_MEDIA_WRITE_PROTECTED);
    }
    void read_directory(FileContextRef, ReadDirectoryRequest request, DirectoryBuffer& buffer,
                        PendingReply<std::uint32_t> reply) override {
        // The names are in ascending order, which lets the marker work by plain comparison: after
        // "b.txt" the first two are skipped and "c.txt" is left. An empty marker skips nothing.
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            if (name <= request.marker) continue;
            // A full buffer ends the read without marking the end, which tells the caller to ask
            // again from the last name it got.
            if (!buffer.add(DirInfo{name, FileInfo{}})) return reply.send(buffer.bytes_transferred());
        }
        // Reached only when the remaining names fitted, so the end is marked even if there were
        // none to add.
        buffer.add_end();
        reply.send(buffer.bytes_transferred());
    }
    Outcome<DirInfo> get_dir_info_by_name(const FileContextRef&, std::string_view) override {
        return std::unexpected(STATUS_OBJECT_NAME_NOT_FOUND);
    }
    void deliver_notifications(NotificationSink&) override {}
    void dispatcher_stopped(bool) override {}

    int closed = 0;

    // Joins the worker threads while the volume's other members still exist.
    ~ToyVolume() override { workers_.clear(); }

private:
    std::vector<PendingReply<std::uint32_t>> held_;
    std::vector<std::jthread> workers_;
};

TEST(VolumeDriver, CatchesRepliesAnsweredTwiceOrNever) {
    using Style = ToyVolume::ReadStyle;
    const struct {
        const char* name;
        Style style;
        // Empty means that wait gave up, which is different from an outcome that holds an error.
        std::optional<Outcome<std::uint32_t>> outcome;
        std::vector<std::string> faults;
    } cases[] = {
        {"inline answer", Style::Inline, Outcome<std::uint32_t>(3), {}},
        {"answer from another thread", Style::OtherThread, Outcome<std::uint32_t>(3), {}},
        {"answered twice", Style::Twice, Outcome<std::uint32_t>(3), {"read #1 answered twice"}},
        {"dropped is cancelled", Style::Dropped, Outcome<std::uint32_t>(std::unexpected(STATUS_CANCELLED)), {}},
        {"never answered", Style::Never, std::nullopt, {"read #1 never answered"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the driver, which keeps a reference to it and so has to be destroyed
        // first.
        ToyVolume volume;
        volume.style = c.style;
        // Waits are bounded only against hangs; the unanswered case needs none.
        VolumeDriver driver(volume, c.style == Style::Never ? std::chrono::milliseconds(0) : std::chrono::seconds(30));
        auto opened = driver.open("\\a.txt", 0, kFileReadData);
        ASSERT_TRUE(opened.has_value());
        // Asks for more than the file holds: from offset 2 only 3 of the 16 bytes can be filled.
        auto call = driver.read(opened->context, 2, 16);
        // With a limit of zero, wait still looks once for an answer, then records the fault and
        // returns empty at once.
        EXPECT_EQ(driver.wait(call), c.outcome);
        // The buffer may be filled on another thread, so it is read only after wait has seen the
        // outcome.
        if (c.outcome && c.outcome->has_value()) {
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(call->buffer.data()), 3), "llo");
        }
        driver.expect_all_answered();
        EXPECT_EQ(driver.faults(), c.faults);
        driver.release(opened->context, "\\a.txt");
        EXPECT_EQ(volume.closed, 1);
    }
}

TEST(VolumeDriver, ReleaseWaitsForTheEntrysRequestsBeforeClosing) {
    using Style = ToyVolume::ReadStyle;
    const struct {
        const char* name;
        Style style;
        std::vector<std::string> faults;
    } cases[] = {
        {"answered meanwhile", Style::OtherThread, {}},
        {"never answered", Style::Never, {"read #1 never answered"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToyVolume volume;
        volume.style = c.style;
        VolumeDriver driver(volume, c.style == Style::Never ? std::chrono::milliseconds(0) : std::chrono::seconds(30));
        auto opened = driver.open("\\a.txt", 0, kFileReadData);
        ASSERT_TRUE(opened.has_value());
        // No wait here on purpose: the release that follows has to do the waiting.
        auto call = driver.read(opened->context, 0, 5);
        driver.release(opened->context, "\\a.txt");
        EXPECT_EQ(volume.closed, 1);
        // An answer from another thread must be in by the time release returns. A request that
        // gets none does not hold up the close for good: release records the fault once its limit
        // is spent and goes on.
        EXPECT_EQ(call->has_outcome(), c.style != Style::Never);
        driver.expect_all_answered();  // reports nothing twice
        EXPECT_EQ(driver.faults(), c.faults);
    }
}

TEST(VolumeDriver, DirectoryReadsFillTheBufferAfterTheMarker) {
    ToyVolume volume;
    VolumeDriver driver(volume);
    auto root = driver.open("\\", kFileDirectoryFile, kFileReadData);
    ASSERT_TRUE(root.has_value());

    // Room for two of the three names: the third is refused, so the read answers 2 and the end
    // stays unmarked.
    auto first = driver.read_directory(root->context, "", 2);
    EXPECT_EQ(driver.wait(first), Outcome<std::uint32_t>(2));
    ASSERT_EQ(first->entries.size(), 2u);
    EXPECT_FALSE(first->ended);

    // Goes on after "b.txt". One name is left for two places, so the end is marked in the same
    // read.
    auto rest = driver.read_directory(root->context, first->entries.back().name, 2);
    EXPECT_EQ(driver.wait(rest), Outcome<std::uint32_t>(1));
    ASSERT_EQ(rest->entries.size(), 1u);
    EXPECT_EQ(rest->entries[0].name, "c.txt");
    EXPECT_TRUE(rest->ended);
    EXPECT_TRUE(driver.faults().empty());
}

// The count is in UTF-16 units, not bytes: é and … take five bytes but one unit each, while a
// single character of four bytes takes two.
TEST(VolumeNames, Utf16UnitsCountSurrogatePairsTwice) {
    EXPECT_EQ(utf16_units(""), 0u);
    EXPECT_EQ(utf16_units("abc"), 3u);
    EXPECT_EQ(utf16_units("\xC3\xA9\xE2\x80\xA6"), 2u);  // é …
    EXPECT_EQ(utf16_units("\xF0\x9F\x98\x80"), 2u);      // one character above U+FFFF
    EXPECT_EQ(utf16_units("a\xFF"), 2u);                 // a stray byte counts as U+FFFD
}

TEST(VolumeNames, ChildDrivePathsRefuseWhatNoDrivePathHolds) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    std::string longest;
    // 127 surrogate pairs make 254 units and the "x" one more, yet the name is 509 bytes long, so
    // a limit counted in bytes would refuse it. One more letter makes 256 units, which is too
    // many.
    for (int i = 0; i < 127; ++i) longest += emoji;
    longest += "x";  // 255 units
    // The root already ends in a backslash and gets no second one. The bytes C0 AF are an overlong
    // spelling of "/", refused as invalid UTF-8. The NUL case gives its length, because the
    // literal would otherwise stop at "a", a valid name.
    const struct {
        const char* name;
        std::string parent;
        std::string child;
        Outcome<std::string> expected;
    } cases[] = {
        {"in the root", "\\", "a.txt", "\\a.txt"},
        {"in a folder", "\\src", "a.txt", "\\src\\a.txt"},
        {"unicode", "\\src", "caf\xC3\xA9", "\\src\\caf\xC3\xA9"},
        {"255 units", "\\", longest, "\\" + longest},
        {"256 units", "\\", longest + "y", std::unexpected(STATUS_OBJECT_NAME_INVALID)},
        {"invalid UTF-8", "\\", "a\xC3", std::unexpected(STATUS_OBJECT_NAME_INVALID)},
        {"overlong encoding", "\\", "\xC0\xAF", std::unexpected(STATUS_OBJECT_NAME_INVALID)},
        {"backslash", "\\", "a\\b", std::unexpected(STATUS_OBJECT_NAME_INVALID)},
        {"slash", "\\", "a/b", std::unexpected(STATUS_OBJECT_NAME_INVALID)},
        {"NUL", "\\", std::string("a\0b", 3), std::unexpected(STATUS_OBJECT_NAME_INVALID)},
        {"empty", "\\", "", std::unexpected(STATUS_OBJECT_NAME_INVALID)},
        {"dot", "\\", ".", std::unexpected(STATUS_OBJECT_NAME_INVALID)},
        {"dot dot", "\\", "..", std::unexpected(STATUS_OBJECT_NAME_INVALID)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(child_drive_path(c.parent, c.child), c.expected);
    }
}

TEST(VolumeStatus, NamesKnownCodes) {
    EXPECT_EQ(status_name(STATUS_CANCELLED), "STATUS_CANCELLED");
    // A code without a known name gives an empty text, not an error.
    EXPECT_EQ(status_name(0xC0FFEE00), "");
    // Success goes by the sign of the status: STATUS_PENDING is a positive code and passes, while
    // STATUS_BUFFER_OVERFLOW is a warning with the high bit set and does not.
    EXPECT_TRUE(is_success(STATUS_PENDING));
    EXPECT_FALSE(is_success(STATUS_BUFFER_OVERFLOW));
}

}  // namespace
