// The facts an assignment's failure reports: the host message of the
// reply, the stage and whether the write left, the reply's shape, and how
// the variable read back matches the target written; keys in byte order.

#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/diagnostics.hpp"

#include "zoredidaruv/src/debugger/server/channel/state.hpp"

#include "zoredidaruv/tests/runtime/stopped_state.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace assignment_diagnostics_test {
namespace {

namespace json = boost::json;
namespace runtime = zoredidaruv::debugger::dap::native::runtime;
namespace ra = runtime::assignment;
namespace rd = ra::diagnostics;
namespace channel = zoredidaruv::debugger::server::channel;
using zoredidaruv::debugger::dap::native::encoding::AssignmentLanguage;
using zoredidaruv::debugger::protocol::NativeEventMessage;
using zoredidaruv::debugger::protocol::VariableNode;

// Descriptor, number and value are fixed, so two nodes built here differ only in the name,
// expression and type passed in. The comparison tests rely on this: a reply node with another
// expression still matches the target's key, view, line and bounds.
VariableNode node(std::string name, std::string expression, std::uint32_t type = 30) {
    VariableNode n;
    n.descriptor_text = "PGM.SRC";
    n.descriptor_number = 12;
    n.name = std::move(name);
    n.expression = std::move(expression);
    n.type_code = type;
    n.value = "5";
    return n;
}

// The defaults describe a message that may be named if its id qualifies. A case overrides one
// argument to show which part of the filter drops the id.
NativeEventMessage message(std::string id, std::string file = "QCPFMSG", std::string library = "*LIBL",
                           std::uint32_t severity = 30) {
    NativeEventMessage m;
    m.message_id = std::move(id);
    m.message_file = std::move(file);
    m.message_file_library = std::move(library);
    m.severity = severity;
    return m;
}

// Frame 40 is the frame the record test later stops in, so the two numbers have to stay equal.
// Passing no sequence also leaves `sent` false, which stands for a change whose write was never
// queued.
ra::PendingAssignment in_change(VariableNode target, std::optional<std::uint64_t> sequence) {
    ra::PendingAssignment assignment;
    assignment.language = AssignmentLanguage::Cl;
    assignment.target_name = "&COUNT";
    assignment.name_kind = runtime::NameForm::ClVariable;
    assignment.frame_id = 40;
    ra::Change change;
    change.target = std::move(target);
    change.sent = sequence.has_value();
    change.write_sequence = sequence;
    assignment.stage = std::move(change);
    return assignment;
}

// Boost.JSON objects keep insertion order and `serialize` follows it. Comparing whole strings
// therefore checks the key order and the absence of extra members, not just the values.
std::string text(const json::object& facts) { return json::serialize(facts); }

TEST(AssignmentDiagnostics, WithoutAnAssignmentOnlyThePendingFlagAndTheMessageAreSaid) {
    runtime::NativeRuntimeState state;
    EXPECT_EQ(text(rd::pending_assignment_diagnostics(state, {}, nullptr)),
              R"({"assignmentNativeErrorPresent":false,"assignmentPending":false})");
}

TEST(AssignmentDiagnostics, OnlyTheLibraryListsCpf7AndCpd7MessagesAreNamed) {
    // The present flag is true in each row, since a message was passed; what varies is whether its
    // id is repeated. CPF9801 loses it by its prefix, QRPGMSG by its file, and CPF7a12 by the
    // lower-case letter. In the last row severity 100 is dropped while the id stays, so the two
    // members are decided separately.
    const std::pair<NativeEventMessage, std::string_view> cases[] = {
        {message("CPF7A12"),
         R"({"assignmentNativeErrorPresent":true,"assignmentNativeMessageId":"CPF7A12","assignmentNativeMessageSeverity":30,"assignmentVariableKind":30})"},
        {message("CPD7001", "QCPFMSG", "QSYS"),
         R"({"assignmentNativeErrorPresent":true,"assignmentNativeMessageId":"CPD7001","assignmentNativeMessageSeverity":30,"assignmentVariableKind":30})"},
        {message("CPF9801"),
         R"({"assignmentNativeErrorPresent":true,"assignmentNativeMessageSeverity":30,"assignmentVariableKind":30})"},
        {message("CPF7A12", "QRPGMSG"),
         R"({"assignmentNativeErrorPresent":true,"assignmentNativeMessageSeverity":30,"assignmentVariableKind":30})"},
        {message("CPF7a12"),
         R"({"assignmentNativeErrorPresent":true,"assignmentNativeMessageSeverity":30,"assignmentVariableKind":30})"},
        {message("CPF7A12", "QCPFMSG", "*LIBL", 100),
         R"({"assignmentNativeErrorPresent":true,"assignmentNativeMessageId":"CPF7A12","assignmentVariableKind":30})"},
    };
    // The single node's type code, 30 by default, comes back as `assignmentVariableKind`. It has
    // nothing to do with the message severity, which happens to be 30 as well.
    for (const auto& [m, expected] : cases)
        EXPECT_EQ(text(rd::assignment_message_diagnostics({node("&COUNT", "&COUNT")}, &m)), expected) << m.message_id;
    // The variable's kind only for exactly one reply node.
    EXPECT_EQ(text(rd::assignment_message_diagnostics({node("A", "A"), node("B", "B")}, nullptr)),
              R"({"assignmentNativeErrorPresent":false})");
}

TEST(AssignmentDiagnostics, AWriteIsSentPossiblyOrNotByTheChannelsCounters) {
    // Read each pair against the write's sequence 5. With {5, 4} the first counter has reached 5
    // and the second has not, so the write may have left; with {5, 5} both have reached it; with
    // {4, 4} neither has.
    const std::pair<rd::ChangeSequences, std::string_view> cases[] = {
        {{5, 4}, "possible"}, {{5, 5}, "sent"}, {{4, 4}, "notSent"}};
    const auto assignment = in_change(node("&COUNT", "&COUNT"), 5);
    for (const auto& [sequences, transmission] : cases) {
        const auto facts = rd::assignment_stage_diagnostics(assignment, true, {}, nullptr, sequences);
        EXPECT_EQ(text(facts), R"({"assignmentNativeErrorPresent":false,"assignmentPending":true,)"
                               R"("assignmentReadUnverified":true,"assignmentStage":"change",)"
                               R"("assignmentWriteTransmission":")" +
                                   std::string(transmission) + R"("})");
    }
    // Without a write sequence there is nothing to compare, so even counters at {9, 9} must not
    // turn the answer into "sent".
    EXPECT_EQ(
        rd::assignment_stage_diagnostics(in_change(node("&COUNT", "&COUNT"), std::nullopt), false, {}, nullptr, {9, 9})
            .at("assignmentWriteTransmission")
            .as_string(),
        "notSent");
    // A stage other than the change is reported under its own name, again with counters that must
    // not matter.
    ra::PendingAssignment reading;
    reading.stage = ra::RhsRead{};
    EXPECT_EQ(rd::assignment_stage_diagnostics(reading, false, {}, nullptr, {9, 9}).at("assignmentStage").as_string(),
              "rhsRead");
}

TEST(AssignmentDiagnostics, TheReadBackIsComparedWithTheTargetOnlyForOneNode) {
    const auto assignment = in_change(node("&COUNT", "&COUNT"), 5);
    // The target's expression "&COUNT" has 6 bytes and the reply's "count" has 5, so the plain
    // comparison fails. Dropping the ampersand and ignoring case makes them equal, so the CL
    // equivalence holds. The name still matches because both nodes are called "&COUNT".
    EXPECT_EQ(text(*rd::target_match_diagnostics(assignment, {node("&COUNT", "count")})),
              R"({"assignmentBoundsMatch":true,"assignmentExpectedExpressionBytes":6,)"
              R"("assignmentExpectedExpressionHasAmpersand":true,"assignmentExpressionClEquivalent":true,)"
              R"("assignmentExpressionMatches":false,"assignmentKeyMatches":true,"assignmentKindMatches":true,)"
              R"("assignmentLineMatches":true,"assignmentNameMatches":true,"assignmentNativeNameClEquivalent":true,)"
              R"("assignmentReplyExpressionBytes":5,"assignmentReplyExpressionEmpty":false,)"
              R"("assignmentReplyExpressionHasAmpersand":false,"assignmentReplyExpressionMatchesLhs":false,)"
              R"("assignmentReplyExpressionMatchesNativeName":false,"assignmentViewMatches":true})");
    // Both nodes equal the target, yet each match is false: an ambiguous reply is never taken as a
    // match. The lengths, ampersand flags and equivalences are left out altogether rather than set
    // to false.
    EXPECT_EQ(text(*rd::target_match_diagnostics(assignment, {node("&COUNT", "&COUNT"), node("&COUNT", "&COUNT")})),
              R"({"assignmentBoundsMatch":false,"assignmentExpressionMatches":false,"assignmentKeyMatches":false,)"
              R"("assignmentKindMatches":false,"assignmentLineMatches":false,"assignmentNameMatches":false,)"
              R"("assignmentViewMatches":false})");
    // No byte length past 8192 bytes.
    const auto long_one = *rd::target_match_diagnostics(assignment, {node("&COUNT", std::string(8193, 'X'))});
    // At 8193 bytes, one past the limit, the member is missing instead of capped, so a reader has
    // to test for it before using it. The expected side is limited on its own and still reports 6.
    EXPECT_FALSE(long_one.contains("assignmentReplyExpressionBytes"));
    EXPECT_EQ(long_one.at("assignmentExpectedExpressionBytes"), 6);
    ra::PendingAssignment reading;
    reading.stage = ra::TargetRead{};
    // Outside the change stage there is no written target to compare with, so the result is an
    // empty optional. The dereferences above are valid only because their assignment is in its
    // change.
    EXPECT_FALSE(rd::target_match_diagnostics(reading, {node("&COUNT", "&COUNT")}));
}

TEST(AssignmentDiagnostics, ClNamesAreEquivalentWithoutTheirAmpersandAndCase) {
    // Equality after stripping is not enough, as both sides must also be well-formed names.
    // "&1ABC" and "1ABC" strip to the same text but start with a digit, "&" and "" both strip to
    // nothing, and "A-B" fails even against itself because of the hyphen.
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        {"&COUNT", "count", true}, {"&1ABC", "1ABC", false}, {"&#A_1", "#a_1", true},
        {"&", "", false},          {"&A", "&B", false},      {"A-B", "A-B", false},
    };
    for (const auto& [a, b, equivalent] : cases) EXPECT_EQ(rd::cl_names_equivalent(a, b), equivalent) << a << " " << b;
    // The limit of 128 counts the name without its ampersand: the second text is 129 characters
    // long and still passes. The next check fails two identical names of 129.
    EXPECT_TRUE(rd::cl_names_equivalent(std::string(128, 'A'), "&" + std::string(128, 'a')));
    EXPECT_FALSE(rd::cl_names_equivalent(std::string(129, 'A'), std::string(129, 'A')));
}

TEST(AssignmentDiagnostics, TheRecordMergesThePendingTheReplyAndTheMatchFacts) {
    runtime::NativeRuntimeState state;
    // Another stage than `change`: the five reply members only.
    ra::PendingAssignment reading;
    // With no reply nodes the count is 0 and `assignmentChildrenEmpty` is false, so that flag does
    // not mean "no children seen". The -1 and 7 are passed through as panel and mask.
    reading.stage = ra::TargetRead{};
    EXPECT_EQ(text(rd::pending_reply_diagnostics(state, reading, -1, 7, {})),
              R"({"assignmentChildrenEmpty":false,"assignmentPhaseStopped":false,"assignmentReplyCount":0,)"
              R"("assignmentReplyMask":7,"assignmentReplyPanel":-1})");

    // In `change`, at a stop in the assignment's frame, with the channel's
    // last handed-over change the write's.
    stopped_state::stop_in_frame(state, 40);
    state.channel_state = channel::make_channel_state();
    // These two requests are admitted and written before the change, yet the change's sequence
    // below is 1. The counters compared with it therefore count variable changes, not requests of
    // other kinds; otherwise the write would show as "sent".
    for (auto kind : {channel::CommandKind::Start, channel::CommandKind::ConfigurationRelease}) {
        ASSERT_TRUE(channel::admit_request(*state.channel_state, kind));
        channel::record_written_request(*state.channel_state, kind);
    }
    // The change is admitted but deliberately not recorded as written, which leaves its
    // transmission at "possible".
    ASSERT_TRUE(channel::admit_request(*state.channel_state, channel::CommandKind::VariableChange));
    state.pending_evaluation = in_change(node("&COUNT", "&COUNT"), 1);
    const auto m = message("CPF7A12");
    const auto record = rd::assignment_diagnostics_record(state, 3, 0, {node("&COUNT", "")}, &m);
    EXPECT_EQ(record.at("assignmentPending"), true);
    EXPECT_EQ(record.at("assignmentStage"), "change");
    EXPECT_EQ(record.at("assignmentWriteTransmission"), "possible");
    EXPECT_EQ(record.at("assignmentNativeMessageId"), "CPF7A12");
    EXPECT_EQ(record.at("assignmentReplyPanel"), 3);
    // True here because exactly one node came back and it has no children, unlike the empty reply
    // above.
    EXPECT_EQ(record.at("assignmentChildrenEmpty"), true);
    EXPECT_EQ(record.at("assignmentPhaseStopped"), true);
    EXPECT_EQ(record.at("assignmentKeyMatches"), true);
    EXPECT_EQ(record.at("assignmentReplyExpressionEmpty"), true);
    EXPECT_EQ(record.at("assignmentFrameMatches"), true);
    EXPECT_EQ(record.at("assignmentOrdinalMatches"), true);
    std::string previous;
    for (const auto& member : record) {
        // The strict comparison also rules out a repeated key. Facts merged from several sources
        // have to be sorted together, not appended group by group.
        EXPECT_LT(previous, std::string(member.key()));
        previous = member.key();
    }
    // Another frame, and a write the channel has not been handed.
    std::get<ra::PendingAssignment>(*state.pending_evaluation).frame_id = 41;
    // The channel has admitted one change, so sequence 2 lies beyond its counters: the ordinal no
    // longer matches and the write counts as not sent.
    std::get<ra::Change>(std::get<ra::PendingAssignment>(*state.pending_evaluation).stage).write_sequence = 2;
    const auto moved = rd::assignment_diagnostics_record(state, 3, 0, {node("&COUNT", "")}, nullptr);
    EXPECT_EQ(moved.at("assignmentFrameMatches"), false);
    EXPECT_EQ(moved.at("assignmentOrdinalMatches"), false);
    EXPECT_EQ(moved.at("assignmentWriteTransmission"), "notSent");
}

TEST(AssignmentDiagnostics, AFailedChangeSaysItsStageBesideItsReason) {
    runtime::NativeRuntimeState state;
    ra::PendingAssignment assignment;
    assignment.command = ra::AssignmentCommand::SetVariable;
    assignment.request_seq = 7;
    assignment.language = AssignmentLanguage::C;
    assignment.target_name = "count";
    assignment.value = "8";
    // The target read: the write is queued, the assignment in its change.
    ASSERT_TRUE(ra::set_variable(state, std::move(assignment), {node("count", "count", 7)}, {}, 0));
    // The assignment is copied out before the slot is reset, because the reset destroys what the
    // slot holds. The second call then gets it back as its argument, as when a reply arrives.
    auto taken = std::get<ra::PendingAssignment>(*state.pending_evaluation);
    state.pending_evaluation.reset();
    // A receipt without the variable read back.
    auto answered = ra::set_variable(state, std::move(taken), {}, {}, 0);
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->size(), 1u);
    // Values under the error's `variables` are strings, so the flags are compared with "true" and
    // "false" here and with booleans in the record above.
    const auto& variables = answered->front().at("body").at("error").at("variables").as_object();
    EXPECT_EQ(variables.at("reason"), "readBackMissing");
    EXPECT_EQ(variables.at("assignmentPending"), "true");
    EXPECT_EQ(variables.at("assignmentStage"), "change");
    EXPECT_EQ(variables.at("assignmentWriteTransmission"), "notSent");
    EXPECT_EQ(variables.at("assignmentNativeErrorPresent"), "false");
}

}  // namespace
}  // namespace assignment_diagnostics_test
