#pragma once
// Answers of catalog lookups for the needs an analysis declared: the projection of
// catalog metadata rows onto one need, the status of a failed lookup, and the row
// rules that completion checks again.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DEVORO/src/analysis/analysis.hpp"
#include "DEVORO/src/sql/metadata/metadata.hpp"

namespace devoro::zezuz_provider {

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

// The result of one need from the outcome of its catalog query, with the failure
// code of a projection or row check (none on success) and whether the session
// should treat the lookup as a failure of the connection or its rows.
struct ProviderOutcome {
    CatalogLookupResult result;
    std::optional<std::uint8_t> code;
    bool flag = false;
};
std::expected<ProviderOutcome, ProviderInternalError> lookup_result_from_outcome(
    const analysis::StatementAnalysis& analysis, const analysis::CatalogNeed& need,
    const sql::metadata::CatalogLookupOutcome& outcome, bool rows_untrusted);

struct ProjectedRows {
    std::vector<CatalogRow> rows;
    LookupStatus status = LookupStatus::Complete;
};
std::expected<ProjectedRows, std::uint8_t> project_catalog_rows(const analysis::CatalogNeed& need,
                                                                const sql::metadata::MetadataPage& page);

// Name 1-512 bytes, at most 128 characters, no NUL, LF or CR; delimited text
// matching the name; system name 1-40 bytes, at most 10 characters, no NUL.
bool is_valid_catalog_name(std::string_view name, std::string_view delimited_name, std::string_view system_name);

// "valid", or failure code 2.
std::expected<void, std::uint8_t> validate_lookup_rows(const CatalogLookupResult& result, std::size_t limit);

sql::metadata::SqlMetadataRequest metadata_request_for_need(const analysis::CatalogNeed& need);

// The single-line detail of a column record.
std::string column_detail(const sql::metadata::ColumnRecord& column);
}  // namespace devoro::zezuz_provider
