// Reserved places in a channel, the selects over several sources and the
// race of two operations.

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/select.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "base/tests/async_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <map>
#include <stdexcept>
#include <string>

namespace async_select_test {
namespace {

namespace asio = boost::asio;
namespace ba = base::async;
using namespace std::chrono_literals;

using base_test::run_body;
using base_test::settle;

TEST(ChannelPlaces, ReservedPlacesCountAgainstTheCapacity) {
    run_body([]() -> ba::Awaitable<void> {
        auto [tx, rx] = ba::channel<int>(2);
        auto first = tx.try_reserve();
        CO_ASSERT(first.has_value());
        EXPECT_TRUE(tx.try_send(1));
        // One place held, one taken: full for sends and reservations alike.
        EXPECT_EQ(tx.try_send(2).error(), ba::TrySendError::Full);
        EXPECT_EQ(tx.try_reserve().error(), ba::TrySendError::Full);
        std::move(*first).send(10);
        EXPECT_EQ(rx.try_recv(), 1);
        EXPECT_EQ(rx.try_recv(), 10);
        // A permit dropped unused gives its place back.
        {
            auto unused = tx.try_reserve();
            auto second = tx.try_reserve();
            CO_ASSERT(unused && second);
            EXPECT_EQ(tx.try_send(3).error(), ba::TrySendError::Full);
        }
        EXPECT_TRUE(tx.try_send(3));
        EXPECT_TRUE(tx.try_send(4));
        EXPECT_EQ(co_await rx.recv(), 3);
        EXPECT_EQ(co_await rx.recv(), 4);
    });
}

TEST(ChannelPlaces, WaitersGetPlacesInArrivalOrderAndCancelledOnesLeaveNoClaim) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = ba::channel<int>(1);
        EXPECT_TRUE(tx.try_send(0));
        auto producer = [](ba::Sender<int> tx, int value) -> ba::Awaitable<bool> {
            auto place = co_await tx.reserve();
            if (!place) co_return false;
            std::move(*place).send(value);
            co_return true;
        };
        auto one = ba::spawn(ex, producer(tx, 1));
        co_await settle();
        auto quitter = ba::spawn(ex, producer(tx, 99));
        co_await settle();
        auto two = ba::spawn(ex, producer(tx, 2));
        co_await settle();
        quitter.abort();
        EXPECT_FALSE((co_await quitter.join()).has_value());
        // Waiting producers keep a try_reserve out even once a place is free.
        EXPECT_EQ(co_await rx.recv(), 0);
        EXPECT_EQ(co_await rx.recv(), 1);
        EXPECT_EQ(co_await rx.recv(), 2);
        EXPECT_TRUE(*co_await one.join());
        EXPECT_TRUE(*co_await two.join());
        EXPECT_EQ(rx.size(), 0u);
        EXPECT_TRUE(tx.try_send(5));

        // Closing refuses waiting and later reservations.
        auto three = ba::spawn(ex, producer(tx, 3));
        co_await settle();
        rx.close();
        EXPECT_FALSE(*co_await three.join());
        EXPECT_EQ(tx.try_reserve().error(), ba::TrySendError::Closed);
        auto late = co_await tx.reserve();
        EXPECT_EQ(late.error(), ba::TrySendError::Closed);
    });
}

TEST(ChannelPlaces, APlaceOnItsWayToADestroyedWaiterComesBack) {
    auto [tx, rx] = ba::channel<int>(1);
    EXPECT_TRUE(tx.try_send(0));
    {
        asio::io_context io;
        asio::co_spawn(
            io, [](ba::Sender<int> tx) -> ba::Awaitable<void> { auto place = co_await tx.reserve(); }(tx),
            asio::detached);
        while (io.poll() > 0) {
        }
        EXPECT_EQ(rx.try_recv(), 0);  // the place goes to the parked waiter, whose context goes away unrun
    }
    EXPECT_TRUE(tx.try_send(1));
}

TEST(ChannelPlaces, WaitReadyTakesNothing) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = ba::channel<int>(2);
        bool woke = false;
        auto watcher = ba::spawn(ex, [](ba::Receiver<int>& rx, bool& woke) -> ba::Awaitable<void> {
            co_await rx.wait_ready();
            woke = true;
        }(rx, woke));
        co_await settle();
        EXPECT_FALSE(woke);
        EXPECT_TRUE(tx.try_send(7));
        (void)co_await watcher.join();
        EXPECT_TRUE(woke);
        EXPECT_EQ(rx.size(), 1u);
        EXPECT_EQ(co_await rx.recv(), 7);
        { auto drop = std::move(tx); }
        co_await rx.wait_ready();  // the end counts as ready
        EXPECT_TRUE(rx.is_finished());
    });
}

TEST(Select, FixedPriorityTakesOnlyFromTheWinner) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [stop_tx, stop_rx] = ba::watch(false);
        auto [high_tx, high_rx] = ba::channel<int>(4);
        auto [low_tx, low_rx] = ba::channel<int>(4);
        ba::WatchSource<bool> stop(stop_rx, [](bool s) { return s; });
        ba::ReceiverSource<int> high(high_rx);
        ba::ReceiverSource<int> low(low_rx);
        std::array<ba::SelectSource*, 3> sources{&stop, &high, &low};

        EXPECT_TRUE(low_tx.try_send(1));
        EXPECT_TRUE(high_tx.try_send(2));
        EXPECT_EQ(co_await ba::select_in_order(sources), 1u);
        EXPECT_EQ(high.take(), 2);
        EXPECT_EQ(low_rx.size(), 1u);  // the loser keeps its value
        EXPECT_EQ(co_await ba::select_in_order(sources), 2u);
        EXPECT_EQ(low.take(), 1);

        // Nothing ready: the select sleeps until a source is, then takes it.
        auto selected = ba::spawn(ex, ba::select_in_order(sources));
        co_await settle();
        EXPECT_FALSE(selected.is_finished());
        EXPECT_TRUE(low_tx.try_send(3));
        EXPECT_EQ(*co_await selected.join(), 2u);
        EXPECT_EQ(low.take(), 3);

        // The first source wins over every ready one after it.
        EXPECT_TRUE(high_tx.try_send(4));
        stop_tx.send(true);
        EXPECT_EQ(co_await ba::select_in_order(sources), 0u);
        EXPECT_EQ(high_rx.size(), 1u);

        // An ended queue is ready, and says so.
        stop_tx.send(false);
        EXPECT_EQ(high_rx.try_recv(), 4);
        { auto drop = std::move(high_tx); }
        EXPECT_EQ(co_await ba::select_in_order(sources), 1u);
        EXPECT_EQ(high.take(), std::nullopt);
    });
}

TEST(Select, RandomStartServesEveryRotatingSource) {
    run_body([]() -> ba::Awaitable<void> {
        auto [fixed_tx, fixed_rx] = ba::channel<int>(64);
        std::array<ba::Sender<int>, 3> txs;
        std::vector<ba::Receiver<int>> rxs;
        for (auto& tx : txs) {
            auto [t, r] = ba::channel<int>(64);
            tx = std::move(t);
            rxs.push_back(std::move(r));
        }
        ba::ReceiverSource<int> fixed(fixed_rx);
        ba::ReceiverSource<int> a(rxs[0]), b(rxs[1]), c(rxs[2]);
        std::array<ba::SelectSource*, 4> sources{&fixed, &a, &b, &c};
        for (int i = 0; i < 30; ++i)
            for (auto& tx : txs) EXPECT_TRUE(tx.try_send(i));

        // Starts 0, 1, 2, 0, ...: each rotating source wins in turn.
        std::size_t turn = 0;
        ba::StartPicker picker = [&turn](std::size_t count) { return turn++ % count; };
        std::map<std::size_t, int> wins;
        for (int i = 0; i < 30; ++i) ++wins[co_await ba::select_random_start(sources, 1, picker)];
        EXPECT_EQ(wins, (std::map<std::size_t, int>{{1, 10}, {2, 10}, {3, 10}}));
        for (auto* s : {&a, &b, &c}) (void)s->take();

        // The fixed source still wins whenever it is ready.
        EXPECT_TRUE(fixed_tx.try_send(1));
        EXPECT_EQ(co_await ba::select_random_start(sources, 1, ba::random_start_picker()), 0u);
        EXPECT_EQ(fixed.take(), 1);
        EXPECT_EQ(rxs[0].size() + rxs[1].size() + rxs[2].size(), 60u);
    });
}

TEST(Select, IntervalTicksAtOnceThenAPeriodAfterEachTakenTick) {
    run_body([]() -> ba::Awaitable<void> {
        ba::ManualClock clock;
        const auto start = clock.now();
        ba::IntervalSource tick(clock, 1s);
        EXPECT_TRUE(tick.take_ready());
        EXPECT_FALSE(tick.take_ready());
        EXPECT_EQ(tick.next_tick(), start + 1s);
        // A late tick: the next one comes a period after it, with no burst.
        clock.advance(3500ms);
        EXPECT_TRUE(tick.take_ready());
        EXPECT_FALSE(tick.take_ready());
        EXPECT_EQ(tick.next_tick(), start + 4500ms);

        // A first tick given: not before it, then a period after each.
        ba::ManualClock other;
        const auto opened = other.now();
        ba::IntervalSource later(other, 1s, opened + 2s);
        EXPECT_FALSE(later.take_ready());
        other.advance(2s);
        EXPECT_TRUE(later.take_ready());
        EXPECT_EQ(later.next_tick(), opened + 3s);
        EXPECT_FALSE(later.take_ready());

        auto [tx, rx] = ba::channel<int>(1);
        ba::ReceiverSource<int> queue(rx);
        std::array<ba::SelectSource*, 2> sources{&tick, &queue};
        auto ex = co_await asio::this_coro::executor;
        auto selected = ba::spawn(ex, ba::select_in_order(sources));
        co_await settle();
        EXPECT_EQ(clock.sleepers(), 1u);
        clock.advance(1s);
        EXPECT_EQ(*co_await selected.join(), 0u);
        // Another source winning ends the tick's wait: nothing is left asleep.
        selected = ba::spawn(ex, ba::select_in_order(sources));
        co_await settle();
        EXPECT_EQ(clock.sleepers(), 1u);
        EXPECT_TRUE(tx.try_send(1));
        EXPECT_EQ(*co_await selected.join(), 1u);
        co_await settle();
        EXPECT_EQ(clock.sleepers(), 0u);
    });
}

}  // namespace
}  // namespace async_select_test

namespace async_select_test {
namespace {

// A clock of its own, without a direct asynchronous sleep: the default runs sleep_until.
class DelegatingClock final : public ba::Clock {
public:
    explicit DelegatingClock(ba::ManualClock& inner) : inner_(inner) {}
    ba::TimePoint now() const override { return inner_.now(); }
    ba::Awaitable<void> sleep_until(ba::TimePoint when) override { return inner_.sleep_until(when); }

private:
    ba::ManualClock& inner_;
};

TEST(AsyncWaits, CompleteWithAnErrorCodeAndNeverThrow) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ba::ManualClock manual;
        DelegatingClock delegating(manual);
        auto [tx, rx] = ba::watch(0);
        // A condition not yet met, cancelled by the sleep that wins: an error code, no exception.
        for (ba::Clock* clock : {static_cast<ba::Clock*>(&manual), static_cast<ba::Clock*>(&delegating)}) {
            auto race = asio::experimental::make_parallel_group(
                            asio::bind_executor(ex, rx.async_wait_until([](int v) { return v == 2; }, asio::deferred)),
                            asio::bind_executor(ex, clock->async_sleep(manual.now() + 1s, asio::deferred)))
                            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            auto racing = ba::spawn(ex, [](decltype(race) race) -> ba::Awaitable<std::string> {
                auto [order, watch_ec, sleep_ec] = co_await std::move(race);
                co_return std::to_string(order[0]) + " " + watch_ec.message() + " / " + sleep_ec.message();
            }(std::move(race)));
            co_await settle();
            tx.send(1);  // a change that does not meet the condition
            co_await settle();
            EXPECT_FALSE(racing.is_finished());
            manual.advance(1s);
            EXPECT_EQ(*co_await racing.join(), "1 Operation canceled / Success");
        }
        // A change already there, and the sender going, complete a wait at once.
        auto [ec1] = co_await rx.async_wait_until([](int v) { return v == 1; }, asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec1);
        (void)rx.borrow_and_update();  // nothing newer than this
        auto changed = ba::spawn(ex, [](ba::WatchReceiver<int> rx) -> ba::Awaitable<bool> {
            auto [ec] = co_await rx.async_changed(asio::as_tuple(asio::use_awaitable));
            co_return !ec;
        }(rx));
        co_await settle();
        EXPECT_FALSE(changed.is_finished());
        { auto gone = std::move(tx); }
        EXPECT_TRUE(*co_await changed.join());
    });
}

// Ready when its queue has a value or has ended; takes nothing.
class QueueReady final : public ba::SelectSource {
public:
    explicit QueueReady(ba::Receiver<int>& rx) : rx_(rx) {}
    bool take_ready() override { return rx_.is_ready(); }
    ba::Awaitable<void> until_ready() override { return rx_.wait_ready(); }
    void async_until_ready(ba::Executor ex, ba::ReadyHandler handler) override {
        rx_.async_wait_ready(asio::bind_executor(ex, std::move(handler)));
    }

private:
    ba::Receiver<int>& rx_;
};

// Ready when either queue is, waiting on both as one operation.
class EitherQueue final : public ba::SelectSource {
public:
    EitherQueue(ba::Receiver<int>& a, ba::Receiver<int>& b) : a_(a), b_(b) {}
    bool take_ready() override { return a_.take_ready() || b_.take_ready(); }
    ba::Awaitable<void> until_ready() override { (void)co_await ba::select_in_order(parts_); }
    void async_until_ready(ba::Executor ex, ba::ReadyHandler handler) override {
        ba::async_until_any_ready(parts_, std::move(ex), std::move(handler));
    }

private:
    QueueReady a_, b_;
    std::array<ba::SelectSource*, 2> parts_{&a_, &b_};
};

TEST(Select, NeverDeadlineAndComposedSourcesWaitWithoutTaking) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ba::ManualClock clock;
        auto [a_tx, a_rx] = ba::channel<int>(4);
        auto [b_tx, b_rx] = ba::channel<int>(4);
        auto turn = [](ba::ManualClock& clock, ba::Receiver<int>& a, ba::Receiver<int>& b) -> ba::Awaitable<std::size_t> {
            ba::NeverSource never;
            ba::DeadlineSource unset(clock, std::nullopt);
            ba::DeadlineSource due(clock, clock.now() + 5s);
            EitherQueue either(a, b);
            std::array<ba::SelectSource*, 4> sources{&never, &unset, &due, &either};
            co_return co_await ba::select_in_order(sources);
        };
        // A value in the second queue wakes the composed source; nothing is taken.
        auto first = ba::spawn(ex, turn(clock, a_rx, b_rx));
        co_await settle();
        EXPECT_FALSE(first.is_finished());
        EXPECT_TRUE(b_tx.try_send(7));
        EXPECT_EQ(*co_await first.join(), 3u);
        EXPECT_EQ(b_rx.try_recv(), 7);
        // The deadline wins once it comes; the waits of the others end with it.
        auto second = ba::spawn(ex, turn(clock, a_rx, b_rx));
        co_await settle();
        EXPECT_EQ(clock.sleepers(), 1u);
        clock.advance(5s);
        EXPECT_EQ(*co_await second.join(), 2u);
        EXPECT_EQ(clock.sleepers(), 0u);
        // A select of sources that never become ready ends with its task's abort.
        auto idle = ba::spawn(ex, []() -> ba::Awaitable<std::size_t> {
            ba::NeverSource never;
            ba::ManualClock unused;
            ba::DeadlineSource unset(unused, std::nullopt);
            std::array<ba::SelectSource*, 2> sources{&never, &unset};
            co_return co_await ba::select_in_order(sources);
        }());
        co_await settle();
        idle.abort();
        auto aborted = co_await idle.join();
        EXPECT_TRUE(!aborted && aborted.error().is_aborted());
    });
}

TEST(FirstOf, TheFinishedOneWinsAndTheOtherIsCancelled) {
    run_body([]() -> ba::Awaitable<void> {
        // A value beside a wait that never ends: the value wins either way round.
        auto [never_tx, never_rx] = ba::oneshot<int>();
        auto [tx, rx] = ba::channel<std::string>(1);
        EXPECT_TRUE(tx.try_send("x"));
        auto r = co_await ba::first_of(never_rx.recv(), rx.recv());
        CO_ASSERT(r.index() == 1);
        EXPECT_EQ(std::get<1>(r), std::optional<std::string>("x"));
        // A void operation wins as std::monostate; the cancelled receive
        // left no claim, so a value sent after it stays in the queue.
        auto void_first = co_await ba::first_of(ba::yield_now(), rx.recv());
        EXPECT_EQ(void_first.index(), 0u);
        EXPECT_TRUE(tx.try_send("y"));
        EXPECT_EQ(rx.try_recv(), std::optional<std::string>("y"));
        // An exception of the winner reaches the caller.
        auto failing = []() -> ba::Awaitable<int> {
            throw std::runtime_error("broken");
            co_return 0;
        };
        bool thrown = false;
        try {
            (void)co_await ba::first_of(failing(), never_rx.recv());
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "broken";
        }
        EXPECT_TRUE(thrown);
        never_tx.send(1);
    });
}

}  // namespace
}  // namespace async_select_test

namespace async_select_test {
namespace {

// A wait whose end after its cancellation is not in the select's hands (a
// completion still queued, another thread's): it keeps its handler until the
// test ends it.
class HeldWait final : public ba::SelectSource {
public:
    bool take_ready() override { return false; }
    ba::Awaitable<void> until_ready() override { co_return; }
    void async_until_ready(ba::Executor, ba::ReadyHandler handler) override {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { ++cancels; });
        held.emplace(std::move(handler));
    }
    // Ends the held wait as a cancelled wait ends: its slot cleared, then aborted.
    void finish() {
        ba::ReadyHandler handler(std::move(*held));
        held.reset();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::move(handler)(boost::system::error_code(asio::error::operation_aborted));
    }

    std::optional<ba::ReadyHandler> held;
    int cancels = 0;
};

// A source whose wait takes what it waits for into itself (through a
// coroutine, the default wait): a value that arrives as its wait is
// cancelled is still taken, and must stay in the source.
class TakingSource final : public ba::SelectSource {
public:
    TakingSource(ba::Receiver<int>& rx, int& unwinds_seen) : rx_(rx), unwinds_seen_(unwinds_seen) {}
    ~TakingSource() override { unwinds_seen_ = unwinds_; }

    bool take_ready() override { return value_.has_value(); }
    ba::Awaitable<void> until_ready() override {
        try {
            auto received = co_await rx_.recv();
            value_ = received.value_or(-1);
        } catch (...) {
            ++unwinds_;  // the coroutine still uses the source while it unwinds
            throw;
        }
    }
    std::optional<int> take() { return std::exchange(value_, std::nullopt); }
    const std::optional<int>& value() const { return value_; }

private:
    ba::Receiver<int>& rx_;
    int& unwinds_seen_;
    std::optional<int> value_;
    int unwinds_ = 0;
};

TEST(SelectResumption, TheCallerResumesInTheTurnItsSourceBecomesReady) {
    // Counted on a context of its own: the winning waiter's completion is the
    // one turn between the value sent and the caller done with the select;
    // the losers' registrations are gone in that same turn, and their
    // cancelled waits cost no turn after it.
    asio::io_context io;
    ba::ManualClock clock;
    auto [tx, rx] = ba::channel<int>(1);
    std::optional<std::size_t> won;
    std::optional<int> taken;
    std::size_t sleepers_after = 99;
    asio::co_spawn(
        io,
        [](ba::Receiver<int>& rx, ba::ManualClock& clock, std::optional<std::size_t>& won, std::optional<int>& taken,
           std::size_t& sleepers_after) -> ba::Awaitable<void> {
            ba::NeverSource never;
            ba::DeadlineSource deadline(clock, clock.now() + 1s);
            ba::ReceiverSource<int> queue(rx);
            std::array<ba::SelectSource*, 3> sources{&never, &deadline, &queue};
            won = co_await ba::select_in_order(sources);
            taken = queue.take();
            sleepers_after = clock.sleepers();
            // Waits again, until the context goes.
            (void)co_await ba::select_in_order(sources);
        }(rx, clock, won, taken, sleepers_after),
        asio::detached);
    while (io.poll() > 0) {
    }
    ASSERT_FALSE(won);
    EXPECT_EQ(clock.sleepers(), 1u);
    io.restart();
    EXPECT_TRUE(tx.try_send(5));
    EXPECT_EQ(io.poll_one(), 1u);
    EXPECT_EQ(won, 2u);
    EXPECT_EQ(taken, 5);
    EXPECT_EQ(sleepers_after, 0u);
    EXPECT_EQ(io.poll(), 0u);
    EXPECT_EQ(clock.sleepers(), 1u);  // the second select's
}

TEST(SelectResumption, ALoserStillEndingNeitherDelaysTheCallerNorOutlivesItsState) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        HeldWait held;
        auto [tx, rx] = ba::channel<int>(1);
        // The queue source lives in the task's frame, which is gone before the
        // held wait ends.
        auto select_beside = [](HeldWait& held, ba::Receiver<int>& rx, int expected) -> ba::Awaitable<std::size_t> {
            ba::ReceiverSource<int> queue(rx);
            std::array<ba::SelectSource*, 2> sources{&held, &queue};
            const auto won = co_await ba::select_in_order(sources);
            EXPECT_EQ(queue.take(), expected);
            co_return won;
        };
        auto selecting = ba::spawn(ex, select_beside(held, rx, 7));
        co_await settle();
        CO_ASSERT(held.held.has_value());
        EXPECT_TRUE(tx.try_send(7));
        EXPECT_EQ(*co_await selecting.join(), 1u);
        EXPECT_EQ(held.cancels, 1);
        CO_ASSERT(held.held.has_value());  // cancelled, not yet ended
        held.finish();
        co_await settle();

        // The same with the held wait dropped unended (its context going
        // away would do that): the select's state goes with it.
        selecting = ba::spawn(ex, select_beside(held, rx, 8));
        co_await settle();
        EXPECT_TRUE(tx.try_send(8));
        EXPECT_EQ(*co_await selecting.join(), 1u);
        CO_ASSERT(held.held.has_value());
        held.held.reset();
    });
}

TEST(SelectResumption, WhatALosingWaitTookStaysInItsSource) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [first_tx, first_rx] = ba::channel<int>(1);
        auto [taking_tx, taking_rx] = ba::channel<int>(1);
        int unwinds = -1;
        auto selecting = ba::spawn(
            ex, [](ba::Receiver<int>& first_rx, ba::Receiver<int>& taking_rx, int& unwinds) -> ba::Awaitable<void> {
                ba::ReceiverSource<int> first(first_rx);
                TakingSource taking(taking_rx, unwinds);
                std::array<ba::SelectSource*, 2> sources{&first, &taking};
                EXPECT_EQ(co_await ba::select_in_order(sources), 0u);
                EXPECT_EQ(first.take(), 1);
                // The losing wait had its value already: it is in the source
                // by the time the select returns, and the next turn takes it.
                EXPECT_EQ(taking.value(), 2);
                EXPECT_EQ(co_await ba::select_in_order(sources), 1u);
                EXPECT_EQ(taking.take(), 2);
            }(first_rx, taking_rx, unwinds));
        co_await settle();
        // Both become ready in one turn; the first source wins.
        EXPECT_TRUE(first_tx.try_send(1));
        EXPECT_TRUE(taking_tx.try_send(2));
        CO_ASSERT((co_await selecting.join()).has_value());
        EXPECT_EQ(unwinds, 0);
        EXPECT_EQ(taking_rx.size(), 0u);
    });
}

TEST(SelectResumption, AnAbortWaitsForAWaitThatStillUsesItsSource) {
    run_body([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = ba::channel<int>(1);
        int unwinds = -1;
        auto selecting = ba::spawn(ex, [](ba::Receiver<int>& rx, int& unwinds) -> ba::Awaitable<std::size_t> {
            TakingSource taking(rx, unwinds);
            ba::NeverSource never;
            std::array<ba::SelectSource*, 2> sources{&never, &taking};
            co_return co_await ba::select_in_order(sources);
        }(rx, unwinds));
        co_await settle();
        selecting.abort();
        auto aborted = co_await selecting.join();
        EXPECT_TRUE(!aborted && aborted.error().is_aborted());
        // The source saw its wait unwind before it was destroyed.
        EXPECT_EQ(unwinds, 1);
        EXPECT_TRUE(tx.try_send(3));
        EXPECT_EQ(rx.try_recv(), 3);
    });
}

TEST(SelectResumption, AContextDestroyedWithWaitsPendingLeavesNothingBehind) {
    // Both while the select waits and once it has returned with the losers'
    // cancelled waits still queued: the waits, the select's state and the
    // coroutine go with the context (a leak or a late use is a sanitizer
    // failure here).
    for (const bool ready : {false, true}) {
        ba::ManualClock clock;
        auto [tx, rx] = ba::channel<int>(1);
        bool done = false;
        {
            asio::io_context io;
            asio::co_spawn(
                io,
                [](ba::Receiver<int>& rx, ba::ManualClock& clock, bool& done) -> ba::Awaitable<void> {
                    ba::NeverSource never;
                    ba::DeadlineSource deadline(clock, clock.now() + 1s);
                    ba::ReceiverSource<int> queue(rx);
                    std::array<ba::SelectSource*, 3> sources{&never, &deadline, &queue};
                    (void)co_await ba::select_in_order(sources);
                    done = true;
                }(rx, clock, done),
                asio::detached);
            while (io.poll() > 0) {
            }
            io.restart();
            if (ready) {
                EXPECT_TRUE(tx.try_send(1));
                EXPECT_EQ(io.poll_one(), 1u);
            }
        }
        EXPECT_EQ(done, ready);
        EXPECT_EQ(clock.sleepers(), 0u);
    }
}

}  // namespace
}  // namespace async_select_test
