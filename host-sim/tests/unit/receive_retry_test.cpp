#include "host-sim/src/net/receive_retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace {

using hostsim::net::ReceiveRetry;

TEST(ReceiveRetry, TriesAgainWhileRequestsComeQuicklyAndProbesOtherwise) {
    // The default pace and the debug server's, which bears more slow turns
    // in a row before it stops trying.
    const ReceiveRetry::Pace paces[] = {{ReceiveRetry::kWindow, ReceiveRetry::kMissLimit}, ReceiveRetry::kDebugPace};
    for (const auto pace : paces) {
        SCOPED_TRACE(pace.miss_limit);
        ReceiveRetry r;
        r.set_pace(pace);
        EXPECT_EQ(r.window(), pace.window);
        for (unsigned miss = 1; miss < pace.miss_limit; ++miss) {
            EXPECT_TRUE(r.retry());
            r.waited(true);
        }
        EXPECT_TRUE(r.retry());  // the last slow request before it stops
        r.waited(true);
        unsigned probes = 0;
        for (unsigned i = 0; i < 2 * ReceiveRetry::kProbeEvery; ++i) {
            const bool again = r.retry();
            probes += again;
            r.waited(again);
        }
        EXPECT_EQ(probes, 2u);
        while (!r.retry()) r.waited(false);
        r.found(true);  // a probe met a quick request
        for (unsigned miss = 1; miss < pace.miss_limit; ++miss) {
            EXPECT_TRUE(r.retry());
            r.waited(true);
        }
        EXPECT_TRUE(r.retry());
    }
    EXPECT_GT(ReceiveRetry::kDebugPace.window, ReceiveRetry::kWindow);
}

// The tries are stopped after two requests their look missed; what the
// probe's two long looks then meet decides whether they start again.
TEST(ReceiveRetry, AProbeLooksLongTwiceAndStartsTheTriesOnlyForAQuickRequest) {
    using std::chrono::microseconds;
    using Duration = ReceiveRetry::Duration;
    struct Case {
        const char* what;
        std::vector<std::optional<Duration>> looks;  // met after this long, or none (the receive slept)
        bool tries_after;
    };
    const Case cases[] = {
        // The client was late because this side slept: late once, then quick.
        {"late, then quick", {microseconds(150), microseconds(10)}, true},
        {"quick at once", {microseconds(40)}, true},
        // A client whose own work takes long between requests.
        {"late twice", {microseconds(150), microseconds(240)}, false},
        {"late, then nothing within the look", {microseconds(150), std::nullopt}, false},
        {"an idle connection", {std::nullopt}, false},
    };
    for (const auto& c : cases) {
        ReceiveRetry r;
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(r.retry());
            EXPECT_EQ(r.window(), Duration(ReceiveRetry::kWindow));
            r.waited(true);
        }
        unsigned straight_to_wait = 0;
        while (!r.retry()) {
            r.waited(false);
            ++straight_to_wait;
        }
        EXPECT_EQ(straight_to_wait, ReceiveRetry::kProbeEvery - 1) << c.what;
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            if (i > 0) {
                ASSERT_TRUE(r.retry()) << c.what;
            }
            EXPECT_EQ(r.window(), Duration(ReceiveRetry::kLongestWindow)) << c.what << ", look " << i;
            if (c.looks[i]) r.found(true, *c.looks[i]);
            else r.waited(true);
        }
        EXPECT_EQ(r.retry(), c.tries_after) << c.what;
        EXPECT_EQ(r.window(), Duration(ReceiveRetry::kWindow)) << c.what;
    }
}

// With the tries stopped, a request the client owes (the stack and threads
// after a step's stop) is looked for at the pace's window by the next
// receive that finds nothing; what that one receive meets decides whether
// the tries start again, and the expectation ends with it.
TEST(ReceiveRetry, ARequestOwedIsLookedForWhileTheTriesAreStopped) {
    using std::chrono::microseconds;
    struct Case {
        const char* what;
        std::optional<microseconds> met;  // met after this long, or slept for
        bool at_once = false;             // the request was there at the first read
        bool tries_after;
    };
    const Case cases[] = {
        {"met within the window", microseconds(30), false, true},
        {"met late in the window", microseconds(390), false, true},
        {"slept for", std::nullopt, false, false},
        {"there at once", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        ReceiveRetry r;
        r.set_pace(ReceiveRetry::kDebugPace);
        for (unsigned miss = 0; miss < ReceiveRetry::kDebugPace.miss_limit; ++miss) {
            ASSERT_TRUE(r.retry());
            r.waited(true);
        }
        ASSERT_FALSE(r.retry()) << c.what;
        r.waited(false);
        r.expect_request();
        if (c.at_once) {
            r.found(false);
        } else {
            ASSERT_TRUE(r.retry()) << c.what;
            EXPECT_EQ(r.window(), ReceiveRetry::Duration(ReceiveRetry::kDebugPace.window)) << c.what;
            if (c.met) r.found(true, *c.met);
            else r.waited(true);
        }
        EXPECT_EQ(r.retry(), c.tries_after) << c.what;
    }
}

TEST(ReceiveRetry, ASteadyStreamPassesThroughTheEventLoopNowAndThen) {
    ReceiveRetry r;
    unsigned through_loop = 0;
    for (unsigned i = 0; i < 3 * (ReceiveRetry::kAtOnceLimit + 1); ++i) {
        if (r.try_directly()) {
            r.found(false);
        } else {
            ++through_loop;
            r.waited(false);
        }
    }
    EXPECT_EQ(through_loop, 3u);
}

// A pace that yields gives up the processor before the first try of a look
// and then every kYieldEvery tries; one that does not, never.
TEST(ReceiveRetry, AYieldingLookYieldsAtItsFirstTryAndThenNowAndThen) {
    ReceiveRetry r;
    r.set_pace(ReceiveRetry::kDebugPace);
    std::vector<unsigned> yielded;
    for (unsigned n = 0; n < 3 * ReceiveRetry::kYieldEvery + 1; ++n)
        if (r.yields_before(n)) yielded.push_back(n);
    EXPECT_EQ(yielded, (std::vector<unsigned>{0, ReceiveRetry::kYieldEvery, 2 * ReceiveRetry::kYieldEvery,
                                              3 * ReceiveRetry::kYieldEvery}));
    r.set_pace({ReceiveRetry::kWindow, ReceiveRetry::kMissLimit});
    for (unsigned n = 0; n < 3 * ReceiveRetry::kYieldEvery; ++n) EXPECT_FALSE(r.yields_before(n)) << n;
}

}  // namespace
