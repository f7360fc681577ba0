#include "mount/src/filesystem/startup/plan_runner.hpp"
#include "mount/src/filesystem/startup/services.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

namespace {

namespace startup = voduzo::filesystem::startup;
using startup::StartupRole;
using namespace std::chrono_literals;

using enum StartupRole;

TEST(StartupPlan, RolesFollowTheOptionsInOrder) {
    const auto full = [] {
        voduzo::filesystem::FileSystemConfiguration c;
        c.dedicated_content_session = c.dedicated_source_session = c.dedicated_directory_session = true;
        c.directory_session_count = 4;
        c.qsys_directory_workers = 4;
        return c;
    };
    auto with = [&](auto change) {
        auto c = full();
        change(c);
        return c;
    };
    const voduzo::filesystem::FileSystemConfiguration none{};
    auto ifs_filter = with([](auto& c) { c.listing_filters.ifs.push_back({}); });
    const struct {
        const char* name;
        voduzo::filesystem::FileSystemConfiguration configuration;
        bool qsys_exposed;
        std::vector<StartupRole> plan;
    } cases[] = {
        {"no option, no QSYS", none, false, {MainCommand, MainFile}},
        {"workers without QSYS",
         with([](auto& c) {
             c.dedicated_content_session = c.dedicated_source_session = c.dedicated_directory_session = false;
         }),
         false,
         {MainCommand, MainFile}},
        {"one worker with QSYS",
         with([](auto& c) {
             c.dedicated_content_session = c.dedicated_source_session = c.dedicated_directory_session = false;
             c.qsys_directory_workers = 1;
         }),
         true,
         {MainCommand, MainFile}},
        {"three directory sessions",
         with([](auto& c) {
             c.dedicated_content_session = c.dedicated_source_session = false;
             c.directory_session_count = 3;
         }),
         false,
         {MainCommand, MainFile, Directory, Directory, Directory}},
        {"an IFS listing filter drops the directory sessions",
         ifs_filter,
         false,
         {MainCommand, MainFile, Content, SourceCommand, SourceFile}},
        {"everything: fifteen roles",
         full(),
         true,
         {MainCommand, MainFile, Content, SourceCommand, SourceFile, Directory, Directory, Directory, Directory,
          QsysCommand, QsysFile, QsysCommand, QsysFile, QsysCommand, QsysFile}},
    };
    for (const auto& c : cases) EXPECT_EQ(startup::plan_roles(c.configuration, c.qsys_exposed), c.plan) << c.name;
}

// What a fake attempt does: succeed or fail, after `delay` on the clock
// (Duration::max(): never on its own).
struct Attempt {
    base::async::Duration delay = 0s;
    bool fails = false;
};

// Runs open_plan over a fake connection (its plan index) on a runtime, moving
// the manual clock a second at a time until the plan is done.
class PlanRun : public ::testing::Test {
protected:
    using Results = startup::PlanResults<std::size_t>;

    Results run(const std::vector<StartupRole>& plan, std::map<std::size_t, Attempt> attempts) {
        auto connect = [this, attempts](StartupRole, std::size_t index) {
            return attempt(index, attempts.contains(index) ? attempts.at(index) : Attempt{});
        };
        auto handle = runtime_.spawn(startup::open_plan<std::size_t>(plan, connect, budgets()));
        drive([&] { return handle.is_finished(); });
        EXPECT_TRUE(handle.is_finished());
        auto joined = runtime_.block_on(handle.join());
        EXPECT_TRUE(joined);
        return joined ? std::move(*joined) : Results{};
    }

    // Advances the clock until `done`, never waiting for real time beyond a
    // guard against a hang.
    template <class Done>
    void drive(Done done) {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            if (clock_.sleepers() > 0) clock_.advance(1s);
            std::this_thread::sleep_for(1ms);
        }
    }

    startup::PlanBudgets budgets() { return {.clock = &clock_}; }

    base::async::Awaitable<zezuz::Result<std::size_t>> attempt(std::size_t index, Attempt what) {
        {
            std::lock_guard lock(mutex_);
            started_.push_back(index);
            max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        }
        struct Leave {
            PlanRun* run;
            ~Leave() {
                std::lock_guard lock(run->mutex_);
                --run->in_flight_;
            }
        } leave{this};
        if (what.delay == base::async::Duration::max()) co_await clock_.sleep_for(24h);
        else if (what.delay > 0s) co_await clock_.sleep_for(what.delay);
        if (what.fails)
            co_return std::unexpected(zezuz::error::from_io_error(
                base::IoError(base::IoErrorKind::ConnectionRefused, "role " + std::to_string(index) + " refused")));
        co_return index;
    }

    static std::vector<std::size_t> indices(const Results& results) {
        std::vector<std::size_t> out;
        for (const auto& [index, connection] : results.opened) {
            EXPECT_EQ(index, connection);
            out.push_back(index);
        }
        return out;
    }

    base::async::ManualClock clock_;
    base::async::Runtime runtime_{base::async::Runtime::Options{2}};
    std::mutex mutex_;
    std::vector<std::size_t> started_;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
};

const std::vector<StartupRole> kFifteen{MainCommand, MainFile,    Content,   SourceCommand, SourceFile,
                                        Directory,   Directory,   Directory, Directory,     QsysCommand,
                                        QsysFile,    QsysCommand, QsysFile,  QsysCommand,   QsysFile};

TEST_F(PlanRun, AtMostFourAttemptsAreInFlightAndResultsComeInPlanOrder) {
    std::map<std::size_t, Attempt> attempts;
    // Later roles finish first, so completion order differs from plan order.
    for (std::size_t i = 0; i < kFifteen.size(); ++i) attempts[i] = {.delay = std::chrono::seconds(16 - i)};
    auto results = run(kFifteen, attempts);
    EXPECT_FALSE(results.error);
    EXPECT_EQ(max_in_flight_, 4);
    std::vector<std::size_t> all(kFifteen.size());
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(indices(results), all);
    EXPECT_EQ(started_, all) << "indices are taken in ascending order";
}

TEST_F(PlanRun, TheLowestFailingIndexWinsAndNoRoleStartsAfterAFailure) {
    // 0 and 1 open at once, so 4 and 5 start while 2 and 3 still run; 5 fails
    // at once, 2 fails later: the error of 2 is kept, 3 and 4 still finish.
    auto results = run(
        kFifteen, {{2, {.delay = 3s, .fails = true}}, {3, {.delay = 5s}}, {4, {.delay = 2s}}, {5, {.fails = true}}});
    ASSERT_TRUE(results.error);
    EXPECT_EQ(results.error->display(), "role 2 refused");
    EXPECT_EQ(indices(results), (std::vector<std::size_t>{0, 1, 3, 4}));
    EXPECT_EQ(started_, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(PlanRun, AHangingRoleTimesOutWithItsNameWhileTheOthersFinish) {
    base::log::Capture log;
    // 0, 1 and 3 finish early and their workers take 4, 5 and 6, which are
    // still under way when 2 times out at 30 s: they finish, 7 never starts.
    auto results = run({MainCommand, MainFile, Content, SourceCommand, SourceFile, Directory, Directory, Directory},
                       {{0, {.delay = 5s}},
                        {1, {.delay = 10s}},
                        {2, {.delay = base::async::Duration::max()}},
                        {3, {.delay = 20s}},
                        {4, {.delay = 29s}},
                        {5, {.delay = 29s}},
                        {6, {.delay = 25s}}});
    ASSERT_TRUE(results.error);
    EXPECT_EQ(results.error->display(), "Content service startup timed out");
    EXPECT_EQ(results.error->category(), zezuz::ErrorCategory::Connection);
    EXPECT_EQ(indices(results), (std::vector<std::size_t>{0, 1, 3, 4, 5, 6}));
    EXPECT_EQ(started_, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_NE(log.text().find("service startup attempt completed"), std::string::npos);
    EXPECT_NE(log.text().find("starting authenticated services"), std::string::npos);
}

TEST_F(PlanRun, CleanupClosesEveryOpenedConnectionInOrderPastAHangingClose) {
    base::log::Capture log;
    std::vector<std::pair<std::size_t, std::size_t>> opened{{0, 0}, {1, 1}, {3, 3}};
    std::vector<std::size_t> closed;
    auto close = [&](std::size_t connection) -> base::async::Awaitable<bool> {
        closed.push_back(connection);
        if (connection == 1) co_await clock_.sleep_for(24h);
        co_return connection != 3;
    };
    auto handle = runtime_.spawn(startup::clean_up_plan(opened, close, budgets()));
    drive([&] { return handle.is_finished(); });
    ASSERT_TRUE(handle.is_finished());
    EXPECT_EQ(closed, (std::vector<std::size_t>{0, 1, 3}));
    std::size_t warnings = 0;
    for (const auto& line : log.lines())
        if (line.find("startup cleanup could not gracefully close a service; dropping its transport") !=
            std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 2u) << "the hanging close and the failed one";
}

}  // namespace
