// The query scope walk: FROM references, common table expressions, derived and
// JSON_TABLE columns, descent to a position.

#include <gtest/gtest.h>

#include "DEVORO/src/analysis/qualifier.hpp"
#include "DEVORO/tests/support/case_names.hpp"
#include "scope_test_util.hpp"

namespace devoro::scope {
namespace {

using testing::describe;
using testing::parse;

// The member order matters: the constants below WalkCase fill these by position, so a member added
// in the middle would shift their values.
struct Options {
    std::optional<std::string> default_schema = "S";
    bool system_naming = false;
    bool lateral = false;
    bool catalog_sources = false;
};

ScopeOrStatus walk(const testing::Parsed& p, const Options& o, ScopeBuilder** out = nullptr) {
    static StatementContext context;
    context = StatementContext{p.text, o.default_schema, o.system_naming};
    ScopeBuilder builder(context);
    builder.lateral_allowed = o.lateral;
    builder.catalog_sources = o.catalog_sources;
    // A cursor at 0 and no cursor both pass 0 as the position; the flag before it tells them
    // apart.
    return scope_query(builder, p.refs, p.cursor.has_value(), p.cursor.value_or(0), {}, {}, {}, 0);
}

struct WalkCase {
    const char* sql;
    const char* expected;
    Options options = {};
};

const Options kNoDefault{std::nullopt};
// Under system naming LIB/T is a qualified name. A bare T with *LIBL names no single schema, so
// its FROM list is refused unless catalog sources are on.
const Options kLibl{"*LIBL", true};
const Options kLateral{"S", false, true};
const Options kLineage{"S", false, false, true};

class ScopeWalk : public ::testing::TestWithParam<WalkCase> {};

// The expected strings separate two failures: !1 alone means the walk gave no scope, from=!1 means
// a scope exists but its FROM list could not be resolved.
TEST_P(ScopeWalk, Describes) {
    const auto& c = GetParam();
    auto p = parse(c.sql);
    EXPECT_EQ(describe(walk(p, c.options)), c.expected) << c.sql;
}

// Eight references are accepted and a ninth is refused, as are two that go by the same name. A
// derived table needs a name. A set operation or INTO in the walked query refuses the whole walk,
// but a UNION in a WHERE subquery is no obstacle to the query around it. INNER OUTER JOIN, which
// parse_join_operator refuses, still lists both tables here.
INSTANTIATE_TEST_SUITE_P(
    FromClause, ScopeWalk,
    ::testing::Values(
        WalkCase{"", "!0"}, WalkCase{"INSERT INTO T VALUES (1)", "!0"},
        WalkCase{"SELECT 1 FROM S2.T", "from=T{ @S2.T}"}, WalkCase{"SELECT * FROM T", "from=!6", kNoDefault},
        WalkCase{"SELECT * FROM T", "from=T{ @S.T}"}, WalkCase{"SELECT * FROM SESSION.T", "from=!8"},
        WalkCase{"SELECT * FROM qtemp.T", "from=!8"}, WalkCase{"SELECT * FROM T", "from=!1", kLibl},
        WalkCase{"SELECT * FROM LIB/T", "from=T{ @LIB.T}", kLibl},
        WalkCase{"SELECT * FROM A, B, C, D, E, F, G, H",
                 "from=A{ @S.A} B{ @S.B} C{ @S.C} D{ @S.D} E{ @S.E} F{ @S.F} G{ @S.G} H{ @S.H}"},
        WalkCase{"SELECT * FROM A, B, C, D, E, F, G, H, I", "from=!1"}, WalkCase{"SELECT * FROM T X, U X", "from=!1"},
        WalkCase{"SELECT * FROM T, T", "from=!1"}, WalkCase{"SELECT * FROM (SELECT 1 FROM T)", "from=!4"},
        WalkCase{"SELECT * FROM T AS", "from=!4"}, WalkCase{"SELECT * FROM T,", "from=!4"},
        WalkCase{"SELECT * FROM T FROM U", "from=!1"}, WalkCase{"SELECT 1", "from=!4"},
        WalkCase{"SELECT * FROM", "from=!4"}, WalkCase{"SELECT * FROM T X WHERE X.A = 1", "from=X{ @S.T}"},
        WalkCase{"SELECT * FROM A LEFT OUTER JOIN B ON A.X = B.X JOIN C USING (Y)", "from=A{ @S.A} B{ @S.B} C{ @S.C}"},
        WalkCase{"SELECT * FROM A INNER OUTER JOIN B", "from=A{ @S.A} B{ @S.B}"},
        WalkCase{"SELECT * FROM A BOGUS WORDS", "from=!1"}, WalkCase{"SELECT A FROM T UNION SELECT B FROM U", "!1"},
        WalkCase{"SELECT A INTO :X FROM T", "!1"},
        WalkCase{"SELECT A FROM T WHERE A IN (SELECT B FROM U UNION SELECT C FROM V)", "from=T{ @S.T}"},
        WalkCase{"SELECT * FROM T LATERAL (SELECT 1 X FROM U) X RIGHT JOIN U ON P", "from=!1", kLateral},
        WalkCase{"SELECT * FROM T, LATERAL (SELECT 1 X FROM U) L", "from=T{ @S.T} L{X derived}", kLateral},
        WalkCase{"SELECT * FROM T, LATERAL", "from=!4", kLateral}),
    case_names::SqlCaseName{});

// A duplicate entry name or a duplicate name in a column list refuses the whole walk. An entry
// that selects * from itself, or whose column list has the wrong length, shows up as an error of
// the FROM that uses it. (X, Y) over SELECT P, Q renames the columns, so A shows X,Y. Text that
// ends after the entries, with no main query, gives !0.
INSTANTIATE_TEST_SUITE_P(
    CommonTableExpressions, ScopeWalk,
    ::testing::Values(
        WalkCase{"WITH A AS (SELECT 1 X FROM T) SELECT * FROM A", "from=A{X derived} ctes=A"},
        WalkCase{"WITH A AS (SELECT * FROM A) SELECT * FROM A", "from=!1 ctes=A"},
        WalkCase{"WITH A AS (SELECT 1 X FROM T), A AS (SELECT 2 Y FROM T) SELECT * FROM A", "!1"},
        WalkCase{"WITH A (X, Y) AS (SELECT P FROM T) SELECT * FROM A", "from=!1 ctes=A"},
        WalkCase{"WITH A (X, Y) AS (SELECT P, Q FROM T) SELECT * FROM A", "from=A{X,Y derived} ctes=A"},
        WalkCase{"WITH A (X, X) AS (SELECT P, Q FROM T) SELECT * FROM A", "!1"},
        WalkCase{"WITH A AS (SELECT 1 FROM T)", "!0"}, WalkCase{"WITH A AS (SELECT 1 X FROM T),", "!0"},
        WalkCase{"WITH A AS (SELECT 1 X FROM T), B AS (SELECT X FROM A) SELECT * FROM B", "from=B{X derived} ctes=A,B"},
        WalkCase{"WITH A AS (SELECT 1 X FROM T), B AS (SELECT Y FROM B) SELECT * FROM A", "from=A{X derived} ctes=A,B"},
        WalkCase{"WITH A AS (SELECT * FROM T) SELECT * FROM A", "from=A{ @S.T derived} ctes=A"}),
    case_names::SqlCaseName{});

// A column's name comes from its last AS, an implicit alias or the column itself, so T.D gives D
// and A + 1 AS B AS C gives C. X + 1 has no name and is left out without marking the set
// irregular; an empty item between commas or A AS B C does mark it. A lone * takes over the
// table's source, here @S.T, and is refused over two tables.
INSTANTIATE_TEST_SUITE_P(
    DerivedColumns, ScopeWalk,
    ::testing::Values(WalkCase{"SELECT * FROM (SELECT A, B AS C, T.D, 1 E, X + 1 FROM T) Q", "from=Q{A,C,D,E derived}"},
                      WalkCase{"SELECT * FROM (SELECT * FROM T) Q", "from=Q{ @S.T derived}"},
                      WalkCase{"SELECT * FROM (SELECT * FROM T, U) Q", "from=!1"},
                      WalkCase{"SELECT * FROM (SELECT *) Q", "from=!4"},
                      WalkCase{"SELECT * FROM (SELECT A, A FROM T) Q", "from=!1"},
                      WalkCase{"SELECT * FROM (SELECT A, B A FROM T) Q", "from=!1"},
                      WalkCase{"SELECT * FROM (SELECT X.* FROM T) Q", "from=!5"},
                      WalkCase{"SELECT * FROM (SELECT A, , B FROM T) Q", "from=Q{A,B irregular derived}"},
                      WalkCase{"SELECT * FROM (SELECT A, FROM T) Q", "from=Q{A derived} partial", kLineage},
                      WalkCase{"SELECT * FROM (SELECT DISTINCT A FROM T) Q", "from=Q{A derived}"},
                      WalkCase{"SELECT * FROM (SELECT A, DISTINCT B FROM T) Q", "from=Q{A,B irregular derived}",
                               kLineage},
                      WalkCase{"SELECT * FROM (SELECT A + 1 AS B AS C FROM T) Q", "from=Q{C derived}"},
                      WalkCase{"SELECT * FROM (SELECT A AS B C FROM T) Q", "from=Q{ irregular derived}"},
                      WalkCase{"SELECT * FROM (SELECT T.* FROM T) Q", "from=Q{ @S.T derived}"}),
    case_names::SqlCaseName{});

// JSON_TABLE is read only when lateral is on: the last case has a plain column list, lacks the
// option and fails. VARCHAR needs a length from 1 to 4294967295; +5 is refused here although
// parse_u32_decimal takes it. Other refusals are the type DATE, a DEFAULT clause, a repeated
// column name and an argument after COLUMNS.
INSTANTIATE_TEST_SUITE_P(
    JsonTable, ScopeWalk,
    ::testing::Values(
        WalkCase{"SELECT * FROM JSON_TABLE(T.DOC, '$' COLUMNS (ID INTEGER PATH '$.id', NAME VARCHAR(40) PATH "
                 "'$.name', N FOR ORDINALITY)) AS J",
                 "from=J{ID,NAME,N derived}", kLateral},
        WalkCase{"SELECT * FROM JSON_TABLE(DOC, '$' COLUMNS (ID INTEGER PATH '$.id')) J", "from=J{ID derived}",
                 kLateral},
        WalkCase{"SELECT * FROM JSON_TABLE(T.DOC, '$' COLUMNS (ID INTEGER PATH '$.id'))", "from=!4", kLateral},
        WalkCase{"SELECT * FROM JSON_TABLE(D, '$' COLUMNS (V VARCHAR(0) PATH '$')) J", "from=!1", kLateral},
        WalkCase{"SELECT * FROM JSON_TABLE(D, '$' COLUMNS (V VARCHAR(+5) PATH '$')) J", "from=!1", kLateral},
        WalkCase{"SELECT * FROM JSON_TABLE(D, '$' COLUMNS (V VARCHAR(4294967296) PATH '$')) J", "from=!1", kLateral},
        WalkCase{"SELECT * FROM JSON_TABLE(D, '$' COLUMNS (V VARCHAR(4294967295) PATH '$')) J", "from=J{V derived}",
                 kLateral},
        WalkCase{"SELECT * FROM JSON_TABLE(D, '$' COLUMNS (V VARCHAR PATH '$')) J", "from=!1", kLateral},
        WalkCase{"SELECT * FROM JSON_TABLE(D, '$' COLUMNS (V INTEGER PATH '$' DEFAULT 1)) J", "from=!1", kLateral},
        WalkCase{"SELECT * FROM JSON_TABLE(D, '$' COLUMNS (V DATE PATH '$')) J", "from=!1", kLateral},
        WalkCase{"SELECT * FROM JSON_TABLE(D, '$' COLUMNS (ID INTEGER PATH '$.a', ID INTEGER PATH '$.b')) J", "from=!1",
                 kLateral},
        WalkCase{"SELECT * FROM JSON_TABLE(D, '$' COLUMNS (ID INTEGER PATH '$.a'), 1) J", "from=!1", kLateral},
        WalkCase{"SELECT * FROM JSON_TABLE(D, '$' COLUMNS (ID INTEGER PATH '$.a')) J", "from=!1"}),
    case_names::SqlCaseName{});

// The walk describes the innermost query that holds the cursor. Inside an entry the earlier
// entries are visible, so B sees ctes=A. A WHERE or select-list subquery sees the tables around it
// as outer, even when their FROM comes later in the text; a derived table sees them only under
// LATERAL. The parenthesis decides: a cursor before it belongs to the outer query, one right after
// it to the inner.
INSTANTIATE_TEST_SUITE_P(
    Position, ScopeWalk,
    ::testing::Values(
        WalkCase{"WITH A AS (SELECT 1 X FROM T), B AS (SELECT | FROM A) SELECT * FROM B", "from=A{X derived} ctes=A"},
        WalkCase{"SELECT * FROM T WHERE X IN (SELECT Y| FROM U)", "from=U{ @S.U} outer=T{ @S.T}"},
        WalkCase{"SELECT * FROM T, (SELECT *| FROM U) V", "from=U{ @S.U}"},
        WalkCase{"SELECT * FROM T JOIN (SELECT *| FROM U) V ON 1 = 1", "from=U{ @S.U}"},
        WalkCase{"SELECT * FROM T, LATERAL (SELECT *| FROM U) V", "from=U{ @S.U} outer=T{ @S.T}", kLateral},
        WalkCase{"SELECT (SELECT |) FROM T", "from=!4 outer=T{ @S.T}"},
        WalkCase{"SELECT * FROM T WHERE X = |(SELECT 1 FROM U)", "from=T{ @S.T}"},
        WalkCase{"SELECT * FROM T WHERE X = (|SELECT 1 FROM U)", "from=U{ @S.U} outer=T{ @S.T}"},
        WalkCase{"SELECT * FROM T WHERE LATERAL (SELECT *| FROM U)", "!1", kLateral}),
    case_names::SqlCaseName{});

// The cursor lands at the end of the innermost query: nested(1) is SELECT * FROM T WHERE X IN
// (SELECT * FROM T|).
std::string nested(int levels) {
    std::string sql = "SELECT * FROM T";
    std::string tail;
    for (int i = 0; i < levels; ++i) {
        sql += " WHERE X IN (SELECT * FROM T";
        tail += ")";
    }
    return sql + "|" + tail;
}

TEST(ScopeWalkLimits, DepthAroundPosition) {
    auto ok = walk(parse(nested(32)), {});
    ASSERT_TRUE(ok) << describe(ok) << "32 nested subqueries are walked";
    EXPECT_EQ(ok->outer_references.size(), 32u);
    // 33 levels cannot come from the bounded tokenizer; scan them directly.
    auto deep = parse("");
    std::string sql = nested(33);
    deep.cursor = sql.find('|');
    deep.text = sql.erase(*deep.cursor, 1);
    std::uint64_t at = 0;
    while (auto t = tokenizer::next_token(deep.text, at, false).value()) deep.tokens.push_back(*t);
    // Built once the loop is done: refs points into tokens, and a push_back that grows the vector
    // would leave it dangling.
    deep.refs = tokenizer::significant_tokens(deep.tokens);
    EXPECT_EQ(describe(walk(deep, {})), "!1");
}

TEST(ScopeWalkLimits, WorkCounterBoundsRepeatedWalks) {
    // Every level of descent pays the tokens it walks again.
    auto sql = [](int levels) {
        std::string head;
        std::string tail;
        for (int i = 0; i < levels; ++i) {
            head += "SELECT * FROM T WHERE X IN (";
            tail += ")";
        }
        std::string padding;
        // Each "1," is two tokens, so the innermost query has about 7800 of them, and the queries
        // around it contain them all.
        for (int i = 0; i < 3900; ++i) padding += "1,";
        return head + "SELECT " + padding + "1| FROM U" + tail;
    };
    // Seven levels make eight queries over those tokens, about 62,400 token visits; eight levels
    // make nine, about 70,200, and that passes the limit.
    auto ok = walk(parse(sql(7)), {});
    ASSERT_TRUE(ok) << describe(ok);
    // Without this the test would not notice a walk of seven levels that charged far too little.
    EXPECT_GT(ok->work_at_end, 50000u);
    EXPECT_EQ(describe(walk(parse(sql(8)), {})), "!1");
}

TEST(ScopeWalkLineage, CatalogOriginsOfDerivedColumns) {
    auto p = parse("SELECT * FROM (SELECT T.A, B, 1 C FROM SCH.T) Q");
    auto scope = walk(p, kLineage);
    ASSERT_TRUE(scope && scope->from_references);
    const auto& q = scope->from_references->front();
    ASSERT_TRUE(q.columns);
    ASSERT_TRUE(q.columns->source);
    std::uint64_t work = 0;
    // Two layers: the outer one fails on an error, the inner one is empty when the column has no
    // catalog origin.
    auto a = analysis::find_cached_column(q.columns->source, "A", work);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(**a, (ColumnOriginTarget{"T", "A", "SCH"}));
    auto b = analysis::find_cached_column(q.columns->source, "B", work);
    // B carries no qualifier, yet SCH.T is the only table in that FROM, so it is the origin.
    EXPECT_EQ(**b, (ColumnOriginTarget{"T", "B", "SCH"}));
    auto c = analysis::find_cached_column(q.columns->source, "C", work);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->has_value()) << "an expression has no origin";
}

TEST(ScopeWalkLineage, StarExpansionHasNoOrigins) {
    auto p = parse("SELECT * FROM (SELECT * FROM T) Q");
    auto scope = walk(p, kLineage);
    ASSERT_TRUE(scope && scope->from_references);
    EXPECT_FALSE(scope->from_references->front().columns->source);
}

TEST(ScopeWalkLineage, UnqualifiedTableCarriesUnqualifiedCatalogSource) {
    auto p = parse("SELECT * FROM T");
    // Neither S nor *LIBL ends up in the source: its schema stays empty, which still shows that
    // the SQL left the table unqualified.
    for (auto options : {kLineage, Options{"*LIBL", true, false, true}}) {
        auto scope = walk(p, options);
        ASSERT_TRUE(scope && scope->from_references);
        const auto& set = *scope->from_references->front().columns;
        ASSERT_TRUE(set.source);
        const auto& table = std::get<CatalogTable>(*set.source);
        EXPECT_EQ(table.object, "T");
        EXPECT_FALSE(table.schema);
    }
}

TEST(QualifierLookup, OwnReferencesFirstThenOuter) {
    auto p = parse("SELECT * FROM A X, B Y WHERE X.K IN (SELECT 1 FROM C Y|)");
    auto inner = walk(p, {});
    ASSERT_TRUE(inner);
    // Y exists twice: the inner C Y hides the outer B Y. X isn't found inside, so the lookup goes
    // on to the outer references.
    auto y = analysis::resolve_qualifier(*inner, "Y");
    ASSERT_TRUE(y);
    EXPECT_EQ(y->sources.front().second, "C");
    auto x = analysis::resolve_qualifier(*inner, "X");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->sources.front().second, "A");
    EXPECT_EQ(analysis::resolve_qualifier(*inner, "Z").error(), kUnknownQualifier);
    auto outer = walk(parse("SELECT * FROM A X, B Y"), {});
    // Without a qualifier, two references leave no single answer, so the lookup is refused.
    EXPECT_EQ(analysis::resolve_qualifier(*outer, std::nullopt).error(), kUnsupportedScope);
    auto broken = walk(parse("SELECT 1"), {});
    // The walk of SELECT 1 returns a scope, so *broken is valid; it is the FROM list inside that
    // holds an error.
    EXPECT_EQ(analysis::resolve_qualifier(*broken, "X").error(), kIncompleteSource);
}

TEST(QualifierLookup, CachedColumnChargesWork) {
    auto source = std::make_shared<const ColumnSource>(CatalogTable{"T", std::nullopt});
    // One lookup in a catalog table costs 3: from 65534 it would reach 65537 and is refused, from
    // 65533 it reaches exactly 65536 and passes.
    std::uint64_t work = 65534;
    EXPECT_EQ(analysis::find_cached_column(source, "C", work).error(), kUnsupportedScope);
    work = 65533;
    auto found = analysis::find_cached_column(source, "C", work);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(work, 65536u);
    // Nothing here says that T has a column C; the requested name is passed through as the origin.
    EXPECT_EQ(**found, (ColumnOriginTarget{"T", "C", std::nullopt}));
    work = 0;
    // A null source is answered with an empty value, not an error, and costs nothing.
    EXPECT_FALSE(analysis::find_cached_column(nullptr, "C", work)->has_value());
    EXPECT_EQ(work, 0u);
}

}  // namespace
}  // namespace devoro::scope
