/*
 * Describes an assignment and the server's reply to it as flat JSON facts for failure reports. The
 * facts are flags, counts, lengths, codes and fixed words; names, expressions and values of
 * variables are compared but not written out. Small builders produce one group of facts apiece,
 * and merged joins the groups with sorted keys. assignment_diagnostics_record joins them for an
 * assignment still in the pending slot, while assignment_stage_diagnostics also serves one already
 * taken out of it. Nothing here changes the runtime state.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/diagnostics.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace zoredidaruv::debugger::dap::native::runtime::assignment::diagnostics {

namespace json = boost::json;

namespace {

// The largest expression whose byte length is reported.
constexpr std::size_t kMaxReportedExpressionBytes = 8192;

// The same members with their keys in ascending byte order.
json::object in_key_order(const json::object& members) {
    // The entries point into members, which must stay unchanged until the copy is done. A
    // Boost.JSON object keeps the order of insertion, so inserting in sorted order is what orders
    // the output.
    std::vector<std::pair<std::string_view, const json::value*>> entries;
    entries.reserve(members.size());
    for (const auto& member : members) entries.emplace_back(member.key(), &member.value());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::object out;
    out.reserve(entries.size());
    for (const auto& [key, value] : entries) out.emplace(key, *value);
    return out;
}

// `into` with every member of `from`, a member of `from` replacing one of `into`.
json::object merged(json::object into, const json::object& from) {
    // The order of the arguments matters: on an equal key the second object wins.
    for (const auto& member : from) into[member.key()] = member.value();
    return in_key_order(into);
}

// A digit is accepted except in first place, so A1 can be a name and 1A cannot.
bool cl_name_character(char c, bool first) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool special = c == '#' || c == '$' || c == '@' || c == '_';
    return letter || special || (!first && c >= '0' && c <= '9');
}

// The name without its "&", or nothing for a text that is no CL name.
std::optional<std::string_view> cl_name(std::string_view text) {
    // One ampersand is dropped before the length is checked, so the limit of 128 is for the bare
    // name. A second one fails as it is no name character.
    if (text.starts_with('&')) text.remove_prefix(1);
    if (text.empty() || text.size() > 128) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!cl_name_character(text[i], i == 0)) return std::nullopt;
    return text;
}

// Folds ASCII letters alone and does not depend on the locale.
char folded(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A CPF7nnn or CPD7nnn message of the CL message file from the library list or QSYS.
bool reported_message_id(const protocol::NativeEventMessage& message) {
    // A message that fails a test here has its id left out of the diagnostics. The size test also
    // makes sure that three characters follow the prefix: CPF7A01 passes, CPF7a01 does not because
    // of its lower-case letter.
    const std::string_view id = message.message_id;
    if (message.message_file != "QCPFMSG") return false;
    if (message.message_file_library != "*LIBL" && message.message_file_library != "QSYS") return false;
    if (id.size() != 7 || !(id.starts_with("CPF7") || id.starts_with("CPD7"))) return false;
    return std::all_of(id.begin() + 4, id.end(), upper_or_digit);
}

// Whatever is not one of the three reads is called a change, so a new alternative in
// AssignmentStage needs its own line here.
std::string_view stage_name(const AssignmentStage& stage) {
    if (std::holds_alternative<TargetRead>(stage)) return "targetRead";
    if (std::holds_alternative<RhsRead>(stage)) return "rhsRead";
    if (std::holds_alternative<OperandRead>(stage)) return "operandRead";
    return "change";
}

// Tests the strongest evidence first. For write number 5, a written count of 5 gives "sent";
// written 4 but handed over 5 gives "possible", as the bytes may have left; 4 for both gives
// "notSent". A change that has no number yet is not sent either.
std::string_view write_transmission(const AssignmentStage& stage, ChangeSequences sequences) {
    const auto* change = std::get_if<Change>(&stage);
    if (change == nullptr || !change->sent || !change->write_sequence) return "notSent";
    if (sequences.written >= *change->write_sequence) return "sent";
    if (sequences.handed_over >= *change->write_sequence) return "possible";
    return "notSent";
}

// Null means an empty slot as well as a slot held by another kind of evaluation.
const PendingAssignment* pending_assignment(const NativeRuntimeState& state) {
    return state.pending_evaluation ? std::get_if<PendingAssignment>(&*state.pending_evaluation) : nullptr;
}

bool starts_with_ampersand(std::string_view text) { return !text.empty() && text.front() == '&'; }

}  // namespace

// The first number is the counter from which verify_variable_change_write numbers a change, so
// both can be compared with write_sequence.
ChangeSequences change_sequences(const NativeRuntimeState& state) {
    if (!state.channel_state) return {};
    const auto status = server::channel::read_channel_status(*state.channel_state);
    return {status.variable_change_sequence, status.written_variable_changes};
}

// &city and CITY are equivalent. Two texts that are no CL names are not, even when they are
// identical, such as A.B twice. The equal sizes are needed because std::equal takes no end for the
// second name.
bool cl_names_equivalent(std::string_view a, std::string_view b) {
    const auto left = cl_name(a);
    const auto right = cl_name(b);
    if (!left || !right || left->size() != right->size()) return false;
    return std::equal(left->begin(), left->end(), right->begin(),
                      [](char x, char y) { return folded(x) == folded(y); });
}

json::object assignment_message_diagnostics(const Nodes& nodes, const protocol::NativeEventMessage* message) {
    json::object out;
    out["assignmentNativeErrorPresent"] = message != nullptr;
    // With several nodes it would be unclear whose type is meant, so the key is left out.
    if (nodes.size() == 1) out["assignmentVariableKind"] = nodes.front().type_code;
    // A severity of 100 or more is omitted rather than cut to the limit.
    if (message != nullptr && message->severity < 100) out["assignmentNativeMessageSeverity"] = message->severity;
    if (message != nullptr && reported_message_id(*message)) out["assignmentNativeMessageId"] = message->message_id;
    return in_key_order(out);
}

// The read flag and the sequences are parameters, so the caller decides which channel state the
// facts describe. With no message and no nodes, the message group shrinks to the flag that no
// native error is present.
json::object assignment_stage_diagnostics(const PendingAssignment& assignment, bool read_unverified, const Nodes& nodes,
                                          const protocol::NativeEventMessage* message, ChangeSequences sequences) {
    json::object out;
    out["assignmentPending"] = true;
    out["assignmentStage"] = stage_name(assignment.stage);
    out["assignmentReadUnverified"] = read_unverified;
    out["assignmentWriteTransmission"] = write_transmission(assignment.stage, sequences);
    return merged(assignment_message_diagnostics(nodes, message), out);
}

json::object pending_assignment_diagnostics(const NativeRuntimeState& state, const Nodes& nodes,
                                            const protocol::NativeEventMessage* message) {
    if (const auto* assignment = pending_assignment(state))
        return assignment_stage_diagnostics(*assignment, assignment->read_unverified, nodes, message,
                                            change_sequences(state));
    // Without a pending assignment the message facts are still reported, and the flag tells the
    // reader why the stage facts are absent.
    return merged(assignment_message_diagnostics(nodes, message), json::object{{"assignmentPending", false}});
}

json::object assignment_reply_diagnostics(RuntimePhase phase, std::int32_t panel, std::int32_t mask,
                                          const Nodes& nodes) {
    json::object out;
    out["assignmentReplyPanel"] = panel;
    out["assignmentReplyMask"] = mask;
    out["assignmentReplyCount"] = nodes.size();
    out["assignmentPhaseStopped"] = phase == RuntimePhase::Stopped;
    // False also when the reply has no node or several, so it has to be read together with the
    // count.
    out["assignmentChildrenEmpty"] = nodes.size() == 1 && nodes.front().children.empty();
    return in_key_order(out);
}

// Compares the reply with the target kept for the write. Before the change stage there is no such
// target, and the result is empty.
std::optional<json::object> target_match_diagnostics(const PendingAssignment& assignment, const Nodes& nodes) {
    const auto* change = std::get_if<Change>(&assignment.stage);
    if (change == nullptr) return std::nullopt;
    const auto& target = change->target;
    const bool one = nodes.size() == 1;
    // Null unless there is exactly one node; the comparisons below test that first, so they give
    // false instead of reading through it.
    const protocol::VariableNode* node = one ? &nodes.front() : nullptr;
    json::object out;
    out["assignmentKeyMatches"] = one && matches_assignment_target(assignment, *node);
    out["assignmentViewMatches"] =
        one && std::string_view(node->descriptor_text) == std::string_view(target.descriptor_text);
    out["assignmentLineMatches"] = one && node->descriptor_number == target.descriptor_number;
    out["assignmentExpressionMatches"] =
        one && std::string_view(node->expression) == std::string_view(target.expression);
    out["assignmentKindMatches"] = one && node->type_code == target.type_code;
    out["assignmentNameMatches"] = one && std::string_view(node->name) == std::string_view(target.name);
    out["assignmentBoundsMatch"] = one && std::string_view(node->bounds) == std::string_view(target.bounds);
    if (one) {
        const std::string_view reply = node->expression;
        const std::string_view expected = target.expression;
        // The two CL comparisons are false for other languages, even when the names are equal.
        const bool cl = assignment.language == encoding::AssignmentLanguage::Cl;
        out["assignmentReplyExpressionEmpty"] = reply.empty();
        out["assignmentExpectedExpressionHasAmpersand"] = starts_with_ampersand(expected);
        out["assignmentReplyExpressionHasAmpersand"] = starts_with_ampersand(reply);
        out["assignmentReplyExpressionMatchesNativeName"] = reply == std::string_view(target.name);
        out["assignmentReplyExpressionMatchesLhs"] = reply == assignment.target_name;
        out["assignmentExpressionClEquivalent"] = cl && cl_names_equivalent(expected, reply);
        out["assignmentNativeNameClEquivalent"] = cl && cl_names_equivalent(target.name, assignment.target_name);
        // A longer expression has no length entry at all, so a missing key means more than 8192
        // bytes and not zero.
        if (expected.size() <= kMaxReportedExpressionBytes) out["assignmentExpectedExpressionBytes"] = expected.size();
        if (reply.size() <= kMaxReportedExpressionBytes) out["assignmentReplyExpressionBytes"] = reply.size();
    }
    return in_key_order(out);
}

// During the reads this gives the reply facts alone; at the change stage it adds how the reply
// compares with the target, the frame and the write number.
json::object pending_reply_diagnostics(const NativeRuntimeState& state, const PendingAssignment& assignment,
                                       std::int32_t panel, std::int32_t mask, const Nodes& nodes) {
    auto out = assignment_reply_diagnostics(state.native.phase, panel, mask, nodes);
    auto matches = target_match_diagnostics(assignment, nodes);
    if (!matches) return out;
    const auto stop = verified_stop_position(state);
    json::object more = std::move(*matches);
    // False as well when the stop can no longer be verified.
    more["assignmentFrameMatches"] = stop.has_value() && (*stop)->id == assignment.frame_id;
    const auto* change = std::get_if<Change>(&assignment.stage);
    // The numbers must be equal, so a later change handed to the channel makes this false, where
    // write_transmission would still count the write as gone.
    more["assignmentOrdinalMatches"] =
        change == nullptr ||
        (change->sent && change->write_sequence && change_sequences(state).handed_over == *change->write_sequence);
    return merged(std::move(out), more);
}

// The reply facts are merged a second time through pending_reply_diagnostics, with the same
// arguments and so the same values; what it adds are the match facts.
json::object assignment_diagnostics_record(const NativeRuntimeState& state, std::int32_t panel, std::int32_t mask,
                                           const Nodes& nodes, const protocol::NativeEventMessage* message) {
    auto out = merged(pending_assignment_diagnostics(state, nodes, message),
                      assignment_reply_diagnostics(state.native.phase, panel, mask, nodes));
    if (const auto* assignment = pending_assignment(state))
        out = merged(std::move(out), pending_reply_diagnostics(state, *assignment, panel, mask, nodes));
    return out;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::assignment::diagnostics
