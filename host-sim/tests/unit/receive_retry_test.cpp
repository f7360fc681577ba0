#include "host-sim/src/net/receive_retry.hpp"

#include <gtest/gtest.h>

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

}  // namespace
