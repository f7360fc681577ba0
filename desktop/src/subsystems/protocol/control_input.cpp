#include "desktop/src/subsystems/protocol/control_input.hpp"

#include "base/json/writer.hpp"
#include "base/log/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace quovanta::subsystems::protocol {

namespace {
constexpr const char* kInputLog = "control_input";
}  // namespace

ControlInputReader::ControlInputReader(Deliver deliver, int fd, std::size_t max_line)
    : deliver_(std::move(deliver)), fd_(fd), max_line_(max_line) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

ControlInputReader::ControlInputReader(DeliverRun deliver, int fd, std::size_t max_line)
    : deliver_run_(std::move(deliver)), fd_(fd), max_line_(max_line) {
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
    {
        std::lock_guard lock(mutex_);
    }
    room_.notify_all();
    thread_.join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

bool ControlInputReader::may_resume(std::size_t size) const {
    // A reader held up by a full window goes on once the consumer has taken
    // half of it, not after each line: one wake-up for many lines.
    return stopping_ || untaken_.empty() ||
           (untaken_.size() <= kMaxUntakenLines / 2 && untaken_bytes_ + size <= kMaxUntakenBytes);
}

void ControlInputReader::taken(std::size_t count) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        for (; count > 0 && !untaken_.empty(); --count) {
            untaken_bytes_ -= untaken_.front();
            untaken_.pop_front();
        }
        wake = waiting_ && may_resume(waiting_size_);
    }
    if (wake) room_.notify_one();
}

bool ControlInputReader::post(ControlInput input, bool hand_over) {
    const std::size_t size = input.text.size();
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            const bool has_room = stopping_ || untaken_.empty() ||
                                  (untaken_.size() < kMaxUntakenLines && untaken_bytes_ + size <= kMaxUntakenBytes);
            if (has_room) break;
            // What was gathered goes first: the consumer can only make room
            // by taking it.
            if (!gathered_.empty()) {
                lock.unlock();
                hand_over_run();
                lock.lock();
                continue;
            }
            waiting_ = true;
            waiting_size_ = size;
            room_.wait(lock, [&] { return may_resume(size); });
            waiting_ = false;
            break;
        }
        if (stopping_) return false;
        // Counted before the hand-over: the consumer may take it at once.
        untaken_.push_back(size);
        untaken_bytes_ += size;
    }
    if (!deliver_) {
        gathered_.push_back(std::move(input));
        if (hand_over) hand_over_run();
        return !stopping_;
    }
    if (deliver_(std::move(input))) return !stopping_;
    // Not taken over, so never taken: it does not count.
    std::lock_guard lock(mutex_);
    if (!untaken_.empty()) {
        untaken_bytes_ -= untaken_.back();
        untaken_.pop_back();
    }
    return !stopping_;
}

void ControlInputReader::hand_over_run() {
    if (gathered_.empty()) return;
    std::vector<ControlInput> run;
    run.swap(gathered_);
    const std::size_t count = run.size();
    if (deliver_run_(std::move(run))) return;
    // Not taken over, so never taken: they do not count (they are the
    // newest in the window).
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count && !untaken_.empty(); ++i) {
        untaken_bytes_ -= untaken_.back();
        untaken_.pop_back();
    }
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
            post({ControlInput::Kind::ReadError, std::string(std::strerror(errno))}, true);
            return;
        }
        const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            post({ControlInput::Kind::ReadError, std::string(std::strerror(errno))}, true);
            return;
        }
        if (n == 0) {
            post({ControlInput::Kind::End, {}}, true);
            return;
        }
        std::string_view data(chunk.data(), static_cast<std::size_t>(n));
        while (!data.empty()) {
            const auto nl = data.find('\n');
            const std::string_view piece = data.substr(0, nl);
            if (!skipping) buffer.append(piece);
            if (buffer.size() > max_line_) {
                if (!skipping) QV_WARN(kInputLog, "control line longer than the limit dropped", {"limit", max_line_});
                skipping = true;
                buffer.clear();
            }
            if (nl == std::string_view::npos) break;
            data.remove_prefix(nl + 1);
            if (!skipping) {
                if (!buffer.empty() && buffer.back() == '\r') buffer.pop_back();
                const auto kind = base::json::is_valid_utf8(buffer) ? ControlInput::Kind::Line : ControlInput::Kind::NotUtf8;
                if (!post({kind, std::move(buffer)}, false)) return;
            }
            buffer.clear();
            skipping = false;
        }
        // The lines this read completed go over together.
        hand_over_run();
        if (stopping_) return;
    }
}

}  // namespace quovanta::subsystems::protocol
