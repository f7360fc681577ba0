#pragma once
// Hover over catalog objects and columns for the language server: the checks
// a target must pass before it is shown and the records of the lookups a
// hover ran.

#include "DEVORO/editor/src/editor/controller/catalog.hpp"

#include "DEVORO/zezuz_provider/src/catalog_run.hpp"

#include <boost/json/array.hpp>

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
}  // namespace devoro::editor::session::hover
