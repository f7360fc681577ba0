// Fault knobs change the sign-on attribute reply the way each one says.

#include "host-sim/src/wire/datastream.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "host-sim/tests/process/raw_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

namespace {
using hostsim::wire::Bytes;

// Sends an exchange-attributes request and collects what the server sends:
// everything up to the end of the connection when the server is to close it,
// else one whole frame; nothing when it stays quiet for a moment. `closed`
// tells whether the server had closed the connection by then. Only a reply
// that is to stay away is waited for briefly; a loaded machine may take
// longer than that for one that comes.
Bytes attribute_exchange(std::uint16_t port, bool closes, bool& closed, bool expect_silence) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv = expect_silence ? timeval{0, 300000} : timeval{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    hostsim::wire::Writer w;
    w.u32(52);
    w.u16(0);
    w.u16(0xE009);
    w.u32(0);
    w.u32(0);
    w.u16(0);
    w.u16(0x7003);
    w.u32(10);
    w.u16(0x1101);
    w.u32(1);
    w.u32(8);
    w.u16(0x1102);
    w.u16(10);
    w.u32(14);
    w.u16(0x1103);
    w.u64(42);
    // Another client's extra item must be accepted.
    w.u32(7);
    w.u16(0x1130);
    w.u8(1);
    w.patch_u32(0, static_cast<std::uint32_t>(w.size()));
    auto req = w.take();
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    Bytes got;
    closed = false;
    for (;;) {
        const bool whole_frame =
            got.size() >= 4 && got.size() >= ((std::size_t{got[0]} << 24) | (got[1] << 16) | (got[2] << 8) | got[3]);
        if (!closes && whole_frame) {
            char c;
            closed = ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
            break;
        }
        std::uint8_t buf[256];
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) {
            closed = true;
            break;
        }
        if (n < 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    ::close(fd);
    return got;
}

using hostsim_test::u16;
using hostsim_test::u32;

const hostsim::wire::Item* find(const std::vector<hostsim::wire::Item>& items, std::uint16_t cp) {
    for (const auto& i : items) {
        if (i.cp == cp) return &i;
    }
    return nullptr;
}

TEST(HostSimFaults, ShapeTheSignOnAttributeReply) {
    auto sim = hostsim::testing::HostSim::start({.tls = hostsim::testing::TlsIdentity::None});
    ASSERT_TRUE(sim) << sim.error();
    auto& s = **sim;
    struct Case {
        const char* fault;
        std::optional<std::int64_t> value;
        bool closes;
        std::function<void(const Bytes&)> check;
    };
    auto items = [](const Bytes& b) { return *hostsim::wire::parse_items(b, 42); };
    const Case cases[] = {
        {"none",
         {},
         false,
         [&](const Bytes& b) {
             ASSERT_GE(b.size(), 42u);
             EXPECT_EQ(u32(b, 0), b.size());
             EXPECT_EQ(u32(b, 24), 10u);  // server-version item first
             EXPECT_EQ(u16(b, 28), 0x1101);
             EXPECT_EQ(u16(b, 38), 0x1102);  // then the level, its value at 40
             EXPECT_EQ(u16(b, 40), 10);
             auto it = items(b);
             EXPECT_EQ(find(it, 0x1103)->data.size(), 8u);
             EXPECT_EQ(find(it, 0x1119)->data[0], 2);
         }},
        {"return-code", 4, false, [](const Bytes& b) { EXPECT_EQ(u32(b, 20), 4u); }},
        {"server-id", {}, false, [](const Bytes& b) { EXPECT_EQ(u16(b, 6), 0xE002); }},
        {"reply-id", 0x1234, false, [](const Bytes& b) { EXPECT_EQ(u16(b, 18), 0x1234); }},
        {"item-length", {}, false, [](const Bytes& b) { EXPECT_EQ(u32(b, 42), 5u); }},
        {"datastream-level", 3, false, [](const Bytes& b) { EXPECT_EQ(u16(b, 40), 3); }},
        {"password-level", 4, false, [&](const Bytes& b) { EXPECT_EQ(find(items(b), 0x1119)->data[0], 4); }},
        {"omit-password-level", {}, false, [&](const Bytes& b) { EXPECT_EQ(find(items(b), 0x1119), nullptr); }},
        {"omit-seed", {}, false, [&](const Bytes& b) { EXPECT_EQ(find(items(b), 0x1103), nullptr); }},
        {"short-seed", {}, false, [&](const Bytes& b) { EXPECT_EQ(find(items(b), 0x1103)->data.size(), 4u); }},
        {"short-reply", 30, false,
         [](const Bytes& b) {
             EXPECT_EQ(b.size(), 30u);
             EXPECT_EQ(u32(b, 0), 30u);
         }},
        {"packet-length", {}, true, [](const Bytes& b) { EXPECT_EQ(u32(b, 0), 7u); }},
        {"length-mismatch", 2, true, [](const Bytes& b) { EXPECT_EQ(u32(b, 0), b.size() + 2); }},
        {"truncate", 10, true, [](const Bytes& b) { EXPECT_EQ(b.size(), 10u); }},
        {"close", {}, true, [](const Bytes& b) { EXPECT_TRUE(b.empty()); }},
        {"hang", {}, false, [](const Bytes& b) { EXPECT_TRUE(b.empty()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        if (std::string(c.fault) != "none") {
            ASSERT_TRUE(s.set_fault({.name = c.fault,
                                     .server = "signon",
                                     .request = "exchange-attributes",
                                     .once = true,
                                     .value = c.value}));
        }
        bool closed = false;
        auto reply = attribute_exchange(s.port("signon"), c.closes, closed, std::string(c.fault) == "hang");
        EXPECT_EQ(closed, c.closes);
        c.check(reply);
    }
    // Once faults are used up.
    EXPECT_TRUE(s.control({{"listFaults", true}})->at("faults").as_array().empty());
}

}  // namespace
