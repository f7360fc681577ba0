#pragma once
// The reasons an analysis or completion answer gives for what it could not offer.
// The ordinals are part of the editor protocol; the words are their serialised names.

#include <cstdint>
#include <string_view>

namespace devoro::analysis {

enum class CompletionIssue : std::uint8_t {
    UnsupportedStatement = 0,
    UnsupportedScope = 1,
    UnsupportedExpression = 2,
    UnsupportedIdentifier = 3,
    IncompleteSource = 4,
    UnknownQualifier = 5,
    UnverifiedDefaultSchema = 6,
    NoDiscoveryScopes = 7,
    TemporaryScope = 8,
    CatalogMissing = 9,
    CatalogIncomplete = 10,
    CandidateLimit = 11,
    ProviderBusy = 12,
    ProviderUnsupported = 13,
    ProviderFailed = 14,
    ProviderCloseRequired = 15,
    ProviderContextStale = 16,
};

inline constexpr std::uint8_t kCompletionIssueCount = 17;

// The serialised word of an issue ("unsupportedStatement" ... "providerContextStale").
std::string_view issue_word(CompletionIssue issue);

}  // namespace devoro::analysis
