#include "DEVORO/src/catalog_lookup/catalog_lookup.hpp"

#include <algorithm>
#include <unordered_set>

#include "DEVORO/src/scope/scope.hpp"
#include "DEVORO/src/sql/metadata/metadata.hpp"

namespace devoro::catalog_lookup {

using analysis::CatalogNeed;
using analysis::StatementAnalysis;

std::expected<CatalogLookupResult, std::uint8_t> admit_catalog_need(const StatementAnalysis& analysis,
                                                                    const CatalogNeed& need,
                                                                    std::vector<CatalogRow> rows, LookupStatus status) {
    if (std::find(analysis.needs.begin(), analysis.needs.end(), need) == analysis.needs.end())
        return std::unexpected(std::uint8_t{0});
    CatalogLookupResult result;
    result.document_id = analysis.document_id;
    result.document_revision = analysis.document_revision;
    result.request_id = analysis.request_id;
    result.context_id = analysis.context_id;
    result.context_revision = analysis.context_revision;
    result.cursor = analysis.cursor;
    result.rows = std::move(rows);
    result.need = need;
    result.identity = analysis.identity;
    result.status = status;
    return result;
}

std::expected<void, ProviderInternalError> require_own_need(const StatementAnalysis& analysis,
                                                            const std::vector<CatalogNeed>& needs,
                                                            std::vector<CatalogLookupResult>& output) {
    for (const auto& need : needs) {
        auto result = empty_lookup_result(analysis, need, LookupStatus::ContextStale);
        if (!result) return std::unexpected(result.error());
        output.push_back(std::move(*result));
    }
    return {};
}

std::expected<CatalogLookupResult, ProviderInternalError> empty_lookup_result(const StatementAnalysis& analysis,
                                                                              const CatalogNeed& need,
                                                                              LookupStatus status) {
    auto admitted = admit_catalog_need(analysis, need, {}, status);
    if (!admitted)
        return std::unexpected(
            ProviderInternalError{"internal error: provider uses only the immutable analysis's own needs"});
    return std::move(*admitted);
}

std::expected<void, std::uint8_t> validate_lookup_rows(const CatalogLookupResult& result, std::size_t limit) {
    constexpr std::uint8_t kInvalid = 2;
    if (result.rows.size() > limit) return std::unexpected(kInvalid);
    if (!result.rows.empty() && result.status != LookupStatus::Complete && result.status != LookupStatus::Incomplete)
        return std::unexpected(kInvalid);
    const std::string& prefix = analysis::need_prefix(result.need);
    const bool schema_need = std::holds_alternative<analysis::SchemaNeed>(result.need);
    std::unordered_set<std::string_view> seen;
    seen.reserve(result.rows.size());
    for (const auto& row : result.rows) {
        if (!scope::is_usable_name(row.name)) return std::unexpected(kInvalid);
        if (schema_need && sql::metadata::is_session_schema(row.name)) return std::unexpected(kInvalid);
        if (row.name.compare(0, prefix.size(), prefix) != 0 || row.name.size() < prefix.size())
            return std::unexpected(kInvalid);
        if (row.detail && (row.detail->size() > 1024 || row.detail->find('\0') != std::string::npos))
            return std::unexpected(kInvalid);
        if (!seen.insert(row.name).second) return std::unexpected(kInvalid);
    }
    return {};
}

}  // namespace devoro::catalog_lookup
