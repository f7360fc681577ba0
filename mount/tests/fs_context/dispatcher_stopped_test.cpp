// The end of the adapter's dispatcher: the stop signal fires once, the
// control channel hears of every call.

#include "mount/tests/fs_context/context_support.hpp"

#include "base/log/log.hpp"

#include <gtest/gtest.h>

namespace drive_test {
namespace {

using filesystem::StopReason;

class DispatcherEnd : public VolumeFixture {};

TEST_F(DispatcherEnd, StopsOnceAndTellsTheControlChannelEachTime) {
    auto [sender, receiver] = base::async::oneshot<bool>();
    {
        auto slot = context_->stop_slot().lock();
        ASSERT_TRUE(slot);
        **slot = std::move(sender);
    }
    install_control();
    base::log::Capture capture;

    drive_->dispatcher_stopped(true);
    auto fired = receiver.try_recv();
    ASSERT_TRUE(fired);
    EXPECT_TRUE(*fired);
    // The signal is gone; the second end still reaches the control channel.
    drive_->dispatcher_stopped(false);
    EXPECT_EQ(stops(), (std::vector<StopReason>{StopReason::DispatcherStopped, StopReason::DispatcherStopped}));

    const auto text = capture.text();
    EXPECT_NE(text.find("voduzo::filesystem::operations: WinFsp dispatcher stopped normally=true"), std::string::npos)
        << text;
    EXPECT_NE(text.find("WinFsp dispatcher stopped normally=false"), std::string::npos) << text;
}

TEST_F(DispatcherEnd, WithoutAControlChannelNothingIsSent) {
    drive_->dispatcher_stopped(true);
    install_control();
    EXPECT_TRUE(stops().empty());
}

}  // namespace
}  // namespace drive_test
