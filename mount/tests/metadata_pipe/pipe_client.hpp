#pragma once
// A blocking client of a metadata pipe socket: sends bytes, optionally ends
// its sending side, and reads what the server writes until it closes. Real
// time bounds only guard against a hang.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace metadata_pipe_test {

class PipeClient {
public:
    explicit PipeClient(const std::string& socket_path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_path.data(), std::min(socket_path.size(), sizeof address.sun_path - 1));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~PipeClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void end_sending() { ::shutdown(fd_, SHUT_WR); }

    // Everything until the server closes; nullopt when nothing ends it within
    // the guard.
    std::optional<std::string> read_to_end(int guard_ms = 30000) {
        std::string got;
        char buffer[4096];
        for (;;) {
            pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, guard_ms) <= 0) return std::nullopt;
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0) return got;  // reset by the server: what came is all
            if (n == 0) return got;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Whether bytes (or the end) are waiting now.
    bool readable_now() {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
};

// One request, the sending side ended, the whole answer.
inline std::optional<std::string> exchange(const std::string& socket_path, std::string_view bytes) {
    PipeClient client(socket_path);
    if (!client.connected()) return std::nullopt;
    if (!bytes.empty() && !client.send(bytes)) return std::nullopt;
    client.end_sending();
    return client.read_to_end();
}

}  // namespace metadata_pipe_test
