#include "mount/src/debug_providers/metadata_provider.hpp"

#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/tests/support/host_client.hpp"
#include "rudiv/tests/support/request_counts.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace providers = voduzo::debug_providers;
using rudiv::testing::run;

namespace {

std::shared_ptr<providers::Channel> open_channel(rudiv::testing::SignedOnHost& host) {
    auto session = run(rudiv::qsys::session::connect_command_session(host.context, host.ports.command_port));
    if (!session) return nullptr;
    return std::make_shared<providers::Channel>(std::move(session->channel));
}

}  // namespace

TEST(DebugMetadataProvider, AnswersOnlyThroughItsOwnChannel) {
    auto host = rudiv::testing::start_signed_on<rudiv::testing::SignedOnHost>(boost::json::parse(R"({"libraries": [
      {"name": "DEVLIB", "text": "Development library", "sourceFiles": [
        {"name": "QRPGLESRC", "recordLength": 112, "ccsid": 37, "text": "RPG sources", "members": []}]}]})")
                                                                                  .as_object());
    if (!host) GTEST_SKIP() << "host-sim did not start";
    auto own = open_channel(*host);
    auto other = open_channel(*host);
    ASSERT_TRUE(own && other);
    const providers::DebugMetadataProvider provider(own);

    // Another connection's channel: refused, nothing sent.
    const auto before = rudiv::testing::request_counts(*host->sim).server_total("command");
    auto refused = run(provider.object_description(other, "DEVLIB", "QRPGLESRC", "FILE"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), providers::kOtherChannel);
    EXPECT_EQ(refused.error().category(), zezuz::ErrorCategory::InvalidInput);
    EXPECT_EQ(rudiv::testing::request_counts(*host->sim).server_total("command"), before);

    // Its own channel: what the host answers, unchanged.
    auto missing = run(provider.object_description(own, "DEVLIB", "NOSUCH", "FILE"));
    auto direct = run(rudiv::qsys::retrieve_object_description(*own, "DEVLIB", "NOSUCH", "FILE"));
    ASSERT_FALSE(direct);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), direct.error().display());
    EXPECT_EQ(missing.error().category(), direct.error().category());
    auto found = run(provider.object_description(own, "DEVLIB", "QRPGLESRC", "FILE"));
    auto expected = run(rudiv::qsys::retrieve_object_description(*own, "DEVLIB", "QRPGLESRC", "FILE"));
    ASSERT_EQ(found.has_value(), expected.has_value());
    if (found) EXPECT_EQ(*found, *expected);
}
