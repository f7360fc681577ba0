#pragma once
// ANY, ALL and SOME after a comparison operator (completion mode 3).

#include <cstdint>
#include <string_view>

#include "DEVORO/src/syntax/keyword_completion.hpp"

namespace devoro::syntax::quantifiers {

inline constexpr std::string_view QUANTIFIER_KEYWORDS[] = {"ANY", "ALL", "SOME"};

// `Candidates` with the quantifiers that keep the statement valid, `None`,
// `AnalysisLimit`, or a range error.
KeywordResult complete_quantifier(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor,
                                  AnalysisBudget& budget);

}  // namespace devoro::syntax::quantifiers
