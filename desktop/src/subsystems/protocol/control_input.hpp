#pragma once
// A subsystem program's standard input, read on a thread of its own one line
// at a time (the line feed removed, and a carriage return before it). Each
// item waits until the program has taken it (`taken()`), so the program sees
// lines in order and a flood waits in the pipe rather than in memory. A line
// longer than `max_line` is dropped whole with a warning; a line that is not
// UTF-8 is handed over as InvalidUtf8 (the program decides). The end of the
// input and a read error end the reader.

#include "base/async/channel.hpp"

#include <atomic>
#include <cstddef>
#include <semaphore>
#include <string>
#include <thread>

namespace quovanta::subsystems::protocol {

struct InputItem {
    enum class Kind { Line, InvalidUtf8, End, ReadError };
    Kind kind = Kind::Line;
    std::string text;  // the line, or the read error's text
};

class ControlInputReader {
public:
    // Reads `fd` until its end; items go to `out`.
    ControlInputReader(int fd, base::async::Sender<InputItem> out, std::size_t max_line, const char* log_target);
    // Stops the thread (it is woken if it waits for input).
    ~ControlInputReader();
    ControlInputReader(const ControlInputReader&) = delete;
    ControlInputReader& operator=(const ControlInputReader&) = delete;

    // The program has taken the last item; the next may come.
    void taken() { taken_.release(); }

private:
    void run();
    void post(InputItem item);

    int fd_;
    base::async::Sender<InputItem> out_;
    std::size_t max_line_;
    const char* log_target_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::binary_semaphore taken_{0};
    std::thread thread_;
};

}  // namespace quovanta::subsystems::protocol
