#pragma once
// One authenticated connection to the host's file server. connect() runs the
// fixed start-up (transport, seeds, start server, attributes); send_packet and
// receive_packet carry every later exchange, one at a time. A session whose
// exchange was left incomplete refuses every later request; its owner drops it
// and connects again. Nothing here reconnects or retries.

#include "rudiv/src/ifs/protocol.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/framing/framing.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace rudiv::ifs {

using Frame = std::vector<std::uint8_t>;

template <class T>
using IoResult = std::expected<T, base::IoError>;

inline constexpr std::string_view kServiceLabel = "ZID i file-service";
inline constexpr std::string_view kLogTarget = "rudiv::ifs";

struct FileServiceSession {
    explicit FileServiceSession(zezuz::connection::HostTransport transport) : stream(std::move(transport)) {}
    // The connection and its exchange_pending mark: true from the moment a
    // request is about to be written until the last reply of its chain is read.
    zezuz::framing::FramedConnection stream;
    std::string job_name;
    std::uint32_t server_word = 0;  // largest data bytes in one write request
    std::uint16_t preferred_ccsid = 0;
    std::uint16_t datastream_level = 0;

    bool exchange_pending() const { return stream.exchange_pending; }
    void mark_incomplete() { stream.exchange_pending = true; }
};

// Opens the file-service session for the signed-on user on `port`.
boost::asio::awaitable<zezuz::Result<FileServiceSession>> connect(const zezuz::SignedOnContext& context,
                                                                  std::uint16_t port);
// Begins the exchange, encodes, writes and flushes one request. The start-server
// datastream is wiped whatever the outcome.
boost::asio::awaitable<IoResult<void>> send_packet(FileServiceSession& session, FileServerRequest request);
// Reads one reply frame; ends the exchange unless the reply is a chained
// 0x8001/0x8003/0x8005 reply with the chain bit set (or too short to tell).
boost::asio::awaitable<IoResult<Frame>> receive_packet(FileServiceSession& session);
// Shuts the connection down (callers bound it with a time limit of their own).
boost::asio::awaitable<IoResult<void>> close_connection(FileServiceSession& session);

// Whether a reply with this id and this frame ends its exchange.
bool ends_exchange(base::ByteSpan frame);

}  // namespace rudiv::ifs
