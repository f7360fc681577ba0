#pragma once
// Answers of catalog lookups for the needs an analysis declared: one result per
// need, with its rows and status, and the row rules completion checks again.
// Whatever runs the lookups (a catalog provider) builds its answers from these.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DEVORO/src/analysis/analysis.hpp"

namespace devoro::catalog_lookup {

enum class LookupStatus : std::uint8_t {
    Busy = 0,
    Unsupported = 1,
    Failed = 2,
    CloseRequired = 3,
    ContextStale = 4,
    Complete = 5,
    Incomplete = 6,
};

struct CatalogRow {
    std::string name;
    std::optional<std::string> detail;
    friend bool operator==(const CatalogRow&, const CatalogRow&) = default;
};

struct CatalogLookupResult {
    std::string document_id;
    std::string document_revision;
    std::string request_id;
    std::string context_id;
    std::string context_revision;
    TextPosition cursor;
    std::vector<CatalogRow> rows;
    analysis::CatalogNeed need;
    analysis::IdentityToken identity;
    LookupStatus status = LookupStatus::Failed;
};

// Rows allowed per lookup unless the caller says otherwise.
inline constexpr std::size_t kLookupRowLimit = 128;

// A result for one of the analysis's own needs, or the refusal code 0 for any other need.
std::expected<CatalogLookupResult, std::uint8_t> admit_catalog_need(const analysis::StatementAnalysis& analysis,
                                                                    const analysis::CatalogNeed& need,
                                                                    std::vector<CatalogRow> rows, LookupStatus status);

// A broken invariant of the provider (a need the analysis did not declare).
struct ProviderInternalError {
    std::string message;
};

// Appends, for each need, a result without rows with the status ContextStale.
std::expected<void, ProviderInternalError> require_own_need(const analysis::StatementAnalysis& analysis,
                                                            const std::vector<analysis::CatalogNeed>& needs,
                                                            std::vector<CatalogLookupResult>& output);

std::expected<CatalogLookupResult, ProviderInternalError> empty_lookup_result(
    const analysis::StatementAnalysis& analysis, const analysis::CatalogNeed& need, LookupStatus status);

// "valid", or failure code 2.
std::expected<void, std::uint8_t> validate_lookup_rows(const CatalogLookupResult& result, std::size_t limit);

}  // namespace devoro::catalog_lookup
