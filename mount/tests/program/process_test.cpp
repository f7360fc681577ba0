// The mount program started as its own process against host-sim, with the
// driver that mounts nothing: standard input, standard error, signals and
// exit statuses as a user or a calling program sees them.

#include "mount/tests/fs_host/support.hpp"
#include "mount/tests/program/program_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

extern char** environ;

namespace program_test {
namespace {

using namespace std::chrono_literals;

// One child with its standard streams on pipes. Every wait is bounded; a
// child still running at the end is killed.
class Child {
public:
    static std::unique_ptr<Child> start(const std::string& binary, std::vector<std::string> arguments,
                                        const std::map<std::string, std::string>& variables) {
        auto child = std::unique_ptr<Child>(new Child());
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return nullptr;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        arguments.insert(arguments.begin(), binary);
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            const auto name = entry.substr(0, entry.find('='));
            if (std::find(kProgramVariables.begin(), kProgramVariables.end(), name) != kProgramVariables.end())
                continue;
            env_text.push_back(entry);
        }
        for (const auto& [name, value] : variables) env_text.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        // A session of its own: no controlling terminal to prompt on, and no
        // signal from the test's terminal.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        const int spawned =
            ::posix_spawn(&child->pid_, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        child->in_ = in[1];
        child->out_ = out[0];
        child->err_ = err[0];
        if (spawned != 0) return nullptr;
        return child;
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }

    void write_input(std::string_view text) { (void)!::write(in_, text.data(), text.size()); }
    void close_input() {
        ::close(in_);
        in_ = -1;
    }
    void signal(int number) { ::kill(pid_, number); }

    // Reads standard error until it holds `text`; false after the bound.
    bool wait_for_error_text(std::string_view text) { return wait_for(err_text_, text); }
    bool wait_for_output_text(std::string_view text) { return wait_for(out_text_, text); }
    bool wait_for(const std::string& stream, std::string_view text) {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (stream.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up || !pump(100)) return false;
        }
        return true;
    }
    // Waits (bounded) for the exit; the status, or -1.
    int wait_exit() {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < give_up) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                while (pump(0)) {
                }
                status_ = status;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            pump(50);
        }
        return -1;
    }
    const std::string& out() const { return out_text_; }
    const std::string& err() const { return err_text_; }

private:
    Child() = default;
    // Moves what is readable into the texts; false when both streams ended.
    bool pump(int timeout_ms) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, timeout_ms) < 0) return false;
        bool open = false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0) continue;
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<std::size_t>(n));
                if (n > 0) open = true;
            } else {
                open = true;
            }
        }
        return open;
    }
    pid_t pid_ = -1;
    std::optional<int> status_;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
};

class Program : public drive_test::HostFixture {
protected:
    std::vector<std::string> host_options() {
        auto options = host_sim_options(rudiv::testing::ports_of(*sim_), "/tmp/voduzo-program-test");
        options.insert(options.end(), {"--remote-root", "/docs"});
        return options;
    }
    std::unique_ptr<Child> start(std::vector<std::string> options, const char* binary = FAKE_DRIVER_MOUNT_BINARY) {
        auto child = Child::start(binary, std::move(options), {{"ZEZUZ_PASSWORD", "Secret1"}});
        EXPECT_TRUE(child);
        return child;
    }
    static constexpr std::string_view kBanner = "Press Ctrl+C or send 'stop' on stdin to stop the mount.\n";
};

TEST_F(Program, StopOnStandardInputAndSigintEndWithStatusZero) {
    for (bool by_signal : {false, true}) {
        auto child = start(host_options());
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->wait_for_error_text(kBanner)) << child->err();
        if (by_signal) child->signal(SIGINT);
        else child->write_input("stop\n");
        EXPECT_EQ(child->wait_exit(), 0) << child->err();
        EXPECT_NE(child->err().find("Stopping mount...\n"), std::string::npos) << child->err();
        EXPECT_EQ(child->out(), "");
    }
}

TEST_F(Program, EndOfInputKeepsTheMountAndCapturesRunOnTheHost) {
    auto child = start(host_options());
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for_error_text(kBanner)) << child->err();
    child->write_input(R"({"type":"capture","command":"CHGLIBL"})"
                       "\n");
    child->write_input("not a command\n");
    ASSERT_TRUE(child->wait_for_error_text("unknown stdin command; use /capture <cmd> or stop\n")) << child->err();
    EXPECT_TRUE(child->wait_for_output_text("\"type\":\"captureResult\"")) << child->out();
    child->close_input();
    // End of input leaves the mount running until a signal stops it.
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait_exit(), 0) << child->err();
}

TEST_F(Program, WithoutATerminalOrPasswordTheProgramSaysSo) {
    auto child = Child::start(FAKE_DRIVER_MOUNT_BINARY, host_options(), {});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_exit(), 1);
    EXPECT_NE(child->err().find("Error: "), std::string::npos) << child->err();
}

TEST_F(Program, CapabilitiesHelpAndCommandLineErrors) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        int status;
        std::string out;  // the start of standard output
    } cases[] = {
        {"capabilities",
         {"--capabilities"},
         0,
         R"({"mcpCommandPolicyVersion":1,"mcpSqlPolicyVersion":1,"mountPaths":true,"sqlCompletion":true,"version":1})"
         "\n"},
        {"help", {"--help"}, 0, "Mount an ZID i IFS directory"},
        {"bad option", {"--frobnicate"}, 2, ""},
        {"no host", {}, 2, ""},
    };
    for (const auto& c : cases) {
        auto child = Child::start(VODUZO_MOUNT_BINARY, c.options, {});
        ASSERT_TRUE(child) << c.name;
        EXPECT_EQ(child->wait_exit(), c.status) << c.name << ": " << child->err();
        EXPECT_TRUE(child->out().starts_with(c.out)) << c.name << ": " << child->out();
        if (std::string(c.name) == "capabilities") {
            EXPECT_EQ(child->out(), c.out);
        }
    }
}

TEST_F(Program, TheRealProgramSaysWhenItCannotMount) {
    auto child = Child::start(VODUZO_MOUNT_BINARY, host_options(), {{"ZEZUZ_PASSWORD", "Secret1"}});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_exit(), 1);
    EXPECT_TRUE(child->err().starts_with("Error: ")) << child->err();
}

}  // namespace
}  // namespace program_test

