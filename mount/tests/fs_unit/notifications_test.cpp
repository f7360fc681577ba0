// The destination refresh and the notification retry on a manual clock.

#include "mount/src/filesystem/notifications/pending.hpp"

#include "base/log/log.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>

namespace voduzo::filesystem::notifications {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFilter = 0x1C;

// Records what a refresh clears; `fail_at` makes that step unavailable.
struct RecordingCaches final : RefreshCaches {
    std::vector<std::string> steps;
    std::string fail_at;
    bool step(std::string what, std::string_view remote) {
        steps.push_back(what + ":" + std::string(remote));
        return steps.back() != fail_at;
    }
    bool forget_content_under(std::string_view remote) override { return step("content", remote); }
    bool forget_source_under(std::string_view remote) override { return step("source", remote); }
    bool forget_metadata(std::string_view remote) override { return step("metadata", remote); }
    void forget_properties(std::string_view remote) override { step("properties", remote); }
};

DestinationRefresh refresh_of(std::vector<std::string> mount_paths, std::shared_ptr<RecordingCaches> caches) {
    return {std::move(mount_paths), std::move(caches), std::make_shared<PendingNotificationQueue>()};
}

TEST(DestinationRefreshTest, QueuesTheDestinationAndItsParentOnce) {
    struct Case {
        std::string destination;
        std::string parent;
    };
    for (const auto& c : {Case{"\\docs\\a.txt", "\\docs"}, Case{"\\file.txt", "\\"}, Case{"plain", "\\"}}) {
        SCOPED_TRACE(c.destination);
        auto refresh = refresh_of({"/home"}, std::make_shared<RecordingCaches>());
        ASSERT_TRUE(queue_destination_refresh(refresh, c.destination));
        ASSERT_TRUE(queue_destination_refresh(refresh, c.destination));
        const std::vector<PendingNotification> expected = {{c.destination, kFilter, 3}, {c.parent, kFilter, 3}};
        EXPECT_EQ(refresh.queue->snapshot(), expected);
    }
}

TEST(DestinationRefreshTest, ClearsEveryMountPathTrimmedOfTrailingSlashes) {
    auto caches = std::make_shared<RecordingCaches>();
    auto refresh = refresh_of({"/home/user/", "/QSYS.LIB/DEVLIB.LIB", "/"}, caches);
    ASSERT_TRUE(queue_destination_refresh(refresh, "\\lib\\x"));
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
    EXPECT_EQ(caches->steps, (std::vector<std::string>{"content:/a", "source:/a"}));
    EXPECT_TRUE(refresh.queue->snapshot().empty());

    DestinationRefresh without_queue{{"/a"}, std::make_shared<RecordingCaches>(), nullptr};
    auto unavailable = queue_destination_refresh(without_queue, "\\a");
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error(), "Destination refresh queue is unavailable");
}

TEST(NotificationRetryTest, PendingNotificationsAreOfferedEverySecondUntilAcknowledged) {
    boost::asio::io_context io;
    base::async::ManualClock clock;
    PendingNotificationQueue queue;
    for (const char* path : {"\\a", "\\b", "\\c"}) queue.push({path, kFilter, 3});

    std::vector<std::vector<PendingNotification>> offered;
    bool accept = false;
    auto retry = run_notification_retry(clock, queue, [&](const std::vector<PendingNotification>& pending) {
        offered.push_back(pending);
        return accept ? pending : std::vector<PendingNotification>{};
    });
    boost::asio::co_spawn(io, std::move(retry), boost::asio::detached);
    io.poll();

    for (int tick = 0; tick < 3; ++tick) {
        clock.advance(1s);
        io.poll();
    }
    ASSERT_EQ(offered.size(), 3u);
    for (const auto& o : offered) EXPECT_EQ(o, queue.snapshot());

    accept = true;
    clock.advance(999ms);
    io.poll();
    EXPECT_EQ(offered.size(), 3u) << "offered before the second was over";
    clock.advance(1ms);
    io.poll();
    EXPECT_EQ(offered.size(), 4u);
    EXPECT_TRUE(queue.snapshot().empty());

    base::log::Capture capture;
    clock.advance(1s);
    io.poll();
    EXPECT_EQ(offered.size(), 4u) << "an empty queue offers nothing";
    EXPECT_EQ(capture.text().find("retrying filesystem notifications"), std::string::npos);
    io.stop();
}

}  // namespace
}  // namespace voduzo::filesystem::notifications
