// Starts the host-sim binary and talks to it over loopback.

#include "host-sim/src/auth/substitute.hpp"
#include "host-sim/src/rmtcmd/rle.hpp"
#include "host-sim/src/wire/ccsid.hpp"
#include "host-sim/src/wire/datastream.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using hostsim::testing::HostSim;
using hostsim::wire::Bytes;

// A blocking loopback socket with a receive time-out, for the raw exchanges.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
    // One frame, or empty when the connection closed first.
    Bytes frame() {
        Bytes out(4);
        if (!read_exact(out.data(), 4)) return {};
        std::uint32_t n = (out[0] << 24) | (out[1] << 16) | (out[2] << 8) | out[3];
        if (n < 4 || n > (1u << 24)) return out;
        out.resize(n);
        if (!read_exact(out.data() + 4, n - 4)) return {};
        return out;
    }
    // True when the peer closed (read returns 0).
    bool closed() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }
    // Shuts down reading with a short time-out and tells whether anything arrived.
    bool silent_for_a_moment() {
        timeval tv{0, 200000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        auto n = ::recv(fd_, &c, 1, 0);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    bool read_exact(std::uint8_t* p, std::size_t n) {
        while (n) {
            auto r = ::recv(fd_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

std::uint32_t u32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}
std::uint16_t u16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }
hostsim::wire::ByteView wire_slice(const Bytes& b, std::size_t at, std::size_t n) { return hostsim::wire::ByteView(b).subspan(at, n); }

Bytes attributes_request(const hostsim::auth::Seed& seed) {
    hostsim::wire::Writer w;
    w.u32(52); w.u16(0); w.u16(0xE009); w.u32(0); w.u32(0); w.u16(0); w.u16(0x7003);
    w.u32(10); w.u16(0x1101); w.u32(1);
    w.u32(8); w.u16(0x1102); w.u16(10);
    w.u32(14); w.u16(0x1103); w.bytes(seed);
    return w.take();
}

Bytes signon_request(const Bytes& substitute, const std::string& user) {
    hostsim::wire::Writer w;
    auto uid = hostsim::auth::user_id_field(user);
    w.u32(0); w.u16(0); w.u16(0xE009); w.u32(0); w.u32(0); w.u16(1); w.u16(0x7004);
    w.u8(substitute.size() == 8 ? 1 : 3);
    w.u32(10); w.u16(0x1113); w.u32(1200);
    w.u32(static_cast<std::uint32_t>(substitute.size() + 6)); w.u16(0x1105); w.bytes(substitute);
    w.u32(16); w.u16(0x1104); w.bytes(uid);
    w.u32(7); w.u16(0x1128); w.u8(1);
    w.patch_u32(0, static_cast<std::uint32_t>(w.size()));
    return w.take();
}

// Runs both sign-on exchanges; returns the sign-on return code.
std::uint32_t sign_on(std::uint16_t port, int level, const std::string& user, const std::string& password) {
    RawClient c(port);
    EXPECT_TRUE(c.connected());
    hostsim::auth::Seed client_seed{1, 2, 3, 4, 5, 6, 7, 8};
    c.send(attributes_request(client_seed));
    auto attrs = c.frame();
    EXPECT_GE(attrs.size(), 42u);
    if (attrs.size() < 42) return 0xFFFFFFFF;
    EXPECT_EQ(u16(attrs, 18), 0xF003);
    EXPECT_EQ(u32(attrs, 20), 0u);
    EXPECT_EQ(u16(attrs, 40), 10);
    auto items = hostsim::wire::parse_items(attrs, 24);
    EXPECT_TRUE(items.has_value());
    hostsim::auth::Seed server_seed{};
    for (const auto& it : *items) {
        if (it.cp == 0x1103) std::copy(it.data.begin(), it.data.end(), server_seed.begin());
        if (it.cp == 0x1119) EXPECT_EQ(it.data[0], level);
    }
    auto sub = hostsim::auth::expected_substitute(level, user, password, client_seed, server_seed);
    EXPECT_TRUE(sub.has_value());
    c.send(signon_request(*sub, user));
    auto reply = c.frame();
    EXPECT_GE(reply.size(), 24u);
    if (reply.size() < 24) return 0xFFFFFFFF;
    EXPECT_EQ(u16(reply, 18), 0xF004);
    return u32(reply, 20);
}

TEST(HostSimProcess, StartsSignsOnAndStops) {
    for (int level : {0, 2}) {
        auto sim = HostSim::start({.password_level = level, .users = {{"TESTUSER", "Secret1"}, {"OLDUSER", "x", "revoked"}}});
        ASSERT_TRUE(sim) << sim.error();
        auto& s = **sim;
        ASSERT_NE(s.port("signon"), 0);
        ASSERT_NE(s.tls_port("signon"), 0);
        EXPECT_EQ(sign_on(s.port("signon"), level, "TESTUSER", "Secret1"), 0u);
        EXPECT_EQ(sign_on(s.port("signon"), level, "TESTUSER", level == 0 ? "WRONG" : "secret1"), 0x0003000Bu);
        EXPECT_EQ(sign_on(s.port("signon"), level, "NOBODY", "x"), 0x00020001u);
        EXPECT_EQ(sign_on(s.port("signon"), level, "OLDUSER", "x"), 0x00020002u);
        auto pid = s.pid();
        s.stop();
        EXPECT_NE(::kill(pid, 0), 0);
    }
}

TEST(HostSimProcess, RuntimeFaultsApplyAndClear) {
    auto sim = HostSim::start({.tls = hostsim::testing::TlsIdentity::None});
    ASSERT_TRUE(sim) << sim.error();
    auto& s = **sim;
    ASSERT_TRUE(s.set_fault({.name = "hang", .server = "signon", .once = true}));
    {
        RawClient c(s.port("signon"));
        c.send(attributes_request({}));
        EXPECT_TRUE(c.silent_for_a_moment());
    }
    ASSERT_TRUE(s.set_fault({.name = "return-code", .server = "signon", .request = "signon-info", .value = 0x0003000C}));
    EXPECT_EQ(sign_on(s.port("signon"), 2, "TESTUSER", "Secret1"), 0x0003000Cu);
    ASSERT_TRUE(s.clear_faults());
    EXPECT_EQ(sign_on(s.port("signon"), 2, "TESTUSER", "Secret1"), 0u);
    EXPECT_FALSE(s.set_fault({.name = "no-such-fault"}));
}

// A remote-command conversation over a raw socket.
class CommandClient {
public:
    CommandClient(std::uint16_t port, int level, const std::string& user, const std::string& password)
        : c_(port) {
        hostsim::auth::Seed cs{9, 8, 7, 6, 5, 4, 3, 2};
        hostsim::wire::Writer w;
        w.u32(28); w.u8(3); w.u8(0); w.u16(0xE008); w.u32(0); w.u32(0); w.u16(8); w.u16(0x7001); w.bytes(cs);
        c_.send(w.take());
        auto seeds = c_.frame();
        EXPECT_EQ(seeds.size(), 32u);
        if (seeds.size() != 32) return;
        EXPECT_EQ(seeds[5], level);
        hostsim::auth::Seed ss{};
        std::copy(seeds.begin() + 24, seeds.end(), ss.begin());
        auto sub = *hostsim::auth::expected_substitute(level, user, password, cs, ss);
        hostsim::wire::Writer st;
        st.u32(0); st.u8(2); st.u8(0); st.u16(0xE008); st.u32(0); st.u32(0); st.u16(2); st.u16(0x7002);
        st.u8(sub.size() == 8 ? 1 : 3); st.u8(1);
        st.u32(static_cast<std::uint32_t>(sub.size() + 6)); st.u16(0x1105); st.bytes(sub);
        st.u32(16); st.u16(0x1104); st.bytes(hostsim::auth::user_id_field(user));
        st.patch_u32(0, static_cast<std::uint32_t>(st.size()));
        c_.send(st.take());
        auto start = c_.frame();
        EXPECT_GE(start.size(), 24u);
        if (start.size() < 24) return;
        start_rc = u32(start, 20);
        if (start_rc != 0) return;
        hostsim::wire::Writer at;
        at.u32(34); at.u16(0); at.u16(0xE008); at.u32(0); at.u32(0); at.u16(14); at.u16(0x1101);
        at.u32(1200); at.u32(0xF2F9F2F4); at.u32(1); at.u16(0);
        c_.send(at.take());
        auto attrs = c_.frame();
        EXPECT_EQ(attrs.size(), 36u);
        if (attrs.size() == 36) ccsid = u32(attrs, 22);
    }
    // Runs a command; returns the reply frame.
    Bytes run(const std::string& text, std::uint8_t option = 6) {
        auto utf16 = *hostsim::wire::encode(text, 1200);
        hostsim::wire::Writer w;
        w.u32(0); w.u16(0); w.u16(0xE008); w.u32(0); w.u32(0); w.u16(1); w.u16(0x1002);
        w.u8(option);
        w.u32(static_cast<std::uint32_t>(utf16.size() + 10)); w.u16(0x1104); w.u32(1200); w.bytes(utf16);
        w.patch_u32(0, static_cast<std::uint32_t>(w.size()));
        c_.send(w.take());
        return c_.frame();
    }
    struct Param {
        Bytes data;
        std::uint32_t max_length;
        std::uint16_t usage;
    };
    Bytes call(const std::string& library, const std::string& program, const std::vector<Param>& params) {
        hostsim::wire::Writer w;
        w.u32(0); w.u16(0); w.u16(0xE008); w.u32(0); w.u32(0); w.u16(23); w.u16(0x1003);
        w.bytes(hostsim::wire::name_field(program, 10)); w.bytes(hostsim::wire::name_field(library, 10));
        w.u8(6); w.u16(static_cast<std::uint16_t>(params.size()));
        for (const auto& p : params) {
            w.u32(static_cast<std::uint32_t>(12 + p.data.size())); w.u16(0x1103);
            w.u32(p.max_length); w.u16(p.usage); w.bytes(p.data);
        }
        w.patch_u32(0, static_cast<std::uint32_t>(w.size()));
        c_.send(w.take());
        return c_.frame();
    }
    void end_job() {
        hostsim::wire::Writer w;
        w.u32(20); w.u16(0); w.u16(0xE008); w.u32(0); w.u32(0); w.u16(0); w.u16(0x1004);
        c_.send(w.take());
        EXPECT_TRUE(c_.closed());
    }
    std::uint32_t start_rc = 0xFFFFFFFF;
    std::uint32_t ccsid = 0;

private:
    RawClient c_;
};

// The message ids of a run-command or failed call reply (detailed form).
std::vector<std::string> message_ids(const Bytes& reply) {
    std::vector<std::string> ids;
    auto items = hostsim::wire::parse_items(reply, 24);
    if (!items) return ids;
    for (const auto& it : *items) {
        // Detailed form: severity field, then the id field.
        std::size_t at = 4 + 4;
        std::uint32_t n = (it.data[at] << 24) | (it.data[at + 1] << 16) | (it.data[at + 2] << 8) | it.data[at + 3];
        ids.push_back(*hostsim::wire::decode(it.data.subspan(at + 4, n), 37));
    }
    return ids;
}

TEST(HostSimProcess, RunsCommandsAndProgramsInOneJobPerConnection) {
    auto sim = HostSim::start({.password_level = 3, .tls = hostsim::testing::TlsIdentity::None});
    ASSERT_TRUE(sim) << sim.error();
    auto& s = **sim;
    {
        CommandClient bad(s.port("command"), 3, "TESTUSER", "nope");
        EXPECT_EQ(bad.start_rc, 0x0003000Bu);
    }
    CommandClient c(s.port("command"), 3, "TESTUSER", "Secret1");
    ASSERT_EQ(c.start_rc, 0u);
    EXPECT_EQ(c.ccsid, 37u);
    EXPECT_EQ(s.jobs()->size(), 1u);

    auto ok = c.run("CRTLIB LIB(DEMO) TEXT('Demo library')");
    EXPECT_EQ(u16(ok, 20), 0);
    EXPECT_EQ(message_ids(ok), std::vector<std::string>{"CPC2102"});
    auto again = c.run("crtlib demo");
    EXPECT_NE(u16(again, 20), 0);
    EXPECT_EQ(message_ids(again), std::vector<std::string>{"CPF2111"});
    auto missing = c.run("NOSUCHCMD X");
    EXPECT_EQ(message_ids(missing), (std::vector<std::string>{"CPD0030", "CPF0006"}));
    EXPECT_EQ(u16(c.run("CRTSRCPF FILE(DEMO/QCLSRC) RCDLEN(92)"), 20), 0);
    EXPECT_EQ(u16(c.run("ADDPFM FILE(DEMO/QCLSRC) MBR(HELLO) SRCTYPE(CLP)"), 20), 0);
    EXPECT_EQ(u16(c.run("CHKOBJ OBJ(DEMO/QCLSRC) OBJTYPE(*FILE) MBR(HELLO)"), 20), 0);
    EXPECT_EQ(message_ids(c.run("CHKOBJ OBJ(QCLSRC) OBJTYPE(*FILE)")), std::vector<std::string>{"CPF9801"});
    EXPECT_EQ(u16(c.run("ADDLIBLE DEMO"), 20), 0);
    EXPECT_EQ(u16(c.run("CHKOBJ OBJ(QCLSRC) OBJTYPE(*FILE) MBR(HELLO)"), 20), 0);

    // QCMDEXC: the command text and its length as packed decimal (15,5).
    auto text = *hostsim::wire::encode("RMVM FILE(DEMO/QCLSRC) MBR(HELLO)", 37);
    Bytes length = {0x00, 0x00, 0x00, 0x00, 0x33, 0x00, 0x00, 0x0F};
    auto called = c.call("QSYS", "QCMDEXC", {CommandClient::Param{text, static_cast<std::uint32_t>(text.size()), 11}, CommandClient::Param{length, 8, 11}});
    EXPECT_EQ(u16(called, 18), 0x8003);
    EXPECT_EQ(u16(called, 20), 0);
    EXPECT_EQ(message_ids(c.run("CHKOBJ OBJ(QCLSRC) OBJTYPE(*FILE) MBR(HELLO)")), std::vector<std::string>{"CPF9815"});
    // QUSROBJD: the receiver comes back RLE-compressed (usage 22), the error
    // code (in/out, all zero) plain with its trailing zeros dropped (usage 13).
    auto describe = c.call("QSYS", "QUSROBJD",
                           {CommandClient::Param{{}, 180, 22}, CommandClient::Param{{0, 0, 0, 180}, 4, 11},
                            CommandClient::Param{*hostsim::wire::encode("OBJD0200", 37), 8, 11},
                            CommandClient::Param{hostsim::wire::name_field("DEMO      QSYS", 20), 20, 11},
                            CommandClient::Param{hostsim::wire::name_field("*LIB", 10), 10, 11},
                            CommandClient::Param{{}, 8, 33}});
    ASSERT_EQ(u16(describe, 20), 0) << ::testing::PrintToString(message_ids(describe));
    EXPECT_EQ(u16(describe, 22), 2);
    auto outputs = hostsim::wire::parse_items(describe, 24);
    ASSERT_TRUE(outputs);
    ASSERT_EQ(outputs->size(), 2u);
    const auto& receiver = (*outputs)[0];
    EXPECT_EQ(u32(Bytes(receiver.data.begin(), receiver.data.end()), 0), 180u);
    EXPECT_EQ(receiver.data[4] << 8 | receiver.data[5], 22);
    auto expanded = hostsim::rmtcmd::rle_expand(receiver.data.subspan(6), 180);
    ASSERT_TRUE(expanded) << expanded.error();
    EXPECT_EQ(*hostsim::wire::decode(wire_slice(*expanded, 8, 10), 37), "DEMO      ");
    EXPECT_EQ(*hostsim::wire::decode(wire_slice(*expanded, 18, 10), 37), "QSYS      ");
    EXPECT_EQ(*hostsim::wire::decode(wire_slice(*expanded, 100, 12), 37), "Demo library");
    const auto& error_code = (*outputs)[1];
    EXPECT_EQ(error_code.data.size(), 6u);
    EXPECT_EQ(error_code.data[5], 13);

    auto unknown = c.call("QSYS", "NOPGM", {CommandClient::Param{{}, 10, 22}});
    EXPECT_NE(u16(unknown, 20), 0);
    EXPECT_EQ(message_ids(unknown), std::vector<std::string>{"CPF9811"});

    c.end_job();
    EXPECT_TRUE(s.jobs()->empty());
    {
        CommandClient dropped(s.port("command"), 3, "TESTUSER", "Secret1");
        EXPECT_EQ(s.jobs()->size(), 1u);
    }
    // The disconnect ends the job; poll the control endpoint until it is gone.
    for (int i = 0; i < 200 && !s.jobs()->empty(); ++i) ::usleep(5000);
    EXPECT_TRUE(s.jobs()->empty());
}

TEST(HostSimProcess, RefusesInvalidConfiguration) {
    hostsim::testing::Options o;
    o.tls = hostsim::testing::TlsIdentity::None;
    o.extra["passwordLevel"] = 7;
    auto sim = HostSim::start(o);
    ASSERT_FALSE(sim);
    EXPECT_NE(sim.error().find("passwordLevel"), std::string::npos) << sim.error();
}

}  // namespace
