#pragma once
// What the desktop library's tests share: a runtime to run coroutine bodies
// on, the programs built beside the test, a private temporary folder, and
// waiting for a task to fall asleep on a ManualClock before moving it.

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/testing/build_path.hpp"
#include "base/testing/co_assert.hpp"
#include "base/testing/read_file.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace quovanta_test {

inline std::string fake_subsystem() { return base::testing::build_path(FAKE_SUBSYSTEM_BINARY); }
inline std::string opener_stub() { return base::testing::build_path(OPENER_STUB_BINARY); }
inline std::string yvo_binary() { return base::testing::build_path(YVO_SUBSYSTEM_BINARY); }
inline std::string source_dir() { return base::testing::build_path(QV_SOURCE_DIR); }

// The test's runtime (two worker threads, as a small machine has).
base::async::Runtime& runtime();

// Runs `body` on the runtime and waits for it, at most `limit` of real time
// (a hang fails the test instead of the run). False, with the failure
// added, when it hung or failed. One function for every body: the spawn,
// its join and the wait are compiled once.
bool run_until_done(base::async::Awaitable<void> body, std::chrono::seconds limit);

// The same for a body with a value, kept in the caller's frame; a failed or
// hung body gives T{}.
template <class T>
T run(base::async::Awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if constexpr (std::is_void_v<T>) {
        run_until_done(std::move(body), limit);
    } else {
        base::async::detail::carried_t<T> out;
        if (!run_until_done(base::async::detail::keep_result(std::move(body), out), limit) || !out) return T{};
        return std::move(*out);
    }
}

// Waits (in real time, polling) until `clock` has at least `sleepers`
// sleepers, then moves it by `step`. False when they never came.
base::async::Awaitable<bool> advance_when_asleep(base::async::ManualClock& clock, base::async::Duration step,
                                                 std::size_t sleepers = 1,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(30));

// Polls `ready` in real time until it holds; false after `limit`. Takes the
// condition by reference: GCC 12 mishandles a lambda or std::function
// temporary made for a coroutine inside a co_await (use CO_WAIT_UNTIL).
template <class F>
base::async::Awaitable<bool> eventually(F& ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto& real = base::async::steady_clock();
    const auto until = real.now() + limit;
    while (!ready()) {
        if (real.now() >= until) co_return false;
        co_await real.sleep_for(std::chrono::milliseconds(2));
    }
    co_return true;
}
bool eventually_blocking(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether a process of group `pgid` (or the process `pid`) still lives. A
// killed process whose parent has ended stays a zombie until the machine's
// first process reaps it, which can take seconds (`kill(pid, 0)` still finds
// it): a zombie runs nothing and holds nothing, so it counts as gone.
bool group_lives(pid_t pgid);
bool process_lives(pid_t pid);
// How many descriptors the process holds open on `file` (from /proc/<pid>/fd).
std::size_t descriptors_open_on(pid_t pid, const std::filesystem::path& file);
// Whether the process holds a descriptor on the loopback IPv4 TCP socket
// whose local port is `local` and whose peer's is `remote` (the kernel's
// table in /proc/net/tcp, then /proc/<pid>/fd): a connection a server has
// closed may still be in the table, but no descriptor names it.
bool holds_connection(pid_t pid, unsigned short local, unsigned short remote);

// When it goes, opens and closes a writer of the fifo at `path` without
// waiting: a read of it this process still waits in (a test that failed)
// sees its end, so that the process can end.
struct FifoReadersReleased {
    std::filesystem::path path;
    ~FifoReadersReleased();
};

// A private folder removed with its owner.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

using base::testing::read_file;
void write_file(const std::filesystem::path& path, std::string_view text);

// `interpreter` (node, python3) on `script`, kept in a file of that name,
// with `input` on its standard input; its output and errors. None when the
// interpreter is missing (the caller skips with the reason).
std::optional<std::string> run_script(const std::string& interpreter, const std::string& file_name, const std::string& script,
                                      const std::string& input);
bool have_program(const std::string& name);

// A loopback port for a server that a test starts as a process of its own:
// free when asked, and below the range the kernel picks ports from for
// connections and for binds to port 0 (32768 up), so that no connection
// another test opens meanwhile takes it before the server binds it. 0 when
// none of the ports tried was free.
unsigned short unused_listen_port();

// Sets an environment variable for the lifetime of the guard.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace quovanta_test

// Waits (in real time) until the expression holds; fails the test after 30 s.
#define CO_WAIT_UNTIL(...)                                                     \
    do {                                                                       \
        auto qv_condition_ = [&] { return static_cast<bool>(__VA_ARGS__); }; \
        CO_ASSERT(co_await ::quovanta_test::eventually(qv_condition_));       \
    } while (0)

