#pragma once
// What the benchmarks that start programs share: blocking pipes, lines read
// from them, a started program with its lines, and a chain of copies of the
// benchmark program relaying lines (the baseline of a relay through several
// processes; the program's main calls pipe_chain for `--pipe-chain N`).

#include "platform/src/process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quovanta_bench {

inline std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

inline void make_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

inline bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Lines from a descriptor, blocking.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    std::optional<std::string> next() {
        for (;;) {
            if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
                // Taken from the front without moving the rest: a chunk of
                // many lines costs its length, not its length per line.
                std::string line = buffer_.substr(start_, nl - start_);
                start_ = scanned_ = nl + 1;
                return line;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            scanned_ = buffer_.size();
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;  // where the lines not yet taken begin
    std::size_t scanned_ = 0;
};

// A started program with blocking pipes.
struct Program {
    Program(const std::string& path, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
            platform::process::StreamMode err = platform::process::StreamMode::Null) {
        auto c = platform::process::spawn({.program = path, .arguments = std::move(args), .environment = std::move(env), .stderr_mode = err});
        if (!c) {
            std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), c.error()->display().c_str());
            std::abort();
        }
        child = std::move(*c);
        make_blocking(child.stdin_fd.get());
        make_blocking(child.stdout_fd.get());
        lines.emplace(child.stdout_fd.get());
    }
    ~Program() {
        child.stdin_fd = base::UniqueFd();
        if (drainer.joinable()) {
            platform::process::signal_group(child.pid, SIGKILL);
            drainer.join();
        }
        if (!reaped) {
            platform::process::signal_group(child.pid, SIGKILL);
            (void)wait();
        }
    }
    void send(std::string_view text) { (void)write_all(child.stdin_fd.get(), text); }
    // The next line with this text in it.
    std::optional<std::string> until(std::string_view text) {
        while (auto l = lines->next())
            if (l->find(text) != std::string::npos) return l;
        return std::nullopt;
    }
    // Reads the rest of standard output on a thread of its own (a harness
    // whose output is not read holds up its supervisor's events) until the
    // line with `text`, which wait_drained() then awaits.
    void drain_until(std::string text) {
        drainer = std::thread([this, text = std::move(text)] { (void)until(text); });
    }
    void wait_drained() {
        if (drainer.joinable()) drainer.join();
    }
    int wait() {
        reaped = true;
        int status = 0;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
    platform::process::Child child;
    std::optional<LineReader> lines;
    std::thread drainer;
    bool reaped = false;
};

// --pipe-chain N: this process's lines to the next, its lines back.
inline int pipe_chain(int n) {
    if (n <= 1) {
        LineReader in(0);
        while (auto l = in.next())
            if (!write_all(1, *l + "\n")) return 1;
        return 0;
    }
    Program next(self_path(), {"--pipe-chain", std::to_string(n - 1)});
    std::thread back([&] {
        while (auto l = next.lines->next())
            if (!write_all(1, *l + "\n")) return;
    });
    LineReader in(0);
    while (auto l = in.next())
        if (!write_all(next.child.stdin_fd.get(), *l + "\n")) break;
    next.child.stdin_fd = base::UniqueFd();
    back.join();
    return 0;
}

// `n` round trips of `line` (with its line feed) through a chain of
// `processes` copies of this program, into `latencies`.
template <class Latencies>
void pipe_chain_round_trips(int processes, const std::string& line, int n, Latencies& latencies) {
    Program chain(self_path(), {"--pipe-chain", std::to_string(processes)});
    for (int i = 0; i < n; ++i) {
        const auto t = std::chrono::steady_clock::now();
        chain.send(line);
        (void)chain.lines->next();
        latencies.add(std::chrono::steady_clock::now() - t);
    }
}

}  // namespace quovanta_bench
