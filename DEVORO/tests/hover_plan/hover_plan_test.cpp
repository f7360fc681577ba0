// Catalog hover planning: what the hovered name denotes and the one lookup allowed.

#include "DEVORO/src/hover/object_plan/object_plan.hpp"

#include <gtest/gtest.h>

#include "DEVORO/tests/analysis/analysis_test_util.hpp"

namespace devoro::hover {
namespace {

using analysis::testing::describe_need;
using analysis::testing::Options;
using analysis::testing::request_for;

// Hover plans are flattened to one line of text, so a table row can check target, catalog need and
// range in a single comparison. A refused request reads "error" and a position with nothing to
// look up reads "none"; otherwise T|AB after LIB. gives "object LIB.TAB O(LIB,TAB) @18-21". The
// remaining tests cover the steps around a plan: finding the name under the cursor, judging
// whether a catalog answer may be shown, and wording column details.
std::string plan(std::string_view marked, Options o = {}) {
    auto result = object_plan::plan_object_hover(request_for(marked, o), o.mode);
    if (!result) return "error";
    if (!*result) return "none";
    const auto& p = **result;
    std::string out;
    if (std::holds_alternative<ColumnTargetPlan>(p.target)) out = "column ";
    if (auto* obj = std::get_if<ObjectTargetPlan>(&p.target)) out = "object " + obj->schema + "." + obj->object + " ";
    if (auto* s = std::get_if<SchemaTargetPlan>(&p.target)) out = "schema " + s->name + " ";
    // Needs are joined without a separator, so a second lookup would change the text and fail the
    // row.
    for (const auto& n : p.analysis.needs) out += describe_need(n);
    out += " @" + std::to_string(p.range.start.character) + "-" + std::to_string(p.range.end.character);
    if (p.library_object) out += " library";
    return out;
}

TEST(HoverPlan, Cases) {
    Options mode3{3};
    Options system{2, {"S"}, "S", false, analysis::CompletionTrigger::Manual, true};
    // An unqualified TAB resolves to S under the default options. With no value in the third
    // field, or one that differs from S, the plan is "none".
    Options no_default{2, {"S"}, std::nullopt};
    Options other_default{2, {"S"}, "OTHER"};
    struct Case {
        const char* sql;
        const char* expected;
        Options options;
    };
    // Ranges exclude their end: TAB after LIB. covers characters 18 to 20, written @18-21. A
    // column found in two possible tables gives "none". In mode 3 a derived column is traced to
    // its source, so Q.AB asks for column C of SCH.T while the range stays on AB.
    const Case cases[] = {
        {"SELECT * FROM LIB.T|AB", "object LIB.TAB O(LIB,TAB) @18-21", {}},
        {"SELECT * FROM L|IB.TAB", "schema LIB S(LIB) @14-17", {}},
        {"SELECT * FROM T|AB", "object S.TAB O(S,TAB) @14-17", {}},
        {"SELECT * FROM T|AB", "none", no_default},
        {"SELECT * FROM T|AB", "none", other_default},
        {"SELECT * FROM SESSION.T|AB", "none", {}},
        {"SELECT * FROM \"*LIBL\".T|AB", "none", {}},
        {"SELECT * FROM L|IB/TAB", "schema LIB S(LIB) @14-17 library", system},
        {"SELECT UP|PER(A) FROM T", "none", {}},
        {"SELECT * F|ROM T", "none", {}},
        {"SELECT A|B FROM S.T", "column C(S,T,AB) @7-9", {}},
        {"SELECT X.A|B FROM S.T X", "column C(S,T,AB) @9-11", {}},
        {"SELECT A|B FROM S.T, S.U", "none", {}},
        {"SELECT Q.A|B FROM (SELECT T.C AB FROM SCH.T) Q", "column C(SCH,T,C) @9-11", mode3},
        {"SELECT Q.A|B FROM (SELECT T.C AB FROM SCH.T) Q", "none", {}},
        {"SET SCHEMA MY|LIB", "schema MYLIB S(MYLIB) @11-16", mode3},
    };
    for (const auto& c : cases) EXPECT_EQ(plan(c.sql, c.options), c.expected) << c.sql;
}

TEST(HoverPlan, NameAtCursor) {
    auto at = [](std::string_view text, std::uint32_t character) { return name_at_cursor(text, {0, character}); };
    // A stands at character 7 and B at 9, so the cursor is on the qualifier and B is reported as
    // its member.
    auto name = at("SELECT A.B FROM T", 7).value();
    ASSERT_TRUE(name);
    EXPECT_EQ(name->name, "A");
    EXPECT_TRUE(name->has_member);
    EXPECT_EQ(name->member_range.start.character, 9u);
    EXPECT_FALSE(at("SELECT A FROM T", 8).value()) << "just past the name";
    EXPECT_FALSE(at("SELECT select FROM T", 8).value()) << "reserved word";
    // The comment between name and parenthesis does not hide the call.
    EXPECT_FALSE(at("SELECT f /* c */ (x) FROM T", 7).value()) << "function call";
    EXPECT_EQ(at("SELECT A", 20).error(), SqlTextError::InvalidPosition);
}

TEST(HoverPlan, PresentableObjects) {
    // Each variant below copies this accepted answer and alters one field, so that field alone
    // explains the refusal.
    CatalogObjectAnswer ok{"S", "T", "T", "TABLE", 7, 3, 7, 4};
    EXPECT_TRUE(is_presentable_catalog_object(ok));
    auto long_type = ok;
    long_type.type = std::string(129, 'T');
    EXPECT_FALSE(is_presentable_catalog_object(long_type));
    auto tab = ok;
    tab.name = "A\tB";
    EXPECT_FALSE(is_presentable_catalog_object(tab));
    auto c1 = ok;
    c1.system_name = "A\xC2\x85";
    EXPECT_FALSE(is_presentable_catalog_object(c1));
    auto stale = ok;
    stale.stamp_second = 4;
    EXPECT_FALSE(is_presentable_catalog_object(stale));
    auto other = ok;
    other.stamp_first = 8;
    EXPECT_FALSE(is_presentable_catalog_object(other));
}

TEST(HoverPlan, ColumnLines) {
    std::vector<analysis::CatalogColumn> first = {{"PRICE", "DECIMAL", std::nullopt, 9, 2, true}};
    std::vector<analysis::CatalogColumn> second = {{"name", "VARCHAR", 40, std::nullopt, std::nullopt, false}};
    // The two vectors are read as one sequence. Each call consumes a column, so the order of the
    // three checks matters, and the end is reported as nullopt.
    analysis::ColumnDetailIterator it{first, second};
    EXPECT_EQ(analysis::column_type_detail(it), "PRICE\tDECIMAL, numeric precision: 9, numeric scale: 2\tYes");
    // A lower-case name is quoted, and sizes that are not set are left out of the line.
    EXPECT_EQ(analysis::column_type_detail(it), "\"name\"\tVARCHAR, character length: 40\tNo");
    EXPECT_EQ(analysis::column_type_detail(it), std::nullopt);
}

}  // namespace
}  // namespace devoro::hover
