#pragma once
// A small forward proxy on the loopback for the HTTP clients' tests.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quovanta::testing {

// A small loopback proxy: a CONNECT opens a tunnel to the named port of
// the loopback, a request in absolute form is passed on in origin form.
// It notes the first line of each request it was given.
class LoopbackProxy {
public:
    LoopbackProxy() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        // The address was bound with port 0, so the kernel picked a free one; it can be asked for
        // only after bind.
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, when the socket is listening and the members declared after the thread
        // have been constructed.
        acceptor_ = std::thread([this] { serve(); });
    }
    ~LoopbackProxy() {
        // The flag is set before the shutdown wakes the blocked accept. The acceptor is joined
        // first because serve() appends to relays_, which must not grow while it is walked.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : relays_) t.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void serve() {
        // Bounded: a test makes a handful of requests through it.
        for (int i = 0; i < 16 && !stopping_; ++i) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            relays_.emplace_back([this, client] { relay(client); });
        }
    }
    // Returns a connected descriptor that the caller closes, or -1.
    static int connect_to(unsigned short port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void relay(int client) {
        std::string head;
        char buffer[16384];
        // The head may arrive in pieces, so the whole text is searched after each read.
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(client);
                return;
            }
            head.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            // Recorded before connecting, so a request answered with 502 is noted too.
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        }
        const auto port_at = line.find("127.0.0.1:");
        const unsigned short port = port_at == std::string::npos ? 0 : static_cast<unsigned short>(std::stoi(line.substr(port_at + 10)));
        int server = port ? connect_to(port) : -1;
        if (server < 0) {
            const std::string refusal = "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n";
            (void)!::write(client, refusal.data(), refusal.size());
            ::close(client);
            return;
        }
        if (line.starts_with("CONNECT ")) {
            const std::string opened = "HTTP/1.1 200 Connection Established\r\n\r\n";
            (void)!::write(client, opened.data(), opened.size());
        } else {
            // "GET http://127.0.0.1:P/path HTTP/1.1" goes on as "GET /path HTTP/1.1".
            const auto path = line.find('/', port_at);
            // The rest of the head starts at the line's own CRLF, so headers and body bytes
            // already read follow unchanged.
            std::string forwarded = line.substr(0, line.find(' ') + 1) + line.substr(path) + head.substr(line.size());
            (void)!::write(server, forwarded.data(), forwarded.size());
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        for (bool open = true; open && !stopping_;) {
            // The timeout of 200 ms lets an idle relay notice stopping_.
            if (::poll(fds, 2, 200) < 0) break;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0 || ::write(fds[1 - i].fd, buffer, static_cast<std::size_t>(n)) != n) open = false;
            }
        }
        ::close(server);
        ::close(client);
    }

    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> relays_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace quovanta::testing
