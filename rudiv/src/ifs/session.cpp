/*
 * Starts a file-service session and passes its requests and replies through the shared host
 * connection. The attribute exchange in connect fills in the CCSID and datastream level that later
 * opens and reads depend on. ends_exchange is handed to the connection through kService and tells
 * it when a chain of replies is complete.
 */
#include "rudiv/src/ifs/session.hpp"

namespace rudiv::ifs {

using boost::asio::awaitable;

bool ends_exchange(base::ByteSpan frame) {
    const auto id = base::load_u16_at(frame, 18);
    if (!id) return false;
    if (*id != protocol::kReplyReturnCode && *id != protocol::kReplyRead && *id != protocol::kReplyAttributes)
        return true;
    // The chain field fills bytes 20 and 21. A frame without them counts as unfinished, which
    // keeps the exchange pending.
    if (frame.size() < 22) return false;
    // Byte 21 is the low half of the big-endian chain field, so 0x0001 means more replies follow.
    return (frame[21] & 0x01) == 0;
}

awaitable<IoResult<void>> send_packet(FileServiceSession& session, FileServerRequest request) {
    const auto bytes = protocol::encode_request(request);
    co_return co_await session.connection.send(base::ByteSpan(bytes), operation_name(request));
}

awaitable<IoResult<Frame>> receive_packet(FileServiceSession& session) {
    co_return co_await session.connection.receive();
}

awaitable<IoResult<void>> receive_packet_into(FileServiceSession& session, Frame& frame) {
    co_return co_await session.connection.receive_into(frame);
}

awaitable<IoResult<void>> close_connection(FileServiceSession& session) {
    co_return co_await session.connection.shutdown();
}

awaitable<zezuz::Result<FileServiceSession>> connect(const zezuz::SignedOnContext& context, std::uint16_t port) {
    auto started = co_await zezuz::host_service::connect_and_start(context, port, kService);
    if (!started) co_return std::unexpected(std::move(started.error()));
    FileServiceSession session(std::move(started->connection));
    session.job_name = std::move(started->job_name);

    // Must come before any file request, since the session's CCSID and level are still 0 here.
    const FileServerRequest request = protocol::ExchangeAttributes{};
    if (auto sent = co_await send_packet(session, request); !sent)
        co_return std::unexpected(zezuz::error::from_io_error(std::move(sent.error())));
    auto frame = co_await receive_packet(session);
    if (!frame) co_return std::unexpected(zezuz::error::from_io_error(std::move(frame.error())));
    auto attributes = protocol::parse_exchange_attributes_reply(*frame);
    if (!attributes) co_return std::unexpected(zezuz::error::from_string(std::move(attributes.error())));
    session.preferred_ccsid = attributes->preferred_ccsid;
    session.datastream_level = attributes->datastream_level;
    session.server_word = attributes->server_word;
    co_return std::move(session);
}

}  // namespace rudiv::ifs
