/*
 * Checks the metadata cache, which keeps host answers (entries, markers for missing paths and
 * directory listings) for a limited time, in an entry map and a listing map with a lock each. A
 * ManualClock makes the ages exact to the millisecond. Calls return an expected: it fails when a
 * lock is poisoned, and its value tells what was found or whether an answer was kept. Later tests
 * cover answers overtaken by a drop, folders the drive made, and lookups of one path shared
 * between threads.
 */
#include "mount/src/filesystem/cache/metadata.hpp"
#include "mount/tests/cache/cache_test_support.hpp"

#include "base/async/clock.hpp"

#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

namespace ba = base::async;
namespace cache = voduzo::filesystem::cache;
namespace errors = voduzo::filesystem::errors;
using namespace std::chrono_literals;
using voduzo_test::plain_file;

cache::DirectoryListing listing_of(std::initializer_list<const char*> names) {
    cache::DirectoryListing listing;
    // Every entry gets the same one-byte metadata, as the tests tell listed entries apart by name.
    for (const char* name : names) listing.entries.push_back({name, plain_file(1)});
    return listing;
}

bool is_uncached(const cache::CachedMetadata& m) { return std::holds_alternative<cache::Uncached>(m); }

TEST(MetadataCache, LooksUpEntriesThenTheParentsListingWithinTheTimeToLive) {
    ba::ManualClock clock;
    cache::MetadataCache c(clock, 30s);
    // This asserts that the call worked, not that the answer was kept; the latter is the bool
    // inside the expected.
    ASSERT_TRUE(c.store("/a/f", plain_file(7)));
    ASSERT_TRUE(c.store_listing("/b", listing_of({"x"})));
    EXPECT_EQ(std::get<voduzo::filesystem::EntryMetadata>(*c.lookup("/a/f")).size, 7u);
    EXPECT_TRUE(std::holds_alternative<voduzo::filesystem::EntryMetadata>(*c.lookup("/b/x")));
    // /b has a listing without y, so the name is known to be absent. /c has no listing, so nothing
    // is known about z and the host must be asked.
    EXPECT_EQ(std::get<cache::Missing>(*c.lookup("/b/y")).kind, cache::AbsenceKind::NameNotFound);
    EXPECT_TRUE(is_uncached(*c.lookup("/c/z")));
    // An age equal to the time-to-live is already too old: at exactly 30 s both the entry and the
    // listing stop answering.
    clock.advance(30s);
    EXPECT_TRUE(is_uncached(*c.lookup("/a/f")));
    EXPECT_TRUE(is_uncached(*c.lookup("/b/x")));
    auto locked = c.entry_map().lock();
    EXPECT_FALSE((*locked)->contains("/a/f"));  // the expired entry is gone
}

// A library, file or member name is the host's in any case (the host
// upper-cases it); an IFS name is compared as it is.
TEST(MetadataCache, AQsysListingAnswersANameInAnyCase) {
    ba::ManualClock clock;
    cache::MetadataCache c(clock, 30s);
    // Looking up /QSYS/lib searches the listing of its parent /QSYS, so each folder level needs a
    // listing of its own here.
    ASSERT_TRUE(c.store_listing("/QSYS/LIB/SRC", listing_of({"HELLO.rpgle"})));
    ASSERT_TRUE(c.store_listing("/QSYS", listing_of({"LIB"})));
    ASSERT_TRUE(c.store_listing("/home/u", listing_of({"Notes.txt"})));
    for (const char* path : {"/QSYS/LIB/SRC/HELLO.rpgle", "/QSYS/LIB/SRC/hello.rpgle", "/QSYS/LIB/SRC/Hello.RPGLE",
                             "/QSYS/lib", "/home/u/Notes.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(std::holds_alternative<voduzo::filesystem::EntryMetadata>(*c.lookup(path)));
    }
    // Ignoring case must not loosen the match otherwise: a longer or a shorter name is still
    // missing. Outside /QSYS a difference in case alone makes a name missing.
    for (const char* path : {"/QSYS/LIB/SRC/HELLO2.rpgle", "/QSYS/LIB/SRC/HELLO.rpgl", "/home/u/notes.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(std::get<cache::Missing>(*c.lookup(path)).kind, cache::AbsenceKind::NameNotFound);
    }
}

TEST(MetadataCache, MissingMarkersLiveAtMostFiveSeconds) {
    struct Case {
        base::async::Duration ttl;
        base::async::Duration used_for;
    };
    // The marker lives for the smaller of the time-to-live and 5 s: 30 s gives 5 s, 2 s gives 2 s.
    for (const auto& c : {Case{30s, 5s}, Case{2s, 2s}}) {
        SCOPED_TRACE(c.ttl.count());
        ba::ManualClock clock;
        cache::MetadataCache m(clock, c.ttl);
        ASSERT_TRUE(m.store_missing("/gone", cache::AbsenceKind::PathNotFound));
        // Stops 1 ms short of the end, at 4.999 s or 1.999 s, where the marker still answers; the
        // next millisecond reaches the limit.
        clock.advance(c.used_for - 1ms);
        EXPECT_EQ(std::get<cache::Missing>(*m.lookup("/gone")).kind, cache::AbsenceKind::PathNotFound);
        clock.advance(1ms);
        EXPECT_TRUE(is_uncached(*m.lookup("/gone")));
    }
}

TEST(MetadataCache, ForgetLeavesTheParentListingStaleAndInvalidateRemovesIt) {
    struct Case {
        const char* path;
        const char* parent;
        bool invalidate;
    };
    // The last two cases cover the root: both /x and x, which has no slash at all, have / as their
    // parent.
    const Case cases[] = {{"/a/b/c", "/a/b", false}, {"/a/b/c", "/a/b", true}, {"/x", "/", false}, {"x", "/", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.invalidate ? " invalidated" : " forgotten"));
        ba::ManualClock clock;
        cache::MetadataCache m(clock, 30s);
        ASSERT_TRUE(m.store(c.path, plain_file(1)));
        // Gives the path a listing of its own as well, since both calls must drop that along with
        // the entry.
        ASSERT_TRUE(m.store_listing(c.path, listing_of({"child"})));
        ASSERT_TRUE(m.store_listing(c.parent, listing_of({"sibling"})));
        ASSERT_TRUE(c.invalidate ? m.invalidate(c.path) : m.forget(c.path));

        EXPECT_EQ(*m.stored_listing(c.path), std::nullopt);
        // stored_listing returns a listing whatever its age, so a stale one can still be seen
        // here.
        auto parent = *m.stored_listing(c.parent);
        EXPECT_EQ(parent.has_value(), !c.invalidate);
        // Forgotten: kept for the next diff, but no reader takes it as fresh.
        if (parent) {
            // The clock has not moved since the listing was stored, so it can be too old only
            // because forget set its time back.
            EXPECT_FALSE(cache::younger_than(clock.now(), parent->stored_at, m.time_to_live()));
        }
        auto entries = m.entry_map().lock();
        EXPECT_FALSE((*entries)->contains(c.path));
    }
}

TEST(MetadataCache, RenameDropsBothSubtreesAndStoresTheNewEntry) {
    ba::ManualClock clock;
    cache::MetadataCache m(clock, 30s);
    for (const char* p : {"/a/old", "/a/old/x", "/a/new/y", "/a/oldest"}) {
        ASSERT_TRUE(m.store(p, plain_file(1)));
        ASSERT_TRUE(m.store_listing(p, listing_of({"z"})));
    }
    // Before the rename the map holds eight entries: the four paths, and a z below each of them
    // that came with its listing. This listing names two paths that are already there.
    ASSERT_TRUE(m.store_listing("/a", listing_of({"old", "oldest"})));
    auto renamed = plain_file(42);
    ASSERT_TRUE(m.rename("/a/old", "/a/new", renamed));

    auto entries = m.entry_map().lock();
    std::vector<std::string> keys;
    for (const auto& [key, entry] : **entries) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    // A stored listing stores its entries too (/a/oldest/z).
    EXPECT_EQ(keys, (std::vector<std::string>{"/a/new", "/a/oldest", "/a/oldest/z"}));
    // The new path holds the metadata passed to rename, stamped with the current time, so it
    // answers without asking the host.
    EXPECT_EQ(std::get<voduzo::filesystem::EntryMetadata>((*entries)->at("/a/new").value), renamed);
    EXPECT_EQ((*entries)->at("/a/new").fetched, clock.now());
    // Gives back the entry map before the listing map is taken, so that the test holds one lock at
    // a time.
    entries->unlock();

    auto listings = m.listing_map().lock();
    keys.clear();
    for (const auto& [key, listing] : **listings) keys.push_back(key);
    // The listing of /a is gone although /a did not move: it still named old and did not name new.
    EXPECT_EQ(keys, std::vector<std::string>{"/a/oldest"});
}

// A host answer asked for before a drop is not kept, whatever the drop and
// whatever path it was of (it may stand for a change the answer does not
// show); one asked for after it is. The asker's own drops, made on its
// thread, leave its answer kept; another thread's drop meanwhile does not.
TEST(MetadataCache, AnAnswerAskedForBeforeADropIsNotKept) {
    using Drop = std::function<void(cache::MetadataCache&)>;
    const struct {
        const char* name;
        Drop drop;
    } drops[] = {
        {"forget", [](cache::MetadataCache& m) { ASSERT_TRUE(m.forget("/a/f")); }},
        {"invalidate", [](cache::MetadataCache& m) { ASSERT_TRUE(m.invalidate("/elsewhere")); }},
        {"invalidate_folder_of", [](cache::MetadataCache& m) { ASSERT_TRUE(m.invalidate_folder_of("/a/new")); }},
        {"invalidate_subtree", [](cache::MetadataCache& m) { ASSERT_TRUE(m.invalidate_subtree("/a")); }},
        {"rename", [](cache::MetadataCache& m) { ASSERT_TRUE(m.rename("/a/t", "/a/u", plain_file(3))); }},
    };
    // Stores the three answers and says which of them the cache kept.
    const auto stores = [](cache::MetadataCache& m, cache::AskedAt asked) {
        std::vector<bool> kept;
        // /a/g and /b are touched by none of the drops, so losing them shows that the time of
        // asking decides, not the path. The values are stored in the order written.
        for (auto stored : {m.store("/a/f", plain_file(7), asked),
                            m.store_missing("/a/g", cache::AbsenceKind::NameNotFound, false, asked),
                            m.store_listing("/b", listing_of({"x"}), asked)}) {
            EXPECT_TRUE(stored);
            kept.push_back(stored && *stored);
        }
        return kept;
    };
    const std::vector<bool> all{true, true, true};
    const std::vector<bool> none{false, false, false};
    for (const auto& d : drops) {
        SCOPED_TRACE(d.name);
        ba::ManualClock clock;
        cache::MetadataCache m(clock, 30s);

        // Taken before the drop, as a request sent to the host at that moment would be.
        auto asked = m.asked_now();
        d.drop(m);
        EXPECT_EQ(stores(m, asked), none);
        EXPECT_TRUE(is_uncached(*m.lookup("/a/f")));
        EXPECT_TRUE(is_uncached(*m.lookup("/a/g")));
        EXPECT_TRUE(is_uncached(*m.lookup("/b/x")));
        EXPECT_EQ(*m.stored_listing("/b"), std::nullopt);

        // The same answers asked for after the drop are kept, so a drop does not shut the cache
        // for later ones.
        EXPECT_EQ(stores(m, m.asked_now()), all);
        EXPECT_EQ(std::get<voduzo::filesystem::EntryMetadata>(*m.lookup("/a/f")).size, 7u);

        auto own = m.asked_now();
        {
            // While the scope lives, drops made on this thread count as the asker's own. It is
            // closed before the answers are stored under the same token.
            cache::MetadataCache::OwnDrops scope(m, own);
            d.drop(m);
        }
        EXPECT_EQ(stores(m, own), all);

        auto mixed = m.asked_now();
        {
            cache::MetadataCache::OwnDrops scope(m, mixed);
            d.drop(m);
            // Joined inside the scope, so the other thread's drop surely falls between asking and
            // storing. That one drop spoils the answers, though the same drop by the asker is
            // forgiven.
            std::thread([&] { d.drop(m); }).join();
        }
        EXPECT_EQ(stores(m, mixed), none);
    }
}

// A folder the drive made is known to be an ordinary folder, for itself and
// its entries, for the time-to-live and until it is renamed or removed;
// lookups are not answered from it.
TEST(MetadataCache, AFolderTheDriveMadeIsKnownUntilItMovesOrAges) {
    using Step = std::function<void(cache::MetadataCache&, ba::ManualClock&)>;
    // Changes to entries leave what is known of /made true. Moving, replacing or removing /made
    // itself ends it, since the path may then stand for another folder or for none. The knowledge
    // reaches direct entries but not those of a subfolder.
    const struct {
        const char* what;
        Step step;
        const char* path;
        bool known;
    } cases[] = {
        {"the folder", [](auto&, auto&) {}, "/made", true},
        {"an entry", [](auto&, auto&) {}, "/made/new.txt", true},
        {"an entry of a folder in it", [](auto&, auto&) {}, "/made/sub/new.txt", false},
        {"another folder", [](auto&, auto&) {}, "/other/new.txt", false},
        {"after an entry was written", [](auto& m, auto&) { ASSERT_TRUE(m.invalidate("/made/w.txt")); },
         "/made/new.txt", true},
        {"after entries came and went", [](auto& m, auto&) { ASSERT_TRUE(m.invalidate_folder_of("/made/w.txt")); },
         "/made/new.txt", true},
        {"renamed away", [](auto& m, auto&) { ASSERT_TRUE(m.rename("/made", "/moved", plain_file(1))); },
         "/made/new.txt", false},
        {"renamed over", [](auto& m, auto&) { ASSERT_TRUE(m.rename("/else", "/made", plain_file(1))); },
         "/made/new.txt", false},
        {"removed", [](auto& m, auto&) { ASSERT_TRUE(m.invalidate_subtree("/made")); }, "/made/new.txt", false},
        {"found missing", [](auto& m, auto&) { ASSERT_TRUE(m.forget("/made")); }, "/made/new.txt", false},
        {"past the time-to-live", [](auto&, auto& clock) { clock.advance(1s); }, "/made/new.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ba::ManualClock clock;
        cache::MetadataCache m(clock, 30s);
        ASSERT_TRUE(m.note_made_folder("/made"));
        // The steps run at 29 s, when the folder is still known, so a false answer comes from the
        // step. The last case adds 1 s and reaches the limit of 30 s exactly.
        clock.advance(29s);
        c.step(m, clock);
        EXPECT_EQ(*m.in_made_folder(c.path), c.known);
        // Knowing the folder's kind says nothing about which names exist in it, so unlike a
        // listing it cannot answer Missing.
        EXPECT_TRUE(is_uncached(*m.lookup("/made/new.txt")));
    }
}

TEST(MetadataCache, ConcurrentLookupsOfOnePathWaitForOneLeader) {
    struct Case {
        const char* name;
        bool leader_finishes;
        bool failed;
        errors::NtStatus status;
        errors::NtStatus waiters_see;  // STATUS_SUCCESS: they succeed
    };
    const Case cases[] = {
        {"success", true, false, errors::STATUS_SUCCESS, errors::STATUS_SUCCESS},
        {"failure", true, true, errors::STATUS_OBJECT_NAME_NOT_FOUND, errors::STATUS_OBJECT_NAME_NOT_FOUND},
        {"leader gone", false, false, 0, errors::STATUS_INTERNAL_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ba::ManualClock clock;
        cache::MetadataCache m(clock, 30s);
        // The first caller gets the flight and becomes the leader, which has to ask the host;
        // callers that come while it is open get its slot to wait on.
        auto first = m.begin_lookup("/a/f");
        ASSERT_TRUE(first && std::holds_alternative<cache::LookupFlight>(*first));
        std::vector<std::shared_ptr<cache::LookupSlot>> slots;
        // begin_lookup does not block, so one thread can collect all three slots. They must be
        // taken before the flight ends, or the next caller would become a leader.
        for (int i = 0; i < 3; ++i) {
            auto joined = m.begin_lookup("/a/f");
            ASSERT_TRUE(joined && std::holds_alternative<std::shared_ptr<cache::LookupSlot>>(*joined));
            slots.push_back(std::get<std::shared_ptr<cache::LookupSlot>>(*joined));
        }
        // Sized before the threads start, so each writes its own element without a lock; the
        // results are read after the joins.
        std::vector<std::expected<void, errors::NtStatus>> seen(slots.size());
        std::vector<std::thread> waiters;
        for (std::size_t i = 0; i < slots.size(); ++i)
            waiters.emplace_back([&, i] { seen[i] = cache::wait_lookup(*slots[i]); });
        // Set up before the flight can end, so that the line about an abandoned lookup is caught.
        base::log::Capture log;
        {
            // Moved into this block so that the flight is destroyed at its end. If finish was not
            // called, the destructor releases the waiters with STATUS_INTERNAL_ERROR and logs it.
            // A thread that starts waiting after that still gets the result, because the slot
            // keeps it.
            auto flight = std::move(std::get<cache::LookupFlight>(*first));
            if (c.leader_finishes) flight.finish(c.failed, c.status);
        }
        EXPECT_EQ(
            log.text().find("metadata lookup abandoned; released waiting requests path=/a/f") != std::string::npos,
            !c.leader_finishes);
        for (auto& t : waiters) t.join();
        for (const auto& r : seen) {
            if (c.waiters_see == errors::STATUS_SUCCESS) { EXPECT_TRUE(r.has_value()); }
            else EXPECT_EQ(r.error(), c.waiters_see);
        }
        // The next lookup of the path asks the host again.
        auto next = m.begin_lookup("/a/f");
        // An ended flight is not joined again, even after a success. The result reaches those who
        // held its slot, and a later caller leads a lookup of its own.
        EXPECT_TRUE(next && std::holds_alternative<cache::LookupFlight>(*next));
    }
}

TEST(MetadataCache, APoisonedMapFailsItsOperations) {
    ba::ManualClock clock;
    cache::MetadataCache m(clock, 30s);
    voduzo_test::poison(m.listing_map());
    const auto failed = errors::STATUS_UNEXPECTED_NETWORK_ERROR;
    // No entry is stored for /a/b, so the lookup has to turn to the parent's listing and meets the
    // poisoned lock. It reports the failure rather than Uncached.
    EXPECT_EQ(m.lookup("/a/b").error(), failed);
    EXPECT_EQ(m.forget("/a/b").error(), failed);
    EXPECT_EQ(m.invalidate("/a/b").error(), failed);
    EXPECT_EQ(m.rename("/a/b", "/a/c", plain_file(1)).error(), failed);
    // The entry map is fine: the steps before the listing map stay done.
    EXPECT_TRUE(m.store("/a/b", plain_file(1)));
}

}  // namespace
