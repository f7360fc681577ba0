// The runner's requests answered by the mount program itself: voduzo-mount
// (with its driver that mounts nothing) signed on to host-sim, started as its
// own process with a command catalogue, serves its command pipe; the mount
// table names its mount point as the drive of mount 0x1A2B. The action list,
// the load and the run of a configured action, and a copy the mount refuses,
// through the program.

#include "windows-shell-common/actions.hpp"
#include "windows-shell-common/library_copy.hpp"

#include "program_child.hpp"

#include "base/testing/build_path.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>


namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMountId = 0x1A2B;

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
        mount_ = std::make_unique<program_child::Child>(std::vector<std::string>{base::testing::build_path(FAKE_DRIVER_MOUNT_BINARY), "--host", "127.0.0.1", "--user", "testuser",
                        "--signon-port", std::to_string(sim_->port("signon")), "--command-port",
                        std::to_string(sim_->port("command")), "--file-port", std::to_string(file ? file : 1),
                        "--mount-point", (root_ / "drive").string(), "--remote-root", "/docs", "--mount-id", "0x1A2B",
                        "--commands-config", (root_ / "commands.json").string()},
                       program_child::Options{.add_env = {"ZEZUZ_PASSWORD=Secret1"}});
        ASSERT_GT(mount_->pid(), 0);
        ASSERT_TRUE(mount_->wait_for("Command socket: ")) << mount_->err();
    }
    void TearDown() override {
        mount_.reset();
        sim_.reset();
        ::unsetenv("VODUZO_TEST_MOUNT_TABLE");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root_;
    std::unique_ptr<hostsim::testing::HostSim> sim_;
    std::unique_ptr<program_child::Child> mount_;
};

TEST_F(OnTheMount, TheMountsActionRunsFromTheDrivePath) {
    const auto file = (root_ / "drive" / "a.txt").string();
    auto list = actions::request_actions(file);
    ASSERT_TRUE(list) << list.error() << "\n" << mount_->err();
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
    program_child::Child runner({base::testing::build_path(QUOVANTA_COMMAND_BINARY), "--copy-objects", "--mount-id",
                                 "1A2B", "--path", (root_ / "drive" / "a.txt").string()},
                                {.drop_env = {"DISPLAY", "WAYLAND_DISPLAY"}});
    ASSERT_GT(runner.pid(), 0);
    EXPECT_EQ(runner.finish(), 1);
    EXPECT_EQ(runner.err(), "Select QSYS items to copy\n");
}

}  // namespace
