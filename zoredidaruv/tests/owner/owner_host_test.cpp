// A native owner admitted for a launch against host-sim: its session task
// (a stand-in for the session run) runs the launch start-up once, then waits
// with the owner's wait step and routes the DAP session's requests; a
// termination ends it and gives its capacity unit back.

#include "zoredidaruv/tests/owner/startup_support.hpp"

#include "zoredidaruv/src/debugger/dap/native.hpp"
#include "zoredidaruv/src/debugger/dap/native/owner.hpp"
#include "zoredidaruv/src/debugger/server/channel.hpp"

#include "base/async/runtime.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>

namespace owner_host_test {
namespace {

using namespace owner_startup;
namespace owner = native::owner;
namespace ch = dbg::server::channel;
namespace arguments = dbg::dap::arguments;
using namespace std::chrono_literals;

struct RunReport {
    std::mutex lock;
    std::vector<std::string> wakeups;
    std::optional<std::string> startup_error;
};

// The session run's road, reduced: the start-up once, then wait steps; a
// request is routed and its answer sent as one batch; the end of the
// request queue terminates; shutdown ends the loop.
base::async::Awaitable<void> launch_and_serve(std::shared_ptr<RuntimeServicesDouble> services,
                                              std::shared_ptr<RunReport> report, owner::NativeSessionTask task) {
    auto& launch = std::get<native::startup::LaunchStartupState>(task.startup);
    launch.startup_begun = true;
    launch.startup_deadline = dbg::deadline_after(task.clock->now(), dbg::seconds(60));
    auto shutdown = task.terminator.shutdown->subscribe();
    auto starting = native::startup::launch_startup(launch, shutdown, {task.executor, *task.clock, *services});
    auto started = co_await std::move(starting);
    if (!started) {
        std::lock_guard guard(report->lock);
        report->startup_error = started.error().display();
        co_return;
    }
    task.runtime = std::move(*started);
    owner::OwnerWaitState wait{shutdown, task.requests, *task.runtime, nullptr, *task.clock};
    for (;;) {
        auto woken = co_await owner::run_owner(wait);
        if (std::holds_alternative<owner::CancelledWakeup>(woken)) break;
        if (auto* request = std::get_if<owner::RequestWakeup>(&woken)) {
            if (!request->request) {
                owner::begin_termination(task.terminator, owner::kInputClosed);
                continue;
            }
            auto routing = owner::route_native_request(*task.runtime, *request->request, shutdown, *task.clock);
            auto answer = co_await std::move(routing);
            {
                std::lock_guard guard(report->lock);
                report->wakeups.push_back("request");
            }
            if (answer) (void)task.output.try_send(std::move(*answer));
            continue;
        }
        std::lock_guard guard(report->lock);
        report->wakeups.push_back(std::holds_alternative<owner::ControllerWakeup>(woken) ? "controller" : "other");
    }
    auto stopping = ch::signal_shutdown(*task.runtime->channel);
    co_await std::move(stopping);
    task.status.send(owner::OwnerStatus{owner::OwnerStatus::State::Ended, std::nullopt});
}

TEST(NativeOwner, LaunchedSessionServesRequestsUntilItsTermination) {
    auto host = owner_host::start_host(startup_model());
    ASSERT_TRUE(host);
    base::async::Runtime runtime({.worker_threads = 2});
    base::async::ManualClock clock;
    auto services = std::make_shared<RuntimeServicesDouble>();
    auto report = std::make_shared<RunReport>();
    auto settings = settings_for(*host, std::make_shared<owner_host::ProviderLog>());

    owner::NativeSessionContext context;
    context.channel_state = ch::make_channel_state();
    context.cleanup_report = dbg::dap::cleanup::native::new_cleanup_report();
    context.limits = {4 * 1024 * 1024, 8, 8, dbg::seconds(30)};
    context.services.run_native_session = [services, report](owner::NativeSessionTask task) {
        return launch_and_serve(services, report, std::move(task));
    };
    auto launch = arguments::parse_launch_arguments(
        json::parse(R"({"seq":7,"type":"request","command":"launch","arguments":{"zezuz":{"contractVersion":1,)"
                    R"("stopOnEntry":true,"program":{"library":"DBGLIB","name":"NOPARM","kind":"PGM"},)"
                    R"("parameters":{"mode":"confirmedNone"}}}})")
            .as_object());
    ASSERT_TRUE(launch) << launch.error().display();
    auto handle = owner::start_native_owner(runtime.executor(), clock, settings, std::move(*launch), std::nullopt,
                                            std::move(context));
    ASSERT_TRUE(handle) << handle.error().display();

    // A request routed after the start-up; its answer comes back as one batch.
    ASSERT_TRUE(handle->requests.try_send(json::parse(R"({"seq":8,"command":"loadedSources"})").as_object()));
    auto batch = runtime.block_on(handle->output.recv());
    ASSERT_TRUE(batch) << (report->startup_error ? *report->startup_error : "");
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ(batch->front().at("command").as_string(), "loadedSources");
    EXPECT_EQ(frames_received(*host->sim, 501), 1u);

    // The DAP session's host shutdown ends the task; its unit comes back.
    owner::record_termination(handle->control, owner::kHostShutdown, clock.now() + 5s);
    auto status = handle->status;
    auto ended = runtime.block_on(status.wait_for([](const std::optional<owner::OwnerStatus>& s) { return s.has_value(); }));
    (void)ended;
    EXPECT_EQ(handle->terminator.termination->entry()->reason, owner::kHostShutdown);
    EXPECT_TRUE(ch::is_closing(*handle->terminator.channel_state));
    std::lock_guard guard(report->lock);
    EXPECT_NE(std::find(report->wakeups.begin(), report->wakeups.end(), "request"), report->wakeups.end());
}

}  // namespace
}  // namespace owner_host_test
