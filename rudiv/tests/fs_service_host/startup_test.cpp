// Starting a command and a file session together against host-sim, with the
// start and cleanup budgets on a manual clock.

#include "rudiv/src/startup/services.hpp"

#include "rudiv/tests/fs_service_host/support.hpp"

#include "base/async/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace fs_service_test {
namespace {

using namespace std::chrono_literals;
using rudiv::startup::ServiceSessions;
using rudiv::startup::start_services;

class StartupTest : public HostFixture {
protected:
    // The names of the command server's jobs. Jobs of earlier tests may still
    // be ending, so tests compare sets of names rather than counts.
    static std::set<std::string> command_jobs() {
        std::set<std::string> names;
        auto jobs = sim_->jobs();
        if (!jobs) return names;
        for (const auto& job : *jobs)
            if (job.ends_with("QZRCSRVS")) names.insert(job);
        return names;
    }
    static bool has_new_job(const std::set<std::string>& before) {
        for (const auto& job : command_jobs())
            if (!before.contains(job)) return true;
        return false;
    }
    // Runs the start on the test I/O context; `drive` is called between
    // handlers until it answers true (it advances the manual clock).
    template <class Drive>
    static zezuz::Result<ServiceSessions> start(base::async::ManualClock& clock, Drive drive) {
        auto context = rudiv::testing::sign_on(*sim_);
        if (!context) return std::unexpected(context.error());
        auto& io = rudiv::testing::test_io();
        io.restart();
        std::optional<zezuz::Result<ServiceSessions>> result;
        auto task = [&]() -> boost::asio::awaitable<void> {
            result.emplace(co_await start_services(*context, sim_->port("command"), sim_->port("file"),
                                                   {.clock = clock, .start = 30s, .cleanup = 5s}));
        };
        boost::asio::co_spawn(io, task(), boost::asio::detached);
        bool driven = false;
        while (!result) {
            if (!driven) driven = drive();
            if (io.run_one_for(20ms) == 0 && io.stopped()) io.restart();
        }
        return std::move(*result);
    }
};

TEST_F(StartupTest, BothSessionsStart) {
    base::async::ManualClock clock;
    auto started = start(clock, [] { return true; });
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_FALSE(started->command.channel.job_name().empty());
    EXPECT_FALSE(started->files.job_name.empty());
}

TEST_F(StartupTest, FileServerThatNeverAnswersTimesOutAndTheCommandJobIsEnded) {
    const auto jobs_before = command_jobs();
    ASSERT_TRUE(sim_->set_fault({.name = "hang", .server = "file", .request = "connect", .once = true}));
    base::async::ManualClock clock;
    auto started = start(clock, [&] {
        // The command start is done (its race no longer sleeps) and its job runs.
        if (clock.sleepers() != 1 || !has_new_job(jobs_before)) return false;
        clock.advance(30s);
        return true;
    });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "file service startup timed out");
    EXPECT_EQ(started.error().category(), zezuz::ErrorCategory::Connection);
    for (int i = 0; i < 1500 && has_new_job(jobs_before); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(has_new_job(jobs_before));
}

TEST_F(StartupTest, AFailedStartIsTheResultAndTheCommandErrorWinsWhenBothFail) {
    struct Case {
        bool command_fails;
        bool file_fails;
        std::string_view failing_server;
    };
    for (const auto& c : {Case{true, false, "command"}, Case{false, true, "file"}, Case{true, true, "command"}}) {
        SCOPED_TRACE(std::string(c.failing_server) + (c.command_fails && c.file_fails ? " (both)" : ""));
        if (c.command_fails) {
            ASSERT_TRUE(
                sim_->set_fault({.name = "close", .server = "command", .request = "start-server", .once = true}));
        }
        if (c.file_fails) {
            ASSERT_TRUE(sim_->set_fault(
                {.name = "return-code", .server = "file", .request = "start-server", .once = true, .value = 1}));
        }
        base::async::ManualClock clock;
        auto started = start(clock, [] { return true; });
        ASSERT_FALSE(started);
        // The file server's refusal names its service; a dropped command
        // connection does not.
        const bool file_error = started.error().display().find("file-service") != std::string::npos;
        EXPECT_EQ(file_error, c.failing_server == "file") << started.error().display();
        (void)sim_->clear_faults();
    }
}

}  // namespace
}  // namespace fs_service_test
