/*
 * Checks against host-sim that a metadata provider bound to one session answers for that session
 * alone, passes on what the host says and remembers a source file's format. Two sessions are
 * opened to one host and the provider is bound to the first. Refusals and remembered answers are
 * judged by the command server's request total, where no change means that nothing was sent. The
 * steps share the provider, so their order matters.
 */
#include "mount/src/debug_providers/metadata_provider.hpp"

#include "rudiv/src/qsys/object_description.hpp"
#include "rudiv/tests/support/host_client.hpp"
#include "rudiv/tests/support/request_counts.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace providers = voduzo::debug_providers;
namespace dm = zoredidaruv::debugger::metadata;
using rudiv::testing::run;

namespace {

// A failed connection gives nullopt and its error is dropped, so the caller can only assert that a
// session exists.
std::optional<dm::MetadataSession> open_session(rudiv::testing::SignedOnHost& host) {
    auto session = run(dm::connect_metadata_session(host.context, host.ports.command_port));
    if (!session) return std::nullopt;
    return std::move(*session);
}

}  // namespace

TEST(DebugMetadataProvider, AnswersOnlyThroughItsOwnChannel) {
    auto host = rudiv::testing::start_signed_on<rudiv::testing::SignedOnHost>(boost::json::parse(R"({"libraries": [
      {"name": "DEVLIB", "text": "Development library", "sourceFiles": [
        {"name": "QRPGLESRC", "recordLength": 112, "ccsid": 37, "text": "RPG sources", "members": []}]}]})")
                                                                                  .as_object());
    if (!host) GTEST_SKIP() << "host-sim did not start";
    auto own = open_session(*host);
    // Opened with the same context and port, so the connection is what tells this session from the
    // first.
    auto other = open_session(*host);
    ASSERT_TRUE(own && other);
    providers::DebugMetadataProviderFactory factory;
    auto bound = factory.bind(*own);
    ASSERT_TRUE(bound);
    auto& provider = **bound;

    // Another connection's session: refused, nothing sent.
    const auto before = rudiv::testing::request_counts(*host->sim).server_total("command");
    auto refused = run(provider.describe_object(*other, "DEVLIB", "QRPGLESRC", "FILE"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), providers::kOtherChannel);
    EXPECT_EQ(refused.error().category(), zezuz::ErrorCategory::InvalidInput);
    auto refused_file = run(provider.describe_source_file(*other, "DEVLIB", "QRPGLESRC"));
    ASSERT_FALSE(refused_file);
    EXPECT_EQ(refused_file.error().display(), providers::kOtherChannel);
    EXPECT_EQ(provider.invalidate_after_command(*other).error().display(), providers::kOtherChannel);
    // The total was taken after both sessions were open, so it stays equal only if all three
    // refused calls sent no command request.
    EXPECT_EQ(rudiv::testing::request_counts(*host->sim).server_total("command"), before);

    // Its own channel: what the host answers, unchanged.
    auto missing = run(provider.describe_object(*own, "DEVLIB", "NOSUCH", "FILE"));
    // Asking the host directly supplies the expected error, so the test need not spell out the
    // host's wording.
    auto direct = run(rudiv::qsys::retrieve_object_description(own->channel, "DEVLIB", "NOSUCH", "FILE"));
    ASSERT_FALSE(direct);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), direct.error().display());
    EXPECT_EQ(missing.error().category(), direct.error().category());
    auto found = run(provider.describe_object(*own, "DEVLIB", "QRPGLESRC", "FILE"));
    auto expected = run(rudiv::qsys::retrieve_object_description(own->channel, "DEVLIB", "QRPGLESRC", "FILE"));
    // Both ways must agree on success or failure; the contents are compared when there are some.
    ASSERT_EQ(found.has_value(), expected.has_value());
    if (found) {
        EXPECT_EQ(*found, *expected);
    }

    // The source file's format, read once and then remembered until a command runs.
    auto format = run(provider.describe_source_file(*own, "DEVLIB", "QRPGLESRC"));
    ASSERT_TRUE(format) << format.error().display();
    // 112 and 37 are the recordLength and ccsid given to QRPGLESRC in the model above.
    EXPECT_EQ(format->record_length, 112u);
    EXPECT_EQ(format->ccsid, 37);
    const auto after_first = rudiv::testing::request_counts(*host->sim).server_total("command");
    ASSERT_TRUE(run(provider.describe_source_file(*own, "DEVLIB", "QRPGLESRC")));
    EXPECT_EQ(rudiv::testing::request_counts(*host->sim).server_total("command"), after_first);
    ASSERT_TRUE(provider.invalidate_after_command(*own));
    ASSERT_TRUE(run(provider.describe_source_file(*own, "DEVLIB", "QRPGLESRC")));
    // After the invalidation the same question must reach the host again; how many requests that
    // takes is left open.
    EXPECT_GT(rudiv::testing::request_counts(*host->sim).server_total("command"), after_first);
}
