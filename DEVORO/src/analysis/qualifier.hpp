#pragma once
// Lookups over a finished query scope: the table reference a qualifier names, and
// the origin of a column whose table's columns are already known.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "DEVORO/src/scope/scope.hpp"

namespace devoro::analysis {

// A copy of the column set of the reference the qualifier names (own FROM
// references first, then outer ones, nearest first); without a qualifier the one
// own reference.
std::expected<scope::ColumnSet, scope::ScopeStatus> resolve_qualifier(const scope::QueryScope& query,
                                                                      std::optional<std::string_view> qualifier);

// The reference itself (same rules as resolve_qualifier).
std::expected<const scope::TableReference*, scope::ScopeStatus> find_qualified_reference(
    const scope::QueryScope& query, std::optional<std::string_view> qualifier);

// The origin of a column in a shared column source: none, an origin, or
// "unsupportedScope" when the work counter runs out.
std::expected<std::optional<scope::ColumnOriginTarget>, scope::ScopeStatus> find_cached_column(
    const scope::SharedColumnSource& source, std::string_view column, std::uint64_t& work);

}  // namespace devoro::analysis
