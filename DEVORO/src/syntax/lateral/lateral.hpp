#pragma once
// LATERAL after JOIN (completion mode 3).

#include <cstdint>

#include "DEVORO/src/syntax/keyword_completion.hpp"

namespace devoro::syntax::lateral {

inline constexpr std::string_view LATERAL_KEYWORDS[] = {"LATERAL"};

// `ExtraCandidates` [LATERAL] right after JOIN (or on a typed beginning of
// LATERAL there), `None` elsewhere, `AnalysisLimit`, or a range error.
KeywordResult complete_lateral(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor,
                               AnalysisBudget& budget);

}  // namespace devoro::syntax::lateral
