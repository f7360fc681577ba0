// A connection told to acknowledge at once leaves the kernel's delayed-ACK
// ("ping-pong") mode, which a request-reply conversation puts it in: the
// socket option reads back as quick acknowledgement.

#include "host-sim/src/net/connection.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace connection_ack_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

int quick_ack(int fd) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &value, &size), 0);
    return value;
}

TEST(ConnectionAck, ARequestWithoutReplyIsAcknowledgedAtOnce) {
    asio::io_context io{1};
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket peer(io);
    peer.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    const int fd = accepted.native_handle();
    hostsim::net::Connection conn(std::move(accepted));
    // The delayed-ACK mode an interactive conversation brings.
    const int off = 0;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
    ASSERT_EQ(quick_ack(fd), 0);
    conn.acknowledge_at_once();
    EXPECT_EQ(quick_ack(fd), 1);
}

}  // namespace
}  // namespace connection_ack_test
