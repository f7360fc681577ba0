#pragma once
// The search-condition parser of keyword completion: comparisons, IS [NOT] NULL,
// [NOT] LIKE, [NOT] IN (...), parentheses, AND, OR and (mode 3) NOT, over
// operands that are two-part names, numbers and string literals.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "DEVORO/src/analysis/completion_issue.hpp"
#include "DEVORO/src/statements/statements.hpp"
#include "DEVORO/src/syntax/shape.hpp"

namespace devoro::syntax {

// Most nesting of parentheses and NOT words, values of an IN list, and bytes of
// a numeric literal.
inline constexpr unsigned kMaxConditionDepth = 32;
inline constexpr std::size_t kMaxInListValues = 32;
inline constexpr std::size_t kMaxNumericLiteralBytes = 128;

using analysis::CompletionIssue;
using statements::ByteRange;

class ConditionParser {
public:
    ConditionParser(Items items, std::string_view text, std::uint8_t mode) : items_(items), text_(text), mode_(mode) {}

    // Collect the byte range of the qualifier of every two-part name operand,
    // up to `capacity`, counting each on the shared work counter.
    void collect_qualifiers(std::vector<ByteRange>& into, std::size_t capacity, std::uint64_t& counter) {
        collection_ = &into;
        capacity_ = capacity;
        counter_ = &counter;
    }

    bool parse_condition(unsigned depth);
    bool parse_predicate(unsigned depth);
    bool parse_operand();
    // At the end of the items or at a token ')'.
    bool at_condition_end() const;

    std::size_t position() const { return position_; }
    std::size_t size() const { return items_.size(); }
    std::optional<CompletionIssue> issue() const { return issue_; }

private:
    const Item* current() const { return position_ < items_.size() ? &items_[position_] : nullptr; }
    bool current_is(std::string_view keyword) const;
    bool current_is_char(char32_t c) const;
    bool parse_in_list();

    Items items_;
    std::string_view text_;
    std::uint8_t mode_;
    std::size_t position_ = 0;
    std::vector<ByteRange>* collection_ = nullptr;
    std::size_t capacity_ = 0;
    std::uint64_t* counter_ = nullptr;
    std::optional<CompletionIssue> issue_;
};

// A numeric literal glued from touching tokens (1.5E-3 is five tokens) at
// `position`: whether its text is valid, and the position after the glued tokens.
std::pair<bool, std::size_t> scan_numeric_literal(Items items, std::size_t position, std::string_view text);

// The items form one complete condition (an empty list gives `empty_allowed`).
bool is_valid_condition(Items items, std::string_view text, bool empty_allowed, std::uint8_t mode);

// Byte ranges of the qualifiers (T in T.A) of a join condition, in order. The
// work is charged in advance on the shared counter (at most 65,536 units).
std::expected<std::vector<ByteRange>, CompletionIssue> condition_qualifiers(TokenRefs tokens, std::string_view text,
                                                                            std::uint64_t& work_counter);

}  // namespace devoro::syntax
