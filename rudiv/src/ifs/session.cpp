#include "rudiv/src/ifs/session.hpp"

#include "rudiv/src/framing/framing.hpp"

#include "ZEZUZ/src/connection/transport.hpp"
#include "ZEZUZ/src/signon/signon.hpp"
#include "base/log/log.hpp"
#include "base/secure_buffer.hpp"

#include <fmt/format.h>

namespace rudiv::ifs {

using boost::asio::awaitable;

bool ends_exchange(base::ByteSpan frame) {
    const auto id = base::load_u16_at(frame, 18);
    if (!id) return false;
    if (*id != protocol::kReplyReturnCode && *id != protocol::kReplyRead && *id != protocol::kReplyAttributes)
        return true;
    if (frame.size() < 22) return false;
    return (frame[21] & 0x01) == 0;
}

awaitable<IoResult<void>> send_packet(FileServiceSession& session, FileServerRequest request) {
    if (auto ok = zezuz::framing::begin_exchange(session.stream); !ok) co_return std::unexpected(ok.error());
    const bool sensitive = is_sensitive(request);
    auto bytes = protocol::encode_request(request);
    QV_DEBUG(kLogTarget, "sending file-service packet", {"packet", operation_name(request)}, {"length", bytes.size()},
             {"sensitive", sensitive});
    // Wipes the start-server datastream on every path, a dropped task included.
    struct Wipe {
        std::vector<std::uint8_t>& b;
        bool on;
        ~Wipe() {
            if (on) base::secure_wipe(b.data(), b.capacity());
        }
    } wipe{bytes, sensitive};
    co_return co_await framing::write_frame(session.stream.transport, bytes);
}

awaitable<IoResult<Frame>> receive_packet(FileServiceSession& session) {
    auto frame = co_await framing::read_frame(session.stream.transport, kServiceLabel);
    if (!frame) co_return std::unexpected(frame.error());
    if (ends_exchange(*frame)) session.stream.exchange_pending = false;
    QV_DEBUG(kLogTarget, "received file-service packet", {"length", frame->size()});
    co_return std::move(*frame);
}

awaitable<IoResult<void>> close_connection(FileServiceSession& session) {
    co_return co_await session.stream.transport.shutdown();
}

namespace {

template <class T>
awaitable<zezuz::Result<T>> exchange(FileServiceSession& session, FileServerRequest request,
                                     TextResult<T> (*parse)(base::ByteSpan)) {
    if (auto sent = co_await send_packet(session, std::move(request)); !sent)
        co_return std::unexpected(zezuz::error::from_io_error(sent.error()));
    auto frame = co_await receive_packet(session);
    if (!frame) co_return std::unexpected(zezuz::error::from_io_error(frame.error()));
    auto parsed = parse(*frame);
    if (!parsed) co_return std::unexpected(zezuz::error::from_string(parsed.error()));
    co_return std::move(*parsed);
}

}  // namespace

awaitable<zezuz::Result<FileServiceSession>> connect(const zezuz::SignedOnContext& context, std::uint16_t port) {
    const std::string address = *context.host + ":" + std::to_string(port);
    QV_INFO(kLogTarget, "connecting to file service", {"address", address});
    auto transport = co_await zezuz::connection::transport::connect(*context.host, address, context.tls);
    if (!transport) co_return std::unexpected(zezuz::error::from_io_error(transport.error()));
    FileServiceSession session(std::move(*transport));

    const std::uint64_t client_seed = zezuz::signon::client_seed_now();
    FileServerRequest request_8 = protocol::ExchangeSeeds{client_seed};
    auto seeds = co_await exchange(session, std::move(request_8), &protocol::parse_seed_exchange_reply);
    if (!seeds) co_return std::unexpected(seeds.error());
    const std::uint8_t signon_level = context.signon->password_level;
    if (seeds->password_level != 0 && seeds->password_level != signon_level)
        co_return std::unexpected(zezuz::error::from_string(fmt::format(
            "file-service password level {} does not match sign-on level {}", seeds->password_level, signon_level)));

    auto substitute =
        zezuz::signon::context_password_substitute(context, zezuz::signon::seed_bytes(client_seed), seeds->server_seed);
    if (!substitute) co_return std::unexpected(zezuz::error::from_string(substitute.error()));
    auto user_id = zezuz::signon::parse_user_profile(context.signon->user_profile);
    if (!user_id) co_return std::unexpected(zezuz::error::from_string(user_id.error()));
    protocol::StartServer start(std::vector<std::uint8_t>(substitute->begin(), substitute->end()), *user_id);
    substitute->clear();
    FileServerRequest start_request = std::move(start);
    auto job = co_await exchange(session, std::move(start_request), &protocol::parse_start_server_reply);
    if (!job) co_return std::unexpected(job.error());
    session.job_name = std::move(*job);

    FileServerRequest request_9 = protocol::ExchangeAttributes{};
    auto attributes = co_await exchange(session, std::move(request_9), &protocol::parse_exchange_attributes_reply);
    if (!attributes) co_return std::unexpected(attributes.error());
    session.preferred_ccsid = attributes->preferred_ccsid;
    session.datastream_level = attributes->datastream_level;
    session.server_word = attributes->server_word;
    session.stream.exchange_pending = false;
    co_return std::move(session);
}

}  // namespace rudiv::ifs
