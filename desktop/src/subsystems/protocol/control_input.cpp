#include "desktop/src/subsystems/protocol/control_input.hpp"

#include "base/json/writer.hpp"
#include "base/log/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quovanta::subsystems::protocol {

ControlInputReader::ControlInputReader(int fd, base::async::Sender<InputItem> out, std::size_t max_line, const char* log_target)
    : fd_(fd), out_(std::move(out)), max_line_(max_line), log_target_(log_target) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

ControlInputReader::~ControlInputReader() {
    stopping_ = true;
    if (wake_[1] >= 0) {
        char c = 0;
        ssize_t ignored = ::write(wake_[1], &c, 1);
        (void)ignored;
    }
    taken_.release();
    thread_.join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

void ControlInputReader::post(InputItem item) {
    if (stopping_) return;
    if (!out_.try_send(std::move(item))) return;
    taken_.acquire();
}

void ControlInputReader::run() {
    std::string buffer;
    bool skipping = false;
    std::string chunk(65536, '\0');
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int r = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
        if (stopping_) return;
        if (r < 0) {
            if (errno == EINTR) continue;
            post({InputItem::Kind::ReadError, std::strerror(errno)});
            return;
        }
        const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            post({InputItem::Kind::ReadError, std::strerror(errno)});
            return;
        }
        if (n == 0) {
            // A last line without a line feed still counts.
            if (!skipping && !buffer.empty()) {
                const bool valid = base::json::is_valid_utf8(buffer);
                post({valid ? InputItem::Kind::Line : InputItem::Kind::InvalidUtf8, std::move(buffer)});
            }
            post({InputItem::Kind::End, {}});
            return;
        }
        std::string_view data(chunk.data(), static_cast<std::size_t>(n));
        while (!data.empty()) {
            const auto nl = data.find('\n');
            const std::string_view piece = data.substr(0, nl);
            if (!skipping) buffer.append(piece);
            if (!skipping && buffer.size() > max_line_) {
                QV_WARN(log_target_, "control line longer than the limit dropped", {"limit", max_line_});
                skipping = true;
                buffer.clear();
                buffer.shrink_to_fit();
            }
            if (nl == std::string_view::npos) break;
            data.remove_prefix(nl + 1);
            if (!skipping) {
                if (!buffer.empty() && buffer.back() == '\r') buffer.pop_back();
                const bool valid = base::json::is_valid_utf8(buffer);
                post({valid ? InputItem::Kind::Line : InputItem::Kind::InvalidUtf8, std::move(buffer)});
                if (stopping_) return;
            }
            buffer.clear();
            skipping = false;
        }
    }
}

}  // namespace quovanta::subsystems::protocol
