#pragma once
// Comparison and predicate operators after an operand of a condition, and the
// two small text operations the keyword providers share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DEVORO/src/syntax/keyword_completion.hpp"
#include "DEVORO/src/syntax/shape.hpp"

namespace devoro::syntax::operators {

// Mode 2 offers the first ten, mode 3 all twelve.
inline constexpr std::string_view OPERATOR_KEYWORDS[] = {
    "=", "<>", "<", "<=", ">", ">=", "LIKE", "IN", "IS NULL", "IS NOT NULL", "NOT LIKE", "NOT IN"};

// Same-line whitespace: no CR or LF, every character Unicode White_Space; the
// empty text is true.
bool is_inline_blank(std::string_view text);

// The ASCII upper-case copy of a text of at most 16 bytes, all ASCII; none otherwise.
std::optional<std::string> upper_ascii_word(std::string_view text);

// The tokens before `s`, the operator's words inserted, the tokens from `e` on.
std::vector<Item> operator_probe(TokenRefs tokens, std::size_t s, std::string_view op, std::size_t e);

// Operators that may follow the operand before the cursor (modes 2 and 3).
KeywordResult complete_operator(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor, std::uint8_t mode,
                                AnalysisBudget& budget);

}  // namespace devoro::syntax::operators
