/*
 * Takes a test from a running simulated host to a debug session handed over by the hub. The host
 * comes first, because the sign-on context reads the CA bundle from it and the caller takes the
 * port from it. The debug session is then built in strict order, credentials, endpoint, hub,
 * handover, and the first step that fails ends it with its own error. A host that does not start
 * or a TLS configuration that cannot be built is recorded without stopping the test, so callers
 * check the returned host themselves.
 */
#pragma once
// What the debugger's host tests share: host-sim started as its own process
// with a small program model, the credentials and hub endpoint of its test
// user, the hub connection and handover under the channel's limits, and the
// start request of a launch.

#include "zoredidaruv/src/debugger/dap/native/credentials.hpp"
#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"
#include "zoredidaruv/src/debugger/hub.hpp"
#include "zoredidaruv/src/debugger/server/channel.hpp"

#include "ZEZUZ/src/connection/tls_config.hpp"
#include "ZEZUZ/tests/support/files.hpp"
#include "host-sim/testing/host_sim.hpp"

#include "base/async/clock.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace channel_host {

namespace dbg = zoredidaruv::debugger;
using base::async::Awaitable;
using hostsim::testing::HostSim;

// One ILE program with a procedure of a few statements, variables of the
// kinds the events carry, and a breakpoint-worthy line.
inline boost::json::object program_model() {
    static const char* text = R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger test library"}],
  "programs": [
    {"library": "DBGLIB", "name": "TALLY", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "TALLY",
       "views": [{"id": "TALLY.SRC", "kind": "SOURCE", "text": "TALLY source",
                  "lines": ["dcl-s count int(10);", "count = 0;", "count += 1;", "total = count;", "return;"]}],
       "procedures": [{"name": "TALLY",
         "variables": [
           {"name": "COUNT", "type": "INT4", "value": "5"},
           {"name": "TOTAL", "type": "PACKED", "digits": 9, "scale": 2},
           {"name": "NOTE", "type": "VARCHAR", "length": 20, "value": "hello"},
           {"name": "ARR", "type": "ARRAY", "count": 100, "element": {"type": "INT4"}, "values": ["7", "8"]}],
         "statements": [
           {"line": 2, "assign": "COUNT", "value": "0"},
           {"line": 3, "assign": "COUNT", "add": 1},
           {"line": 4, "assign": "TOTAL", "from": "COUNT"},
           {"line": 5, "return": true}]}]}]}
  ]
})JSON";
    return boost::json::parse(text).as_object();
}

// Returns null after recording a failure, so a test has to assert the pointer before using it.
inline std::unique_ptr<HostSim> start_host(std::vector<hostsim::testing::Fault> faults = {},
                                           hostsim::testing::TlsIdentity tls = hostsim::testing::TlsIdentity::None) {
    auto sim = HostSim::start({.tls = tls, .faults = std::move(faults), .extra = program_model()});
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a started host.
    EXPECT_TRUE(sim) << sim.error();
    return sim ? std::move(*sim) : nullptr;
}

// `sim` is read only when `tls` is true. The port is not part of the context: the caller passes
// debug_session the plain or the TLS one to match this flag.
inline zezuz::SignedOnContext host_context(const HostSim& sim, bool tls = false, std::string password = "Secret1",
                                           std::string host = "127.0.0.1") {
    auto signon = std::make_shared<zezuz::connection::SignOnState>();
    signon->user_profile = "testuser";
    signon->password = base::SecureString(std::string_view(password));
    signon->password_level = 2;
    zezuz::SignedOnContext ctx;
    ctx.host = std::make_shared<const std::string>(std::move(host));
    ctx.signon = signon;
    if (tls) {
        auto config = zezuz::connection::tls::build_client_config(zezuz::testing::read_file(sim.ca_bundle()));
        EXPECT_TRUE(config) << config.error().display();
        if (config) ctx.tls = *config;
    }
    return ctx;
}

// The hub exchange and the handover, each under 15 s and the cancellation signal.
inline Awaitable<dbg::Result<dbg::hub::DebugServerSession>> debug_session(const zezuz::SignedOnContext& ctx,
                                                                          std::uint16_t port,
                                                                          dbg::CancellationReceiver cancel,
                                                                          base::async::Clock& clock,
                                                                          std::string* hub_progress = nullptr) {
    // `ctx` and `clock` are references held across suspensions, so the caller keeps both alive
    // until the result is in. The credentials are not moved into the hub's request, because the
    // handover needs them again.
    auto credentials = dbg::dap::native::debugger_credentials(ctx);
    if (!credentials) co_return std::unexpected(credentials.error());
    auto endpoint = dbg::hub::new_hub_endpoint(*ctx.host, port);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    dbg::hub::HubConnectRequest request{*credentials, dbg::hub::ExchangeLimits{}, *endpoint, cancel};
    auto hub = co_await dbg::hub::connect_hub(std::move(request), clock);
    if (!hub) {
        // Written only when the hub exchange fails; success and a failed handover leave the
        // caller's string as it was. The number is the enumerator's value, so renumbering the
        // stages changes the texts tests compare.
        if (hub_progress) *hub_progress = "stage " + std::to_string(static_cast<int>(hub.error().progress.stage));
        co_return std::unexpected(std::move(hub.error().error));
    }
    // The hub connection moves into the handover and is not to be used here afterwards.
    dbg::hub::HandoverRequest handover{std::move(*hub), *credentials, dbg::hub::ExchangeLimits{}, cancel};
    co_return co_await dbg::hub::hand_over(std::move(handover), clock);
}

// The start request of a launch of DBGLIB/TALLY in a new job.
inline dbg::server::channel::NativeCommand launch_request(std::string library = "DBGLIB",
                                                          std::string program = "TALLY") {
    // The fields are told apart by their order alone: library, program, a number, six strings with
    // "*SUBMIT" second, and a last number. Adding or dropping one shifts those behind it.
    base::SecureBuffer payload;
    (void)dbg::dap::native::encode_request_string(payload, library);
    (void)dbg::dap::native::encode_request_string(payload, program);
    base::append_u32(payload, 0);  // a program
    for (std::string_view text : {"", "*SUBMIT", "", "", "", ""})
        (void)dbg::dap::native::encode_request_string(payload, text);
    base::append_u32(payload, 0);
    return {dbg::server::channel::CommandKind::Start, 501, std::move(payload)};
}

// Gives the form the tests compare: category Connection with the text "early eof" becomes
// "Connection: early eof".
inline std::string said(const dbg::Result<void>& r) {
    if (r) return "ok";
    return std::string(zezuz::error::to_string(r.error().category())) + ": " + r.error().display();
}

}  // namespace channel_host
