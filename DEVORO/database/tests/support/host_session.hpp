/*
 * Starts a simulated host and opens database sessions on it, either one by one or through a
 * fixture that has both ready before the test body runs. The host comes first because a session
 * needs its port. Both helpers record a test failure and return an empty result when they don't
 * succeed, so callers check the result before using it. The host's password level of 2 agrees with
 * the default level of the sign-on context used for sessions.
 */
#pragma once
// Sessions of the database host tests: a signed-on context of the test user
// and a host-sim with the libraries the catalog tests list.

#include "DEVORO/database/src/sql/exchange/session.hpp"
#include "DEVORO/database/tests/support/signed_on.hpp"

#include "ZEZUZ/tests/support/run.hpp"

#include "host-sim/testing/host_sim.hpp"

#include "base/async/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace devoro::sql::host_test {

// A host-sim with the libraries APP and LIB2 beside the system's.
inline std::unique_ptr<hostsim::testing::HostSim> start_host() {
    boost::json::object extra;
    extra["libraries"] = boost::json::array{boost::json::object{{"name", "APP"}, {"text", "Application"}},
                                            boost::json::object{{"name", "LIB2"}, {"text", "Second"}}};
    auto started = hostsim::testing::HostSim::start({.password_level = 2, .extra = extra});
    // EXPECT rather than ASSERT: a fatal assertion returns without a value and can't be used in a
    // function that returns one. The null pointer tells the caller to stop.
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
}

// Connects and waits for the outcome, so callers need no coroutine of their own. `host` is only
// the address to connect to; the server name stays "localhost" whatever is passed. The clock goes
// in by address, so keep it alive as long as the session.
inline std::optional<SqlSession> open_session(const hostsim::testing::HostSim& sim, Clock& clock,
                                              std::uint16_t commitment = 0, std::uint8_t naming = 0,
                                              std::string host = "127.0.0.1") {
    using namespace std::chrono_literals;
    auto s = zezuz::testing::run(connect_session(SqlConnectRequest{.host = std::move(host),
                                                                   .port = sim.port("database"),
                                                                   .timeout = 20s,
                                                                   .target = {.server_name = "localhost"},
                                                                   .context = testing::signed_on(),
                                                                   .commitment = commitment,
                                                                   .naming = naming,
                                                                   .clock = &clock}));
    EXPECT_TRUE(s) << s.error().display();
    if (!s) return std::nullopt;
    return std::move(*s);
}

// A test with a host-sim and one open session on it.
class HostSessionTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so tests may dereference `sim` and
    // `session` unchecked. A derived fixture with its own `SetUp` must call this one first.
    void SetUp() override {
        sim = start_host();
        ASSERT_TRUE(sim);
        session = open_session(*sim, clock);
        ASSERT_TRUE(session);
    }

    // Members are destroyed in reverse order: the session goes first, then the host it is
    // connected to, then the clock. Keep this order when adding members.
    base::async::ManualClock clock;
    std::unique_ptr<hostsim::testing::HostSim> sim;
    std::optional<SqlSession> session;
};

}  // namespace devoro::sql::host_test
