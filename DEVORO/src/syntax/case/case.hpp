#pragma once
// WHEN, THEN and ELSE inside a CASE expression, or the note that a condition
// operand is expected there.

#include <cstdint>
#include <string_view>
#include <vector>

#include "DEVORO/src/syntax/keyword_completion.hpp"
#include "DEVORO/src/syntax/shape.hpp"

namespace devoro::syntax::case_ {

inline constexpr std::string_view CASE_KEYWORDS[] = {"WHEN", "THEN", "ELSE"};

// The operand placeholder tried at the cursor.
inline constexpr std::string_view kConditionPlaceholder = "$CASE_CONDITION_FIELD";

// Most CASE expressions open at once, and the parser's nesting limit.
inline constexpr std::size_t kMaxOpenCases = 32;
inline constexpr unsigned kMaxCaseDepth = 32;

// One CASE expression of a statement.
struct CaseSpan {
    std::size_t case_index = 0;  // token index of CASE
    std::size_t end_index = 0;   // token index of its END, or the token count
    bool closed = false;         // an END was found
};

// The tokens from CASE up to `first`, the inserted text, the tokens from `end`
// up to the span's end, and its END when it is closed. Returns the items and
// the index of the inserted text.
std::vector<Item> build_probe(TokenRefs tokens, const CaseSpan& span, std::size_t first, std::size_t end,
                              std::string_view inserted, std::size_t& probe_index);

// A tolerant parser of one CASE expression over a probe; every consumed item
// costs one budget unit.
class CaseParser {
public:
    CaseParser(Items items, std::string_view text, AnalysisBudget& budget, std::size_t probe_index,
               bool placeholder_allowed, bool recovery_allowed)
        : items_(items),
          text_(text),
          budget_(budget),
          probe_index_(probe_index),
          placeholder_allowed_(placeholder_allowed),
          recovery_allowed_(recovery_allowed) {}

    bool parse_case(unsigned depth, bool open_ended);
    bool parse_predicate(unsigned depth);
    bool parse_expression(unsigned depth);
    bool parse_primary(unsigned depth);

    std::size_t position() const { return position_; }
    bool placeholder_seen() const { return placeholder_seen_; }

private:
    const Item* current() const { return position_ < items_.size() ? &items_[position_] : nullptr; }
    bool is(std::string_view keyword) const;
    bool is_char(char32_t c) const;
    bool is_placeholder() const;
    bool consume();
    bool expect_keyword(std::string_view keyword);
    bool at_end_keyword() const { return is("END"); }
    bool at_clause_end() const;  // end of items, or WHEN, ELSE, END
    bool at_clause_boundary(unsigned depth, std::size_t failed_from) const;
    bool parse_when_part(bool searched, unsigned depth);
    bool parse_numeric();

    Items items_;
    std::string_view text_;
    AnalysisBudget& budget_;
    std::size_t probe_index_;
    bool placeholder_allowed_;
    bool recovery_allowed_;
    std::size_t position_ = 0;
    bool placeholder_open_ = false;
    bool placeholder_seen_ = false;
};

// The CASE provider of the keyword completion pass.
KeywordResult complete_case(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor,
                            AnalysisBudget& budget);

}  // namespace devoro::syntax::case_
