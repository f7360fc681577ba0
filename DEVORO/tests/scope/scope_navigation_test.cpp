// Navigation mode: definitions and references recorded by the scope walk.

#include <gtest/gtest.h>

#include "DEVORO/tests/support/case_names.hpp"
#include "scope_test_util.hpp"

namespace devoro::scope {
namespace {

using testing::parse;

struct NavResult {
    ScopeStatus status;
    std::string records;  // "def NAME kind@start..extent_end" and "ref start->definition"
};

// Renders the whole accumulator, not just what this call added, so a reused `acc` also shows the
// records of earlier statements. The text is built whatever the status, which lets a case check
// what a refused statement leaves behind.
NavResult navigate(std::string_view sql, NavigationAccumulator& acc) {
    auto p = parse(sql);
    StatementContext context{p.text, std::nullopt, false};
    std::uint64_t work = 0;
    ScopeStatus s = collect_scope(p.refs, context, work, acc);
    std::string out;
    for (const auto& d : acc.definitions) {
        out += "def " + d.name + (d.kind == DefinitionKind::CommonTableExpression ? " cte@" : " alias@") +
               std::to_string(d.name_start) + ".." + std::to_string(d.extent_end) + "; ";
    }
    for (const auto& r : acc.references)
        out += "ref " + std::to_string(r.start) + "->" + std::to_string(r.definition) + "; ";
    return {s, out};
}

// `records` is compared as one exact string: definitions first, then references, each group in the
// order stored and each entry ending in "; ".
struct NavCase {
    const char* sql;
    ScopeStatus status;
    const char* records;
};

class ScopeNavigation : public ::testing::TestWithParam<NavCase> {};

TEST_P(ScopeNavigation, Records) {
    NavigationAccumulator acc;
    auto r = navigate(GetParam().sql, acc);
    EXPECT_EQ(r.status, GetParam().status) << GetParam().sql;
    EXPECT_EQ(r.records, GetParam().records) << GetParam().sql;
}

// Offsets count from 0 and ends are exclusive. In the first case the name A starts at 5 and its
// closing parenthesis is at 26, giving 5..27; the A after FROM (44) is recorded before the
// qualifier in the select list (35). An unknown qualifier, as in Y.C or Z.K, ends in status 5 with
// the aliases kept but no reference, not even for the valid Y.K after Z.K. A table without an
// alias gives no definition, so T.* records nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScopeNavigation,
    ::testing::Values(
        //        0         1         2         3         4
        //        0123456789012345678901234567890123456789012345678
        NavCase{"WITH A AS (SELECT C FROM T) SELECT A.C FROM A", 255, "def A cte@5..27; ref 44->5; ref 35->5; "},
        NavCase{"SELECT 1 X FROM T", 3, ""}, NavCase{"SELECT X.C FROM T X", 255, "def X alias@18..19; ref 7->18; "},
        NavCase{"SELECT Y.C FROM T X", 5, "def X alias@18..19; "}, NavCase{"SELECT C + 1 FROM T", 2, ""},
        NavCase{"SELECT C AS D, T.* FROM T", 255, ""}, NavCase{"SELECT X.C FROM T X WHERE X.C = 1", 1, ""},
        NavCase{"SELECT * FROM A X JOIN B Y ON X.K = Y.K", 255,
                "def X alias@16..17; def Y alias@25..26; ref 30->16; ref 36->25; "},
        NavCase{"SELECT * FROM A X JOIN B Y ON Z.K = Y.K", 5, "def X alias@16..17; def Y alias@25..26; "},
        NavCase{"SELECT * FROM A JOIN B ON P = 1, C", 1, ""}, NavCase{"SELECT * FROM A JOIN B ON P", 2, ""},
        NavCase{"SELECT * FROM A, B JOIN C ON P = 1", 1, ""}, NavCase{"SELECT * FROM A JOIN B", 1, ""},
        NavCase{"SELECT * FROM A CROSS JOIN B", 255, ""},
        NavCase{"SELECT * FROM A INNER OUTER JOIN B ON A.X = B.X", 1, ""},
        NavCase{"SELECT * FROM JSON_TABLE(D, '$' COLUMNS (ID INTEGER PATH '$')) J", 1, ""},
        NavCase{"SELECT * FROM (SELECT 1 X FROM T) Q", 3, ""}, NavCase{"SELECT \" \" FROM T", 3, ""},
        NavCase{"INSERT INTO T VALUES (1)", 0, ""}),
    case_names::SqlCaseName{});

TEST(ScopeNavigationAccumulator, KeepsEarlierStatementsAndRefusesRepeats) {
    NavigationAccumulator acc;
    // Offset 1000 lies beyond the 19-character statement below, so this entry cannot collide with
    // its X at 18.
    acc.definitions.push_back(NameDefinition{"OLD", 1000, 1000, 1003, 1000, 1003, DefinitionKind::CorrelationName});
    auto first = navigate("SELECT X.C FROM T X", acc);
    EXPECT_EQ(first.status, 255);
    EXPECT_EQ(acc.definitions.size(), 2u);
    // Parsing the same text again puts X at offset 18 once more, where the accumulator already
    // holds a definition.
    auto again = navigate("SELECT X.C FROM T X", acc);
    EXPECT_EQ(again.status, kUnsupportedScope) << "the same defining token twice";
}

TEST(ScopeNavigationAccumulator, DefinitionAndReferenceLimits) {
    const std::string letters(200, 'A');
    StatementContext context{letters, std::nullopt, false};
    ScopeBuilder builder(context);
    // References can be recorded only once `navigation` is set; the plain builder at the end shows
    // the refusal without it.
    builder.navigation.emplace();
    // The tokens all cover the same letter and differ only in position, so a repeated spelling
    // alone is no reason to refuse.
    for (std::uint64_t i = 0; i < kMaxDefinitions; ++i) {
        SqlToken t{i, i + 1};
        ASSERT_TRUE(define_name(builder, t, i + 1, DefinitionKind::CorrelationName)) << i;
    }
    SqlToken extra{150, 151};
    EXPECT_EQ(define_name(builder, extra, 10, DefinitionKind::CorrelationName).error(), kCandidateLimit);

    for (std::uint64_t i = 0; i < kMaxReferences; ++i) ASSERT_EQ(record_reference(builder, 0, i, i + 1), kScopeSuccess);
    // The table is full here, so a repeat has to be recognised before the limit is applied; the
    // size check below shows that it adds nothing.
    EXPECT_EQ(record_reference(builder, 0, 3, 4), kScopeSuccess) << "same range, same definition";
    EXPECT_EQ(record_reference(builder, 1, 3, 4), kUnsupportedScope) << "same range, other definition";
    // Start 900 is a new range only while kMaxReferences is at most 900; above that the loop would
    // already have recorded it and this would count as a repeat.
    EXPECT_EQ(record_reference(builder, 0, 900, 901), kCandidateLimit);
    EXPECT_EQ(builder.navigation->references.size(), kMaxReferences);

    ScopeBuilder plain(context);
    EXPECT_EQ(record_reference(plain, 0, 0, 1), kUnsupportedScope);
}

}  // namespace
}  // namespace devoro::scope
