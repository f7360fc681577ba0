#pragma once
// The mount program (voduzo-mount, VODUZO_MOUNT_BINARY) started as its own
// process for the drive's benchmarks, with its standard input on a pipe (for
// `stop`) and its output read by a thread of its own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

// The program with its standard input on a pipe (for `stop`) and its
// standard output and error read by a thread of its own (so it never blocks
// on a full pipe). A program still running at the end is stopped, and a
// mount it left behind is unmounted.
class MountProgram {
    using Clock = std::chrono::steady_clock;
    using Seconds = std::chrono::duration<double>;
    static constexpr auto kProgramBound = std::chrono::seconds(60);
    static constexpr std::string_view kMountedLine = "Mounted ";


public:
    static std::unique_ptr<MountProgram> start(const std::vector<std::string>& options, const std::string& password,
                                               std::filesystem::path mount_point) {
        auto program = std::unique_ptr<MountProgram>(new MountProgram());
        program->mount_point_ = std::move(mount_point);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return nullptr;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        std::vector<std::string> words{VODUZO_MOUNT_BINARY};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        // The caller's environment without the program's own settings, which
        // would change what is measured.
        std::vector<std::string> variables;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("VODUZO_") || entry.starts_with("ZEZUZ_")) continue;
            variables.emplace_back(entry);
        }
        variables.push_back("ZEZUZ_PASSWORD=" + password);
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        // A session of its own: no terminal to prompt on.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        program->started_ = Clock::now();
        const int spawned = ::posix_spawn(&program->pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        program->input_ = in[1];
        if (spawned != 0) {
            ::close(out[0]);
            program->pid_ = -1;
            return nullptr;
        }
        program->reader_ = std::thread([p = program.get(), fd = out[0]] { p->read_output(fd); });
        return program;
    }

    ~MountProgram() { stop(); }
    MountProgram(const MountProgram&) = delete;
    MountProgram& operator=(const MountProgram&) = delete;

    // Waits (bounded) for the "Mounted" line; the time from the start of the
    // program to it, or what the program said instead.
    std::expected<Seconds, std::string> wait_mounted() {
        std::unique_lock lock(mutex_);
        const bool seen = changed_.wait_until(lock, started_ + kProgramBound, [&] {
            const auto at = output_.find(kMountedLine);
            return ended_ || (at != std::string::npos && output_.find('\n', at) != std::string::npos);
        });
        if (seen && mounted_at_) return *mounted_at_ - started_;
        return std::unexpected("the mount program did not mount: " + (output_.empty() ? "(no output)" : output_));
    }

    // What the program has written so far (standard output and error).
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    pid_t pid() const { return pid_; }

    // `stop` on standard input; the exit waited for (bounded), else killed.
    void stop() {
        if (pid_ > 0) {
            if (input_ >= 0) (void)!::write(input_, "stop\n", 5);
            const auto give_up = Clock::now() + std::chrono::seconds(30);
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > give_up) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            pid_ = -1;
        }
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        if (reader_.joinable()) reader_.join();
        if (still_mounted(mount_point_)) unmount(mount_point_);
    }

    // Whether `folder` is a mount point (its device differs from its parent's).
    static bool still_mounted(const std::filesystem::path& folder) {
        struct stat here {
        }, parent{};
        if (folder.empty() || ::stat(folder.c_str(), &here) != 0) return false;
        if (::stat(folder.parent_path().c_str(), &parent) != 0) return false;
        return here.st_dev != parent.st_dev;
    }

private:
    MountProgram() = default;

    void read_output(int fd) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                ended_ = true;
                changed_.notify_all();
                break;
            }
            output_.append(buffer, static_cast<std::size_t>(n));
            if (!mounted_at_) {
                const auto at = output_.find(kMountedLine);
                if (at != std::string::npos && output_.find('\n', at) != std::string::npos) mounted_at_ = Clock::now();
            }
            changed_.notify_all();
        }
        ::close(fd);
    }

    static void unmount(const std::filesystem::path& folder) {
        std::vector<std::string> words{"fusermount3", "-uz", folder.string()};
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

    std::filesystem::path mount_point_;
    pid_t pid_ = -1;
    int input_ = -1;
    Clock::time_point started_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::optional<Clock::time_point> mounted_at_;
    bool ended_ = false;
};

}  // namespace bench
