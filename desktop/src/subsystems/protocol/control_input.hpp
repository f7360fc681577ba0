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
// such, and each program decides what that means for it. A consumer that
// checks every line as strict JSON anyway may take the UTF-8 check on itself
// (Utf8Check::ByConsumer): every line is then handed over as a Line, and a
// line its JSON check refuses must be checked for UTF-8 before it is
// treated as anything but NotUtf8.
//
// A program whose input is a pipe (the supervisor's) may read it on the
// runtime instead (ControlInputStream): the same lines, read by the
// consumer itself when it asks for the next ones, with no thread and no
// hand-over between threads.

#include "base/async/core.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quovanta::subsystems::protocol {

inline constexpr std::size_t kMaxControlLine = 32u << 20;
// How far the reader runs ahead of the consumer (a consumer's queue takes
// at least this many inputs).
inline constexpr std::size_t kMaxUntakenLines = 64;
inline constexpr std::size_t kMaxUntakenBytes = std::size_t(1) << 20;

// Who checks that a line is UTF-8: the splitter (a line that is not comes as
// NotUtf8), or the consumer (every line comes as a Line).
enum class Utf8Check { BySplitter, ByConsumer };

struct ControlInput {
    enum class Kind { Line, NotUtf8, End, ReadError };
    Kind kind = Kind::Line;
    // Line: the line; NotUtf8: its bytes; ReadError: the system's message.
    std::string text;
};

// Cuts bytes into control lines as above: each line without its line feed
// and a trailing carriage return, a line over the cap dropped (with its
// warning) up to its line feed. A line within one piece is given where it
// stands; one across pieces is gathered.
class ControlLineSplitter {
public:
    explicit ControlLineSplitter(std::size_t max_line, Utf8Check utf8 = Utf8Check::BySplitter)
        : max_line_(max_line), check_utf8_(utf8 == Utf8Check::BySplitter) {}
    // Calls `line(kind, text)` (Line or NotUtf8; the text valid for the
    // call) for every line `data` completes, in order; stops at once, false,
    // when `line` returns false.
    template <class F>
    bool feed(std::string_view data, F&& line) {
        while (!data.empty()) {
            const auto nl = data.find('\n');
            const std::string_view piece = data.substr(0, nl);
            std::string_view text = piece;
            const bool gathered = skipping_ || !pending_.empty() || nl == std::string_view::npos || piece.size() > max_line_;
            if (gathered) {
                if (!skipping_) pending_.append(piece);
                if (pending_.size() > max_line_) {
                    if (!skipping_) warn_too_long();
                    skipping_ = true;
                    release_pending();
                }
                if (nl == std::string_view::npos) break;
                text = pending_;
            }
            data.remove_prefix(nl + 1);
            const bool skipped = skipping_;
            skipping_ = false;
            if (skipped) continue;
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            const bool go_on = line(!check_utf8_ || is_utf8(text) ? ControlInput::Kind::Line : ControlInput::Kind::NotUtf8, text);
            if (gathered) release_pending();
            if (!go_on) return false;
        }
        return true;
    }

private:
    static bool is_utf8(std::string_view text);
    void warn_too_long() const;
    // Empties the gathered line (and lets a large buffer go).
    void release_pending();

    std::string pending_;
    bool skipping_ = false;
    std::size_t max_line_;
    bool check_utf8_;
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

// The control lines of a pipe, read on the runtime by their consumer: each
// call reads what the pipe holds (waiting for it without holding a thread)
// and gives the lines that read completed, as the reader's run mode gives
// them, the end or a read error last. Nothing is read before the consumer
// asks, so the pipe itself holds a flood. The lines' buffers are kept from
// call to call.
class ControlInputStream {
public:
    // For a descriptor that is a pipe, opened again as a description of its
    // own (so that reading it without blocking leaves the flags of the one
    // the process was given alone); none for anything else, or when that
    // fails: the reader thread above reads it then.
    static std::unique_ptr<ControlInputStream> open(const base::async::Executor& executor, int fd,
                                                    std::size_t max_line = kMaxControlLine,
                                                    Utf8Check utf8 = Utf8Check::BySplitter);
    ~ControlInputStream();
    ControlInputStream(const ControlInputStream&) = delete;
    ControlInputStream& operator=(const ControlInputStream&) = delete;

    // The lines of the next read that completes any, in order (never empty;
    // after the end or a read error, the end again). Valid until the next call.
    base::async::Awaitable<std::span<const ControlInput>> next();

private:
    struct Pipe;
    ControlInputStream(std::unique_ptr<Pipe> pipe, std::size_t max_line, Utf8Check utf8);
    void add(ControlInput::Kind kind, std::string_view text);

    std::unique_ptr<Pipe> pipe_;
    ControlLineSplitter splitter_;
    std::vector<ControlInput> lines_;
    std::size_t count_ = 0;
    bool ended_ = false;
};

}  // namespace quovanta::subsystems::protocol
