#include "platform/src/net/socket_owner.hpp"

#include "base/unique_fd.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform::net {

namespace {

// One request of the kernel's socket table (sock_diag) for the socket with
// this address pair, seen from that socket: its owner.
std::optional<uid_t> diag_owner(const sockaddr_storage& self, const sockaddr_storage& other) {
    if (self.ss_family != other.ss_family || (self.ss_family != AF_INET && self.ss_family != AF_INET6)) return std::nullopt;
    base::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) return std::nullopt;
    // The answer comes at once (the kernel answers from its table); a bound
    // on the wait all the same.
    const timeval wait{1, 0};
    (void)::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    auto& r = message.request;
    r.sdiag_family = static_cast<std::uint8_t>(self.ss_family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The ports and addresses as the socket's own (network byte order).
    const auto put = [&r](std::uint16_t sport, std::uint16_t dport, const void* src, const void* dst, std::size_t size) {
        r.id.idiag_sport = sport;
        r.id.idiag_dport = dport;
        std::memcpy(r.id.idiag_src, src, size);
        std::memcpy(r.id.idiag_dst, dst, size);
    };
    if (self.ss_family == AF_INET) {
        const auto& s = reinterpret_cast<const sockaddr_in&>(self);
        const auto& o = reinterpret_cast<const sockaddr_in&>(other);
        put(s.sin_port, o.sin_port, &s.sin_addr, &o.sin_addr, sizeof s.sin_addr);
    } else {
        const auto& s = reinterpret_cast<const sockaddr_in6&>(self);
        const auto& o = reinterpret_cast<const sockaddr_in6&>(other);
        put(s.sin6_port, o.sin6_port, &s.sin6_addr, &o.sin6_addr, sizeof s.sin6_addr);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;
    alignas(nlmsghdr) char answer[8192];
    ssize_t n;
    do n = ::recv(nl.get(), answer, sizeof answer, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        return static_cast<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid);
    }
    return std::nullopt;
}

// The owner of a listening socket on `port` in one of /proc/net/tcp's
// tables: "sl local rem st ... uid ...", addresses as hex "ADDR:PORT".
std::optional<uid_t> listener_in(const char* table, std::uint16_t port) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    // A machine has a bounded number of sockets; the table is read once.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state != "0A") continue;  // TCP_LISTEN
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        return static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
    }
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> tcp_peer_uid(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t local_size = sizeof local, remote_size = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) return std::nullopt;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) return std::nullopt;
    // The peer's socket: its own address is our remote one.
    return diag_owner(remote, local);
}

std::optional<uid_t> tcp_listener_uid(std::uint16_t port) {
    if (auto uid = listener_in("/proc/net/tcp", port)) return uid;
    return listener_in("/proc/net/tcp6", port);
}

std::string user_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

}  // namespace platform::net
