/*
 * Checks how member texts and their sizes are kept, validated, evicted, renamed and filled. Most
 * tests work on a bare BufferedContentCache and look straight into its maps, order and byte count.
 * The later ones go through a shared ContentCache, whose source must be locked to reach the inner
 * cache. Lookups carry the member's metadata, so a text or size counts only for the version it was
 * stored under. A fill has one owner per path, and ending it wakes whoever waits.
 */
#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/src/filesystem/cache/source/buffered.hpp"
#include "mount/tests/cache/cache_test_support.hpp"

#include "base/async/clock.hpp"
#include "base/async/task.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace ba = base::async;
namespace asio = boost::asio;
namespace cache = voduzo::filesystem::cache;
namespace errors = voduzo::filesystem::errors;
using namespace std::chrono_literals;
using voduzo_test::bytes_of;
using voduzo_test::member;

cache::SharedBytes text_of(std::size_t n) { return cache::share_bytes(bytes_of(n)); }

TEST(BufferedContentCache, KeysIgnoreAsciiCaseAndSeparators) {
    // Only ASCII letters are folded, so Ä stays as it is while the letters around it become lower
    // case.
    EXPECT_EQ(cache::normalized_key("\\QSYS.LIB\\MyLib.LIB\\QRPGSRC.FILE\\ÄBC.MBR"),
              "/qsys.lib/mylib.lib/qrpgsrc.file/Äbc.mbr");
    cache::BufferedContentCache c;
    c.capacity = 1000;
    (void)cache::source::store(c, "\\QSYS.LIB\\LIB.LIB\\SRC.FILE\\M.MBR", member(5), text_of(5));
    auto hit = cache::source::validated_entry(c, "/qsys.lib/lib.lib/src.file/m.mbr", member(5));
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->size(), 5u);
    // The display path keeps the caller's letter case and changes only the separators; the folded
    // form serves as the key.
    EXPECT_EQ(c.buffered.begin()->second.display_path, "/QSYS.LIB/LIB.LIB/SRC.FILE/M.MBR");
}

TEST(BufferedContentCache, KeepsTextsWithinTheLimitsAndElseOnlyTheirLength) {
    struct Case {
        const char* name;
        std::uint64_t capacity;
        std::size_t length;
        bool kept;
    };
    // A text has to pass both limits: its own maximum, which is inclusive, and the capacity. Ten
    // bytes against a capacity of 8 fail the second one only.
    const Case cases[] = {
        {"cache off", 0, 10, false},
        {"64 MiB exactly", cache::kContentCacheCapacity, cache::kMaxBufferedText, true},
        {"one byte over 64 MiB", cache::kContentCacheCapacity, cache::kMaxBufferedText + 1, false},
        {"larger than the capacity", 8, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache::BufferedContentCache buffered;
        buffered.capacity = c.capacity;
        const auto metadata = member(c.length);
        auto text = text_of(c.length);
        // The comparison is between shared pointers: store hands back the very text it was given
        // even when it keeps nothing, so a caller can go on using the result.
        EXPECT_EQ(cache::source::store(buffered, "/m", metadata, text), text);
        EXPECT_EQ(cache::source::validated_entry(buffered, "/m", metadata) != nullptr, c.kept);
        EXPECT_EQ(buffered.bytes_used, c.kept ? c.length : 0u);
        // Either way the size of this version is known, and only of this one.
        EXPECT_EQ(cache::validated_size(buffered, "/m", metadata), c.length);
        // The length is the same but the version differs, so the known size must not be reported.
        EXPECT_EQ(cache::validated_size(buffered, "/m", member(c.length, {9})), std::nullopt);
    }
}

TEST(BufferedContentCache, ANewVersionOnTheHostDropsTheOldText) {
    cache::BufferedContentCache c;
    c.capacity = 1000;
    (void)cache::source::store(c, "/m", member(5), text_of(5));
    // Has the length of the stored text on purpose: equal sizes must not make an old text pass as
    // current.
    const auto changed = member(5, {1, 2, 3}, 1'700'000'009);
    // The lookup does the removal itself. A mismatch returns null, erases the entry and gives its
    // 5 bytes back, as the next checks show.
    EXPECT_EQ(cache::source::validated_entry(c, "/m", changed), nullptr);
    EXPECT_TRUE(c.buffered.empty());
    EXPECT_EQ(c.bytes_used, 0u);
    EXPECT_EQ(cache::validated_size(c, "/m", changed), std::nullopt);

    // A write records the new version while the old text is kept: the size map
    // is left alone, the text goes at its next lookup.
    (void)cache::source::store(c, "/m", member(5), text_of(5));
    cache::source::record_version(c, "/m", cache::stamp_of(changed));
    EXPECT_TRUE(c.sizes.empty());
    // The new size is not known from the recorded stamp here, because the old text was still
    // present when it was recorded. This lookup finds the mismatch and drops that text.
    EXPECT_EQ(cache::validated_size(c, "/m", changed), std::nullopt);
    EXPECT_TRUE(c.buffered.empty());
}

TEST(BufferedContentCache, EvictsLeastRecentlyUsedWithinItsBytes) {
    cache::BufferedContentCache c;
    c.capacity = 100;
    (void)cache::source::store(c, "/a", member(40), text_of(40));
    (void)cache::source::store(c, "/b", member(40), text_of(40));
    // The lookup counts as a use and makes /b the oldest. Storing /c would bring the total to 120
    // of 100 bytes, so /b goes and 80 remain.
    EXPECT_NE(cache::source::validated_entry(c, "/a", member(40)), nullptr);
    (void)cache::source::store(c, "/c", member(40), text_of(40));
    EXPECT_TRUE(c.buffered.contains("/a") && c.buffered.contains("/c") && !c.buffered.contains("/b"));
    EXPECT_EQ(c.bytes_used, 80u);
}

// A moved text keeps its last use and a removed one is never evicted again.
TEST(BufferedContentCache, EvictionFollowsLastUseThroughRenamesAndRemovals) {
    cache::BufferedContentCache c;
    // Room for exactly three texts of 10 bytes, so each store into a full cache has to evict one.
    c.capacity = 30;
    auto put = [&](const char* path) { (void)cache::source::store(c, path, member(10), text_of(10)); };
    put("/D/A");
    put("/B");
    put("/C");                                     // a b c, oldest first
    cache::source::rename_entries(c, "/D", "/M");  // /m/a keeps its place
    cache::remove_path_entries(c, "/B");           // a c
    put("/E");                                     // a c e
    put("/F");                                     // evicts /m/a
    EXPECT_TRUE(!c.buffered.contains("/m/a") && c.buffered.contains("/c") && c.buffered.contains("/e") &&
                c.buffered.contains("/f"));
    EXPECT_NE(cache::source::validated_entry(c, "/C", member(10)), nullptr);  // e f c
    put("/G");                                                                // evicts /e
    EXPECT_TRUE(!c.buffered.contains("/e") && c.buffered.contains("/c"));
    // A leftover in the order from the rename or the removal would show here as a difference in
    // size.
    EXPECT_EQ(c.order.size(), c.buffered.size());
    EXPECT_EQ(c.bytes_used, 30u);
}

TEST(BufferedContentCache, RenameMovesTextsAndSizesBelowTheNewName) {
    cache::BufferedContentCache c;
    c.capacity = 1000;
    (void)cache::source::store(c, "/QSYS.LIB/L.LIB/OLD.FILE/A.MBR", member(3), text_of(3));
    // Records a version without a text, so the rename has to move an entry of the size map as well
    // as one of the text map.
    cache::source::record_version(c, "/QSYS.LIB/L.LIB/OLD.FILE/B.MBR", cache::stamp_of(member(7)));
    (void)cache::source::store(c, "/QSYS.LIB/L.LIB/OLDER.FILE/C.MBR", member(4), text_of(4));
    // The old name uses backslashes and the new one slashes, so both must be normalized before
    // they are compared with the keys.
    cache::source::rename_entries(c, "\\QSYS.LIB\\L.LIB\\OLD.FILE", "/QSYS.LIB/L.LIB/NEW.FILE");

    EXPECT_NE(cache::source::validated_entry(c, "/qsys.lib/l.lib/new.file/a.mbr", member(3)), nullptr);
    EXPECT_EQ(c.buffered.at("/qsys.lib/l.lib/new.file/a.mbr").display_path, "/QSYS.LIB/L.LIB/NEW.FILE/A.MBR");
    EXPECT_TRUE(c.sizes.contains("/qsys.lib/l.lib/new.file/b.mbr"));
    EXPECT_FALSE(c.buffered.contains("/qsys.lib/l.lib/old.file/a.mbr"));
    EXPECT_TRUE(c.buffered.contains("/qsys.lib/l.lib/older.file/c.mbr"));
    // The sum of the two texts, 3 + 4. The size recorded for B.MBR is also 7 but occupies no
    // bytes.
    EXPECT_EQ(c.bytes_used, 7u);
}

TEST(BufferedContentCache, WithoutCapacityOneReadStillTellsTheSize) {
    ba::ManualClock clock;
    auto holder = std::make_shared<cache::ContentCache>(clock, 30s, false);
    auto text = cache::store_source_content(*holder, "/M", member(12), text_of(12));
    EXPECT_TRUE(text.has_value());
    EXPECT_EQ(voduzo::filesystem::cached_content_size(*holder, "/m", member(12)).value(), 12u);
    auto plain = member(12);
    // For metadata that is not marked as buffered the call succeeds and holds no size; that
    // differs from an error.
    plain.buffered = false;
    EXPECT_EQ(voduzo::filesystem::cached_content_size(*holder, "/m", plain).value(), std::nullopt);
}

TEST(BufferedContentCache, EndingAFillWakesWaitingThreadsAndTasks) {
    ba::ManualClock clock;
    auto holder = std::make_shared<cache::ContentCache>(clock, 30s, true);
    // Claims the path and returns the guard that ends the fill. The second claim fails although
    // its case differs, because both spellings give one key.
    auto make_owner = [&] {
        auto locked = holder->source.lock();
        EXPECT_TRUE(cache::entry_for_path(**locked, "/m"));
        EXPECT_FALSE(cache::entry_for_path(**locked, "/M"));  // one fill per member
        return std::make_unique<cache::SourceFillGuard>(holder, "/m");
    };
    // A thread blocks on the fill, a task waits on it; dropping the guard
    // releases both, and the fill is gone.
    auto owner = make_owner();
    // Compares the signal again after each wake, so neither a spurious wake nor a newer fill of
    // the same path misleads it. If the fill is already over when the thread starts, it does not
    // wait at all, so its start needs no synchronization.
    std::thread blocked([&] {
        auto locked = holder->source.lock();
        auto signal = cache::shared_entry(**locked, "/m");
        while (signal && cache::shared_entry(**locked, "/m") == signal) locked->wait(*signal);
    });
    zezuz::testing::run([](std::shared_ptr<cache::ContentCache> holder,
                           std::unique_ptr<cache::SourceFillGuard>& owner) -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::shared_ptr<ba::Notify> notifier;
        {
            // The notifier is copied out under a short lock. Holding the lock across the waits
            // below would keep it from the blocked thread.
            auto locked = holder->source.lock();
            notifier = cache::source::fill_notifier(**locked, "/m");
        }
        // Registered before the guard is dropped, so the wake-up cannot fall between the two.
        auto waiter = notifier->register_waiter();
        // The waiter is a parameter and not a capture, since the lambda object is gone after this
        // statement while its coroutine still runs. The waiter itself lives in the outer
        // coroutine, which joins the task.
        auto task = ba::spawn(ex, [](ba::NotifyWaiter& w) -> ba::Awaitable<void> { co_await w.wait(); }(waiter));
        co_await voduzo_test::settle();
        EXPECT_FALSE(task.is_finished());
        // The guard was passed by reference, so this ends the fill of the test's own owner. The
        // task was seen unfinished just before, which ties its end to this step.
        owner.reset();
        EXPECT_TRUE((co_await task.join()).has_value());
    }(holder, owner));
    blocked.join();

    // Completed after an invalidation: the text comes back but is not kept.
    owner = make_owner();
    {
        auto locked = holder->source.lock();
        // The removed path is unrelated to /m, yet it is enough: an invalidation during a fill
        // keeps the result out of the cache whichever path it names.
        cache::remove_path_entries(**locked, "/other");
    }
    auto text = owner->complete(member(3), bytes_of(3));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ((*text)->size(), 3u);
    auto locked = holder->source.lock();
    EXPECT_TRUE((*locked)->buffered.empty());
    // complete must also end the fill; an entry left here would block the next claim of the path.
    EXPECT_TRUE((*locked)->in_flight.empty());
}

TEST(BufferedContentCache, APoisonedLockFailsTheOperations) {
    ba::ManualClock clock;
    auto holder = std::make_shared<cache::ContentCache>(clock, 30s, true);
    {
        auto locked = holder->source.lock();
        // The fill is claimed and its guard made while the lock still works, so that the guard has
        // something to end after the poisoning.
        ASSERT_TRUE(cache::entry_for_path(**locked, "/m"));
    }
    auto guard = std::make_unique<cache::SourceFillGuard>(holder, "/m");
    voduzo_test::poison(holder->source);
    const auto failed = errors::STATUS_UNEXPECTED_NETWORK_ERROR;
    // Each operation reports the poisoned lock as the same status in its result; none throws or
    // returns an empty success.
    EXPECT_EQ(voduzo::filesystem::cached_content_size(*holder, "/m", member(1)).error(), failed);
    EXPECT_EQ(cache::complete_source_fill(*holder, "/m", member(1), bytes_of(1)).error(), failed);
    EXPECT_EQ(cache::store_source_content(*holder, "/m", member(1), text_of(1)).error(), failed);
    EXPECT_EQ(cache::record_source_version(*holder, "/m", cache::stamp_of(member(1))).error(), failed);
    guard.reset();  // cannot end the fill: does nothing
    EXPECT_TRUE(holder->source.is_poisoned());
}

}  // namespace
