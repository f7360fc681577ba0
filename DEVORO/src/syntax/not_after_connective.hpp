#pragma once
// NOT where a new predicate of a WHERE clause begins (after WHERE, AND or OR).

#include <cstdint>
#include <string_view>

#include "DEVORO/src/syntax/keyword_completion.hpp"

namespace devoro::syntax {

// False only when the previous token ends 1 to 16 bytes before the word with
// only white space (line breaks included) between.
bool is_separated_from(std::uint64_t word_start, std::string_view text, std::uint64_t previous_end);

// False for the Words GROUP, HAVING, ORDER, OFFSET, FETCH; true for anything else.
bool is_not_clause_keyword(const SqlToken& token, std::string_view text);

// Completion mode 3: `Connective` (with the NOT item when NOT fits) where a WHERE
// predicate begins, `None` elsewhere, or `AnalysisLimit`. Never an error.
KeywordCompletion complete_not(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor,
                               AnalysisBudget& budget);

}  // namespace devoro::syntax
