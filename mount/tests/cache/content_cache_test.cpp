/*
 * Checks the cache of whole file contents, first through fill_or_join and then on the bare
 * OrdinaryContentCache. The first reader of an uncached file becomes FillOwner and gets a fill
 * guard; later readers of the path park until the guard completes, which gives them a Hit, or is
 * dropped, which makes one of them the next owner. An invalidation in between spoils the fill. The
 * tests on the bare structure need no lock or tasks and check the byte count, the use order and
 * the renaming of keys.
 */
#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/tests/cache/cache_test_support.hpp"

#include "base/async/clock.hpp"
#include "base/async/notify.hpp"
#include "base/async/task.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {

namespace ba = base::async;
namespace asio = boost::asio;
namespace cache = voduzo::filesystem::cache;
namespace errors = voduzo::filesystem::errors;
using namespace std::chrono_literals;
using cache::FillOutcome;
using voduzo_test::bytes_of;
using voduzo_test::plain_file;
using voduzo_test::settle;
using Kind = FillOutcome::Kind;
using Reader = ba::JoinHandle<std::expected<FillOutcome, errors::NtStatus>>;

// The small-file option is applied to a finished cache and must not lower the limit of the content
// cache when both are on: a file of 1,000,000 bytes is then still eligible, though it is far above
// 64 KiB.
std::shared_ptr<cache::ContentCache> make_cache(ba::Clock& clock, bool content_cache, bool small_file_cache = false) {
    auto holder = std::make_shared<cache::ContentCache>(clock, 30s, content_cache);
    cache::apply_small_file_cache(*holder, small_file_cache);
    return holder;
}

// Recounts the stored buffers, to be compared with the running total in bytes_used. The start
// value is 64 bits wide because accumulate sums in the type of that value.
std::uint64_t sum_of_entries(const cache::OrdinaryContentCache& c) {
    return std::accumulate(c.entries.begin(), c.entries.end(), std::uint64_t{0},
                           [](std::uint64_t n, const auto& e) { return n + e.second.content->size(); });
}

// Joins the readers that have finished; the others keep waiting.
ba::Awaitable<std::vector<FillOutcome>> finished(std::vector<Reader>& readers) {
    std::vector<FillOutcome> out;
    for (auto it = readers.begin(); it != readers.end();) {
        // A reader still parked is not joined: it may be waiting for a fill that the test itself
        // has yet to complete, and the test would then hang.
        if (!it->is_finished()) {
            ++it;
            continue;
        }
        auto joined = co_await it->join();
        // The outer value is the task's result, the inner one the cache's answer; an error status
        // throws here instead of counting as an outcome. The fill guard moves along, so a
        // FillOwner's fill lives as long as the returned vector and is given up when that goes.
        out.push_back(std::move(joined.value().value()));
        // erase returns the next reader, so this path must not advance the iterator as well, or
        // one reader would be skipped.
        it = readers.erase(it);
    }
    co_return out;
}

TEST(OrdinaryContentCache, EligibilityFollowsTheOptionsAndTheEntry) {
    auto directory = plain_file(10);
    directory.directory = true;
    auto buffered = plain_file(10);
    buffered.buffered = true;
    struct Case {
        const char* name;
        bool content_cache;
        bool small_file_cache;
        voduzo::filesystem::EntryMetadata metadata;
        Kind expected;
    };
    // Both limits are inclusive: 65,536 and 16,777,216 bytes are accepted, one byte more is not.
    const Case cases[] = {
        {"both options off", false, false, plain_file(10), Kind::Ineligible},
        {"small-file cache, 64 KiB", false, true, plain_file(65'536), Kind::FillOwner},
        {"small-file cache, one byte more", false, true, plain_file(65'537), Kind::Ineligible},
        {"content cache, 16 MiB", true, false, plain_file(16'777'216), Kind::FillOwner},
        {"content cache, one byte more", true, false, plain_file(16'777'217), Kind::Ineligible},
        {"content cache wins over small-file cache", true, true, plain_file(1'000'000), Kind::FillOwner},
        {"directory", true, false, directory, Kind::Ineligible},
        {"buffered entry", true, false, buffered, Kind::Ineligible},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the path /f, so each gets its own cache and cannot join or hit what an
        // earlier one left.
        ba::ManualClock clock;
        auto holder = make_cache(clock, c.content_cache, c.small_file_cache);
        auto outcome = zezuz::testing::run(cache::fill_or_join(holder, "/f", c.metadata));
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->kind, c.expected);
        // A guard is handed out exactly when the caller has to fill; an ineligible read gets none
        // and has nothing to complete.
        EXPECT_EQ(outcome->fill != nullptr, c.expected == Kind::FillOwner);
    }
}

TEST(OrdinaryContentCache, ConcurrentReadsOfOneFileShareOneFill) {
    zezuz::testing::run([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ba::ManualClock clock;
        auto holder = make_cache(clock, true);
        const auto metadata = plain_file(3);
        std::vector<Reader> readers;
        for (int i = 0; i < 5; ++i) readers.push_back(ba::spawn(ex, cache::fill_or_join(holder, "/d/f", metadata)));
        // Lets all five readers reach the cache before the fill completes: one comes back as
        // owner, four stay parked.
        co_await settle();

        auto first = co_await finished(readers);
        EXPECT_EQ(first.size(), 1u);
        EXPECT_EQ(readers.size(), 4u);
        if (first.size() != 1) co_return;
        EXPECT_EQ(first[0].kind, Kind::FillOwner);
        // The three bytes match the size in the metadata; a buffer of another length would be
        // served but not kept. Completing also wakes the four parked readers.
        auto stored = first[0].fill->complete(metadata, bytes_of(3));
        EXPECT_TRUE(stored.has_value() && *stored != nullptr);

        co_await settle();
        auto rest = co_await finished(readers);
        EXPECT_EQ(rest.size(), 4u);
        for (const auto& r : rest) {
            EXPECT_EQ(r.kind, Kind::Hit);
            // Compares pointers, not bytes, so an equal copy made for a reader would fail here.
            EXPECT_EQ(r.content, *stored);  // the one buffer, shared
        }
        // Later reads hit without a fill.
        auto later = co_await cache::fill_or_join(holder, "/d/f", metadata);
        EXPECT_EQ(later->kind, Kind::Hit);
    }());
}

TEST(OrdinaryContentCache, AnAbandonedFillHandsOverToOneWaiter) {
    zezuz::testing::run([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ba::ManualClock clock;
        auto holder = make_cache(clock, true);
        const auto metadata = plain_file(4);

        // The filler's task is dropped mid-fill (its read never returns).
        auto filler = ba::spawn(ex,
                                [](std::shared_ptr<cache::ContentCache> holder,
                                   voduzo::filesystem::EntryMetadata metadata) -> ba::Awaitable<void> {
                                    // The outcome, with its fill guard, lives in this coroutine's
                                    // frame. Aborting the task destroys the frame, and the guard's
                                    // destructor gives up the fill.
                                    auto outcome = co_await cache::fill_or_join(holder, "/f", metadata);
                                    EXPECT_EQ(outcome->kind, Kind::FillOwner);
                                    // Nothing outside this frame can notify it, so the wait ends
                                    // only by the abort.
                                    ba::Notify never;
                                    auto waiter = never.register_waiter();
                                    co_await waiter.wait();
                                }(holder, metadata));
        // The filler must own the fill before the readers start, or one of them would become the
        // owner.
        co_await settle();
        std::vector<Reader> readers;
        for (int i = 0; i < 4; ++i) readers.push_back(ba::spawn(ex, cache::fill_or_join(holder, "/f", metadata)));
        co_await settle();
        EXPECT_TRUE((co_await finished(readers)).empty());

        filler.abort();
        (void)co_await filler.join();
        // Gives the woken readers time to run: one takes the fill over and the other three park
        // again.
        co_await settle();
        auto second = co_await finished(readers);
        EXPECT_EQ(second.size(), 1u);
        if (second.size() != 1) co_return;
        EXPECT_EQ(second[0].kind, Kind::FillOwner);

        // This owner gives up by dropping its guard: again one waiter takes over.
        second[0].fill.reset();
        co_await settle();
        auto third = co_await finished(readers);
        EXPECT_EQ(third.size(), 1u);
        if (third.size() != 1) co_return;
        EXPECT_EQ(third[0].kind, Kind::FillOwner);
        (void)third[0].fill->complete(metadata, bytes_of(4));
        co_await settle();
        // Two readers are left of the four, as two became owners in turn, and both must have been
        // served by the completed fill.
        for (const auto& r : co_await finished(readers)) EXPECT_EQ(r.kind, Kind::Hit);
        EXPECT_TRUE(readers.empty());
        auto locked = holder->content.lock();
        // A record left in flight would make later reads of the path wait for a fill that nobody
        // is doing.
        EXPECT_TRUE((*locked)->in_flight.empty());
    }());
}

TEST(OrdinaryContentCache, AFillOvertakenByAnInvalidationIsNeitherKeptNorServed) {
    zezuz::testing::run([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ba::ManualClock clock;
        auto holder = make_cache(clock, true);
        const auto metadata = plain_file(2);
        auto owner = co_await cache::fill_or_join(holder, "/f", metadata);
        std::vector<Reader> readers;
        readers.push_back(ba::spawn(ex, cache::fill_or_join(holder, "/f", metadata)));
        co_await settle();
        {
            // The block ends the lock before settle(), because the woken reader needs the same
            // lock to look at the cache again.
            auto locked = holder->content.lock();
            // Nothing is stored under this path and it is unrelated to /f, yet it spoils the
            // running fill: whether a fill was overtaken is judged for the whole cache, not by
            // path.
            cache::content::remove_path(**locked, "/elsewhere");
        }
        co_await settle();
        // Woken, the waiter finds the fill still registered and waits again.
        EXPECT_TRUE((co_await finished(readers)).empty());

        auto completed = owner->fill->complete(metadata, bytes_of(2));
        // Being overtaken is not an error: the call succeeds with a null pointer, meaning there is
        // no buffer to serve.
        EXPECT_TRUE(completed.has_value() && *completed == nullptr);
        co_await settle();
        auto next = co_await finished(readers);
        EXPECT_EQ(next.size(), 1u);
        if (next.size() == 1) {
            // The waiter must read the file itself, since the bytes just completed may be older
            // than the change.
            EXPECT_EQ(next[0].kind, Kind::FillOwner);
        }
    }());
}

TEST(OrdinaryContentCache, EvictsLeastRecentlyUsedWithinItsBytes) {
    cache::OrdinaryContentCache c;
    // Room for two files of 40 bytes but not three: the third would make 120, so one must go and
    // 80 remain.
    c.capacity = 100;
    c.per_file_limit = 60;
    auto check_bounds = [&] {
        EXPECT_EQ(c.bytes_used, sum_of_entries(c));
        EXPECT_LE(c.bytes_used, c.capacity);
    };
    (void)cache::insert_ordinary_content(c, "/a", plain_file(40), bytes_of(40));
    (void)cache::insert_ordinary_content(c, "/b", plain_file(40), bytes_of(40));
    // A successful lookup counts as a use. Without it /a would be the oldest and the insert of /c
    // would evict it instead of /b.
    EXPECT_NE(cache::content::validated_entry(c, "/a", plain_file(40)), nullptr);  // /a is now the newer
    (void)cache::insert_ordinary_content(c, "/c", plain_file(40), bytes_of(40));
    EXPECT_TRUE(c.entries.contains("/a") && c.entries.contains("/c") && !c.entries.contains("/b"));
    check_bounds();

    // Too large for the per-file limit, or not the size the metadata gives:
    // served to the reader, not kept, nothing evicted.
    auto big = cache::insert_ordinary_content(c, "/big", plain_file(61), bytes_of(61));
    // Nine bytes against a stated size of ten, as when a file shrinks while it is read; keeping
    // them would serve a cut-off file later.
    auto short_read = cache::insert_ordinary_content(c, "/short", plain_file(10), bytes_of(9));
    EXPECT_EQ(big->size(), 61u);
    EXPECT_EQ(short_read->size(), 9u);
    EXPECT_EQ(c.entries.size(), 2u);
    check_bounds();

    // Re-inserting a path replaces it and adjusts the bytes by the difference.
    (void)cache::insert_ordinary_content(c, "/a", plain_file(30), bytes_of(30));
    // 80 bytes before, less the old 40 of /a, plus the new 30.
    EXPECT_EQ(c.bytes_used, 70u);
    check_bounds();

    // A changed size or time makes the entry stale: dropped at its next lookup.
    EXPECT_EQ(cache::content::validated_entry(c, "/c", plain_file(40, 1'700'000'001)), nullptr);
    EXPECT_FALSE(c.entries.contains("/c"));
    EXPECT_EQ(c.bytes_used, 30u);
    check_bounds();
}

TEST(OrdinaryContentCache, RenameMovesTheEntriesBelowTheNewPath) {
    cache::OrdinaryContentCache c;
    c.capacity = 1000;
    for (const char* key : {"/a/old", "/a/old/x", "/a/oldest", "/a/new/stale", "/A/old/x"})
        (void)cache::insert_ordinary_content(c, key, plain_file(10), bytes_of(10));
    const auto generation = c.generation;
    // The old path comes with backslashes while the keys use slashes, so it has to be normalised
    // before it can match.
    cache::content::rename_entries(c, "\\a\\old", "/a/new");
    std::vector<std::string> keys;
    for (const auto& [key, entry] : c.entries) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    // Of five entries, /a/old and /a/old/x move, and /a/new/stale goes because it lay below the
    // target. /a/oldest shares only the leading letters, not a whole path part, and /A/old/x
    // differs in case, so both stay. Four entries of 10 bytes make 40.
    EXPECT_EQ(keys, (std::vector<std::string>{"/A/old/x", "/a/new", "/a/new/x", "/a/oldest"}));
    EXPECT_EQ(c.bytes_used, 40u);
    // One step for the whole rename, however many entries it moved.
    EXPECT_EQ(c.generation, generation + 1);
}

// The use order of a full cache through hits, renames, removals and
// replacements: each eviction takes the entry used longest ago, a moved entry
// keeps its last use, and a removed one is never evicted again.
TEST(OrdinaryContentCache, EvictionFollowsLastUseThroughRenamesAndRemovals) {
    cache::OrdinaryContentCache c;
    c.capacity = 50;
    auto put = [&](const char* key) { (void)cache::insert_ordinary_content(c, key, plain_file(10), bytes_of(10)); };
    auto keys = [&] {
        std::vector<std::string> out;
        for (const auto& [key, entry] : c.entries) out.push_back(key);
        // Sorted because this looks at which entries remain; the use order shows in what gets
        // evicted.
        std::sort(out.begin(), out.end());
        return out;
    };
    for (const char* key : {"/d/a", "/d/b", "/c", "/e", "/f"}) put(key);             // full: a b c e f, oldest first
    EXPECT_NE(cache::content::validated_entry(c, "/d/a", plain_file(10)), nullptr);  // b c e f a
    cache::content::rename_entries(c, "/d", "/m");                                   // /m/b and /m/a keep their places
    cache::content::remove_path(c, "/e");                                            // b c f a
    put("/c");                                                                       // replaced: b f a c
    put("/g");                                                                       // b f a c g
    put("/h");                                                                       // evicts /m/b
    EXPECT_EQ(keys(), (std::vector<std::string>{"/c", "/f", "/g", "/h", "/m/a"}));
    put("/i");  // evicts /f
    put("/j");  // evicts /m/a
    EXPECT_EQ(keys(), (std::vector<std::string>{"/c", "/g", "/h", "/i", "/j"}));
    // The root of the subtree goes too, even with nothing stored below it.
    cache::content::remove_subtree(c, "/c");  // g h i j
    EXPECT_EQ(c.bytes_used, 40u);
    put("/k");  // g h i j k
    put("/l");  // evicts /g
    EXPECT_EQ(keys(), (std::vector<std::string>{"/h", "/i", "/j", "/k", "/l"}));
    // The order holds one record per entry. A record left by a rename, removal or replacement
    // would make it longer and could later be evicted in place of a real entry.
    EXPECT_EQ(c.order.size(), c.entries.size());
}

TEST(OrdinaryContentCache, APoisonedLockFailsEveryOperation) {
    ba::ManualClock clock;
    auto holder = make_cache(clock, true);
    // The helper throws while it holds the lock, so the contents may be half changed. Reading,
    // completing and abandoning then all report the same status instead of working on them.
    voduzo_test::poison(holder->content);
    auto joined = zezuz::testing::run(cache::fill_or_join(holder, "/f", plain_file(1)));
    EXPECT_EQ(joined.error(), errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    EXPECT_EQ(cache::complete_shared_fill(*holder, "/f", plain_file(1), bytes_of(1)).error(),
              errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    EXPECT_EQ(cache::abandon_shared_fill(*holder, "/f").error(), errors::STATUS_UNEXPECTED_NETWORK_ERROR);
}

}  // namespace
