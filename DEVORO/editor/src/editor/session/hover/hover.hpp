#pragma once
// Hover over catalog objects and columns for the language server: the checks
// a target must pass before it is shown and the records of the lookups a
// hover ran.

#include "DEVORO/editor/src/editor/controller/catalog.hpp"

#include "DEVORO/zezuz_provider/src/catalog_run.hpp"

#include "DEVORO/src/hover/object_plan/object_plan.hpp"

#include <boost/json/array.hpp>

#include <optional>
#include <variant>
#include <vector>

namespace devoro::editor::hover {
// One-line non-empty range, names and type texts a client can show.
bool is_current_presentable_target(const controller::HoverTarget& target);
}  // namespace devoro::editor::hover

namespace devoro::editor::session::hover {
// One object per record: host pages with their outcome, clean-up and stage,
// local refusals with their category; each with its hoverStage ("column",
// "identity" or "preview").
boost::json::array records_to_json(const std::vector<zezuz_provider::CatalogLookupRecord>& records, bool column_plan);

using TargetPlan = std::variant<devoro::hover::ColumnTargetPlan, devoro::hover::ObjectTargetPlan,
                                devoro::hover::SchemaTargetPlan>;
// The one catalog item of the first lookup that the hovered schema or object
// names (with `system`, the system names match too); none when no item or
// more than one does.
const sql::metadata::CatalogItem* unique_item(const std::vector<sql::metadata::CatalogItem>& items,
                                              const TargetPlan& target, bool system);
// The column target of a column plan: the plan's one column need and the one
// column item whose schema, object and column names are the need's.
std::optional<controller::ColumnHoverTarget> column_target(const analysis::StatementAnalysis& plan,
                                                           const std::vector<sql::metadata::CatalogItem>& items,
                                                           bool system, TextRange range, std::uint8_t version_index);
// The target of a found schema or object from the preview lookup's items, in
// their order: a schema's objects or an object's columns. None when an item
// of another kind, or an object of another schema, is among them.
std::optional<controller::HoverTarget> preview_target(const sql::metadata::CatalogItem& found,
                                                      const std::vector<sql::metadata::CatalogItem>& preview,
                                                      bool more, TextRange range, std::uint8_t version_index);
}  // namespace devoro::editor::session::hover
