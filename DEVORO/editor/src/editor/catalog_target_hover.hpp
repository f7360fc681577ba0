#pragma once
// The hover text of a catalog schema or object (table, view) that the editor
// session resolved: what the catalog reports, a bounded preview of the
// schema's objects or the object's columns, an illustrative SQL line, and the
// reminder that catalog visibility does not prove SELECT authority. A column
// target gets the column description.

#include <expected>

#include <boost/json/object.hpp>

#include "DEVORO/editor/src/editor/controller/catalog.hpp"
#include "DEVORO/src/lsp/answer_failure.hpp"

namespace devoro::lsp::convert {

// {contents: {kind "plaintext", value}, range}. Internal for a target that is
// not current or not presentable; ResponseLimit past 4,096 bytes of text.
std::expected<boost::json::object, AnswerFailure> catalog_target_hover(const editor::controller::HoverTarget& target);

}  // namespace devoro::lsp::convert
