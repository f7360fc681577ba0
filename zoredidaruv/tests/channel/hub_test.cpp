// The hub exchange and the handover against a scripted peer: every reply
// field, version, selector, indicator, seed and result, each with its error,
// its stage and exactly the frames the client wrote before it stopped.

#include "zoredidaruv/src/debugger/hub.hpp"
#include "zoredidaruv/src/debugger/dap/native/credentials.hpp"
#include "zoredidaruv/tests/channel/loopback.hpp"

#include "ZEZUZ/src/signon/signon.hpp"
#include "ZEZUZ/tests/support/run.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hub_test {
namespace {

namespace dbg = zoredidaruv::debugger;
namespace hub = zoredidaruv::debugger::hub;
using namespace channel_test;
using namespace std::chrono_literals;

const Bytes kHubSeed = {'S', 'E', 'E', 'D', 'H', 'U', 'B', '1'};
const Bytes kServerSeed = {'S', 'E', 'E', 'D', 'S', 'R', 'V', '1'};

// One reply as the hub and the debug server send it; every field can be replaced.
struct Reply {
    Bytes version = [] {
        Bytes b;
        b.reserve(8);  // g++ 12 at link time warns of the append's growth path otherwise
        put_u64(b, hub::kClientDataVersionBits);
        return b;
    }();
    Bytes name = field(utf16(u"HOSTSIM"));
    Bytes address = field(utf16(u"10.1.2.3:4026"));
    std::uint32_t selector = 1;
    Bytes seed = field(kHubSeed);
    std::optional<std::uint32_t> indicator = 0;

    Reply& at(double v) {
        version.clear();
        version.reserve(8);  // g++ 12 at link time warns of the append's growth path otherwise
        put_double(version, v);
        if (!(v > 7.6)) indicator.reset();
        return *this;
    }
    Bytes bytes() const {
        Bytes out = version;
        put_bytes(out, name);
        put_bytes(out, address);
        put_u32(out, selector);
        put_bytes(out, seed);
        if (indicator) put_u32(out, *indicator);
        return out;
    }
};

Bytes u32_bytes(std::uint32_t v) {
    Bytes b;
    b.reserve(4);  // g++ 12 at link time warns of the append's growth path otherwise
    put_u32(b, v);
    return b;
}

enum class Trigger { None, DeadlineAfterHandshake, CancelAfterHandover };

struct Case {
    std::string name;
    std::function<void(Reply&)> hub = [](Reply&) {};
    Bytes hub_result = u32_bytes(0);
    std::function<void(Reply&)> server = [](Reply& r) { r.seed = field(kServerSeed); };
    Bytes server_result;  // read only from a server at 7.6 and below
    // Expected: "ok", or "<Category>: <text>"; for a hub failure also its stage and progress.
    std::string outcome = "ok";
    std::string hub_progress;  // "stage S, version V|-, selector K|-, sent, unknown"
    // The frames the client wrote, in order: H handshake, A authentication, F handover frame.
    std::string written = "HAFH";
    bool close_after = true;  // the peer ends its side once it has said everything
    Trigger trigger = Trigger::None;
    std::string user = "qdev";
    std::uint64_t frame_limit = 1024 * 1024;
};

std::string describe(const zezuz::ZezuzError& e) {
    return std::string(zezuz::error::to_string(e.category())) + ": " + e.display();
}

std::string describe(const hub::HubConnectProgress& p) {
    std::string out = "stage " + std::to_string(static_cast<int>(p.stage));
    out += ", version " + (p.server_data_version ? std::to_string(*p.server_data_version) : "-");
    out += ", selector " + (p.selector ? std::to_string(p.selector->raw) : "-");
    if (p.authentication_sent) out += ", sent";
    if (p.authentication_outcome_unknown) out += ", unknown";
    return out;
}

// Checks the client's frames against `expected` and says what differs ("" when nothing).
struct ClientFrames {
    base::ByteReader in;
    std::string user;
    std::vector<hub::Seed> seeds;

    std::string text_field(std::u16string_view expected_or_any, bool any = false) {
        auto n = in.read_u32();
        if (!n) return "field length missing";
        auto b = in.read_bytes(*n);
        if (!b) return "field cut";
        if (!any && Bytes(b->begin(), b->end()) != utf16(expected_or_any)) return "field differs";
        if (any && b->empty()) return "field empty";
        return "";
    }
    std::string handshake() {
        auto version = in.read_u64();
        if (!version || *version != hub::kClientDataVersionBits) return "handshake version";
        auto body = in.read_u32();
        if (!body) return "handshake length";
        const std::size_t end = in.position() + *body;
        if (auto e = text_field(u"ZEZUZ"); !e.empty()) return "client name: " + e;
        if (auto e = text_field(u"", true); !e.empty()) return "address: " + e;
        if (in.read_u32() != 8u) return "seed length";
        auto seed = in.read_bytes(8);
        if (!seed) return "seed cut";
        hub::Seed s{};
        std::copy(seed->begin(), seed->end(), s.begin());
        seeds.push_back(s);
        return in.position() == end ? "" : "handshake body length";
    }
    std::string authentication(const Bytes& server_seed) {
        auto body = in.read_u32();
        if (!body) return "authentication length";
        const std::size_t end = in.position() + *body;
        std::u16string upper;
        for (char c : user) upper += static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
        if (auto e = text_field(upper); !e.empty()) return "profile: " + e;
        if (in.read_u32() != 1u || in.read_u32() != 20u) return "selector or substitute length";
        auto substitute = in.read_bytes(20);
        if (!substitute) return "substitute cut";
        hub::Seed server{};
        std::copy(server_seed.begin(), server_seed.end(), server.begin());
        auto expected = zezuz::signon::sha1_password_substitute(user, "secret", seeds.back(), server);
        if (!std::equal(substitute->begin(), substitute->end(), expected->begin())) return "substitute differs";
        return in.position() == end ? "" : "authentication body length";
    }
    std::string handover() {
        if (in.read_u32() != hub::kHandoverKind) return "handover kind";
        auto length = in.read_u32();
        if (!length || *length != 36 + 2 * user.size()) return "handover length";
        for (int slot = 1; slot <= 8; ++slot) {
            auto n = in.read_u32();
            if (!n) return "slot cut";
            if (slot != 4 && *n != 0) return "slot not empty";
            if (slot == 4 && (*n != 2 * user.size() || !in.read_bytes(*n))) return "profile slot";
        }
        return in.read_u32() == 0u ? "" : "handover end";
    }
};

std::string check_written(const Bytes& received, const Case& c, const Bytes& server_seed) {
    ClientFrames frames{base::ByteReader(received), c.user, {}};
    int handshakes = 0;
    for (char step : c.written) {
        std::string e = step == 'H'   ? frames.handshake()
                        : step == 'F' ? frames.handover()
                                      : frames.authentication(handshakes == 1 ? kHubSeed : server_seed);
        if (step == 'H') ++handshakes;
        if (!e.empty()) return std::string(1, step) + ": " + e;
    }
    if (!frames.in.empty()) return std::to_string(frames.in.remaining()) + " bytes written after the expected frames";
    if (frames.seeds.size() == 2 && frames.seeds[0] == frames.seeds[1]) return "the second handshake reused the seed";
    return "";
}

struct Result {
    std::string outcome;
    std::string hub_progress;
    std::string written;
};

Result run_case(const Case& c) {
    base::async::ManualClock clock;
    Reply hub_reply;
    c.hub(hub_reply);
    Reply server_reply;
    c.server(server_reply);
    // The client's frames: the handshake takes 72 bytes (an address of 15
    // characters), the authentication 36 and the handover frame 44, each
    // with two bytes per character of the profile.
    const std::size_t handshake = 72, authentication = 36 + 2 * c.user.size(), handover = 44 + 2 * c.user.size();
    Bytes hub_answer = hub_reply.bytes();
    put_bytes(hub_answer, c.hub_result);
    Bytes server_answer = server_reply.bytes();
    put_bytes(server_answer, c.server_result);
    Script script;
    if (c.trigger != Trigger::DeadlineAfterHandshake) script.steps.push_back({handshake, hub_answer});
    // A hub that stops early, or a server that stays silent, says nothing more.
    if (c.hub_result.size() == 4 && c.trigger == Trigger::None)
        script.steps.push_back({handshake + authentication + handover, server_answer});
    script.close_after = c.close_after && c.trigger == Trigger::None;
    Bytes server_seed(server_reply.seed.begin() + 4, server_reply.seed.end());

    return zezuz::testing::run([&]() -> Awaitable<Result> {
        Result result;
        auto peer = co_await start_scripted_peer(std::move(script));
        auto [stop_tx, stop_rx] = dbg::cancellation_signal();
        auto received = peer.received;
        // Fires the row's trigger once the client has written what it needs.
        auto trigger = [&](std::size_t wanted) -> Awaitable<void> {
            while (received->size() < wanted || clock.sleepers() == 0) co_await base::async::yield_now();
            if (c.trigger == Trigger::DeadlineAfterHandshake) clock.advance(15s);
            else stop_tx.send(true);
        };
        auto ex = co_await asio::this_coro::executor;
        std::optional<base::async::JoinHandle<void>> triggered;
        if (c.trigger != Trigger::None)
            triggered = base::async::spawn(
                ex, trigger(c.trigger == Trigger::DeadlineAfterHandshake ? handshake
                                                                         : handshake + authentication + handover));

        auto credentials = dbg::dap::native::debugger_credentials(test_context("127.0.0.1", c.user));
        auto endpoint = hub::new_hub_endpoint("127.0.0.1", peer.port);
        hub::ExchangeLimits limits{.frame_byte_limit = c.frame_limit, .deadline = dbg::seconds(15)};
        hub::HubConnectRequest request{*credentials, limits, *endpoint, stop_rx};
        auto connected = co_await hub::connect_hub(std::move(request), clock);
        if (!connected) {
            result.outcome = describe(connected.error().error);
            result.hub_progress = describe(connected.error().progress);
        } else {
            hub::HandoverRequest handover{std::move(*connected), *credentials, limits, stop_rx};
            auto session = co_await hub::hand_over(std::move(handover), clock);
            result.outcome = session ? "ok" : describe(session.error());
            if (session) {
                EXPECT_TRUE(session->is_fresh());
                EXPECT_EQ(session->per_read_limit, c.frame_limit);
            }
        }
        if (triggered) co_await triggered->join();
        co_await peer.done.join();
        result.written = check_written(*received, c, server_seed);
        if (!result.written.empty()) result.written += " in " + hex(*received);
        co_return result;
    }());
}

TEST(HubAndHandover, EveryReplyFieldAndResult) {
    const std::string selector_text =
        "Unsupported: debugger authentication selector is not implemented/verified; no fallback attempted";
    const std::string ds_auth = "Unsupported: unsupported debug-server authentication; no fallback attempted";
    const std::string field_length = "Protocol: invalid debugger header field length";
    const std::string bad_version = "Protocol: invalid debugger data version";
    const std::string at_stage_2 = "stage 2, version -, selector -";
    const std::string v76001 = std::to_string(7.60001);
    std::vector<Case> cases = {
        {.name = "hub and server at 7.60001"},
        {.name = "server at 7.6 authenticates again",
         .server = [](Reply& r) { r.at(7.6).seed = field(kServerSeed); },
         .server_result = u32_bytes(0),
         .written = "HAFHA"},
        {.name = "server at 7.6 rejects",
         .server = [](Reply& r) { r.at(7.6).seed = field(kServerSeed); },
         .server_result = u32_bytes(1),
         .outcome = "Authentication: debug server rejected authentication (result 0x00000001)",
         .written = "HAFHA"},
        {.name = "hub at 7.6 sends no indicator", .hub = [](Reply& r) { r.at(7.6); }},
        {.name = "hub at 7.10001 may hand over", .hub = [](Reply& r) { r.at(7.10001); }},
        {.name = "hub above the reference profile",
         .hub = [](Reply& r) { r.at(7.600011); },
         .outcome = "Unsupported: debugger data version exceeds the inspected reference profile",
         .hub_progress = at_stage_2,
         .written = "H"},
        {.name = "version 0",
         .hub = [](Reply& r) { r.at(0); },
         .outcome = bad_version,
         .hub_progress = at_stage_2,
         .written = "H"},
        {.name = "negative version",
         .hub = [](Reply& r) { r.at(-7.6); },
         .outcome = bad_version,
         .hub_progress = at_stage_2,
         .written = "H"},
        {.name = "infinite version",
         .hub = [](Reply& r) { r.at(std::numeric_limits<double>::infinity()); },
         .outcome = bad_version,
         .hub_progress = at_stage_2,
         .written = "H"},
        {.name = "NaN version",
         .hub = [](Reply& r) { r.at(std::numeric_limits<double>::quiet_NaN()); },
         .outcome = bad_version,
         .hub_progress = at_stage_2,
         .written = "H"},
        {.name = "selector 0",
         .hub = [](Reply& r) { r.selector = 0; },
         .outcome = selector_text,
         .hub_progress = "stage 2, version " + v76001 + ", selector 0",
         .written = "H"},
        {.name = "selector 2",
         .hub = [](Reply& r) { r.selector = 2; },
         .outcome = selector_text,
         .hub_progress = "stage 2, version " + v76001 + ", selector 2",
         .written = "H"},
        {.name = "selector 7",
         .hub = [](Reply& r) { r.selector = 7; },
         .outcome = selector_text,
         .hub_progress = "stage 2, version " + v76001 + ", selector 7",
         .written = "H"},
        {.name = "additional authentication",
         .hub = [](Reply& r) { r.indicator = 1; },
         .outcome = "Unsupported: debugger hub requires unsupported additional authentication",
         .hub_progress = "stage 2, version " + v76001 + ", selector 1",
         .written = "H"},
        {.name = "indicator 2",
         .hub = [](Reply& r) { r.indicator = 2; },
         .outcome = "Protocol: invalid debugger additional-authentication indicator",
         .hub_progress = at_stage_2,
         .written = "H"},
        {.name = "seed of 7 bytes",
         .hub = [](Reply& r) { r.seed = field(Bytes(7, 1)); },
         .outcome = "Protocol: debugger server seed must contain eight bytes",
         .hub_progress = at_stage_2,
         .written = "H"},
        {.name = "seed of 9 bytes",
         .hub = [](Reply& r) { r.seed = field(Bytes(9, 1)); },
         .outcome = "Protocol: debugger server seed must contain eight bytes",
         .hub_progress = at_stage_2,
         .written = "H"},
        {.name = "system name of 4096 bytes",
         .hub = [](Reply& r) { r.name = field(utf16(std::u16string(2048, u'N'))); },
         .server =
             [](Reply& r) {
                 r.name = field(utf16(std::u16string(2048, u'n')));
                 r.seed = field(kServerSeed);
             }},
        {.name = "system name of 4097 bytes",
         .hub = [](Reply& r) { r.name = field(Bytes(4097, 0x41)); },
         .outcome = field_length,
         .hub_progress = at_stage_2,
         .written = "H"},
        {.name = "field length with the top bit",
         .hub = [](Reply& r) { r.address = u32_bytes(0x8000'0004u); },
         .outcome = field_length,
         .hub_progress = at_stage_2,
         .written = "H"},
        {.name = "system name not UTF-16",
         .hub =
             [](Reply& r) {
                 r.name = field({0xD8, 0x00});
             },
         .outcome = "Protocol: invalid debugger system-name encoding",
         .hub_progress = at_stage_2,
         .written = "H"},
        {.name = "address not UTF-16",
         .hub =
             [](Reply& r) {
                 r.address = field({0x00, 0x41, 0xDC});
             },
         .outcome = "Protocol: invalid debugger address encoding",
         .hub_progress = at_stage_2,
         .written = "H"},
        {.name = "reply cut short",
         .hub =
             [](Reply& r) {
                 r.seed = u32_bytes(8);
                 r.indicator.reset();
             },
         .hub_result = {},
         .outcome = "Connection: early eof",
         .hub_progress = at_stage_2,
         .written = "H"},
        {.name = "hub result 65547",
         .hub_result = u32_bytes(65547),
         .outcome = "Authentication: debugger hub rejected authentication (result 0x0001000B)",
         .hub_progress = "stage 3, version " + v76001 + ", selector 1, sent",
         .written = "HA"},
        {.name = "hub result 1",
         .hub_result = u32_bytes(1),
         .outcome = "Authentication: debugger hub rejected authentication (result 0x00000001)",
         .hub_progress = "stage 3, version " + v76001 + ", selector 1, sent",
         .written = "HA"},
        {.name = "hub result cut short",
         .hub_result = {0, 0},
         .server = [](Reply&) {},
         .outcome = "Connection: early eof",
         .hub_progress = "stage 3, version " + v76001 + ", selector 1, sent, unknown",
         .written = "HA"},
        {.name = "hub silent until the deadline",
         .outcome = "Connection: debugger operation timed out",
         .hub_progress = at_stage_2,
         .written = "H",
         .trigger = Trigger::DeadlineAfterHandshake},
        {.name = "hub at 7.1 is not handed over",
         .hub = [](Reply& r) { r.at(7.1); },
         .outcome = "Unsupported: debug server handover requires the inspected 7.1+ profile",
         .written = "HA"},
        {.name = "server at 7.1",
         .server = [](Reply& r) { r.at(7.1).seed = field(kServerSeed); },
         .outcome = "Unsupported: unverified debug-server data version during handover",
         .written = "HAF"},
        {.name = "server above the reference profile",
         .server = [](Reply& r) { r.at(7.600011); },
         .outcome = "Unsupported: debugger data version exceeds the inspected reference profile",
         .written = "HAF"},
        {.name = "server requires additional authentication",
         .server = [](Reply& r) { r.indicator = 1; },
         .outcome = ds_auth,
         .written = "HAF"},
        {.name = "server selector 2", .server = [](Reply& r) { r.selector = 2; }, .outcome = ds_auth, .written = "HAF"},
        {.name = "server name in another case",
         .server =
             [](Reply& r) {
                 r.name = field(utf16(u"hostSim"));
                 r.seed = field(kServerSeed);
             }},
        {.name = "server name changed",
         .server = [](Reply& r) { r.name = field(utf16(u"HOSTSIN")); },
         .outcome = "Protocol: debug server system name changed during handover",
         .written = "HAF"},
        {.name = "handover frame above the frame limit",
         .outcome = "InvalidInput: debugger frame exceeds its byte limit",
         .written = "HA",
         .user = "qdev123456",
         .frame_limit = 40},
        {.name = "cancelled while the server is silent",
         .outcome = "Connection: debugger operation cancelled",
         .written = "HAF",
         .trigger = Trigger::CancelAfterHandover},
    };
    for (const auto& c : cases) {
        const auto got = run_case(c);
        EXPECT_EQ(got.outcome, c.outcome) << c.name;
        if (!c.hub_progress.empty()) {
            EXPECT_EQ(got.hub_progress, c.hub_progress) << c.name;
        }
        EXPECT_EQ(got.written, "") << c.name;
    }
}

TEST(HubFrames, TextRuleAndHandoverPayload) {
    struct Case {
        std::string text;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {std::string(2048, 'a'), "4100 bytes"},
        {std::string(2049, 'a'), "debugger handshake field exceeds its limit"},
        {std::string(4097, 'a'), "debugger handshake string exceeds its limit"},
        {"\xC3\xA9t\xC3\xA9", "10 bytes"},
        {"\xFF", "debugger handshake string could not be encoded"},
    };
    for (const auto& c : cases) {
        base::SecureBuffer body;
        auto pushed = hub::push_handshake_string(body, c.text);
        EXPECT_EQ(pushed ? std::to_string(body.size()) + " bytes" : pushed.error().display(), c.outcome) << c.text;
    }
    // A body that would pass 65,536 bytes.
    base::SecureBuffer body(65536 - 4 - 2);
    EXPECT_TRUE(hub::push_handshake_string(body, "a"));
    EXPECT_EQ(hub::push_handshake_string(body, "").error().display(), "debugger handshake field exceeds its limit");

    auto credentials = dbg::dap::native::debugger_credentials(test_context("h", "abcdefg"));
    auto payload = hub::build_handover_payload(*credentials);
    ASSERT_TRUE(payload);
    EXPECT_EQ(hex(payload->span()),
              "00000000"
              "00000000"
              "00000000"
              "0000000E"
              "0041004200430044004500460047"
              "00000000"
              "00000000"
              "00000000"
              "00000000"
              "00000000");
}

}  // namespace
}  // namespace hub_test
