/*
 * Runs the consistency gate between content reads and mutations, with one coroutine per test on a
 * clock that moves only when told to. Tasks are spawned, settle() lets them run until they are
 * parked, and the ids they push show the order in which they got the gate. A guard comes as an
 * optional: empty when the gate is switched off, otherwise holding its side until it is reset or
 * destroyed.
 */
#include "mount/src/filesystem/content_session/consistency_gate.hpp"
#include "mount/tests/cache/cache_test_support.hpp"

#include "base/async/clock.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"

#include <gtest/gtest.h>

namespace {

namespace ba = base::async;
namespace asio = boost::asio;
namespace gate_ns = voduzo::filesystem::content_session;
using namespace std::chrono_literals;
using voduzo_test::settle;

TEST(ConsistencyGate, WithoutContentSessionsNothingWaitsAndNothingIsLogged) {
    zezuz::testing::run([]() -> ba::Awaitable<void> {
        ba::ManualClock clock;
        gate_ns::ConsistencyGate gate(false, clock);
        base::log::Capture log;
        auto writing = gate.lock().try_write();  // even while someone writes
        EXPECT_FALSE((co_await gate_ns::acquire_read_gate(gate)).has_value());
        EXPECT_FALSE((co_await gate_ns::acquire_mutation_gate(gate)).has_value());
        EXPECT_TRUE(log.lines().empty());
    }());
}

TEST(ConsistencyGate, ReadsWaitForAHeldMutationAndLaterReadsQueueBehindAWaitingOne) {
    zezuz::testing::run([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ba::ManualClock clock;
        gate_ns::ConsistencyGate gate(true, clock);
        base::log::Capture log;
        std::vector<int> order;
        auto reader = [](gate_ns::ConsistencyGate& gate, std::vector<int>& order, int id) -> ba::Awaitable<void> {
            auto guard = co_await gate_ns::acquire_read_gate(gate);
            EXPECT_TRUE(guard.has_value() && *guard);
            order.push_back(id);
        };

        // Held before the reader is spawned, so the reader has to park.
        auto mutation = co_await gate_ns::acquire_mutation_gate(gate);
        auto waiting = ba::spawn(ex, reader(gate, order, 1));
        co_await settle();
        EXPECT_TRUE(order.empty());
        // The clock must move while the reader is still parked: the logged wait is the clock's
        // difference, exactly 1500 us, with no real time in it.
        clock.advance(1500us);
        mutation.reset();
        (void)co_await waiting.join();
        EXPECT_EQ(order, std::vector<int>{1});
        EXPECT_NE(log.text().find("content read consistency gate acquired consistency_wait_us=1500"), std::string::npos)
            << log.text();

        // Two reads hold the gate, a mutation waits: a third read waits behind it.
        auto first = co_await gate_ns::acquire_read_gate(gate);
        auto second = co_await gate_ns::acquire_read_gate(gate);
        auto writer = ba::spawn(ex, [](gate_ns::ConsistencyGate& gate, std::vector<int>& order) -> ba::Awaitable<void> {
            auto guard = co_await gate_ns::acquire_mutation_gate(gate);
            order.push_back(2);
        }(gate, order));
        // The writer has to be parked before the third read starts. Otherwise that read could join
        // the two holders and the order would end 3, 2.
        co_await settle();
        auto third = ba::spawn(ex, reader(gate, order, 3));
        co_await settle();
        EXPECT_EQ(order, std::vector<int>{1});
        first.reset();
        second.reset();
        (void)co_await writer.join();
        (void)co_await third.join();
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    }());
}

TEST(ConsistencyGate, TheReadSideIsTakenAtOnceOnlyWhileNoMutationHoldsOrWaits) {
    zezuz::testing::run([]() -> ba::Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ba::ManualClock clock;
        gate_ns::ConsistencyGate off(false, clock);
        // The result has two layers: the outer optional says whether an answer came without
        // waiting, the inner one holds the guard. With the gate off the outer is set and the inner
        // is empty.
        auto unguarded = gate_ns::try_acquire_read_gate(off);
        EXPECT_TRUE(unguarded.has_value());
        EXPECT_FALSE(unguarded && unguarded->has_value());

        gate_ns::ConsistencyGate gate(true, clock);
        auto reading = gate_ns::try_acquire_read_gate(gate);
        EXPECT_TRUE(reading.has_value() && reading->has_value());
        // ASSERT macros use a plain return, which a coroutine may not contain, so the test leaves
        // by co_return before an empty optional is dereferenced.
        if (!reading || !*reading) co_return;
        bool written = false;
        auto writer = ba::spawn(ex, [](gate_ns::ConsistencyGate& gate, bool& written) -> ba::Awaitable<void> {
            auto guard = co_await gate_ns::acquire_mutation_gate(gate);
            written = true;
        }(gate, written));
        co_await settle();
        // A mutation waits behind the held read: no read is taken at once past it.
        EXPECT_FALSE(gate_ns::try_acquire_read_gate(gate).has_value());
        // Resets the inner guard, which gives back the read side. The writer's own guard ends with
        // its coroutine, so after the join the gate is free for the last check.
        reading->reset();
        (void)co_await writer.join();
        EXPECT_TRUE(written);
        EXPECT_TRUE(gate_ns::try_acquire_read_gate(gate).has_value());
    }());
}

}  // namespace
