// The hover text of a catalog column and its projected-output framing: the
// line layout, the optional attributes in their order, quoting of names, the
// presentability refusal and the 4,096-byte bound.

#include "DEVORO/editor/src/editor/catalog_details.hpp"

#include <gtest/gtest.h>

namespace devoro::editor {
namespace {

// A column that is accepted as it stands, so that a test can change one thing and see its effect.
// Only the SQL name follows the argument; the system name stays NAME. The range covers characters
// 7 up to 11 of one line.
CatalogColumnTarget target(std::string column = "NAME") {
    CatalogColumnTarget t;
    t.column.schema = sql::metadata::make_catalog_name("APP", "APP");
    t.column.table = sql::metadata::make_catalog_name("EMP", "EMP");
    t.column.name = sql::metadata::make_catalog_name(column, "NAME");
    t.column.dataType = "INTEGER";
    t.column.lengthAttribute = 4;
    t.column.nullable = false;
    t.range = {{0, 7}, {0, 11}};
    return t;
}

std::string text_of(const boost::json::object& hover) {
    return std::string(hover.at("contents").at("value").as_string());
}

TEST(CatalogColumnDetails, Lines) {
    auto all = target("Name");
    all.column.nullable = true;
    // Zero and -1 are set on purpose: an attribute that is present must be printed whatever its
    // value, and only an absent one leaves its line out, as the first case below shows.
    all.column.characterLength = 0;
    all.column.octetLength = -1;
    all.column.numericPrecision = 10;
    all.column.numericRadix = 2;
    all.column.scale = 3;
    all.column.ccsid = 1208;
    all.column.datetimePrecision = 6;
    struct Case {
        CatalogColumnTarget target;
        std::string text;
    };
    // The same column is written plain as NAME but in quotes as "Name", because an unquoted SQL
    // name would be folded to upper case.
    const Case cases[] = {
        {target(), "APP.EMP.NAME\nData type: INTEGER\nCatalog LENGTH attribute: 4\nNullable: No"},
        {all,
         "APP.EMP.\"Name\"\nData type: INTEGER\nCatalog LENGTH attribute: 4\nNullable: Yes\nCharacter length: 0\n"
         "Octet length: -1\nNumeric precision: 10\nNumeric radix: 2\nNumeric scale: 3\nCCSID: 1208\n"
         "Datetime precision: 6"},
    };
    for (const auto& c : cases) {
        auto hover = catalog_column_details(c.target);
        ASSERT_TRUE(hover);
        EXPECT_EQ(text_of(*hover), c.text);
        EXPECT_EQ(hover->at("contents").at("kind"), "plaintext");
        EXPECT_EQ(hover->at("range").at("start").at("character"), 7);
        EXPECT_EQ(hover->at("range").at("end").at("character"), 11);
    }
}

// Each of the four targets spoils one thing: the range spans two lines, the range is empty (7 to
// 7), the name holds a tab, or the data type is missing.
TEST(CatalogColumnDetails, Refusals) {
    auto two_lines = target();
    two_lines.range.end.line = 1;
    auto empty_range = target();
    empty_range.range.end.character = 7;
    auto control = target("NA\tME");
    auto no_type = target();
    no_type.column.dataType.clear();
    for (const auto& t : {two_lines, empty_range, control, no_type}) {
        auto hover = catalog_column_details(t);
        ASSERT_FALSE(hover);
        EXPECT_EQ(hover.error(), lsp::AnswerFailure::Internal);
    }
}

TEST(CatalogHoverContents, ProjectedOutputFraming) {
    // The framed form differs from the plain one in three places: the projected output comes
    // second, the nullable line moves to the end of the attributes under another label, and a
    // closing note follows.
    auto hover = lsp::catalog_hover_contents(target(), "INTEGER");
    ASSERT_TRUE(hover);
    EXPECT_EQ(text_of(*hover),
              "APP.EMP.NAME\nProjected output: INTEGER\nData type: INTEGER\nCatalog LENGTH attribute: 4\n"
              "Catalog nullable: No\nSource catalog metadata. Query-result nullability can differ.");
    // The bound applies to the framed text.
    const std::size_t base = text_of(*hover).size() - 7;
    auto at_limit = lsp::catalog_hover_contents(target(), std::string(kMaxHoverText - base, 'X'));
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(text_of(*at_limit).size(), kMaxHoverText);
    // One byte more is refused as a whole; the text is not cut to fit.
    auto over = lsp::catalog_hover_contents(target(), std::string(kMaxHoverText - base + 1, 'X'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), lsp::AnswerFailure::ResponseLimit);
}

}  // namespace
}  // namespace devoro::editor
