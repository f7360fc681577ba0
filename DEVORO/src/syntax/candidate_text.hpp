#pragma once
// The last check of keyword candidates before a completion result is written:
// the candidate's text must be an accepted spelling of its label.

#include <cstdint>
#include <string_view>

namespace devoro::syntax {

// The label is SOME, ANY or ALL and the text is the label, or the label and one blank.
bool is_quantifier_keyword_text(std::string_view label, std::string_view text);

// Context kind 2 accepts clause and CASE keywords, 3 also DDL phrases, SQL/JSON
// and built-in function names, quantifiers and AS; any other kind only OR, AND,
// WHERE, GROUP BY and ORDER BY.
bool is_keyword_candidate_text(std::string_view label, std::string_view text, std::uint8_t context_kind);

}  // namespace devoro::syntax
