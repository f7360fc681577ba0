#include "ZEZUZ/src/host_service/session.hpp"

#include "ZEZUZ/src/host_service/handshake.hpp"
#include "ZEZUZ/src/signon/signon.hpp"

#include "base/log/log.hpp"

#include <array>

namespace zezuz::host_service {

using boost::asio::awaitable;

HostConnection::HostConnection(connection::HostTransport transport, const Service& service)
    : transport_(std::move(transport)), service_(&service) {}

IoResult<void> HostConnection::begin_exchange() {
    if (exchange_pending_)
        return std::unexpected(base::IoError(base::IoErrorKind::ConnectionAborted, std::string(kIncompleteExchange)));
    exchange_pending_ = true;
    return {};
}

awaitable<IoResult<void>> HostConnection::write_pieces(std::span<const base::ByteSpan> pieces, std::string_view label,
                                                       bool sensitive) {
    if (auto ok = begin_exchange(); !ok) co_return std::unexpected(std::move(ok.error()));
    std::size_t length = 0;
    for (const auto& piece : pieces) length += piece.size();
    QV_DEBUG(service_->log_target, "sending " + std::string(service_->packet_noun) + " packet", {"packet", label},
             {"length", length}, {"sensitive", sensitive});
    for (const auto& piece : pieces)
        if (auto ok = co_await connection::transport::write_all(transport_, piece); !ok) co_return ok;
    co_return co_await transport_.flush();
}

awaitable<IoResult<void>> HostConnection::send(base::SecureBuffer request, std::string_view label, bool sensitive) {
    // The buffer is a wiping buffer: whatever happens below, including the task
    // being abandoned mid-write, its bytes are zeroed when it is released.
    const std::array<base::ByteSpan, 1> pieces{request.span()};
    auto result = co_await write_pieces(pieces, label, sensitive);
    request.clear();
    co_return result;
}

awaitable<IoResult<void>> HostConnection::send(base::ByteSpan request, std::string_view label) {
    const std::array<base::ByteSpan, 1> pieces{request};
    co_return co_await write_pieces(pieces, label, false);
}

awaitable<IoResult<void>> HostConnection::send_pieces(std::span<const base::ByteSpan> pieces, std::string_view label) {
    co_return co_await write_pieces(pieces, label, false);
}

awaitable<IoResult<void>> HostConnection::receive_into(FrameBuffer& frame) {
    if (auto ok = co_await reader_.read_frame(transport_, frame, service_->frame_name); !ok) co_return ok;
    if (!service_->ends_exchange || service_->ends_exchange(frame.span())) exchange_pending_ = false;
    QV_DEBUG(service_->log_target, "received " + std::string(service_->packet_noun) + " packet",
             {"length", frame.size()});
    co_return IoResult<void>{};
}

awaitable<IoResult<FrameBuffer>> HostConnection::receive() {
    FrameBuffer frame;
    if (auto ok = co_await receive_into(frame); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return frame;
}

awaitable<IoResult<void>> HostConnection::shutdown() { co_return co_await transport_.shutdown(); }

awaitable<Result<HostConnection>> open_connection(const std::string& host, std::uint16_t port,
                                                  const connection::TlsConfigPtr& tls, const Service& service) {
    const std::string address = host + ":" + std::to_string(port);
    QV_INFO(service.log_target, service.connect_event, {"address", address});
    auto transport = co_await connection::transport::connect(host, address, tls);
    if (!transport) co_return std::unexpected(error::from_io_error(std::move(transport.error())));
    // Replies are small requests' answers: waiting to coalesce segments only
    // delays each exchange.
    if (auto ok = transport->set_nodelay(true); !ok)
        co_return std::unexpected(error::from_io_error(std::move(ok.error())));
    co_return HostConnection(std::move(*transport), service);
}

awaitable<Result<FrameBuffer>> exchange(HostConnection& connection, base::SecureBuffer request, std::string_view label,
                                        bool sensitive) {
    if (auto sent = co_await connection.send(std::move(request), label, sensitive); !sent)
        co_return std::unexpected(error::from_io_error(std::move(sent.error())));
    auto frame = co_await connection.receive();
    if (!frame) co_return std::unexpected(error::from_io_error(std::move(frame.error())));
    co_return std::move(*frame);
}

ZezuzError reply_error(const ReplyError& error, std::uint16_t server_id, ErrorCategory refused) {
    if (!error.return_code) return error::from_string(error.text);
    return error::from_host_code(error::HostReturnCode{server_id, *error.return_code}, refused, std::nullopt,
                                 error.text);
}

awaitable<Result<std::string>> start_server(HostConnection& connection, const SignedOnContext& context) {
    const Service& service = connection.service();
    const HandshakeTexts& texts = service.handshake;
    const std::uint64_t client_seed = signon::client_seed_now();
    auto frame =
        co_await exchange(connection, exchange_seeds_request(service.server_id, client_seed), texts.seeds_label);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto seeds = parse_seeds_reply(*frame, service);
    if (!seeds) co_return std::unexpected(reply_error(seeds.error(), service.server_id, ErrorCategory::Protocol));
    const std::uint8_t signon_level = context.signon->password_level;
    if (seeds->password_level != 0 && seeds->password_level != signon_level)
        co_return std::unexpected(error::from_string(std::string(texts.level_owner) + " password level " +
                                                     std::to_string(seeds->password_level) +
                                                     " does not match sign-on level " + std::to_string(signon_level)));

    auto substitute = signon::context_password_substitute(context, signon::seed_bytes(client_seed), seeds->server_seed);
    if (!substitute) co_return std::unexpected(error::from_string(std::move(substitute.error())));
    auto user_id = signon::parse_user_profile(context.signon->user_profile);
    if (!user_id) co_return std::unexpected(error::from_string(std::move(user_id.error())));
    base::SecureBuffer start = start_server_request(service.server_id, substitute->span(), *user_id);
    substitute->clear();
    frame = co_await exchange(connection, std::move(start), texts.start_label, true);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto job_name = parse_start_server_reply(*frame, service);
    if (!job_name)
        co_return std::unexpected(reply_error(job_name.error(), service.server_id, ErrorCategory::Authentication));
    co_return std::move(*job_name);
}

awaitable<Result<StartedServer>> connect_and_start(const SignedOnContext& context, std::uint16_t port,
                                                   const Service& service) {
    auto connection = co_await open_connection(*context.host, port, context.tls, service);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto job_name = co_await start_server(*connection, context);
    if (!job_name) co_return std::unexpected(std::move(job_name.error()));
    co_return StartedServer{std::move(*connection), std::move(*job_name)};
}

}  // namespace zezuz::host_service
