#pragma once
// Content-Length frames on a blocking stream socket, as a debug client
// writes and reads them, for the DAP session's benchmark.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace bench {

inline bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Takes what the socket has; with nothing there, waits until it is readable
// as an editor's event loop does (poll), rather than asleep in the receive,
// where the peer's reads of what this side sent wake it for nothing.
inline ssize_t receive(int fd, char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&readable, 1, -1) < 0 && errno != EINTR) return -1;
    }
}

// Reads one Content-Length frame into `body` (the header through a small buffer).
inline bool read_frame(int fd, std::string& pending, std::string& body) {
    for (;;) {
        if (auto end = pending.find("\r\n\r\n"); end != std::string::npos) {
            const std::size_t length = std::stoul(pending.substr(pending.find(':') + 1));
            const std::size_t total = end + 4 + length;
            while (pending.size() < total) {
                char chunk[262144];
                const ssize_t n = receive(fd, chunk, sizeof chunk);
                if (n <= 0) return false;
                pending.append(chunk, static_cast<std::size_t>(n));
            }
            body.assign(pending, end + 4, length);
            pending.erase(0, total);
            return true;
        }
        char chunk[65536];
        const ssize_t n = receive(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

inline std::string frame(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace bench
