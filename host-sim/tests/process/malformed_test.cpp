// Garbage in any part of a request ends that connection or earns an error
// reply; the host itself keeps serving.

#include "host-sim/src/wire/datastream.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "host-sim/tests/process/raw_client.hpp"

#include <memory>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>

namespace {
using hostsim::wire::Bytes;

// Sends `frame` on a fresh connection and drains what comes back.
void poke(std::uint16_t port, const Bytes& frame) {
    const int fd = hostsim_test::connect_loopback(port, {0, 50000});
    ASSERT_GE(fd, 0);
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::uint8_t buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
}

TEST(HostSimMalformed, RandomRequestsNeverStopTheHost) {
    auto sim = hostsim::testing::HostSim::start({.tls = hostsim::testing::TlsIdentity::None});
    ASSERT_TRUE(sim) << sim.error();
    std::mt19937 rng(20261216);
    struct Target {
        const char* server;
        std::uint16_t id;
        std::vector<std::uint16_t> requests;
    } targets[] = {
        {"signon", 0xE009, {0x7003, 0x7004}},
        {"command", 0xE008, {0x7001, 0x7002, 0x1001, 0x1101, 0x1002, 0x1003, 0x1004}},
    };
    for (int round = 0; round < 150; ++round) {
        const auto& t = targets[round % 2];
        hostsim::wire::Writer w;
        w.u32(0);
        w.u16(0);
        w.u16(t.id);
        w.u32(0);
        w.u32(0);
        std::size_t body = rng() % 80;
        w.u16(static_cast<std::uint16_t>(rng() % 4 == 0 ? rng() % 200 : rng() % (body + 1)));
        w.u16(t.requests[rng() % t.requests.size()]);
        for (std::size_t i = 0; i < body; ++i) {
            // Bias toward small big-endian numbers so item lengths look plausible.
            w.u8(static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 24 : rng()));
        }
        auto frame = w.take();
        std::uint32_t length = static_cast<std::uint32_t>(frame.size());
        if (rng() % 5 == 0) length = rng();
        frame[0] = static_cast<std::uint8_t>(length >> 24);
        frame[1] = static_cast<std::uint8_t>(length >> 16);
        frame[2] = static_cast<std::uint8_t>(length >> 8);
        frame[3] = static_cast<std::uint8_t>(length);
        poke((*sim)->port(t.server), frame);
    }
    // Inside a job: random run-command and call-program bodies get error
    // replies or end the connection, never the host.
    auto client = std::make_unique<hostsim_test::CommandClient>((*sim)->port("command"), 2, "TESTUSER", "Secret1");
    for (int round = 0; round < 150; ++round) {
        hostsim::wire::Writer w;
        std::size_t body = rng() % 120;
        std::uint16_t templ = round % 2 ? 23 : 1;
        w.u32(static_cast<std::uint32_t>(20 + body + templ));
        w.u16(0);
        w.u16(0xE008);
        w.u32(0);
        w.u32(0);
        w.u16(templ);
        w.u16(round % 2 ? 0x1003 : 0x1002);
        for (std::size_t i = 0; i < templ + body; ++i)
            w.u8(static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 24 : rng()));
        auto reply = client->exchange(w.take());
        if (reply.empty()) {
            client = std::make_unique<hostsim_test::CommandClient>((*sim)->port("command"), 2, "TESTUSER", "Secret1");
        } else {
            EXPECT_NE(hostsim_test::u16(reply, 20), 0);
        }
    }
    client.reset();
    for (int i = 0; i < 6000 && !(*sim)->jobs()->empty(); ++i) ::usleep(5000);  // up to 30 s on a loaded machine
    // Still alive and answering.
    auto jobs = (*sim)->jobs();
    ASSERT_TRUE(jobs) << jobs.error();
    EXPECT_TRUE(jobs->empty());
}

// What the web port answers on one connection: the bytes sent, then
// everything until the host closes.
std::string http_exchange(std::uint16_t port, std::string_view request) {
    const int fd = hostsim_test::connect_loopback(port);
    if (fd < 0) return {};
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

TEST(HostSimMalformed, MalformedHttpRequestsGetBadRequestAndTheHostServesOn) {
    auto sim = hostsim::testing::HostSim::start({.tls = hostsim::testing::TlsIdentity::None});
    ASSERT_TRUE(sim) << sim.error();
    const std::string inputs[] = {
        "hello\r\n\r\n",
        std::string(1, '\0'),
        std::string(20, '\0'),
        "GET\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
        "GET / HTTP/1.1\r\nHost\r\n\r\n",
    };
    for (const auto& input : inputs) {
        EXPECT_TRUE(http_exchange((*sim)->port("web"), input).starts_with("HTTP/1.1 400 "))
            << "input of " << input.size() << " bytes";
    }
    // The host is still there and answers a sound request.
    const auto probe = http_exchange((*sim)->port("web"), "GET /pages/probe.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(probe.starts_with("HTTP/1.1 200 ")) << probe.substr(0, 200);
    auto jobs = (*sim)->jobs();
    EXPECT_TRUE(jobs) << jobs.error();
}

}  // namespace
