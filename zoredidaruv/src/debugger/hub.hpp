#pragma once
// The debugger hub and the handover to the debug server.
//
// The hub exchange: connect (TLS when the context has TLS settings),
// introduce the client with a handshake (data version 7.60001, client name,
// local address, a fresh 8-byte seed), read the hub's reply (data version,
// system name, address, authentication selector, server seed and, above 7.6,
// an additional-authentication indicator), and authenticate with the SHA-1
// password substitute over both seeds. Then, on the same connection, the
// handover: a native frame of kind 500 naming the user, the debug server's
// own reply in the hub's format, the client's second handshake and, at data
// version 7.6 and below, a second authentication. Only selector 1 without
// additional authentication is implemented; anything else ends the exchange
// ("no fallback attempted").
//
// Texts are UTF-16BE with a u32 byte length; integers are big-endian;
// data versions are big-endian doubles. Every buffer that held a frame, a
// seed or a reply field is wiped before it is freed.

#include "zoredidaruv/src/debugger/dap/native/credentials.hpp"
#include "zoredidaruv/src/debugger/mod.hpp"
#include "zoredidaruv/src/debugger/wire.hpp"

#include "base/async/clock.hpp"
#include "base/secure_buffer.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zoredidaruv::debugger::hub {

// The client name the debugger announces to the hub.
inline constexpr std::string_view kClientName = "ZEZUZ";

struct DebuggerHubEndpoint {
    std::string host;
    std::string client_name{kClientName};
    std::uint16_t port = 0;
};

// An endpoint on `host` and `port`: InvalidInput "invalid debugger hub
// endpoint" when the host is empty, is not UTF-8 or holds a white-space or
// control character, or when the port is 0. Opens nothing.
Result<DebuggerHubEndpoint> new_hub_endpoint(std::string_view host, std::uint16_t port);

// ---- data versions ---------------------------------------------------------------

// 7.60001, the client's version and the highest one the debugger knows.
inline constexpr std::uint64_t kClientDataVersionBits = 0x401E'6669'057D'1783;
double client_data_version();
// Above this, the hub says whether more authentication is required.
inline constexpr double kIndicatorAbove = 7.6;
// The lowest version a hub and a debug server may have for the handover.
inline constexpr double kHandoverMinimum = 7.10001;

using Seed = std::array<std::uint8_t, 8>;

// A fresh seed from the operating system's random source.
Result<Seed> draw_seed();

// ---- the hub's reply ----------------------------------------------------------------

struct AuthenticationSelector {
    std::uint32_t raw = 0;
    // 0, 1 and 2 stand for themselves, 3 for anything larger; 1 is the
    // password substitute, the only method implemented.
    std::uint32_t kind() const { return raw < 3 ? raw : 3; }
    friend bool operator==(const AuthenticationSelector&, const AuthenticationSelector&) = default;
};

struct HubHandshakeReply {
    double server_data_version = 0;
    std::string system_name;
    AuthenticationSelector selector;
    Seed server_seed{};
    bool additional_authentication = false;
    ~HubHandshakeReply() { base::secure_wipe(server_seed.data(), server_seed.size()); }
};

// The shared budget of the reply's length-prefixed fields.
inline constexpr std::size_t kReplyFieldBudget = 65528;
inline constexpr std::size_t kMaxFieldBytes = 4096;

// Reads and checks the reply, field by field from the stream.
base::async::Awaitable<Result<HubHandshakeReply>> parse_handshake_reply(wire::HostTransport& reader);
// One length-prefixed field within `budget`, which it reduces.
base::async::Awaitable<Result<base::SecureBuffer>> check_header_field_length(wire::HostTransport& reader,
                                                                             std::size_t& budget);

// ---- the client's frames -------------------------------------------------------------

inline constexpr std::size_t kMaxBodyBytes = 65536;

// Appends one text (u32 length and UTF-16BE bytes) to a handshake body.
Result<void> push_handshake_string(base::SecureBuffer& body, std::string_view text);
// Data version 7.60001, body length, body (client name, local address, u32 8, seed).
Result<base::SecureBuffer> build_handshake(std::string_view client_name, std::string_view local_address,
                                           const Seed& client_seed);
// Body length, body (user profile, u32 1, u32 20, the 20-byte substitute).
Result<base::SecureBuffer> build_authentication(const dap::native::DebuggerCredentials& credentials,
                                                const Seed& client_seed, const Seed& server_seed);

// ---- the hub exchange ----------------------------------------------------------------

// The frame byte limit and the deadline of one exchange (the start-ups pass
// 1 MiB and 15 s).
struct ExchangeLimits {
    std::uint64_t frame_byte_limit = 1024 * 1024;
    WaitDuration deadline = seconds(15);
};

struct HubConnectRequest {
    dap::native::DebuggerCredentials credentials;
    ExchangeLimits limits;
    DebuggerHubEndpoint endpoint;
    CancellationReceiver cancel;
};

// How far a hub exchange got; it only moves forward.
enum class HubConnectStage : std::uint8_t {
    Nothing = 0,
    Connected = 1,
    HandshakeSent = 2,
    AuthenticationStarted = 3,
    Authenticated = 4,
};

struct HubConnectProgress {
    HubConnectStage stage = HubConnectStage::Nothing;
    // Recorded as soon as the reply is parsed, before it is judged.
    std::optional<double> server_data_version;
    std::optional<AuthenticationSelector> selector;
    // The authentication frame was handed to the transport.
    bool authentication_sent = false;
    // ... and its complete result was not read.
    bool authentication_outcome_unknown = false;
};

struct DebuggerHubConnection {
    wire::HostTransport transport;
    std::string system_name;
    AuthenticationSelector selector;
    double client_data_version = 0;
    double server_data_version = 0;
    std::string client_name;
};

struct HubConnectFailure {
    ZezuzError error;
    HubConnectProgress progress;
};

// The whole exchange under the request's deadline and cancellation signal.
// Every failure closes the connection and carries the progress reached.
base::async::Awaitable<std::expected<DebuggerHubConnection, HubConnectFailure>> connect_hub(HubConnectRequest request,
                                                                                            base::async::Clock& clock);

// The exchange itself; `progress` lives outside it so that it survives a
// cancellation or a time-out.
base::async::Awaitable<Result<DebuggerHubConnection>> authenticate_debugger_hub(
    const dap::native::DebuggerCredentials& credentials, const DebuggerHubEndpoint& endpoint,
    HubConnectProgress& progress);

// ---- the handover ---------------------------------------------------------------------

inline constexpr std::uint32_t kHandoverKind = 500;

struct HandoverRequest {
    DebuggerHubConnection hub;
    dap::native::DebuggerCredentials credentials;
    ExchangeLimits limits;
    CancellationReceiver cancel;
};

// The connection handed over to the debug server, split for the channel.
struct DebugServerSession {
    wire::ReadHalf read_half;
    // Each read's byte limit and deadline.
    std::uint64_t per_read_limit = 0;
    WaitDuration read_deadline;
    // Open while no read is unfinished; the channel closes it for good when one does not complete.
    bool read_gate_open = true;
    wire::WriteHalf write_half;
    wire::WriterGate writer;
    // The frame byte limit and deadline of the channel's other bounded steps.
    ExchangeLimits limits;
    double server_data_version = 0;

    // Nothing pending on either half: the state the channel starts from.
    bool is_fresh() const { return read_gate_open && writer.open; }
};

// The kind-500 payload: eight text slots (the fourth the user profile, the
// others empty) and a u32 0.
Result<base::SecureBuffer> build_handover_payload(const dap::native::DebuggerCredentials& credentials);

// Checks the hub's profile (7.10001 or later; nothing is sent otherwise) and
// runs the handover under the request's deadline and cancellation signal.
base::async::Awaitable<Result<DebugServerSession>> hand_over(HandoverRequest request, base::async::Clock& clock);

// The handover exchange itself.
base::async::Awaitable<Result<DebugServerSession>> debug_server_handover(
    wire::HostTransport transport, const dap::native::DebuggerCredentials& credentials, std::string_view system_name,
    std::string_view client_name, const ExchangeLimits& limits);

}  // namespace zoredidaruv::debugger::hub
