#pragma once
// One authenticated connection to the host's file server, on the shared
// host-service layer. connect() runs the fixed start-up (transport, seeds,
// start server, attributes); send_packet and receive_packet carry every later
// exchange, one at a time. A session whose exchange was left incomplete
// refuses every later request; its owner drops it and connects again. Nothing
// here reconnects or retries.

#include "rudiv/src/ifs/protocol.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/host_service/session.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace rudiv::ifs {

using Frame = zezuz::host_service::FrameBuffer;

template <class T>
using IoResult = std::expected<T, base::IoError>;

inline constexpr std::string_view kLogTarget = "rudiv::ifs";

// Whether a reply ends its exchange: every reply but a chained 0x8001/0x8003/
// 0x8005 reply with the chain bit set (or one too short to tell).
bool ends_exchange(base::ByteSpan frame);

// The file server in the shared host-service layer.
inline constexpr zezuz::host_service::Service kService{
    .server_id = protocol::kServerId,
    .frame_name = "ZID i file-service",
    .reply_name = "file-service",
    .log_target = kLogTarget,
    .packet_noun = "file-service",
    .connect_event = "connecting to file service",
    .handshake =
        {
            .seeds_label = "ifs.exchange-seeds",
            .start_label = "ifs.start-server",
            .seeds_refused = "file-service seed exchange failed",
            .start_refused = "file-service authentication failed",
            .missing_job_name = "file-service start reply did not include a job name",
            .level_owner = "file-service",
        },
    .ends_exchange = &ends_exchange,
};

struct FileServiceSession {
    explicit FileServiceSession(zezuz::host_service::HostConnection c) : connection(std::move(c)) {}
    // The connection and its pending mark: set from the moment a request is
    // about to be written until the last reply of its chain is read.
    zezuz::host_service::HostConnection connection;
    std::string job_name;
    std::uint32_t server_word = 0;  // largest data bytes in one write request
    std::uint16_t preferred_ccsid = 0;
    std::uint16_t datastream_level = 0;
    // Storage the large replies of this session (file reads) are read into,
    // reused from reply to reply.
    Frame reply_buffer;

    bool exchange_pending() const { return connection.exchange_pending(); }
    void mark_incomplete() { connection.mark_incomplete(); }
};

// Opens the file-service session for the signed-on user on `port`.
boost::asio::awaitable<zezuz::Result<FileServiceSession>> connect(const zezuz::SignedOnContext& context,
                                                                  std::uint16_t port);
// Begins the exchange, encodes, writes and flushes one request.
boost::asio::awaitable<IoResult<void>> send_packet(FileServiceSession& session, FileServerRequest request);
// Reads one reply frame; ends the exchange when ends_exchange says so.
boost::asio::awaitable<IoResult<Frame>> receive_packet(FileServiceSession& session);
// The same into a frame buffer the caller reuses from reply to reply (large reads).
boost::asio::awaitable<IoResult<void>> receive_packet_into(FileServiceSession& session, Frame& frame);
// Shuts the connection down (callers bound it with a time limit of their own).
boost::asio::awaitable<IoResult<void>> close_connection(FileServiceSession& session);

}  // namespace rudiv::ifs
