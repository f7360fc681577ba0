// The hub exchange and the handover against host-sim as its own process:
// every knob of its introductions and results, with the error and the stage
// each gives, plain and over TLS.

#include "zoredidaruv/tests/channel_host/host_session.hpp"

#include "ZEZUZ/tests/support/run.hpp"

#include <gtest/gtest.h>

namespace channel_host {
namespace {

using namespace std::chrono_literals;
using hostsim::testing::Fault;

// Rows are filled by position and leave trailing members to their defaults, so a row that sets a
// password must spell out hub_progress too, and a new member belongs at the end.
struct Row {
    std::string name;
    std::vector<Fault> faults;
    std::string outcome;       // "ok" or "<Category>: <text>"
    // Stays empty for a success and for a failure in the handover, which debug_session reports
    // without a stage.
    std::string hub_progress;  // for a hub failure
    std::string password = "Secret1";
};

// The server is "debughub" for the debug server's points as well; only the prefix of `point`,
// "hub-" or "server-", tells the two apart. Faults such as "debug-close" need no value.
Fault knob(std::string name, std::string point, std::optional<std::int64_t> value = std::nullopt) {
    return Fault{.name = std::move(name), .server = "debughub", .request = std::move(point), .value = value};
}

TEST(HubAgainstHostSim, IntroductionsResultsAndHandover) {
    // Shared by the rows for selectors 2 and 7: the message does not name the selector it met.
    const std::string selector_text =
        "Unsupported: debugger authentication selector is not implemented/verified; no fallback attempted";
    // A fault in the hub's reply ends at stage 2, one in its result at stage 3, and the "server-"
    // rows show no stage because the hub exchange is already over. Limits are tried on both sides:
    // a field of 4096 bytes passes and 4097 fails, and seeds of 7 and 9 bytes surround the
    // required eight. Version 760002 is Unsupported, while 999999998 and 999999999 must give
    // Protocol, so they cannot be treated as merely too high. Version 710000 passes the hub and is
    // refused only at the handover.
    const std::vector<Row> rows = {
        {"plain", {}, "ok"},
        {"hub at 7.6", {knob("debug-version", "hub-reply", 760000)}, "ok"},
        {"hub above the reference profile",
         {knob("debug-version", "hub-reply", 760002)},
         "Unsupported: debugger data version exceeds the inspected reference profile",
         "stage 2"},
        {"hub at infinity",
         {knob("debug-version", "hub-reply", 999999999)},
         "Protocol: invalid debugger data version",
         "stage 2"},
        {"hub at NaN",
         {knob("debug-version", "hub-reply", 999999998)},
         "Protocol: invalid debugger data version",
         "stage 2"},
        {"hub at 7.1 is not handed over",
         {knob("debug-version", "hub-reply", 710000)},
         "Unsupported: debug server handover requires the inspected 7.1+ profile"},
        {"hub selector 2", {knob("debug-selector", "hub-reply", 2)}, selector_text, "stage 2"},
        {"hub selector 7", {knob("debug-selector", "hub-reply", 7)}, selector_text, "stage 2"},
        {"hub wants more authentication",
         {knob("debug-indicator", "hub-reply", 1)},
         "Unsupported: debugger hub requires unsupported additional authentication",
         "stage 2"},
        {"hub indicator 2",
         {knob("debug-indicator", "hub-reply", 2)},
         "Protocol: invalid debugger additional-authentication indicator",
         "stage 2"},
        {"hub seed of 7 bytes",
         {knob("debug-seed-length", "hub-reply", 7)},
         "Protocol: debugger server seed must contain eight bytes",
         "stage 2"},
        {"hub seed of 9 bytes",
         {knob("debug-seed-length", "hub-reply", 9)},
         "Protocol: debugger server seed must contain eight bytes",
         "stage 2"},
        {"hub field of 4097 bytes",
         {knob("debug-field-length", "hub-reply", 4097)},
         "Protocol: invalid debugger header field length",
         "stage 2"},
        {"hub field of 4096 bytes",
         {knob("debug-field-length", "server-reply", 4096), knob("debug-field-length", "hub-reply", 4096)},
         "ok"},
        {"hub closes instead of a reply", {knob("debug-close", "hub-reply")}, "Connection: early eof", "stage 2"},
        {"hub refuses",
         {knob("debug-refusal", "hub-result", 0x0003000B)},
         "Authentication: debugger hub rejected authentication (result 0x0003000B)",
         "stage 3"},
        {"wrong password",
         {},
         "Authentication: debugger hub rejected authentication (result 0x0003000B)",
         "stage 3",
         "Wrong1"},
        {"hub closes instead of a result", {knob("debug-close", "hub-result")}, "Connection: early eof", "stage 3"},
        {"server at 7.1",
         {knob("debug-version", "server-reply", 710000)},
         "Unsupported: unverified debug-server data version during handover"},
        {"server at 7.6 authenticates again", {knob("debug-version", "server-reply", 760000)}, "ok"},
        {"server at 7.6 refuses",
         {knob("debug-version", "server-reply", 760000), knob("debug-refusal", "server-result", 0x0003000B)},
         "Authentication: debug server rejected authentication (result 0x0003000B)"},
        {"server selector 2",
         {knob("debug-selector", "server-reply", 2)},
         "Unsupported: unsupported debug-server authentication; no fallback attempted"},
        {"server wants more authentication",
         {knob("debug-indicator", "server-reply", 1)},
         "Unsupported: unsupported debug-server authentication; no fallback attempted"},
        {"server of another name",
         {knob("debug-system-name", "server-reply", 1)},
         "Protocol: debug server system name changed during handover"},
        {"server name in lower case", {knob("debug-system-name", "server-reply", 2)}, "ok"},
        {"server closes instead of a reply", {knob("debug-close", "server-reply")}, "Connection: early eof"},
    };
    for (const auto& row : rows) {
        // Each row gets a host of its own, so no fault reaches the next row. Only a host that
        // fails to start ends the whole table; a mismatch below is recorded and the loop goes on.
        auto sim = start_host(row.faults);
        ASSERT_TRUE(sim);
        // Nothing here advances this clock, and no row expects to end by a time limit.
        base::async::ManualClock clock;
        // Fresh for each row: a stage left from an earlier failure would otherwise show up in a
        // row whose hub exchange succeeds.
        std::string progress;
        // The coroutine reaches its captures through the lambda object, a temporary that lives
        // until this full statement ends. Creating the coroutine here and running it in a later
        // statement would leave the captures dangling.
        auto got = zezuz::testing::run([&]() -> Awaitable<std::string> {
            // The sending half is named so that it lives as long as the exchange; nothing signals
            // it.
            auto [cancel_tx, cancel] = dbg::cancellation_signal();
            auto ctx = host_context(*sim, false, row.password);
            auto session = co_await debug_session(ctx, sim->port("debughub"), cancel, clock, &progress);
            // Rewraps the error, because `said` takes a Result<void> and not one that holds a
            // session.
            if (!session) co_return said(std::unexpected(session.error()));
            EXPECT_TRUE(session->is_fresh());
            co_return "ok";
        }());
        EXPECT_EQ(got, row.outcome) << row.name;
        // Tells a hub failure from a handover failure even where the texts match: "Connection:
        // early eof" comes with stage 2, stage 3 or no stage, depending on which side closed and
        // when.
        EXPECT_EQ(progress, row.hub_progress) << row.name;
    }
}

TEST(HubAgainstHostSim, TlsTwinWithTheHostName) {
    auto sim = start_host({}, hostsim::testing::TlsIdentity::Server);
    ASSERT_TRUE(sim);
    base::async::ManualClock clock;
    // Both spellings run against the same host and certificate, so the name and the address must
    // each be accepted.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        auto got = zezuz::testing::run([&]() -> Awaitable<std::string> {
            auto [cancel_tx, cancel] = dbg::cancellation_signal();
            auto ctx = host_context(*sim, true, "Secret1", host);
            auto session = co_await debug_session(ctx, sim->tls_port("debughub"), cancel, clock);
            co_return session ? "ok" : said(std::unexpected(session.error()));
        }());
        EXPECT_EQ(got, "ok") << host;
    }
    // The twin's certificate names localhost, not another host.
    auto wrong = start_host({}, hostsim::testing::TlsIdentity::WrongHost);
    // Has to come before the coroutine below, which dereferences the pointer.
    ASSERT_TRUE(wrong);
    auto refused = zezuz::testing::run([&]() -> Awaitable<std::string> {
        auto [cancel_tx, cancel] = dbg::cancellation_signal();
        // The CA bundle is this second host's own; with the first host's, a refusal could come
        // from the bundle instead of the name.
        auto ctx = host_context(*wrong, true, "Secret1", "localhost");
        auto session = co_await debug_session(ctx, wrong->tls_port("debughub"), cancel, clock);
        co_return session ? "ok" : said(std::unexpected(session.error()));
    }());
    // Looks for a part of the text, so the detail around it may vary. An unexpected "ok" does not
    // contain it and fails here too.
    EXPECT_NE(refused.find("TLS handshake failed"), std::string::npos) << refused;
}

}  // namespace
}  // namespace channel_host
