#include "host-sim/src/net/receive_retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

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

// Receives that found nothing, slept, and got their request after `arrived`:
// whether receives still look, and for how long.
TEST(ReceiveRetry, TheLookFollowsHowLateRequestsCame) {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    struct Case {
        const char* what;
        std::vector<ReceiveRetry::Duration> arrivals;
        bool looks_after;
        ReceiveRetry::Duration window_after;
    };
    const Case cases[] = {
        // A client that sent late because it slept for the answer itself.
        {"requests a longer look meets", {microseconds(80), microseconds(100)}, true, microseconds(150)},
        {"a request at the longest look", {ReceiveRetry::kLongestWindow}, true, ReceiveRetry::kLongestWindow},
        {"a request just missed", {microseconds(10)}, true, ReceiveRetry::kWindow},
        // An idle connection: no look would have met these.
        {"requests after seconds", {seconds(5), seconds(5)}, false, ReceiveRetry::kWindow},
        {"requests just past the longest look", {ReceiveRetry::kLongestWindow + microseconds(1),
                                                 ReceiveRetry::kLongestWindow + microseconds(1)},
         false, ReceiveRetry::kWindow},
        {"a quick request after an idle spell", {seconds(5), seconds(5), microseconds(60)}, true,
         microseconds(90)},
    };
    for (const auto& c : cases) {
        ReceiveRetry r;
        for (const auto arrived : c.arrivals) {
            const bool looked = r.retry();
            r.waited(looked, arrived);
        }
        unsigned looks = 0;
        for (unsigned i = 0; i < ReceiveRetry::kProbeEvery; ++i) looks += r.retry();
        EXPECT_EQ(looks == ReceiveRetry::kProbeEvery, c.looks_after) << c.what << ": " << looks << " looks";
        EXPECT_EQ(r.window(), c.window_after) << c.what;
    }
}

TEST(ReceiveRetry, AWidenedLookNarrowsWhileRequestsComeQuickly) {
    using std::chrono::microseconds;
    ReceiveRetry r;
    r.waited(r.retry(), microseconds(240));
    ASSERT_EQ(r.window(), ReceiveRetry::kLongestWindow);
    for (int i = 0; i < 40; ++i) {
        const auto before = r.window();
        r.found(true, microseconds(5));
        ASSERT_LE(r.window(), before);
        ASSERT_GE(r.window(), ReceiveRetry::kWindow);
    }
    EXPECT_LT(r.window(), ReceiveRetry::kWindow + microseconds(5));
    // A request found at the first read leaves the look as it is.
    r.waited(r.retry(), microseconds(100));
    const auto widened = r.window();
    r.found(false);
    EXPECT_EQ(r.window(), widened);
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
