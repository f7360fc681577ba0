/*
 * Checks how a mount's settings record becomes the settings of one debugger session. Both tests
 * start from settings_source(), change some fields and call build_debugger_settings, comparing
 * either the fields of the result or the exact text of the refusal. Storing a hub port through
 * set_debugger_hub_port is covered too, including that a refused port leaves the record alone.
 */
#include "mount/tests/debug_pipe/settings_source.hpp"

#include <gtest/gtest.h>

namespace dp = voduzo::debug_pipe;
namespace debugger = voduzo::debugger;
using debug_pipe_test::settings_source;

namespace {

// Gives "ok" for accepted settings, so a case that is wrongly accepted shows up as a plain string
// mismatch.
std::string refusal(const dp::DebugSettingsSource& source) {
    auto settings = dp::build_debugger_settings(source);
    return settings ? std::string("ok") : settings.error().display();
}

}  // namespace

TEST(DebugSessionSettings, FromTheMountsOwnSettings) {
    {
        // The mount's ports, not the debugger's defaults; the hub's default for TLS.
        auto source = settings_source(true);
        if (!source.connection.tls) GTEST_SKIP() << "no TLS client context could be made here";
        source.command_port = 1234;
        source.file_port = 2345;
        auto settings = dp::build_debugger_settings(source);
        ASSERT_TRUE(settings) << settings.error().display();
        EXPECT_EQ(settings->command_port, 1234);
        EXPECT_EQ(settings->file_service_port, 2345);
        // No hub port is stored in this record, so the choice falls to the default that goes with
        // a TLS context.
        EXPECT_EQ(settings->hub_port, debugger::kHubPortTls);
        EXPECT_EQ(*settings->connection.host, "host.example");
        EXPECT_EQ(settings->metadata_provider, dp::metadata_provider_factory());
        EXPECT_EQ(settings->source_provider, dp::source_provider_factory());
        // Values the record does not hold stay unset in the result instead of turning into an
        // empty name or list.
        EXPECT_FALSE(settings->current_library);
        EXPECT_FALSE(settings->library_list);
    }
    {
        // A stored hub port wins whatever the TLS choice; the record itself is unchanged by a session.
        auto source = settings_source();
        ASSERT_TRUE(dp::set_debugger_hub_port(source, 5000));
        EXPECT_EQ(source.debugger_hub_port, 5000);
        source.current_library = "DEVLIB";
        source.library_list = std::vector<std::string>{"QGPL", "TOOLS"};
        auto first = dp::build_debugger_settings(source);
        auto second = dp::build_debugger_settings(source);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->hub_port, 5000);
        EXPECT_EQ(first->current_library, "DEVLIB");
        EXPECT_EQ(first->library_list, (std::vector<std::string>{"QGPL", "TOOLS"}));
        // Changing one result must reach neither the other result nor the record: both keep 8475
        // from settings_source().
        first->command_port = 1;
        EXPECT_EQ(second->command_port, 8475);
        EXPECT_EQ(source.command_port, 8475);
    }
}

TEST(DebugSessionSettings, Refusals) {
    struct Case {
        std::string name;
        std::function<void(dp::DebugSettingsSource&)> change;
        std::string expected;
    };
    // Each case spoils one thing in an otherwise good record, so the message can come only from
    // that change. DEVLIB and devlib count as the same library, and the error names the second
    // spelling.
    const std::vector<Case> cases = {
        {"command port 0", [](auto& s) { s.command_port = 0; }, "invalid debugger command port"},
        {"file port 0", [](auto& s) { s.file_port = 0; }, "invalid debugger source file-service port"},
        {"empty host", [](auto& s) { s.connection.host = std::make_shared<const std::string>(""); },
         "invalid debugger hub endpoint"},
        {"host with a blank", [](auto& s) { s.connection.host = std::make_shared<const std::string>("a b"); },
         "invalid debugger hub endpoint"},
        {"library twice",
         [](auto& s) { s.library_list = std::vector<std::string>{"DEVLIB", "devlib"}; },
         "duplicate one-shot library list entry devlib"},
        {"251 libraries",
         [](auto& s) {
             std::vector<std::string> many;
             // Counting from 0 to 250 gives 251 different names, LIB0 to LIB250: one over the
             // limit, and with no duplicate that could be refused instead.
             for (int i = 0; i < 251; ++i) many.push_back("LIB" + std::to_string(i));
             s.library_list = many;
         },
         "one-shot library list must contain at most 250 libraries"},
    };
    for (const auto& c : cases) {
        auto source = settings_source();
        c.change(source);
        EXPECT_EQ(refusal(source), c.expected) << c.name;
    }
    // A hub port that cannot make an endpoint leaves the record as it was.
    auto source = settings_source();
    // The port 5000 is fine by itself; the blank in the host is what spoils the endpoint, so host
    // and port are checked together before the port is stored.
    source.connection.host = std::make_shared<const std::string>("bad host");
    auto stored = dp::set_debugger_hub_port(source, 5000);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().display(), "invalid debugger hub endpoint");
    EXPECT_EQ(stored.error().category(), zezuz::ErrorCategory::InvalidInput);
    EXPECT_FALSE(source.debugger_hub_port);
}
