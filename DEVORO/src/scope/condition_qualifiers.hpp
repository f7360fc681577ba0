#pragma once
// The qualifier tokens of the qualified column references in a join condition.

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "DEVORO/src/analysis/completion_issue.hpp"
#include "DEVORO/src/scope/scope.hpp"

namespace devoro::scope {

using ByteRange = std::pair<std::uint64_t, std::uint64_t>;

// Validates a simple search condition (comparisons, IS [NOT] NULL, [NOT] LIKE,
// [NOT] IN lists, parentheses, AND, OR, NOT) and gives the byte ranges of the
// qualifiers of its two-part column references, in order.
std::expected<std::vector<ByteRange>, analysis::CompletionIssue> condition_qualifiers(TokenSpan tokens,
                                                                                     std::string_view text,
                                                                                     std::uint64_t& work);

}  // namespace devoro::scope
