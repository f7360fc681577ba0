#pragma once
// A line client on a Unix socket, written with plain system calls (not the
// service's framing): sends lines, reads lines, tells a closed pipe apart.
// Every wait is bounded by a generous guard so a broken service fails the
// test instead of hanging it.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace sqltest {

class LineClient {
public:
    explicit LineClient(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LineClient() { close(); }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    bool send_raw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send_line(const std::string& line) { return send_raw(line + "\n"); }

    // The next line without its line feed; nullopt when the pipe closed (or
    // the guard ran out).
    std::optional<std::string> read_line(int guard_ms = 30000) {
        for (;;) {
            if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, guard_ms) <= 0) return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Exactly `n` bytes; nullopt when the pipe closed first.
    std::optional<std::string> read_bytes(std::size_t n, int guard_ms = 30000) {
        while (buffer_.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, guard_ms) <= 0) return std::nullopt;
            char chunk[65536];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }

    // True when the service closes the pipe without sending a byte.
    bool closed_without_frame(int guard_ms = 30000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, guard_ms) <= 0) return false;
        char byte;
        return ::recv(fd_, &byte, 1, 0) <= 0 && buffer_.empty();
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace sqltest
