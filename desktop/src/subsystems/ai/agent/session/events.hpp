#pragma once
// Everything a session waits for arrives in one queue, in arrival order: the
// client's frames (from the control loop), the stop signal, the app server's
// output lines (read ahead by a task of their own, in runs: the lines one
// read completed travel as one event, which holds one of a few places until
// the session has taken its last line, so a flood waits in the pipe and a
// streamed turn costs a hand-over per read, not per line), and the
// session's own deadlines. One queue makes every wait of the
// session a plain receive, with no source starving another and no item lost
// to a race between sources.

#include "desktop/src/subsystems/protocol/relay.hpp"

#include "base/async/channel.hpp"
#include "base/async/watch.hpp"
#include "base/async/semaphore.hpp"
#include "base/error.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::subsystems::ai::agent::session {

// A client frame's count in its session's inbox, given back when the event
// has been handled (or dropped).
class FrameTicket {
public:
    FrameTicket() = default;
    explicit FrameTicket(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    FrameTicket(FrameTicket&& other) noexcept : count_(std::move(other.count_)) {}
    FrameTicket& operator=(FrameTicket&& other) noexcept {
        if (this != &other) {
            reset();
            count_ = std::move(other.count_);
        }
        return *this;
    }
    ~FrameTicket() { reset(); }
    void reset() {
        if (auto c = std::move(count_)) c->fetch_sub(1, std::memory_order_relaxed);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

// App-server lines in order, where they were read: the lines of one read
// are views into its buffer, which the runs made of them share and keep,
// so a run read ahead costs one allocation and no copy of its lines; a
// line gathered across reads (or added by itself) is kept in a text of its
// own. The runs read ahead are bounded by their places (kAppRunsAhead), so
// a session holds at most that many reads' buffers and the one it takes
// lines from (256 KiB each at most, see app_server_process).
class LineRun {
public:
    // A read's buffer, shared by the runs whose lines lie in it.
    using Block = std::shared_ptr<const char[]>;

    std::size_t size() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }
    std::string_view line(std::size_t i) const { return lines_[i]; }
    // A line lying in `block` (which the run keeps while it lives).
    void add_in(const Block& block, std::string_view line) {
        if (block_ && block_ != block) return add(line);  // a run keeps one read's buffer
        if (!block_) block_ = block;
        lines_.push_back(line);
    }
    // A line copied into the run.
    void add(std::string_view line) {
        own_.push_back(std::make_unique<std::string>(line));
        lines_.push_back(*own_.back());
    }
    void reserve(std::size_t lines) { lines_.reserve(lines); }
    void clear() {
        lines_.clear();
        own_.clear();
        block_.reset();
    }

private:
    std::vector<std::string_view> lines_;
    Block block_;
    std::vector<std::unique_ptr<std::string>> own_;
};

struct SessionEvent {
    enum class Kind {
        Frame,           // a client message (`frame`)
        FramesEnded,     // the relay dropped the connection's frame sender
        FramesOverflow,  // the client sent more than the session could queue
        Stop,            // the shutdown signal
        AppLine,         // one app-server output line (`line`), as the session takes it
        AppLines,        // a run of them as the reader queues it (`lines`, never empty)
        AppEnded,        // the app server closed its output
        AppReadFailed,   // reading its output failed (`error`)
        Deadline,        // a deadline of the session passed (`deadline`)
        LoginWoken,      // an external login's waiter was woken (`deadline`: its number)
    };
    Kind kind = Kind::Frame;
    protocol::RelayMessage frame;
    std::string line;
    LineRun lines;
    base::BoxedError error;
    std::uint64_t deadline = 0;
    // A run's place in the read-ahead (a run's last line carries it when
    // the session takes the lines one by one); given back when the event is
    // dropped.
    base::async::SemaphorePermit place;
    FrameTicket ticket;
};

using EventSender = base::async::Sender<SessionEvent>;
using EventReceiver = base::async::Receiver<SessionEvent>;

// Frames that may wait for a session before the client is told it sends too
// much; runs of app-server lines read ahead, and the lines a run holds at
// most (a run also holds at most what one read of the pipe completed).
inline constexpr std::size_t kMaxQueuedFrames = 4096;
inline constexpr std::size_t kAppRunsAhead = 4;
inline constexpr std::size_t kAppRunLines = 256;

// True once the control loop tells the session to stop or drops its frames
// (the page went, the relay's subsystem went, kestrune stops): a write to an
// app server that has stopped reading its input gives up then, rather than
// hold the session, and the app server, until it reads again.
using SessionEnd = base::async::WatchReceiver<bool>;

// The session's inbox as the control loop holds it: frames are counted
// against kMaxQueuedFrames; the queue itself has room for them, the lines
// read ahead and the session's few signals.
struct SessionInbox {
    explicit SessionInbox(EventSender sender) : events(std::move(sender)) {
        auto [tx, rx] = base::async::watch(false);
        end = std::move(tx);
        ended = std::move(rx);
    }
    EventSender events;
    std::shared_ptr<std::atomic<std::size_t>> queued_frames = std::make_shared<std::atomic<std::size_t>>(0);
    bool overflowed = false;  // the control loop's alone
    base::async::WatchSender<bool> end;
    SessionEnd ended;  // the session's side of `end`
};

inline constexpr std::size_t kInboxCapacity = kMaxQueuedFrames + kAppRunsAhead + 64;

}  // namespace quovanta::subsystems::ai::agent::session
