/*
 * Reads control lines from one stream, turns them into capture requests and answers with the
 * outcomes. The reading thread parses and checks a line, then pushes the request to CaptureQueue;
 * a second thread pops requests, runs them and writes the replies. A rejected line is answered by
 * the reading thread itself, in JSON or text to match the line. Both threads share the queue and
 * one reply lock. When the reading loop ends the queue is closed, which lets the second thread
 * finish what is queued and return.
 */
#include "mount/src/stdin_commands/stdin_commands.hpp"

#include "rudiv/src/qsys/object_description.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <iostream>
#include <thread>

namespace voduzo::stdin_commands {

namespace {

// Replies of the reader and the executor never interleave.
std::mutex& reply_lock() {
    // One mutex for both threads, created on first use. It is not recursive, and the two reply
    // writers below take it themselves, so a caller must not hold it when calling them.
    static std::mutex lock;
    return lock;
}

bool ascii_equal_fold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, by adding 32: 'S' (83) becomes 's' (115). Other bytes must match
        // exactly.
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::optional<boost::json::value> json_value(std::string_view text) {
    // Malformed text and text over the size or depth limit both give nullopt, so callers cannot
    // tell them apart.
    auto value = base::json::read(text, {.max_bytes = kMaxLineBytes, .max_depth = 128});
    if (!value) return std::nullopt;
    return std::move(*value);
}

// {"type":"capture","command":<string>} and nothing else.
std::optional<std::string> json_request_command(const boost::json::object& object) {
    // With exactly two members and both names found below, there can be no third: an added "id"
    // makes the size 3 and the request is refused.
    if (object.size() != 2) return std::nullopt;
    const auto* type = object.if_contains("type");
    const auto* command = object.if_contains("command");
    if (!type || !command || !type->is_string() || type->as_string() != "capture" || !command->is_string())
        return std::nullopt;
    return std::string(command->as_string());
}

// One line read with its bound: nullopt at end of input; `too_long` when the
// line passed the bound (the rest of it is read and dropped).
std::optional<std::string> read_line(std::istream& input, bool& too_long) {
    std::string line;
    too_long = false;
    // Kept as an int so that a 0xFF byte is not mistaken for the end-of-file value.
    int c = 0;
    bool any = false;
    while ((c = input.get()) != std::char_traits<char>::eof()) {
        any = true;
        if (c == '\n') break;
        // Reading goes on to the line feed even when the bytes are dropped, so the next call
        // starts on a fresh line. Exactly 65,536 bytes still fit; the next one sets `too_long`.
        if (line.size() < kMaxLineBytes) line.push_back(static_cast<char>(c));
        else too_long = true;
    }
    // Tells the end of input from an empty line, which gives an empty string. A last line without
    // a line feed is still returned.
    if (!any) return std::nullopt;
    return line;
}

}  // namespace

CaptureQueue::Push CaptureQueue::push(CaptureRequest request) {
    {
        std::lock_guard lock(mutex_);
        // Closed is tested before full, so a closed queue reports Closed whatever it holds. The
        // capacity counts waiting requests; one that has been popped and is running takes no
        // place.
        if (closed_) return Push::Closed;
        if (requests_.size() >= capacity_) return Push::Full;
        requests_.push_back(std::move(request));
    }
    ready_.notify_one();
    return Push::Queued;
}

std::optional<CaptureRequest> CaptureQueue::pop() {
    std::unique_lock lock(mutex_);
    // The condition is checked again after each wake-up, so a spurious one does no harm. An empty
    // queue after the wait can only mean it was closed; requests left at closing are still handed
    // out first.
    ready_.wait(lock, [this] { return closed_ || !requests_.empty(); });
    if (requests_.empty()) return std::nullopt;
    auto request = std::move(requests_.front());
    requests_.pop_front();
    return request;
}

void CaptureQueue::close() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so a thread in pop cannot miss the change between testing its
        // condition and going to sleep. All waiters are woken because each of them has to see the
        // end.
        closed_ = true;
    }
    ready_.notify_all();
}

// The result is the error text, so nullopt means the command is accepted.
std::optional<std::string> parse_capture(std::string_view text) {
    if (rudiv::qsys::trim_unicode_white(text).empty()) return std::string("usage: /capture <cmd>");
    // The length 3 is given explicitly because the set begins with a NUL, which would otherwise
    // end the literal at once.
    if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return std::string("capture requires one command line without null bytes");
    return std::nullopt;
}

bool looks_like_json(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n\v\f\r");
    // An opening bracket is enough, so a malformed request still gets its rejection as JSON.
    // Complete values of other kinds, such as 123, count as well.
    if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) return true;
    return json_value(text).has_value();
}

boost::json::object capture_reply_object(const CaptureOutcome& outcome) {
    boost::json::object reply;
    reply["type"] = "captureResult";
    if (outcome) {
        boost::json::array messages;
        // Identifier and text are joined into one string: "A1" and "done" become "A1: done".
        for (const auto& m : outcome->messages) messages.emplace_back(m.id + ": " + m.text);
        boost::json::array warnings;
        for (const auto& w : outcome->warnings) warnings.emplace_back(w);
        reply["messages"] = std::move(messages);
        // A command that ran but returned a code other than 0 is not `ok`, yet keeps its output,
        // messages and warnings. The "error" member appears only when there is no record at all.
        reply["ok"] = outcome->return_code == 0;
        reply["output"] = outcome->output;
        reply["returnCode"] = outcome->return_code;
        reply["warnings"] = std::move(warnings);
    } else {
        reply["error"] = outcome.error();
        reply["ok"] = false;
        reply["output"] = "";
    }
    return reply;
}

void capture_reply_json(const CaptureOutcome& outcome, std::string& buffer) {
    // Invalid UTF-8 in the output is replaced, so such bytes do not cost the whole reply. If
    // writing the JSON still fails, a fixed line with the same sorted key order is used, and the
    // client gets an answer either way.
    auto text = base::json::write(capture_reply_object(outcome),
                                  {.sort_keys = true, .invalid_utf8 = base::json::InvalidUtf8::Replace});
    buffer +=
        text ? *text : std::string(R"({"error":"reply not writable","ok":false,"output":"","type":"captureResult"})");
    buffer += '\n';
}

bool write_capture_reply(const CaptureOutcome& outcome, std::ostream& out) {
    std::string line;
    // The line is built before the lock is taken, so the other thread is held up for the write
    // alone.
    capture_reply_json(outcome, line);
    std::lock_guard lock(reply_lock());
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
    return static_cast<bool>(out);
}

bool format_capture_outcome(const CaptureOutcome& outcome, std::ostream& out, std::ostream& diagnostics) {
    std::lock_guard lock(reply_lock());
    if (outcome) {
        // The output is passed on as it is, with no line end added, even when the return code
        // reports a failure.
        out << outcome->output;
        if (outcome->return_code != 0)
            diagnostics << "Capture command failed (return code " << outcome->return_code << ").\n";
        for (const auto& m : outcome->messages) diagnostics << m.id << ": " << m.text << '\n';
        for (const auto& w : outcome->warnings) diagnostics << "Capture cleanup warning: " << w << '\n';
    } else {
        diagnostics << "Capture failed: " << outcome.error() << '\n';
    }
    out.flush();
    diagnostics.flush();
    // A stream's failed state persists until it is cleared, so an earlier failure on either stream
    // also gives false here.
    return static_cast<bool>(out) && static_cast<bool>(diagnostics);
}

std::expected<void, std::string> read_stdin_commands(std::istream& input, CaptureQueue& queue,
                                                     const std::function<void()>& request_stop,
                                                     std::ostream& diagnostics, std::ostream& out) {
    for (;;) {
        bool too_long = false;
        auto line = read_line(input, too_long);
        if (!line) return {};
        // The trimmed text serves for recognising commands, while the untrimmed line decides the
        // reply form further down.
        const std::string text = rudiv::qsys::trim_unicode_white(*line);
        if (ascii_equal_fold(text, "stop")) {
            request_stop();
            return {};
        }
        // A blank line is skipped, unless bytes were dropped from it. In that case it goes on to
        // the length rejection, which comes first below, so text.front() is never reached with
        // empty text.
        if (text.empty() && !too_long) {
            diagnostics.flush();
            continue;
        }
        // Decided before parsing, because a rejection needs the right reply form too.
        const bool json = looks_like_json(*line);
        std::optional<std::string> rejection;
        std::string command;
        if (too_long) {
            rejection = "stdin line longer than 64 KiB";
        } else if (auto value = json_value(text)) {
            if (!value->is_object()) rejection = "JSON request must be an object";
            else if (auto c = json_request_command(value->as_object())) command = std::move(*c);
            else rejection = "expected JSON object with only type: capture and command: <string>";
        } else if (text.front() == '{' || text.front() == '[') {
            rejection = "malformed JSON request";
        } else {
            // Splits at the first white space: in "/capture ABC X" the word ends at 8 and the rest
            // starts at 9. "/captureX" is a single unknown word, and "/capture" alone leaves an
            // empty command, for which parse_capture returns the usage text.
            std::size_t end = 0;
            while (end < text.size() && !is_space(text[end])) ++end;
            const std::string_view word = std::string_view(text).substr(0, end);
            const std::string_view rest = end < text.size() ? std::string_view(text).substr(end + 1) : "";
            if (!ascii_equal_fold(word, "/capture")) rejection = "unknown stdin command; use /capture <cmd> or stop";
            else command = rudiv::qsys::trim_unicode_white(rest);
        }
        // Applies to both forms. A JSON string can hold an escaped line feed or NUL that a plain
        // line could not carry this far.
        if (!rejection) rejection = parse_capture(command);
        if (!rejection) {
            // A full queue turns into a rejection instead of a wait, which keeps this loop free to
            // read a later `stop`.
            switch (queue.push({.command = command, .json = json})) {
                case CaptureQueue::Push::Queued:
                    break;
                case CaptureQueue::Push::Full:
                    rejection = "Capture request rejected: too many captures are waiting";
                    break;
                case CaptureQueue::Push::Closed:
                    rejection = "Capture request rejected: sending on a closed channel";
                    break;
            }
        }
        if (rejection) {
            if (json) {
                // If the reply cannot be written, the loop ends with an error. A text rejection is
                // covered by the check of `diagnostics` below.
                if (!write_capture_reply(std::unexpected(*rejection), out))
                    return std::unexpected(std::string("cannot write to standard output"));
            } else {
                std::lock_guard lock(reply_lock());
                diagnostics << *rejection << '\n';
            }
        }
        diagnostics.flush();
        if (!diagnostics) return std::unexpected(std::string("cannot write to standard error"));
    }
}

void run_stdin_thread(std::istream& input, CaptureQueue& queue, const std::function<void()>& request_stop,
                      std::ostream& diagnostics, std::ostream& out) {
    auto read = read_stdin_commands(input, queue, request_stop, diagnostics, out);
    if (!read) {
        std::lock_guard lock(reply_lock());
        diagnostics << "Stdin failed: " << read.error() << std::endl;
    }
    // Reached after end of input, `stop` and write errors alike. Without it the executor would
    // wait in pop for good.
    queue.close();
}

void run_stdin_captures(CaptureQueue& queue, const CaptureRunner& run, std::ostream& out,
                        std::ostream& diagnostics) {
    while (auto request = queue.pop()) {
        // Runs without the reply lock, so the reader can answer rejected lines during a long
        // capture.
        const auto outcome = run(request->command);
        const bool written =
            request->json ? write_capture_reply(outcome, out) : format_capture_outcome(outcome, out, diagnostics);
        // A failed write is reported but does not end the loop; the remaining requests are still
        // run.
        if (!written) {
            std::lock_guard lock(reply_lock());
            diagnostics << "Capture output failed: the reply could not be written\n";
        }
    }
}

void start_threads(CaptureRunner run, std::function<void()> request_stop) {
    // Each thread's closure holds its own shared pointer, so the queue outlives this function and
    // lasts until the later of the two threads is done.
    auto queue = std::make_shared<CaptureQueue>();
    std::thread([queue, run = std::move(run)] {
        run_stdin_captures(*queue, run, std::cout, std::cerr);
    }).detach();
    std::thread([queue, request_stop = std::move(request_stop)] {
        run_stdin_thread(std::cin, *queue, request_stop, std::cerr, std::cout);
    }).detach();
}

}  // namespace voduzo::stdin_commands
