#pragma once
// A small database-server client for the host-sim tests, built from
// host-sim's own wire helpers: blocking loopback socket (TLS through OpenSSL
// when asked), the seed exchange and start-server sign-on, statement
// requests with LL/CP parameters, and replies split into their template
// fields and sections. It checks nothing a test does not ask for.

#include "host-sim/src/auth/substitute.hpp"
#include "host-sim/src/database/types.hpp"
#include "host-sim/src/wire/ccsid.hpp"
#include "host-sim/src/wire/datastream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dbtest {

using hostsim::wire::Bytes;
using hostsim::wire::ByteView;

inline std::uint32_t be32(ByteView b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}
inline std::uint16_t be16(ByteView b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

struct Param {
    std::uint16_t cp;
    Bytes data;
};

inline Bytes u8p(std::uint8_t v) { return {v}; }
inline Bytes u16p(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
inline Bytes u32p(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}
// A text parameter: CCSID, length, bytes.
inline Bytes textp(const std::string& text, std::uint16_t ccsid) {
    Bytes enc = ccsid == 1208 ? Bytes(text.begin(), text.end()) : hostsim::wire::encode(text, ccsid).value();
    Bytes out = u16p(ccsid);
    auto n = u16p(static_cast<std::uint16_t>(enc.size()));
    out.insert(out.end(), n.begin(), n.end());
    out.insert(out.end(), enc.begin(), enc.end());
    return out;
}

struct Reply {
    Bytes frame;
    std::uint16_t reply_id = 0;
    std::uint32_t correlation = 0;
    std::uint16_t template_length = 0;
    std::uint32_t ors = 0;
    std::uint16_t handle = 0;
    std::uint16_t function = 0;
    std::uint16_t error_class = 0;
    std::int32_t return_code = 0;
    std::map<std::uint16_t, Bytes> sections;
    bool has(std::uint16_t cp) const { return sections.contains(cp); }
    const Bytes& at(std::uint16_t cp) const { return sections.at(cp); }
    std::int32_t sqlcode() const { return static_cast<std::int32_t>(be32(at(0x3807), 12)); }
    std::string sqlstate(std::uint16_t ccsid = 37) const {
        return hostsim::wire::decode(ByteView(at(0x3807)).subspan(131, 5), ccsid).value();
    }
    std::int32_t errd(int i) const { return static_cast<std::int32_t>(be32(at(0x3807), 96 + 4 * (i - 1))); }
};

class Client {
public:
    Client(std::uint16_t port, const std::string& ca = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (ok_ && !ca.empty()) {
            ctx_ = SSL_CTX_new(TLS_client_method());
            SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
            ssl_ = SSL_new(ctx_);
            SSL_set_tlsext_host_name(ssl_, "localhost");
            SSL_set1_host(ssl_, "localhost");
            SSL_set_fd(ssl_, fd_);
            ok_ = SSL_connect(ssl_) == 1;
        }
    }
    ~Client() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        ERR_clear_error();
        ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return ok_; }
    int fd() const { return fd_; }

    void send(const Bytes& b) {
        std::size_t done = 0;
        while (done < b.size()) {
            long n = ssl_ ? SSL_write(ssl_, b.data() + done, static_cast<int>(b.size() - done))
                          : ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // One frame (empty when the connection closed first).
    Bytes frame() {
        Bytes out(4);
        if (!read_exact(out.data(), 4)) return {};
        auto n = be32(out, 0);
        if (n < 4 || n > (1u << 25)) return out;
        out.resize(n);
        if (!read_exact(out.data() + 4, n - 4)) return {};
        return out;
    }

    // Seed exchange and start server; the start-server return code.
    std::uint32_t sign_on(int level, const std::string& user, const std::string& password) {
        hostsim::auth::Seed cs{1, 2, 3, 4, 5, 6, 7, 8};
        Bytes seeds = {0, 0, 0, 28, 1, 0, 0xE0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0x70, 0x01};
        seeds.insert(seeds.end(), cs.begin(), cs.end());
        send(seeds);
        auto r = frame();
        if (r.size() < 32 || be32(r, 20) != 0) return 0xFFFFFFFF;
        hostsim::auth::Seed ss{};
        std::copy(r.begin() + 24, r.begin() + 32, ss.begin());
        auto sub = hostsim::auth::expected_substitute(level, user, password, cs, ss).value();
        Bytes start = {0, 0, 0, 0, 2, 0, 0xE0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x70, 0x02};
        start.push_back(sub.size() == 8 ? 1 : 3);
        start.push_back(1);
        auto item = [&](std::uint16_t cp, const Bytes& d) {
            auto ll = u32p(static_cast<std::uint32_t>(6 + d.size()));
            start.insert(start.end(), ll.begin(), ll.end());
            auto c = u16p(cp);
            start.insert(start.end(), c.begin(), c.end());
            start.insert(start.end(), d.begin(), d.end());
        };
        item(0x1105, sub);
        item(0x1104, hostsim::auth::user_id_field(user));
        auto len = u32p(static_cast<std::uint32_t>(start.size()));
        std::copy(len.begin(), len.end(), start.begin());
        send(start);
        auto s = frame();
        if (s.size() < 24) return 0xFFFFFFFE;
        return be32(s, 20);
    }

    static Bytes encode(std::uint16_t id, std::uint32_t ors, std::uint16_t handle, std::uint16_t marker_handle,
                        const std::vector<Param>& params, std::uint32_t correlation) {
        Bytes b = {0, 0, 0, 0, 0, 0, 0xE0, 0x04, 0, 0, 0, 0};
        auto c = u32p(correlation);
        b.insert(b.end(), c.begin(), c.end());
        auto put16 = [&](std::uint16_t v) {
            auto x = u16p(v);
            b.insert(b.end(), x.begin(), x.end());
        };
        auto put32 = [&](std::uint32_t v) {
            auto x = u32p(v);
            b.insert(b.end(), x.begin(), x.end());
        };
        put16(20);
        put16(id);
        put32(ors);
        put32(0);
        put16(handle);
        put16(handle);
        put16(0);
        put16(handle);
        put16(marker_handle);
        put16(static_cast<std::uint16_t>(params.size()));
        for (const auto& p : params) {
            put32(static_cast<std::uint32_t>(6 + p.data.size()));
            put16(p.cp);
            b.insert(b.end(), p.data.begin(), p.data.end());
        }
        auto len = u32p(static_cast<std::uint32_t>(b.size()));
        std::copy(len.begin(), len.end(), b.begin());
        return b;
    }

    static Reply parse(Bytes frame) {
        Reply r;
        r.frame = std::move(frame);
        const auto& f = r.frame;
        if (f.size() < 40) return r;
        r.correlation = be32(f, 12);
        r.template_length = be16(f, 16);
        r.reply_id = be16(f, 18);
        r.ors = be32(f, 20);
        r.handle = be16(f, 28);
        r.function = be16(f, 30);
        r.error_class = be16(f, 34);
        r.return_code = static_cast<std::int32_t>(be32(f, 36));
        for (std::size_t at = 40; at + 6 <= f.size();) {
            auto ll = be32(f, at);
            if (ll < 6 || at + ll > f.size()) break;
            r.sections[be16(f, at + 4)] = Bytes(f.begin() + static_cast<std::ptrdiff_t>(at + 6),
                                                f.begin() + static_cast<std::ptrdiff_t>(at + ll));
            at += ll;
        }
        return r;
    }

    // One statement request and its reply.
    Reply request(std::uint16_t id, std::uint32_t ors, std::vector<Param> params, std::uint16_t handle = 1,
                  std::uint16_t marker_handle = 0) {
        send(encode(id, ors, handle, marker_handle, params, ++correlation_));
        return parse(frame());
    }
    std::uint32_t correlation() const { return correlation_; }

    // Sign-on and attributes in one go: the attribute reply.
    Reply open(int level, const std::string& user, const std::string& password, std::uint16_t naming = 0,
               std::uint16_t commitment = 0, bool extended = true) {
        auto rc = sign_on(level, user, password);
        if (rc != 0) return Reply{};
        std::vector<Param> p = {{0x3801, u16p(1200)},
                                {0x3805, u8p(0xF0)},
                                {0x3807, u16p(5)},
                                {0x3808, u16p(1)},
                                {0x3809, u16p(2)},
                                {0x380A, u16p(1)},
                                {0x380C, u16p(naming)},
                                {0x380E, u16p(commitment)},
                                {0x3811, u16p(1)},
                                {0x3823, u16p(0)},
                                {0x3821, u8p(extended ? 0xF2 : 0xF1)}};
        if (extended) p.push_back({0x3822, u32p(0)});
        if (commitment) p.push_back({0x3824, u8p(0xD5)});
        return request(0x1F80, 0xC3000000, p, 0);
    }

private:
    bool read_exact(std::uint8_t* p, std::size_t n) {
        while (n) {
            long r = ssl_ ? SSL_read(ssl_, p, static_cast<int>(n)) : ::recv(fd_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    int fd_ = -1;
    bool ok_ = false;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::uint32_t correlation_ = 0;
};

}  // namespace dbtest
