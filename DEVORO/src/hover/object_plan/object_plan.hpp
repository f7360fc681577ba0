#pragma once
// Hover over a name in SQL text, before any catalog lookup: what the name under
// the cursor denotes (a column, a table or other object, a schema) and the single
// catalog lookup that would describe it; also the checks a catalog answer must
// pass before it is shown, and the column lines of an object's preview.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "DEVORO/src/analysis/analysis.hpp"

namespace devoro::hover {

struct HoverName {
    std::string name;
    TextRange range;
    bool has_member = false;
    TextRange member_range;
};

std::expected<std::optional<HoverName>, SqlTextError> name_at_cursor(std::string_view text, TextPosition cursor,
                                                                  const tokenizer::DocumentStatements* statements = nullptr);

enum class ColumnHoverKind : std::uint8_t { Catalog, Resolved, Unresolved, TryObject, NoColumn };

struct ColumnHoverOutcome {
    ColumnHoverKind kind = ColumnHoverKind::NoColumn;
    analysis::StatementAnalysis analysis;
    analysis::ColumnTarget target;
    // For Resolved: the column's origin and the display name of its table.
    std::optional<scope::ColumnOriginTarget> origin;
    std::string display_name;
};

std::expected<std::optional<ColumnHoverOutcome>, SqlTextError> plan_column_hover(
    const analysis::SqlAnalysisRequest& request, std::uint8_t mode, bool allow_slash);

struct ColumnTargetPlan {};
struct ObjectTargetPlan {
    std::string schema;
    std::string object;
};
struct SchemaTargetPlan {
    std::string name;
};

struct HoverPlan {
    analysis::StatementAnalysis analysis;  // its needs hold exactly the one lookup allowed
    std::variant<ColumnTargetPlan, ObjectTargetPlan, SchemaTargetPlan> target;
    TextRange range;
    bool library_object = false;
};

// An object answer of the catalog with the stamps of the snapshot it belongs to.
struct CatalogObjectAnswer {
    std::string schema;
    std::string name;
    std::string system_name;
    std::string type;
    std::uint32_t stamp_first = 0;
    std::uint32_t stamp_second = 0;
    std::uint32_t snapshot_first = 0;
    std::uint32_t snapshot_second = 0;
};

bool is_presentable_catalog_object(const CatalogObjectAnswer& object);

}  // namespace devoro::hover

namespace devoro::hover::object_plan {

std::expected<std::optional<HoverPlan>, SqlTextError> plan_object_hover(const analysis::SqlAnalysisRequest& request,
                                                                        std::uint8_t mode);

}  // namespace devoro::hover::object_plan

namespace devoro::analysis {

struct CatalogColumn {
    std::string name;
    std::string type_name;
    std::optional<std::int64_t> character_length;
    std::optional<std::int32_t> numeric_precision;
    std::optional<std::int32_t> numeric_scale;
    bool nullable = true;
};

// Walks an object's column list, then a second list.
struct ColumnDetailIterator {
    std::span<const CatalogColumn> first;
    std::span<const CatalogColumn> second;
    std::size_t index = 0;
};

// The next column line: name, tab, type and attributes, tab, "Yes" or "No".
std::optional<std::string> column_type_detail(ColumnDetailIterator& columns);

}  // namespace devoro::analysis
