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

// App-server lines in one buffer, in order: a run read ahead costs one
// allocation, not one a line.
class LineRun {
public:
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view line(std::size_t i) const {
        const std::size_t start = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(start, ends_[i] - start);
    }
    void add(std::string_view line) {
        text_ += line;
        ends_.push_back(text_.size());
    }
    void reserve(std::size_t bytes, std::size_t lines) {
        text_.reserve(bytes);
        ends_.reserve(lines);
    }
    void clear() {
        text_.clear();
        ends_.clear();
    }

private:
    std::string text_;
    std::vector<std::size_t> ends_;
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

// The session's inbox as the control loop holds it: frames are counted
// against kMaxQueuedFrames; the queue itself has room for them, the lines
// read ahead and the session's few signals.
struct SessionInbox {
    explicit SessionInbox(EventSender sender) : events(std::move(sender)) {}
    EventSender events;
    std::shared_ptr<std::atomic<std::size_t>> queued_frames = std::make_shared<std::atomic<std::size_t>>(0);
    bool overflowed = false;  // the control loop's alone
};

inline constexpr std::size_t kInboxCapacity = kMaxQueuedFrames + kAppRunsAhead + 64;

}  // namespace quovanta::subsystems::ai::agent::session
