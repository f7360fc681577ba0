#pragma once
// The protocol lines a subsystem program writes on its standard output, each
// one whole JSON object ended by a line feed. Every line goes through one
// writer thread and a bounded queue: a producer on the runtime waits for
// room (suspends, never blocks a thread) while the supervisor is slow to
// read, and a full pipe holds up only the writer thread, so tasks that route
// to each other through the supervisor can never deadlock the runtime.
//
// Lines are written in the order they were queued, each one whole; lines
// queued while a write is under way go out together in the next write (one
// system call and one wake-up of the writer for many lines). After the
// first failed write (the supervisor closed its end) every queued and later
// line fails with that error.
//
// On a descriptor that takes a write without blocking (a pipe or a socket),
// the caller that would wake an idle writer thread writes what is queued
// itself, at once and without waiting: a run of lines then costs one system
// call and no thread hand-over. What the descriptor does not take at once
// goes to the writer thread as before, ahead of every later line.

#include "base/async/core.hpp"
#include "base/async/semaphore.hpp"
#include "base/error.hpp"
#include "product-mcp/src/json/value.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quovanta::subsystems::protocol {

struct TextFrameLineParts;

class LineWriter {
public:
    // `write_all` writes the text it is given, one or more whole lines, or
    // fails (the default writes to the descriptor `fd`).
    using WriteAll = std::function<base::Result<void>(std::string_view)>;
    explicit LineWriter(int fd, std::size_t max_queued_lines = 64);
    LineWriter(WriteAll write_all, std::size_t max_queued_lines);
    // Writes what is queued, then stops the thread.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Queues one line (the line feed is added). With `wait_written` the call
    // returns once the line is written, with that write's outcome; otherwise
    // once it is queued (an error only when the writer has already failed).
    // Without `wake` the writer thread is not woken for the line: a caller
    // that queues a run of lines at once wakes it after the last (wake()),
    // and the run leaves in one write. A line that has to wait for room, or
    // whose write is waited for, wakes the writer all the same.
    base::async::Awaitable<base::Result<void>> write_line(std::string line, bool wait_written, bool wake = true);

    // Queues the line (as write_line without waiting for it) when the queue
    // has room now and the writer has not failed; false, with `line` as it
    // was, otherwise (write_line then waits for room or gives the error).
    // A line that follows another queued this way and not yet taken by a
    // write joins it, up to kJoinedBytes (one place of the queue, no
    // allocation of its own: a streamed run costs a copy a line); `line` is
    // then left as it was, its room for the caller's next line. Once such a
    // run has filled a joined line, what is queued is handed over as by a
    // wake-up: a long run leaves in parts of about kJoinedBytes while the
    // caller goes on making lines, so that its reader works on the first
    // part meanwhile, instead of the whole run leaving at its end.
    bool try_write_line(std::string& line, bool wake = true);
    static constexpr std::size_t kJoinedBytes = std::size_t(64) << 10;

    // try_write_line of the routed text frame line `parts` and `text` make
    // (text_frame_line_into), the line made straight in the queue's room: a
    // line that joins the one queued before it is escaped into that joined
    // line, with no line of its own to copy from. Same order, joins, bounds
    // and refusals as try_write_line.
    bool try_write_text_frame_line(const TextFrameLineParts& parts, std::string_view text, bool wake = true);

    // Wakes the writer thread for lines queued without waking it.
    void wake();

    // Blocks until every queued line is written or the writer has failed,
    // and the writer thread has told each line's waiter and given its place
    // back (so the runtime those waiters are on may end at once after).
    // Not from a runtime thread.
    void flush();

private:
    struct Item;
    void run();
    // With the lock held: the writer's wake-up is due for queued lines.
    // Writes them in the call when the writer thread waits and the
    // descriptor takes them without blocking, else wakes the thread for them.
    void hand_over(std::unique_lock<std::mutex>& lock);

    WriteAll write_all_;
    // The descriptor of the default writer (-1 for another `write_all`):
    // the writer thread writes a batch's lines to it with one gathering
    // write instead of copying them into one text first.
    int fd_ = -1;
    // The descriptor written in the call (-1: none, or it refused such a write).
    int direct_fd_ = -1;
    base::async::Semaphore room_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<Item> queue_;
    // Room of joined lines already written, kept for the next joins (so a
    // stream does not allocate, fault in and give back such room again
    // and again); at most kSpareRooms.
    std::vector<std::string> spare_rooms_;
    static constexpr std::size_t kSpareRooms = 2;
    // With the lock held: keeps the room of written items that joined lines.
    void keep_rooms(std::vector<Item>& written);
    bool busy_ = false;
    bool idle_ = false;  // the writer thread waits for lines
    bool direct_ = false;  // a caller is writing queued lines in the call
    bool stopping_ = false;
    base::BoxedError failed_;
    std::thread thread_;
};

// The compact text of an event line: every object's members in ascending
// byte order of their names, no blanks.
std::string event_text(const mcp::json::Value& value);

// The process's protocol output (standard output), made on first use.
LineWriter& standard_output();
// Replaces the process's protocol output (tests); null restores the default.
void set_standard_output(LineWriter* writer);

// Writes one event line on the protocol output and waits until it is written.
base::async::Awaitable<base::Result<void>> write_event_line(const mcp::json::Value& event);

// The line of a routed text frame, {"event":"message","id":..,"payload":
// {"action":"frame","frame":{"data":text,"kind":"text"}},"target":..} (no
// line feed): what send_message writes for the frame's payload, written
// without building it.
std::string text_frame_line(std::string_view target, std::string_view id, std::string_view text);
// The same into `line` (its room kept).
void text_frame_line_into(std::string& line, std::string_view target, std::string_view id, std::string_view text);
// The parts of those lines that are the same for one target and id, made
// once: a line is `head`, the text's literal, then `tail`.
struct TextFrameLineParts {
    std::string head;
    std::string tail;
};
TextFrameLineParts text_frame_line_parts(std::string_view target, std::string_view id);
// text_frame_line_into with the parts made before.
void text_frame_line_into(std::string& line, const TextFrameLineParts& parts, std::string_view text);
// The same line appended to `out` (what it holds stays).
void append_text_frame_line(std::string& out, const TextFrameLineParts& parts, std::string_view text);

// Writes one routed message {"event":"message","id","payload","target"}; returns
// once it is queued (`wake` as for LineWriter::write_line).
base::async::Awaitable<base::Result<void>> send_message(const std::string& target, const std::string& id,
                                                        mcp::json::Value payload, bool wake = true);

}  // namespace quovanta::subsystems::protocol
