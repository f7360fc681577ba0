/*
 * Checks that the coroutine locks and Notify serve their waiters, drop cancelled ones and leave no
 * claim behind. Spawned contenders queue for a lock, record their id in a shared tally and leave
 * their hold there, so a test lets the next waiter in by clearing it. A spawned task must run
 * before it can queue, which is why tests await settle() before checking who waits. The last test
 * looks for lost or torn updates across worker threads.
 */
#include "base/async/clock.hpp"
#include "base/async/deadline.hpp"
#include "base/async/mutex.hpp"
#include "base/async/notify.hpp"
#include "base/async/runtime.hpp"
#include "base/async/rwlock.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/tests/async_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ba = base::async;
using namespace std::chrono_literals;

using base_test::run_body;
using base_test::settle;

// The primitives under one roof, so that the cancellation cases can run as a
// table over them.
struct Locks {
    ba::Semaphore semaphore{1};
    ba::Mutex mutex;
    ba::RwLock rw;

    // The count of 1 is the permit the semaphore was built with. Only rw is asked about its queue;
    // on the others a leaked hold shows as a missing permit or a locked mutex.
    bool idle() const {
        return semaphore.available_permits() == 1 && !mutex.is_locked() && rw.readers() == 0 && !rw.write_locked() &&
               rw.waiting() == 0;
    }
};

using Hold = std::shared_ptr<void>;
using Take = ba::Awaitable<Hold> (*)(Locks&);

// Hold hides which guard is inside, yet the shared_ptr keeps that guard's own deleter, so dropping
// the last copy destroys the guard and gives the lock back.
ba::Awaitable<Hold> take_permit(Locks& l) {
    co_return std::make_shared<ba::SemaphorePermit>(co_await l.semaphore.acquire());
}
ba::Awaitable<Hold> take_mutex(Locks& l) { co_return std::make_shared<ba::MutexGuard>(co_await l.mutex.lock()); }
ba::Awaitable<Hold> take_read(Locks& l) { co_return std::make_shared<ba::ReadGuard>(co_await l.rw.read()); }
ba::Awaitable<Hold> take_write(Locks& l) { co_return std::make_shared<ba::WriteGuard>(co_await l.rw.write()); }

// Never completes; only cancellation ends it.
ba::Awaitable<void> park_forever() {
    ba::Notify never;
    auto waiter = never.register_waiter();
    co_await waiter.wait();
}

// got names the contenders that have held the lock, without their order; kept keeps their holds
// alive after the tasks end, until a test clears it.
struct Tally {
    std::set<int> got;
    std::vector<Hold> kept;
};

// Records the id as soon as the hold arrives. With park_after the hold stays in this frame, where
// an abort destroys it; otherwise it moves to kept and outlives the task. The locks and the tally
// are taken by reference and must outlive the task.
ba::Awaitable<void> contender(Take take, Locks& l, Tally& tally, int id, bool park_after) {
    auto hold = co_await take(l);
    tally.got.insert(id);
    if (park_after) co_await park_forever();
    tally.kept.push_back(std::move(hold));
}

// A waiter that is aborted while parked, one whose deadline elapses, and one
// that is aborted just as the hold is handed to it: none of them keeps a claim,
// every other waiter is served, and the lock ends up free.
TEST(LockCancellation, DroppedWaitersLeakNothing) {
    struct Case {
        const char* name;
        Take holder;
        Take waiter;
    };
    // Each holder shuts its waiter out. Readers behind a reader are not a case, because they would
    // enter at once and break the check that got is empty.
    const Case cases[] = {
        {"semaphore", take_permit, take_permit},
        {"mutex", take_mutex, take_mutex},
        {"writer behind a writer", take_write, take_write},
        {"readers behind a writer", take_write, take_read},
        {"writer behind a reader", take_read, take_write},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_body([&c]() -> ba::Awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            Locks l;
            Tally tally;
            ba::ManualClock clock;

            auto held = co_await c.holder(l);
            auto first = ba::spawn(ex, contender(c.waiter, l, tally, 1, false));
            auto aborted = ba::spawn(ex, contender(c.waiter, l, tally, 2, false));
            // The lambda captures nothing and takes all it needs as parameters: those live in the
            // coroutine frame, while captures would die with the temporary lambda before the task
            // finished.
            auto timed = ba::spawn(ex, [](Take take, Locks& l, Tally& tally, ba::Clock& clock) -> ba::Awaitable<bool> {
                auto r = co_await ba::timeout(clock, 1s, take(l));
                if (r) tally.got.insert(3);
                co_return r.has_value();
            }(c.waiter, l, tally, clock));
            // Contender 4 queues behind the two that give up, so it is served only if neither of
            // them leaves a claim in front of it.
            auto last = ba::spawn(ex, contender(c.waiter, l, tally, 4, false));
            co_await settle();
            EXPECT_TRUE(tally.got.empty());

            aborted.abort();
            EXPECT_TRUE(!(co_await aborted.join()));
            clock.advance(1s);
            EXPECT_EQ((co_await timed.join()).value(), false);

            held.reset();
            (void)co_await first.join();
            // Where holds are exclusive, contender 4 can enter only once contender 1's hold goes.
            // Waiting readers can enter together on the release above, so this clear may drop both
            // holds.
            tally.kept.clear();
            (void)co_await last.join();
            EXPECT_EQ(tally.got, (std::set<int>{1, 4}));
            tally.kept.clear();
            co_await settle();
            EXPECT_TRUE(l.idle());

            // Handed over and aborted in the same turn: the hold reaches the
            // aborted task, which gives it back as it unwinds.
            held = co_await c.holder(l);
            // Contender 5 parks with its hold instead of storing it, so in the exclusive cases
            // contender 6 gets in only if the abort gives that hold back.
            auto handed = ba::spawn(ex, contender(c.waiter, l, tally, 5, true));
            auto next = ba::spawn(ex, contender(c.waiter, l, tally, 6, false));
            co_await settle();
            held.reset();
            handed.abort();
            EXPECT_TRUE(!(co_await handed.join()));
            (void)co_await next.join();
            EXPECT_TRUE(tally.got.contains(6));
            tally.kept.clear();
            co_await settle();
            EXPECT_TRUE(l.idle());
        });
    }
}

TEST(RwLock, WaitersAreServedInArrivalOrderAndAWaitingWriterHoldsOffLaterReaders) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Locks l;
        Tally tally;
        auto r1 = co_await l.rw.read();
        auto r2 = l.rw.try_read();
        CO_ASSERT(r2.has_value());
        EXPECT_FALSE(l.rw.try_write().has_value());

        auto w1 = ba::spawn(ex, contender(take_write, l, tally, 1, false));
        // Lets writer 1 queue before the others, as the rest of the test relies on this order:
        // writer 1, reader 3, writer 2, readers 4 and 5.
        co_await settle();
        // A reader arriving after the waiting writer waits behind it.
        EXPECT_FALSE(l.rw.try_read().has_value());
        auto r3 = ba::spawn(ex, contender(take_read, l, tally, 3, false));
        auto w2 = ba::spawn(ex, contender(take_write, l, tally, 2, false));
        auto r4 = ba::spawn(ex, contender(take_read, l, tally, 4, false));
        auto r5 = ba::spawn(ex, contender(take_read, l, tally, 5, false));
        co_await settle();
        EXPECT_TRUE(tally.got.empty());
        EXPECT_EQ(l.rw.waiting(), 5u);

        r1.unlock();
        co_await settle();
        EXPECT_TRUE(tally.got.empty());  // one reader still holds
        r2->unlock();
        (void)co_await w1.join();
        EXPECT_EQ(tally.got, (std::set<int>{1}));

        tally.kept.clear();  // writer 1 done: reader 3 goes, writer 2 still waits
        (void)co_await r3.join();
        // Gives the tasks still queued a chance to enter wrongly: reader 3's hold is in kept, so
        // writer 2 must wait, and readers 4 and 5 must stay behind it.
        co_await settle();
        EXPECT_EQ(tally.got, (std::set<int>{1, 3}));

        tally.kept.clear();  // reader 3 done: writer 2 alone
        (void)co_await w2.join();
        co_await settle();
        EXPECT_EQ(tally.got, (std::set<int>{1, 2, 3}));
        EXPECT_TRUE(l.rw.write_locked());

        tally.kept.clear();  // the readers queued behind it enter together
        (void)co_await r4.join();
        (void)co_await r5.join();
        EXPECT_EQ(l.rw.readers(), 2u);
        tally.kept.clear();
        // r1 and r2 are still in scope, but unlock() has already given up their shares, so they do
        // not count here.
        EXPECT_TRUE(l.idle());
    });
}

TEST(RwLock, AnAbortedWriterAtTheHeadLetsTheReadersBehindItIn) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Locks l;
        Tally tally;
        auto reading = co_await l.rw.read();
        auto writer = ba::spawn(ex, contender(take_write, l, tally, 1, false));
        auto reader = ba::spawn(ex, contender(take_read, l, tally, 2, false));
        co_await settle();
        EXPECT_TRUE(tally.got.empty());
        // The first reader keeps its guard throughout, so no release can wake the waiting one; the
        // abort itself must, or the join below would never return.
        writer.abort();
        (void)co_await reader.join();
        EXPECT_EQ(tally.got, (std::set<int>{2}));
        EXPECT_EQ(l.rw.readers(), 2u);
    });
}

TEST(Semaphore, ClosingWakesWaitersAndRefusesLaterAcquires) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ba::Semaphore gate(1);
        auto out = co_await gate.acquire();
        auto waiting = ba::spawn(ex, [](ba::Semaphore& gate) -> ba::Awaitable<bool> {
            auto p = co_await gate.acquire_or_closed();
            co_return !p && p.error() == ba::SemaphoreClosed{};
        }(gate));
        co_await settle();
        EXPECT_EQ(gate.waiting(), 1u);
        gate.close();
        EXPECT_TRUE(gate.is_closed());
        EXPECT_EQ((co_await waiting.join()).value(), true);
        EXPECT_EQ(gate.waiting(), 0u);

        EXPECT_FALSE((co_await gate.acquire_or_closed()).has_value());
        EXPECT_FALSE(static_cast<bool>(co_await gate.acquire()));
        EXPECT_FALSE(gate.try_acquire().has_value());
        // A permit that was out stays valid and is given back as usual.
        EXPECT_TRUE(static_cast<bool>(out));
        out.reset();
        // The permit is back and counted, so the refusal after it comes from the closing and not
        // from a shortage.
        EXPECT_EQ(gate.available_permits(), 1u);
        EXPECT_FALSE(gate.try_acquire().has_value());
    });
}

TEST(Notify, ARegistrationMadeBeforeTheCheckSeesTheNotification) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ba::Notify changed;

        // Notified between registration and wait: the wait completes at once.
        auto early = changed.register_waiter();
        EXPECT_FALSE(early.notified());
        changed.notify_all();
        EXPECT_TRUE(early.notified());
        co_await early.wait();

        // A notification is not kept for registrations made after it.
        auto late = changed.register_waiter();
        EXPECT_FALSE(late.notified());

        // Every parked waiter wakes; an aborted one leaves nothing behind.
        int woken = 0;
        auto waiter = [](ba::Notify& changed, int& woken) -> ba::Awaitable<void> {
            auto w = changed.register_waiter();
            co_await w.wait();
            ++woken;
        };
        auto a = ba::spawn(ex, waiter(changed, woken));
        auto b = ba::spawn(ex, waiter(changed, woken));
        auto quitter = ba::spawn(ex, waiter(changed, woken));
        co_await settle();
        EXPECT_EQ(changed.waiting(), 3u);
        quitter.abort();
        (void)co_await quitter.join();
        EXPECT_EQ(changed.waiting(), 2u);
        changed.notify_all();
        (void)co_await a.join();
        (void)co_await b.join();
        EXPECT_EQ(woken, 2);
        EXPECT_EQ(changed.waiting(), 0u);
        // late was registered after the first notify_all and before the second, which marks it
        // although nothing awaited it.
        EXPECT_TRUE(late.notified());
    });
}

// Many threads: the locks keep their data consistent (run under the thread
// sanitizer build to check the primitives themselves).
TEST(LockThreads, MutexAndRwLockExcludeAcrossThreads) {
    ba::Runtime rt({.worker_threads = 4});
    struct Shared {
        ba::Mutex mutex;
        ba::RwLock rw;
        long counter = 0;
        long left = 0;
        long right = 0;
        bool torn = false;
    } shared;
    std::vector<ba::JoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) {
        tasks.push_back(rt.spawn([](Shared& s, bool reader) -> ba::Awaitable<void> {
            for (int i = 0; i < 200; ++i) {
                {
                    auto g = co_await s.mutex.lock();
                    const long seen = s.counter;
                    // Yielding between the read and the write invites other tasks in: if two held
                    // the mutex at once, both could read 7 and both store 8, losing an increment.
                    co_await ba::yield_now();
                    s.counter = seen + 1;
                }
                if (reader) {
                    auto r = co_await s.rw.read();
                    if (s.left != s.right) s.torn = true;
                } else {
                    auto w = co_await s.rw.write();
                    ++s.left;
                    // Here left is one ahead of right, which a reader let in beside the writer
                    // would record as torn.
                    co_await ba::yield_now();
                    ++s.right;
                }
            }
        }(shared, t % 2 == 0)));
    }
    // Joins the tasks before the plain fields are read without a lock, and before shared, declared
    // after rt and so destroyed first, goes away.
    for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).has_value());
    EXPECT_EQ(shared.counter, 8 * 200);
    EXPECT_EQ(shared.left, 4 * 200);
    EXPECT_FALSE(shared.torn);
    rt.shutdown();
}

}  // namespace
