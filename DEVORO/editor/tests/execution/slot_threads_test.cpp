// The execution slot shared between threads: the running statement (claims,
// statement starts, challenges and their guards) against the admission's
// cancels and parameters and a shutdown's stop. Every operation returns
// without waiting on another, every challenge's wait ends exactly once, and
// the run always sees the stop. Meant for the ThreadSanitizer run as well.

#include "DEVORO/editor/src/editor/execution/slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace devoro::editor::execution {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(ExecutionSlotThreads, RunAdmissionAndShutdownMeetWithoutWaitingOnEachOther) {
    base::async::ManualClock clock;
    auto slot = std::make_shared<ExecutionSlot>(clock);
    auto [events, event_rx] = base::async::channel<json::value>(8);
    attach_notifier(*slot, std::move(events), {"ur", "inst", "own"});
    constexpr int kRuns = 200;
    std::atomic<int> run_seq{0};
    std::atomic<bool> done{false};

    std::thread admission([&] {
        std::vector<Input> inputs{{1, R"({"type":"null"})"}};
        while (!done.load()) {
            const int seq = run_seq.load();
            (void)accept_parameters(*slot, "r", seq, "C", 0, inputs);
            if (seq % 3 == 0) (void)cancel_run(*slot, "r", seq);
            (void)event_rx.try_recv();
        }
    });

    int answered = 0;
    int ended_without_inputs = 0;
    for (int seq = 1; seq <= kRuns; ++seq) {
        run_seq.store(seq);
        ASSERT_TRUE(claim_for_run(*slot, "r", seq));
        begin_execution(*slot, json::object{{"requestId", "r"}}, 0, json::object{}, 5);
        auto [tx, rx] = base::async::oneshot<std::vector<Input>>();
        if (install_challenge(*slot, "C", clock.now() + 120s, std::move(tx))) {
            ParameterWaitGuard guard(slot, "C");
            // The statement polls its wait the way a task checks after a wake-up.
            for (;;) {
                auto got = rx.try_recv();
                if (got) {
                    ++answered;
                    break;
                }
                if (got.error() == decltype(rx)::TryRecvError::Closed) {
                    ++ended_without_inputs;
                    break;
                }
                if (seq % 5 == 0) request_stop(*slot);
                std::this_thread::yield();
            }
        }
        if (seq % 5 == 0) {
            request_stop(*slot);  // a shutdown between statements
            EXPECT_TRUE(stop_requested(*slot));
        }
        reset_slot(*slot);
        EXPECT_FALSE(stop_requested(*slot));
    }
    done.store(true);
    admission.join();
    detach_and_stop(*slot);
    EXPECT_TRUE(stopped(*slot));
    // Every installed challenge ended its wait one way or the other.
    EXPECT_GT(answered + ended_without_inputs, 0);
}

}  // namespace
}  // namespace devoro::editor::execution
