#pragma once
// The plain-text description of a catalog column that a hover shows: the
// qualified name, the data type and the catalog's attributes one per line,
// and the same text framed for a column of a query's projected output.

#include "DEVORO/editor/src/editor/controller/catalog.hpp"

#include "DEVORO/src/lsp/answer_failure.hpp"

#include <boost/json/object.hpp>

#include <expected>
#include <string_view>

namespace devoro::editor {

using CatalogColumnTarget = controller::ColumnHoverTarget;

inline constexpr std::size_t kMaxHoverText = 4096;

// {contents: {kind: "plaintext", value}, range}; Internal when the target is
// not presentable, ResponseLimit past 4,096 bytes of text.
std::expected<boost::json::object, lsp::AnswerFailure> catalog_column_details(const CatalogColumnTarget& target);

}  // namespace devoro::editor

namespace devoro::lsp {

// The column's description under a "Projected output: " line, its nullability
// named as the catalog's, and a closing note that the query's may differ.
std::expected<boost::json::object, AnswerFailure> catalog_hover_contents(const editor::CatalogColumnTarget& target,
                                                                         std::string_view projected_output);

}  // namespace devoro::lsp
