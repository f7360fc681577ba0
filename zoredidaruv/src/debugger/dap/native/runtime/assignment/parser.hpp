#pragma once
// What a user types as an assignment: the Debug Console text "target =
// value" of the stopped view's language, and the arithmetic right-hand side
// C and C++ allow (sums and products of operand paths and integer literals
// in at most eight levels of parentheses). Decides which variable is the
// target, whether the value is a literal or names other variables, and
// which operands an expression reads. Pure and bounded; every refusal is
// InvalidInput.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/native/encoding.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/watch.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime::assignment {

using encoding::AssignmentLanguage;

enum class ValueKind : std::uint8_t { Literal, Reference };

struct ConsoleAssignment {
    // The target in the spelling the debug server expects.
    std::string target;
    ValueKind value_kind = ValueKind::Literal;
    // The right-hand text as typed (RPG and CL references normalised).
    std::string value;
};

inline constexpr std::size_t kMaxConsoleBytes = 4096;
inline constexpr std::size_t kMaxTargetBytes = 256;

Result<ConsoleAssignment> parse_console_assignment(AssignmentLanguage language, std::string_view text);

// The spelling rule of the language's names.
NameForm name_form_of(AssignmentLanguage language);

}  // namespace zoredidaruv::debugger::dap::native::runtime::assignment

namespace zoredidaruv::debugger::dap::native::runtime::assignment::parser {

inline constexpr std::size_t kMaxExpressionBytes = 256;
inline constexpr std::size_t kMaxNesting = 8;
inline constexpr std::size_t kMaxTokens = 64;
// Distinct operand paths a C++ expression may read.
inline constexpr std::size_t kMaxCppOperands = 9;

// The distinct operand paths of the expression, in order of first appearance.
Result<std::vector<std::string>> parse_assignment_expression(AssignmentLanguage language, std::string_view text);

}  // namespace zoredidaruv::debugger::dap::native::runtime::assignment::parser
