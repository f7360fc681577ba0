/*
 * Drives the source-change monitor with a clock the tests advance, and checks what a pass does to
 * cached member text, open entries and the queue of change notifications. A test puts a member in
 * the context's cache, starts the monitor, changes the member on the simulated host and lets one
 * pass run. The monitor asks about members whose text is cached, so a test that expects a poll
 * must cache one first. Passes need the main pair, which a test can hold to make them skip.
 */
#include "mount/tests/fs_context/context_support.hpp"

#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/src/filesystem/main_pair.hpp"
#include "mount/src/filesystem/monitor/source_changes.hpp"
#include "mount/src/filesystem/open_file.hpp"

#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <future>

namespace drive_test {
namespace {

using filesystem::notifications::PendingNotification;

class SourceMonitor : public ContextFixture {
protected:
    // Caches made-up text under the member's present version, with the length its metadata gives.
    // The letters don't matter, as no test here reads them. The metadata returned is the old
    // version that later checks compare against; on failure it is empty.
    filesystem::EntryMetadata hold_member_text(std::string_view path) {
        auto metadata = filesystem::revalidate_metadata(*context_, path);
        EXPECT_TRUE(metadata);
        if (!metadata) return {};
        std::vector<std::uint8_t> text(metadata->size, 'x');
        EXPECT_TRUE(filesystem::cache::store_source_content(
            *context_->caches(), path, *metadata, std::make_shared<const std::vector<std::uint8_t>>(std::move(text))));
        return *metadata;
    }
    // Registers an open entry directly, without going through a drive. Its metadata and its
    // content stamp start at the same version, so a test can see which of the two a pass moves.
    std::shared_ptr<filesystem::PoisonLock<filesystem::OpenFileState>> open_member(
        const filesystem::EntryMetadata& metadata) {
        auto state = std::make_shared<filesystem::PoisonLock<filesystem::OpenFileState>>(
            std::in_place, filesystem::OpenFileState{.remote_path = "/qsys/drvlib/qrpglesrc/hello.RPGLE",
                                                     .metadata = metadata,
                                                     .process_id = 42,
                                                     .content_stamp = filesystem::cache::stamp_of(metadata)});
        EXPECT_TRUE(context_->open_files()->add(state));
        return state;
    }
    std::int64_t host_requests() { return counts().server_total("file") + counts().server_total("command"); }

    // One pass: the monitor sleeps, wakes at the interval, polls (holding
    // the main pair, its bound a sleeper of its own) and sleeps again.
    void one_pass() {
        ASSERT_TRUE(sleepers_reach(1));
        clock_.advance(filesystem::monitor::kSourceChangeInterval);
        // As a failed ASSERT leaves only this helper, the calling test would go on with its own
        // checks.
        ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1 && !context_->main_pair_held_since(); }));
    }
};

TEST_F(SourceMonitor, NothingHeldSendsNothing) {
    filesystem::monitor::start_source_change_monitor(*context_);
    const auto before = host_requests();
    for (int i = 0; i < 3; ++i) one_pass();
    EXPECT_EQ(host_requests(), before);
}

TEST_F(SourceMonitor, UnchangedMemberIsLeftAlone) {
    hold_member_text(kHello);
    filesystem::monitor::start_source_change_monitor(*context_);
    one_pass();
    // The second pass shows that the first one neither dropped the member nor took it for changed.
    one_pass();
    EXPECT_TRUE(context_->notification_queue()->snapshot().empty());
    auto held = filesystem::monitor::cached_source_members(*context_->caches());
    ASSERT_TRUE(held);
    EXPECT_EQ(held->size(), 1u);
}

TEST_F(SourceMonitor, ChangedMemberIsDroppedRefreshedAndNotifiedOncePerDrivePath) {
    const auto metadata = hold_member_text(kHello);
    const auto state = open_member(metadata);
    filesystem::monitor::start_source_change_monitor(*context_);
    control(R"({"memberEdit":{"library":"DRVLIB","file":"QRPGLESRC","member":"HELLO","lines":["changed"]}})");
    one_pass();

    // One member is reachable by two drive paths, so a single change must queue two notifications,
    // in this order.
    const std::vector<PendingNotification> modified = {{"\\src\\HELLO.rpgle", 0x1C, 3},
                                                       {"\\lib\\QRPGLESRC\\HELLO.rpgle", 0x1C, 3}};
    EXPECT_EQ(context_->notification_queue()->snapshot(), modified);
    auto held = filesystem::monitor::cached_source_members(*context_->caches());
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->empty());
    auto cached = context_->caches()->metadata.lookup(kHello);
    ASSERT_TRUE(cached);
    EXPECT_TRUE(std::holds_alternative<filesystem::cache::Uncached>(*cached));
    {
        auto open = state->lock();
        ASSERT_TRUE(open);
        // The two stamps now differ on purpose: the metadata has moved to the new version while
        // the content stamp stays with the text, which is how the entry shows that its text is out
        // of date.
        EXPECT_NE(filesystem::cache::stamp_of((*open)->metadata), filesystem::cache::stamp_of(metadata));
        // The text the entry holds is still the old version's.
        EXPECT_EQ((*open)->content_stamp, filesystem::cache::stamp_of(metadata));
    }
    // Nothing is held any more: the next pass asks nothing and adds nothing.
    const auto before = host_requests();
    // The entry is still open, but the cached text is gone, and an open entry alone does not make
    // the monitor ask the host.
    one_pass();
    EXPECT_EQ(host_requests(), before);
    EXPECT_EQ(context_->notification_queue()->snapshot(), modified);
}

// Finishes without waiting for anything, so the time block_on takes depends only on whether a
// runtime thread is free to run it.
base::async::Awaitable<bool> answered_at_once() { co_return true; }

// A drive operation holds its entry's state lock while its host work runs on
// the runtime. A pass that finds the entry's member changed waits for that
// lock without holding up a runtime thread: on a runtime of one thread the
// operation's work would otherwise never run, and neither would the pass.
TEST_F(SourceMonitor, AnEntryHeldAcrossHostWorkHoldsUpNoRuntimeThread) {
    // The fixture's context is let go before its replacement, whose runtime has a single thread,
    // is made.
    context_.reset();
    auto created = make_context({}, 1);
    ASSERT_TRUE(created) << created.error()->display();
    context_ = std::move(*created);
    const auto metadata = hold_member_text(kHello);
    const auto state = open_member(metadata);
    filesystem::monitor::start_source_change_monitor(*context_);
    control(R"({"memberEdit":{"library":"DRVLIB","file":"QRPGLESRC","member":"HELLO","lines":["changed"]}})");
    {
        // Held in an optional so that the lock can be dropped in the middle of the block.
        auto operation = std::make_optional(state->lock());
        ASSERT_TRUE(*operation);
        const auto before = host_requests();
        ASSERT_TRUE(sleepers_reach(1));
        clock_.advance(filesystem::monitor::kSourceChangeInterval);
        // Polled and the main pair given back: the pass now applies the change.
        ASSERT_TRUE(eventually([&] { return host_requests() > before && !context_->main_pair_held_since(); }));
        // Runs on a thread of its own because block_on may not return while the lock is held. The
        // wait below is bounded in real time, not by the test clock.
        auto work = std::async(std::launch::async, [&] { return context_->runtime().block_on(answered_at_once()); });
        const bool ran = work.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // The lock must go before work.get(). If the pass were blocking the only runtime thread,
        // releasing the lock would let it move on and the work finish, so the test would report a
        // failure instead of hanging.
        operation.reset();
        EXPECT_TRUE(ran) << "the operation's host work waited behind the pass";
        EXPECT_TRUE(work.get());
    }
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1 && !context_->main_pair_held_since(); }));
    ASSERT_TRUE(eventually([&] { return !context_->notification_queue()->snapshot().empty(); }));
    auto open = state->lock();
    ASSERT_TRUE(open);
    EXPECT_NE(filesystem::cache::stamp_of((*open)->metadata), filesystem::cache::stamp_of(metadata));
}

TEST_F(SourceMonitor, BusyMainPairSkipsThePass) {
    hold_member_text(kHello);
    filesystem::monitor::start_source_change_monitor(*context_);
    base::log::Capture log;
    {
        auto hold = filesystem::try_hold_main_pair(*context_);
        ASSERT_TRUE(hold);
        const auto before = host_requests();
        ASSERT_TRUE(sleepers_reach(1));
        clock_.advance(filesystem::monitor::kSourceChangeInterval);
        // The log line proves that the pass woke and gave up; the wait for a sleeper after it
        // shows that the monitor went back to sleep. Comparing the count before both would prove
        // nothing about the pass.
        ASSERT_TRUE(eventually([&] {
            return log.text().find("skipping source-change poll while command session is busy") != std::string::npos;
        }));
        ASSERT_TRUE(sleepers_reach(1));
        EXPECT_EQ(host_requests(), before);
    }
}

TEST_F(SourceMonitor, RemovedMemberIsNotifiedAsRemoved) {
    // The member has to be cached before it is deleted, or the monitor would not ask about it and
    // would not notice that it is gone.
    hold_member_text(kOrders);
    filesystem::monitor::start_source_change_monitor(*context_);
    control(R"({"memberDelete":{"library":"DRVLIB","file":"QRPGLESRC","member":"ORDERS"}})");
    one_pass();
    const std::vector<PendingNotification> removed = {{"\\src\\ORDERS.rpgle", 0x1, 2},
                                                      {"\\lib\\QRPGLESRC\\ORDERS.rpgle", 0x1, 2}};
    EXPECT_EQ(context_->notification_queue()->snapshot(), removed);
}

TEST_F(SourceMonitor, SecondStartLeavesOneMonitor) {
    filesystem::monitor::start_source_change_monitor(*context_);
    ASSERT_TRUE(sleepers_reach(1));
    filesystem::monitor::start_source_change_monitor(*context_);
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
    // The clock is advanced once more because a leftover monitor would wake as well and sleep
    // again, making two sleepers. Nothing is cached, so the pass sends no request that could add a
    // sleeper.
    clock_.advance(filesystem::monitor::kSourceChangeInterval);
    ASSERT_TRUE(sleepers_reach(1));
    EXPECT_EQ(clock_.sleepers(), 1u);
}

}  // namespace
}  // namespace drive_test
