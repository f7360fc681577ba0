/*
 * Checks which names a SQL text defines and where they are referenced, for a whole document or for
 * the statement under a cursor. Both entry points return an index or an error, which is flattened
 * into one string for comparison. Cursor cases write the cursor as a bar inside the SQL, which is
 * taken out before the call.
 */
#include "DEVORO/src/local_navigation/local_navigation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace devoro::local_navigation {
namespace {

std::string pos(const TextPosition& p) { return std::to_string(p.line) + ":" + std::to_string(p.character); }

// "NAME@line:char" for definitions, then "->line:char" for references; or "error N".
std::string summary(const std::expected<NavigationIndex, NavigationError>& index) {
    // The error prints as its number, so expectations such as "error 7" depend on the order of the
    // enumerators.
    if (!index) return "error " + std::to_string(static_cast<int>(index.error()));
    std::string out;
    for (const auto& d : index->definitions) out += d.name + "@" + pos(d.name_range.start) + " ";
    for (const auto& r : index->references) out += "->" + pos(r.range.start) + " ";
    return out;
}

std::string at(std::string_view marked) {
    // The text must contain a bar. Once it is removed, its offset is that of the character after
    // it: in "SELECT X.C FROM T |X" the cursor is at 0:18. Expected columns are counted without
    // the bar.
    auto bar = marked.find('|');
    std::string text = std::string(marked.substr(0, bar)) + std::string(marked.substr(bar + 1));
    auto p = text::offset_to_position(text, bar).value();
    return summary(navigate_at(text, p.line, p.character));
}

TEST(LocalNavigation, StatementUnderCursor) {
    struct Case {
        const char* marked;
        const char* expected;
    };
    // Positions count from the start of the document even when the cursor is in the second
    // statement. An unterminated string in a later statement still fails the lookup, whereas an
    // INSERT before the cursor's statement does not.
    const Case cases[] = {
        {"SELECT X.C FROM T X; SELECT Y.C FROM U |Y", "Y@0:39 ->0:28 "},
        {"SELECT X.C FROM T |X; SELECT Y.C FROM U Y", "X@0:18 ->0:7 "},
        {"WITH A AS (SELECT C FROM T)\nSELECT A.C FROM |A", "A@0:5 ->1:7 ->1:16 "},
        {"INSERT INTO T VALUES (1); SELECT X.C FROM T |X", "X@0:44 ->0:33 "},
        {"INSERT INTO T VALUES (|1); SELECT X.C FROM T X", "error 7"},
        {"SELECT X.C FROM T |X; SELECT 'open", "error 7"},
        {"-- #directive\nSELECT X.C FROM T |X", "error 7"},
        {"-- note # later\nSELECT X.C FROM T |X", "X@1:18 ->1:7 "},
        {"SELECT X.C FROM T |X /* open", "error 7"},
        // Navigation follows a select list and a FROM clause with ON joins
        // only: a WHERE clause, or a select item that is no column, leaves
        // the statement unread (an empty answer, not an error).
        {"SELECT O.ID FROM MYLIB.ORDERS |O JOIN MYLIB.CUSTOMERS C ON O.CID = C.ID", "O@0:30 C@0:53 ->0:7 ->0:58 ->0:66 "},
        {"SELECT O.ID FROM ORDERS |O WHERE O.TOTAL > 1", "error 7"},
        {"SELECT 1 FROM SYSIBM.SYSDUMMY|1", "error 7"},
    };
    for (const auto& c : cases) EXPECT_EQ(at(c.marked), c.expected) << c.marked;
}

TEST(LocalNavigation, WholeDocument) {
    EXPECT_EQ(summary(navigate_document("SELECT X.C FROM T X;\nSELECT Y.C FROM U Y;")), "X@0:18 Y@1:18 ->0:7 ->1:7 ");
    std::string many;
    for (int i = 0; i < 32; ++i) many += "SELECT A FROM T;\n";
    EXPECT_TRUE(navigate_document(many));
    // The 33rd statement fails the whole document instead of giving a shortened index.
    many += "SELECT A FROM T;\n";
    EXPECT_EQ(summary(navigate_document(many)), "error 8");
}

TEST(LocalNavigation, LimitsAndPositions) {
    std::string big(262145, ' ');
    EXPECT_EQ(navigate_document(big).error(), NavigationError::DocumentLimit);
    EXPECT_EQ(navigate_at("SELECT 1", 3, 0).error(), NavigationError::InvalidPosition);
}

TEST(LocalNavigation, ExtentOfCommonTableExpression) {
    auto index = navigate_document("WITH A AS (\nSELECT C FROM T\n) SELECT A.C FROM A");
    ASSERT_TRUE(index);
    // The final FROM A refers to the common table expression and adds no second definition.
    ASSERT_EQ(index->definitions.size(), 1u);
    EXPECT_EQ(pos(index->definitions[0].extent.start), "0:5");
    EXPECT_EQ(pos(index->definitions[0].extent.end), "2:1");
    EXPECT_EQ(index->definitions[0].kind, scope::DefinitionKind::CommonTableExpression);
}

}  // namespace
}  // namespace devoro::local_navigation
