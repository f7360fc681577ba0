// The synchronous and asynchronous operation frames on a runtime of their
// own, without a host: lock order and release, poisoned state, blocking on a
// runtime thread, internal faults, and the exactly-once answer of an
// asynchronous request.

#include "mount/src/filesystem/operations/frame.hpp"

#include "base/async/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace voduzo::filesystem::operations {
namespace {

namespace volume = platform::volume;
using errors::NtStatus;

// A guard against a test that would hang; never a measure of speed.
constexpr auto kGiveUp = std::chrono::seconds(30);

bool spin_until(const std::function<bool()>& condition) {
    const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

class FrameTest : public ::testing::Test {
protected:
    std::shared_ptr<MountFileContext> open_entry(std::string remote_path = "/docs/a.txt") {
        auto state = std::make_shared<PoisonLock<OpenFileState>>();
        (*state->lock())->remote_path = std::move(remote_path);
        return std::make_shared<MountFileContext>(std::move(state));
    }

    // Runs `call` on one of the runtime's own threads and returns its answer.
    template <class F>
    auto on_runtime(F call) {
        return runtime_.block_on([](F f) -> base::async::Awaitable<decltype(call())> { co_return f(); }(call));
    }

    base::async::Runtime runtime_{{.worker_threads = 2}};
};

using SizeOutcome = volume::Outcome<std::uint64_t>;

TEST_F(FrameTest, BodyAnswersPassThroughAndLeaveBothLocksFree) {
    const struct {
        const char* name;
        std::function<SizeOutcome(HeldHandle&)> body;
        SizeOutcome expected;
        bool poisons;
    } cases[] = {
        {"value", [](HeldHandle& held) -> SizeOutcome { return held.state().remote_path.size(); }, 11, false},
        {"status", [](HeldHandle&) -> SizeOutcome { return std::unexpected(errors::STATUS_DISK_FULL); },
         std::unexpected(errors::STATUS_DISK_FULL), false},
        {"host work",
         [](HeldHandle& held) -> SizeOutcome {
             auto answer = held.block_on([]() -> base::async::Awaitable<std::uint64_t> { co_return 42; }());
             if (!answer) return std::unexpected(answer.error());
             return *answer;
         },
         42, false},
        {"throws", [](HeldHandle&) -> SizeOutcome { throw std::logic_error("broken invariant"); },
         std::unexpected(errors::STATUS_NONCONTINUABLE_EXCEPTION), true},
        {"host work throws",
         [](HeldHandle& held) -> SizeOutcome {
             auto answer = held.block_on([]() -> base::async::Awaitable<std::uint64_t> {
                 throw std::runtime_error("failed expectation");
                 co_return 0;
             }());
             return answer ? SizeOutcome(*answer) : std::unexpected(answer.error());
         },
         std::unexpected(errors::STATUS_NONCONTINUABLE_EXCEPTION), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = open_entry();
        volume::FileContextRef handle = entry;
        EXPECT_EQ(run_on_handle<std::uint64_t>(runtime_, handle, "test", c.body), c.expected);
        EXPECT_FALSE(entry->operation_lock().is_locked());
        EXPECT_EQ(entry->state()->is_poisoned(), c.poisons);
        // A later operation on a poisoned state fails without running.
        bool ran = false;
        auto again = run_on_handle<std::uint64_t>(runtime_, handle, "test", [&](HeldHandle&) -> SizeOutcome {
            ran = true;
            return 0;
        });
        EXPECT_EQ(again, c.poisons ? SizeOutcome(std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR)) : 0);
        EXPECT_EQ(ran, !c.poisons);
        EXPECT_FALSE(entry->operation_lock().is_locked());
    }
}

TEST_F(FrameTest, ForeignContextIsAnInvalidParameter) {
    struct Foreign final : volume::FileContext {};
    volume::FileContextRef foreign = std::make_shared<Foreign>();
    auto answer = run_on_handle<std::uint64_t>(runtime_, foreign, "test", [](HeldHandle&) -> SizeOutcome { return 0; });
    EXPECT_EQ(answer, SizeOutcome(std::unexpected(errors::STATUS_INVALID_PARAMETER)));
}

TEST_F(FrameTest, BlockingOnARuntimeThreadIsRefusedAsAnInternalFault) {
    const struct {
        const char* name;
        HandleLocks locks;
        bool host_work;
        bool body_runs;
        SizeOutcome expected;
    } cases[] = {
        {"operation lock", HandleLocks::OperationAndState, false, false,
         std::unexpected(errors::STATUS_NONCONTINUABLE_EXCEPTION)},
        {"state only, host work", HandleLocks::StateOnly, true, true,
         std::unexpected(errors::STATUS_NONCONTINUABLE_EXCEPTION)},
        {"state only, no host work", HandleLocks::StateOnly, false, true, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = open_entry();
        volume::FileContextRef handle = entry;
        bool ran = false;
        bool host_ran = false;
        auto answer = on_runtime([&] {
            return run_on_handle<std::uint64_t>(
                runtime_, handle, "test",
                [&](HeldHandle& held) -> SizeOutcome {
                    ran = true;
                    if (!c.host_work) return 7;
                    auto done = held.block_on([](bool& flag) -> base::async::Awaitable<void> {
                        flag = true;
                        co_return;
                    }(host_ran));
                    if (!done) return std::unexpected(done.error());
                    return 7;
                },
                c.locks);
        });
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(ran, c.body_runs);
        EXPECT_FALSE(host_ran);
        EXPECT_FALSE(entry->operation_lock().is_locked());
        EXPECT_FALSE(entry->state()->is_poisoned());
    }
}

TEST_F(FrameTest, WaitsForTheOperationLockBeforeTheStateLock) {
    auto entry = open_entry();
    volume::FileContextRef handle = entry;

    // A Read task holds the operation lock: the frame waits for it without
    // touching the state.
    auto held_by_read = entry->operation_lock().try_lock();
    ASSERT_TRUE(held_by_read);
    std::atomic<bool> ran{false};
    auto operation = std::async(std::launch::async, [&] {
        return run_on_handle<std::uint64_t>(runtime_, handle, "test", [&](HeldHandle&) -> SizeOutcome {
            ran = true;
            return 1;
        });
    });
    // Meanwhile the state stays free for others (the monitor, a rename).
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(entry->state()->try_lock()) << "the state lock was taken before the operation lock";
        std::this_thread::yield();
    }
    EXPECT_FALSE(ran);

    // Someone else holds the state: the frame takes the operation lock, then
    // waits for the state.
    auto state = entry->state()->lock();
    ASSERT_TRUE(state);
    held_by_read->unlock();
    ASSERT_TRUE(spin_until([&] { return entry->operation_lock().is_locked(); }));
    EXPECT_FALSE(ran);
    state->unlock();

    ASSERT_EQ(operation.wait_for(kGiveUp), std::future_status::ready);
    EXPECT_EQ(operation.get(), 1u);
    EXPECT_TRUE(ran);
}

// Guards that write down when they are given back.
struct ReleaseLog {
    std::vector<std::string> released;
};

class RecordedGuard {
public:
    RecordedGuard() = default;
    RecordedGuard(ReleaseLog& log, std::string name) : log_(&log), name_(std::move(name)) {}
    RecordedGuard(RecordedGuard&& other) noexcept
        : log_(std::exchange(other.log_, nullptr)), name_(std::move(other.name_)) {}
    RecordedGuard& operator=(RecordedGuard&& other) noexcept {
        give_back();
        log_ = std::exchange(other.log_, nullptr);
        name_ = std::move(other.name_);
        return *this;
    }
    ~RecordedGuard() { give_back(); }

private:
    void give_back() {
        if (log_) log_->released.push_back(name_);
        log_ = nullptr;
    }
    ReleaseLog* log_ = nullptr;
    std::string name_;
};

TEST(HandleLockHoldTest, GivesTheStateBackBeforeTheOperationLock) {
    using Hold = HandleLockHold<RecordedGuard, RecordedGuard>;
    const std::vector<std::string> in_order{"state", "operation"};
    {
        ReleaseLog log;
        { Hold hold(RecordedGuard(log, "operation"), RecordedGuard(log, "state")); }
        EXPECT_EQ(log.released, in_order) << "at the end";
    }
    {
        ReleaseLog log;
        try {
            Hold hold(RecordedGuard(log, "operation"), RecordedGuard(log, "state"));
            throw std::runtime_error("failed holder");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(log.released, in_order) << "unwinding";
    }
    {
        ReleaseLog log;
        {
            Hold hold(RecordedGuard(log, "operation"), RecordedGuard(log, "state"));
            hold.release_state();
            EXPECT_FALSE(hold.holds_state());
            EXPECT_EQ(log.released, std::vector<std::string>{"state"});
        }
        EXPECT_EQ(log.released, in_order) << "state let go early";
    }
}

TEST_F(FrameTest, ABodyMayLetItsStateGoAndKeepTheOperationLock) {
    auto entry = open_entry();
    volume::FileContextRef handle = entry;
    bool state_free = false;
    bool operation_held = false;
    auto answer = run_on_handle<std::uint64_t>(runtime_, handle, "test", [&](HeldHandle& held) -> SizeOutcome {
        held.release_state();
        state_free = entry->state()->try_lock().has_value();
        operation_held = entry->operation_lock().is_locked();
        return 3;
    });
    EXPECT_EQ(answer, 3u);
    EXPECT_TRUE(state_free);
    EXPECT_TRUE(operation_held);

    // Touching the state after letting it go is a fault, and poisons nothing.
    auto misuse = run_on_handle<std::uint64_t>(runtime_, handle, "test", [&](HeldHandle& held) -> SizeOutcome {
        held.release_state();
        return held.state().remote_path.size();
    });
    EXPECT_EQ(misuse, SizeOutcome(std::unexpected(errors::STATUS_NONCONTINUABLE_EXCEPTION)));
    EXPECT_FALSE(entry->state()->is_poisoned());
    EXPECT_FALSE(entry->operation_lock().is_locked());
}

// Records every answer of one asynchronous request.
template <class T>
class RecordedReply final : public volume::ReplyTarget<T> {
public:
    void complete(volume::Outcome<T> outcome) override {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(outcome));
        answered_.notify_all();
    }
    void completed_again(const volume::Outcome<T>& outcome) override {
        std::lock_guard lock(mutex_);
        answers_.push_back(outcome);
    }
    // The answers so far, after the first one arrived (or the guard ran out).
    std::vector<volume::Outcome<T>> answers() {
        std::unique_lock lock(mutex_);
        answered_.wait_for(lock, kGiveUp, [&] { return !answers_.empty(); });
        return answers_;
    }

private:
    std::mutex mutex_;
    std::condition_variable answered_;
    std::vector<volume::Outcome<T>> answers_;
};

using Answers = std::vector<volume::Outcome<std::uint32_t>>;

base::async::Awaitable<volume::Outcome<std::uint32_t>> answer_with(volume::Outcome<std::uint32_t> outcome) {
    co_return outcome;
}

base::async::Awaitable<volume::Outcome<std::uint32_t>> fail_inside() {
    throw std::logic_error("broken invariant");
    co_return 0;
}

// Waits for a value that never comes while the sender lives.
base::async::Awaitable<volume::Outcome<std::uint32_t>> answer_when_sent(
    base::async::OneshotReceiver<std::uint32_t> receiver) {
    auto value = co_await receiver.recv();
    if (!value) co_return std::unexpected(errors::STATUS_DATA_ERROR);
    co_return *value;
}

TEST_F(FrameTest, AnAsynchronousRequestIsAnsweredOnce) {
    const struct {
        const char* name;
        std::function<base::async::Awaitable<volume::Outcome<std::uint32_t>>()> body;
        Answers expected;
    } cases[] = {
        {"bytes", [] { return answer_with(512); }, {512}},
        {"status",
         [] { return answer_with(std::unexpected(errors::STATUS_DATA_ERROR)); },
         {std::unexpected(errors::STATUS_DATA_ERROR)}},
        {"fault", [] { return fail_inside(); }, {std::unexpected(errors::STATUS_NONCONTINUABLE_EXCEPTION)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = std::make_shared<RecordedReply<std::uint32_t>>();
        auto task =
            answer_later<std::uint32_t>(runtime_, "read", volume::PendingReply<std::uint32_t>(target), c.body());
        ASSERT_TRUE(task);
        EXPECT_EQ(target->answers(), c.expected);
        ASSERT_TRUE(runtime_.block_on(task->join()));
        EXPECT_EQ(target->answers(), c.expected);
    }
}

TEST_F(FrameTest, ATaskThatEndsWithoutAnsweringAnswersCancelled) {
    const Answers cancelled{std::unexpected(errors::STATUS_CANCELLED)};

    // Aborted while it waits.
    {
        auto [sender, receiver] = base::async::oneshot<std::uint32_t>();
        auto target = std::make_shared<RecordedReply<std::uint32_t>>();
        auto task = answer_later<std::uint32_t>(runtime_, "read", volume::PendingReply<std::uint32_t>(target),
                                                answer_when_sent(std::move(receiver)));
        ASSERT_TRUE(task);
        task->abort();
        EXPECT_EQ(target->answers(), cancelled);
        (void)runtime_.block_on(task->join());
        sender.send(1);
        EXPECT_EQ(target->answers(), cancelled);
    }
    // Dropped with the runtime that was to run it.
    {
        auto [sender, receiver] = base::async::oneshot<std::uint32_t>();
        auto target = std::make_shared<RecordedReply<std::uint32_t>>();
        {
            base::async::Runtime doomed({.worker_threads = 1});
            auto task = answer_later<std::uint32_t>(doomed, "read", volume::PendingReply<std::uint32_t>(target),
                                                    answer_when_sent(std::move(receiver)));
            ASSERT_TRUE(task);
        }
        EXPECT_EQ(target->answers(), cancelled);
    }
}

TEST_F(FrameTest, AStoppedRuntimeAnswersDismountedAtOnce) {
    base::async::Runtime stopped({.worker_threads = 1});
    stopped.shutdown();
    auto target = std::make_shared<RecordedReply<std::uint32_t>>();
    auto task =
        answer_later<std::uint32_t>(stopped, "read", volume::PendingReply<std::uint32_t>(target), answer_with(1));
    EXPECT_FALSE(task);
    EXPECT_EQ(target->answers(), Answers{std::unexpected(errors::STATUS_VOLUME_DISMOUNTED)});
}

}  // namespace
}  // namespace voduzo::filesystem::operations
