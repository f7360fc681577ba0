#include "mount/src/command_jobs/command_jobs.hpp"

#include "rudiv/tests/support/host_client.hpp"

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace voduzo::command_jobs {
namespace {

using base::async::JoinHandle;

std::string error_of(const CaptureResult& result) { return result ? std::string("(succeeded)") : result.error(); }

base::async::Awaitable<void> store(base::async::Awaitable<base::async::JoinResult<CaptureResult>> join,
                                   std::optional<CaptureResult>& into) {
    auto joined = co_await std::move(join);
    if (joined) into = std::move(*joined);
}

TEST(CommandQueue, CommandsAreCheckedBeforeTheyAreQueued) {
    const struct {
        std::string command;
        std::optional<std::string_view> refusal;
    } cases[] = {
        {" \t\n ", kUsage},
        {"", kUsage},
        {"\u3000\u00A0", kUsage},
        {"DSPLIB\n", kOneLine},
        {"DSPLIB X\rY", kOneLine},
        {std::string("DSPLIB \0X", 9), kOneLine},
        {"  DSPLIB QGPL", std::nullopt},
        {"CHGOBJD TEXT('It''s')", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(check_command(c.command), c.refusal);
    }
}

// The executor on an I/O context nobody runs takes no job: eight are queued,
// the ninth is refused at once; when the executor goes with its context, the
// eight waiting requesters learn that it stopped and later ones that it is
// unavailable.
TEST(CommandQueue, FullUnavailableAndStopped) {
    auto executor_context = std::make_unique<boost::asio::io_context>();
    QueueSettings settings{.host = "h", .user = "U"};
    settings.environment.current_library = "CUR";
    CommandJobs jobs = start_command_queue(executor_context->get_executor(), settings);
    EXPECT_EQ(jobs.debug_settings.current_library, std::optional<std::string>("CUR"));

    boost::asio::io_context requesters;
    std::vector<JoinHandle<CaptureResult>> waiting;
    for (std::size_t i = 0; i < kQueueCapacity; ++i)
        waiting.push_back(base::async::spawn(requesters.get_executor(), submit_capture(jobs, "DSPLIB QGPL")));
    auto refused = base::async::spawn(requesters.get_executor(), submit_capture(jobs, "DSPLIB QGPL"));
    requesters.poll();
    ASSERT_TRUE(refused.is_finished());
    for (const auto& handle : waiting) EXPECT_FALSE(handle.is_finished());
    auto result_of = [&](JoinHandle<CaptureResult>& handle) -> CaptureResult {
        std::optional<CaptureResult> out;
        auto op = handle.join();
        (void)base::async::spawn(requesters.get_executor(), store(std::move(op), out));
        requesters.restart();
        requesters.poll();
        return out ? std::move(*out) : CaptureResult(std::unexpected(std::string("not finished")));
    };
    EXPECT_EQ(error_of(result_of(refused)), kQueueFull);

    executor_context.reset();
    for (auto& handle : waiting) EXPECT_EQ(error_of(result_of(handle)), kStopped);
    auto late = base::async::spawn(requesters.get_executor(), submit_capture(jobs, "DSPLIB QGPL"));
    EXPECT_EQ(error_of(result_of(late)), kUnavailable);
}

// Against host-sim as its own process: four commands that never end hold the
// four workers, eight more wait, the thirteenth is refused; when the mount's
// runtime stops mid-job every requester hears that the outcome is unknown.
class CommandQueueOnHost : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = rudiv::testing::start_signed_on(boost::json::object{{"ifsRoot", "ifs"}});
        ASSERT_TRUE(host_);
        std::filesystem::create_directories(host_->sim->dir() / "ifs" / "tmp");
        auto scripted = host_->sim->control(
            {{"scriptedCommand", {{"name", "ZNEVER"}, {"hang", true}, {"print", boost::json::array{"never"}}}}});
        ASSERT_TRUE(scripted) << scripted.error();
        auto quick = host_->sim->control(
            {{"scriptedCommand", {{"name", "ZQUICK"}, {"print", boost::json::array{"quick output"}}}}});
        ASSERT_TRUE(quick) << quick.error();
    }

    QueueSettings settings() const {
        QueueSettings s{.host = "localhost", .user = "DEVUSER", .connection = host_->context};
        s.ports = rudiv::one_shot::OneShotPorts{0, host_->sim->port("command"), host_->sim->port("file")};
        return s;
    }

    // How often the host has run `command` since it started.
    std::uint64_t runs_of(const std::string& command) {
        auto counts = host_->sim->control({{"commandCounts", true}});
        if (!counts) return 0;
        const auto& table = counts->at("commands").as_object();
        auto it = table.find(command);
        return it == table.end() ? 0 : it->value().to_number<std::uint64_t>();
    }

    // Waits (bounded, about 60 s on a loaded machine) until the host has run
    // `command` `times` times.
    bool host_ran(const std::string& command, std::uint64_t times) {
        for (int i = 0; i < 6000; ++i) {
            if (runs_of(command) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::unique_ptr<rudiv::testing::SignedOnHost> host_;
};

TEST_F(CommandQueueOnHost, ACaptureRunsThroughTheQueue) {
    base::async::Runtime runtime(base::async::Runtime::Options{.worker_threads = 2});
    CommandJobs jobs = start_command_queue(runtime.executor(), settings());
    CaptureResult result = runtime.block_on(submit_capture(jobs, "ZQUICK"));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->return_code, 0);
    EXPECT_NE(result->output.find("quick output"), std::string::npos) << result->output;
    // An evidence compile goes through the same queue and runs the command
    // itself in its one-shot job.
    EvidenceResult evidence = runtime.block_on(submit_evidence(jobs, "ZQUICK"));
    ASSERT_TRUE(evidence.has_value()) << evidence.error();
    EXPECT_EQ(evidence->reply.return_code, 0);
    EXPECT_FALSE(evidence->job_name.empty());
    EXPECT_EQ(runs_of("ZQUICK"), 2u);
    // The checks come before the queue for every kind of job.
    EvidenceResult blank = runtime.block_on(submit_evidence(jobs, "  "));
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error(), kUsage);
}

TEST_F(CommandQueueOnHost, FullQueueThenTheExecutorStoppedMidJob) {
    // Made first and so ended last: the queue's workers, ended before it,
    // may still hand a completion to a requester's strand as they stop.
    base::async::Runtime requesters(base::async::Runtime::Options{.worker_threads = 1});
    auto runtime = std::make_unique<base::async::Runtime>(base::async::Runtime::Options{.worker_threads = 2});
    CommandJobs jobs = start_command_queue(runtime->executor(), settings());
    // The requesters wait on a runtime of their own, which goes on.
    std::vector<JoinHandle<CaptureResult>> running;
    for (std::size_t i = 0; i < kWorkers; ++i) running.push_back(requesters.spawn(submit_capture(jobs, "ZNEVER")));
    ASSERT_TRUE(host_ran("ZNEVER", kWorkers)) << "the host did not start four commands";
    std::vector<JoinHandle<CaptureResult>> queued;
    for (std::size_t i = 0; i < kQueueCapacity; ++i) queued.push_back(requesters.spawn(submit_capture(jobs, "ZQUICK")));
    CaptureResult full = requesters.block_on(submit_capture(jobs, "ZQUICK"));
    EXPECT_EQ(error_of(full), kQueueFull);

    runtime.reset();
    for (auto* group : {&running, &queued}) {
        for (auto& handle : *group) {
            auto joined = requesters.block_on(handle.join());
            ASSERT_TRUE(joined.has_value());
            EXPECT_EQ(error_of(*joined), kStopped);
        }
    }
    EXPECT_EQ(runs_of("ZQUICK"), 0u) << "a queued job reached the host after the executor stopped";
}

// Requesters that stop waiting (their clients gone): queued jobs leave the
// queue at once and never reach the host, running ones are ended with their
// host jobs, and the workers and places serve the requesters still waiting.
TEST_F(CommandQueueOnHost, JobsWhoseRequestersStopWaitingLeaveTheQueueAndEnd) {
    const auto host_jobs = [&] {
        auto listed = host_->sim->control({{"jobs", true}});
        return listed ? listed->at("jobs").as_array().size() : std::size_t{0};
    };
    const std::size_t idle_jobs = host_jobs();
    // Made first and so ended last: the queue's workers, ended before it,
    // may still hand a completion to a requester's strand as they stop.
    base::async::Runtime requesters(base::async::Runtime::Options{.worker_threads = 1});
    base::async::Runtime runtime(base::async::Runtime::Options{.worker_threads = 2});
    CommandJobs jobs = start_command_queue(runtime.executor(), settings());
    std::vector<JoinHandle<CaptureResult>> running;
    for (std::size_t i = 0; i < kWorkers; ++i) running.push_back(requesters.spawn(submit_capture(jobs, "ZNEVER")));
    ASSERT_TRUE(host_ran("ZNEVER", kWorkers)) << "the host did not start four commands";
    const auto fill_queue = [&] {
        std::vector<JoinHandle<CaptureResult>> queued;
        for (std::size_t i = 0; i < kQueueCapacity; ++i)
            queued.push_back(requesters.spawn(submit_capture(jobs, "ZQUICK")));
        return queued;
    };
    auto abandoned = fill_queue();
    EXPECT_EQ(error_of(requesters.block_on(submit_capture(jobs, "ZQUICK"))), kQueueFull);
    for (auto& handle : abandoned) handle.abort();
    for (auto& handle : abandoned) EXPECT_FALSE(requesters.block_on(handle.join()).has_value());
    // Their places are free at once, though every worker is still busy.
    auto waiting = fill_queue();
    EXPECT_EQ(error_of(requesters.block_on(submit_capture(jobs, "ZQUICK"))), kQueueFull);
    // The running ones' requesters go: their jobs end, on the host too, and
    // the workers take the queued jobs still waited for.
    for (auto& handle : running) handle.abort();
    for (auto& handle : running) EXPECT_FALSE(requesters.block_on(handle.join()).has_value());
    for (auto& handle : waiting) {
        auto joined = requesters.block_on(handle.join());
        ASSERT_TRUE(joined.has_value());
        ASSERT_TRUE(joined->has_value()) << joined->error();
        EXPECT_NE((*joined)->output.find("quick output"), std::string::npos);
    }
    EXPECT_EQ(runs_of("ZQUICK"), kQueueCapacity) << "an abandoned job reached the host";
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
        ended = host_jobs() <= idle_jobs;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "host jobs left running: " << host_jobs() << " (idle " << idle_jobs << ")";
}

// A capture has its reply within the capture budget or is given up as lost
// (its outcome unknown); the job ends with it and its worker serves the next.
TEST_F(CommandQueueOnHost, TheCaptureBudgetEndsACommandThatNeverAnswers) {
    base::async::ManualClock clock;
    auto with_clock = settings();
    with_clock.clock = &clock;
    // Made first and so ended last: the queue's workers, ended before it,
    // may still hand a completion to a requester's strand as they stop.
    base::async::Runtime requesters(base::async::Runtime::Options{.worker_threads = 1});
    base::async::Runtime runtime(base::async::Runtime::Options{.worker_threads = 2});
    CommandJobs jobs = start_command_queue(runtime.executor(), with_clock);
    std::vector<JoinHandle<CaptureResult>> never;
    for (std::size_t i = 0; i < kWorkers; ++i) never.push_back(requesters.spawn(submit_capture(jobs, "ZNEVER")));
    ASSERT_TRUE(host_ran("ZNEVER", kWorkers)) << "the host did not start four commands";
    clock.advance(kCaptureBudget - std::chrono::seconds(1));
    for (const auto& handle : never) EXPECT_FALSE(handle.is_finished());
    // Queued behind them a second before they are given up: its own budget
    // (which counts its wait in the queue) has most of its time left when a
    // worker takes it, whenever its requester starts the wait.
    auto quick = requesters.spawn(submit_capture(jobs, "ZQUICK"));
    clock.advance(std::chrono::seconds(1));
    for (auto& handle : never) {
        auto joined = requesters.block_on(handle.join());
        ASSERT_TRUE(joined.has_value());
        EXPECT_EQ(error_of(*joined), kCaptureLost);
    }
    auto joined = requesters.block_on(quick.join());
    ASSERT_TRUE(joined.has_value());
    ASSERT_TRUE(joined->has_value()) << joined->error();
    EXPECT_EQ(runs_of("ZQUICK"), 1u);
}

// The host connection goes after the command has run (the reply of the
// shell that runs a captured command is lost): the capture says its outcome
// is unknown, never that the command failed.
TEST_F(CommandQueueOnHost, ACaptureWhoseConnectionIsLostSaysItsOutcomeIsUnknown) {
    ASSERT_TRUE(host_->sim->set_fault({.name = "close", .server = "command", .request = "QSH", .once = true}));
    base::async::Runtime runtime(base::async::Runtime::Options{.worker_threads = 2});
    CommandJobs jobs = start_command_queue(runtime.executor(), settings());
    CaptureResult lost = runtime.block_on(submit_capture(jobs, "ZQUICK"));
    ASSERT_FALSE(lost.has_value());
    EXPECT_NE(lost.error().find("its outcome on the host is unknown"), std::string::npos) << lost.error();
    EXPECT_EQ(runs_of("ZQUICK"), 1u);
}

}  // namespace
}  // namespace voduzo::command_jobs
