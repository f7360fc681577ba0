#pragma once
// A blocking client of the mount's one-request pipe sockets (metadata and
// command pipes): sends bytes, optionally ends its sending side, and reads
// what the server writes until it closes. Real time bounds only guard against
// a hang. Beside it, what the tests of those pipes share.

#include "base/testing/python.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
    // Up to and including the first line feed (the server may keep the
    // connection open after it); nullopt when none comes within the guard.
    std::optional<std::string> read_line(int guard_ms = 30000) {
        std::string got;
        char byte = 0;
        while (got.empty() || got.back() != '\n') {
            pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, guard_ms) <= 0) return std::nullopt;
            if (::recv(fd_, &byte, 1, 0) != 1) return std::nullopt;
            got.push_back(byte);
        }
        return got;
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
    // A server that refuses a request before all of it has come closes while
    // it is being sent: what it answered is still read.
    if (!bytes.empty()) (void)client.send(bytes);
    client.end_sending();
    return client.read_to_end();
}

// Waits (in real time, bounded) until the condition holds.
inline bool eventually(const std::function<bool()>& condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Each line as Python's json module writes it (no spaces, UTF-8 kept; keys
// sorted, or with `sort_keys` false in the order the line has them), one per
// line; nothing when python3 is missing.
inline std::optional<std::string> python_canonical(const std::string& directory,
                                                   const std::vector<std::string>& lines, bool sort_keys = true) {
    if (std::system((base::testing::python3() + " -c pass >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
    const std::string replies = directory + "/replies.jsonl";
    {
        std::ofstream out(replies, std::ios::binary);
        for (const auto& l : lines) out << l << '\n';
    }
    const std::string script_path = directory + "/canon.py";
    std::ofstream(script_path) << "import json,sys\n"
                                  "for l in open(sys.argv[1],encoding='utf-8'):\n"
                                  "    sys.stdout.buffer.write((json.dumps(json.loads(l),sort_keys=" +
                                      std::string(sort_keys ? "True" : "False") + ","
                                  "separators=(',',':'),ensure_ascii=False)+'\\n').encode('utf-8'))\n";
    FILE* python = ::popen((base::testing::python3() + " " + script_path + " " + replies).c_str(), "r");
    if (!python) return std::nullopt;
    std::string canonical;
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, python)) canonical.append(buffer, n);
    if (::pclose(python) != 0) return std::nullopt;
    return canonical;
}

}  // namespace metadata_pipe_test
