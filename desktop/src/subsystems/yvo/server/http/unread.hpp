#pragma once
// What a peer still sends once the server has answered it or closed its
// side, read and dropped. A socket closed with input unread makes the kernel
// answer with a reset, and a reset takes from the peer whatever it had not
// read yet: the answer to a request not read whole, a WebSocket close frame.
// So before such a close the input is read until the peer ends its side.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

namespace quovanta::yvo::http {

using DropUnreadHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Reads and drops until the peer ends its side (eof), a read fails (its
// error; operation_aborted when cancelled) or `most` bytes are dropped (no
// error). One operation for every caller: the handler is type-erased.
void start_drop_unread(boost::asio::ip::tcp::socket& socket, std::size_t most, DropUnreadHandler handler);

template <class Token>
auto drop_unread(boost::asio::ip::tcp::socket& socket, std::size_t most, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, boost::asio::ip::tcp::socket* s, std::size_t m) {
            start_drop_unread(*s, m, DropUnreadHandler(std::move(handler)));
        },
        token, &socket, most);
}

}  // namespace quovanta::yvo::http
