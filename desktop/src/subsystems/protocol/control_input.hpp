#pragma once
// The supervisor's control lines on a subsystem program's standard input,
// read by a thread of its own so that a blocking read never holds a runtime
// thread. Each line (without its line feed and a trailing carriage return)
// is handed over and the reader waits until the consumer has taken it, so
// lines arrive in order and a flood waits in the pipe, not in memory.
//
// A line longer than the cap is dropped with a warning (the rest of it up to
// the next line feed is skipped); a line that is not UTF-8 is handed over as
// such, and each program decides what that means for it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <semaphore>
#include <string>
#include <thread>

namespace quovanta::subsystems::protocol {

inline constexpr std::size_t kMaxControlLine = 32u << 20;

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
    explicit ControlInputReader(Deliver deliver, int fd = 0, std::size_t max_line = kMaxControlLine);
    // Stops the thread (a read in progress is woken).
    ~ControlInputReader();
    ControlInputReader(const ControlInputReader&) = delete;
    ControlInputReader& operator=(const ControlInputReader&) = delete;

    // The consumer has taken the last input; the reader goes on.
    void taken();

private:
    void post(ControlInput input);
    void run();

    Deliver deliver_;
    int fd_;
    std::size_t max_line_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::binary_semaphore taken_{0};
    std::thread thread_;
};

}  // namespace quovanta::subsystems::protocol
