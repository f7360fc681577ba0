// The variable change an assignment writes: its bytes and the SHA-256 kept
// with it, both computed again by Python (its own encoder of the request
// and hashlib), and the check the write passes just before it leaves.

#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/assignment.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

#include "zoredidaruv/tests/interface/fixtures.hpp"
#include "zoredidaruv/tests/runtime/stopped_state.hpp"

#include "base/async/clock.hpp"
#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace write_digest_test {
namespace {

namespace json = boost::json;
namespace runtime = zoredidaruv::debugger::dap::native::runtime;
namespace ra = runtime::assignment;
using zoredidaruv::debugger::dap::native::encoding::AssignmentLanguage;
using zoredidaruv::debugger::protocol::VariableNode;

// Both hex strings are compared as plain text with Python's hex() and hexdigest(), so the digits
// must be lowercase with no separators.
std::string hex(std::span<const std::uint8_t> bytes) { return base::to_hex(bytes); }

// One case: the variable as it stood before the change, and the right side of the assignment as
// typed. The literal is not the text put in the request; that comes from the pending change after
// set_variable has worked on it.
struct Write {
    AssignmentLanguage language;
    VariableNode node;
    std::string literal;
};

// The name serves as the expression too. It is copied into name first and moved into expression
// second; the other order would copy from a string already moved from. Bounds are not set here, so
// they keep the node's default.
VariableNode node(std::string name, std::uint32_t type, std::string value, std::string descriptor = "PGM.SRC") {
    VariableNode n;
    n.descriptor_text = std::move(descriptor);
    n.descriptor_number = 17;
    n.name = name;
    n.expression = std::move(name);
    n.type_code = type;
    n.value = std::move(value);
    return n;
}

// The runtime at a verified stop in frame 40, its clock at `clock`.
void stop_in_frame_40(runtime::NativeRuntimeState& state, base::async::ManualClock& clock) {
    stopped_state::stop_in_frame(state, 40);
    // The state keeps only the address: the caller's clock must outlive its use by the state, and
    // advancing it later moves the time the state sees.
    state.clock = &clock;
}

// An assignment made in frame 40, with the 15 seconds a change has.
ra::PendingAssignment assignment_in_frame_40(const base::async::ManualClock& clock, const Write& w) {
    ra::PendingAssignment assignment;
    assignment.command = ra::AssignmentCommand::SetVariable;
    assignment.language = w.language;
    assignment.target_name = w.node.name;
    assignment.value = w.literal;
    assignment.frame_id = 40;
    // The deadline is a fixed point on the manual clock, not a countdown, so it passes only when a
    // test advances that clock.
    assignment.deadline = clock.now() + std::chrono::seconds(15);
    return assignment;
}

// Python's view of each write: the request's bytes as the wire layout
// gives them (words big-endian, texts a byte length then UTF-16BE), their
// SHA-256, and the SHA-256 of the text "name = value".
std::optional<std::vector<std::string>> python_writes(const json::array& writes) {
    // The JSON sits in a raw Python string, so its backslash escapes reach json.loads untouched; a
    // case holding three single quotes in a row would end that string early. text() counts bytes,
    // not characters: PRICE gets the length 10, and an empty text is just four zero bytes. Each
    // write prints one line of four fields separated by spaces.
    const std::string script = R"PY(
import hashlib, json, struct
def text(s):
    b = s.encode('utf-16-be')
    return struct.pack('>I', len(b)) + b
for w in json.loads(r''')PY" + json::serialize(writes) +
                               R"PY('''):
    p = struct.pack('>II', 2, 0) + text(w['descriptor']) + struct.pack('>I', w['number']) + text(w['name'])
    p += text(w['expression']) + struct.pack('>I', w['type']) + text(w['value']) + text(w['bounds'])
    p += struct.pack('>I', 0) + text(w['written'])
    e = (w['name'] + ' = ' + w['literal']).encode('utf-8')
    print(p.hex(), hashlib.sha256(p).hexdigest(), len(e), hashlib.sha256(e).hexdigest())
)PY";
    return interface_fixtures::python_lines(script, "writes");
}

TEST(VariableChangeWrite, BytesAndDigestAgreeWithPythonsHashlib) {
    // The cases mix lengths and scripts. For NAME the expression text is 16 characters but 20
    // UTF-8 bytes, as ü and ß take two bytes each and € three, so a digest length counted in
    // characters would not match. The label case adds an empty old value, a descriptor outside
    // ASCII and a long literal.
    const std::vector<Write> writes = {
        {AssignmentLanguage::Rpg, node("PRICE", 17, "12.50"), "5.5"},
        {AssignmentLanguage::Rpg, node("NAME", 1, "ABC       "), "'Grüße €'"},
        {AssignmentLanguage::C, node("count", 7, "7"), "-2147483648"},
        {AssignmentLanguage::C, node("label", 16, "", "ÄÖÜ"), "\"" + std::string(1500, 'x') + "\""},
        {AssignmentLanguage::Cl, node("&TOTAL", 17, "0.00"), "123.45"},
    };
    json::array described;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<ra::Digest> digests;
    for (const auto& w : writes) {
        SCOPED_TRACE(w.node.name);
        // A fresh state for each write keeps the outbox at one entry and leaves no earlier
        // assignment pending.
        runtime::NativeRuntimeState state;
        base::async::ManualClock clock;
        stop_in_frame_40(state, clock);
        auto queued = ra::set_variable(state, assignment_in_frame_40(clock, w), {w.node}, {}, 0);
        ASSERT_TRUE(queued) << queued.error().display();
        ASSERT_TRUE(queued->empty()) << json::serialize(queued->front());
        ASSERT_EQ(state.outbox.size(), 1u);
        ASSERT_EQ(state.outbox.front().kind, 515u);
        // These are references into the state, so what is read from the change further down is its
        // content after the checks have run. std::get throws if the pending evaluation is not an
        // assignment at its change stage.
        auto& pending = std::get<ra::PendingAssignment>(*state.pending_evaluation);
        auto& change = std::get<ra::Change>(pending.stage);
        const auto payload = state.outbox.front().payload;
        // The write leaves only as it was kept: one changed byte is refused.
        auto altered = payload;
        altered.back() ^= 1;
        // The order of the three calls matters. The refused bytes come first, which shows that a
        // refusal does not use up the write; the right bytes then pass once, and the same bytes
        // fail after that.
        EXPECT_FALSE(ra::verify_variable_change_write(state, altered));
        EXPECT_TRUE(ra::verify_variable_change_write(state, payload));
        EXPECT_FALSE(ra::verify_variable_change_write(state, payload)) << "a write is checked out once";
        // The keys must be those the script reads. The written text is taken from the change
        // itself, so Python checks the layout and the hashes, not how the literal became that
        // text.
        described.push_back(json::object{{"descriptor", w.node.descriptor_text},
                                         {"number", w.node.descriptor_number},
                                         {"name", w.node.name},
                                         {"expression", w.node.expression},
                                         {"type", w.node.type_code},
                                         {"value", w.node.value},
                                         {"bounds", w.node.bounds},
                                         {"written", change.expected.text},
                                         {"literal", w.literal}});
        payloads.push_back(payload);
        digests.push_back(change.write_digest);
    }
    const auto expected = python_writes(described);
    // By now the loop has made its own checks, so without Python only the comparison of bytes and
    // digests is skipped.
    if (!expected) GTEST_SKIP() << "python3 is not available as the hashlib oracle";
    ASSERT_EQ(expected->size(), writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const auto& name = writes[i].node.name;
        const auto expression = ra::assignment_expression_digest(name, writes[i].literal);
        // The fields follow the order of the script's print, and lines pair with writes by index.
        const auto ours = hex(payloads[i]) + " " + hex(digests[i]) + " " + std::to_string(expression.length) + " " +
                          hex(expression.digest);
        EXPECT_EQ(ours, (*expected)[i]) << name;
    }
}

// Each refusal of a write about to leave, in the order it is checked, and
// the write that passes: it takes the channel's next variable change number.
TEST(VariableChangeWrite, AWriteLeavesOnlyAsTheChangeItsTransactionRetained) {
    const Write w{AssignmentLanguage::C, node("count", 7, "7"), "8"};
    enum class Case { NoTransaction, OtherFrame, NotStopped, DeadlinePassed, OtherBytes, SentAlready, Passes };
    // Altered bytes and a repeated write share one message. The empty text of the passing case is
    // never compared.
    const std::pair<Case, std::string_view> cases[] = {
        {Case::NoTransaction, "variable change lacks ownership"},
        {Case::OtherFrame, "stale, foreign or unsupported native frameId"},
        {Case::NotStopped, "native target is not at a verified stop"},
        {Case::DeadlinePassed, "original assignment deadline expired"},
        {Case::OtherBytes, "variable change write differs from retained transaction"},
        {Case::SentAlready, "variable change write differs from retained transaction"},
        {Case::Passes, ""},
    };
    for (const auto& [which, refusal] : cases) {
        SCOPED_TRACE(std::string(refusal));
        runtime::NativeRuntimeState state;
        base::async::ManualClock clock;
        stop_in_frame_40(state, clock);
        // One variable change handed to the channel before this one.
        namespace channel = zoredidaruv::debugger::server::channel;
        state.channel_state = channel::make_channel_state();
        for (auto kind : {channel::CommandKind::Start, channel::CommandKind::ConfigurationRelease}) {
            ASSERT_TRUE(channel::admit_request(*state.channel_state, kind));
            channel::record_written_request(*state.channel_state, kind);
        }
        // This change is admitted but not recorded as written, and it still counts: the write
        // under test is expected to get number 2.
        ASSERT_TRUE(channel::admit_request(*state.channel_state, channel::CommandKind::VariableChange));
        ASSERT_TRUE(ra::set_variable(state, assignment_in_frame_40(clock, w), {w.node}, {}, 0));
        auto payload = state.outbox.front().payload;
        // Each case spoils one condition only after set_variable has succeeded, so the refusal
        // comes from the final check. The payload is a copy, so changing it leaves the outbox and
        // the retained change as they were.
        switch (which) {
            case Case::NoTransaction: state.pending_evaluation.reset(); break;
            case Case::OtherFrame: std::get<ra::PendingAssignment>(*state.pending_evaluation).frame_id = 41; break;
            case Case::NotStopped: state.native.phase = runtime::RuntimePhase::Running; break;
            // Advancing by exactly 15 seconds lands on the deadline itself, which must already
            // count as expired.
            case Case::DeadlinePassed: clock.advance(std::chrono::seconds(15)); break;
            case Case::OtherBytes: payload.back() ^= 1; break;
            // The first check has to pass here, so that the refusal below is due to the repeat
            // alone.
            case Case::SentAlready: ASSERT_TRUE(ra::verify_variable_change_write(state, payload)); break;
            case Case::Passes: break;
        }
        auto verified = ra::verify_variable_change_write(state, payload);
        if (which != Case::Passes) {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error().display(), refusal);
            continue;
        }
        ASSERT_TRUE(verified) << verified.error().display();
        const auto& change = std::get<ra::Change>(std::get<ra::PendingAssignment>(*state.pending_evaluation).stage);
        EXPECT_TRUE(change.sent);
        EXPECT_EQ(change.write_sequence, 2u);
    }
}

}  // namespace
}  // namespace write_digest_test
