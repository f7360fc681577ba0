// The debugger hub (server "debughub"): a client introduces itself, the hub
// answers with its own handshake and checks the client's password
// substitute, then hands the same connection over to a debug server for the
// user (frame kind 500). The debug server introduces itself in turn, takes
// the client's second handshake (and, at data version 7.6 and below, a
// second authentication) and from then on speaks native frames.

#include "host-sim/src/debugger/debug_server.hpp"
#include "host-sim/src/debugger/handshake.hpp"
#include "host-sim/src/debugger/knobs.hpp"
#include "host-sim/src/debugger/payload.hpp"
#include "host-sim/src/debugger/world.hpp"
#include "host-sim/src/net/host.hpp"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

namespace hostsim::debugger {
namespace asio = boost::asio;
namespace {

constexpr std::uint32_t kHandover = 500;
constexpr std::size_t kHandoverSlots = 8;
// The result of an authentication whose selector is not the password
// substitute: the request is not valid.
constexpr std::uint32_t kResultBadSelector = rc::kRequestNotValid;

struct Step {
    std::string_view reply;   // knob point of the handshake reply
    std::string_view result;  // knob point of the authentication result
};
constexpr Step kHubStep{"hub-reply", "hub-result"};
constexpr Step kServerStep{"server-reply", "server-result"};

asio::awaitable<std::optional<wire::Bytes>> read_bytes(net::Connection& conn, std::size_t n) {
    wire::Bytes out(n);
    if (n == 0) co_return out;
    if (co_await conn.read_raw(out.data(), n)) co_return std::nullopt;
    co_return out;
}

asio::awaitable<std::optional<std::uint32_t>> read_word(net::Connection& conn) {
    auto b = co_await read_bytes(conn, 4);
    if (!b) co_return std::nullopt;
    co_return (std::uint32_t{(*b)[0]} << 24) | (std::uint32_t{(*b)[1]} << 16) | (std::uint32_t{(*b)[2]} << 8) |
        (*b)[3];
}

// The client's handshake: 8 bytes of data version, the body length, the body.
asio::awaitable<std::expected<ClientHandshake, std::string>> read_client_handshake(net::Connection& conn) {
    auto version = co_await read_bytes(conn, 8);
    if (!version) co_return std::unexpected("connection ended before the handshake");
    auto length = co_await read_word(conn);
    if (!length) co_return std::unexpected("connection ended in the handshake");
    if (*length > kMaxBody) co_return std::unexpected("handshake body over 64 KiB");
    auto body = co_await read_bytes(conn, *length);
    if (!body) co_return std::unexpected("connection ended in the handshake body");
    auto parsed = parse_client_handshake(*version, *body);
    OPENSSL_cleanse(body->data(), body->size());
    co_return parsed;
}

// The host's introduction; answers the seed it sent, or nothing when the
// connection has to end.
asio::awaitable<std::optional<wire::Bytes>> introduce(Host& host, net::Connection& conn, const Step& step,
                                                      std::uint32_t session, double version) {
    if (knob(host, step.reply, "debug-close")) {
        world(host).violation(session, 0, std::string(step.reply) + ": closed by a knob");
        conn.close();
        co_return std::nullopt;
    }
    HostHandshake h;
    h.version = version;
    h.system_name = host.config.system_name;
    h.address = conn.local_endpoint();
    auto seed = host.new_seed();
    h.seed.assign(seed.begin(), seed.end());
    if (auto v = knob(host, step.reply, "debug-selector", 2)) h.selector = static_cast<std::uint32_t>(*v);
    if (auto v = knob(host, step.reply, "debug-indicator", 1)) h.indicator = static_cast<std::uint32_t>(*v);
    if (auto v = knob(host, step.reply, "debug-seed-length", 7)) h.seed.resize(static_cast<std::size_t>(*v), 0x5A);
    if (auto v = knob(host, step.reply, "debug-system-name", 1)) {
        if (*v == 2) {
            for (auto& c : h.system_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            h.system_name = "OTHERSYS";
        }
    }
    if (auto v = knob(host, step.reply, "debug-field-length", 4097)) h.oversized_name = static_cast<std::uint32_t>(*v);
    auto reply = build_host_handshake(h);
    if (!co_await conn.write(reply)) co_return std::nullopt;
    co_return h.seed;
}

// Reads the client's authentication and answers its result word; true with
// `user` set when it was accepted.
asio::awaitable<bool> authenticate(Host& host, net::Connection& conn, const Step& step, std::uint32_t session,
                                   const auth::Seed& client_seed, const wire::Bytes& sent_seed, std::string& user) {
    auto& log = world(host);
    auto length = co_await read_word(conn);
    if (!length) co_return false;
    if (*length > kMaxBody) {
        log.violation(session, 0, "authentication body over 64 KiB");
        conn.close();
        co_return false;
    }
    auto body = co_await read_bytes(conn, *length);
    if (!body) co_return false;
    auto a = parse_authentication(*body);
    OPENSSL_cleanse(body->data(), body->size());
    if (!a) {
        log.violation(session, 0, "malformed authentication: " + a.error());
        conn.close();
        co_return false;
    }
    std::uint32_t result = kResultBadSelector;
    if (a->selector == 1 && sent_seed.size() == 8) {
        auth::Seed server_seed{};
        std::copy(sent_seed.begin(), sent_seed.end(), server_seed.begin());
        // The hub and the debug server always take the SHA-1 substitute.
        result = host.users.check(a->user, 2, client_seed, server_seed, a->substitute).return_code;
    }
    OPENSSL_cleanse(a->substitute.data(), a->substitute.size());
    if (auto v = knob(host, step.result, "debug-refusal", rc::kPasswordIncorrect)) {
        result = static_cast<std::uint32_t>(*v);
    }
    if (knob(host, step.result, "debug-close")) {
        conn.close();
        co_return false;
    }
    spdlog::info("debughub: {} of {}: result {:08X}", step.result, a->user, result);
    wire::Writer w;
    w.u32(result);
    if (!co_await conn.write(w.buffer()) || result != 0) {
        conn.close();
        co_return false;
    }
    user = a->user;
    co_return true;
}

// The handover request: eight text slots (the fourth the user profile), then
// a zero word. Answers the profile it names.
asio::awaitable<std::expected<std::string, std::string>> read_handover(net::Connection& conn) {
    auto kind = co_await read_word(conn);
    auto length = kind ? co_await read_word(conn) : std::nullopt;
    if (!kind || !length) co_return std::unexpected("connection ended before the handover");
    if (*kind != kHandover) co_return std::unexpected("first frame is not a handover");
    if (*length > kMaxBody) co_return std::unexpected("handover over 64 KiB");
    auto payload = co_await read_bytes(conn, *length);
    if (!payload) co_return std::unexpected("connection ended in the handover");
    PayloadReader r(*payload);
    std::string profile;
    for (std::size_t slot = 1; slot <= kHandoverSlots; ++slot) {
        auto text = r.text();
        if (!text) co_return std::unexpected("handover slot: " + text.error());
        if (slot == 4) profile = std::move(*text);
        else if (!text->empty()) co_return std::unexpected("handover slot other than the profile not empty");
    }
    auto end = r.u32();
    if (!end || *end != 0 || !r.at_end()) co_return std::unexpected("handover does not end with a zero word");
    co_return profile;
}

asio::awaitable<void> serve(Host& host, net::Connection& conn) {
    auto& log = world(host);
    const auto session = log.open_session(conn.peer());
    // The session's log is closed however the connection ends (the debug
    // server closes it first when it got that far).
    struct CloseLog {
        World& log;
        std::uint32_t session;
        ~CloseLog() { log.close_session(session); }
    } close_log{log, session};
    auto hello = co_await read_client_handshake(conn);
    if (!hello) {
        log.violation(session, 0, "hub handshake: " + hello.error());
        conn.close();
        co_return;
    }
    double hub_version = kVersion760001;
    if (auto v = knob(host, kHubStep.reply, "debug-version", 760001)) hub_version = version_from_knob(*v);
    auto hub_seed = co_await introduce(host, conn, kHubStep, session, hub_version);
    if (!hub_seed) co_return;
    std::string user;
    if (!co_await authenticate(host, conn, kHubStep, session, hello->seed, *hub_seed, user)) co_return;
    conn.admit();

    auto profile = co_await read_handover(conn);
    if (!profile) {
        log.violation(session, kHandover, profile.error());
        conn.close();
        co_return;
    }
    if (*profile != user) {
        log.violation(session, kHandover, "handover names another user profile than the one authenticated");
        conn.close();
        co_return;
    }
    log.frame(session, kHandover, profile->size());

    // The debug server introduces itself first, then takes the client's
    // second handshake; only up to data version 7.6 does it ask for the
    // password substitute again.
    double server_version = kVersion760001;
    if (auto v = knob(host, kServerStep.reply, "debug-version", 760001)) server_version = version_from_knob(*v);
    auto server_seed = co_await introduce(host, conn, kServerStep, session, server_version);
    if (!server_seed) co_return;
    auto second = co_await read_client_handshake(conn);
    if (!second) {
        log.violation(session, 0, "debug server handshake: " + second.error());
        conn.close();
        co_return;
    }
    if (server_version <= kVersion76) {
        std::string again;
        if (!co_await authenticate(host, conn, kServerStep, session, second->seed, *server_seed, again)) co_return;
        if (again != user) {
            log.violation(session, 0, "debug server authenticated another user profile");
            conn.close();
            co_return;
        }
    }
    DebugLink link;
    link.session = session;
    link.user = user;
    link.version = server_version;
    co_await serve_debug_server(host, conn, link);
}

const ServerRegistrar hub_registrar{ServerDef{std::string(kHubServer), serve}};

}  // namespace
}  // namespace hostsim::debugger
