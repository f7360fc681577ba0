#pragma once
// A program the tests start as its own process: the test's environment
// without the names it drops and with the ones it adds, a text on standard
// input (or nothing), standard error read back, and a descriptor handed on
// as descriptor 3 (for programs that report there, as Xvfb -displayfd does).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace program_child {

struct Options {
    std::vector<std::string> add_env;
    std::vector<std::string> drop_env;  // names
    std::optional<std::string> input;   // standard input; /dev/null without
    int report_fd = -1;                 // becomes descriptor 3
    bool capture_err = true;            // else standard error is the test's
};

class Child {
public:
    Child(std::vector<std::string> args, Options options) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            bool dropped = false;
            for (const auto& name : options.drop_env) dropped = dropped || entry.starts_with(name + "=");
            if (!dropped) env.emplace_back(entry);
        }
        env.insert(env.end(), options.add_env.begin(), options.add_env.end());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int in[2] = {-1, -1}, err[2] = {-1, -1};
        if ((options.capture_err && ::pipe2(err, O_CLOEXEC) != 0) || (options.input && ::pipe2(in, O_CLOEXEC) != 0))
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.input) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        if (options.capture_err) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (options.report_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.report_fd, 3);
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (options.capture_err) {
            ::close(err[1]);
            err_ = err[0];
        }
        if (options.input) {
            ::close(in[0]);
            writer_ = std::thread([fd = in[1], text = *options.input] {
                std::size_t done = 0;
                while (done < text.size()) {
                    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
                ::close(fd);
            });
        }
    }
    ~Child() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        finish();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& err() const { return err_text_; }

    // Reads standard error until `label` appears; false when it ends first.
    bool wait_for(std::string_view label) {
        char chunk[4096];
        while (err_text_.find(label) == std::string::npos) {
            const ssize_t n = err_ < 0 ? -1 : ::read(err_, chunk, sizeof chunk);
            if (n <= 0) return false;
            err_text_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Waits for the end; the exit status, or -1 for a death by signal.
    int finish() {
        if (err_ >= 0) {
            char chunk[4096];
            for (ssize_t n; (n = ::read(err_, chunk, sizeof chunk)) > 0;) err_text_.append(chunk, static_cast<std::size_t>(n));
            ::close(err_);
            err_ = -1;
        }
        if (writer_.joinable()) writer_.join();
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return status_;
    }
    void stop() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        finish();
    }

private:
    pid_t pid_ = -1;
    int err_ = -1;
    int status_ = -1;
    std::string err_text_;
    std::thread writer_;
};

}  // namespace program_child
