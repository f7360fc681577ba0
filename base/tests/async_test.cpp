#include "base/async/answer_due.hpp"
#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/deadline.hpp"
#include "base/async/idle_call.hpp"
#include "base/async/idle_look.hpp"
#include "base/async/mutex.hpp"
#include "base/async/notify.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/resume.hpp"
#include "base/async/runtime.hpp"
#include "base/async/rwlock.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "base/tests/async_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ba = base::async;
using namespace std::chrono_literals;

using base_test::run_body;
using base_test::settle;

TEST(Channel, FullQueueIsRefusedAtOnce) {
    auto [tx, rx] = ba::channel<int>(2);
    EXPECT_EQ(tx.capacity(), 2u);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    auto third = tx.try_send(3);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), ba::TrySendError::Full);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_TRUE(tx.try_send(3));  // room again
    EXPECT_EQ(rx.size(), 2u);
}

TEST(Channel, ClosedChannelsRefuseAndDrain) {
    run_body([]() -> ba::Awaitable<void> {
        auto [tx, rx] = ba::channel<std::string>(4);
        auto tx2 = tx;
        EXPECT_TRUE(tx.try_send("a"));
        EXPECT_TRUE(tx2.try_send("b"));
        { auto drop = std::move(tx); }
        EXPECT_TRUE(tx2.try_send("c"));  // one sender still alive
        { auto drop = std::move(tx2); }
        // Every sender gone: buffered values still arrive, then the end.
        EXPECT_EQ(co_await rx.recv(), "a");
        EXPECT_EQ(co_await rx.recv(), "b");
        EXPECT_EQ(co_await rx.recv(), "c");
        EXPECT_EQ(co_await rx.recv(), std::nullopt);

        auto [tx3, rx3] = ba::channel<int>(1);
        rx3.close();
        EXPECT_EQ(tx3.try_send(1).error(), ba::TrySendError::Closed);
        EXPECT_TRUE(tx3.is_closed());
        auto [tx4, rx4] = ba::channel<int>(1);
        { auto drop = std::move(rx4); }
        EXPECT_EQ(tx4.try_send(1).error(), ba::TrySendError::Closed);
    });
}

TEST(Channel, WaitingReceiverIsWokenBySendAndByLastSenderDrop) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = ba::channel<int>(1);
        auto consumer = ba::spawn(ex, [](ba::Receiver<int> rx) -> ba::Awaitable<int> {
            int sum = 0;
            while (auto v = co_await rx.recv()) sum += *v;
            co_return sum;
        }(std::move(rx)));
        for (int i = 1; i <= 10; ++i) {
            co_await settle();  // the consumer is parked on an empty queue
            EXPECT_TRUE(tx.try_send(i));
        }
        { auto drop = std::move(tx); }
        auto sum = co_await consumer.join();
        EXPECT_EQ(sum.value(), 55);
    });
}

TEST(Channel, ManyProducersOnManyThreadsLoseNothing) {
    ba::Runtime rt({.worker_threads = 4});
    auto [tx, rx] = ba::channel<int>(8);
    constexpr int kProducers = 4, kEach = 500;
    std::vector<ba::JoinHandle<void>> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.push_back(rt.spawn([](ba::Sender<int> tx) -> ba::Awaitable<void> {
            for (int i = 1; i <= kEach;) {
                if (tx.try_send(i)) ++i;
                else co_await ba::yield_now();  // full: the caller chooses to retry
            }
        }(tx)));
    }
    { auto drop = std::move(tx); }
    long total = rt.block_on([](ba::Receiver<int> rx) -> ba::Awaitable<long> {
        long sum = 0;
        while (auto v = co_await rx.recv()) sum += *v;
        co_return sum;
    }(std::move(rx)));
    EXPECT_EQ(total, kProducers * (kEach * (kEach + 1L) / 2));
}

// A ResumeWoken scope runs the task a send woke before resume() returns
// only where that is sound; everywhere else the task runs later, as without
// the scope, and nothing is lost.
TEST(ResumeWoken, TheWokenTaskRunsAtOnceOnlyWhereItMay) {
    enum class Case { Resumed, LeftWithoutResume, WokenOnTheSendersStrand, Cancelled, WokenByTheResumedTask };
    struct Row {
        const char* name;
        Case how;
        bool ran_within_resume;
    };
    const Row rows[] = {
        {"a receiver waiting on its own strand", Case::Resumed, true},
        {"a scope that ends without resume", Case::LeftWithoutResume, false},
        {"a receiver on the sender's own strand", Case::WokenOnTheSendersStrand, false},
        {"a cancelled wait", Case::Cancelled, false},
        {"a task woken by the resumed one", Case::WokenByTheResumedTask, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        run_body([&row]() -> ba::Awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto [tx, rx] = ba::channel<int>(1);
            auto [relay_tx, relay_rx] = ba::channel<int>(1);
            bool woken = false;
            bool relayed = false;
            bool ran_within_resume = false;
            asio::cancellation_signal cancel;
            const auto receive = [&](ba::Receiver<int> rx) -> ba::Awaitable<void> {
                if (row.how == Case::Cancelled) {
                    auto [ec] = co_await rx.async_wait_ready(
                        asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
                    woken = ec == asio::error::operation_aborted;
                    co_return;
                }
                woken = (co_await rx.recv()) == 7;
                if (row.how == Case::WokenByTheResumedTask) (void)relay_tx.try_send(8);
            };
            const auto wake = [&] {
                ba::ResumeWoken scope;
                if (row.how == Case::Cancelled) cancel.emit(asio::cancellation_type::terminal);
                else EXPECT_TRUE(tx.try_send(7));
                if (row.how == Case::LeftWithoutResume) return;
                scope.resume();
                ran_within_resume = row.how == Case::WokenByTheResumedTask ? relayed : woken;
            };
            // Named: a coroutine lambda's captures live in the lambda object.
            const auto take_relayed = [&](ba::Receiver<int> rx) -> ba::Awaitable<void> {
                relayed = (co_await rx.recv()) == 8;
            };
            const auto send_from_task = [&]() -> ba::Awaitable<void> {
                wake();
                co_return;
            };
            auto relay = ba::spawn(ex, take_relayed(std::move(relay_rx)));
            if (row.how == Case::WokenOnTheSendersStrand) {
                // Receiver and sender are two tasks of one strand.
                auto strand = ba::task_strand(ex);
                auto receiver = ba::spawn_on(strand, receive(std::move(rx)));
                co_await settle();
                auto sender = ba::spawn_on(strand, send_from_task());
                (void)co_await sender.join();
                (void)co_await receiver.join();
            } else {
                auto receiver = ba::spawn(ex, receive(std::move(rx)));
                co_await settle();  // parked on the empty queue
                wake();
                EXPECT_EQ(woken, row.how == Case::Resumed || row.how == Case::WokenByTheResumedTask);
                (void)co_await receiver.join();
            }
            EXPECT_EQ(ran_within_resume, row.ran_within_resume);
            EXPECT_TRUE(woken);
            if (row.how != Case::WokenByTheResumedTask) (void)relay_tx.try_send(8);
            (void)co_await relay.join();
            EXPECT_TRUE(relayed);
        });
    }
}

// From a thread that does not run the woken task's executor, resume() only
// hands the task to that executor's thread.
TEST(ResumeWoken, OutsideTheExecutorTheTaskRunsOnItsOwnThread) {
    ba::Runtime rt({.worker_threads = 1});
    auto [tx, rx] = ba::channel<int>(1);
    auto receiver = rt.spawn([](ba::Receiver<int> rx) -> ba::Awaitable<std::thread::id> {
        EXPECT_EQ(co_await rx.recv(), 7);
        co_return std::this_thread::get_id();
    }(std::move(rx)));
    {
        ba::ResumeWoken scope;
        EXPECT_TRUE(tx.try_send(7));
        scope.resume();
    }
    auto ran_on = rt.block_on(receiver.join());
    ASSERT_TRUE(ran_on);
    EXPECT_NE(*ran_on, std::this_thread::get_id());
}

TEST(Oneshot, DeliversOnceAndReportsADroppedSide) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            auto [tx, rx] = ba::oneshot<std::string>();
            auto waiter =
                ba::spawn(ex, [](ba::OneshotReceiver<std::string> rx) -> ba::Awaitable<std::optional<std::string>> {
                    co_return co_await rx.recv();
                }(std::move(rx)));
            co_await settle();
            EXPECT_FALSE(tx.is_closed());
            EXPECT_TRUE(tx.send("reply"));
            EXPECT_EQ((co_await waiter.join()).value(), "reply");
        }
        {
            auto [tx, rx] = ba::oneshot<int>();
            { auto drop = std::move(tx); }
            EXPECT_EQ(co_await rx.recv(), std::nullopt);
        }
        {
            auto [tx, rx] = ba::oneshot<int>();
            EXPECT_EQ(rx.try_recv().error(), ba::OneshotReceiver<int>::TryRecvError::Empty);
            { auto drop = std::move(rx); }
            EXPECT_TRUE(tx.is_closed());
            EXPECT_FALSE(tx.send(1));
        }
        {
            auto [tx, rx] = ba::oneshot<int>();
            EXPECT_TRUE(tx.send(7));
            EXPECT_EQ(rx.try_recv().value(), 7);
        }
    });
}

TEST(Watch, ReceiversSeeTheLatestValueAndTheSenderGoing) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = ba::watch<int>(0);
        auto rx2 = tx.subscribe();
        EXPECT_FALSE(rx.has_changed());
        EXPECT_FALSE(rx.changed_or_closed());
        EXPECT_EQ(rx.borrow_and_closed(), std::pair(0, false));
        auto ready = ba::spawn(ex, [](ba::WatchReceiver<int> rx) -> ba::Awaitable<std::optional<int>> {
            co_return co_await rx.wait_for([](int v) { return v >= 3; });
        }(rx2));
        for (int v = 1; v <= 4; ++v) {
            tx.send(v);
            co_await settle();
        }
        EXPECT_EQ((co_await ready.join()).value(), 3);

        EXPECT_TRUE(rx.has_changed());
        EXPECT_TRUE(rx.changed_or_closed());
        EXPECT_EQ(rx.borrow_and_closed(), std::pair(4, false));
        EXPECT_TRUE(co_await rx.changed());  // only the latest counts
        EXPECT_EQ(rx.borrow(), 4);
        EXPECT_FALSE(rx.has_changed());
        EXPECT_FALSE(rx.changed_or_closed());
        EXPECT_FALSE(tx.send_if_modified([](int& v) { return false; }));
        EXPECT_TRUE(tx.send_if_modified([](int& v) {
            v = 9;
            return true;
        }));

        auto waiter = ba::spawn(ex, [](ba::WatchReceiver<int> rx) -> ba::Awaitable<std::optional<int>> {
            co_return co_await rx.wait_for([](int v) { return v == 100; });
        }(rx2));
        co_await settle();
        { auto drop = std::move(tx); }
        EXPECT_EQ((co_await waiter.join()).value(), std::nullopt);
        EXPECT_EQ(rx.borrow_and_closed(), std::pair(9, true));
        EXPECT_TRUE(co_await rx.changed());   // the 9 was not seen yet
        EXPECT_FALSE(rx.has_changed());
        EXPECT_TRUE(rx.changed_or_closed());  // nothing new, but the sender is gone
        EXPECT_FALSE(co_await rx.changed());  // sender gone, nothing new
    });
}

TEST(Task, AbortEndsAWaitingTaskAndJoinSaysSo) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = ba::channel<int>(1);
        auto task = ba::spawn(ex, [](ba::Receiver<int>& rx) -> ba::Awaitable<int> {
            auto v = co_await rx.recv();
            co_return v.value_or(-1);
        }(rx));
        co_await settle();
        EXPECT_FALSE(task.is_finished());
        task.abort();
        auto r = co_await task.join();
        CO_ASSERT(!r);
        EXPECT_TRUE(r.error().is_aborted());
        EXPECT_EQ(r.error().display(), "task was aborted");
        // The aborted receive left no waiter behind: a send is buffered, not lost.
        EXPECT_TRUE(tx.try_send(5));
        EXPECT_EQ(rx.try_recv(), 5);
    });
}

TEST(Task, OutcomesOfFinishedFailingAndNeverStartedTasks) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto ok = ba::spawn(ex, []() -> ba::Awaitable<int> { co_return 42; }());
        co_await settle();
        ok.abort();  // too late: the value stands
        EXPECT_EQ((co_await ok.join()).value(), 42);

        auto failing = ba::spawn(ex, []() -> ba::Awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        }());
        auto f = co_await failing.join();
        CO_ASSERT(!f);
        EXPECT_FALSE(f.error().is_aborted());
        EXPECT_EQ(f.error().display(), "task failed: boom");

        std::atomic<bool> ran{false};
        auto never = ba::spawn(ex, [](std::atomic<bool>& ran) -> ba::Awaitable<void> {
            ran = true;
            co_return;
        }(ran));
        never.abort();  // before it ever ran
        auto n = co_await never.join();
        EXPECT_TRUE(!n && n.error().is_aborted());
        EXPECT_FALSE(ran);

        // A task that never suspends on a cancellable operation still stops at its next await.
        auto busy = ba::spawn(ex, []() -> ba::Awaitable<int> {
            for (int i = 0; i < 1000000; ++i) co_await ba::yield_now();
            co_return 1;
        }());
        co_await settle(3);
        busy.abort();
        auto b = co_await busy.join();
        EXPECT_TRUE(!b && b.error().is_aborted());
    });
}

TEST(Deadline, ElapsedBudgetCancelsTheOperation) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ba::ManualClock clock;
        auto [tx, rx] = ba::channel<int>(1);
        auto task = ba::spawn(
            ex, [](ba::Clock& clock, ba::Receiver<int>& rx) -> ba::Awaitable<base::Result<std::optional<int>>> {
                co_return co_await ba::with_deadline(clock, 30s, rx.recv(), "timed out waiting for reply");
            }(clock, rx));
        co_await settle();
        EXPECT_EQ(clock.sleepers(), 1u);
        clock.advance(29s);
        co_await settle();
        EXPECT_FALSE(task.is_finished());
        clock.advance(1s);
        auto r = (co_await task.join()).value();
        CO_ASSERT(!r);
        auto io = base::find_io_error(*r.error());
        CO_ASSERT(io != nullptr);
        EXPECT_EQ(io->kind(), base::IoErrorKind::TimedOut);
        EXPECT_EQ(r.error()->display(), "timed out waiting for reply");
        EXPECT_EQ(clock.sleepers(), 0u);
        // The cancelled receive is gone; the next value waits in the queue.
        EXPECT_TRUE(tx.try_send(1));
        EXPECT_EQ(rx.try_recv(), 1);
    });
}

TEST(Deadline, ResultReadyWhenTheDeadlineIsCheckedWins) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ba::ManualClock clock;
        auto [tx, rx] = ba::channel<int>(1);
        auto task =
            ba::spawn(ex,
                      [](ba::Clock& clock,
                         ba::Receiver<int>& rx) -> ba::Awaitable<std::expected<std::optional<int>, ba::Elapsed>> {
                          co_return co_await ba::timeout(clock, 10s, rx.recv());
                      }(clock, rx));
        co_await settle();
        // The timer fires first, and in the same turn the value is handed to the
        // parked receive: the value must not be lost.
        clock.advance(10s);
        EXPECT_TRUE(tx.try_send(7));
        auto r = (co_await task.join()).value();
        CO_ASSERT(r);
        EXPECT_EQ(*r, 7);

        // A value already queued beats a zero budget.
        EXPECT_TRUE(tx.try_send(8));
        auto z = co_await ba::timeout(clock, 0s, rx.recv());
        CO_ASSERT(z);
        EXPECT_EQ(*z, 8);

        // Plain values and void operations.
        auto plain = co_await ba::with_deadline(clock, 1s, []() -> ba::Awaitable<int> { co_return 3; }());
        EXPECT_EQ(plain.value(), 3);
        auto nothing = co_await ba::with_deadline(clock, 1s, []() -> ba::Awaitable<void> { co_return; }());
        EXPECT_TRUE(nothing);
    });
}

TEST(Deadline, AbortingTheCallerCancelsBothSides) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ba::ManualClock clock;
        auto [tx, rx] = ba::channel<int>(1);
        auto task = ba::spawn(ex, [](ba::Clock& clock, ba::Receiver<int>& rx) -> ba::Awaitable<void> {
            (void)co_await ba::timeout(clock, 10s, rx.recv());
        }(clock, rx));
        co_await settle();
        task.abort();
        auto r = co_await task.join();
        EXPECT_TRUE(!r && r.error().is_aborted());
        EXPECT_EQ(clock.sleepers(), 0u);
    });
}

TEST(Deadline, CancellingASleeperBetweenOthersLeavesThemWaiting) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ba::ManualClock clock;
        auto sleeper = [](ba::Clock& clock, ba::Duration d) -> ba::Awaitable<void> { co_await clock.sleep_for(d); };
        auto first = ba::spawn(ex, sleeper(clock, 10s));
        auto middle = ba::spawn(ex, sleeper(clock, 20s));
        auto last = ba::spawn(ex, sleeper(clock, 30s));
        co_await settle();
        CO_ASSERT(clock.sleepers() == 3u);
        // The middle waiter leaves the list from between the other two.
        middle.abort();
        auto aborted = co_await middle.join();
        EXPECT_TRUE(!aborted && aborted.error().is_aborted());
        EXPECT_EQ(clock.sleepers(), 2u);
        clock.advance(30s);
        EXPECT_TRUE(co_await first.join());
        EXPECT_TRUE(co_await last.join());
    });
}

TEST(Deadline, SteadyClockExpires) {
    run_body([]() -> ba::Awaitable<void> {
        auto [tx, rx] = ba::channel<int>(1);
        auto r = co_await ba::with_deadline(ba::steady_clock(), 1ms, rx.recv());
        CO_ASSERT(!r);
        EXPECT_EQ(base::find_io_error(*r.error())->kind(), base::IoErrorKind::TimedOut);
    });
}

// The real clock's sleepers share one timer per context: sleeps end in
// deadline order and never early, whatever order they started in, and a
// long sleep that is cancelled (the timer armed for it) delays none of them.
TEST(Deadline, SteadyClockSleepsEndInDeadlineOrder) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Each sleep's deadline in the order the sleeps ended: a start delayed
        // on a busy machine moves its deadline, and so its place in the order,
        // rather than failing the test.
        std::vector<std::pair<std::chrono::steady_clock::time_point, int>> ended;
        bool early = false;
        auto sleeper = [&](int tag, std::chrono::milliseconds d) -> ba::Awaitable<void> {
            const auto deadline = std::chrono::steady_clock::now() + d;
            co_await ba::steady_clock().sleep_until(deadline);
            if (std::chrono::steady_clock::now() < deadline) early = true;
            ended.emplace_back(deadline, tag);
        };
        auto hour = ba::spawn(ex, sleeper(0, std::chrono::hours(1)));
        co_await settle();
        auto third = ba::spawn(ex, sleeper(3, 6ms));
        auto first = ba::spawn(ex, sleeper(1, 2ms));
        auto second = ba::spawn(ex, sleeper(2, 4ms));
        hour.abort();
        auto aborted = co_await hour.join();
        EXPECT_TRUE(!aborted && aborted.error().is_aborted());
        (void)co_await third.join();
        (void)co_await first.join();
        (void)co_await second.join();
        CO_ASSERT(ended.size() == 3u);
        EXPECT_TRUE(std::ranges::is_sorted(ended, {}, &decltype(ended)::value_type::first));
        std::vector<int> tags;
        for (const auto& e : ended) tags.push_back(e.second);
        std::ranges::sort(tags);
        EXPECT_EQ(tags, (std::vector<int>{1, 2, 3}));
        EXPECT_FALSE(early);
    });
}

// Bounded waits on the real clock from the threads of one runtime: most end
// before their deadline (their sleep leaves early), some by it.
TEST(Deadline, SteadyClockSleepsFromSeveralThreads) {
    ba::Runtime rt({.worker_threads = 4});
    std::vector<ba::JoinHandle<int>> tasks;
    for (int t = 0; t < 8; ++t) {
        tasks.push_back(rt.spawn([]() -> ba::Awaitable<int> {
            int elapsed = 0;
            for (int i = 0; i < 20; ++i) {
                auto [tx, rx] = ba::channel<int>(1);
                if (i % 4 != 0) (void)tx.try_send(i);
                auto r = co_await ba::timeout(ba::steady_clock(), i % 4 == 0 ? 200us : std::chrono::hours(1), rx.recv());
                if (!r) ++elapsed;
            }
            co_return elapsed;
        }()));
    }
    for (auto& task : tasks) EXPECT_EQ(*rt.block_on(task.join()), 5);
}

// Waits for a permit of `gate`, keeps it in `kept` and notes `id` in `order`.
ba::Awaitable<void> take_in_turn(ba::Semaphore& gate, std::vector<int>& order, std::vector<ba::SemaphorePermit>& kept,
                                 int id) {
    kept.push_back(co_await gate.acquire());
    order.push_back(id);
}

TEST(Semaphore, PermitsGoInArrivalOrderAndComeBackWhenDropped) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ba::Semaphore gate(2);
        auto a = co_await gate.acquire();
        auto b = gate.try_acquire();
        CO_ASSERT(b.has_value());
        EXPECT_FALSE(gate.try_acquire().has_value());

        std::vector<int> order;
        std::vector<ba::SemaphorePermit> kept;
        auto first = ba::spawn(ex, take_in_turn(gate, order, kept, 1));
        auto second = ba::spawn(ex, take_in_turn(gate, order, kept, 2));
        co_await settle();
        EXPECT_TRUE(order.empty());
        // A waiter that gives up leaves no claim behind.
        auto quitter = ba::spawn(ex, take_in_turn(gate, order, kept, 3));
        co_await settle();
        quitter.abort();
        (void)co_await quitter.join();

        a.reset();
        co_await settle();
        EXPECT_EQ(order, std::vector<int>{1});
        b.reset();
        (void)co_await first.join();
        (void)co_await second.join();
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
        EXPECT_EQ(gate.available_permits(), 0u);
        kept.clear();
        EXPECT_EQ(gate.available_permits(), 2u);
    });
}

TEST(Semaphore, APermitOnItsWayToADestroyedWaiterIsReturned) {
    ba::Semaphore gate(1);
    auto held = gate.try_acquire();
    {
        asio::io_context io;
        asio::co_spawn(
            io, [](ba::Semaphore& gate) -> ba::Awaitable<void> { auto permit = co_await gate.acquire(); }(gate),
            asio::detached);
        while (io.poll() > 0) {
        }
        held.reset();  // granted to the parked waiter, whose context goes away unrun
    }
    EXPECT_EQ(gate.available_permits(), 1u);
}

// Several permits in one: taken up to what is free, split apart, and given
// back together, one to each waiter in arrival order (an aborted waiter
// skipped, no claim left) and the rest to the pool; none while anyone waits.
TEST(Semaphore, SeveralPermitsAreTakenAndGivenBackTogether) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ba::Semaphore gate(5);
        EXPECT_FALSE(gate.try_acquire_up_to(0).has_value());
        auto three = gate.try_acquire_up_to(3);
        CO_ASSERT(three.has_value());
        EXPECT_EQ(three->count(), 3u);
        EXPECT_EQ(gate.available_permits(), 2u);
        auto rest = gate.try_acquire_up_to(10);
        CO_ASSERT(rest.has_value());
        EXPECT_EQ(rest->count(), 2u);
        EXPECT_EQ(gate.available_permits(), 0u);
        EXPECT_FALSE(gate.try_acquire_up_to(1).has_value());

        // Split: a part goes back alone, the rest stays held.
        auto one = three->split(1);
        EXPECT_EQ(one.count(), 1u);
        EXPECT_EQ(three->count(), 2u);
        one.reset();
        EXPECT_EQ(one.count(), 0u);
        EXPECT_EQ(gate.available_permits(), 1u);
        EXPECT_EQ(three->split(0).count(), 0u);
        auto all = three->split(7);  // more than it holds: all of them
        EXPECT_EQ(all.count(), 2u);
        EXPECT_FALSE(static_cast<bool>(*three));
        EXPECT_EQ(three->count(), 0u);
        ba::SemaphorePermit moved = std::move(all);
        EXPECT_EQ(moved.count(), 2u);
        EXPECT_EQ(all.count(), 0u);
        auto last = gate.try_acquire_up_to(4);
        CO_ASSERT(last.has_value());
        EXPECT_EQ(last->count(), 1u);

        std::vector<int> order;
        std::vector<ba::SemaphorePermit> kept;
        auto first = ba::spawn(ex, take_in_turn(gate, order, kept, 1));
        auto quitter = ba::spawn(ex, take_in_turn(gate, order, kept, 2));
        auto second = ba::spawn(ex, take_in_turn(gate, order, kept, 3));
        co_await settle();
        EXPECT_EQ(gate.waiting(), 3u);
        quitter.abort();
        (void)co_await quitter.join();
        EXPECT_EQ(gate.waiting(), 2u);

        // Four given back at once: one each to the two waiters, two to the pool.
        moved.reset();
        rest.reset();
        (void)co_await first.join();
        (void)co_await second.join();
        EXPECT_EQ(order, (std::vector<int>{1, 3}));
        EXPECT_EQ(gate.available_permits(), 2u);
        for (const auto& p : kept) EXPECT_EQ(p.count(), 1u);

        // While anyone waits nothing is free: what comes back goes to them
        // first, the rest to the pool.
        auto two = gate.try_acquire_up_to(2);
        CO_ASSERT(two.has_value());
        EXPECT_EQ(two->count(), 2u);
        auto parked = ba::spawn(ex, take_in_turn(gate, order, kept, 4));
        co_await settle();
        EXPECT_EQ(gate.waiting(), 1u);
        EXPECT_FALSE(gate.try_acquire_up_to(1).has_value());
        two.reset();
        (void)co_await parked.join();
        EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
        EXPECT_EQ(gate.available_permits(), 1u);

        // Closed: nothing more is handed out; permits out come back as usual.
        gate.close();
        EXPECT_FALSE(gate.try_acquire_up_to(3).has_value());
        last.reset();
        kept.clear();
        EXPECT_EQ(gate.available_permits(), 5u);
    });
}

// Several permits given back to a waiter whose context goes away before it
// runs: its permit comes back, the others go to the pool.
TEST(Semaphore, SeveralPermitsGivenBackToADestroyedWaiterAllReturn) {
    ba::Semaphore gate(3);
    auto held = gate.try_acquire_up_to(3);
    {
        asio::io_context io;
        asio::co_spawn(
            io, [](ba::Semaphore& gate) -> ba::Awaitable<void> { auto permit = co_await gate.acquire(); }(gate),
            asio::detached);
        while (io.poll() > 0) {
        }
        held.reset();  // one granted to the parked waiter, whose context goes away unrun
    }
    EXPECT_EQ(gate.available_permits(), 3u);
}

// A coroutine that owns both ends of what it waits on can never be woken. When
// its context is destroyed it must be destroyed too, not leaked in a cycle.
TEST(Teardown, WaitersLeftAtShutdownAreDestroyedWithTheirContext) {
    struct Flag {
        bool* destroyed;
        ~Flag() { *destroyed = true; }
    };
    using Stuck = ba::Awaitable<void> (*)(bool*);
    const std::pair<const char*, Stuck> cases[] = {
        {"channel",
         [](bool* d) -> ba::Awaitable<void> {
             Flag f{d};
             auto [tx, rx] = ba::channel<int>(1);
             co_await rx.recv();
         }},
        {"oneshot",
         [](bool* d) -> ba::Awaitable<void> {
             Flag f{d};
             auto [tx, rx] = ba::oneshot<int>();
             co_await rx.recv();
         }},
        {"watch",
         [](bool* d) -> ba::Awaitable<void> {
             Flag f{d};
             auto [tx, rx] = ba::watch<int>(0);
             co_await rx.changed();
         }},
        {"mutex",
         [](bool* d) -> ba::Awaitable<void> {
             Flag f{d};
             ba::Mutex m;
             auto held = co_await m.lock();
             co_await m.lock();
         }},
        {"rwlock",
         [](bool* d) -> ba::Awaitable<void> {
             Flag f{d};
             ba::RwLock lock;
             auto shared = co_await lock.read();
             co_await lock.write();
         }},
        {"notify",
         [](bool* d) -> ba::Awaitable<void> {
             Flag f{d};
             ba::Notify changed;
             auto waiter = changed.register_waiter();
             co_await waiter.wait();
         }},
        {"manual clock",
         [](bool* d) -> ba::Awaitable<void> {
             Flag f{d};
             ba::ManualClock clock;
             co_await clock.sleep_for(1s);
         }},
        {"join",
         [](bool* d) -> ba::Awaitable<void> {
             Flag f{d};
             auto [tx, rx] = ba::channel<int>(1);
             auto inner =
                 ba::spawn(co_await asio::this_coro::executor,
                           [](ba::Receiver<int> rx) -> ba::Awaitable<void> { co_await rx.recv(); }(std::move(rx)));
             (void)co_await inner.join();
         }},
    };
    for (const auto& [name, stuck] : cases) {
        SCOPED_TRACE(name);
        bool destroyed = false;
        {
            asio::io_context io;
            asio::co_spawn(io, stuck(&destroyed), asio::detached);
            while (io.poll() > 0) {
            }  // everything that can run has run; the coroutine is parked
            EXPECT_FALSE(destroyed);
        }
        EXPECT_TRUE(destroyed);
    }
}

TEST(SpawnBlocking, KeepsTheContextBusyAndCarriesExceptions) {
    run_body([]() -> ba::Awaitable<void> {
        // A plain io_context has no other work meanwhile: it must not run dry.
        int v = co_await ba::spawn_blocking([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return 3;
        });
        EXPECT_EQ(v, 3);
        bool thrown = false;
        try {
            co_await ba::spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "disk on fire";
        }
        EXPECT_TRUE(thrown);
    });
}

void block_on_spawn_and_blocking_work(ba::Runtime& rt) {
    const auto caller = std::this_thread::get_id();
    int v = rt.block_on([]() -> ba::Awaitable<int> { co_return 5; }());
    EXPECT_EQ(v, 5);
    auto handle = rt.spawn([]() -> ba::Awaitable<std::string> { co_return "spawned"; }());
    auto joined = rt.block_on(handle.join());
    EXPECT_EQ(joined.value(), "spawned");

    auto ids = rt.block_on([]() -> ba::Awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto io_thread = std::this_thread::get_id();
        auto blocking_thread = co_await ba::spawn_blocking([] { return std::this_thread::get_id(); });
        EXPECT_NE(std::this_thread::get_id(), blocking_thread);  // back on the runtime
        co_return std::pair{io_thread, blocking_thread};
    }());
    EXPECT_NE(ids.first, ids.second);
    EXPECT_NE(ids.first, caller);
    bool ran = false;
    rt.block_on(ba::spawn_blocking([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST(Runtime, BlockOnSpawnAndBlockingWork) {
    ba::Runtime rt({.worker_threads = 2});
    block_on_spawn_and_blocking_work(rt);
    rt.shutdown();
}

// A thread that looks for work before it sleeps runs the same work, takes
// completions that come from other threads while it looks or sleeps, and
// ends at the shutdown.
TEST(Runtime, OneThreadThatLooksForWorkBeforeItSleeps) {
    ba::Runtime rt({.worker_threads = 1, .idle_spin = 100us});
    block_on_spawn_and_blocking_work(rt);
    // Completions from the blocking pool, many in a row (looks that find
    // them) and after the look has turned itself off.
    int total = rt.block_on([]() -> ba::Awaitable<int> {
        int sum = 0;
        for (int i = 0; i < 200; ++i) sum += co_await ba::spawn_blocking([i] { return i; });
        co_return sum;
    }());
    EXPECT_EQ(total, 199 * 200 / 2);
    // Work handed in from a thread of its own.
    std::atomic<int> posted{0};
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) asio::post(rt.executor(), [&] { posted.fetch_add(1); });
    });
    poster.join();
    rt.block_on([]() -> ba::Awaitable<void> { co_return; }());
    EXPECT_EQ(posted.load(), 100);
    rt.shutdown();
}

// What an idle look does after the looks before it: on while they meet work,
// off after the pace's misses in a row, then a probe every `probe_every`
// turns, on again once one meets work; no window, no look.
TEST(IdleLook, LooksWhileLooksMeetWorkAndProbesOnceTheyStopMeetingIt) {
    using Pace = ba::IdleLook::Pace;
    const Pace pace{.window = 500us, .miss_limit = 3, .probe_every = 4};
    // A turn: what look() says, then (for a look) whether it met work.
    struct Turn {
        bool looks;
        bool found = false;
    };
    struct Case {
        const char* what;
        Pace pace;
        std::vector<Turn> turns;
    };
    const Turn hit{true, true}, miss{true, false}, asleep{false};
    const Case cases[] = {
        {"quick work keeps it on", pace, {hit, hit, miss, hit, miss, miss, hit, hit}},
        {"misses in a row turn it off, one turn in four probes", pace,
         {miss, miss, miss, asleep, asleep, asleep, miss, asleep, asleep, asleep, miss}},
        {"a probe that meets work turns it on", pace,
         {miss, miss, miss, asleep, asleep, asleep, hit, miss, miss, miss, asleep}},
        {"a miss short of the limit passes", pace, {miss, miss, hit, miss, miss, hit, miss}},
        {"no window", Pace{.window = 0us}, {asleep, asleep}},
        {"no probes", Pace{.window = 100us, .miss_limit = 1, .probe_every = 0}, {miss, asleep, asleep, asleep, asleep}},
    };
    for (const auto& c : cases) {
        ba::IdleLook look(c.pace);
        EXPECT_EQ(look.window(), c.pace.window) << c.what;
        for (std::size_t i = 0; i < c.turns.size(); ++i) {
            ASSERT_EQ(look.look(), c.turns[i].looks) << c.what << ", turn " << i;
            if (c.turns[i].looks) look.looked(c.turns[i].found);
        }
    }
}

// A mark of an answer due counts once however often it is set, is settled
// by its answer or its end, and may outlive its runtime; a runtime that
// looks longer for due answers runs work the same with marks set.
TEST(AnswerDue, CountsOnceUntilItsAnswerAndLetsTheRuntimeRunAsBefore) {
    auto rt = std::make_unique<ba::Runtime>(ba::Runtime::Options{.worker_threads = 1, .idle_spin = 50us,
                                                                  .answer_spin = 300us});
    const auto& count = asio::use_service<ba::detail::DueAnswers>(rt->context()).counts->set;
    const auto& marked = asio::use_service<ba::detail::DueAnswers>(rt->context()).counts->marked;
    ba::AnswerDue first(rt->executor());
    auto second = std::make_unique<ba::AnswerDue>(ba::task_strand(rt->executor()));
    EXPECT_EQ(count.load(), 0u);
    first.expect();
    first.expect();
    second->expect();
    EXPECT_TRUE(first.is_set());
    EXPECT_EQ(count.load(), 2u);
    EXPECT_EQ(marked.load(), 2u);
    block_on_spawn_and_blocking_work(*rt);
    // Completions while a mark stays set, the look then turned off by its misses.
    std::atomic<int> posted{0};
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i) {
            asio::post(rt->executor(), [&] { posted.fetch_add(1); });
            std::this_thread::sleep_for(1ms);
        }
    });
    poster.join();
    rt->block_on([]() -> ba::Awaitable<void> { co_return; }());
    EXPECT_EQ(posted.load(), 50);
    first.arrived();
    first.arrived();
    EXPECT_FALSE(first.is_set());
    EXPECT_EQ(count.load(), 1u);
    second.reset();
    EXPECT_EQ(count.load(), 0u);
    EXPECT_EQ(marked.load(), 2u);
    first.expect();
    rt->shutdown();
    rt.reset();
    first.arrived();  // after its runtime has gone
    EXPECT_FALSE(first.is_set());
}

// A call armed for a runtime's idle moment is made once that runtime's one
// thread has nothing left to run (after what was posted, and what that made,
// even when armed first), once per arming; a call disarmed is not made; a
// runtime kept busy makes it once it has been armed for its limit. A runtime
// of several threads, a one-thread runtime that does not look before it
// sleeps, and another thread than the runtime's arm nothing.
TEST(IdleCall, IsMadeOnceTheRuntimeHasNothingLeftToRun) {
    // The longest look (here the answers' 1 s) bounds how long an armed call
    // waits while the runtime stays busy: with only the 20 us look, a thread
    // preempted that long between the arming and its next turn would make
    // the call before the handlers already posted, as a busy runtime should.
    ba::Runtime looking({.worker_threads = 1, .idle_spin = 20us, .answer_spin = 1s});
    std::vector<std::string> order;  // touched on the runtime's thread, read after `made`
    std::atomic<int> made{0};
    ba::IdleCall call(looking.executor(), [&] {
        order.push_back("idle");
        made.fetch_add(1);
    });
    ba::IdleCall taken_back(looking.executor(), [&] { order.push_back("taken back"); });
    looking.block_on([&]() -> ba::Awaitable<void> {
        EXPECT_TRUE(call.arm());
        EXPECT_TRUE(call.arm()) << "armed again: still one call";
        EXPECT_TRUE(taken_back.arm());
        taken_back.disarm();
        asio::post(looking.executor(), [&] {
            order.push_back("posted");
            asio::post(looking.executor(), [&] { order.push_back("made by it"); });
        });
        co_return;
    }());
    while (made.load() == 0) std::this_thread::yield();
    // Armed again: made again, once.
    looking.block_on([&]() -> ba::Awaitable<void> {
        EXPECT_TRUE(call.arm());
        co_return;
    }());
    while (made.load() < 2) std::this_thread::yield();
    looking.block_on([]() -> ba::Awaitable<void> { co_return; }());
    EXPECT_EQ(made.load(), 2);
    EXPECT_EQ(order, (std::vector<std::string>{"posted", "made by it", "idle", "idle"}));
    EXPECT_FALSE(call.arm()) << "from another thread";

    // A runtime kept busy makes what was armed at its next turn once it has
    // waited the limit (the runtime's longest look): at once with none, not
    // within an hour's; the first armed counts.
    for (const auto limit : {std::chrono::steady_clock::duration::zero(), std::chrono::steady_clock::duration(1h)}) {
        asio::io_context context;
        auto& registry = *asio::use_service<ba::detail::IdleCalls>(context).registry;
        registry.serve_from_this_thread(limit);
        int calls = 0;
        ba::IdleCall first(context.get_executor(), [&] { ++calls; });
        ba::IdleCall second(context.get_executor(), [&] { ++calls; });
        EXPECT_TRUE(first.arm());
        EXPECT_TRUE(second.arm());
        EXPECT_EQ(registry.overdue(), limit == std::chrono::steady_clock::duration::zero());
        EXPECT_TRUE(registry.run());
        EXPECT_EQ(calls, 2);
        EXPECT_FALSE(registry.overdue()) << "nothing armed";
        EXPECT_FALSE(registry.run());
        EXPECT_TRUE(second.arm());
        second.disarm();
        EXPECT_FALSE(registry.run()) << "disarmed";
    }

    for (const ba::Runtime::Options options : {ba::Runtime::Options{.worker_threads = 2},
                                               ba::Runtime::Options{.worker_threads = 1}}) {
        ba::Runtime plain(options);
        ba::IdleCall never(plain.executor(), [] {});
        bool armed = true;
        plain.block_on([&]() -> ba::Awaitable<void> {
            armed = never.arm();
            co_return;
        }());
        EXPECT_FALSE(armed) << options.worker_threads;
    }
}

}  // namespace
