#pragma once
// A small debug client for host-sim's tests: it introduces itself to the
// debugger hub, authenticates, asks for the handover and then speaks native
// frames with the debug server, each step built and checked by hand so that
// a test can break any of them. Its readers are its own, not the server's.

#include "host-sim/src/auth/substitute.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostsim_test::debug {

using Bytes = std::vector<std::uint8_t>;

// The client's data version 7.60001 as its big-endian double.
inline const Bytes kClientVersion = {0x40, 0x1E, 0x66, 0x69, 0x05, 0x7D, 0x17, 0x83};

inline void put32(Bytes& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline Bytes utf16(const std::string& s) { return *hostsim::wire::encode(s, 1200); }
inline void put_text(Bytes& b, const std::string& s) {
    auto t = utf16(s);
    put32(b, static_cast<std::uint32_t>(t.size()));
    b.insert(b.end(), t.begin(), t.end());
}
inline void put_bytes(Bytes& b, const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }

// Reads fields of a received payload; any short read marks it bad.
class Fields {
public:
    explicit Fields(Bytes b) : b_(std::move(b)) {}
    std::uint32_t u32() {
        if (at_ + 4 > b_.size()) {
            bad_ = true;
            return 0;
        }
        std::uint32_t v = (std::uint32_t{b_[at_]} << 24) | (std::uint32_t{b_[at_ + 1]} << 16) |
                          (std::uint32_t{b_[at_ + 2]} << 8) | b_[at_ + 3];
        at_ += 4;
        return v;
    }
    bool flag() { return u32() == 1; }
    Bytes field() {
        auto n = u32();
        if (bad_ || at_ + n > b_.size()) {
            bad_ = true;
            return {};
        }
        Bytes out(b_.begin() + static_cast<std::ptrdiff_t>(at_), b_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        return out;
    }
    std::string text() {
        auto f = field();
        if (f.empty() || bad_) return {};
        auto s = hostsim::wire::decode(f, 1200);
        if (!s) {
            bad_ = true;
            return {};
        }
        return *s;
    }
    double version() {
        if (at_ + 8 > b_.size()) {
            bad_ = true;
            return 0;
        }
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | b_[at_ + i];
        at_ += 8;
        return std::bit_cast<double>(bits);
    }
    bool bad() const { return bad_; }
    bool done() const { return !bad_ && at_ == b_.size(); }
    std::size_t left() const { return b_.size() - at_; }

private:
    Bytes b_;
    std::size_t at_ = 0;
    bool bad_ = false;
};

class Socket {
public:
    explicit Socket(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeout(10);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void timeout(int seconds, int micros = 0) {
        timeval tv{seconds, micros};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    bool send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
    std::optional<Bytes> read(std::size_t n) {
        Bytes out(n);
        std::size_t got = 0;
        while (got < n) {
            auto r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) return std::nullopt;
            got += static_cast<std::size_t>(r);
        }
        return out;
    }
    std::optional<std::uint32_t> word() {
        auto b = read(4);
        if (!b) return std::nullopt;
        return (std::uint32_t{(*b)[0]} << 24) | (std::uint32_t{(*b)[1]} << 16) | (std::uint32_t{(*b)[2]} << 8) |
               (*b)[3];
    }
    // True when the peer closed the connection (nothing more to read).
    bool closed() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }
    // Nothing arrives within `ms` milliseconds (the connection stays open).
    bool quiet(int ms) {
        timeout(0, ms * 1000);
        char c;
        auto n = ::recv(fd_, &c, 1, MSG_PEEK);
        timeout(10);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    std::string local_address() {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        char ip[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
        return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

inline Bytes client_handshake(const std::string& name, const std::string& address, const hostsim::auth::Seed& seed) {
    Bytes body;
    put_text(body, name);
    put_text(body, address);
    put32(body, 8);
    body.insert(body.end(), seed.begin(), seed.end());
    Bytes out = kClientVersion;
    put32(out, static_cast<std::uint32_t>(body.size()));
    put_bytes(out, body);
    return out;
}

struct HostHandshake {
    double version = 0;
    std::string system_name;
    std::string address;
    std::uint32_t selector = 0;
    Bytes seed;
    std::optional<std::uint32_t> indicator;
    std::uint32_t name_length = 0;  // bytes of the system-name field
};

// Reads the host's introduction field by field, as a client would.
inline std::optional<HostHandshake> read_host_handshake(Socket& s) {
    HostHandshake h;
    auto v = s.read(8);
    if (!v) return std::nullopt;
    std::uint64_t bits = 0;
    for (auto b : *v) bits = (bits << 8) | b;
    h.version = std::bit_cast<double>(bits);
    auto name_len = s.word();
    if (!name_len || *name_len > 65536) return std::nullopt;
    h.name_length = *name_len;
    auto name = s.read(*name_len);
    if (!name) return std::nullopt;
    if (auto text = hostsim::wire::decode(*name, 1200)) h.system_name = *text;
    auto addr_len = s.word();
    if (!addr_len || *addr_len > 4096) return std::nullopt;
    auto addr = s.read(*addr_len);
    if (!addr) return std::nullopt;
    h.address = hostsim::wire::decode(*addr, 1200).value_or("");
    auto sel = s.word();
    if (!sel) return std::nullopt;
    h.selector = *sel;
    auto seed_len = s.word();
    if (!seed_len || *seed_len > 64) return std::nullopt;
    auto seed = s.read(*seed_len);
    if (!seed) return std::nullopt;
    h.seed = *seed;
    if (h.version > 7.6) {
        auto ind = s.word();
        if (!ind) return std::nullopt;
        h.indicator = *ind;
    }
    return h;
}

inline Bytes authentication(const std::string& user, const Bytes& substitute) {
    Bytes body;
    put_text(body, user);
    put32(body, 1);
    put32(body, static_cast<std::uint32_t>(substitute.size()));
    put_bytes(body, substitute);
    Bytes out;
    put32(out, static_cast<std::uint32_t>(body.size()));
    put_bytes(out, body);
    return out;
}

inline Bytes substitute(const std::string& user, const std::string& password, const hostsim::auth::Seed& client,
                        const Bytes& server) {
    hostsim::auth::Seed s{};
    std::copy_n(server.begin(), std::min<std::size_t>(8, server.size()), s.begin());
    return *hostsim::auth::expected_substitute(2, user, password, client, s);
}

inline Bytes frame(std::uint32_t kind, const Bytes& payload) {
    Bytes out;
    put32(out, kind);
    put32(out, static_cast<std::uint32_t>(payload.size()));
    put_bytes(out, payload);
    return out;
}

inline Bytes handover(const std::string& user) {
    Bytes p;
    for (int slot = 1; slot <= 8; ++slot) put_text(p, slot == 4 ? user : std::string());
    put32(p, 0);
    return frame(500, p);
}

struct Frame {
    std::uint32_t kind = 0;
    Bytes payload;
};

// A client through the hub and the handover, at the frames of the debug server.
class DebugClient {
public:
    DebugClient(std::uint16_t port, std::string user, std::string password)
        : s_(port), user_(std::move(user)), password_(std::move(password)) {}

    // The whole road; false with `failure` set when a step did not go as it should.
    bool open() {
        if (!s_.connected()) return fail("not connected");
        hostsim::auth::Seed seed{1, 2, 3, 4, 5, 6, 7, 8};
        if (!s_.send(client_handshake("ZEZUZ", s_.local_address(), seed))) return fail("handshake not sent");
        auto hub = read_host_handshake(s_);
        if (!hub) return fail("no hub handshake");
        hub_ = *hub;
        if (!s_.send(authentication(user_, substitute(user_, password_, seed, hub->seed)))) return fail("auth not sent");
        auto result = s_.word();
        if (!result || *result != 0) return fail("hub refused");
        if (!s_.send(handover(user_))) return fail("handover not sent");
        auto server = read_host_handshake(s_);
        if (!server) return fail("no debug server handshake");
        server_ = *server;
        hostsim::auth::Seed second{8, 7, 6, 5, 4, 3, 2, 1};
        if (!s_.send(client_handshake("ZEZUZ", s_.local_address(), second))) return fail("second handshake not sent");
        if (server->version <= 7.6) {
            if (!s_.send(authentication(user_, substitute(user_, password_, second, server->seed)))) {
                return fail("second auth not sent");
            }
            auto r = s_.word();
            if (!r || *r != 0) return fail("debug server refused");
        }
        return true;
    }
    bool send(std::uint32_t kind, const Bytes& payload) { return s_.send(frame(kind, payload)); }
    std::optional<Frame> next() {
        auto kind = s_.word();
        auto length = kind ? s_.word() : std::nullopt;
        if (!kind || !length || (*length & 0x80000000u) || *length > (64u << 20)) return std::nullopt;
        auto payload = s_.read(*length);
        if (!payload) return std::nullopt;
        return Frame{*kind, std::move(*payload)};
    }
    // The next frame that is not a heartbeat answer.
    std::optional<Frame> event() {
        for (;;) {
            auto f = next();
            if (!f || f->kind != 1534) return f;
        }
    }
    Socket& socket() { return s_; }
    const HostHandshake& hub() const { return hub_; }
    const HostHandshake& server() const { return server_; }
    const std::string& failure() const { return failure_; }

private:
    bool fail(std::string why) {
        failure_ = std::move(why);
        return false;
    }
    Socket s_;
    std::string user_, password_;
    HostHandshake hub_, server_;
    std::string failure_;
};

// Decoded events, read field by field in their wire order.
struct Message {
    std::string id;
    Bytes replacement;
    std::string file;
    std::string library;
    std::uint32_t type = 0, severity = 0, ccsid = 0;
};
inline std::optional<Message> read_message(Fields& r) {
    if (!r.flag()) return std::nullopt;
    Message m;
    m.id = r.text();
    m.replacement = r.field();
    m.file = r.text();
    m.library = r.text();
    m.type = r.u32();
    m.severity = r.u32();
    m.ccsid = r.u32();
    return m;
}

struct Started {
    std::string library, program;
    std::uint32_t kind = 0;
    std::string attribute, job;
    std::uint32_t n1 = 0, n2 = 0, n3 = 0;
    bool affirmative = false;
    std::optional<Message> message;
    bool complete = false;
};
inline Started started(const Frame& f) {
    Fields r(f.payload);
    Started s;
    s.library = r.text();
    s.program = r.text();
    s.kind = r.u32();
    s.attribute = r.text();
    s.job = r.text();
    s.n1 = r.u32();
    s.n2 = r.u32();
    s.n3 = r.u32();
    s.affirmative = r.flag();
    s.message = read_message(r);
    s.complete = r.done();
    return s;
}

struct Context {
    std::string view;
    std::uint32_t line = 0, mask = 0, watch = 0;
    std::optional<std::uint32_t> program_type;
    std::optional<std::string> program, module;
    std::optional<Message> message;
    bool complete = false;
};
inline Context context(const Frame& f) {
    Fields r(f.payload);
    Context c;
    c.view = r.text();
    c.line = r.u32();
    c.mask = r.u32();
    c.watch = r.u32();
    if (r.flag()) c.program_type = r.u32();
    if (r.flag()) c.program = r.text();
    if (r.flag()) c.module = r.text();
    c.message = read_message(r);
    c.complete = r.done();
    return c;
}

struct ViewRow {
    std::string program, library, module, id, text;
    std::uint32_t program_kind = 0, kind = 0, lines = 0, compiler = 0;
    bool main = false;
};
struct Views {
    std::uint32_t number = 0;
    std::vector<ViewRow> rows;
    std::optional<Message> message;
    bool complete = false;
};
inline Views views(const Frame& f) {
    Fields r(f.payload);
    Views v;
    v.number = r.u32();
    auto programs = r.u32();
    for (std::uint32_t p = 0; p < programs && !r.bad(); ++p) {
        ViewRow base;
        base.program = r.text();
        base.library = r.text();
        base.program_kind = r.u32();
        auto modules = r.u32();
        for (std::uint32_t m = 0; m < modules && !r.bad(); ++m) {
            auto module = r.text();
            auto count = r.u32();
            for (std::uint32_t k = 0; k < count && !r.bad(); ++k) {
                ViewRow row = base;
                row.module = module;
                row.id = r.text();
                row.kind = r.u32();
                row.lines = r.u32();
                row.main = r.flag();
                row.text = r.text();
                row.compiler = r.u32();
                v.rows.push_back(row);
            }
        }
    }
    v.message = read_message(r);
    v.complete = r.done();
    return v;
}

// Stack and thread rows in the field meanings host-sim's README gives.
struct StackRow {
    std::string library, program, module;
    std::uint32_t kind = 0;
    std::string view, procedure;
    std::uint32_t line = 0, language = 0;
};
inline std::vector<StackRow> stack(const Frame& f, bool* complete = nullptr) {
    Fields r(f.payload);
    std::vector<StackRow> rows;
    auto n = r.u32();
    for (std::uint32_t i = 0; i < n && !r.bad(); ++i) {
        StackRow s;
        s.library = r.text();
        s.program = r.text();
        s.module = r.text();
        s.kind = r.u32();
        s.view = r.text();
        s.procedure = r.text();
        s.line = r.u32();
        s.language = r.u32();
        rows.push_back(s);
    }
    if (complete) *complete = r.done();
    return rows;
}

struct ThreadRow {
    std::string identity;
    std::uint32_t state = 0;
    bool f1 = false, f2 = false, f3 = false;
    std::string library, program, module;
    std::uint32_t kind = 0;
    std::string view;
    std::uint32_t line = 0, number = 0;
};
inline std::vector<ThreadRow> threads(const Frame& f, bool* complete = nullptr) {
    Fields r(f.payload);
    std::vector<ThreadRow> rows;
    auto n = r.u32();
    for (std::uint32_t i = 0; i < n && !r.bad(); ++i) {
        ThreadRow t;
        t.identity = r.text();
        t.state = r.u32();
        t.f1 = r.flag();
        t.f2 = r.flag();
        t.f3 = r.flag();
        t.library = r.text();
        t.program = r.text();
        t.module = r.text();
        t.kind = r.u32();
        t.view = r.text();
        t.line = r.u32();
        t.number = r.u32();
        rows.push_back(t);
    }
    if (complete) *complete = r.done();
    return rows;
}

// Request payloads.
inline Bytes start_request(const std::string& library, const std::string& program, std::uint32_t kind,
                           const std::string& arguments, const std::string& job,
                           const std::string& library_list = {}) {
    Bytes p;
    put_text(p, library);
    put_text(p, program);
    put32(p, kind);
    put_text(p, arguments);
    put_text(p, job);
    put_text(p, "");
    put_text(p, "");
    put_text(p, "");
    put_text(p, library_list);
    put32(p, 0);
    return p;
}
inline Bytes views_request(const std::string& library, const std::string& program, std::uint32_t kind) {
    Bytes p;
    put32(p, 1);
    put_text(p, library);
    put_text(p, program);
    put_text(p, "");
    put32(p, kind);
    put32(p, 0);
    return p;
}
inline Bytes step_request(std::uint32_t step, const std::string& view = {}) {
    Bytes p;
    put32(p, step);
    put_text(p, view);
    return p;
}
inline Bytes word(std::uint32_t v) {
    Bytes p;
    put32(p, v);
    return p;
}

}  // namespace hostsim_test::debug
