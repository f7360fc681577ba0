/*
 * Delivers control lines either from a reader thread or from a coroutine on the runtime; both cut
 * their bytes with the same splitter. On the thread, run() feeds the splitter, whose callback
 * post() counts the input in the window and delivers or gathers it, and taken() shrinks the window
 * from the consumer's side. The mutex guards that window, while the gathered run belongs to the
 * reader thread alone. The coroutine needs no window, because it reads only when asked.
 */
#include "desktop/src/subsystems/protocol/control_input.hpp"

#include "base/json/writer.hpp"
#include "base/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace quovanta::subsystems::protocol {

namespace {
constexpr const char* kInputLog = "control_input";
// A gathered line's buffer larger than this is let go after the line.
constexpr std::size_t kKeptBuffer = std::size_t(1) << 20;
// What one read of the input takes at most.
constexpr std::size_t kReadChunk = 65536;
}  // namespace

bool ControlLineSplitter::is_utf8(std::string_view text) { return base::json::is_valid_utf8(text); }

void ControlLineSplitter::warn_too_long() const {
    QV_WARN(kInputLog, "control line longer than the limit dropped", {"limit", max_line_});
}

void ControlLineSplitter::release_pending() {
    pending_.clear();
    // clear() keeps the capacity, so swapping with an empty string is what gives a large buffer
    // back.
    if (pending_.capacity() > kKeptBuffer) std::string().swap(pending_);
}

ControlInputReader::ControlInputReader(Deliver deliver, int fd, std::size_t max_line)
    : deliver_(std::move(deliver)), fd_(fd), max_line_(max_line) {
    // On failure both ends hold -1, which run() and the destructor test before using the pipe.
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    // Started last, because run() reads the wake pipe and the limits at once.
    thread_ = std::thread([this] { run(); });
}

ControlInputReader::ControlInputReader(DeliverRun deliver, int fd, std::size_t max_line)
    : deliver_run_(std::move(deliver)), fd_(fd), max_line_(max_line) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

ControlInputReader::~ControlInputReader() {
    // Set before either wake-up, so that the thread finds it whether it leaves poll() or the wait
    // for room.
    stopping_ = true;
    if (wake_[1] >= 0) {
        char c = 0;
        ssize_t ignored = ::write(wake_[1], &c, 1);
        (void)ignored;
    }
    {
        // Taking the lock once closes a gap: a reader that has just found no reason to resume
        // still holds it until it sleeps, so the notification below cannot fall in between.
        std::lock_guard lock(mutex_);
    }
    room_.notify_all();
    thread_.join();
    // Closed only after the join, since the thread polls this end.
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

// With 64 lines untaken the reader sleeps until 32 are left and the new input's bytes fit too. An
// empty window admits an input of whatever size, or one above the byte limit would wait forever.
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
        // Decided under the lock, with the size the sleeping reader published, so it is not woken
        // for room that is still too small.
        wake = waiting_ && may_resume(waiting_size_);
    }
    if (wake) room_.notify_one();
}

bool ControlInputReader::post(ControlInput input, bool hand_over) {
    // Read now, because the text is moved away before a refusal has to be undone.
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
                // Handing over runs the consumer's callback, which may call taken(); that locks
                // the same mutex. The window is tested again afterwards.
                lock.unlock();
                hand_over_run();
                lock.lock();
                continue;
            }
            waiting_ = true;
            waiting_size_ = size;
            room_.wait(lock, [&] { return may_resume(size); });
            waiting_ = false;
            // No new test is needed: may_resume() asks for at least as much room as the test
            // above, and only this thread adds to the window.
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
    // The swap leaves the member empty for the next run before the callback gets this one.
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
    ControlLineSplitter splitter(max_line_);
    std::string chunk(kReadChunk, '\0');
    for (;;) {
        // Waiting on both descriptors lets the destructor end a wait on a silent input; without a
        // wake pipe only the first entry is passed.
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
            // Handed over at once, together with lines still gathered, as no later read would do
            // it. Bytes after the last line feed stay in the splitter and are not delivered.
            post({ControlInput::Kind::End, {}}, true);
            return;
        }
        // The splitter's text is valid only during the callback, so it is copied into the input.
        const bool go_on = splitter.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)),
                                         [&](ControlInput::Kind kind, std::string_view text) { return post({kind, std::string(text)}, false); });
        if (!go_on) return;
        // The lines this read completed go over together.
        hand_over_run();
        if (stopping_) return;
    }
}

struct ControlInputStream::Pipe {
    explicit Pipe(boost::asio::posix::stream_descriptor d) : descriptor(std::move(d)), chunk(kReadChunk) {}
    boost::asio::posix::stream_descriptor descriptor;
    std::vector<char> chunk;
};

std::unique_ptr<ControlInputStream> ControlInputStream::open(const base::async::Executor& executor, int fd, std::size_t max_line,
                                                             Utf8Check utf8) {
    struct stat st {};
    // Only a pipe is taken; nullptr tells the caller to use the reader thread.
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return nullptr;
    // A description of its own: the runtime reads it without blocking,
    // which would otherwise switch the one the process shares.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) return nullptr;
    struct stat again {};
    // Device and inode must match, so that the reopened path is known to be the same pipe.
    if (::fstat(own, &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
        ::close(own);
        return nullptr;
    }
    boost::system::error_code ec;
    boost::asio::posix::stream_descriptor descriptor(executor);
    // The descriptor owns `own` only once this succeeds; until then the error paths must close it
    // themselves.
    descriptor.assign(own, ec);
    if (ec) {
        ::close(own);
        return nullptr;
    }
    return std::unique_ptr<ControlInputStream>(new ControlInputStream(std::make_unique<Pipe>(std::move(descriptor)), max_line, utf8));
}

ControlInputStream::ControlInputStream(std::unique_ptr<Pipe> pipe, std::size_t max_line, Utf8Check utf8)
    : pipe_(std::move(pipe)), splitter_(max_line, utf8) {}

// Defined here, where Pipe is complete, as the unique_ptr needs for deletion.
ControlInputStream::~ControlInputStream() = default;

// Slots are reused and `count_` marks the live ones: after a call with three lines, a call with
// one overwrites the first slot and leaves the other two, with their buffers, outside the span.
void ControlInputStream::add(ControlInput::Kind kind, std::string_view text) {
    if (count_ == lines_.size()) lines_.emplace_back();
    ControlInput& in = lines_[count_++];
    in.kind = kind;
    in.text.assign(text);
}

base::async::Awaitable<std::span<const ControlInput>> ControlInputStream::next() {
    // Buffers of large lines are not kept.
    for (std::size_t i = 0; i < count_; ++i)
        if (lines_[i].text.capacity() > kKeptBuffer) std::string().swap(lines_[i].text);
    count_ = 0;
    // A read may complete no line, such as half of a long one, so reading goes on until there is
    // something to return.
    while (count_ == 0) {
        if (ended_) {
            add(ControlInput::Kind::End, {});
            break;
        }
        auto& pipe = *pipe_;
        auto [ec, n] = co_await pipe.descriptor.async_read_some(boost::asio::buffer(pipe.chunk),
                                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
        // Cancellation leaves as an exception, not as a read error, and `ended_` stays false.
        if (ec == boost::asio::error::operation_aborted) base::async::throw_aborted();
        if (ec == boost::asio::error::eof || (!ec && n == 0)) {
            ended_ = true;
            add(ControlInput::Kind::End, {});
            break;
        }
        if (ec) {
            ended_ = true;
            add(ControlInput::Kind::ReadError, ec.message());
            break;
        }
        splitter_.feed(std::string_view(pipe.chunk.data(), n), [this](ControlInput::Kind kind, std::string_view text) {
            add(kind, text);
            return true;
        });
    }
    // The span is made only after the last add(), which may have moved the vector's storage.
    co_return std::span<const ControlInput>(lines_.data(), count_);
}

}  // namespace quovanta::subsystems::protocol
