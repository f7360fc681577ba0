#pragma once
// The line plumbing of the mount's NDJSON tool modes: a reader thread takes
// request lines from standard input and hands them, parsed, to the mode's
// asynchronous message loop through a bounded queue; the message writer puts
// one JSON object with keys in ascending byte order on one line of standard
// output. What the lines mean is each mode's own.
//
// A line, line feed included, is at most 65,536 bytes. A longer line, or a
// last line without a line feed, becomes the mode's limit text; the rest of a
// longer line is discarded through its line feed, so that no fragment of a
// long payload is ever read as a request of its own.

#include "base/async/core.hpp"
#include "base/async/notify.hpp"
#include "base/error.hpp"

#include <boost/json/value.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace voduzo::tool_lines {

// The source mount id every tool mode is given (VODUZO_COPY_SOURCE_MOUNT_ID):
// hexadecimal digits of either case after an optional '+', at most 32 bits,
// with the number parser's error text otherwise ("cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit
// in target type").
std::expected<std::uint32_t, std::string> parse_source_mount_id(std::string_view text);

inline constexpr std::size_t kMaxLineBytes = 65536;
inline constexpr std::size_t kQueueCapacity = 8;
// Nesting the JSON reader allows in a request line.
inline constexpr std::size_t kMaxRequestDepth = 128;

// A parsed request, or the text of the error for a line that gave none.
template <class Request>
using QueuedRequest = std::expected<Request, std::string>;

// The bounded queue between the reader thread (the only producer, which waits
// while the queue is full) and the message loop (the only consumer, which
// never blocks a runtime thread).
template <class Item>
class RequestQueue {
public:
    explicit RequestQueue(std::size_t capacity = kQueueCapacity) : capacity_(capacity) {}

    // Waits while full; false when the consumer has gone away.
    bool push(Item item) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return items_.size() < capacity_ || consumer_gone_; });
        if (consumer_gone_) return false;
        items_.push_back(std::move(item));
        // Under the lock, so that leave() waits for a notification under way
        // and none follows it.
        ready_.notify_all();
        return true;
    }

    // No more items will come.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (!consumer_gone_) ready_.notify_all();
    }

    // The consumer leaves: a waiting producer returns false, and the producer
    // wakes none of the consumer's waits from now on. A producer on its own
    // thread may outlive the consumer's runtime: a wake-up handed to a
    // runtime that is gone would touch freed memory, so the consumer leaves
    // before its runtime ends.
    void leave() {
        {
            std::lock_guard lock(mutex_);
            consumer_gone_ = true;
            items_.clear();
        }
        space_.notify_all();
    }

    // The next item, or nullopt when the queue is closed and empty.
    base::async::Awaitable<std::optional<Item>> recv() {
        for (;;) {
            auto waiter = ready_.register_waiter();
            if (auto item = try_recv(); item || finished()) co_return item;
            co_await waiter.wait();
        }
    }

    std::optional<Item> try_recv() {
        std::optional<Item> item;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) return std::nullopt;
            item.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        space_.notify_all();
        return item;
    }

    // Closed and nothing left to take.
    bool finished() {
        std::lock_guard lock(mutex_);
        return closed_ && items_.empty();
    }

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable space_;
    base::async::Notify ready_;
    std::deque<Item> items_;
    bool closed_ = false;
    bool consumer_gone_ = false;
};

// What a mode does after a line over the limit: the export mode goes on with
// the next line, the import mode stops reading.
enum class AfterLimit { NextLine, Stop };

struct LineRules {
    std::string limit_text;
    AfterLimit after_limit = AfterLimit::NextLine;
};

// Reads lines from `fd` until its end, a read error, the stop rule or a
// consumer that has gone away, handing each line (its line feed included) to
// `on_line` and the limit text to `on_limit`; each returns false to stop.
void read_lines(int fd, const LineRules& rules, const std::function<bool(std::string_view)>& on_line,
                const std::function<bool(std::string_view)>& on_limit);

// The reader thread's body for one mode: lines parsed by `parse` (a request,
// or the reader's error text), the limit text as an error item; the queue is
// closed when reading ends.
template <class Request>
void read_requests(int fd, RequestQueue<QueuedRequest<Request>>& queue, const LineRules& rules,
                   const std::function<QueuedRequest<Request>(std::string_view)>& parse) {
    read_lines(
        fd, rules, [&](std::string_view line) { return queue.push(parse(line)); },
        [&](std::string_view limit) { return queue.push(std::unexpected(std::string(limit))); });
    queue.close();
}

// Writes one message per line: compact JSON with the keys of every object in
// ascending byte order, a line feed, all under one lock so that lines written
// by different tasks never interleave.
class MessageWriter {
public:
    explicit MessageWriter(int fd) : fd_(fd) {}
    base::Result<void> write(const boost::json::value& message);

private:
    int fd_;
    std::mutex mutex_;
};

}  // namespace voduzo::tool_lines
