// The native command gate against host-sim as its own process: commands are
// recorded when a reply came, clean-up tolerates "already gone", and a command
// the host never answers ends with its time limit, leaves the endpoint's
// command transport unusable and closes its connection, so nothing more is
// sent on it.

#include "endpoints.hpp"

#include "rudiv/src/transfer/native/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace rudiv::transfer;
using namespace std::chrono_literals;
using rudiv::testing::outcome;
using rudiv::testing::run;
using zezuz::testing::run_advancing;

class NativeCommands : public rudiv::testing::SimSuite<NativeCommands> {
public:
    static boost::json::object host_config() { return {}; }
};


TEST_F(NativeCommands, RepliesAreRecordedAndCheckedAndGoneObjectsTolerated) {
    base::async::ManualClock clock;
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", clock);
    OperationRecord record;

    EXPECT_EQ(outcome(run(native::run_copy_command(endpoint, "QSYS/CRTSAVF FILE(QTEMP/GATE1)", record))), "<ok>");
    const auto failed = run(native::run_copy_command(endpoint, "QSYS/DLTF FILE(QTEMP/NOSUCH)", record));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with("native library-copy command failed with return code "))
        << failed.error().display();
    EXPECT_NE(failed.error().display().find("CPF2105: "), std::string::npos);
    ASSERT_EQ(record.commands.size(), 2u);
    EXPECT_EQ(record.commands[0].command, "QSYS/CRTSAVF FILE(QTEMP/GATE1)");
    EXPECT_EQ(record.commands[0].reply.return_code, 0);
    EXPECT_EQ(record.commands[1].role, "source");
    EXPECT_NE(record.commands[1].reply.return_code, 0);
    EXPECT_TRUE(endpoint.command_transport_usable);  // a reply with a return code leaves it usable

    // Clean-up: gone is done; another failure stays a failure.
    EXPECT_EQ(outcome(run(native::run_cleanup_command(endpoint, "QSYS/DLTF FILE(QTEMP/NOSUCH)", "CPF2105", record))),
              "<ok>");
    EXPECT_EQ(record.commands.size(), 3u);
    EXPECT_NE(outcome(run(native::run_cleanup_command(endpoint, "QSYS/DLTF FILE(QTEMP/NOSUCH)", "CPFA0A9", record))),
              "<ok>");
    EXPECT_EQ(outcome(run(native::run_cleanup_command(endpoint, "QSYS/DLTF FILE(QTEMP/GATE1)", "CPF2105", record))),
              "<ok>");
}

struct StallCase {
    std::string what;
    bool cleanup;
    base::async::Duration limit;
    std::string error;
};

TEST_F(NativeCommands, AStalledCommandEndsItsConnectionAndLaterCommandsFailAtOnce) {
    const std::vector<StallCase> cases = {
        {"command", false, 600s, "library-copy native command timed out"},
        {"clean-up", true, 5s, "library-copy cleanup command timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        base::async::ManualClock clock;
        auto endpoint = rudiv::testing::open_endpoint(*sim_, "destination", clock);
        OperationRecord record;
        const auto before = counts().request("command", "run-command");
        fault("hang", "command", "run-command");
        // The limit passes once the host has taken the command it never answers.
        auto step = c.cleanup ? native::run_cleanup_command(endpoint, "QSYS/DLTF FILE(QTEMP/X)", "CPF2105", record)
                              : native::run_copy_command(endpoint, "QSYS/CRTSAVF FILE(QTEMP/X)", record);
        const auto stalled = run_advancing(
            std::move(step), clock, [&] { return counts().request("command", "run-command") > before; }, c.limit);
        EXPECT_EQ(outcome(stalled), c.error);
        EXPECT_TRUE(record.commands.empty());
        EXPECT_FALSE(endpoint.command_transport_usable);
        EXPECT_FALSE(endpoint.command.has_value());  // the connection is closed

        // Nothing reaches the host any more, tolerated id or not.
        const auto sent = counts().request("command", "run-command");
        EXPECT_EQ(outcome(run(native::run_copy_command(endpoint, "QSYS/CRTSAVF FILE(QTEMP/Y)", record))),
                  "library-copy command transport is unusable");
        const auto refused = run(native::run_cleanup_command(endpoint, "QSYS/DLTF FILE(QTEMP/Y)", "CPF2105", record));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().category(), zezuz::error::ErrorCategory::Connection);
        EXPECT_EQ(counts().request("command", "run-command"), sent);
    }
}

TEST_F(NativeCommands, LibraryObjectsAreListedWithStarredTypes) {
    base::async::ManualClock clock;
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "destination", clock);
    OperationRecord record;
    ASSERT_EQ(outcome(run(native::run_copy_command(endpoint, "QSYS/CRTLIB LIB(LISTME)", record))), "<ok>");
    ASSERT_EQ(outcome(run(native::run_copy_command(endpoint, "QSYS/CRTSAVF FILE(LISTME/TWIN)", record))), "<ok>");
    ASSERT_EQ(outcome(run(native::run_copy_command(endpoint, "QSYS/CRTDTAARA DTAARA(LISTME/TWIN) TYPE(*CHAR) LEN(10)",
                                                record))),
              "<ok>");
    const auto listed = run(restore::list_library_objects(endpoint, "LISTME"));
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_TRUE(listed->contains(ObjectKey{"TWIN", "*FILE"}));
    EXPECT_TRUE(listed->contains(ObjectKey{"TWIN", "*DTAARA"}));
    EXPECT_TRUE(endpoint.command_transport_usable);
}

}  // namespace
