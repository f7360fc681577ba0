// The destination refresh and the delivery of pending notifications.

#include "mount/src/filesystem/notifications/pending.hpp"

#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace voduzo::filesystem::notifications {
namespace {

using namespace std::chrono_literals;

// The filter that a destination refresh must put on its entries, together with action 3. The
// delivery tests use it as an ordinary value.
constexpr std::uint32_t kFilter = 0x1C;

// Records what a refresh clears; `fail_at` makes that step unavailable.
struct RecordingCaches final : RefreshCaches {
    // One entry per call, in call order, as step and path: "content:/home".
    std::vector<std::string> steps;
    // Compared with the whole recorded entry, such as "source:/a", so it picks one step for one
    // path.
    std::string fail_at;
    bool step(std::string what, std::string_view remote) {
        // Recorded before the comparison, so a failing step shows up in `steps` too.
        steps.push_back(what + ":" + std::string(remote));
        return steps.back() != fail_at;
    }
    bool forget_content_under(std::string_view remote) override { return step("content", remote); }
    bool forget_source_under(std::string_view remote) override { return step("source", remote); }
    bool forget_metadata(std::string_view remote) override { return step("metadata", remote); }
    // Returns nothing, so this step cannot stop a refresh.
    void forget_properties(std::string_view remote) override { step("properties", remote); }
};

// Each refresh gets a queue of its own; the caches are shared with the test, which reads their
// steps afterwards.
DestinationRefresh refresh_of(std::vector<std::string> mount_paths, std::shared_ptr<RecordingCaches> caches) {
    return {std::move(mount_paths), std::move(caches), std::make_shared<PendingNotificationQueue>()};
}

// The parent is what comes before the last backslash. For a name directly below the root, or one
// with no backslash at all, it is the root itself.
TEST(DestinationRefreshTest, QueuesTheDestinationAndItsParentOnce) {
    struct Case {
        std::string destination;
        std::string parent;
    };
    for (const auto& c : {Case{"\\docs\\a.txt", "\\docs"}, Case{"\\file.txt", "\\"}, Case{"plain", "\\"}}) {
        SCOPED_TRACE(c.destination);
        auto refresh = refresh_of({"/home"}, std::make_shared<RecordingCaches>());
        ASSERT_TRUE(queue_destination_refresh(refresh, c.destination));
        // The same refresh again must add nothing, as both entries are still waiting in the queue.
        ASSERT_TRUE(queue_destination_refresh(refresh, c.destination));
        const std::vector<PendingNotification> expected = {{c.destination, kFilter, 3}, {c.parent, kFilter, 3}};
        EXPECT_EQ(refresh.queue->snapshot(), expected);
    }
}

TEST(DestinationRefreshTest, ClearsEveryMountPathTrimmedOfTrailingSlashes) {
    auto caches = std::make_shared<RecordingCaches>();
    auto refresh = refresh_of({"/home/user/", "/QSYS.LIB/DEVLIB.LIB", "/"}, caches);
    // The destination names one drive path, yet the caches of all three mount paths are cleared.
    ASSERT_TRUE(queue_destination_refresh(refresh, "\\lib\\x"));
    // Mount paths are handled one after the other, each in the order content, source, metadata,
    // properties. The first three steps get the trimmed path, which turns "/" into an empty
    // string, while properties gets the path as configured, with its slash.
    const std::vector<std::string> expected = {
        "content:/home/user",
        "source:/home/user",
        "metadata:/home/user",
        "properties:/home/user/",
        "content:/QSYS.LIB/DEVLIB.LIB",
        "source:/QSYS.LIB/DEVLIB.LIB",
        "metadata:/QSYS.LIB/DEVLIB.LIB",
        "properties:/QSYS.LIB/DEVLIB.LIB",
        "content:",
        "source:",
        "metadata:",
        "properties:/",
    };
    EXPECT_EQ(caches->steps, expected);
}

TEST(DestinationRefreshTest, UnavailableCacheStopsAtOnceAndQueuesNothing) {
    auto caches = std::make_shared<RecordingCaches>();
    caches->fail_at = "source:/a";
    auto refresh = refresh_of({"/a", "/b"}, caches);
    auto refreshed = queue_destination_refresh(refresh, "\\a\\x");
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), "NTRESULT");
    // The failing step is the last one: metadata and properties of "/a" are not reached, and "/b"
    // is not started.
    EXPECT_EQ(caches->steps, (std::vector<std::string>{"content:/a", "source:/a"}));
    // Entries are queued only after all the clearing has succeeded, so a failed refresh announces
    // nothing.
    EXPECT_TRUE(refresh.queue->snapshot().empty());

    // The caches work here and only the queue is null, which is reported as an error of its own.
    DestinationRefresh without_queue{{"/a"}, std::make_shared<RecordingCaches>(), nullptr};
    auto unavailable = queue_destination_refresh(without_queue, "\\a");
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error(), "Destination refresh queue is unavailable");
}

// A sink that refuses the batch while `refuse_batch` is set and every
// notification whose path is in `refused`.
struct ScriptedSink final : platform::volume::NotificationSink {
    platform::volume::NtStatus begin_batch() override {
        // Counts attempts, so a refused batch is included.
        ++batches;
        return refuse_batch ? platform::volume::STATUS_UNSUCCESSFUL : platform::volume::STATUS_SUCCESS;
    }
    platform::volume::NtStatus notify(const platform::volume::ChangeNotification& notification) override {
        // Recorded before the answer is chosen, so `offered` also lists the refused paths.
        offered.push_back(notification.path);
        return refused.contains(notification.path) ? platform::volume::STATUS_UNSUCCESSFUL
                                                   : platform::volume::STATUS_SUCCESS;
    }
    void end_batch() override { ++ends; }
    bool refuse_batch = false;
    std::set<std::string> refused;
    int batches = 0;
    int ends = 0;
    std::vector<std::string> offered;
};

std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    // Continues behind each match, so overlapping matches are not counted.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

TEST(NotificationDeliveryTest, EveryNotificationIsOfferedOnceAndTheUndeliverableAreDroppedWithOneWarning) {
    // The backslash makes this path one unit longer than kMaxNotificationPathUnits.
    const std::string too_long = "\\" + std::string(kMaxNotificationPathUnits, 'x');
    const struct {
        const char* name;
        std::vector<std::string> queued;
        std::set<std::string> refused;
        // An overlong path never gets here, as it is dropped before the sink sees it. A refused
        // path does appear, because the sink itself turned it down.
        std::vector<std::string> offered;  // to the sink, in order
        std::size_t warnings;
    } cases[] = {
        {"all delivered", {"\\a", "\\b"}, {}, {"\\a", "\\b"}, 0},
        {"a path too long for a notification", {"\\a", too_long, "\\b"}, {}, {"\\a", "\\b"}, 1},
        {"one the kernel refuses", {"\\a", "\\b"}, {"\\a"}, {"\\a", "\\b"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingNotificationQueue queue;
        for (const auto& path : c.queued) queue.push({path, kFilter, 3});
        ScriptedSink sink;
        sink.refused = c.refused;
        // Must exist before the first delivery, since the warnings are counted in its text.
        base::log::Capture capture;
        // The first tick empties the queue. The other two show that a refused or overlong
        // notification is not tried again and that its warning isn't repeated.
        for (int tick = 0; tick < 3; ++tick) deliver_pending(queue, sink);
        EXPECT_EQ(sink.offered, c.offered) << "offered more than once";
        EXPECT_EQ(queue.size(), 0u);
        EXPECT_EQ(occurrences(capture.text(), "dropped filesystem change notification"), c.warnings);
        EXPECT_EQ(sink.batches, 1) << "an empty queue opens no batch";
    }
}

TEST(NotificationDeliveryTest, ARefusedBatchKeepsTheQueueForTheNextTick) {
    PendingNotificationQueue queue;
    queue.push({"\\a", kFilter, 3});
    ScriptedSink sink;
    sink.refuse_batch = true;
    deliver_pending(queue, sink);
    EXPECT_TRUE(sink.offered.empty());
    // end_batch is called even though begin_batch refused, so a sink has to accept an end without
    // a successful begin.
    EXPECT_EQ(sink.ends, 1);
    EXPECT_EQ(queue.size(), 1u);

    sink.refuse_batch = false;
    // The refusal cost nothing: the entry is delivered on this tick and then leaves the queue.
    deliver_pending(queue, sink);
    EXPECT_EQ(sink.offered, std::vector<std::string>{"\\a"});
    EXPECT_EQ(queue.size(), 0u);
}

TEST(NotificationDeliveryTest, QueuingDropsDuplicatesAndKeepsOrder) {
    PendingNotificationQueue queue;
    // Entries are equal only if path, filter and action all match. The second "\\a" with kFilter
    // is dropped here and the repeated "\\b" in the next call, but "\\a" with 1, 1 is new and goes
    // to the end.
    flush_queued(queue, {{"\\a", kFilter, 3}, {"\\b", 1, 1}, {"\\a", kFilter, 3}});
    flush_queued(queue, {{"\\b", 1, 1}, {"\\a", 1, 1}});
    EXPECT_EQ(queue.snapshot(), (std::vector<PendingNotification>{{"\\a", kFilter, 3}, {"\\b", 1, 1}, {"\\a", 1, 1}}));
}

}  // namespace
}  // namespace voduzo::filesystem::notifications
