#pragma once
// The mount's end of a socket pair behind a pipe handle and its buffered
// reader, and the raw client end.

#include "mount/src/debug_pipe/framing.hpp"

#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <string_view>

namespace debug_pipe_test {

namespace framing = voduzo::debug_pipe::framing;

struct Pair {
    explicit Pair(base::async::Runtime& rt, bool small_send_buffer = false) {
        framing::PipeHandle::Socket a(rt.executor()), b(rt.executor());
        boost::asio::local::connect_pair(a, b);
        if (small_send_buffer) a.set_option(boost::asio::socket_base::send_buffer_size(4096));
        peer = b.release();
        pipe = std::make_shared<framing::PipeHandle>(std::move(a));
        reader = std::make_shared<framing::FrameReader>(pipe);
    }
    ~Pair() { close_peer(); }
    void close_peer() {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }
    void send(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    // The same from a helper thread, which stops when the mount's end is gone.
    void send_quietly(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Reads until `count` bytes came or the stream ended (blocking, bounded by
    // the test's own time-out of CTest).
    std::string receive(std::size_t count) const {
        std::string out;
        char buffer[65536];
        while (out.size() < count) {
            const ssize_t n = ::recv(peer, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Everything until the mount's end closes.
    std::string receive_all() const {
        std::string out;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    int peer = -1;
    std::shared_ptr<framing::PipeHandle> pipe;
    std::shared_ptr<framing::FrameReader> reader;
};

// Waits (yielding) until the condition holds; CTest's time-out bounds it.
inline void wait_until(const std::function<bool()>& condition) {
    while (!condition()) std::this_thread::yield();
}

// One frame's body read by the client (blocking); nothing when the stream ended.
inline std::optional<std::string> client_read_frame(int fd) {
    std::string header;
    char c = 0;
    while (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) {
        if (::recv(fd, &c, 1, 0) != 1) return std::nullopt;
        header.push_back(c);
    }
    const auto colon = header.find(':');
    const std::size_t length = std::stoul(header.substr(colon + 1));
    std::string body(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return body;
}

// The next frame a client reads, as a JSON object (empty when there is none
// or it is no object).
inline boost::json::object client_read_message(int fd) {
    auto body = client_read_frame(fd);
    if (!body) return {};
    auto value = base::json::read(*body, {.max_bytes = 8 << 20, .max_depth = 64});
    return value && value->is_object() ? value->get_object() : boost::json::object{};
}

// A request's body with its arguments' JSON text, if any.
inline std::string request(int seq, std::string_view command, std::string arguments = "") {
    std::string out = R"({"seq":)" + std::to_string(seq) + R"(,"type":"request","command":")" + std::string(command) + "\"";
    if (!arguments.empty()) out += R"(,"arguments":)" + arguments;
    return out + "}";
}

inline std::string frame(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string describe(const base::BoxedError& error) {
    auto* io = base::find_io_error(*error);
    std::string kind;
    if (io) {
        switch (io->kind()) {
            case base::IoErrorKind::InvalidData: kind = "invalid"; break;
            case base::IoErrorKind::TimedOut: kind = "timeout"; break;
            case base::IoErrorKind::UnexpectedEof: kind = "eof"; break;
            case base::IoErrorKind::Interrupted: kind = "interrupted"; break;
            case base::IoErrorKind::Other: kind = "other"; break;
            case base::IoErrorKind::WouldBlock: kind = "wouldblock"; break;
            case base::IoErrorKind::WriteZero: kind = "writezero"; break;
            default: kind = "io"; break;
        }
    }
    return kind + ":" + (io ? io->message() : error->display());
}

}  // namespace debug_pipe_test
