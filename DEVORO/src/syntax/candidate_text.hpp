#pragma once
// The last check of keyword candidates before a completion result is written:
// the candidate's text must be an accepted spelling of its label.

#include <cstdint>
#include <string_view>

namespace devoro::syntax {

namespace quantifiers {
// The word is SOME, ANY or ALL (upper case) and the text is the word, or the
// word and one blank.
bool is_quantifier_phrase(std::string_view word, std::string_view text);
}  // namespace quantifiers

// Context kind 2 accepts clause and CASE keywords, 3 also DDL phrases, SQL/JSON
// and built-in function names, quantifiers and AS; any other kind only OR, AND,
// WHERE, GROUP BY and ORDER BY.
bool is_keyword_candidate_text(std::string_view label, std::string_view text, std::uint8_t context_kind);

}  // namespace devoro::syntax
