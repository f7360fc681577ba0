// Hover text of catalog objects and schemas: head lines, example, preview rows
// within their budget, the closing state word, and refusals.

#include <gtest/gtest.h>

#include "DEVORO/editor/src/editor/catalog_target_hover.hpp"

namespace devoro::lsp::convert {
namespace {

namespace md = sql::metadata;
using editor::controller::HoverTarget;
using editor::controller::ObjectHoverTarget;
using editor::controller::SchemaHoverTarget;

md::CatalogName name(std::string sql, std::string system) { return {sql, system, ""}; }

// The system names are fixed to LIB and TBL, so they can't be mistaken for the SQL names in the
// expected text. The columns stay unset until a test fills them.
ObjectHoverTarget object(std::string schema, std::string table, std::string type) {
    ObjectHoverTarget t;
    t.object = {name(schema, "LIB"), name(table, "TBL"), type};
    t.range = {{0, 14}, {0, 20}};
    return t;
}

// A refused target is recorded as a failure and gives an empty text, so the test goes on without
// dereferencing an empty result.
std::string text_of(const HoverTarget& target) {
    auto hover = catalog_target_hover(target);
    EXPECT_TRUE(hover.has_value());
    if (!hover) return {};
    return std::string(hover->at("contents").at("value").as_string());
}

TEST(CatalogTargetHover, ObjectsAndSchemas) {
    // The whole text is compared here: an alias gets head lines and the note on aliases, but
    // neither an example statement nor column rows.
    auto alias = object("APP", "ORDERS", "A");
    EXPECT_EQ(text_of(alias),
              "Catalog object: APP.ORDERS\nSQL schema: APP\nSQL object: ORDERS\nSystem schema/library name: LIB\n"
              "System table name: TBL\nCatalog TABLE_TYPE: A\nAliases are not followed.\n"
              "Column preview unavailable for this catalog object type.\n"
              "Catalog visibility does not prove SELECT authority.");

    auto empty = object("APP", "ORDERS", "T");
    // Sets the optional to an empty list, which differs from leaving it unset: the preview is then
    // shown with its heading and closes with "0 shown; list complete".
    empty.columns.emplace();
    const auto empty_text = text_of(empty);
    EXPECT_NE(empty_text.find("Example (illustrative SQL naming):\nSELECT * FROM APP.ORDERS\nFETCH FIRST 10 ROWS ONLY;\n"
                              "Columns (catalog-visible preview):\nColumn\tType / attributes\tNullable\n"
                              "0 shown; list complete. Catalog visibility does not prove SELECT authority."),
              std::string::npos)
        << empty_text;

    // Lower-case letters and the space force quotes, and the head line and the example must both
    // use them so that the statement can be run as shown.
    auto quoted = object("app", "Order Lines", "T");
    md::CatalogColumn id;
    id.name = name("ORDER_ID", "ORDER_ID");
    id.dataType = "DECIMAL";
    id.numericPrecision = 9;
    // A scale of zero still has to appear in the row, as "numeric scale: 0".
    id.scale = 0;
    id.nullable = false;
    quoted.columns = std::vector{id};
    quoted.more = true;
    const auto quoted_text = text_of(quoted);
    EXPECT_NE(quoted_text.find("Catalog object: \"app\".\"Order Lines\"\n"), std::string::npos) << quoted_text;
    EXPECT_NE(quoted_text.find("SELECT * FROM \"app\".\"Order Lines\""), std::string::npos);
    EXPECT_NE(quoted_text.find("ORDER_ID\tDECIMAL, numeric precision: 9, numeric scale: 0\tNo\n"
                               "1 shown; more catalog entries available. "),
              std::string::npos)
        << quoted_text;

    // A backtick in the name leaves the hover itself available, since text_of still expects a
    // value, but the example statement is left out.
    auto backtick = object("APP", "A`B", "T");
    backtick.columns.emplace();
    EXPECT_EQ(text_of(backtick).find("Example"), std::string::npos);

    SchemaHoverTarget schema;
    schema.schema.name = name("APP", "APPLIB");
    schema.range = {{1, 0}, {1, 3}};
    // Sixteen objects of 128 four-byte characters: the preview budget takes some of them.
    std::string wide;
    for (int i = 0; i < 127; ++i) wide += "\xF0\x9D\x84\x9E";
    for (int i = 0; i < 16; ++i) {
        schema.objects.push_back({name("APP", "APPLIB"), name(wide + std::to_string(i % 10) + (i >= 10 ? "x" : ""), "O"), "T"});
    }
    schema.objects.resize(16);
    // Gives each object a distinct name of 127 four-byte characters and one letter from A to P,
    // 509 bytes in all. Sixteen such names need 8,144 bytes, so they can't all fit in the 4,096
    // checked below.
    for (int i = 0; i < 16; ++i) schema.objects[i].name.sqlName = wide + static_cast<char>('A' + i);
    const auto schema_text = text_of(schema);
    // Searching backwards from position 0 can only match at the start, so a result of 0 means that
    // the text begins with these lines.
    EXPECT_EQ(schema_text.rfind("SQL schema: APP\nSystem schema/library name: APPLIB\nAliases are not followed.\n"
                                "Example (illustrative SQL naming):\nSET SCHEMA APP;\n",
                                0),
              0u)
        << schema_text;
    EXPECT_NE(schema_text.find(" shown; additional preview entries omitted."), std::string::npos);
    EXPECT_LE(schema_text.size(), 4096u);
    // Dropping rows must not leave a line break at the end.
    EXPECT_NE(schema_text.back(), '\n');
    // Now both reasons for an incomplete list hold, more entries in the catalog and rows left out
    // for space, and the closing line has to name both.
    schema.more = true;
    EXPECT_NE(text_of(schema).find("more catalog entries available; additional preview entries omitted"),
              std::string::npos);

    // A target that is not presentable (a range over two lines) is refused.
    schema.range = {{1, 0}, {2, 3}};
    EXPECT_EQ(catalog_target_hover(schema).error(), AnswerFailure::Internal);
}

}  // namespace
}  // namespace devoro::lsp::convert
