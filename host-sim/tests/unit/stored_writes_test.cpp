// Writes answered before they are stored: a job's request waits until the
// writes other jobs had answered when it came are stored, and no longer.

#include "host-sim/src/net/stored_writes.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace hostsim::net {
namespace {

// The scheduler state of a thread of this process ('S' while it sleeps).
char state_of(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

TEST(StoredWrites, NothingPendingNothingToWaitFor) {
    StoredWrites::wait_for_earlier();
    { auto stored = StoredWrites::begin(); }
    StoredWrites::wait_for_earlier();
    // Moved from, a pending write ends once.
    auto first = StoredWrites::begin();
    auto second = std::move(first);
    second = StoredWrites::Pending{};
    StoredWrites::wait_for_earlier();
}

TEST(StoredWrites, ARequestWaitsUntilTheWritesAnsweredBeforeItAreStored) {
    if (state_of(static_cast<pid_t>(::syscall(SYS_gettid))) != 'R')
        GTEST_SKIP() << "/proc does not show the scheduler state of threads";
    auto pending = StoredWrites::begin();
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::thread job([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        StoredWrites::wait_for_earlier();
        returned = true;
    });
    // Until the other job sleeps in its wait (or, wrongly, has gone past it).
    while (!returned && (tid == 0 || state_of(tid) != 'S')) std::this_thread::yield();
    EXPECT_FALSE(returned);
    pending = StoredWrites::Pending{};
    job.join();
    EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace hostsim::net
