#pragma once
// The next words of a data-definition statement head: CREATE TABLE,
// CREATE OR REPLACE VIEW, DROP SCHEMA and so on.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "DEVORO/src/syntax/keyword_completion.hpp"

namespace devoro::syntax::ddl {

enum class DdlHeadState : std::uint8_t {
    Start = 0,
    AfterCreate = 1,
    AfterCreateOr = 2,
    AfterCreateOrReplace = 3,
    AfterDrop = 4,
    Complete = 5,
};

inline constexpr std::string_view HEAD_KEYWORDS[] = {"CREATE", "DROP",  "OR",        "REPLACE",  "TABLE",
                                                     "VIEW",   "INDEX", "PROCEDURE", "FUNCTION", "SCHEMA"};

// Statements of more tokens give the analysis limit.
inline constexpr std::size_t kMaxDdlTokens = 8181;

// The state after a head keyword, or none when the keyword cannot follow.
std::optional<DdlHeadState> next_head_state(DdlHeadState state, std::string_view keyword);
// The phrases offered in a state, in order (none for Complete).
std::span<const std::string_view> head_phrases(DdlHeadState state);
// CREATE or DROP begins with the upper-case typed prefix.
bool is_head_prefix(std::string_view upper_prefix);
// The head keyword a token spells (a Word, ASCII case folded), or none.
std::optional<std::string_view> find_head_keyword(const SqlToken& token, std::string_view text);
// The token spells a head keyword that has a transition from the state.
bool token_continues_head(const SqlToken& token, std::string_view text, DdlHeadState state);
// TABLE, VIEW, INDEX, PROCEDURE, FUNCTION, SCHEMA or OR.
bool is_kind_or_or(const SqlToken& token, std::string_view text);
// The phrase begins with the prefix, its words lead on from the state, and the
// head keywords that already follow (at most four tokens from `next`) still fit.
bool phrase_fits(std::string_view phrase, std::string_view prefix, DdlHeadState state, TokenRefs tokens,
                 std::size_t next, std::string_view text);

// The DDL head provider: `Candidates`, `None`, `AnalysisLimit` (more than 8181
// tokens) or a range error. Needs no budget.
KeywordResult parse_ddl(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor);

}  // namespace devoro::syntax::ddl
