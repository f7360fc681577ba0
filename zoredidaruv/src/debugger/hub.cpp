#include "zoredidaruv/src/debugger/hub.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "ZEZUZ/src/signon/signon.hpp"
#include "rudiv/src/qsys/commands.hpp"

#include "base/bytes.hpp"
#include "base/json/writer.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <bit>
#include <cmath>

namespace zoredidaruv::debugger::hub {

namespace transport = zezuz::connection::transport;
using base::async::Awaitable;

namespace {

constexpr std::uint16_t kUtf16 = 1200;
constexpr std::size_t kHandshakeBodyBeforeSeed = 65525;
constexpr std::size_t kAuthenticationBodyBeforeSelector = 65509;
constexpr std::uint32_t kSubstituteBytes = 20;

// A host text the hub connection can use: UTF-8 without white space (the
// Unicode White_Space property) or control characters (C0, DEL and C1).
bool is_usable_host(std::string_view host) {
    if (host.empty() || host.size() > std::size_t{INT32_MAX}) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(host.data());
    const auto length = static_cast<std::int32_t>(host.size());
    for (std::int32_t at = 0; at < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (c < 0) return false;
        if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || u_isUWhiteSpace(c)) return false;
    }
    return true;
}

ZezuzError io_failure(base::IoError error) { return zezuz::error::from_io_error(std::move(error)); }

ZezuzError rejected(std::string_view who, std::uint32_t result) {
    return zezuz::error::with_category(
        zezuz::ErrorCategory::Authentication,
        base::box<base::IoError>(base::IoErrorKind::Other,
                                 fmt::format("{} rejected authentication (result 0x{:08X})", who, result)));
}

Awaitable<Result<void>> read_fully(wire::HostTransport& reader, std::span<std::uint8_t> into) {
    if (auto read = co_await transport::read_exact(reader, into); !read)
        co_return std::unexpected(io_failure(std::move(read).error()));
    co_return Result<void>{};
}

Awaitable<Result<std::uint32_t>> read_u32(wire::HostTransport& reader) {
    std::array<std::uint8_t, 4> bytes{};
    if (auto read = co_await read_fully(reader, bytes); !read) co_return std::unexpected(std::move(read).error());
    co_return *base::load_u32_at(bytes, 0);
}

Awaitable<Result<void>> send(wire::HostTransport& transport, const base::SecureBuffer& frame) {
    const std::array<base::ByteSpan, 1> pieces{frame.bytes()};
    co_return co_await wire::write_frame_bytes(transport, pieces);
}

Result<std::string> decode_text(const base::SecureBuffer& field, std::string_view error) {
    auto text = zezuz::ccsid::decode(field.bytes(), kUtf16);
    if (!text) return std::unexpected(protocol_error(error));
    return std::move(*text);
}

// Draws a fresh seed into `seed` and sends the handshake with it.
Awaitable<Result<void>> send_handshake(wire::HostTransport& transport, std::string_view client_name, Seed& seed) {
    auto drawn = draw_seed();
    if (!drawn) co_return std::unexpected(std::move(drawn).error());
    seed = *drawn;
    base::secure_wipe(drawn->data(), drawn->size());
    auto local = wire::local_address_text(transport);
    if (!local) co_return std::unexpected(std::move(local).error());
    auto handshake = build_handshake(client_name, *local, seed);
    if (!handshake) co_return std::unexpected(std::move(handshake).error());
    co_return co_await send(transport, *handshake);
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Wipes a seed when it goes out of scope.
struct WipedSeed {
    Seed value{};
    ~WipedSeed() { base::secure_wipe(value.data(), value.size()); }
};

}  // namespace

Result<DebuggerHubEndpoint> new_hub_endpoint(std::string_view host, std::uint16_t port) {
    if (!is_usable_host(host) || port == 0)
        return std::unexpected(invalid_input_error("invalid debugger hub endpoint"));
    return DebuggerHubEndpoint{.host = std::string(host), .client_name = std::string(kClientName), .port = port};
}

double client_data_version() { return std::bit_cast<double>(kClientDataVersionBits); }

Result<Seed> draw_seed() {
    Seed seed{};
    if (auto drawn = rudiv::qsys::random_token(seed); !drawn)
        return std::unexpected(zezuz::error::from_io_error(base::IoError(base::IoErrorKind::Other, drawn.error())));
    return seed;
}

// ---- reply -------------------------------------------------------------------------

Awaitable<Result<base::SecureBuffer>> check_header_field_length(wire::HostTransport& reader, std::size_t& budget) {
    auto length = co_await read_u32(reader);
    if (!length) co_return std::unexpected(std::move(length).error());
    const std::uint32_t n = *length;
    if ((n & 0x8000'0000u) != 0 || n > kMaxFieldBytes || budget < std::size_t{n} + 4)
        co_return std::unexpected(protocol_error("invalid debugger header field length"));
    budget -= std::size_t{n} + 4;
    base::SecureBuffer field(n);
    if (auto read = co_await read_fully(reader, field.mutable_span()); !read)
        co_return std::unexpected(std::move(read).error());
    co_return field;
}

Awaitable<Result<HubHandshakeReply>> parse_handshake_reply(wire::HostTransport& reader) {
    std::array<std::uint8_t, 8> version_bytes{};
    if (auto read = co_await read_fully(reader, version_bytes); !read)
        co_return std::unexpected(std::move(read).error());
    const double version = std::bit_cast<double>(*base::load_u64_at(version_bytes, 0));
    if (!std::isfinite(version) || !(version > 0))
        co_return std::unexpected(protocol_error("invalid debugger data version"));
    if (version > client_data_version())
        co_return std::unexpected(unsupported_error("debugger data version exceeds the inspected reference profile"));

    HubHandshakeReply reply;
    reply.server_data_version = version;
    std::size_t budget = kReplyFieldBudget;
    auto name_field = co_await check_header_field_length(reader, budget);
    if (!name_field) co_return std::unexpected(std::move(name_field).error());
    auto name = decode_text(*name_field, "invalid debugger system-name encoding");
    if (!name) co_return std::unexpected(std::move(name).error());
    reply.system_name = std::move(*name);

    auto address_field = co_await check_header_field_length(reader, budget);
    if (!address_field) co_return std::unexpected(std::move(address_field).error());
    if (auto address = decode_text(*address_field, "invalid debugger address encoding"); !address)
        co_return std::unexpected(std::move(address).error());

    auto selector = co_await read_u32(reader);
    if (!selector) co_return std::unexpected(std::move(selector).error());
    reply.selector = AuthenticationSelector{*selector};

    auto seed = co_await check_header_field_length(reader, budget);
    if (!seed) co_return std::unexpected(std::move(seed).error());
    if (seed->size() != reply.server_seed.size())
        co_return std::unexpected(protocol_error("debugger server seed must contain eight bytes"));
    std::copy(seed->begin(), seed->end(), reply.server_seed.begin());

    if (version > kIndicatorAbove) {
        auto indicator = co_await read_u32(reader);
        if (!indicator) co_return std::unexpected(std::move(indicator).error());
        if (*indicator > 1)
            co_return std::unexpected(protocol_error("invalid debugger additional-authentication indicator"));
        reply.additional_authentication = *indicator == 1;
    }
    co_return reply;
}

// ---- frames ------------------------------------------------------------------------

Result<void> push_handshake_string(base::SecureBuffer& body, std::string_view text) {
    if (text.size() > kMaxFieldBytes)
        return std::unexpected(invalid_input_error("debugger handshake string exceeds its limit"));
    // Bytes that are not UTF-8 have no UTF-16 form (the converter would substitute them).
    auto encoded = base::json::is_valid_utf8(text)
                       ? zezuz::ccsid::encode(text, kUtf16)
                       : std::expected<zezuz::ccsid::Bytes, std::string>(std::unexpected(""));
    if (!encoded) return std::unexpected(invalid_input_error("debugger handshake string could not be encoded"));
    base::SecureBuffer bytes{std::span<const std::uint8_t>(*encoded)};
    base::secure_wipe(encoded->data(), encoded->size());
    if (bytes.size() > kMaxFieldBytes || body.size() + 4 + bytes.size() > kMaxBodyBytes)
        return std::unexpected(invalid_input_error("debugger handshake field exceeds its limit"));
    base::append_u32(body, static_cast<std::uint32_t>(bytes.size()));
    body.append(bytes.span());
    return {};
}

Result<base::SecureBuffer> build_handshake(std::string_view client_name, std::string_view local_address,
                                           const Seed& client_seed) {
    base::SecureBuffer body;
    if (auto pushed = push_handshake_string(body, client_name); !pushed) return std::unexpected(pushed.error());
    if (auto pushed = push_handshake_string(body, local_address); !pushed) return std::unexpected(pushed.error());
    if (body.size() >= kHandshakeBodyBeforeSeed)
        return std::unexpected(invalid_input_error("debugger handshake field exceeds its limit"));
    base::append_u32(body, static_cast<std::uint32_t>(client_seed.size()));
    body.append(client_seed);
    base::SecureBuffer frame;
    frame.reserve(12 + body.size());
    base::append_u64(frame, kClientDataVersionBits);
    base::append_u32(frame, static_cast<std::uint32_t>(body.size()));
    frame.append(body.span());
    return frame;
}

Result<base::SecureBuffer> build_authentication(const dap::native::DebuggerCredentials& credentials,
                                                const Seed& client_seed, const Seed& server_seed) {
    constexpr std::u32string_view kTrimmed(U"\u0000 \u3000", 3);
    auto substitute =
        zezuz::signon::password_substitute_for_seeds(credentials.connection, client_seed, server_seed, kTrimmed);
    if (!substitute || substitute->size() != kSubstituteBytes)
        return std::unexpected(invalid_input_error("debugger password substitute could not be constructed"));
    base::SecureBuffer body;
    if (auto pushed = push_handshake_string(body, credentials.user_profile); !pushed)
        return std::unexpected(pushed.error());
    if (body.size() >= kAuthenticationBodyBeforeSelector)
        return std::unexpected(invalid_input_error("debugger handshake field exceeds its limit"));
    base::append_u32(body, 1);
    base::append_u32(body, kSubstituteBytes);
    body.append(substitute->span());
    base::SecureBuffer frame;
    frame.reserve(4 + body.size());
    base::append_u32(frame, static_cast<std::uint32_t>(body.size()));
    frame.append(body.span());
    return frame;
}

// ---- hub exchange ------------------------------------------------------------------

Awaitable<Result<DebuggerHubConnection>> authenticate_debugger_hub(const dap::native::DebuggerCredentials& credentials,
                                                                   const DebuggerHubEndpoint& endpoint,
                                                                   HubConnectProgress& progress) {
    auto connected = co_await wire::connect_transport(credentials.connection, endpoint.host, endpoint.port);
    if (!connected) co_return std::unexpected(std::move(connected).error());
    wire::HostTransport transport = std::move(*connected);
    progress.stage = HubConnectStage::Connected;

    WipedSeed client_seed;
    if (auto sent = co_await send_handshake(transport, endpoint.client_name, client_seed.value); !sent)
        co_return std::unexpected(std::move(sent).error());
    progress.stage = HubConnectStage::HandshakeSent;

    auto reply = co_await parse_handshake_reply(transport);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    progress.server_data_version = reply->server_data_version;
    progress.selector = reply->selector;
    if (reply->selector.kind() != 1)
        co_return std::unexpected(
            unsupported_error("debugger authentication selector is not implemented/verified; no fallback attempted"));
    if (reply->additional_authentication)
        co_return std::unexpected(unsupported_error("debugger hub requires unsupported additional authentication"));

    auto authentication = build_authentication(credentials, client_seed.value, reply->server_seed);
    if (!authentication) co_return std::unexpected(std::move(authentication).error());
    progress.stage = HubConnectStage::AuthenticationStarted;
    progress.authentication_sent = true;
    progress.authentication_outcome_unknown = true;
    if (auto sent = co_await send(transport, *authentication); !sent)
        co_return std::unexpected(std::move(sent).error());
    auto result = co_await read_u32(transport);
    if (!result) co_return std::unexpected(std::move(result).error());
    progress.authentication_outcome_unknown = false;
    if (*result != 0) co_return std::unexpected(rejected("debugger hub", *result));
    progress.stage = HubConnectStage::Authenticated;
    co_return DebuggerHubConnection{.transport = std::move(transport),
                                    .system_name = std::move(reply->system_name),
                                    .selector = reply->selector,
                                    .client_data_version = client_data_version(),
                                    .server_data_version = reply->server_data_version,
                                    .client_name = endpoint.client_name};
}

Awaitable<std::expected<DebuggerHubConnection, HubConnectFailure>> connect_hub(HubConnectRequest request,
                                                                               base::async::Clock& clock) {
    HubConnectProgress progress;
    auto connected =
        co_await bounded_operation(clock, request.cancel, request.limits.deadline,
                                   authenticate_debugger_hub(request.credentials, request.endpoint, progress));
    if (!connected) co_return std::unexpected(HubConnectFailure{std::move(connected).error(), progress});
    co_return std::move(*connected);
}

// ---- handover ----------------------------------------------------------------------

Result<base::SecureBuffer> build_handover_payload(const dap::native::DebuggerCredentials& credentials) {
    base::SecureBuffer payload;
    for (int slot = 1; slot <= 8; ++slot) {
        if (slot == 4) {
            if (auto pushed = push_handshake_string(payload, credentials.user_profile); !pushed)
                return std::unexpected(pushed.error());
        } else {
            base::append_u32(payload, 0);
        }
    }
    base::append_u32(payload, 0);
    return payload;
}

Awaitable<Result<DebugServerSession>> debug_server_handover(wire::HostTransport transport,
                                                            const dap::native::DebuggerCredentials& credentials,
                                                            std::string_view system_name, std::string_view client_name,
                                                            const ExchangeLimits& limits) {
    auto payload = build_handover_payload(credentials);
    if (!payload) co_return std::unexpected(std::move(payload).error());
    if (payload->size() > limits.frame_byte_limit)
        co_return std::unexpected(invalid_input_error("debugger frame exceeds its byte limit"));
    base::SecureBuffer frame;
    frame.reserve(wire::kHeaderBytes + payload->size());
    base::append_u32(frame, kHandoverKind);
    base::append_u32(frame, static_cast<std::uint32_t>(payload->size()));
    frame.append(payload->span());
    payload->clear();
    if (auto sent = co_await send(transport, frame); !sent) co_return std::unexpected(std::move(sent).error());
    frame.clear();

    auto reply = co_await parse_handshake_reply(transport);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    if (reply->server_data_version < kHandoverMinimum)
        co_return std::unexpected(unsupported_error("unverified debug-server data version during handover"));
    if (reply->selector.raw != 1 || reply->additional_authentication)
        co_return std::unexpected(unsupported_error("unsupported debug-server authentication; no fallback attempted"));
    if (!same_ignoring_ascii_case(reply->system_name, system_name))
        co_return std::unexpected(protocol_error("debug server system name changed during handover"));

    WipedSeed client_seed;
    if (auto sent = co_await send_handshake(transport, client_name, client_seed.value); !sent)
        co_return std::unexpected(std::move(sent).error());
    if (reply->server_data_version <= kIndicatorAbove) {
        auto authentication = build_authentication(credentials, client_seed.value, reply->server_seed);
        if (!authentication) co_return std::unexpected(std::move(authentication).error());
        if (auto sent = co_await send(transport, *authentication); !sent)
            co_return std::unexpected(std::move(sent).error());
        auto result = co_await read_u32(transport);
        if (!result) co_return std::unexpected(std::move(result).error());
        if (*result != 0) co_return std::unexpected(rejected("debug server", *result));
    }

    auto [read_half, write_half] = wire::split(std::move(transport));
    co_return DebugServerSession{
        .read_half = std::move(read_half),
        .per_read_limit = limits.frame_byte_limit,
        .read_deadline = limits.deadline,
        .read_gate_open = true,
        .write_half = std::move(write_half),
        .writer =
            wire::WriterGate{.open = true, .byte_limit = limits.frame_byte_limit, .write_deadline = limits.deadline},
        .limits = limits,
        .server_data_version = reply->server_data_version,
    };
}

Awaitable<Result<DebugServerSession>> hand_over(HandoverRequest request, base::async::Clock& clock) {
    if (request.hub.server_data_version < kHandoverMinimum)
        co_return std::unexpected(unsupported_error("debug server handover requires the inspected 7.1+ profile"));
    co_return co_await bounded_operation(
        clock, request.cancel, request.limits.deadline,
        debug_server_handover(std::move(request.hub.transport), request.credentials, request.hub.system_name,
                              request.hub.client_name, request.limits));
}

}  // namespace zoredidaruv::debugger::hub
