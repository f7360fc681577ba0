#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/read_retry.hpp"
#include "ZEZUZ/src/connection/tls.hpp"
#include "ZEZUZ/src/connection/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

namespace conn = zezuz::connection;

TEST(ServicePorts, DefaultsAndChecks) {
    auto plain = conn::service_ports(nullptr, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->signon_port, 8476);
    EXPECT_EQ(plain->command_port, 8475);
    EXPECT_EQ(plain->file_port, 8473);
    auto tls = conn::tls::build_client_config(std::nullopt);
    ASSERT_TRUE(tls) << tls.error().display();
    auto secure = conn::service_ports(*tls, std::nullopt, 1234, std::nullopt);
    ASSERT_TRUE(secure);
    EXPECT_EQ(secure->signon_port, 9476);
    EXPECT_EQ(secure->command_port, 1234);
    EXPECT_EQ(secure->file_port, 9473);

    auto zero = conn::service_ports(nullptr, std::nullopt, std::nullopt, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind(), base::IoErrorKind::InvalidInput);
    EXPECT_EQ(zero.error().message(), "service ports must be between 1 and 65535");
    auto ca_without_tls = conn::service_ports(nullptr, std::nullopt, std::nullopt, std::nullopt, true);
    ASSERT_FALSE(ca_without_tls);
    EXPECT_EQ(ca_without_tls.error().message(), "--tls-ca / ZEZUZ_TLS_CA requires --tls");
}

TEST(ReadRetry, TriesAgainOnlyWhileAnswersComeQuickly) {
    using conn::transport::ReadRetry;
    ReadRetry r;
    EXPECT_TRUE(r.retry());
    r.found(true);
    // One slow answer does not stop the retries; two in a row do.
    r.waited(true);
    EXPECT_TRUE(r.retry());
    r.waited(true);
    // From then on one read in kProbeEvery tries again.
    unsigned tries = 0;
    for (unsigned i = 0; i < 3 * ReadRetry::kProbeEvery; ++i) {
        if (r.retry()) {
            ++tries;
            r.waited(true);
        } else {
            r.waited(false);
        }
    }
    EXPECT_EQ(tries, 3u);
    // A probe that finds data turns the retries back on.
    while (!r.retry()) r.waited(false);
    r.found(true);
    EXPECT_TRUE(r.retry());
    EXPECT_TRUE(r.retry());
}

// Reads that found nothing, slept, and were answered after `answered`: the
// state the retries are left in.
TEST(ReadRetry, ALookFollowsHowLateTheAnswersCame) {
    using conn::transport::ReadRetry;
    using std::chrono::microseconds;
    using std::chrono::seconds;
    struct Case {
        const char* what;
        std::vector<ReadRetry::Duration> answers;  // each after a read that looked and slept
        bool retries_after;
        ReadRetry::Duration window_after;
    };
    const Case cases[] = {
        // The host was asleep too: its answers, though late for the look,
        // came soon enough for a longer one.
        {"late answers a longer look meets", {microseconds(120), microseconds(150), microseconds(130)}, true,
         microseconds(195)},
        {"an answer just within the longest look", {ReadRetry::kLongestWindow}, true, ReadRetry::kLongestWindow},
        {"a quick answer the look just missed", {microseconds(20)}, true, ReadRetry::kWindow},
        // Answers no look would have met: an idle or slow host.
        {"answers after seconds", {seconds(2), seconds(3)}, false, ReadRetry::kWindow},
        {"answers just past the longest look", {ReadRetry::kLongestWindow + microseconds(1), seconds(1)}, false,
         ReadRetry::kWindow},
        {"one slow answer among quick ones", {microseconds(100), seconds(1)}, true, microseconds(150)},
        {"a quick answer after two slow ones turns them back on", {seconds(1), seconds(1), microseconds(100)}, true,
         microseconds(150)},
    };
    for (const auto& c : cases) {
        ReadRetry r;
        for (const auto answered : c.answers) {
            const bool looked = r.retry();
            r.waited(looked, answered);
        }
        // Retrying, but for the probes: count how many of kProbeEvery reads look.
        unsigned looks = 0;
        for (unsigned i = 0; i < ReadRetry::kProbeEvery; ++i) looks += r.retry();
        EXPECT_EQ(looks == ReadRetry::kProbeEvery, c.retries_after) << c.what << ": " << looks << " looks";
        EXPECT_EQ(r.window(), c.window_after) << c.what;
    }
}

TEST(ReadRetry, AWindowWidenedByALateAnswerNarrowsAsAnswersComeSooner) {
    using conn::transport::ReadRetry;
    using std::chrono::microseconds;
    ReadRetry r;
    r.waited(r.retry(), microseconds(200));
    ASSERT_EQ(r.window(), ReadRetry::kLongestWindow);
    // Answers met by the look after 10 us: the window comes down step by
    // step, and no further than kWindow.
    auto before = r.window();
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(r.retry());
        r.found(true, microseconds(10));
        EXPECT_LE(r.window(), before);
        EXPECT_GE(r.window(), ReadRetry::kWindow);
        before = r.window();
    }
    EXPECT_LT(r.window(), ReadRetry::kWindow + microseconds(5));
    // An answer the look met late keeps the window where it covers it.
    r.waited(r.retry(), microseconds(90));
    const auto widened = r.window();
    r.found(true, widened - microseconds(1));
    EXPECT_EQ(r.window(), widened);
    // Data found at the first try says nothing about the window.
    r.found(false);
    EXPECT_EQ(r.window(), widened);
}

TEST(ReadRetry, DataThatKeepsComingGoesThroughTheEventLoopNowAndThen) {
    using conn::transport::ReadRetry;
    ReadRetry r;
    unsigned through_loop = 0;
    for (unsigned i = 0; i < 4 * (ReadRetry::kAtOnceLimit + 1); ++i) {
        if (r.try_directly()) {
            r.found(false);
        } else {
            ++through_loop;
            r.waited(false);
        }
    }
    EXPECT_EQ(through_loop, 4u);
    // A read that had to wait starts the count again.
    for (unsigned i = 0; i + 1 < ReadRetry::kAtOnceLimit; ++i) {
        ASSERT_TRUE(r.try_directly());
        r.found(false);
    }
    r.waited(true);
    for (unsigned i = 0; i < ReadRetry::kAtOnceLimit; ++i) {
        ASSERT_TRUE(r.try_directly());
        r.found(false);
    }
    EXPECT_FALSE(r.try_directly());
}

TEST(TlsSettings, CaBundles) {
    auto empty = conn::tls::build_client_config(std::string_view("no certificates here\n"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), base::IoErrorKind::InvalidInput);
    EXPECT_EQ(empty.error().message(), "TLS CA bundle contains no certificates");
    auto broken = conn::tls::load_ca_certificates("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), base::IoErrorKind::InvalidInput);
}

TEST(TransportNames, ServerNamesAndAddresses) {
    for (const char* good : {"localhost", "host.example.com", "127.0.0.1", "::1", "a-b_c.d", "h."})
        EXPECT_TRUE(conn::transport::is_valid_server_name(good)) << good;
    for (const char* bad : {"", "local host", "-a.b", "a..b", "h\xC3\xA4st"})
        EXPECT_FALSE(conn::transport::is_valid_server_name(bad)) << bad;
    EXPECT_EQ(conn::transport::split_address("h:8476")->first, "h");
    EXPECT_EQ(conn::transport::split_address("[::1]:8476")->first, "::1");
    EXPECT_EQ(conn::transport::split_address("::1:8476")->second, "8476");
    EXPECT_FALSE(conn::transport::split_address("nohost"));
}

TEST(SignonBudget, Wording) {
    EXPECT_EQ(zezuz::authentication::describe_budget(std::chrono::seconds(30)), "30 seconds");
    EXPECT_EQ(zezuz::authentication::describe_budget(std::chrono::milliseconds(250)), "250 milliseconds");
}

}  // namespace
