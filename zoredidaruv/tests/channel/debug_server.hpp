#pragma once
// A debug-server connection for the channel tests: the client's transport
// as the handover leaves it (a fresh session) and the server's socket, on
// which the test reads the frames the channel writes and writes events.

#include "zoredidaruv/src/debugger/hub.hpp"
#include "zoredidaruv/src/debugger/wire.hpp"
#include "zoredidaruv/tests/channel/loopback.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace channel_test {

inline constexpr double kServerVersion = 7.60001;

inline zoredidaruv::debugger::hub::DebugServerSession fresh_session(
    zezuz::connection::HostTransport client, std::uint64_t frame_limit = 1024 * 1024,
    zoredidaruv::debugger::WaitDuration deadline = zoredidaruv::debugger::seconds(15)) {
    auto [read_half, write_half] = zoredidaruv::debugger::wire::split(std::move(client));
    return zoredidaruv::debugger::hub::DebugServerSession{
        .read_half = std::move(read_half),
        .per_read_limit = frame_limit,
        .read_deadline = deadline,
        .read_gate_open = true,
        .write_half = std::move(write_half),
        .writer = {.open = true, .byte_limit = frame_limit, .write_deadline = deadline},
        .limits = {.frame_byte_limit = frame_limit, .deadline = deadline},
        .server_data_version = kServerVersion,
    };
}

struct ServerFrame {
    std::uint32_t kind = 0;
    Bytes payload;
};

// The next frame the channel wrote.
inline Awaitable<ServerFrame> next_frame(tcp::socket& server) {
    std::array<std::uint8_t, 8> header{};
    co_await asio::async_read(server, asio::buffer(header), asio::use_awaitable);
    ServerFrame frame{*base::load_u32_at(header, 0), Bytes(*base::load_u32_at(header, 4))};
    if (!frame.payload.empty()) co_await asio::async_read(server, asio::buffer(frame.payload), asio::use_awaitable);
    co_return frame;
}

// Writes `bytes`; a client that closed meanwhile (it refused what came) is no failure here.
inline Awaitable<void> send_bytes(tcp::socket& server, Bytes bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(server, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
}

inline Bytes be32(std::uint32_t v) {
    Bytes b;
    b.reserve(4);  // g++ 12 at link time warns of the append's growth path otherwise
    put_u32(b, v);
    return b;
}

}  // namespace channel_test
