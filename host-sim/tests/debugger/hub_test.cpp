// The debugger hub and the handover to the debug server, against the
// host-sim process: the introductions, both authentications, the knobs
// that change them and the refusals.

#include "host-sim/testing/host_sim.hpp"
#include "host-sim/tests/debugger/debug_client.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <thread>

namespace hostsim_test::debug {
namespace {

using hostsim::testing::HostSim;

std::unique_ptr<HostSim> hub_host() {
    auto sim = HostSim::start({.tls = hostsim::testing::TlsIdentity::None});
    EXPECT_TRUE(sim) << sim.error();
    return sim ? std::move(*sim) : nullptr;
}

TEST(DebugHub, HandshakeAuthenticationAndHandoverReachTheDebugServer) {
    auto sim = hub_host();
    ASSERT_TRUE(sim);
    DebugClient c(sim->port("debughub"), "TESTUSER", "Secret1");
    ASSERT_TRUE(c.open()) << c.failure();
    for (const auto* h : {&c.hub(), &c.server()}) {
        EXPECT_EQ(h->version, 7.60001);
        EXPECT_EQ(h->system_name, "ZIDSIM");
        EXPECT_NE(h->address.find(':'), std::string::npos) << h->address;
        EXPECT_EQ(h->selector, 1u);
        EXPECT_EQ(h->seed.size(), 8u);
        ASSERT_TRUE(h->indicator);
        EXPECT_EQ(*h->indicator, 0u);
    }
    EXPECT_NE(c.hub().seed, c.server().seed) << "each introduction draws its own seed";
    // The heartbeat comes back with its own number.
    for (std::uint32_t n : {1u, 2u, 0x7FFFFFFFu}) {
        Bytes p;
        put32(p, n);
        ASSERT_TRUE(c.send(541, p));
        auto f = c.next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->kind, 1534u);
        Fields r(f->payload);
        EXPECT_EQ(r.u32(), n);
        EXPECT_TRUE(r.done());
    }
    auto frames = sim->control({{"debugFrames", true}});
    ASSERT_TRUE(frames) << frames.error();
    EXPECT_EQ((*frames)["frames"].as_object()["541"].to_number<int>(), 3);
    EXPECT_EQ((*frames)["frames"].as_object()["500"].to_number<int>(), 1);
    EXPECT_EQ((*frames)["violations"].to_number<int>(), 0);
}

// Sessions that have ended leave the logs of the latest of them only, so a
// host that many debuggers came to does not grow with each; the totals
// still count every session. Both ways a session ends: handed over to the
// debug server, and refused in the hub's handshake.
TEST(DebugHub, EndedSessionsLeaveTheLogsOfTheLatestOnly) {
    auto sim = hub_host();
    ASSERT_TRUE(sim);
    constexpr int kEach = 150;
    for (int i = 0; i < kEach; ++i) {
        DebugClient c(sim->port("debughub"), "TESTUSER", "Secret1");
        ASSERT_TRUE(c.open()) << c.failure();
    }
    for (int i = 0; i < kEach; ++i) {
        // An introduction with a seed of seven bytes.
        Socket s(sim->port("debughub"));
        ASSERT_TRUE(s.connected());
        Bytes body;
        put_text(body, "ZEZUZ");
        put_text(body, s.local_address());
        put32(body, 7);
        put_bytes(body, Bytes(7, 1));
        Bytes frame = kClientVersion;
        put32(frame, static_cast<std::uint32_t>(body.size()));
        put_bytes(frame, body);
        ASSERT_TRUE(s.send(frame));
        EXPECT_TRUE(s.closed());
    }
    boost::json::object frames;
    auto all_ended = [&] {
        auto report = sim->control({{"debugFrames", true}});
        if (!report) return false;
        frames = *report;
        std::size_t closed = 0;
        for (const auto& session : frames["sessions"].as_array()) closed += session.at("closed").as_bool();
        const auto* dropped = frames.if_contains("droppedSessions");
        return closed + (dropped ? dropped->to_number<std::size_t>() : 0) == 2 * kEach;
    };
    // The server's ends of the connections are seen to within a guard
    // against a hang, not a budget.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!all_ended() && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(all_ended()) << boost::json::serialize(frames["droppedSessions"]);
    EXPECT_EQ(frames["sessions"].as_array().size(), 256u);
    EXPECT_EQ(frames["frames"].as_object()["500"].to_number<int>(), kEach) << "every handover counted";
    EXPECT_EQ(frames["violations"].to_number<int>(), kEach) << "every refusal counted";
}

// Each knob changes one field of one introduction.
TEST(DebugHub, KnobsChangeOneFieldOfAnIntroduction) {
    struct Case {
        const char* point;
        const char* knob;
        std::optional<std::int64_t> value;
        std::function<void(const HostHandshake&)> check;
    };
    const std::vector<Case> cases = {
        {"hub-reply", "debug-selector", 2, [](const HostHandshake& h) { EXPECT_EQ(h.selector, 2u); }},
        {"hub-reply", "debug-indicator", 1, [](const HostHandshake& h) { EXPECT_EQ(h.indicator, 1u); }},
        {"hub-reply", "debug-seed-length", 7, [](const HostHandshake& h) { EXPECT_EQ(h.seed.size(), 7u); }},
        {"hub-reply", "debug-seed-length", 9, [](const HostHandshake& h) { EXPECT_EQ(h.seed.size(), 9u); }},
        {"hub-reply", "debug-version", 760000,
         [](const HostHandshake& h) {
             EXPECT_EQ(h.version, 7.6);
             EXPECT_FALSE(h.indicator) << "no indicator at 7.6";
         }},
        {"hub-reply", "debug-version", 760002, [](const HostHandshake& h) { EXPECT_GT(h.version, 7.60001); }},
        {"hub-reply", "debug-system-name", 1, [](const HostHandshake& h) { EXPECT_EQ(h.system_name, "OTHERSYS"); }},
        {"hub-reply", "debug-system-name", 2, [](const HostHandshake& h) { EXPECT_EQ(h.system_name, "zidsim"); }},
        {"hub-reply", "debug-field-length", 4097, [](const HostHandshake& h) { EXPECT_EQ(h.name_length, 4097u); }},
        {"server-reply", "debug-selector", 0, [](const HostHandshake& h) { EXPECT_EQ(h.selector, 0u); }},
        {"server-reply", "debug-indicator", 1, [](const HostHandshake& h) { EXPECT_EQ(h.indicator, 1u); }},
        {"server-reply", "debug-version", 710000, [](const HostHandshake& h) { EXPECT_EQ(h.version, 7.1); }},
        {"server-reply", "debug-system-name", 1, [](const HostHandshake& h) { EXPECT_EQ(h.system_name, "OTHERSYS"); }},
    };
    auto sim = hub_host();
    ASSERT_TRUE(sim);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.point) + " " + c.knob);
        ASSERT_TRUE(sim->set_fault({.name = c.knob, .server = "debughub", .request = c.point, .once = true, .value = c.value}));
        Socket s(sim->port("debughub"));
        hostsim::auth::Seed seed{1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_TRUE(s.send(client_handshake("ZEZUZ", s.local_address(), seed)));
        auto hub = read_host_handshake(s);
        ASSERT_TRUE(hub);
        if (std::string(c.point) == "hub-reply") {
            c.check(*hub);
            continue;
        }
        ASSERT_TRUE(s.send(authentication("TESTUSER", substitute("TESTUSER", "Secret1", seed, hub->seed))));
        ASSERT_EQ(s.word(), 0u);
        ASSERT_TRUE(s.send(handover("TESTUSER")));
        auto server = read_host_handshake(s);
        ASSERT_TRUE(server);
        c.check(*server);
    }
    ASSERT_TRUE(sim->clear_faults());
}

// The result word of each authentication, and the connection after it.
TEST(DebugHub, AuthenticationResultsAndRefusals) {
    struct Case {
        const char* what;
        std::string user;
        std::string password;
        std::optional<hostsim::testing::Fault> fault;
        std::optional<std::uint32_t> result;  // none: closed without a result
    };
    const std::vector<Case> cases = {
        {"accepted", "TESTUSER", "Secret1", std::nullopt, 0u},
        {"wrong password", "TESTUSER", "Wrong1", std::nullopt, 0x0003000Bu},
        {"unknown user", "NOBODY", "Secret1", std::nullopt, 0x00020001u},
        {"refusal knob", "TESTUSER", "Secret1",
         hostsim::testing::Fault{.name = "debug-refusal", .server = "debughub", .request = "hub-result", .once = true,
                                 .value = 0x0001000B},
         0x0001000Bu},
        {"silent close", "TESTUSER", "Secret1",
         hostsim::testing::Fault{.name = "debug-close", .server = "debughub", .request = "hub-result", .once = true},
         std::nullopt},
    };
    auto sim = hub_host();
    ASSERT_TRUE(sim);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fault) {
            ASSERT_TRUE(sim->set_fault(*c.fault));
        }
        Socket s(sim->port("debughub"));
        hostsim::auth::Seed seed{9, 9, 9, 9, 1, 1, 1, 1};
        ASSERT_TRUE(s.send(client_handshake("ZEZUZ", s.local_address(), seed)));
        auto hub = read_host_handshake(s);
        ASSERT_TRUE(hub);
        ASSERT_TRUE(s.send(authentication(c.user, substitute(c.user, c.password, seed, hub->seed))));
        auto result = s.word();
        EXPECT_EQ(result, c.result);
        if (c.result && *c.result == 0) {
            EXPECT_TRUE(s.quiet(100)) << "an accepted client waits for its handover";
        } else {
            EXPECT_TRUE(s.closed()) << "a refused client is disconnected";
        }
    }
}

// At data version 7.6 the debug server asks for the password substitute
// again, over its own seed and the second handshake's.
TEST(DebugHub, DebugServerAtVersion76AuthenticatesAgain) {
    auto sim = hub_host();
    ASSERT_TRUE(sim);
    for (const auto& [password, result] : {std::pair<std::string, std::uint32_t>{"Secret1", 0},
                                          std::pair<std::string, std::uint32_t>{"Wrong1", 0x0003000B}}) {
        SCOPED_TRACE(password);
        ASSERT_TRUE(sim->set_fault({.name = "debug-version", .server = "debughub", .request = "server-reply",
                                    .once = true, .value = 760000}));
        Socket s(sim->port("debughub"));
        hostsim::auth::Seed seed{1, 1, 2, 2, 3, 3, 4, 4};
        ASSERT_TRUE(s.send(client_handshake("ZEZUZ", s.local_address(), seed)));
        auto hub = read_host_handshake(s);
        ASSERT_TRUE(hub);
        ASSERT_TRUE(s.send(authentication("TESTUSER", substitute("TESTUSER", "Secret1", seed, hub->seed))));
        ASSERT_EQ(s.word(), 0u);
        ASSERT_TRUE(s.send(handover("TESTUSER")));
        auto server = read_host_handshake(s);
        ASSERT_TRUE(server);
        EXPECT_EQ(server->version, 7.6);
        EXPECT_FALSE(server->indicator);
        hostsim::auth::Seed second{5, 5, 6, 6, 7, 7, 8, 8};
        ASSERT_TRUE(s.send(client_handshake("ZEZUZ", s.local_address(), second)));
        ASSERT_TRUE(s.send(authentication("TESTUSER", substitute("TESTUSER", password, second, server->seed))));
        EXPECT_EQ(s.word(), result);
    }
}

// What the hub refuses ends the connection without an answer, and is
// counted among the session's broken rules.
TEST(DebugHub, MalformedIntroductionsAndHandoversEndTheConnection) {
    struct Case {
        const char* what;
        std::function<Bytes(Socket&, const HostHandshake*)> send_after;  // null hub: the first frame
    };
    auto sim = hub_host();
    ASSERT_TRUE(sim);
    const std::vector<Case> cases = {
        {"seed of seven bytes",
         [](Socket& s, const HostHandshake*) {
             Bytes body;
             put_text(body, "ZEZUZ");
             put_text(body, s.local_address());
             put32(body, 7);
             put_bytes(body, Bytes(7, 1));
             Bytes out = kClientVersion;
             put32(out, static_cast<std::uint32_t>(body.size()));
             put_bytes(out, body);
             return out;
         }},
        {"version not a number",
         [](Socket& s, const HostHandshake*) {
             auto out = client_handshake("ZEZUZ", s.local_address(), {1, 2, 3, 4, 5, 6, 7, 8});
             std::fill_n(out.begin(), 8, 0xFF);
             return out;
         }},
        {"handover of another profile", [](Socket&, const HostHandshake*) { return handover("OTHER"); }},
        {"first frame not a handover", [](Socket&, const HostHandshake*) { return frame(501, Bytes(40, 0)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Socket s(sim->port("debughub"));
        const bool after_auth = std::string(c.what).find("handover") != std::string::npos ||
                                std::string(c.what).find("frame") != std::string::npos;
        if (after_auth) {
            hostsim::auth::Seed seed{1, 2, 3, 4, 5, 6, 7, 8};
            ASSERT_TRUE(s.send(client_handshake("ZEZUZ", s.local_address(), seed)));
            auto hub = read_host_handshake(s);
            ASSERT_TRUE(hub);
            ASSERT_TRUE(s.send(authentication("TESTUSER", substitute("TESTUSER", "Secret1", seed, hub->seed))));
            ASSERT_EQ(s.word(), 0u);
        }
        ASSERT_TRUE(s.send(c.send_after(s, nullptr)));
        EXPECT_TRUE(s.closed());
    }
    auto frames = sim->control({{"debugFrames", true}});
    ASSERT_TRUE(frames) << frames.error();
    EXPECT_EQ((*frames)["violations"].to_number<int>(), static_cast<int>(cases.size()));
}

// The hub's TLS twin: a client that checks the host name (SNI) gets the
// same introduction over TLS.
TEST(DebugHub, TlsTwinIntroducesItselfToAClientThatChecksTheHostName) {
    auto sim = HostSim::start({.tls = hostsim::testing::TlsIdentity::Server});
    ASSERT_TRUE(sim) << sim.error();
    Socket s((*sim)->tls_port("debughub"));
    ASSERT_TRUE(s.connected());
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, (*sim)->ca_bundle().c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    SSL_set_fd(ssl, s.fd());
    ASSERT_EQ(SSL_connect(ssl), 1);
    auto hello = client_handshake("ZEZUZ", s.local_address(), {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(SSL_write(ssl, hello.data(), static_cast<int>(hello.size())), static_cast<int>(hello.size()));
    Bytes version(8);
    int got = 0;
    while (got < 8) {
        int n = SSL_read(ssl, version.data() + got, 8 - got);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(version, kClientVersion) << "the hub answers data version 7.60001";
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace hostsim_test::debug
