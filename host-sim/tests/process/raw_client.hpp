#pragma once
// Raw loopback clients for the host-sim process tests: frames over a blocking
// socket and a remote-command conversation built byte by byte.

#include "host-sim/src/auth/substitute.hpp"
#include "host-sim/src/wire/ccsid.hpp"
#include "host-sim/src/wire/datastream.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace hostsim_test {

using hostsim::wire::Bytes;

inline std::uint32_t u32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}
inline std::uint16_t u16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// A blocking connection to `port` on the loopback address whose receives
// give up after `receive_timeout`; -1 when it cannot be made.
inline int connect_loopback(std::uint16_t port, timeval receive_timeout = {10, 0}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A blocking loopback socket with a receive time-out, for the raw exchanges.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd_(connect_loopback(port)), connected_(fd_ >= 0) {}
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    void set_receive_timeout(int seconds) {
        timeval tv{seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(const Bytes& b) {
        ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    // Whether some bytes came (a stream that is not made of frames).
    bool received_some() {
        std::uint8_t c = 0;
        return ::recv(fd_, &c, 1, 0) == 1;
    }
    // Reads what is left until the peer closes: true when it did.
    bool reads_to_close() {
        std::uint8_t chunk[4096];
        for (;;) {
            const auto r = ::recv(fd_, chunk, sizeof chunk, 0);
            if (r == 0) return true;
            if (r < 0) return false;
        }
    }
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
    // Ends the connection as a client that goes away does.
    void drop() { ::shutdown(fd_, SHUT_RDWR); }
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

inline hostsim::wire::ByteView wire_slice(const Bytes& b, std::size_t at, std::size_t n) {
    return hostsim::wire::ByteView(b).subspan(at, n);
}

// A remote-command conversation over a raw socket.
class CommandClient {
public:
    CommandClient(std::uint16_t port, int level, const std::string& user, const std::string& password) : c_(port) {
        hostsim::auth::Seed cs{9, 8, 7, 6, 5, 4, 3, 2};
        hostsim::wire::Writer w;
        w.u32(28);
        w.u8(3);
        w.u8(0);
        w.u16(0xE008);
        w.u32(0);
        w.u32(0);
        w.u16(8);
        w.u16(0x7001);
        w.bytes(cs);
        c_.send(w.take());
        auto seeds = c_.frame();
        EXPECT_EQ(seeds.size(), 32u);
        if (seeds.size() != 32) return;
        EXPECT_EQ(seeds[5], level);
        hostsim::auth::Seed ss{};
        std::copy(seeds.begin() + 24, seeds.end(), ss.begin());
        auto sub = *hostsim::auth::expected_substitute(level, user, password, cs, ss);
        hostsim::wire::Writer st;
        st.u32(0);
        st.u8(2);
        st.u8(0);
        st.u16(0xE008);
        st.u32(0);
        st.u32(0);
        st.u16(2);
        st.u16(0x7002);
        st.u8(sub.size() == 8 ? 1 : 3);
        st.u8(1);
        st.u32(static_cast<std::uint32_t>(sub.size() + 6));
        st.u16(0x1105);
        st.bytes(sub);
        st.u32(16);
        st.u16(0x1104);
        st.bytes(hostsim::auth::user_id_field(user));
        st.patch_u32(0, static_cast<std::uint32_t>(st.size()));
        c_.send(st.take());
        auto start = c_.frame();
        EXPECT_GE(start.size(), 24u);
        if (start.size() < 24) return;
        start_rc = u32(start, 20);
        if (start_rc != 0) return;
        hostsim::wire::Writer at;
        at.u32(34);
        at.u16(0);
        at.u16(0xE008);
        at.u32(0);
        at.u32(0);
        at.u16(14);
        at.u16(0x1001);
        at.u32(1200);
        at.u32(0xF2F9F2F4);
        at.u32(1);
        at.u16(0);
        c_.send(at.take());
        auto attrs = c_.frame();
        EXPECT_EQ(attrs.size(), 36u);
        if (attrs.size() == 36) ccsid = u32(attrs, 22);
    }
    void drop() { c_.drop(); }
    // True when the host closed the connection (read returns 0).
    bool closed() { return c_.closed(); }
    // Runs a command; returns the reply frame.
    // Sends any request frame; returns the reply frame (empty when closed).
    Bytes exchange(const Bytes& request) {
        c_.send(request);
        return c_.frame();
    }
    Bytes run(const std::string& text, std::uint8_t option = 6) {
        auto utf16 = *hostsim::wire::encode(text, 1200);
        hostsim::wire::Writer w;
        w.u32(0);
        w.u16(0);
        w.u16(0xE008);
        w.u32(0);
        w.u32(0);
        w.u16(1);
        w.u16(0x1002);
        w.u8(option);
        w.u32(static_cast<std::uint32_t>(utf16.size() + 10));
        w.u16(0x1104);
        w.u32(1200);
        w.bytes(utf16);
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
        w.u32(0);
        w.u16(0);
        w.u16(0xE008);
        w.u32(0);
        w.u32(0);
        w.u16(23);
        w.u16(0x1003);
        w.bytes(hostsim::wire::name_field(program, 10));
        w.bytes(hostsim::wire::name_field(library, 10));
        w.u8(6);
        w.u16(static_cast<std::uint16_t>(params.size()));
        for (const auto& p : params) {
            w.u32(static_cast<std::uint32_t>(12 + p.data.size()));
            w.u16(0x1103);
            w.u32(p.max_length);
            w.u16(p.usage);
            w.bytes(p.data);
        }
        w.patch_u32(0, static_cast<std::uint32_t>(w.size()));
        c_.send(w.take());
        return c_.frame();
    }
    void end_job() {
        hostsim::wire::Writer w;
        w.u32(20);
        w.u16(0);
        w.u16(0xE008);
        w.u32(0);
        w.u32(0);
        w.u16(0);
        w.u16(0x1004);
        c_.send(w.take());
        EXPECT_TRUE(c_.closed());
    }
    std::uint32_t start_rc = 0xFFFFFFFF;
    std::uint32_t ccsid = 0;

private:
    RawClient c_;
};

}  // namespace hostsim_test
