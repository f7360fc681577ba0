#include "desktop/src/subsystems/protocol/line_writer.hpp"

#include "base/async/oneshot.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <atomic>
#include <cerrno>
#include <vector>

namespace quovanta::subsystems::protocol {

namespace json = mcp::json;

struct LineWriter::Item {
    std::string line;  // one line, or lines joined (try_write_line)
    base::async::SemaphorePermit place;
    std::optional<base::async::OneshotSender<base::Result<void>>> done;
    bool joinable = false;
};

namespace {

base::Result<void> write_fd(int fd, std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::make_shared<const base::IoError>(base::IoError::from_errno(errno)));
        if (n == 0) return std::unexpected(base::io_error(base::IoErrorKind::WriteZero, "failed to write whole buffer"));
        at += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes the lines whole, in order, gathered in as few calls as the
// descriptor takes them (a partial write goes on from where it stopped).
base::Result<void> write_lines_fd(int fd, std::span<const std::string_view> lines) {
    constexpr std::size_t kMostParts = 1024;  // IOV_MAX on Linux
    iovec parts[kMostParts];
    std::size_t first = 0;   // the first line not yet written whole
    std::size_t offset = 0;  // what of it has been written
    while (first < lines.size()) {
        std::size_t count = 0;
        for (std::size_t i = first; i < lines.size() && count < kMostParts; ++i, ++count) {
            const std::string_view rest = i == first ? lines[i].substr(offset) : lines[i];
            parts[count] = {const_cast<char*>(rest.data()), rest.size()};
        }
        const ssize_t n = ::writev(fd, parts, static_cast<int>(count));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::make_shared<const base::IoError>(base::IoError::from_errno(errno)));
        // Every queued line holds its line feed at least: nothing written is no progress.
        if (n == 0) return std::unexpected(base::io_error(base::IoErrorKind::WriteZero, "failed to write whole buffer"));
        std::size_t written = static_cast<std::size_t>(n);
        while (first < lines.size() && written >= lines[first].size() - offset) {
            written -= lines[first].size() - offset;
            offset = 0;
            ++first;
        }
        offset += written;
    }
    return {};
}

}  // namespace

LineWriter::LineWriter(int fd, std::size_t max_queued_lines)
    : LineWriter([fd](std::string_view text) { return write_fd(fd, text); }, max_queued_lines) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    direct_fd_ = fd;
}

LineWriter::LineWriter(WriteAll write_all, std::size_t max_queued_lines)
    : write_all_(std::move(write_all)), room_(max_queued_lines == 0 ? 1 : max_queued_lines) {
    thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LineWriter::run() {
    // What one write takes at most; a single longer line is written alone.
    constexpr std::size_t kBatchBytes = std::size_t(1) << 20;
    std::vector<Item> batch;
    std::string text;
    std::vector<std::string_view> lines;
    for (;;) {
        base::BoxedError failed;
        {
            std::unique_lock lock(mutex_);
            idle_ = true;
            // Lines queued while a caller writes in the call wait for it:
            // what it could not write goes ahead of them.
            wake_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !direct_); });
            idle_ = false;
            if (queue_.empty()) return;
            std::size_t bytes = 0;
            while (!queue_.empty() && (batch.empty() || bytes + queue_.front().line.size() <= kBatchBytes)) {
                bytes += queue_.front().line.size();
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            busy_ = true;
            failed = failed_;
        }
        base::Result<void> outcome;
        if (failed) {
            outcome = std::unexpected(failed);
        } else if (batch.size() == 1) {
            outcome = write_all_(batch.front().line);
        } else if (fd_ >= 0) {
            lines.clear();
            for (const auto& item : batch) lines.push_back(item.line);
            outcome = write_lines_fd(fd_, lines);
        } else {
            text.clear();
            for (const auto& item : batch) text += item.line;
            outcome = write_all_(text);
        }
        {
            std::lock_guard lock(mutex_);
            if (!outcome && !failed_) {
                failed_ = outcome.error();
                room_.close();
            }
        }
        for (auto& item : batch) {
            if (item.done) item.done->send(outcome);
            item.place = {};
        }
        {
            // Busy until every waiter is told and every place given back: a
            // flush that returned before would let the program end its
            // runtime under a waiter's wake-up still being posted to it.
            std::lock_guard lock(mutex_);
            keep_rooms(batch);
            busy_ = false;
        }
        batch.clear();
        drained_.notify_all();
    }
}

base::async::Awaitable<base::Result<void>> LineWriter::write_line(std::string line, bool wait_written, bool wake_writer) {
    line.push_back('\n');
    // Room that is free now is taken without a trip through the scheduler.
    // Lines queued without a wake-up may fill the queue: the writer is woken
    // before the wait for room, which it alone can make.
    std::expected<base::async::SemaphorePermit, base::async::SemaphoreClosed> place = std::unexpected(base::async::SemaphoreClosed{});
    if (auto free = room_.try_acquire()) {
        place = std::move(*free);
    } else {
        wake();
        place = co_await room_.acquire_or_closed();
    }
    std::optional<base::async::OneshotReceiver<base::Result<void>>> done;
    {
        std::unique_lock lock(mutex_);
        if (failed_ || !place) co_return std::unexpected(failed_ ? failed_ : base::io_error(base::IoErrorKind::BrokenPipe, "output closed"));
        Item item{std::move(line), std::move(*place), std::nullopt};
        if (wait_written) {
            auto [tx, rx] = base::async::oneshot<base::Result<void>>();
            item.done = std::move(tx);
            done = std::move(rx);
        }
        queue_.push_back(std::move(item));
        // A writer under way takes the line with its next write.
        if (wake_writer || wait_written) hand_over(lock);
    }
    if (!done) co_return base::Result<void>{};
    auto outcome = co_await done->recv();
    if (!outcome) co_return std::unexpected(base::io_error(base::IoErrorKind::BrokenPipe, "output closed"));
    co_return std::move(*outcome);
}

bool LineWriter::try_write_line(std::string& line, bool wake_writer) {
    {
        std::unique_lock lock(mutex_);
        if (failed_) return false;
        if (!queue_.empty() && queue_.back().joinable && queue_.back().line.size() + line.size() < kJoinedBytes) {
            std::string& joined = queue_.back().line;
            joined.append(line);
            joined.push_back('\n');
            if (wake_writer) hand_over(lock);
            return true;
        }
    }
    auto place = room_.try_acquire();
    if (!place) return false;
    std::unique_lock lock(mutex_);
    if (failed_) return false;
    // A run queued without waking the writer has filled a joined place:
    // what is queued leaves now (see the header).
    const bool filled = !wake_writer && !queue_.empty() && queue_.back().joinable;
    const bool joinable = line.size() + 1 < kJoinedBytes;
    if (joinable && !spare_rooms_.empty()) {
        // Lines that join it go into kept room; the caller keeps its own.
        std::string room = std::move(spare_rooms_.back());
        spare_rooms_.pop_back();
        room.assign(line);
        room.push_back('\n');
        queue_.push_back(Item{std::move(room), std::move(*place), std::nullopt, true});
    } else {
        line.push_back('\n');
        queue_.push_back(Item{std::move(line), std::move(*place), std::nullopt, joinable});
    }
    if (wake_writer || filled) hand_over(lock);
    return true;
}

bool LineWriter::try_write_text_frame_line(const TextFrameLineParts& parts, std::string_view text, bool wake_writer) {
    {
        std::unique_lock lock(mutex_);
        if (failed_) return false;
        // The line is at least its fixed parts and the text's quotes longer.
        const std::size_t least = parts.head.size() + text.size() + 2 + parts.tail.size();
        if (!queue_.empty() && queue_.back().joinable && queue_.back().line.size() + least < kJoinedBytes) {
            // Made where it would join; taken back when the joined line
            // would reach the bound (try_write_line's test on the made line).
            std::string& joined = queue_.back().line;
            const std::size_t at = joined.size();
            append_text_frame_line(joined, parts, text);
            if (joined.size() < kJoinedBytes) {
                joined.push_back('\n');
                if (wake_writer) hand_over(lock);
                return true;
            }
            joined.resize(at);
        }
    }
    auto place = room_.try_acquire();
    if (!place) return false;
    std::unique_lock lock(mutex_);
    if (failed_) return false;
    const bool filled = !wake_writer && !queue_.empty() && queue_.back().joinable;
    std::string room;
    if (!spare_rooms_.empty()) {
        room = std::move(spare_rooms_.back());
        spare_rooms_.pop_back();
        room.clear();
    } else {
        // Room for the lines that may join it, at once (a joined line that
        // grew as they came would move its text a few times on the way),
        // and for the escapes of a last line tried that then does not fit.
        room.reserve(kJoinedBytes + 4096);
    }
    append_text_frame_line(room, parts, text);
    const bool joinable = room.size() + 1 < kJoinedBytes;
    room.push_back('\n');
    queue_.push_back(Item{std::move(room), std::move(*place), std::nullopt, joinable});
    if (wake_writer || filled) hand_over(lock);
    return true;
}

void LineWriter::wake() {
    std::unique_lock lock(mutex_);
    hand_over(lock);
}

void LineWriter::hand_over(std::unique_lock<std::mutex>& lock) {
    // A writer under way, or a caller writing in the call, takes the queued
    // lines next; nothing to do.
    if (!idle_ || direct_ || queue_.empty()) return;
    if (direct_fd_ < 0 || failed_) {
        wake_.notify_one();
        return;
    }
    // What one such write takes at most (the queue's lines are its buffers).
    constexpr std::size_t kDirectLines = 64;
    direct_ = true;
    std::vector<Item> batch;
    const std::size_t count = std::min(queue_.size(), kDirectLines);
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    const int fd = direct_fd_;
    lock.unlock();
    iovec parts[kDirectLines];
    for (std::size_t i = 0; i < batch.size(); ++i) parts[i] = {batch[i].line.data(), batch[i].line.size()};
    ssize_t n;
    do {
        n = ::pwritev2(fd, parts, static_cast<int>(batch.size()), -1, RWF_NOWAIT);
    } while (n < 0 && errno == EINTR);
    // A descriptor that cannot be written so (a file, a terminal), or a
    // failure, leaves every later write to the thread, which reports it.
    const bool refused = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    std::size_t written = n > 0 ? static_cast<std::size_t>(n) : 0;
    // The lines written whole are done; the rest go back ahead of the queue,
    // the first without what of it was written.
    std::size_t whole = 0;
    for (; whole < batch.size() && written >= batch[whole].line.size(); ++whole) written -= batch[whole].line.size();
    lock.lock();
    direct_ = false;
    if (refused) direct_fd_ = -1;
    if (whole < batch.size()) {
        batch[whole].line.erase(0, written);
        for (std::size_t i = batch.size(); i > whole; --i) queue_.push_front(std::move(batch[i - 1]));
    }
    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(whole), batch.end());
    if (!queue_.empty()) wake_.notify_one();
    lock.unlock();
    for (auto& item : batch) {
        if (item.done) item.done->send(base::Result<void>{});
        item.place = {};
    }
    drained_.notify_all();
    lock.lock();
    keep_rooms(batch);
}

void LineWriter::keep_rooms(std::vector<Item>& written) {
    for (auto& item : written) {
        if (spare_rooms_.size() >= kSpareRooms) return;
        if (!item.joinable || item.line.capacity() < 4096 || item.line.capacity() > 2 * kJoinedBytes) continue;
        item.line.clear();
        spare_rooms_.push_back(std::move(item.line));
    }
}

void LineWriter::flush() {
    wake();
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return queue_.empty() && !busy_ && !direct_; });
}

std::string event_text(const json::Value& value) { return json::write_compact(value); }

namespace {

std::atomic<LineWriter*> replaced_output{nullptr};

}  // namespace

LineWriter& standard_output() {
    if (auto* r = replaced_output.load()) return *r;
    // Never destroyed: a writer thread blocked on a full pipe must not hold
    // up the process's exit (the program flushes before it returns).
    static LineWriter* out = new LineWriter(1);
    return *out;
}

void set_standard_output(LineWriter* writer) { replaced_output.store(writer); }

base::async::Awaitable<base::Result<void>> write_event_line(const json::Value& event) {
    co_return co_await standard_output().write_line(event_text(event), true);
}

std::string text_frame_line(std::string_view target, std::string_view id, std::string_view text) {
    std::string line;
    text_frame_line_into(line, target, id, text);
    return line;
}

void text_frame_line_into(std::string& line, std::string_view target, std::string_view id, std::string_view text) {
    line.clear();
    line.reserve(text.size() + text.size() / 8 + target.size() + id.size() + 96);
    line += R"({"event":"message","id":)";
    json::append_string(line, id);
    line += R"(,"payload":{"action":"frame","frame":{"data":)";
    json::append_string(line, text);
    line += R"(,"kind":"text"}},"target":)";
    json::append_string(line, target);
    line += '}';
}

TextFrameLineParts text_frame_line_parts(std::string_view target, std::string_view id) {
    TextFrameLineParts parts;
    parts.head = R"({"event":"message","id":)";
    json::append_string(parts.head, id);
    parts.head += R"(,"payload":{"action":"frame","frame":{"data":)";
    parts.tail = R"(,"kind":"text"}},"target":)";
    json::append_string(parts.tail, target);
    parts.tail += '}';
    return parts;
}

void text_frame_line_into(std::string& line, const TextFrameLineParts& parts, std::string_view text) {
    line.clear();
    line.reserve(parts.head.size() + text.size() + text.size() / 8 + parts.tail.size() + 2);
    append_text_frame_line(line, parts, text);
}

void append_text_frame_line(std::string& out, const TextFrameLineParts& parts, std::string_view text) {
    out += parts.head;
    json::append_string(out, text);
    out += parts.tail;
}

base::async::Awaitable<base::Result<void>> send_message(const std::string& target, const std::string& id,
                                                        json::Value payload, bool wake) {
    json::Object line;
    line.set("event", "message");
    line.set("id", id);
    line.set("payload", std::move(payload));
    line.set("target", target);
    co_return co_await standard_output().write_line(event_text(json::Value(std::move(line))), false, wake);
}

}  // namespace quovanta::subsystems::protocol
