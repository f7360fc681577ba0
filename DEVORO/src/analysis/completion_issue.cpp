/*
 * Turns an issue's ordinal into its serialised word by indexing a table, so the order of the table
 * must match the enum's.
 */
#include "DEVORO/src/analysis/completion_issue.hpp"

#include <array>

namespace devoro::analysis {

std::string_view issue_word(CompletionIssue issue) {
    static constexpr std::array<std::string_view, kCompletionIssueCount> kWords = {
        "unsupportedStatement", "unsupportedScope",    "unsupportedExpression",   "unsupportedIdentifier",
        "incompleteSource",     "unknownQualifier",    "unverifiedDefaultSchema", "noDiscoveryScopes",
        "temporaryScope",       "catalogMissing",      "catalogIncomplete",       "candidateLimit",
        "providerBusy",         "providerUnsupported", "providerFailed",          "providerCloseRequired",
        "providerContextStale",
    };
    // An ordinal beyond the table, such as 17 cast to the enum, gives an empty view instead of a
    // read past the end.
    auto index = static_cast<std::size_t>(issue);
    return index < kWords.size() ? kWords[index] : std::string_view{};
}

}  // namespace devoro::analysis
