#include "DEVORO/editor/src/editor/catalog_target_hover.hpp"

#include <string>
#include <vector>

#include "DEVORO/editor/src/editor/catalog_details.hpp"
#include "DEVORO/editor/src/editor/session/hover/hover.hpp"
#include "DEVORO/src/lsp/response/range_json.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::lsp::convert {

namespace {

constexpr std::size_t kPreviewBudget = 3'840;
constexpr std::size_t kMaxText = 4'096;

std::string sql_name(const std::string& name) { return tokenizer::quote_identifier(name, false); }

// Name, TAB, type with its length, precision and scale, TAB, nullability.
std::string column_row(const sql::metadata::CatalogColumn& c) {
    std::string type = c.dataType;
    const auto add = [&](std::string_view label, const std::optional<std::int32_t>& value) {
        if (value) type += ", " + std::string(label) + ": " + std::to_string(*value);
    };
    add("character length", c.characterLength);
    add("numeric precision", c.numericPrecision);
    add("numeric scale", c.scale);
    return sql_name(c.name.sqlName) + "\t" + type + "\t" + (c.nullable ? "Yes" : "No");
}

std::expected<boost::json::object, AnswerFailure> finish(std::vector<std::string> lines,
                                                         const std::vector<std::string>& rows, bool more,
                                                         bool preview, const TextRange& range) {
    std::size_t used = 0;
    for (const auto& line : lines) used += line.size() + 1;
    std::size_t shown = 0;
    if (preview) {
        for (const auto& row : rows) {
            if (used + row.size() >= kPreviewBudget) break;
            used += row.size() + 1;
            lines.push_back(row);
            ++shown;
        }
        const bool omitted = shown < rows.size();
        const std::string state = more ? (omitted ? "more catalog entries available; additional preview entries omitted"
                                                  : "more catalog entries available")
                                       : (omitted ? "additional preview entries omitted" : "list complete");
        lines.push_back(std::to_string(shown) + " shown; " + state +
                        ". Catalog visibility does not prove SELECT authority.");
    } else {
        lines.emplace_back("Catalog visibility does not prove SELECT authority.");
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    if (text.size() > kMaxText) return std::unexpected(AnswerFailure::ResponseLimit);
    boost::json::object out;
    out["contents"] = boost::json::object{{"kind", "plaintext"}, {"value", text}};
    out["range"] = range_to_json(range);
    return out;
}

}  // namespace

std::expected<boost::json::object, AnswerFailure> catalog_target_hover(const editor::controller::HoverTarget& target) {
    if (!editor::hover::is_current_presentable_target(target)) return std::unexpected(AnswerFailure::Internal);
    if (const auto* column = std::get_if<editor::controller::ColumnHoverTarget>(&target)) {
        return editor::catalog_column_details(*column);
    }
    if (const auto* object = std::get_if<editor::controller::ObjectHoverTarget>(&target)) {
        const auto s = sql_name(object->object.schema.sqlName);
        const auto o = sql_name(object->object.name.sqlName);
        std::vector<std::string> lines = {
            "Catalog object: " + s + "." + o,
            "SQL schema: " + s,
            "SQL object: " + o,
            "System schema/library name: " + object->object.schema.systemName,
            "System table name: " + object->object.name.systemName,
            "Catalog TABLE_TYPE: " + object->object.tableType,
            "Aliases are not followed.",
        };
        if (!object->columns) {
            lines.emplace_back("Column preview unavailable for this catalog object type.");
            return finish(std::move(lines), {}, object->more, false, object->range);
        }
        if ((s + "." + o).find('`') == std::string::npos) {
            lines.emplace_back("Example (illustrative SQL naming):");
            lines.push_back("SELECT * FROM " + s + "." + o);
            lines.emplace_back("FETCH FIRST 10 ROWS ONLY;");
        }
        lines.emplace_back("Columns (catalog-visible preview):");
        lines.emplace_back("Column\tType / attributes\tNullable");
        std::vector<std::string> rows;
        for (const auto& c : *object->columns) rows.push_back(column_row(c));
        return finish(std::move(lines), rows, object->more, true, object->range);
    }
    const auto& schema = std::get<editor::controller::SchemaHoverTarget>(target);
    const auto s = sql_name(schema.schema.name.sqlName);
    std::vector<std::string> lines = {
        "SQL schema: " + s,
        "System schema/library name: " + schema.schema.name.systemName,
        "Aliases are not followed.",
    };
    if (s.find('`') == std::string::npos) {
        lines.emplace_back("Example (illustrative SQL naming):");
        lines.push_back("SET SCHEMA " + s + ";");
    }
    lines.emplace_back("Tables/views/catalog objects (catalog-visible preview):");
    lines.emplace_back("Object\tCatalog TABLE_TYPE");
    std::vector<std::string> rows;
    for (const auto& o : schema.objects) rows.push_back(sql_name(o.name.sqlName) + "\t" + o.tableType);
    return finish(std::move(lines), rows, schema.more, true, schema.range);
}

}  // namespace devoro::lsp::convert
