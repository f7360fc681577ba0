#pragma once
// Control lines on the mount's standard input while the drive is mounted:
// `stop` ends the mount; `/capture <cmd>` or a JSON capture request
// ({"type":"capture","command":"..."}) runs one CL command on the host and
// writes its outcome back (as text, or as one JSON line for a JSON request).
//
// The reading thread never waits for a capture: requests go to a bounded
// queue that the command executor works through in order, so a `stop` line is
// read and honoured however many captures are queued or running. A request
// that finds the queue full is rejected.

#include <boost/json/object.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::stdin_commands {

// Longest control line read; a longer one is rejected whole.
inline constexpr std::size_t kMaxLineBytes = 64u << 10;
// Captures that may wait while one runs.
inline constexpr std::size_t kCaptureQueueCapacity = 16;

struct CaptureRequest {
    std::string command;
    // The reply is the JSON form.
    bool json = false;
};

struct CaptureMessage {
    std::string id;
    std::string text;
};

struct CaptureRecord {
    std::vector<CaptureMessage> messages;
    std::uint16_t return_code = 0;
    std::string output;
    std::vector<std::string> warnings;
};

// The outcome of one capture: the record, or the error's display text.
using CaptureOutcome = std::expected<CaptureRecord, std::string>;

// Runs one capture's command on the host.
using CaptureRunner = std::function<CaptureOutcome(const std::string& command)>;

// The queue between the reading thread and the command executor.
class CaptureQueue {
public:
    explicit CaptureQueue(std::size_t capacity = kCaptureQueueCapacity) : capacity_(capacity) {}
    enum class Push { Queued, Full, Closed };
    // Never waits.
    Push push(CaptureRequest request);
    // Waits for the next request; nullopt once closed and empty.
    std::optional<CaptureRequest> pop();
    // No more requests; the executor finishes the queued ones.
    void close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<CaptureRequest> requests_;
    std::size_t capacity_;
    bool closed_ = false;
};

// Nothing when `text` is a valid capture command, else "usage: /capture
// <cmd>" (blank) or "capture requires one command line without null bytes"
// (a NUL, line feed or carriage return anywhere).
std::optional<std::string> parse_capture(std::string_view text);

// A complete JSON value (white space around it allowed), or text whose first
// character after white space is "{" or "[".
bool looks_like_json(std::string_view text);

// The capture reply object of an outcome: {"type":"captureResult", "ok",
// "output", and "returnCode", "messages", "warnings" or "error"}.
boost::json::object capture_reply_object(const CaptureOutcome& outcome);
// The JSON reply of an outcome and a line end, appended to `buffer`.
void capture_reply_json(const CaptureOutcome& outcome, std::string& buffer);
// The JSON reply written as one write and flushed; false when writing failed.
bool write_capture_reply(const CaptureOutcome& outcome, std::ostream& out);
// The text reply: the output to `out`, the return code, messages and
// warnings (or "Capture failed: ...") to `diagnostics`; both flushed.
bool format_capture_outcome(const CaptureOutcome& outcome, std::ostream& out, std::ostream& diagnostics);

// The line loop: returns at end of input or after `stop` (having called
// `request_stop`), or with the error text of a failed write.
std::expected<void, std::string> read_stdin_commands(std::istream& input, CaptureQueue& queue,
                                                     const std::function<void()>& request_stop,
                                                     std::ostream& diagnostics, std::ostream& out);

// The body of the standard-input thread: the line loop, then "Stdin failed:
// ..." on `diagnostics` when it ended with an error; in every case the queue
// is closed, so the executor ends once the queued captures are done.
void run_stdin_thread(std::istream& input, CaptureQueue& queue, const std::function<void()>& request_stop,
                      std::ostream& diagnostics, std::ostream& out);

// The stdin capture runner: runs each queued request in order and writes its
// reply; returns when the queue is closed and empty.
void run_stdin_captures(CaptureQueue& queue, const CaptureRunner& run, std::ostream& out,
                        std::ostream& diagnostics);

// Starts the executor and the standard-input reader on detached threads of
// their own (they end with the process at the latest). `request_stop` is
// called once for a `stop` line.
void start_threads(CaptureRunner run, std::function<void()> request_stop);

}  // namespace voduzo::stdin_commands
