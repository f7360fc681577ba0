// Admission of native owners (limits, the process-wide capacity of 8 units,
// start-up state preparation) and the first-wins termination record.

#include "zoredidaruv/src/debugger/dap/native/owner.hpp"

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <functional>
#include <thread>

namespace owner_test {
namespace {

namespace json = boost::json;
namespace native = zoredidaruv::debugger::dap::native;
namespace owner = native::owner;
namespace arguments = zoredidaruv::debugger::dap::arguments;
using zoredidaruv::debugger::DebuggerConnectionSettings;

owner::DapSessionLimits pipe_limits() {
    return {4 * 1024 * 1024, 8, 8, zoredidaruv::debugger::seconds(30)};
}

TEST(SessionLimits, BoundsAndTheJointRule) {
    struct Case {
        const char* what;
        owner::DapSessionLimits limits;
        bool valid;
    };
    using zoredidaruv::debugger::WaitDuration;
    const Case cases[] = {
        {"the debug pipe's", pipe_limits(), true},
        {"message 1,023", {1023, 8, 8, {30, 0}}, false},
        {"message 1,024", {1024, 8, 8, {30, 0}}, true},
        {"message 16 MiB", {16 * 1024 * 1024, 1, 1, {30, 0}}, true},
        {"message 16 MiB + 1", {16 * 1024 * 1024 + 1, 1, 1, {30, 0}}, false},
        {"input queue 0", {1024, 0, 8, {30, 0}}, false},
        {"output queue 257", {1024, 8, 257, {30, 0}}, false},
        {"queues 256 within the joint rule", {1024, 256, 256, {30, 0}}, true},
        {"4 MiB with 8 and 9", {4 * 1024 * 1024, 8, 9, {30, 0}}, false},
        {"timeout zero", {1024, 8, 8, {0, 0}}, false},
        {"timeout 120 s", {1024, 8, 8, {120, 0}}, true},
        {"timeout 120 s + 1 ns", {1024, 8, 8, {120, 1}}, false},
    };
    for (const auto& c : cases) {
        auto checked = owner::check_session_limits(c.limits);
        EXPECT_EQ(checked.has_value(), c.valid) << c.what;
        if (!checked) {
            EXPECT_EQ(checked.error().display(), "invalid DAP queue, size or coordination limits");
        }
    }
}

// An attach plan of a program in an existing job.
arguments::AttachArguments plan() {
    arguments::AttachArguments p;
    p.library = "DBGLIB";
    p.name = "ORDERS";
    p.job = "123456/QUSER/LOOPER";
    p.request_seq = 2;
    return p;
}

arguments::LaunchArguments launch_record() {
    arguments::LaunchArguments launch;
    launch.library = "DBGLIB";
    launch.name = "ORDERS";
    launch.request_seq = 1;
    return launch;
}

DebuggerConnectionSettings granted_settings() {
    DebuggerConnectionSettings settings;
    settings.native_execution = true;
    return settings;
}

// What the parked session runs report, under one lock.
struct RunCounters {
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    int launches = 0;
    void update(const std::function<void(RunCounters&)>& change) {
        {
            std::lock_guard guard(lock);
            change(*this);
        }
        changed.notify_all();
    }
};

// A session run that parks until the DAP session drops its request sender,
// then ends (and gives its capacity unit back).
base::async::Awaitable<void> parked_run(std::shared_ptr<RunCounters> counters, owner::NativeSessionTask task) {
    const bool launch = std::holds_alternative<native::startup::LaunchStartupState>(task.startup);
    counters->update([launch](RunCounters& c) {
        ++c.running;
        if (launch) ++c.launches;
    });
    while (co_await task.requests.recv()) {
    }
    // The task's state, its capacity unit with it, goes before the count drops.
    { auto released = std::move(task); }
    counters->update([](RunCounters& c) { --c.running; });
}

struct ParkedRun {
    std::shared_ptr<RunCounters> counters = std::make_shared<RunCounters>();

    owner::NativeSessionServices services() const {
        owner::NativeSessionServices services;
        // The coroutine takes its state as parameters: a capturing lambda's
        // captures would not outlive the call.
        services.run_native_session = [shared = counters](owner::NativeSessionTask task) {
            return parked_run(shared, std::move(task));
        };
        return services;
    }
    // Blocks until the runs report what `done` asks for (the runtime's
    // threads are scheduled meanwhile; nothing is timed).
    void wait_until(const std::function<bool(const RunCounters&)>& done) const {
        std::unique_lock guard(counters->lock);
        ASSERT_TRUE(counters->changed.wait_for(guard, std::chrono::minutes(1), [&] { return done(*counters); }));
    }
};

owner::NativeSessionContext context_with(const ParkedRun& run) {
    owner::NativeSessionContext context;
    context.channel_state = zoredidaruv::debugger::server::channel::make_channel_state();
    context.cleanup_report = zoredidaruv::debugger::dap::cleanup::native::new_cleanup_report();
    context.limits = pipe_limits();
    context.services = run.services();
    return context;
}

TEST(OwnerAdmission, EightOwnersAndTheNinthRefused) {
    base::async::Runtime runtime({.worker_threads = 4});
    base::async::ManualClock clock;
    ParkedRun run;
    std::vector<owner::NativeOwnerHandle> owners;
    // Started from several threads at once, as DAP sessions do.
    std::mutex lock;
    std::vector<std::thread> starters;
    std::atomic<int> refused{0};
    for (int i = 0; i < 12; ++i)
        starters.emplace_back([&, i] {
            auto started = owner::start_native_owner(runtime.executor(), clock, granted_settings(),
                                                     i % 2 ? std::optional(launch_record()) : std::nullopt,
                                                     i % 2 ? std::nullopt : std::optional(plan()), context_with(run));
            std::lock_guard guard(lock);
            if (started) owners.push_back(std::move(*started));
            else {
                EXPECT_EQ(started.error().display(), owner::kCapacityOccupied);
                EXPECT_EQ(started.error().category(), zezuz::ErrorCategory::Conflict);
                ++refused;
            }
        });
    for (auto& t : starters) t.join();
    EXPECT_EQ(owners.size(), 8u);
    EXPECT_EQ(refused, 4);
    run.wait_until([](const RunCounters& c) { return c.running == 8; });

    // One session ends normally: its unit comes back.
    owners.pop_back();
    run.wait_until([](const RunCounters& c) { return c.running == 7; });
    auto again = owner::start_native_owner(runtime.executor(), clock, granted_settings(), std::nullopt, plan(),
                                           context_with(run));
    ASSERT_TRUE(again) << again.error().display();
    owners.push_back(std::move(*again));
    EXPECT_FALSE(owner::start_native_owner(runtime.executor(), clock, granted_settings(), std::nullopt, plan(),
                                           context_with(run)));
    owners.clear();
    run.wait_until([](const RunCounters& c) { return c.running == 0; });
}

TEST(OwnerAdmission, FailedStartsGiveTheirUnitBack) {
    base::async::Runtime runtime({.worker_threads = 2});
    base::async::ManualClock clock;
    ParkedRun run;
    struct Case {
        const char* what;
        DebuggerConnectionSettings settings;
        bool launch;
        bool attach;
        owner::DapSessionLimits limits;
        const char* error;
    };
    DebuggerConnectionSettings ungranted;
    const Case cases[] = {
        {"no plan at all", granted_settings(), false, false, pipe_limits(), "startup plan missing"},
        {"limits", granted_settings(), true, false, {1023, 8, 8, {30, 0}},
         "invalid DAP queue, size or coordination limits"},
        {"launch without the grant", ungranted, true, false, pipe_limits(), "native entry launch options are unsupported"},
        {"attach without the grant", ungranted, false, true, pipe_limits(), "attach requires retained cleanup"},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 9; ++i) {
            auto context = context_with(run);
            context.limits = c.limits;
            auto started = owner::start_native_owner(runtime.executor(), clock, c.settings,
                                                     c.launch ? std::optional(launch_record()) : std::nullopt,
                                                     c.attach ? std::optional(plan()) : std::nullopt, std::move(context));
            ASSERT_FALSE(started) << c.what;
            EXPECT_EQ(started.error().display(), c.error) << c.what;
        }
    }
    // Eight further starts still succeed; with both a launch and a plan the launch is prepared.
    std::vector<owner::NativeOwnerHandle> owners;
    for (int i = 0; i < 8; ++i) {
        auto started = owner::start_native_owner(runtime.executor(), clock, granted_settings(), launch_record(), plan(),
                                                 context_with(run));
        ASSERT_TRUE(started) << started.error().display();
        owners.push_back(std::move(*started));
    }
    run.wait_until([](const RunCounters& c) { return c.launches == 8; });
    owners.clear();
    run.wait_until([](const RunCounters& c) { return c.running == 0; });
}

TEST(OwnerAdmission, AttachMarksTheChannelAsServingAnExternalTarget) {
    base::async::Runtime runtime({.worker_threads = 1});
    base::async::ManualClock clock;
    ParkedRun run;
    auto context = context_with(run);
    auto state = context.channel_state;
    auto started = owner::start_native_owner(runtime.executor(), clock, granted_settings(), std::nullopt, plan(),
                                             std::move(context));
    ASSERT_TRUE(started);
    EXPECT_TRUE(zoredidaruv::debugger::server::channel::read_channel_status(*state).external_target);
}

owner::NativeTerminator terminator(base::async::Clock& clock) {
    auto [shutdown, unused] = base::async::watch(false);
    return owner::NativeTerminator{std::make_shared<owner::NativeTermination>(),
                                   std::make_shared<zoredidaruv::debugger::CancellationSender>(std::move(shutdown)),
                                   zoredidaruv::debugger::server::channel::make_channel_state(), &clock};
}

TEST(Termination, FirstReasonAndDeadlineStayAndEveryRecordPublishesShutdown) {
    base::async::ManualClock clock;
    auto t = terminator(clock);
    auto receiver = t.shutdown->subscribe();
    EXPECT_FALSE(receiver.borrow());
    const auto first = owner::begin_termination(t, owner::kInputClosed);
    EXPECT_EQ(first, clock.now() + std::chrono::seconds(30));
    EXPECT_TRUE(receiver.borrow());
    EXPECT_TRUE(zoredidaruv::debugger::server::channel::is_closing(*t.channel_state));
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(owner::begin_termination(t, owner::kOutputClosed), first) << "the deadline in force is the first";
    owner::record_termination(t, owner::kHostShutdown, clock.now());
    const auto entry = t.termination->entry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->reason, owner::kInputClosed);
    EXPECT_EQ(entry->deadline, first);
    EXPECT_FALSE(entry->failure_category);
}

TEST(Termination, FirstFailureCategoryAndCancellationsAfterShutdown) {
    base::async::ManualClock clock;
    auto t = terminator(clock);
    // A cancellation before the shutdown is a native failure.
    EXPECT_TRUE(owner::native_failure_from_error(t, zoredidaruv::debugger::cancellation_error()));
    EXPECT_EQ(t.termination->entry()->reason, owner::kNativeFailure);
    EXPECT_EQ(t.termination->entry()->failure_category, zezuz::ErrorCategory::Connection);
    // After it, not.
    EXPECT_FALSE(owner::native_failure_from_error(t, zoredidaruv::debugger::cancellation_error()));

    auto u = terminator(clock);
    owner::record_native_failure(u, zezuz::ErrorCategory::Conflict);
    owner::record_native_failure(u, zezuz::ErrorCategory::Connection);
    EXPECT_EQ(u.termination->entry()->failure_category, zezuz::ErrorCategory::Conflict);
    EXPECT_TRUE(owner::native_failure_from_error(u, zoredidaruv::debugger::protocol_error("x")));
    EXPECT_EQ(u.termination->entry()->failure_category, zezuz::ErrorCategory::Conflict);
}

TEST(Termination, ControllerOutcome) {
    using State = owner::ControllerOutcome::State;
    EXPECT_EQ(owner::controller_unfinished_error({State::NotFinished}).error().display(),
              "DAP controller has not finished");
    EXPECT_TRUE(owner::controller_unfinished_error({State::Finished}));
    auto failed = owner::controller_unfinished_error({State::Failed, zezuz::ErrorCategory::Data, "lost"});
    EXPECT_EQ(failed.error().display(), "lost");
    EXPECT_EQ(failed.error().category(), zezuz::ErrorCategory::Data);
}

}  // namespace
}  // namespace owner_test
