#pragma once
// A client's connection to a local stream socket, and one request line over
// it, as the pipe benchmarks make them for every request.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace bench {

// Connects to the socket at `path`; the descriptor, or -1.
inline int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request as a client makes it: connect, send the line, read the reply
// line, close. The reply's size, or 0 on failure.
inline std::size_t request_once(const std::string& path, const std::string& line) {
    const int fd = connect_to(path);
    if (fd < 0) return 0;
    std::size_t got = 0;
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            if (chunk[n - 1] == '\n') break;
        }
    }
    ::close(fd);
    return got;
}

}  // namespace bench
