#pragma once
// Who holds a TCP socket of this machine: the user id the system keeps for
// every socket. For a loopback server that must tell its local users apart
// (a per-user share of its connections) and for a listener that cannot bind
// because another user's program holds the address.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform::net {

// The owner of the socket at the other end of the connected TCP socket `fd`
// (a connection between two sockets of this machine, over loopback); none
// when the system does not say (the peer is elsewhere, or gone).
std::optional<uid_t> tcp_peer_uid(int fd);

// The owner of a socket listening on `port` (IPv4 or IPv6); none when there
// is none or the system does not say.
std::optional<uid_t> tcp_listener_uid(std::uint16_t port);

// The account name of `uid`, or its number as text.
std::string user_name(uid_t uid);

}  // namespace platform::net
