#pragma once
// The statement-shape validator: the one plain SELECT shape that keyword
// completion understands,
//   SELECT list FROM tables [WHERE c] [GROUP BY names] [HAVING c]
//   [ORDER BY names ASC|DESC] [OFFSET n ROW|ROWS] [FETCH FIRST|NEXT n ROW|ROWS ONLY]
// checked over an item list: the statement's tokens with a candidate keyword
// inserted as fixed text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DEVORO/src/syntax/keyword_completion.hpp"
#include "DEVORO/src/tokenizer/token.hpp"

namespace devoro::syntax {

// A token of the statement, or an inserted upper-case word of a candidate.
struct Item {
    const SqlToken* token = nullptr;
    std::string_view inserted;

    static Item of(const SqlToken* t) { return Item{t, {}}; }
    static Item text(std::string_view word) { return Item{nullptr, word}; }
    bool is_token() const { return token != nullptr; }
    bool is_inserted() const { return token == nullptr; }
};

using Items = std::span<const Item>;

// The words that are never names in the validator.
inline constexpr std::string_view SYNTAX_KEYWORDS[] = {
    "SELECT", "FROM",    "WHERE", "GROUP", "HAVING", "ORDER", "BY",    "OFFSET", "FETCH", "AS",    "JOIN",
    "ON",     "INNER",   "LEFT",  "RIGHT", "FULL",   "OUTER", "CROSS", "AND",    "OR",    "NOT",   "IS",
    "NULL",   "BETWEEN", "IN",    "LIKE",  "CASE",   "WHEN",  "THEN",  "ELSE",   "END",   "EXISTS"};

inline constexpr std::string_view JOIN_PREFIX_KEYWORDS[] = {"INNER", "LEFT", "RIGHT", "FULL", "CROSS"};
inline constexpr std::string_view ON_CONDITION_END_KEYWORDS[] = {"JOIN", "INNER", "LEFT", "RIGHT", "FULL", "CROSS"};

// Most table references of one FROM clause.
inline constexpr std::size_t kMaxTableReferences = 8;

// Items from a token list: all tokens, no inserted text.
std::vector<Item> token_items(TokenRefs tokens);
// The tokens before `first`, the words of `keyword` (split at blanks) inserted,
// then the tokens from `end` on.
std::vector<Item> probe_items(TokenRefs tokens, std::size_t first, std::string_view keyword, std::size_t end);

// A token that is a Word equal to the keyword (ASCII case folded), or an inserted
// text equal to it byte for byte.
bool item_is_keyword(const Item& item, std::string_view text, std::string_view keyword);
// A token that is this single character; inserted texts never are.
bool item_is_char(const Item& item, char32_t c);
bool item_is_by(const Item& item, std::string_view text);
// A Number token of ASCII digits only.
bool is_unsigned_integer(const Item& item, std::string_view text);
bool contains_text_as(Items items);
bool contains_text_join(Items items);

// Whether a name is usable: 1 to 512 bytes, at most 128 characters, no NUL, LF, CR.
bool is_usable_name(std::string_view name);
// The name a token item stands for; none for inserted texts, syntax keywords and
// unusable names.
std::optional<std::string> item_identifier(const Item& item, std::string_view text);
// A name of at most two parts joined by '.' (or the given separator, the dot
// always accepted); advances `position` over what it read.
bool parse_qualified_name(Items items, std::size_t& position, std::string_view text, char separator);

bool is_valid_name_list(Items items, std::string_view text, bool order_by, bool empty_allowed);
bool is_valid_from_clause(Items items, std::string_view text, bool system_naming, std::uint8_t mode);
bool is_valid_select(Items items, std::string_view text, bool system_naming, std::uint8_t mode, bool as_typed);

}  // namespace devoro::syntax
