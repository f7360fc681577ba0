#pragma once
// plovern as its own process for the tests: standard streams on pipes, a
// private runtime folder and XDG_RUNTIME_DIR, and a client of the broker pipe
// that writes what it is told, byte for byte.

#include "base/testing/build_path.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

extern char** environ;

namespace broker_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A private directory with a socket directory of its own, removed at the end.
class Sandbox {
public:
    Sandbox() {
        char tmpl[] = "/tmp/plovern-test-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        root = tmpl;
        fs::create_directory(root / "xdg");
        fs::permissions(root / "xdg", fs::perms::owner_all, fs::perm_options::replace);
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path runtime_dir() const { return root / "runtime"; }
    fs::path root;
};

// Reads lines from a descriptor (blocking; the test program's time limit
// guards against a broker that says nothing).
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line without its LF; none at the end of the stream.
    std::optional<std::string> next() {
        for (;;) {
            const auto lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (!buffer_.empty()) {
                    std::string rest = std::move(buffer_);
                    buffer_.clear();
                    return rest;  // a last line without LF
                }
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::string rest() {
        while (next()) {
        }
        return buffer_;
    }
    const std::string& buffered() const { return buffer_; }

private:
    int fd_;
    std::string buffer_;
};

// A program as its own process: standard streams on pipes, an environment
// of the test's own without the variables named in `drop` and with `set`
// added. Standard error is gathered on a thread of its own, so a program that
// writes much there never blocks.
class Process {
public:
    Process(const std::string& program, std::vector<std::string> args, std::vector<std::string> set,
            std::vector<std::string> drop = {}) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> argv_text{program};
        for (auto& a : args) argv_text.push_back(std::move(a));
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            bool dropped = false;
            for (const auto& d : drop) dropped = dropped || entry.starts_with(d);
            for (const auto& v : set) dropped = dropped || entry.starts_with(v.substr(0, v.find('=') + 1));
            if (!dropped) env_text.emplace_back(entry);
        }
        for (auto& v : set) env_text.push_back(std::move(v));
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
        out_ = std::make_unique<LineReader>(stdout_);
        errors_ = std::thread([this] {
            char chunk[4096];
            for (;;) {
                const ssize_t n = ::read(stderr_, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                std::lock_guard lock(err_lock_);
                err_.append(chunk, static_cast<std::size_t>(n));
            }
        });
    }
    ~Process() {
        close_stdin();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        if (errors_.joinable()) errors_.join();
        ::close(stdout_);
        ::close(stderr_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void send_raw(const std::string& bytes) {
        ASSERT_EQ(::write(stdin_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    std::optional<std::string> line() { return out_->next(); }
    // The exit status (waits for the end).
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // What the program wrote on its standard error so far.
    std::string error_text_so_far() {
        std::lock_guard lock(err_lock_);
        return err_;
    }
    // All the program wrote on its standard error (waits until it is closed).
    std::string error_text() {
        if (errors_.joinable()) errors_.join();
        return err_;
    }
    // Waits (bounded by the test program's time limit) until standard error
    // holds `text`; false when the program ends first.
    bool wait_for_error(const std::string& text) {
        for (;;) {
            {
                std::lock_guard lock(err_lock_);
                if (err_.find(text) != std::string::npos) return true;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return error_text().find(text) != std::string::npos;
            }
            ::usleep(10'000);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    bool exited_ = false;
    std::unique_ptr<LineReader> out_;
    std::mutex err_lock_;
    std::string err_;
    std::thread errors_;
};

inline std::vector<std::string> broker_arguments(const Sandbox& sandbox, std::vector<std::string> args,
                                                 bool with_runtime_dir) {
    std::vector<std::string> out;
    if (with_runtime_dir) out = {"--runtime-dir", sandbox.runtime_dir().string()};
    for (auto& a : args) out.push_back(std::move(a));
    return out;
}

// plovern with the sandbox's folders.
class Broker : public Process {
public:
    Broker(const Sandbox& sandbox, std::vector<std::string> args = {}, bool with_runtime_dir = true)
        : Process(base::testing::build_path(PLOVERN_BINARY), broker_arguments(sandbox, std::move(args), with_runtime_dir),
                  {"XDG_RUNTIME_DIR=" + (sandbox.root / "xdg").string()}, {"QUOVANTA_MOUNT_SQL_"}) {}
};

// The mount program (its driver that mounts nothing) on a host-sim's ports
// as testuser, mount id BEEF with commands through MCP allowed, its drive
// listed in the mount-table file `table` and its sockets in the sandbox's
// XDG folder.
template <class Sim>
std::unique_ptr<Process> fake_driver_mount(const Sim& sim, const Sandbox& sandbox, const std::string& table) {
    return std::make_unique<Process>(
        base::testing::build_path(FAKE_DRIVER_MOUNT_BINARY),
        std::vector<std::string>{"--host", "127.0.0.1", "--user", "testuser", "--signon-port",
                                 std::to_string(sim.port("signon")), "--command-port",
                                 std::to_string(sim.port("command")), "--file-port", std::to_string(sim.port("file")),
                                 "--sql-port", std::to_string(sim.port("database")), "--mount-point",
                                 (sandbox.root / "drive").string(), "--remote-root", "/docs", "--mount-id", "0xBEEF",
                                 "--allow-mcp-commands", "true"},
        std::vector<std::string>{"ZEZUZ_PASSWORD=Secret1", "XDG_RUNTIME_DIR=" + (sandbox.root / "xdg").string(),
                                 "VODUZO_TEST_MOUNT_TABLE=" + table},
        std::vector<std::string>{"VODUZO_", "ZEZUZ_"});
}

// A blocking client of a Unix socket.
class Client {
public:
    explicit Client(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        reader_ = std::make_unique<LineReader>(fd_);
    }
    ~Client() { ::close(fd_); }
    void write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    std::optional<std::string> line() { return reader_->next(); }
    bool connected = false;

private:
    int fd_;
    std::unique_ptr<LineReader> reader_;
};

}  // namespace broker_test
