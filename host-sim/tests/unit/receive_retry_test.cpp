#include "host-sim/src/net/receive_retry.hpp"

#include <gtest/gtest.h>

namespace {

using hostsim::net::ReceiveRetry;

TEST(ReceiveRetry, TriesAgainWhileRequestsComeQuicklyAndProbesOtherwise) {
    ReceiveRetry r;
    EXPECT_TRUE(r.retry());
    r.waited(true);
    EXPECT_TRUE(r.retry());  // one slow request is not enough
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
    EXPECT_TRUE(r.retry());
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
