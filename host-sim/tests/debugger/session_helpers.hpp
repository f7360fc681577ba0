#pragma once
// What the debugger's session tests share: waiting for events and stops,
// moving the host's clock, reading a control report.

#include "host-sim/testing/host_sim.hpp"
#include "host-sim/tests/debugger/debug_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace hostsim_test::debug {

// host-sim started without TLS on a model of programs (see model_fixture.hpp).
inline std::unique_ptr<hostsim::testing::HostSim> model_host(boost::json::object extra) {
    auto sim = hostsim::testing::HostSim::start({.tls = hostsim::testing::TlsIdentity::None, .extra = std::move(extra)});
    EXPECT_TRUE(sim) << sim.error();
    return sim ? std::move(*sim) : nullptr;
}

// The launch arguments as the start request carries them: the CALL's PARM
// text with its apostrophes doubled.
inline const std::string kOrdersArguments = "X''C1C2C340404040404040'' X''0012345F''";

inline std::optional<Frame> expect_event(DebugClient& c, std::uint32_t kind) {
    auto f = c.event();
    EXPECT_TRUE(f) << "no event " << kind;
    if (f) {
        EXPECT_EQ(f->kind, kind);
    }
    return f;
}

inline Context expect_stop(DebugClient& c, const std::string& view, std::uint32_t line, std::uint32_t mask) {
    SCOPED_TRACE("a stop at " + view + " line " + std::to_string(line));
    auto f = expect_event(c, 1506);
    if (!f) return {};
    auto ctx = context(*f);
    EXPECT_TRUE(ctx.complete) << [&] {
        std::string hex;
        for (auto b : f->payload) hex += fmt::format("{:02X}", b);
        return hex;
    }();
    EXPECT_EQ(ctx.view, view);
    EXPECT_EQ(ctx.line, line);
    EXPECT_EQ(ctx.mask, mask);
    return ctx;
}

// Moves the host's clock on once something waits on it (the tests' host
// runs on a clock only advanceClock moves).
inline void advance(hostsim::testing::HostSim& sim, int ms) {
    for (int i = 0; i < 200; ++i) {
        auto sleepers = sim.control({{"clockSleepers", true}});
        if (sleepers && (*sleepers)["sleepers"].to_number<int>() > 0) break;
        ::usleep(10000);
    }
    ASSERT_TRUE(sim.control({{"advanceClock", ms}}));
}

inline boost::json::object report(hostsim::testing::HostSim& sim, const char* key) {
    auto r = sim.control({{key, true}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : boost::json::object{};
}


// A client through the handover with its start request answered: the
// Started receipt and the start-up halt read.
inline std::unique_ptr<DebugClient> started_session(hostsim::testing::HostSim& sim, const Bytes& start,
                                                    const std::string& user = "TESTUSER",
                                                    const std::string& password = "Secret1") {
    auto c = std::make_unique<DebugClient>(sim.port("debughub"), user, password);
    EXPECT_TRUE(c->open()) << c->failure();
    EXPECT_TRUE(c->send(501, start));
    auto f = expect_event(*c, 1500);
    EXPECT_TRUE(f && started(*f).affirmative);
    expect_stop(*c, "", 0xFFFFFFFF, 0x40);
    return c;
}

// A launched program's session past its entry step, stopped at the first
// statement (`line` of `view`).
inline std::unique_ptr<DebugClient> stopped_at_entry(hostsim::testing::HostSim& sim, const std::string& program,
                                                     const std::string& view, std::uint32_t line) {
    auto c = started_session(sim, start_request("DBGLIB", program, 0, "", "*SUBMIT"));
    EXPECT_TRUE(c->send(507, step_request(3)));
    expect_stop(*c, view, line, 0x4);
    return c;
}

inline Bytes breakpoint_request(std::uint32_t op, const std::string& view, std::uint32_t line,
                                const std::string& condition = {}) {
    Bytes p;
    put32(p, op);
    put32(p, 1);
    put_text(p, view);
    put32(p, line);
    put32(p, 0);
    put32(p, 0xFFFFFFFF);
    put_text(p, condition);
    put_text(p, "");
    return p;
}

}  // namespace hostsim_test::debug
