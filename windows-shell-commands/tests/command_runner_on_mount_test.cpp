// The runner's requests answered by the mount program itself: voduzo-mount
// (with its driver that mounts nothing) signed on to host-sim, started as its
// own process with a command catalogue, serves its command pipe; the mount
// table names its mount point as the drive of mount 0x1A2B. The action list,
// the load and the run of a configured action, and a copy the mount refuses,
// through the program.

#include "windows-shell-common/actions.hpp"
#include "windows-shell-common/library_copy.hpp"

#include "base/testing/build_path.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMountId = 0x1A2B;

struct Process {
    pid_t pid = -1;
    int err = -1;
    std::string text;

    // Reads standard error until `label` appears or the process ends.
    bool wait_for(std::string_view label) {
        char chunk[4096];
        while (text.find(label) == std::string::npos) {
            const ssize_t n = ::read(err, chunk, sizeof chunk);
            if (n <= 0) return false;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }
    int finish() {
        if (pid <= 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        char chunk[4096];
        for (ssize_t n; (n = ::read(err, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
        ::close(err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

Process start(std::vector<std::string> args, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int err[2];
    Process p;
    if (::pipe2(err, O_CLOEXEC) != 0) return p;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (::posix_spawn(&p.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) p.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    p.err = err[0];
    return p;
}

class OnTheMount : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv-runner-mount-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::filesystem::create_directories(root_ / "ifs" / "docs");
        std::filesystem::create_directories(root_ / "runtime");
        std::filesystem::create_directories(root_ / "drive");
        ::chmod((root_ / "runtime").c_str(), 0700);
        std::ofstream(root_ / "ifs" / "docs" / "a.txt") << "0123456789";
        std::filesystem::create_directories(root_ / "ifs" / "docs" / "sub");
        std::ofstream(root_ / "ifs" / "docs" / "sub" / "b.txt") << "b";
        hostsim::testing::Options options;
        options.extra["ifsRoot"] = (root_ / "ifs").string();
        auto sim = hostsim::testing::HostSim::start(std::move(options));
        ASSERT_TRUE(sim) << sim.error();
        sim_ = std::move(*sim);
        std::ofstream(root_ / "commands.json") << R"json({"version":1,"commands":[
            {"id":"touch","type":"cmd","title":"Touch","prompt":false,"objectType":"*IFS","cmd":"CHGATR OBJ('&IFS_PATH') ATR(*READONLY) VALUE(*NO)"}]})json";
        std::ofstream(root_ / "mountinfo")
            << "36 25 0:99 / " << (root_ / "drive").string() << " rw - fuse.voduzo "
            << windows_shell_common::library_copy::drive_source_name(kMountId, "host") << " rw,user_id=" << ::geteuid()
            << ",group_id=0\n";
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        ::setenv("VODUZO_TEST_MOUNT_TABLE", (root_ / "mountinfo").c_str(), 1);
        const auto file = sim_->port("file");
        mount_ = start({base::testing::build_path(FAKE_DRIVER_MOUNT_BINARY), "--host", "127.0.0.1", "--user", "testuser",
                        "--signon-port", std::to_string(sim_->port("signon")), "--command-port",
                        std::to_string(sim_->port("command")), "--file-port", std::to_string(file ? file : 1),
                        "--mount-point", (root_ / "drive").string(), "--remote-root", "/docs", "--mount-id", "0x1A2B",
                        "--commands-config", (root_ / "commands.json").string()},
                       {"ZEZUZ_PASSWORD=Secret1"});
        ASSERT_GT(mount_.pid, 0);
        ASSERT_TRUE(mount_.wait_for("Command socket: ")) << mount_.text;
        ASSERT_TRUE(mount_.wait_for("\n")) << mount_.text;
    }
    void TearDown() override {
        if (mount_.pid > 0) {
            ::kill(mount_.pid, SIGTERM);
            mount_.finish();
        }
        sim_.reset();
        ::unsetenv("VODUZO_TEST_MOUNT_TABLE");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root_;
    std::unique_ptr<hostsim::testing::HostSim> sim_;
    Process mount_;
};

TEST_F(OnTheMount, TheMountsActionRunsFromTheDrivePath) {
    const auto file = (root_ / "drive" / "a.txt").string();
    auto list = actions::request_actions(file);
    ASSERT_TRUE(list) << list.error() << "\n" << mount_.text;
    EXPECT_EQ(list->mount_id, kMountId);
    ASSERT_FALSE(list->actions.empty());
    const auto& touch = list->actions[0];
    EXPECT_EQ(touch.id, "touch");
    EXPECT_EQ(touch.title, "Touch");
    EXPECT_FALSE(touch.prompt);
    EXPECT_EQ(touch.revision.size(), 64u);

    auto loaded = actions::load_configured_action(kMountId, "touch", touch.revision, file);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->cmd, "CHGATR OBJ('&IFS_PATH') ATR(*READONLY) VALUE(*NO)");
    EXPECT_EQ(loaded->relative_path, "a.txt");
    EXPECT_EQ(actions::load_configured_action(kMountId, "touch", std::string(64, '0'), file).error(),
              "This command is no longer available");

    // A path below a folder reaches the mount with backslashes between its
    // components, which the mount reads as the drive's separators.
    auto nested = actions::request_actions((root_ / "drive" / "sub" / "b.txt").string());
    ASSERT_TRUE(nested) << nested.error();
    ASSERT_FALSE(nested->actions.empty());
    EXPECT_EQ(nested->actions[0].id, "touch");

    const auto ran = actions::run_configured_action(kMountId, "touch", touch.revision, file, {});
    EXPECT_FALSE(ran.failed) << ran.text;
    EXPECT_FALSE(ran.text.empty());
    // A revision the catalogue does not have is the mount's refusal, shown
    // as the run's failure.
    const auto stale = actions::run_configured_action(kMountId, "touch", std::string(64, 'a'), file, {});
    EXPECT_FALSE(stale.failed);
    EXPECT_TRUE(stale.text.ends_with("Command failed: The command catalogue changed; reopen the action")) << stale.text;
}

TEST_F(OnTheMount, ACopyTheMountRefusesEndsTheRunnerWithItsText) {
    auto runner = start({base::testing::build_path(QUOVANTA_COMMAND_BINARY), "--copy-objects", "--mount-id", "1A2B",
                         "--path", (root_ / "drive" / "a.txt").string()},
                        {"DISPLAY=", "WAYLAND_DISPLAY="});
    ASSERT_GT(runner.pid, 0);
    EXPECT_EQ(runner.finish(), 1);
    EXPECT_EQ(runner.text, "Select QSYS items to copy\n");
}

}  // namespace
