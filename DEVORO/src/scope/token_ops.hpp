/*
 * Gives the scope walks short names for the kind, character and keyword tests of a token, as
 * matching_parenthesis and split_select_items use them; the helpers keep no state.
 */
#pragma once
// Small token tests shared by the scope walks (internal to the library).

#include <string_view>

#include "DEVORO/src/tokenizer/token.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::scope::detail {

inline bool is_word(const SqlToken& t) { return t.is_word(); }
inline bool is_delimited(const SqlToken& t) { return t.kind == kind_value(SqlTokenKind::DelimitedIdentifier); }
inline bool is_string(const SqlToken& t) { return t.kind == kind_value(SqlTokenKind::StringLiteral); }
inline bool is_number(const SqlToken& t) { return t.kind == kind_value(SqlTokenKind::Number); }
inline bool is_char(const SqlToken& t, char32_t c) { return t.is_character(c); }
inline bool is_open(const SqlToken& t) { return t.is_character(U'('); }
inline bool is_close(const SqlToken& t) { return t.is_character(U')'); }
// `text` must be the text that the token's offsets point into, not a slice of it, or the wrong
// characters would be compared.
inline bool kw(const SqlToken& t, std::string_view text, std::string_view keyword) {
    return tokenizer::is_keyword(t, text, keyword);
}
inline std::string_view token_text(const SqlToken& t, std::string_view text) { return t.text(text); }

}  // namespace devoro::scope::detail
