// The phase record of a native session: admission of each command kind
// through a launch and an attach, the locals allowance and the first read
// failure.

#include "zoredidaruv/src/debugger/server/channel/state.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace state_test {
namespace {

namespace dbg = zoredidaruv::debugger;
namespace ch = zoredidaruv::debugger::server::channel;

// Runs one step written as "admit N", "write N", "close", "lost", "external",
// "arm", "grant", "locals" (begin a locals receipt) or "allowance", and says
// what came of it: "ok", the error text, or for "allowance" "granted"/"none".
std::string step(ch::NativeChannelState& s, const std::string& text) {
    // A step is one word and, for "admit" and "write", a kind number that is cast to CommandKind
    // unchecked.
    std::istringstream in(text);
    std::string op;
    // Stays -1 for a step without a number: reading the word takes the stream to its end, so the
    // second extraction fails before it stores anything.
    int kind = -1;
    in >> op >> kind;
    // Turns success into "ok" and a refusal into its text, so a scenario can list its expectations
    // as plain strings.
    auto said = [](const dbg::Result<void>& r) { return r ? std::string("ok") : r.error().display(); };
    if (op == "admit") return said(ch::admit_request(s, static_cast<ch::CommandKind>(kind)));
    // The comma runs the call and then returns "ok", as these steps have no refusal to report.
    if (op == "write") return ch::record_written_request(s, static_cast<ch::CommandKind>(kind)), "ok";
    if (op == "close") return ch::set_channel_flag(s), "ok";
    if (op == "lost") return ch::mark_authority_lost(s), "ok";
    if (op == "external") return said(ch::require_external_target_policy(s));
    if (op == "arm") return ch::arm_target_end(s), "ok";
    if (op == "grant") return said(ch::grant_cleanup_release(s));
    if (op == "locals") return said(ch::begin_locals_receipt(s));
    // Asking also takes the allowance, so two of these steps in a row can give "granted" and then
    // "none".
    if (op == "allowance") return ch::take_locals_allowance(s) ? "granted" : "none";
    // Matches no expected text, so a misspelt step fails its scenario and is not skipped silently.
    return "unknown step " + text;
}

// Admission and writing are separate steps, and later kinds wait for the write. In the launch,
// kind 2 is refused until kind 0 is written, then admitted; kinds 3 and 4 wait until kind 1 is
// written. Kinds 0, 1, 7 and 8 are admitted once, and kind 7 needs "arm" first. After kind 7,
// kinds 2 and 3 are refused but kind 8 still passes.
TEST(ChannelState, AdmissionThroughLaunchAndAttach) {
    const std::string no = "native request is not admitted in this phase";
    const std::string lost = "native channel authority was lost";
    // The steps run in order on one state, so the meaning of a step depends on those before it;
    // moving or removing one changes what the later ones should give.
    struct Scenario {
        std::string name;
        std::vector<std::pair<std::string, std::string>> steps;
    };
    // An attach is marked by "external", which must come before kind 0 is admitted and before
    // closing. Its grant needs kind 0 written, not just admitted, and a launch can't have it.
    // Kinds 5 and 6 then need both the grant and the closing. Kind 5 can repeat until kind 6 is
    // admitted; after that both are refused. Arming does not open kind 7 here, as it does in a
    // launch. An earlier kind 1 or kind 8 also rules the cleanup's kinds out.
    const std::vector<Scenario> scenarios = {
        {"a launch", {{"admit 2", no},   {"admit 0", "ok"}, {"admit 0", no},   {"admit 1", no},   {"write 0", "ok"},
                      {"admit 0", no},   {"admit 2", "ok"}, {"admit 3", no},   {"admit 4", no},   {"admit 1", "ok"},
                      {"admit 1", no},   {"write 1", "ok"}, {"admit 3", "ok"}, {"admit 4", "ok"}, {"admit 7", no},
                      {"arm", "ok"},     {"admit 7", "ok"}, {"admit 7", no},   {"admit 2", no},   {"admit 3", no},
                      {"admit 8", "ok"}, {"admit 8", no}}},
        {"closing refuses kinds 0 to 4",
         {{"admit 0", "ok"},
          {"write 0", "ok"},
          {"admit 1", "ok"},
          {"write 1", "ok"},
          {"close", "ok"},
          {"admit 1", no},
          {"admit 2", no},
          {"admit 3", no},
          {"admit 4", no},
          {"admit 5", no},
          {"admit 8", "ok"}}},
        {"an attach and its cleanup",
         {{"external", "ok"},
          {"admit 0", "ok"},
          {"external", "external target policy must precede native startup"},
          {"grant", "initial Attach halt cannot grant cleanup release"},
          {"write 0", "ok"},
          {"arm", "ok"},
          {"admit 7", no},
          {"grant", "ok"},
          {"admit 5", no},
          {"admit 6", no},
          {"close", "ok"},
          {"admit 5", "ok"},
          {"admit 5", "ok"},
          {"admit 6", "ok"},
          {"admit 6", no},
          {"admit 5", no},
          {"admit 8", "ok"}}},
        {"an end refuses the cleanup's kinds",
         {{"external", "ok"},
          {"admit 0", "ok"},
          {"write 0", "ok"},
          {"grant", "ok"},
          {"close", "ok"},
          {"admit 8", "ok"},
          {"admit 5", no},
          {"admit 6", no}}},
        {"a release before the cleanup refuses its kinds",
         {{"external", "ok"},
          {"admit 0", "ok"},
          {"write 0", "ok"},
          {"grant", "ok"},
          {"admit 1", "ok"},
          {"close", "ok"},
          {"admit 5", no}}},
        {"grant on a launch",
         {{"admit 0", "ok"}, {"write 0", "ok"}, {"grant", "initial Attach halt cannot grant cleanup release"}}},
        {"lost authority refuses everything",
         {{"admit 0", "ok"},
          {"write 0", "ok"},
          {"lost", "ok"},
          {"admit 2", lost},
          {"admit 8", lost},
          {"external", "external target policy must precede native startup"}}},
        {"external policy when closing",
         {{"close", "ok"}, {"external", "external target policy must precede native startup"}}},
        {"locals allowance",
         {{"allowance", "none"},
          {"locals", "ok"},
          {"locals", "native locals receipt is already pending or lost"},
          {"allowance", "granted"},
          {"allowance", "none"},
          {"locals", "ok"},
          {"lost", "ok"},
          {"allowance", "none"},
          {"locals", "native locals receipt is already pending or lost"}}},
    };
    for (const auto& scenario : scenarios) {
        // A new state for each scenario: flags such as a lost authority or a closing are not
        // undone by any step here and would leak into the next one.
        auto state = ch::make_channel_state();
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const auto& [op, expected] = scenario.steps[i];
            // Counts steps from 1, so "step 3" in a failure is the third pair of the scenario.
            EXPECT_EQ(step(*state, op), expected) << scenario.name << ", step " << i + 1 << " (" << op << ")";
        }
    }
}

// Admission and writing move different counters and flags, so the record can tell a request that
// was let in from one that reached the wire.
TEST(ChannelState, CountersFlagsAndStatus) {
    auto state = ch::make_channel_state();
    EXPECT_TRUE(ch::admit_request(*state, ch::CommandKind::Start));
    // True on admission alone, before the start is recorded as written.
    EXPECT_TRUE(ch::launch_start_admitted(*state));
    ch::record_written_request(*state, ch::CommandKind::Start);
    EXPECT_TRUE(ch::admit_request(*state, ch::CommandKind::ConfigurationRelease));
    ch::record_written_request(*state, ch::CommandKind::ConfigurationRelease);
    EXPECT_TRUE(ch::admit_request(*state, ch::CommandKind::VariableChange));
    // A second change is admitted while the first is still unwritten. With one write recorded
    // afterwards, the sequence stands at 2 and the written count at 1.
    EXPECT_TRUE(ch::admit_request(*state, ch::CommandKind::VariableChange));
    ch::record_written_request(*state, ch::CommandKind::VariableChange);
    const auto status = ch::read_channel_status(*state);
    EXPECT_EQ(status.variable_change_sequence, 2u);
    EXPECT_EQ(status.written_variable_changes, 1u);
    EXPECT_TRUE(status.start_admitted && status.start_written && status.configuration_release_admitted &&
                status.configuration_release_written);
    EXPECT_FALSE(status.external_target || status.authority_lost || status.halt_release_written);

    // The same start as above, but with the external policy set first. That alone makes
    // launch_start_admitted answer false, which keeps an attach from being taken for a launch.
    auto attach = ch::make_channel_state();
    EXPECT_TRUE(ch::require_external_target_policy(*attach));
    EXPECT_TRUE(ch::admit_request(*attach, ch::CommandKind::Start));
    EXPECT_FALSE(ch::launch_start_admitted(*attach));
    ch::record_written_request(*attach, ch::CommandKind::Start);
    // A written start is not enough; the release becomes available with the grant that follows.
    EXPECT_FALSE(ch::attach_cleanup_release_available(*attach));
    EXPECT_TRUE(ch::grant_cleanup_release(*attach));
    EXPECT_TRUE(ch::attach_cleanup_release_available(*attach));
    ch::set_channel_flag(*attach);
    EXPECT_TRUE(ch::admit_request(*attach, ch::CommandKind::HaltRelease));
    // Admitting the release uses it up at once, while halt_release_written waits for the write.
    // Between the two, the release can neither be offered again nor be reported as done.
    EXPECT_FALSE(ch::attach_cleanup_release_available(*attach));
    EXPECT_FALSE(ch::halt_release_written(*attach));
    ch::record_written_request(*attach, ch::CommandKind::HaltRelease);
    EXPECT_TRUE(ch::halt_release_written(*attach));
}

// A state keeps the first failure recorded in it, and the diagnostics are made from that one.
TEST(ChannelState, FirstReadFailureAndItsDiagnostics) {
    auto state = ch::make_channel_state();
    EXPECT_FALSE(ch::read_failure_diagnostics(*state));
    struct Case {
        std::string stage;
        // Empty when the read failed before a header was there to report.
        std::optional<ch::NativeReadFailure::Header> header;
        std::string error;
        std::string reason;
    };
    // The reason follows from the stage and the error text. The header does not decide it: 1507
    // with length 10 gives "transportRead" for an early end and "malformedEvent" for a bad
    // boolean. Errors without a reason of their own fall back to "transportRead" in the frame
    // stage and "malformedEvent" in the decode stage.
    const std::vector<Case> cases = {
        {"frame", ch::NativeReadFailure::Header{1508, INT32_MIN}, "invalid debugger payload length",
         "invalidPayloadLength"},
        {"frame", ch::NativeReadFailure::Header{1507, 2'000'000}, "invalid debugger payload length",
         "invalidPayloadLength"},
        {"frame", std::nullopt, "debugger operation timed out", "transportRead"},
        {"frame", ch::NativeReadFailure::Header{1507, 10}, "early eof", "transportRead"},
        {"eventDecode", ch::NativeReadFailure::Header{1504, 10}, "invalid debugger source line range",
         "invalidSourceRange"},
        {"eventDecode", ch::NativeReadFailure::Header{1504, 10}, "invalid compiled Unicode source text",
         "invalidSourceUnicode"},
        {"eventDecode", ch::NativeReadFailure::Header{1507, 10}, "invalid debugger boolean", "malformedEvent"},
    };
    for (const auto& c : cases) {
        // Needs a new state for each row, since a shared one would go on answering with the first
        // row's reason.
        auto fresh = ch::make_channel_state();
        ch::record_read_failure(*fresh, c.stage, c.header, 1024 * 1024, dbg::protocol_error(c.error));
        EXPECT_EQ(ch::read_failure(*fresh)->reason, c.reason) << c.error;
    }

    ch::record_read_failure(*state, "frame", ch::NativeReadFailure::Header{1508, INT32_MIN}, 1048576,
                            dbg::protocol_error("invalid debugger payload length"));
    // This later failure must not replace the first: the text below still has opcode 1508 and not
    // 1507. The length is kept signed, so INT32_MIN is printed as -2147483648.
    ch::record_read_failure(*state, "eventDecode", ch::NativeReadFailure::Header{1507, 4}, 1048576,
                            dbg::protocol_error("invalid debugger boolean"));
    auto diagnostics = ch::read_failure_diagnostics(*state);
    ASSERT_TRUE(diagnostics);
    // Sorted keys make the text independent of the order in which the members were added, so it
    // can be compared whole.
    EXPECT_EQ(*base::json::write_sorted(*diagnostics),
              R"({"nativeReadOpcode":1508,"nativeReadPayloadBytes":-2147483648,"nativeReadPayloadLimit":1048576,)"
              R"("nativeReadReason":"invalidPayloadLength","nativeReadStage":"frame"})");

    auto headerless = ch::make_channel_state();
    ch::record_read_failure(*headerless, "frame", std::nullopt, 15, dbg::timeout_error());
    // Without a header the opcode and the payload size are left out, not written as null or 0; the
    // limit, reason and stage remain.
    EXPECT_EQ(*base::json::write_sorted(*ch::read_failure_diagnostics(*headerless)),
              R"({"nativeReadPayloadLimit":15,"nativeReadReason":"transportRead","nativeReadStage":"frame"})");
}

}  // namespace
}  // namespace state_test
