// Preparation commands on host-sim's remote-command server: a command that
// ran is reported with its receipt, the provider is checked before anything
// is sent, and a provider that refuses the invalidation is reported apart.

#include "zoredidaruv/tests/owner/host_support.hpp"

#include "zoredidaruv/src/debugger/dap/native/preparation/exchanges.hpp"

#include "base/async/clock.hpp"

namespace preparation_host_test {
namespace {

using namespace owner_host;
namespace preparation = zoredidaruv::debugger::dap::native::preparation;

// Both attempts send the same CRTLIB text to the same host, so the outcome of the second shows
// whether the first ever reached it.
TEST(PreparationCommand, ProviderIsCheckedBeforeTheCommandIsSent) {
    auto host = start_host();
    ASSERT_TRUE(host);
    base::async::ManualClock clock;
    auto descriptor = open_descriptor(*host, "QGPL", "PROBE");
    ASSERT_TRUE(descriptor) << descriptor.error().display();
    // The log is shared: the factory gets one pointer and the test keeps the other, so the count
    // can still be read after the command has run.
    auto log = std::make_shared<ProviderLog>();

    // The descriptor is open but has no provider bound, so this refusal comes from the provider
    // check and not from the closed-session check.
    auto refused = run(preparation::run_preparation_command(*descriptor, "CRTLIB LIB(PROOF)", clock));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "debugger metadata provider is unavailable");

    // Not sent: the library does not exist yet, so creating it now succeeds.
    TestProviderFactory factory(log);
    ASSERT_TRUE(zoredidaruv::debugger::dap::native::bind_metadata_provider(*descriptor, factory));
    auto created = run(preparation::run_preparation_command(*descriptor, "CRTLIB LIB(PROOF)", clock));
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(created->receipt.return_code, 0);
    EXPECT_FALSE(created->invalidation_failure);
    // The log is attached only after the refused attempt, so this counts the one command that ran.
    EXPECT_EQ(log->invalidations, 1);
}

TEST(PreparationCommand, RefusedInvalidationIsReportedApartFromTheReceipt) {
    auto host = start_host();
    ASSERT_TRUE(host);
    base::async::ManualClock clock;
    auto descriptor = open_descriptor(*host, "QGPL", "PROBE");
    ASSERT_TRUE(descriptor);
    auto log = std::make_shared<ProviderLog>();
    // Set before the factory is built and bound. The same text must come back unchanged as the
    // invalidation failure below.
    log->refuse_invalidation = "debugger metadata belongs to another command channel";
    TestProviderFactory factory(log);
    ASSERT_TRUE(zoredidaruv::debugger::dap::native::bind_metadata_provider(*descriptor, factory));

    auto ran = run(preparation::run_preparation_command(*descriptor, "CRTLIB LIB(PROOF)", clock));
    ASSERT_TRUE(ran) << "a command that ran is never reported failed";
    EXPECT_EQ(ran->receipt.return_code, 0);
    ASSERT_TRUE(ran->invalidation_failure);
    EXPECT_EQ(ran->invalidation_failure->display(), "debugger metadata belongs to another command channel");

    // The command did run: a second creation is refused by the host.
    auto again = run(preparation::run_preparation_command(*descriptor, "CRTLIB LIB(PROOF)", clock));
    // The call still yields a value when the host refuses the command: the refusal is a nonzero
    // return code inside the receipt, not an error of the call.
    ASSERT_TRUE(again);
    EXPECT_NE(again->receipt.return_code, 0);
    ASSERT_FALSE(again->receipt.messages.empty());
    // CPF2111 is the system's message for a library that already exists, which ties the refusal to
    // the first creation and not to some other failure.
    EXPECT_EQ(again->receipt.messages.front().id, "CPF2111");
}

TEST(PreparationCommand, AbsentSessionIsRefused) {
    base::async::ManualClock clock;
    // A default-built descriptor has no session, so no host is started here. The three entry
    // points are checked one by one because read_target_job words its refusal differently.
    zoredidaruv::debugger::dap::native::TargetDescriptor descriptor;
    EXPECT_EQ(run(preparation::run_preparation_command(descriptor, "CRTLIB LIB(X)", clock)).error().display(),
              "metadata session is closed");
    EXPECT_EQ(run(preparation::check_typed_call(descriptor, "LIB", "PGM", "", clock)).error().display(),
              "metadata session is closed");
    EXPECT_EQ(run(preparation::read_target_job(descriptor, "123456/QUSER/JOB", clock)).error().display(),
              "entry encoding metadata session is unavailable");
}

}  // namespace
}  // namespace preparation_host_test
