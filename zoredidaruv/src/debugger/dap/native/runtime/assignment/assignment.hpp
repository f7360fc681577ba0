#pragma once
// An assignment at a stop, typed in the Debug Console ("x = 5") or made by
// editing a value in the Variables panel (setVariable): admitted while the
// runtime is idle, it reads the target (and the right-hand variables) with
// native monitors, writes the new value once (the variable change), and is
// answered only when the value read back shows what was written. The write
// is retained with the SHA-256 digest of its exact bytes and checked again
// just before it leaves; a change whose outcome cannot be confirmed is
// answered "not completed or verified". Owner task only.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/parser.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/scalar.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/watch.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime {
struct NativeRuntimeState;
}  // namespace zoredidaruv::debugger::dap::native::runtime

namespace zoredidaruv::debugger::dap::native::runtime::assignment {

using Digest = std::array<std::uint8_t, 32>;

enum class AssignmentCommand : std::uint8_t { Evaluate, SetVariable };

// The length and digest of the text "<name> = <value>".
struct ExpressionDigest {
    std::uint64_t length = 0;
    Digest digest{};
    friend bool operator==(const ExpressionDigest&, const ExpressionDigest&) = default;
};

// Reading the target.
struct TargetRead {};
// Reading the right-hand variable (or C++ expression) into the kept target.
struct RhsRead {
    protocol::VariableNode target;
};
// Reading the operands of a C++ expression one at a time.
struct OperandRead {
    protocol::VariableNode target;
    std::deque<std::string> operands;
};
// The write has been built (and, once `sent`, written).
struct Change {
    ScalarValue expected;
    protocol::VariableNode target;
    Digest write_digest{};
    bool sent = false;
    std::optional<std::uint64_t> write_sequence;
    // For RPG INT32 and FIXEDL targets and CL FIXEDL targets.
    std::optional<ExpressionDigest> expected_expression;
};
using AssignmentStage = std::variant<TargetRead, RhsRead, OperandRead, Change>;

struct PendingAssignment {
    AssignmentCommand command = AssignmentCommand::Evaluate;
    std::int32_t request_seq = 0;
    std::optional<protocol::VariableNode> panel_variable;
    std::string target_name;
    ValueKind value_kind = ValueKind::Literal;
    std::string value;
    AssignmentLanguage language = AssignmentLanguage::C;
    std::int32_t frame_id = 0;
    std::uint32_t position_number = 0;
    std::string view_text;
    base::async::TimePoint deadline{};
    std::string monitored_text;
    // 0 a new registration, 1 a refresh, 2 after the write.
    std::uint32_t monitor_mode = 0;
    // 1511 while a monitor receipt is awaited, 1513 after the write.
    std::uint32_t expected_event = 1511;
    // A host console failure at this view and line: its receipts are drained, not trusted.
    bool read_unverified = false;
    std::uint32_t target_type = 0;
    NameForm name_kind = NameForm::AsWritten;
    AssignmentStage stage;
};

// The assignment language of a view's language code, or none.
std::optional<AssignmentLanguage> language_of_view(std::uint32_t code);

// The digest helpers.
Digest sha256_digest(std::span<const std::uint8_t> bytes);
ExpressionDigest assignment_expression_digest(std::string_view name, std::string_view value);
bool matches_retained_digest(const ExpressionDigest& retained, std::string_view bytes);

// Whether a variable the debug server reports is the assignment's target.
bool matches_assignment_target(const PendingAssignment& assignment, const protocol::VariableNode& node);
// Whether a reported Locals node differs from the Variables-panel node in
// anything but its value.
bool target_identity_differs(const protocol::VariableNode& panel, const protocol::VariableNode& node);

// Admits an `evaluate` assignment (no node) or a `setVariable` edit (the
// resolved node) and sends the target's monitor; answers nothing now.
base::async::Awaitable<Result<std::vector<boost::json::object>>> console_assignment(
    NativeRuntimeState& state, const boost::json::object& request, std::optional<protocol::VariableNode> node);

// Applies a monitor or variable-change receipt to the assignment taken out
// of its slot: the next read, the write, or the answer.
Result<std::vector<boost::json::object>> set_variable(NativeRuntimeState& state, PendingAssignment assignment,
                                                      const std::vector<protocol::VariableNode>& nodes,
                                                      const protocol::Message& failure, std::uint32_t status);

// Checks a variable change about to leave against the retained write;
// marks it sent with its channel sequence and drops the stop's values.
Result<void> verify_variable_change_write(NativeRuntimeState& state, std::span<const std::uint8_t> payload);

// The failure response of an assignment, with its diagnostics.
boost::json::object verify_assignment(const NativeRuntimeState& state, std::int32_t request_seq,
                                      AssignmentCommand command, zezuz::ErrorCategory category,
                                      const boost::json::object& diagnostics);

// Whether a receipt answers the assignment at its stage.
bool matches_pending_assignment(const PendingAssignment& assignment, std::uint32_t event, std::uint32_t mode,
                                const std::vector<protocol::VariableNode>& nodes, bool failure);

}  // namespace zoredidaruv::debugger::dap::native::runtime::assignment
