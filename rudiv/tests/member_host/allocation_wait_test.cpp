// ALCOBJ WAIT(n) on host-sim: a job waits for another job's lock to go, gives
// up when its wait has passed, and stops waiting when its connection closes.

#include "rudiv/tests/member_host/support.hpp"

#include "base/async/core.hpp"
#include "base/async/task.hpp"

#include <boost/asio/steady_timer.hpp>

namespace {

using namespace rudiv;
using member_test::MemberHost;
using member_test::run;
using namespace std::chrono_literals;

class AllocationWait : public MemberHost {
protected:
    static int waiting() {
        auto answer = sim().control(boost::json::object{{"allocationWaits", true}});
        EXPECT_TRUE(answer) << answer.error();
        return answer ? static_cast<int>(answer->at("waiting").as_int64()) : -1;
    }
    // Polls the host until `n` commands wait (false after a generous bound).
    static base::async::Awaitable<bool> until_waiting(int n) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (int i = 0; i < 2000; ++i) {
            if (waiting() == n) co_return true;
            timer.expires_after(10ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        co_return false;
    }
};

constexpr const char* kHold = "ALCOBJ OBJ((DEVLIB/QCLSRC *FILE *EXCL START)) WAIT(0)";
constexpr const char* kWait = "ALCOBJ OBJ((DEVLIB/QCLSRC *FILE *EXCL START)) WAIT(30)";

TEST_F(AllocationWait, AWaitingJobGetsTheLockOnceItIsReleased) {
    auto holder = pair();
    auto waiter = pair();
    ASSERT_TRUE(holder && waiter);
    must_run(holder->command, kHold);
    auto granted = run([&]() -> base::async::Awaitable<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto wait = base::async::spawn(ex, qsys::session::run_cl_command(waiter->command, kWait));
        auto started = until_waiting(1);
        EXPECT_TRUE(co_await std::move(started));
        auto released =
            co_await qsys::session::run_cl_command(holder->command, "DLCOBJ OBJ((DEVLIB/QCLSRC *FILE *EXCL START))");
        EXPECT_TRUE(released && released->return_code == 0);
        auto reply = co_await wait.join();
        co_return reply&&* reply && (*reply)->return_code == 0;
    }());
    EXPECT_TRUE(granted) << "the waiting job was granted the lock";
    EXPECT_EQ(waiting(), 0);
    must_run(waiter->command, "DLCOBJ OBJ((DEVLIB/QCLSRC *FILE *EXCL START))");
}

TEST_F(AllocationWait, AWaitEndsWhenItHasPassed) {
    auto holder = pair();
    auto waiter = pair();
    ASSERT_TRUE(holder && waiter);
    must_run(holder->command, kHold);
    // One second of WAIT lasts a millisecond.
    knob("allocation-wait-scale", "ALCOBJ", false, 1);
    auto reply = run(qsys::session::run_cl_command(waiter->command, kWait));
    ASSERT_TRUE(reply) << reply.error().display();
    auto checked = qsys::check_command_return_code("allocate", *reply);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find("Cannot allocate object QCLSRC"), std::string::npos) << checked.error();
    EXPECT_EQ(waiting(), 0);
    must_run(holder->command, "DLCOBJ OBJ((DEVLIB/QCLSRC *FILE *EXCL START))");
}

TEST_F(AllocationWait, AWaitEndsWithItsConnection) {
    auto holder = pair();
    auto waiter = pair();
    ASSERT_TRUE(holder && waiter);
    must_run(holder->command, kHold);
    run([&]() -> base::async::Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto wait = base::async::spawn(ex, qsys::session::run_cl_command(waiter->command, kWait));
        auto started = until_waiting(1);
        EXPECT_TRUE(co_await std::move(started));
        wait.abort();
        (void)co_await wait.join();
        waiter.reset();  // the connection closes while the host job still waits
        auto stopped = until_waiting(0);
        EXPECT_TRUE(co_await std::move(stopped)) << "the host stopped waiting for a connection that is gone";
    }());
    auto allocations = sim().control(boost::json::object{{"allocations", true}});
    ASSERT_TRUE(allocations) << allocations.error();
    EXPECT_EQ(allocations->at("allocations").as_array().size(), 1u) << "only the holder's lock is left";
    must_run(holder->command, "DLCOBJ OBJ((DEVLIB/QCLSRC *FILE *EXCL START))");
}

}  // namespace
