#pragma once
// The supervisor's control lines on a subsystem program's standard input,
// read by a thread of its own so that a blocking read never holds a runtime
// thread. Each line (without its line feed and a trailing carriage return)
// is handed over in order; the reader runs ahead of the consumer by at most
// kMaxUntakenLines lines and kMaxUntakenBytes bytes not yet taken (a longer
// line only when nothing else waits), so a flood waits in the pipe, not in
// memory, while a burst of lines costs the consumer one wake-up, not one
// hand-over and wait per line.
//
// A consumer that takes runs gets the lines one read completed (as many as
// the window has room for) in one hand-over, and says how many it has taken;
// the window counts lines and bytes exactly as for single lines.
//
// A line longer than the cap is dropped with a warning (the rest of it up to
// the next line feed is skipped); a line that is not UTF-8 is handed over as
// such, and each program decides what that means for it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quovanta::subsystems::protocol {

inline constexpr std::size_t kMaxControlLine = 32u << 20;
// How far the reader runs ahead of the consumer (a consumer's queue takes
// at least this many inputs).
inline constexpr std::size_t kMaxUntakenLines = 64;
inline constexpr std::size_t kMaxUntakenBytes = std::size_t(1) << 20;

struct ControlInput {
    enum class Kind { Line, NotUtf8, End, ReadError };
    Kind kind = Kind::Line;
    // Line: the line; NotUtf8: its bytes; ReadError: the system's message.
    std::string text;
};

class ControlInputReader {
public:
    // Hands an input to the consumer; false when it can take no more (the
    // reader then stops handing over and waits for nothing).
    using Deliver = std::function<bool(ControlInput)>;
    // Hands a run of inputs (never empty) to the consumer, in order; false
    // as above.
    using DeliverRun = std::function<bool(std::vector<ControlInput>&&)>;
    explicit ControlInputReader(Deliver deliver, int fd = 0, std::size_t max_line = kMaxControlLine);
    ControlInputReader(DeliverRun deliver, int fd, std::size_t max_line = kMaxControlLine);
    // Stops the thread (a read in progress is woken).
    ~ControlInputReader();
    ControlInputReader(const ControlInputReader&) = delete;
    ControlInputReader& operator=(const ControlInputReader&) = delete;

    // The consumer has taken the oldest input (or `count` oldest inputs) it
    // was handed.
    void taken(std::size_t count = 1);

private:
    // Adds the input to the run being gathered once the window has room for
    // it (handing over the run first when it must wait); `hand_over` hands
    // the run over at once. False once stopping.
    bool post(ControlInput input, bool hand_over);
    void hand_over_run();
    void run();
    // With the lock held: whether a reader waiting to hand over `size` bytes goes on.
    bool may_resume(std::size_t size) const;

    Deliver deliver_;
    DeliverRun deliver_run_;
    // The inputs counted in the window and not yet handed over (run mode).
    std::vector<ControlInput> gathered_;
    int fd_;
    std::size_t max_line_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    // The sizes of the inputs handed over and not yet taken, oldest first.
    std::mutex mutex_;
    std::condition_variable room_;
    std::deque<std::size_t> untaken_;
    std::size_t untaken_bytes_ = 0;
    bool waiting_ = false;
    std::size_t waiting_size_ = 0;
    std::thread thread_;
};

}  // namespace quovanta::subsystems::protocol
