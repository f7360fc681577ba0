// The debugger's shared rules: error categories, the cancellation signal and
// bounded operations, and the connection settings with their builder steps.

#include "zoredidaruv/src/debugger/mod.hpp"
#include "zoredidaruv/tests/channel/loopback.hpp"
#include "zoredidaruv/src/debugger/dap/native/credentials.hpp"
#include "zoredidaruv/src/debugger/hub.hpp"

#include "ZEZUZ/src/connection/tls_config.hpp"
#include "ZEZUZ/tests/support/run.hpp"

#include "base/async/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace mod_test {
namespace {

namespace dbg = zoredidaruv::debugger;
using base::async::Awaitable;
using zezuz::ErrorCategory;
using namespace std::chrono_literals;

// Checks the rules the debugger's operations share: how errors are classed, how a bounded
// operation ends, and which connection settings are refused or stored. This helper and `refusal`
// reduce results to text, so success and failure are compared alike. The timing tests use a manual
// clock, and `run_beside` moves it or changes the signal once the operation is asleep. The
// settings tests start from `context`, whose defaults are valid, and spoil one or more parts of
// it.
std::string text_of(const dbg::Result<int>& r) { return r ? "value " + std::to_string(*r) : r.error().display(); }

// Runs `task`; `meanwhile` runs beside it once the task sleeps on the clock.
template <class T>
T run_beside(Awaitable<T> task, base::async::ManualClock& clock, std::function<void()> meanwhile) {
    // Advancing the clock before the operation sleeps would only shift its starting point, and the
    // deadline would not arrive. `task` must therefore sleep on this same clock, or the side task
    // keeps waiting for a sleeper. `clock` and `meanwhile` are held by reference, so they have to
    // outlive the side task.
    boost::asio::co_spawn(
        zezuz::testing::test_io(),
        [&]() -> Awaitable<void> {
            while (clock.sleepers() == 0) co_await base::async::yield_now();
            meanwhile();
        },
        boost::asio::detached);
    return zezuz::testing::run(std::move(task));
}

Awaitable<dbg::Result<int>> sleep_then(base::async::ManualClock& clock, base::async::Duration d, int value,
                                       bool* started = nullptr) {
    // A coroutine's body runs when it is awaited, not when it is called, so the flag stays false
    // if the operation is refused beforehand.
    if (started) *started = true;
    co_await clock.sleep_for(d);
    co_return value;
}

TEST(DebuggerErrors, CategoriesAndTexts) {
    struct Case {
        zezuz::ZezuzError error;
        ErrorCategory category;
        std::string text;
    };
    const std::vector<Case> cases = {
        {dbg::unsupported_error("no fallback"), ErrorCategory::Unsupported, "no fallback"},
        {dbg::invalid_input_error("bad port"), ErrorCategory::InvalidInput, "bad port"},
        {dbg::protocol_error("bad bytes"), ErrorCategory::Protocol, "bad bytes"},
        {dbg::cancellation_error(), ErrorCategory::Connection, "debugger operation cancelled"},
        {dbg::timeout_error(), ErrorCategory::Connection, "debugger operation timed out"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.category(), c.category) << c.text;
        EXPECT_EQ(c.error.display(), c.text);
    }
    // Cancellation and timeout share the Connection category; the I/O error kind inside is what
    // tells them apart without comparing texts.
    EXPECT_EQ(base::find_io_error(dbg::cancellation_error())->kind(), base::IoErrorKind::Interrupted);
    EXPECT_EQ(base::find_io_error(dbg::timeout_error())->kind(), base::IoErrorKind::TimedOut);
}

TEST(BoundedOperation, CancellationDeadlineAndResult) {
    base::async::ManualClock clock;
    {
        // A signal already set: cancelled at once, the operation never starts.
        auto [tx, rx] = dbg::cancellation_signal();
        tx.send(true);
        bool started = false;
        auto r = zezuz::testing::run(
            dbg::bounded_operation(clock, rx, dbg::seconds(15), sleep_then(clock, 1s, 7, &started)));
        EXPECT_EQ(text_of(r), "debugger operation cancelled");
        EXPECT_FALSE(started);
    }
    {
        // The publisher goes while the operation waits.
        auto pair = dbg::cancellation_signal();
        // The optional lets the test destroy the sender during the wait. The clock stands still,
        // so neither the 15-second deadline nor the one-hour sleep can end it; losing the sender
        // counts as cancellation.
        std::optional<dbg::CancellationSender> tx(std::move(pair.first));
        auto r = run_beside(dbg::bounded_operation(clock, pair.second, dbg::seconds(15), sleep_then(clock, 1h, 7)),
                            clock, [&] { tx.reset(); });
        EXPECT_EQ(text_of(r), "debugger operation cancelled");
        EXPECT_EQ(r.error().category(), ErrorCategory::Connection);
    }
    {
        // The deadline passes first.
        auto [tx, rx] = dbg::cancellation_signal();
        // Advancing exactly 15 seconds is enough: a deadline counts as passed once reached, with 5
        // seconds of the sleep still to go.
        auto r = run_beside(dbg::bounded_operation(clock, rx, dbg::seconds(15), sleep_then(clock, 20s, 7)), clock,
                            [&] { clock.advance(15s); });
        EXPECT_EQ(text_of(r), "debugger operation timed out");
        EXPECT_EQ(r.error().category(), ErrorCategory::Connection);
    }
    {
        // Deadline and signal at the same wake-up: cancellation wins.
        auto [tx, rx] = dbg::cancellation_signal();
        auto r = run_beside(dbg::bounded_operation(clock, rx, dbg::seconds(15), sleep_then(clock, 20s, 7)), clock, [&] {
            // Nothing suspends between these two steps, so the operation finds both changes when
            // it resumes.
            clock.advance(15s);
            tx.send(true);
        });
        EXPECT_EQ(text_of(r), "debugger operation cancelled");
    }
    {
        // A budget whose end does not fit the clock: no deadline at all.
        auto [tx, rx] = dbg::cancellation_signal();
        // Adding UINT64_MAX to the clock's time would overflow, and a deadline wrapped round to an
        // earlier time would give a timeout. Instead the clock moves on 365 days and the sleep's
        // value arrives.
        auto r = run_beside(dbg::bounded_operation(clock, rx, dbg::WaitDuration{UINT64_MAX, 999'999'999},
                                                   sleep_then(clock, 24h * 365, 7)),
                            clock, [&] { clock.advance(24h * 365); });
        EXPECT_EQ(text_of(r), "value 7");
    }
    {
        // The operation's own error passes unchanged.
        auto [tx, rx] = dbg::cancellation_signal();
        auto failing = []() -> Awaitable<dbg::Result<int>> { co_return std::unexpected(dbg::protocol_error("x")); };
        // This operation ends without sleeping, so plain `run` is used; `run_beside` would wait
        // for a sleeper that never comes.
        auto r = zezuz::testing::run(dbg::bounded_operation(clock, rx, dbg::seconds(1), failing()));
        EXPECT_EQ(text_of(r), "x");
        EXPECT_EQ(r.error().category(), ErrorCategory::Protocol);
    }
}

// ---- settings ----------------------------------------------------------------

zezuz::SignedOnContext context(std::string host = "host.example", std::string user = "qdev1",
                               std::string password = "secret", bool tls = false) {
    auto ctx = channel_test::test_context(std::move(host), std::move(user), std::move(password));
    if (tls) {
        // If the TLS configuration cannot be built, `ctx.tls` stays empty and nothing fails here,
        // so a caller that asked for TLS has to check it.
        auto config = zezuz::connection::tls::client_config_builder();
        if (config) ctx.tls = std::make_shared<const zezuz::connection::TlsClientConfig>(std::move(*config));
    }
    return ctx;
}

// Category and text are joined, so one comparison catches a wrong category as well as a wrong
// message.
std::string refusal(const dbg::Result<dbg::DebuggerConnectionSettings>& r) {
    if (r) return "ok";
    return std::string(zezuz::error::to_string(r.error().category())) + ": " + r.error().display();
}

TEST(DebuggerSettings, DefaultPortsByTlsChoice) {
    auto plain = dbg::default_settings(context());
    ASSERT_TRUE(plain) << refusal(plain);
    EXPECT_EQ(plain->command_port, 8475);
    EXPECT_EQ(plain->hub_port, 4026);
    EXPECT_EQ(plain->file_service_port, 8473);
    EXPECT_FALSE(plain->current_library || plain->library_list || plain->metadata_provider || plain->source_provider ||
                 plain->native_execution || plain->trusted_classification);
    EXPECT_EQ(*plain->connection.host, "host.example");

    auto with_tls = context("host.example", "qdev1", "secret", true);
    // Skipping only now keeps the plain half tested where TLS is unavailable.
    if (!with_tls.tls) GTEST_SKIP() << "no TLS client context could be made here";
    auto tls = dbg::default_settings(with_tls);
    ASSERT_TRUE(tls) << refusal(tls);
    // The two contexts differ in `tls` alone. With it, the command and file-service ports rise by
    // 1,000, 8475 to 9475 and 8473 to 9473, while the hub port rises by one.
    EXPECT_EQ(tls->command_port, 9475);
    EXPECT_EQ(tls->hub_port, 4027);
    EXPECT_EQ(tls->file_service_port, 9473);
}

TEST(DebuggerSettings, BuilderRefusals) {
    auto base_settings = [] { return *dbg::default_settings(context()); };
    struct Case {
        std::string name;
        std::function<dbg::Result<dbg::DebuggerConnectionSettings>()> build;
        std::string expected;
    };
    // One text covers both halves of the endpoint, so a bad host and a zero hub port expect the
    // same string.
    const std::string endpoint = "InvalidInput: invalid debugger hub endpoint";
    const std::string profile = "Unsupported: debugger probe supports alphanumeric profiles of 1 to 10 characters";
    const std::string password = "InvalidInput: empty or oversized debugger password";
    // Cases with several faults show which check comes first: host "h" with profile "a_b", an
    // empty password and port 0 gives the profile text, so the profile is checked before the
    // password too. The password starting with NUL needs its explicit length, or the literal would
    // end at once: 5 bytes are one for the NUL, one for the space and three for U+3000 in UTF-8.
    const std::vector<Case> cases = {
        {"command port 0", [&] { return dbg::build_settings(context(), 0, 4026); },
         "InvalidInput: invalid debugger command port"},
        {"hub port 0", [&] { return dbg::build_settings(context(), 8475, 0); }, endpoint},
        // The order of the checks: host, then credentials, then the command port.
        {"empty host before a bad profile and port 0", [&] { return dbg::build_settings(context("", "a_b"), 0, 4026); },
         endpoint},
        {"bad profile before port 0", [&] { return dbg::build_settings(context("h", "a_b", ""), 0, 4026); }, profile},
        {"host with a space", [&] { return dbg::default_settings(context("a b")); }, endpoint},
        {"host with a tab", [&] { return dbg::default_settings(context("a\tb")); }, endpoint},
        {"host with a no-break space", [&] { return dbg::default_settings(context("a\u00A0b")); }, endpoint},
        {"host with an ideographic space", [&] { return dbg::default_settings(context("a\u3000b")); }, endpoint},
        {"host with a C1 control", [&] { return dbg::default_settings(context("a\u0085b")); }, endpoint},
        {"host not UTF-8", [&] { return dbg::default_settings(context("a\xFF")); }, endpoint},
        {"host of a name", [&] { return dbg::default_settings(context("dev-01.host.example")); }, "ok"},
        {"profile with an underscore", [&] { return dbg::default_settings(context("h", "QDEV_1")); }, profile},
        {"profile of 11 characters", [&] { return dbg::default_settings(context("h", "ABCDEFGHIJK")); }, profile},
        {"profile with a non-ASCII letter", [&] { return dbg::default_settings(context("h", "Q\u00C9V")); }, profile},
        {"empty profile", [&] { return dbg::default_settings(context("h", "")); }, profile},
        {"password of 4096 bytes", [&] { return dbg::default_settings(context("h", "Q", std::string(4096, 'p'))); },
         "ok"},
        {"password of 4097 bytes", [&] { return dbg::default_settings(context("h", "Q", std::string(4097, 'p'))); },
         password},
        {"password of spaces", [&] { return dbg::default_settings(context("h", "Q", "   ")); }, password},
        {"password of NUL and ideographic spaces",
         [&] { return dbg::default_settings(context("h", "Q", std::string("\0 \u3000", 5))); }, password},
        {"password with a leading space", [&] { return dbg::default_settings(context("h", "Q", " pw")); }, "ok"},
        {"empty password", [&] { return dbg::default_settings(context("h", "Q", "")); }, password},
        {"step: command port 0", [&] { return dbg::settings_with_command_port(base_settings(), 0); },
         "InvalidInput: invalid debugger command port"},
        {"step: file-service port 0", [&] { return dbg::settings_with_file_service_port(base_settings(), 0); },
         "InvalidInput: invalid debugger source file-service port"},
        {"step: hub port 0", [&] { return dbg::settings_with_hub_port(base_settings(), 0); }, endpoint},
        {"step: hub port on a host that changed",
         [&] {
             auto s = base_settings();
             // Port 5000 is valid, so the refusal comes from the host: the step checks the whole
             // endpoint again, not just the new port.
             s.connection.host = std::make_shared<const std::string>("bad host");
             return dbg::settings_with_hub_port(std::move(s), 5000);
         },
         endpoint},
        {"library list of 251",
         [&] {
             std::vector<std::string> many;
             // LIB0 to LIB250 are 251 different names, one over the limit, so the duplicate rule
             // cannot be what refuses them.
             for (int i = 0; i < 251; ++i) many.push_back("LIB" + std::to_string(i));
             return dbg::finish_settings(base_settings(), std::nullopt, many);
         },
         "InvalidInput: one-shot library list must contain at most 250 libraries"},
        {"library twice",
         [&] {
             // Names are compared without regard to case, and the message quotes the second entry
             // as written.
             return dbg::finish_settings(base_settings(), std::nullopt, std::vector<std::string>{"DEVLIB", "devlib"});
         },
         "InvalidInput: duplicate one-shot library list entry devlib"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.build()), c.expected) << c.name;
}

TEST(DebuggerSettings, StepsStoreWhatTheyValidate) {
    auto settings = dbg::default_settings(context());
    ASSERT_TRUE(settings);
    // Each step takes the settings by move and returns them in a new result. The three ports
    // differ, so a value stored in another step's field would show below, and the host check
    // confirms that the connection came through the moves.
    settings = dbg::settings_with_command_port(std::move(*settings), 1234);
    settings = dbg::settings_with_hub_port(std::move(*settings), 5000);
    settings = dbg::settings_with_file_service_port(std::move(*settings), 2345);
    ASSERT_TRUE(settings) << refusal(settings);
    EXPECT_EQ(settings->command_port, 1234);
    EXPECT_EQ(settings->hub_port, 5000);
    EXPECT_EQ(settings->file_service_port, 2345);
    EXPECT_EQ(*settings->connection.host, "host.example");

    // `*settings` is copied, not moved, because the next call starts from it again.
    auto untouched = dbg::finish_settings(*settings, std::nullopt, std::nullopt);
    ASSERT_TRUE(untouched) << refusal(untouched);
    EXPECT_FALSE(untouched->current_library || untouched->library_list);

    auto finished = dbg::finish_settings(*settings, "devlib", std::vector<std::string>{"QGPL", "TOOLS"});
    ASSERT_TRUE(finished) << refusal(finished);
    // The name keeps the case it was given, although the duplicate check ignores case.
    EXPECT_EQ(finished->current_library, "devlib");
    EXPECT_EQ(finished->library_list, (std::vector<std::string>{"QGPL", "TOOLS"}));
}

TEST(DebuggerCredentials, ProfileUpperCasedPasswordKeptInPlace) {
    auto ctx = context("h", "qdev01ab", "pw");
    auto credentials = dbg::dap::native::debugger_credentials(ctx);
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->user_profile, "QDEV01AB");
    // The password is not copied: the credentials share the context's record.
    EXPECT_EQ(credentials->connection.signon, ctx.signon);

    auto endpoint = dbg::hub::new_hub_endpoint("host.example", 4026);
    ASSERT_TRUE(endpoint);
    // The caller passes just a host and a port; new_hub_endpoint fills in the client name.
    EXPECT_EQ(endpoint->client_name, "ZEZUZ");
    EXPECT_EQ(endpoint->host, "host.example");
}

}  // namespace
}  // namespace mod_test
