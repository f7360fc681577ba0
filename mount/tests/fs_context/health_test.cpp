/*
 * Breaks or stalls the mount's connections to host-sim and checks when that counts as a lost
 * connection, which must be recorded in the context and reported as one stop. Time is the
 * fixture's clock_, moved by hand, so a test first waits until the expected sleeper is registered
 * and only then advances it. Most tests install the control channel first, since a loss is not
 * recorded without one. Lookups and the periodic health check can both discover a loss, and they
 * share the context's state.
 */
#include "mount/tests/fs_context/context_support.hpp"

#include "mount/src/filesystem/health.hpp"
#include "mount/src/filesystem/main_pair.hpp"

#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace drive_test {
namespace {

using filesystem::StopReason;

using ConnectionLoss = ContextFixture;

TEST_F(ConnectionLoss, IsNotRecordedWithoutAControlChannel) {
    control(R"({"killConnections":true})");
    auto failed = filesystem::lookup_entry(*context_, "/docs/a.txt");
    // The operation itself still fails; only the recording of the loss depends on the control
    // channel.
    ASSERT_FALSE(failed);
    EXPECT_FALSE(context_->connection_lost());
}

TEST_F(ConnectionLoss, KilledConnectionsGiveOneStopWhoeverSeesThemFirst) {
    install_control();
    // Checks every 5 s, with a time-out of 10 s for a check. The other health check tests use the
    // same figures.
    filesystem::spawn_health_checks(*context_, std::chrono::seconds(5), std::chrono::seconds(10));
    // The check must be asleep before the clock moves, or its interval would start only after the
    // advance and the round would not come.
    ASSERT_TRUE(sleepers_reach(1));
    control(R"({"killConnections":true})");
    // Several operations meet the dead connections first...
    std::vector<std::thread> operations;
    // Atomic because the four threads count into it at once.
    std::atomic<int> network_errors{0};
    for (int i = 0; i < 4; ++i)
        operations.emplace_back([&, i] {
            auto found = filesystem::lookup_entry(*context_, "/docs/missing-" + std::to_string(i) + ".txt");
            if (!found && found.error() == filesystem::errors::STATUS_UNEXPECTED_NETWORK_ERROR) ++network_errors;
        });
    for (auto& operation : operations) operation.join();
    // One of the four has to see the network error; the test leaves open how the others fail.
    EXPECT_GE(network_errors.load(), 1);
    EXPECT_TRUE(context_->connection_lost());
    // ...then the health check: it finds the loss reported and keeps going.
    clock_.advance(std::chrono::seconds(5));
    // Once the check sleeps again its round is over, so a second stop from it would show up in the
    // comparison below.
    ASSERT_TRUE(sleepers_reach(1));
    EXPECT_EQ(stops(), std::vector<StopReason>{StopReason::ConnectionLost});
    // Teardown in order, with the check's task still on the runtime.
    context_.reset();
}

TEST_F(ConnectionLoss, HealthCheckOfASilentHostStopsTheMountWithinItsTimeout) {
    install_control();
    base::log::Capture log;
    filesystem::spawn_health_checks(*context_, std::chrono::seconds(5), std::chrono::seconds(10));
    ASSERT_TRUE(sleepers_reach(1));
    // Set only after the check has gone to sleep, so that the first query, 5 s later, is the one
    // that hangs.
    ASSERT_TRUE(sim_->set_fault({.name = "hang", .server = "command", .request = "QWCRSSTS"}));
    clock_.advance(std::chrono::seconds(5));
    // The query now waits on the host: its time-out is the next sleeper.
    ASSERT_TRUE(sleepers_reach(1));
    // At 5 s the query is merely waiting; silence counts as a loss only when the time-out has
    // passed too, 15 s after the start.
    EXPECT_TRUE(stops().empty());
    clock_.advance(std::chrono::seconds(10));
    ASSERT_TRUE(eventually([&] { return context_->connection_lost(); }));
    // The stop is sent once the loss is recorded: it may come just after.
    std::vector<StopReason> seen;
    // Polled results are gathered in seen, so that the comparison below works on everything the
    // polls returned.
    ASSERT_TRUE(eventually([&] {
        for (auto reason : stops()) seen.push_back(reason);
        return !seen.empty();
    }));
    EXPECT_EQ(seen, std::vector<StopReason>{StopReason::ConnectionLost});
    EXPECT_NE(log.text().find("ZID i connection health check timed out"), std::string::npos);
}

TEST_F(ConnectionLoss, HealthCheckFailureOfAnotherCategoryKeepsTheMount) {
    install_control();
    filesystem::spawn_health_checks(*context_, std::chrono::seconds(5), std::chrono::seconds(10));
    ASSERT_TRUE(sleepers_reach(1));
    // Here the host answers, but with a failure. That shows the connection is alive, so it is
    // logged and the mount goes on.
    ASSERT_TRUE(sim_->set_fault({.name = "api-exception", .server = "command", .request = "QWCRSSTS"}));
    base::log::Capture log;
    clock_.advance(std::chrono::seconds(5));
    ASSERT_TRUE(
        eventually([&] { return log.text().find("ZID i connection health check failed") != std::string::npos; }));
    ASSERT_TRUE(sleepers_reach(1));  // back to its interval
    EXPECT_FALSE(context_->connection_lost());
    EXPECT_TRUE(stops().empty());
}

TEST_F(ConnectionLoss, AHungMainPairRequestIsALostConnectionWithinTheBound) {
    install_control();
    ASSERT_TRUE(sim_->set_fault({.name = "hang", .server = "file", .request = "list-attributes"}));
    // Runs on a thread of its own because the lookup blocks until this test moves the clock.
    auto lookup = std::async(std::launch::async, [&] { return filesystem::lookup_entry(*context_, "/docs/a.txt"); });
    // No health check is started in this test, so the sleeper is the lookup's own bound.
    ASSERT_TRUE(sleepers_reach(1));
    clock_.advance(context_->configuration().main_pair_bound - std::chrono::seconds(1));
    // A zero wait only asks whether the lookup has finished: one second before the bound it has
    // not.
    EXPECT_EQ(lookup.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock_.advance(std::chrono::seconds(1));
    auto answered = lookup.get();
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), filesystem::errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    EXPECT_EQ(stops(), std::vector<StopReason>{StopReason::ConnectionLost});
}

TEST_F(ConnectionLoss, HealthCheckReportsAPairHeldWithoutProgress) {
    install_control();
    filesystem::spawn_health_checks(*context_, std::chrono::seconds(5), std::chrono::seconds(10));
    ASSERT_TRUE(sleepers_reach(1));
    // A holder that keeps the pair without running a request on it.
    auto hold = filesystem::try_hold_main_pair(*context_);
    ASSERT_TRUE(hold);
    // Busy: skipped, until the holder made no progress for the bound plus
    // the check's time-out (20 s + 10 s).
    for (int round = 1; round < 6; ++round) {
        // Five rounds of 5 s reach 25 s, still short of the 30 s after which the held pair counts
        // as lost.
        clock_.advance(std::chrono::seconds(5));
        ASSERT_TRUE(sleepers_reach(1));
        EXPECT_TRUE(stops().empty()) << round;
    }
    // The sixth round reaches 30 s, and the check reports the loss although no request failed.
    clock_.advance(std::chrono::seconds(5));
    ASSERT_TRUE(eventually([&] { return context_->connection_lost(); }));
    EXPECT_EQ(stops(), std::vector<StopReason>{StopReason::ConnectionLost});
}

TEST_F(ConnectionLoss, StopSignalFiresOnce) {
    auto [sender, receiver] = base::async::oneshot<bool>();
    {
        // Locked in a block of its own, so that the slot is free again before the signal is fired.
        auto slot = context_->stop_slot().lock();
        ASSERT_TRUE(slot);
        **slot = std::move(sender);
    }
    filesystem::fire_stop_signal(*context_);
    // The sender can deliver one value only; a second firing must pass without effect.
    filesystem::fire_stop_signal(*context_);
    auto fired = receiver.try_recv();
    ASSERT_TRUE(fired);
    EXPECT_TRUE(*fired);
}

}  // namespace
}  // namespace drive_test
