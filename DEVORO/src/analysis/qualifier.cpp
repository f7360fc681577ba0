/*
 * Answers lookups on a query scope that is already built. A qualifier leads to a table reference
 * and from there to its column set, while a shared column source leads to the origin of one
 * column. A failure stored in the scope is handed on with its own status.
 */
#include "DEVORO/src/analysis/qualifier.hpp"

namespace devoro::analysis {

using namespace scope;

std::expected<const TableReference*, ScopeStatus> find_qualified_reference(const QueryScope& query,
                                                                           std::optional<std::string_view> qualifier) {
    if (!query.from_references) return std::unexpected(query.from_references.error());
    const References& own = *query.from_references;
    if (qualifier) {
        for (const auto& r : own) {
            if (r.name == *qualifier) return &r;
        }
        for (const auto& r : query.outer_references) {
            if (r.name == *qualifier) return &r;
        }
        return std::unexpected(kUnknownQualifier);
    }
    // A bare column is tied to a table only when the query has exactly one own reference. With
    // none or two the choice would be open, and outer references are not tried.
    if (own.size() != 1) return std::unexpected(kUnsupportedScope);
    return &own.front();
}

std::expected<ColumnSet, ScopeStatus> resolve_qualifier(const QueryScope& query,
                                                        std::optional<std::string_view> qualifier) {
    auto ref = find_qualified_reference(query, qualifier);
    if (!ref) return std::unexpected(ref.error());
    if (!(*ref)->columns) return std::unexpected((*ref)->columns.error());
    return *(*ref)->columns;
}

std::expected<std::optional<ColumnOriginTarget>, ScopeStatus> find_cached_column(const SharedColumnSource& source,
                                                                                 std::string_view column,
                                                                                 std::uint64_t& work) {
    if (!source) return std::optional<ColumnOriginTarget>{};
    if (const auto* origins = std::get_if<ColumnOrigins>(source.get())) {
        // The whole list is paid for before the search: 10 origins cost 13 units even if the first
        // one matches.
        if (!charge(work, origins->size() + 3)) return std::unexpected(kUnsupportedScope);
        for (const auto& o : *origins) {
            if (o.name == column) return o.origin;
        }
        return std::optional<ColumnOriginTarget>{};
    }
    // For a catalog table the column name is taken as given, without a check that it exists, so
    // this branch never answers none.
    const auto& table = std::get<CatalogTable>(*source);
    if (!charge(work, 3)) return std::unexpected(kUnsupportedScope);
    return std::optional<ColumnOriginTarget>{ColumnOriginTarget{table.object, std::string(column), table.schema}};
}

}  // namespace devoro::analysis
