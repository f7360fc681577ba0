#include "DEVORO/editor/src/editor/catalog_details.hpp"

#include "DEVORO/editor/src/editor/session/hover/hover.hpp"

#include "DEVORO/src/hover/object_plan/object_plan.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::editor {

namespace {

boost::json::object position(const TextPosition& p) { return {{"line", p.line}, {"character", p.character}}; }

}  // namespace

std::expected<boost::json::object, lsp::AnswerFailure> catalog_column_details(const CatalogColumnTarget& target) {
    const auto& c = target.column;
    const auto& r = target.range;
    const bool one_line = r.start.line == r.end.line && r.start.character < r.end.character;
    const bool names = devoro::hover::is_presentable_catalog_object({.schema = c.schema.sqlName,
                                                                     .name = c.table.sqlName,
                                                                     .system_name = c.name.sqlName,
                                                                     .type = c.dataType,
                                                                     .snapshot_second = 1});
    if (!one_line || !names) return std::unexpected(lsp::AnswerFailure::Internal);
    std::string text = tokenizer::quote_identifier(c.schema.sqlName) + "." + tokenizer::quote_identifier(c.table.sqlName) +
                       "." + tokenizer::quote_identifier(c.name.sqlName);
    text += "\nData type: " + c.dataType;
    text += "\nCatalog LENGTH attribute: " + std::to_string(c.lengthAttribute);
    text += std::string("\nNullable: ") + (c.nullable ? "Yes" : "No");
    const std::pair<const char*, const std::optional<std::int32_t>*> optional[] = {
        {"Character length", &c.characterLength}, {"Octet length", &c.octetLength},
        {"Numeric precision", &c.numericPrecision}, {"Numeric radix", &c.numericRadix},
        {"Numeric scale", &c.scale},               {"CCSID", &c.ccsid},
        {"Datetime precision", &c.datetimePrecision}};
    for (const auto& [label, value] : optional)
        if (*value) text += std::string("\n") + label + ": " + std::to_string(**value);
    if (text.size() > kMaxHoverText) return std::unexpected(lsp::AnswerFailure::ResponseLimit);
    return boost::json::object{{"contents", boost::json::object{{"kind", "plaintext"}, {"value", std::move(text)}}},
                               {"range", boost::json::object{{"start", position(r.start)}, {"end", position(r.end)}}}};
}

}  // namespace devoro::editor

namespace devoro::lsp {

std::expected<boost::json::object, AnswerFailure> catalog_hover_contents(const editor::CatalogColumnTarget& target,
                                                                         std::string_view projected_output) {
    auto hover = editor::catalog_column_details(target);
    if (!hover) return hover;
    auto& contents = hover->at("contents").as_object();
    const auto* value = contents.if_contains("value");
    if (!value || !value->is_string()) return std::unexpected(AnswerFailure::Internal);
    const std::string_view text = value->get_string();
    const auto split = text.find('\n');
    if (split == std::string_view::npos) return std::unexpected(AnswerFailure::Internal);
    const std::string_view head = text.substr(0, split);
    std::string rest(text.substr(split + 1));
    // The rest starts after a line feed: its first line counts as one too.
    std::string changed;
    const std::string_view from = "\nNullable: ";
    std::string framed = "\n" + rest;
    std::size_t pos = 0;
    for (;;) {
        const auto at = framed.find(from, pos);
        if (at == std::string::npos) {
            changed += framed.substr(pos);
            break;
        }
        changed += framed.substr(pos, at - pos);
        changed += "\nCatalog nullable: ";
        pos = at + from.size();
    }
    std::string out(head);
    out += "\nProjected output: ";
    out += projected_output;
    out += changed;
    out += "\nSource catalog metadata. Query-result nullability can differ.";
    if (out.size() > editor::kMaxHoverText) return std::unexpected(AnswerFailure::ResponseLimit);
    contents["value"] = std::move(out);
    return hover;
}

}  // namespace devoro::lsp
