#include "base/log/stderr_out.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace base::log {

namespace {

// What a write to a pipe that poll() finds writable takes without waiting.
constexpr std::size_t kAtomicWrite = PIPE_BUF;

struct StderrQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::string queued;
    bool writing = false;  // the writer thread has taken bytes and writes them
    bool started = false;
    std::uint64_t unreported_lines = 0;
    std::uint64_t unreported_bytes = 0;
    std::uint64_t dropped_lines = 0;
    std::uint64_t dropped_bytes = 0;

    bool idle() const { return queued.empty() && !writing; }
};

// Never destroyed: the writer thread may still wait in a write at exit.
StderrQueue& queue() {
    static StderrQueue* q = new StderrQueue;
    return *q;
}

bool writable_now() {
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    for (;;) {
        const int n = ::poll(&p, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        // An error or a hang-up: the write fails at once rather than waits.
        return n > 0;
    }
}

// Writes what the stream takes without waiting, in pieces it takes whole;
// the count written (all of it, or what must queue from there).
std::size_t write_at_once(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!writable_now()) break;
        const std::size_t piece = std::min(bytes.size() - done, kAtomicWrite);
        const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, piece);
        if (n < 0 && errno == EINTR) continue;
        // A stream that fails takes nothing more: what is left is not kept.
        if (n <= 0) return bytes.size();
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string dropped_line(std::uint64_t lines, std::uint64_t bytes) {
    return "standard error: " + std::to_string(lines) + " lines (" + std::to_string(bytes) +
           " bytes) dropped: it was not read in time\n";
}

void writer_loop(StderrQueue& q) {
    std::unique_lock lock(q.mutex);
    for (;;) {
        q.changed.wait(lock, [&] { return !q.queued.empty(); });
        std::string taking;
        taking.swap(q.queued);
        q.writing = true;
        lock.unlock();
        write_all(taking);
        lock.lock();
        q.writing = false;
        if (q.queued.empty() && q.unreported_lines + q.unreported_bytes > 0) {
            q.queued = dropped_line(q.unreported_lines, q.unreported_bytes);
            q.unreported_lines = q.unreported_bytes = 0;
        }
        q.changed.notify_all();
    }
}

void flush_at_exit() { flush_stderr(std::chrono::milliseconds(500)); }

}  // namespace

void write_stderr(std::string_view bytes) {
    if (bytes.empty()) return;
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    if (q.idle()) {
        bytes.remove_prefix(write_at_once(bytes));
        if (bytes.empty()) return;
    }
    if (q.queued.size() + bytes.size() > kStderrHeld) {
        const auto lines = static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(1, std::count(bytes.begin(), bytes.end(), '\n')));
        q.unreported_lines += lines;
        q.unreported_bytes += bytes.size();
        q.dropped_lines += lines;
        q.dropped_bytes += bytes.size();
        return;
    }
    q.queued.append(bytes);
    if (!q.started) {
        q.started = true;
        std::thread([&q] { writer_loop(q); }).detach();
        std::atexit(flush_at_exit);
    }
    q.changed.notify_all();
}

StderrCounts stderr_counts() {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    return StderrCounts{q.dropped_lines, q.dropped_bytes, q.queued.size()};
}

void flush_stderr(std::chrono::milliseconds budget) {
    auto& q = queue();
    std::unique_lock lock(q.mutex);
    q.changed.wait_for(lock, budget, [&] { return q.idle(); });
}

}  // namespace base::log
