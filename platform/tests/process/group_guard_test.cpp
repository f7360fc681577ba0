// The guard of a child's process group as its starter meets it: dropping the
// keep-alive ends the whole group (what the child started in it included),
// and a group the guard cannot join is refused with no guard left running.

#include "platform/src/process/child.hpp"
#include "platform/src/process/group_guard.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace platform::process {
namespace {

using namespace std::chrono_literals;

ExitStatus reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ExitStatus out;
    if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
    return out;
}

// The fields of /proc/<pid>/stat after the command name: state, parent, group.
struct ProcStat {
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
};
std::optional<ProcStat> proc_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    ProcStat s;
    if (std::sscanf(line.c_str() + close + 1, " %c %d %d", &s.state, &s.parent, &s.group) != 3) return std::nullopt;
    return s;
}

// Whether `pid` is gone or only a zombie (a child of init that is not reaped
// at once in a container).
bool ended(pid_t pid) {
    for (int i = 0; i < 5'000; ++i) {
        const auto s = proc_stat(pid);
        if (!s || s->state == 'Z' || s->state == 'X') return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The processes whose parent is this process.
std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (auto s = proc_stat(pid); s && s->parent == ::getpid()) out.push_back(pid);
    }
    return out;
}

TEST(GroupGuard, DroppingTheKeepAliveEndsTheWholeGroup) {
    // The child starts a sleeper in its group and names it.
    auto child = spawn({.program = "/bin/sh",
                        .arguments = {"-c", "sleep 60 & echo $!; wait"},
                        .stdin_mode = StreamMode::Null,
                        .stderr_mode = StreamMode::Null});
    ASSERT_TRUE(child) << child.error()->display();
    std::string said;
    for (int i = 0; i < 5'000 && said.find('\n') == std::string::npos; ++i) {
        char buf[64];
        const ssize_t n = ::read(child->stdout_fd.get(), buf, sizeof buf);
        if (n > 0) said.append(buf, static_cast<std::size_t>(n));
        else std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(said.find('\n'), std::string::npos);
    const pid_t sleeper = std::stoi(said);

    auto guard = guard_group(child->pid);
    ASSERT_TRUE(guard) << guard.error()->display();
    const auto joined = proc_stat(guard->process.pid);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->group, child->pid);
    // Nothing ends while the keep-alive is held.
    std::this_thread::sleep_for(50ms);
    const auto waiting = proc_stat(sleeper);
    ASSERT_TRUE(waiting);
    EXPECT_NE(waiting->state, 'Z');

    guard->keep_alive = base::UniqueFd();
    EXPECT_EQ(reap(guard->process.pid).signal, SIGKILL);
    EXPECT_EQ(reap(child->pid).signal, SIGKILL);
    EXPECT_TRUE(ended(sleeper));
}

TEST(GroupGuard, AGroupItCannotJoinIsRefusedWithNoGuardLeft) {
    // A child already reaped: its group is gone.
    auto child = spawn({.program = "/bin/true",
                        .stdin_mode = StreamMode::Null,
                        .stdout_mode = StreamMode::Null,
                        .stderr_mode = StreamMode::Null});
    ASSERT_TRUE(child) << child.error()->display();
    const pid_t gone = child->pid;
    EXPECT_EQ(reap(gone).code, 0);
    const auto before = own_children();
    for (const pid_t group : {pid_t{0}, pid_t{-1}, gone}) {
        SCOPED_TRACE(group);
        auto guard = guard_group(group);
        EXPECT_FALSE(guard);
        // No child but those of before (some of which may have ended since).
        for (const pid_t pid : own_children())
            EXPECT_NE(std::find(before.begin(), before.end(), pid), before.end()) << "a process " << pid << " was left";
    }
}

}  // namespace
}  // namespace platform::process
