/*
 * Checks connection setup and read pacing through return values: default and overridden service
 * ports, CA bundle parsing, server names and address splitting, the wording of a time budget, and
 * the ReadRetry state machine. The ReadRetry tests play the read loop by hand: they ask retry() or
 * try_directly() what the next read may do, then report the outcome with found() or waited(). A
 * report can change later answers, so the order of calls is part of what is tested. Durations are
 * passed in rather than measured, so these tests need no real delays.
 */
#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/read_retry.hpp"
#include "ZEZUZ/src/connection/tls.hpp"
#include "ZEZUZ/src/connection/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace {

namespace conn = zezuz::connection;

TEST(ServicePorts, DefaultsAndChecks) {
    auto plain = conn::service_ports(nullptr, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->signon_port, 8476);
    EXPECT_EQ(plain->command_port, 8475);
    EXPECT_EQ(plain->file_port, 8473);
    // Having no CA text is a valid setting. The config it yields is what moves the default ports:
    // 8476 becomes 9476 and 8473 becomes 9473.
    auto tls = conn::tls::build_client_config(std::nullopt);
    ASSERT_TRUE(tls) << tls.error().display();
    // An override replaces its own port and leaves the other two at their TLS defaults.
    auto secure = conn::service_ports(*tls, std::nullopt, 1234, std::nullopt);
    ASSERT_TRUE(secure);
    EXPECT_EQ(secure->signon_port, 9476);
    EXPECT_EQ(secure->command_port, 1234);
    EXPECT_EQ(secure->file_port, 9473);

    // An explicit 0 is not treated like std::nullopt: it is refused, not replaced by the default
    // port.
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
    // A fresh object starts with the retries on.
    ReadRetry r;
    EXPECT_TRUE(r.retry());
    r.found(true);
    // One slow answer does not stop the retries; two in a row do.
    r.waited(true);
    EXPECT_TRUE(r.retry());
    r.waited(true);
    // From then on one read in kProbeEvery tries again.
    unsigned tries = 0;
    // The probe comes at the end of each run of kProbeEvery reads. One that misses leaves the
    // retries off and starts the count again, so three runs give three tries.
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
    // Without a duration, found(true) counts as a quick answer. Asking retry() twice afterwards
    // shows that the answer holds without a report in between.
    r.found(true);
    EXPECT_TRUE(r.retry());
    EXPECT_TRUE(r.retry());
}

// The retries are off after two answers their look missed; what the probe's
// two long looks then meet decides whether they come back on.
TEST(ReadRetry, AProbeLooksLongTwiceAndTurnsTheRetriesOnOnlyForAQuickAnswer) {
    using conn::transport::ReadRetry;
    using std::chrono::microseconds;
    using Duration = ReadRetry::Duration;
    struct Case {
        const char* what;
        std::vector<std::optional<Duration>> looks;  // met after this long, or none (the read slept)
        bool on_after;
    };
    // Looks of 20 and 30 microseconds count as quick, 120 and 200 as late. A late first look earns
    // a second one, while an empty first look ends the probe, which is why the idle case has a
    // single entry.
    const Case cases[] = {
        // The host was asleep too: its answer comes late, the next one quickly.
        {"late, then quick", {microseconds(120), microseconds(20)}, true},
        {"quick at once", {microseconds(30)}, true},
        // Host work that takes long whatever the client does.
        {"late twice", {microseconds(120), microseconds(200)}, false},
        {"late, then nothing within the look", {microseconds(120), std::nullopt}, false},
        {"an idle connection", {std::nullopt}, false},
    };
    for (const auto& c : cases) {
        ReadRetry r;
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(r.retry());
            EXPECT_EQ(r.window(), Duration(ReadRetry::kWindow));
            r.waited(true);
        }
        // The probe itself is the read numbered kProbeEvery, so one fewer goes straight to
        // waiting.
        unsigned straight_to_wait = 0;
        while (!r.retry()) {
            r.waited(false);
            ++straight_to_wait;
        }
        EXPECT_EQ(straight_to_wait, ReadRetry::kProbeEvery - 1) << c.what;
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            // The loop above ended on a true retry(), which already granted the first look.
            if (i > 0) {
                ASSERT_TRUE(r.retry()) << c.what;
            }
            EXPECT_EQ(r.window(), Duration(ReadRetry::kLongestWindow)) << c.what << ", look " << i;
            if (c.looks[i]) r.found(true, *c.looks[i]);
            else r.waited(true);
        }
        // Whatever the verdict, the window is back to kWindow: the long one belongs to the probe.
        EXPECT_EQ(r.retry(), c.on_after) << c.what;
        EXPECT_EQ(r.window(), Duration(ReadRetry::kWindow)) << c.what;
    }
}

TEST(ReadRetry, DataThatKeepsComingGoesThroughTheEventLoopNowAndThen) {
    using conn::transport::ReadRetry;
    ReadRetry r;
    unsigned through_loop = 0;
    // One cycle is kAtOnceLimit direct reads and then one through the loop. With a limit of 3,
    // four cycles would be 16 reads, 4 of them through the loop.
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
    // The count stands at kAtOnceLimit - 1 here. Without the reset, one more direct read would use
    // it up and the loop below would fail on its second pass.
    r.waited(true);
    for (unsigned i = 0; i < ReadRetry::kAtOnceLimit; ++i) {
        ASSERT_TRUE(r.try_directly());
        r.found(false);
    }
    EXPECT_FALSE(r.try_directly());
}

TEST(TlsSettings, CaBundles) {
    // Text that holds no certificate is an error, unlike std::nullopt, which builds a config.
    auto empty = conn::tls::build_client_config(std::string_view("no certificates here\n"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), base::IoErrorKind::InvalidInput);
    EXPECT_EQ(empty.error().message(), "TLS CA bundle contains no certificates");
    // Marker lines are not enough: the body is valid base64 but no certificate.
    auto broken = conn::tls::load_ca_certificates("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), base::IoErrorKind::InvalidInput);
}

TEST(TransportNames, ServerNamesAndAddresses) {
    // An underscore and a trailing dot are accepted; an empty label, a leading hyphen and
    // non-ASCII bytes are not.
    for (const char* good : {"localhost", "host.example.com", "127.0.0.1", "::1", "a-b_c.d", "h."})
        EXPECT_TRUE(conn::transport::is_valid_server_name(good)) << good;
    for (const char* bad : {"", "local host", "-a.b", "a..b", "h\xC3\xA4st"})
        EXPECT_FALSE(conn::transport::is_valid_server_name(bad)) << bad;
    EXPECT_EQ(conn::transport::split_address("h:8476")->first, "h");
    // Brackets around an IPv6 host are stripped. Without them, the last colon still marks off the
    // port.
    EXPECT_EQ(conn::transport::split_address("[::1]:8476")->first, "::1");
    EXPECT_EQ(conn::transport::split_address("::1:8476")->second, "8476");
    EXPECT_FALSE(conn::transport::split_address("nohost"));
}

TEST(SignonBudget, Wording) {
    EXPECT_EQ(zezuz::authentication::describe_budget(std::chrono::seconds(30)), "30 seconds");
    // In whole seconds this budget would truncate to 0, so it is worded in the finer unit.
    EXPECT_EQ(zezuz::authentication::describe_budget(std::chrono::milliseconds(250)), "250 milliseconds");
}

}  // namespace
