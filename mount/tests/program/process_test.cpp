// The mount program started as its own process against host-sim, with the
// driver that mounts nothing: standard input, standard error, signals and
// exit statuses as a user or a calling program sees them.

#include "base/testing/build_path.hpp"
#include "mount/tests/fs_host/support.hpp"
#include "mount/tests/program/child_process.hpp"
#include "mount/tests/program/program_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

namespace program_test {
namespace {

class Program : public drive_test::HostFixture {
protected:
    std::vector<std::string> host_options() {
        auto options = host_sim_options(rudiv::testing::ports_of(*sim_), "/tmp/voduzo-program-test");
        options.insert(options.end(), {"--remote-root", "/docs"});
        return options;
    }
    std::unique_ptr<Child> start(std::vector<std::string> options,
                                 const std::string& binary = base::testing::build_path(FAKE_DRIVER_MOUNT_BINARY)) {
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

// A peer that goes away while the mount writes to it (a pipe's client, the
// reader of a tool mode's output) fails that write with EPIPE: the signal
// the kernel sends with it does not end the mount.
TEST_F(Program, ASigpipeLeavesTheMountRunning) {
    auto child = start(host_options());
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for_error_text(kBanner)) << child->err();
    child->signal(SIGPIPE);
    child->write_input("stop\n");
    EXPECT_EQ(child->wait_exit(), 0) << child->err();
}

// Two runs of one test program on a machine start the same mount (same
// mount point, same id) at once; each child keeps its pipes in a runtime
// directory of its own, so neither finds the other's metadata pipe served.
TEST_F(Program, TheSameMountStartedTwiceAtOnceServesEachInItsOwnRuntimeDirectory) {
    auto first = start(host_options());
    auto second = start(host_options());
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->wait_for_error_line("Metadata socket: ")) << first->err();
    ASSERT_TRUE(second->wait_for_error_line("Metadata socket: ")) << second->err();
    const auto socket_of = [](const Child& child) {
        const auto at = child.err().find("Metadata socket: ");
        return child.err().substr(at, child.err().find('\n', at) - at);
    };
    EXPECT_NE(socket_of(*first), socket_of(*second));
    for (auto* child : {first.get(), second.get()}) {
        child->write_input("stop\n");
        EXPECT_EQ(child->wait_exit(), 0) << child->err();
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
    auto child = Child::start(base::testing::build_path(FAKE_DRIVER_MOUNT_BINARY), host_options(), {});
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
        {"help", {"--help"}, 0, "voduzo-mount: mount a ZID i host's IFS folders"},
        {"bad option", {"--frobnicate"}, 2, ""},
        {"no host", {}, 2, ""},
    };
    for (const auto& c : cases) {
        auto child = Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), c.options, {});
        ASSERT_TRUE(child) << c.name;
        EXPECT_EQ(child->wait_exit(), c.status) << c.name << ": " << child->err();
        EXPECT_TRUE(child->out().starts_with(c.out)) << c.name << ": " << child->out();
        if (std::string(c.name) == "capabilities") {
            EXPECT_EQ(child->out(), c.out);
        }
    }
}

TEST_F(Program, TheRealProgramSaysWhenItCannotMount) {
    auto child =
        Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), host_options(), {{"ZEZUZ_PASSWORD", "Secret1"}});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_exit(), 1);
    EXPECT_TRUE(child->err().starts_with("Error: ")) << child->err();
}

}  // namespace
}  // namespace program_test
