#pragma once
// Built-in scalar function names at the start of a select-list item.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "DEVORO/src/syntax/keyword_completion.hpp"

namespace devoro::syntax::scalars {

// Every built-in scalar function name that begins with the prefix (bytes), in
// table order; insert text, label and keyword are the name (no blank: a
// parenthesis follows).
std::vector<KeywordItem> collect_prefixed_functions(std::string_view prefix);

// The names that fit at the cursor, with the range they replace (the flag
// `table_function` is always false), or none. A budget too small for the walk
// is set to 0 and gives none, which the analysis reads as its limit.
std::expected<std::optional<BuiltinCallCompletion>, SqlTextError> complete_function_names(TokenRefs tokens,
                                                                                          const SyntaxRequest& request,
                                                                                          std::uint64_t cursor,
                                                                                          AnalysisBudget& budget);

}  // namespace devoro::syntax::scalars
