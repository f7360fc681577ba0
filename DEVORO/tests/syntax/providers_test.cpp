// NOT after a connective, LATERAL, quantifiers, operators and CASE expressions.

#include <gtest/gtest.h>

#include "DEVORO/src/syntax/case/case.hpp"
#include "DEVORO/src/syntax/lateral/lateral.hpp"
#include "DEVORO/src/syntax/not_after_connective.hpp"
#include "DEVORO/src/syntax/operators/operators.hpp"
#include "DEVORO/src/syntax/quantifiers/quantifiers.hpp"
#include "support.hpp"

namespace devoro::syntax {
namespace {

using testing::describe;
using testing::doc;

struct ProvidersCase {
    std::string_view statement;  // '|' marks the cursor (else at the end)
    std::string_view expected;
};

TEST(NotAfterConnective, AnswersWherePredicatesBegin) {
    const ProvidersCase cases[] = {
        {"SELECT * FROM T WHERE ", "Connective NOT"},
        {"SELECT * FROM T WHERE N", "Connective NOT"},
        {"SELECT * FROM T WHERE A = 1 AND N", "Connective NOT"},
        {"SELECT * FROM T WHERE A = 1 OR no", "Connective NOT"},
        {"SELECT * FROM T WHERE A = 1 AND B", "Connective -"},
        {"SELECT * FROM T WHERE A = 1 AND NOTE", "Connective -"},
        {"SELECT * FROM T WHERE NOT ", "Connective - after_not"},
        {"SELECT * FROM T WHERE A = 1 AND NOT B", "Connective - after_not"},
        {"SELECT * FROM T WHERE A = AND ", "None"},
        {"SELECT * FROM T WHERE (A = 1 AND ", "None"},
        {"SELECT * FROM T WHERE A = 1 AND                     ", "Connective -"},
        {"SELECT * FROM T WHERE A = 1 AND | ORDER BY A", "Connective NOT"},
        {"SELECT * FROM T WHERE A = 1 AND | B = 2", "Connective -"},
        {"SELECT * FROM T GROUP BY A HAVING ", "None"},
        {"SELECT * FROM T WHERE A = 1 GROUP BY A ", "None"},
        {"SELECT * FROM T WHERE A = 1 ", "None"},
        {"SELECT * FROM T WHERE A = 1 AND|", "Connective -"},
        {"SELECT * WHERE ", "None"},
        {"SELECT * FROM T WHERE A = 1 AND |B", "Connective NOT"},
        {"SELECT * FROM T WHERE A IN (SELECT B FROM U WHERE ", "None"},
        {"SELECT * FROM T, U WHERE T.A = U.A AND ", "Connective NOT"},
        {"SELECT * FROM T WHERE A = 1 AND\n", "Connective NOT"},
        {"SELECT * FROM T WHERE A = 1 AND NOT                    B", "None"},
    };
    for (const ProvidersCase& c : cases) {
        auto d = doc(c.statement);
        AnalysisBudget budget;
        EXPECT_EQ(describe(complete_not(d.refs, d.request(), d.cursor, budget)), c.expected) << c.statement;
    }
}

TEST(NotAfterConnective, ChargesTheBudget) {
    auto d = doc("SELECT * FROM T WHERE ");
    AnalysisBudget budget;
    budget.remaining = static_cast<std::uint32_t>(AnalysisBudget::pass_cost(d.refs.size())) - 1;
    EXPECT_EQ(describe(complete_not(d.refs, d.request(), d.cursor, budget)), "AnalysisLimit");
    // The first pass is paid but the probe of the NOT item is not.
    budget.remaining = static_cast<std::uint32_t>(AnalysisBudget::pass_cost(d.refs.size()) * 2) - 1;
    EXPECT_EQ(describe(complete_not(d.refs, d.request(), d.cursor, budget)), "AnalysisLimit");
    EXPECT_EQ(budget.remaining, AnalysisBudget::pass_cost(d.refs.size()) - 1);
}

TEST(NotAfterConnective, SeparationAndClauseWords) {
    EXPECT_FALSE(is_separated_from(10, "0123456789", 9) && false);
    const std::string text = "AND    NOT";
    EXPECT_FALSE(is_separated_from(7, text, 3));
    EXPECT_TRUE(is_separated_from(3, text, 3));                    // touching: no gap
    EXPECT_TRUE(is_separated_from(30, std::string(40, ' '), 10));  // 20 bytes apart
    EXPECT_TRUE(is_separated_from(7, "AND x  NOT", 3));
    auto d = doc("GROUP having Order x");
    EXPECT_FALSE(is_not_clause_keyword(*d.refs[0], d.text));
    EXPECT_FALSE(is_not_clause_keyword(*d.refs[1], d.text));
    EXPECT_FALSE(is_not_clause_keyword(*d.refs[2], d.text));
    EXPECT_TRUE(is_not_clause_keyword(*d.refs[3], d.text));
}

TEST(Lateral, OffersLateralAfterJoin) {
    const ProvidersCase cases[] = {
        {"SELECT * FROM A JOIN ", "ExtraCandidates 21-21: LATERAL=LATERAL_"},
        {"SELECT * FROM A LEFT JOIN LAT", "ExtraCandidates 26-29: LATERAL=LATERAL_"},
        {"SELECT * FROM A JOIN lateral", "ExtraCandidates 21-28: LATERAL=LATERAL_"},
        {"SELECT * FROM A JOIN LATX", "None"},
        {"SELECT * FROM A JOIN LATERALX", "None"},
        {"SELECT * FROM A JOIN LAT ", "None"},
        {"SELECT * FROM A RIGHT JOIN B ON A.X = B.X JOIN ", "None"},
        {"SELECT * FROM A FULL JOIN B ON A.X = B.X JOIN ", "None"},
        {"SELECT * FROM A JOIN B ON A.X = B.X JOIN ", "ExtraCandidates 41-41: LATERAL=LATERAL_"},
        {"SELECT * FROM A JOIN", "None"},
        {"SELECT * FROM A WHERE X = 1 JOIN ", "None"},
        {"SELECT * FROM A JOIN\n  ", "ExtraCandidates 1:2-1:2: LATERAL=LATERAL_"},
        {"SELECT * FROM A JOIN | B", "None"},
        {"", "None"},
    };
    for (const ProvidersCase& c : cases) {
        auto d = doc(c.statement);
        AnalysisBudget budget;
        EXPECT_EQ(describe(lateral::complete_lateral(d.refs, d.request(), d.cursor, budget)), c.expected)
            << c.statement;
    }
}

TEST(Quantifiers, OfferQuantifiersAfterComparisons) {
    const ProvidersCase cases[] = {
        {"SELECT * FROM T WHERE A = ", "Candidates 26-26: ANY=ANY_, ALL=ALL_, SOME=SOME_"},
        {"SELECT * FROM T WHERE A = S", "Candidates 26-27: SOME=SOME_"},
        {"SELECT * FROM T WHERE A = a", "Candidates 26-27: ANY=ANY_, ALL=ALL_"},
        {"SELECT * FROM T WHERE A = X", "None"},
        {"SELECT * FROM T WHERE A = SOMEX", "None"},
        {"SELECT * FROM T WHERE A =", "None"},
        {"SELECT * FROM T WHERE A IN ", "None"},
        {"SELECT * FROM T WHERE A <> ", "Candidates 27-27: ANY=ANY_, ALL=ALL_, SOME=SOME_"},
        {"SELECT * FROM T WHERE A >= ", "Candidates 27-27: ANY=ANY_, ALL=ALL_, SOME=SOME_"},
        {"SELECT * FROM T WHERE A = \t\n", "Candidates 1:0-1:0: ANY=ANY_, ALL=ALL_, SOME=SOME_"},
        {"SELECT * FROM T WHERE A = | ORDER BY A", "Candidates 26-26: ANY=ANY, ALL=ALL, SOME=SOME"},
        {"SELECT * FROM T WHERE A = | B", "None"},
        {"SELECT * FROM T WHERE A = 1 AND B = ", "Candidates 36-36: ANY=ANY_, ALL=ALL_, SOME=SOME_"},
        {"SELECT * FROM T WHERE = ", "None"},
    };
    for (const ProvidersCase& c : cases) {
        auto d = doc(c.statement);
        AnalysisBudget budget;
        EXPECT_EQ(describe(quantifiers::complete_quantifier(d.refs, d.request(), d.cursor, budget)), c.expected)
            << c.statement;
    }
    auto sixteen = doc("SELECT * FROM T WHERE A =" + std::string(16, ' '));
    auto seventeen = doc("SELECT * FROM T WHERE A =" + std::string(17, ' '));
    AnalysisBudget budget;
    EXPECT_EQ(quantifiers::complete_quantifier(sixteen.refs, sixteen.request(), sixteen.cursor, budget)->kind(),
              KeywordCompletion::Kind::Candidates);
    EXPECT_EQ(describe(quantifiers::complete_quantifier(seventeen.refs, seventeen.request(), seventeen.cursor, budget)),
              "None");
    auto dot = doc("SELECT * FROM T WHERE A = ");
    EXPECT_EQ(
        describe(quantifiers::complete_quantifier(dot.refs, dot.request(CompletionTrigger::Dot), dot.cursor, budget)),
        "None");
}

struct ModeCase {
    std::string_view statement;
    std::uint8_t mode;
    std::string expected;
};

TEST(Operators, OfferOperatorsAfterAnOperand) {
    constexpr std::string_view kAll10 =
        "===_, <>=<>_, <=<_, <==<=_, >=>_, >==>=_, LIKE=LIKE_, IN=IN_, IS NULL=IS_NULL_, IS NOT NULL=IS_NOT_NULL_";
    const std::string all10 = "OperatorCandidates 24-24: " + std::string(kAll10);
    const std::string all12 = all10 + ", NOT LIKE=NOT_LIKE_, NOT IN=NOT_IN_";
    const ModeCase cases[] = {
        {"SELECT * FROM t WHERE a ", 2, all10},
        {"SELECT * FROM t WHERE a ", 3, all12},
        {"SELECT * FROM t WHERE a L", 2, "OperatorCandidates 24-25: LIKE=LIKE_"},
        {"SELECT * FROM t WHERE a I", 2,
         "OperatorCandidates 24-25: IN=IN_, IS NULL=IS_NULL_, IS NOT NULL=IS_NOT_NULL_"},
        {"SELECT * FROM t WHERE a IS NO", 2, "OperatorCandidates 24-29: IS NOT NULL=IS_NOT_NULL_"},
        {"SELECT * FROM t WHERE a IS   NO", 2, "OperatorCandidates 24-31: IS   NOT NULL=IS_NOT_NULL_(IS NOT NULL)"},
        {"SELECT * FROM t WHERE a I|S NULL", 2, "OperatorCandidates 24-31: IS NULL=IS_NULL_, IS NOT NULL=IS_NOT_NULL_"},
        {"SELECT * FROM t WHERE a NOT ", 3, "OperatorCandidates 24-28: NOT LIKE=NOT_LIKE_, NOT IN=NOT_IN_"},
        {"SELECT * FROM t WHERE a NOT L", 3, "OperatorCandidates 24-29: NOT LIKE=NOT_LIKE_"},
        {"SELECT * FROM t WHERE a NOT ", 2, "None"},
        {"SELECT * FROM t WHERE a = ", 2, "None"},
        {"SELECT * FROM t WHERE a IS ", 2, "None"},
        {"SELECT * FROM t WHERE a<", 2, "None"},
        {"SELECT * FROM t WHERE a                 ", 2, "None"},
        {"SELECT * FROM t WHERE s.t.a ", 2, "None"},
        {"SELECT * FROM t WHERE t.a L", 2, "OperatorCandidates 26-27: LIKE=LIKE_"},
        {"SELECT * FROM t WHERE a = 'x|y'", 2, "None"},
        {"SELECT * FROM t WHERE a = 12|3", 2, "None"},
        {"SELECT * FROM t WHERE a X", 2, "None"},
        {"SELECT * FROM t WHERE a = 1 AND b ", 2, "OperatorCandidates 34-34: " + std::string(kAll10)},
        {"SELECT * FROM t WHERE a IS\nNO", 2, "None"},
        {"SELECT * FROM t JOIN u ON a ", 2, "OperatorCandidates 28-28: " + std::string(kAll10)},
        {"SELECT * FROM t ORDER BY a ", 2, "None"},
    };
    for (const ModeCase& c : cases) {
        auto d = doc(c.statement);
        AnalysisBudget budget;
        EXPECT_EQ(describe(operators::complete_operator(d.refs, d.request(), d.cursor, c.mode, budget)), c.expected)
            << c.statement << " mode " << int(c.mode);
    }
}

TEST(Operators, ChargeOncePerOperatorTried) {
    auto d = doc("SELECT * FROM t WHERE a L");
    AnalysisBudget budget;
    ASSERT_TRUE(operators::complete_operator(d.refs, d.request(), d.cursor, 2, budget).has_value());
    EXPECT_EQ(budget.remaining, AnalysisBudget::kInitial - AnalysisBudget::pass_cost(d.refs.size()));
    budget.remaining = 10;
    EXPECT_EQ(describe(operators::complete_operator(d.refs, d.request(), d.cursor, 2, budget)), "AnalysisLimit");
    EXPECT_EQ(budget.remaining, 10u);
}

TEST(Operators, TextHelpers) {
    EXPECT_TRUE(operators::is_inline_blank(""));
    EXPECT_TRUE(operators::is_inline_blank("\t"));
    EXPECT_TRUE(operators::is_inline_blank("\xC2\xA0\xE3\x80\x80"));  // U+00A0, U+3000
    EXPECT_FALSE(operators::is_inline_blank(" \n"));
    EXPECT_FALSE(operators::is_inline_blank("\r"));
    EXPECT_FALSE(operators::is_inline_blank(" x"));
    EXPECT_EQ(operators::upper_ascii_word("is_no"), "IS_NO");
    EXPECT_EQ(operators::upper_ascii_word(std::string(16, 'a')), std::string(16, 'A'));
    EXPECT_EQ(operators::upper_ascii_word(std::string(17, 'a')), std::nullopt);
    EXPECT_EQ(operators::upper_ascii_word("caf\xC3\xA9"), std::nullopt);
    auto d = doc("SELECT * FROM t WHERE a X");
    auto probe = operators::operator_probe(d.refs, 7, "IS NOT NULL", 8);
    ASSERT_EQ(probe.size(), 10u);
    EXPECT_EQ(probe[7].inserted, "IS");
    EXPECT_EQ(probe[8].inserted, "NOT");
    EXPECT_EQ(probe[9].inserted, "NULL");
}

TEST(CaseExpressions, OfferCaseKeywordsOrAnOperand) {
    const ProvidersCase cases[] = {
        {"SELECT CASE WHEN a = 1 ", "Candidates 23-23: THEN=THEN_"},
        {"SELECT CASE WHEN a = 1 THEN 'x' ", "Candidates 32-32: WHEN=WHEN_, ELSE=ELSE_"},
        {"SELECT CASE WHEN a = 1 TH", "Candidates 23-25: THEN=THEN_"},
        {"SELECT CASE WHEN a = 1 th", "Candidates 23-25: THEN=THEN_"},
        {"SELECT CASE WHEN ", "ConditionOperand"},
        {"SELECT CASE WHEN a = 1 THEN 'x' WHEN ", "ConditionOperand"},
        {"SELECT CASE x WHEN ", "ConditionOperand"},
        {"SELECT CASE WHEN a| = 1 THEN 1 END FROM t", "ConditionOperand"},
        {"SELECT CASE ", "Candidates 12-12: WHEN=WHEN_"},
        {"SELECT a FROM t", "None"},
        {"SELECT END, CASE WHEN ", "None"},
        {"SELECT CASE WHEN a = 1 THEN 'x' END ", "None"},
        {"SELECT CASE WHEN | FROM t", "None"},
        {"SELECT CASE WHEN a = 1 | END FROM t", "Candidates 23-23: THEN=THEN"},
        {"SELECT CASE WHEN a = 1 THEN 'x' | END", "Candidates 32-32: WHEN=WHEN, ELSE=ELSE"},
        {"SELECT CASE WHEN a = 1 THEN 'x' ELSE ", "None"},
        {"SELECT CASE WHEN a = 1 AND b IS NOT NULL ", "Candidates 41-41: THEN=THEN_"},
        {"SELECT CASE WHEN a IN (1, 2) OR b LIKE 'x' THEN f(a, 2) || 'y' ", "Candidates 63-63: WHEN=WHEN_, ELSE=ELSE_"},
        {"SELECT CASE WHEN a = 1 THEN CASE WHEN b = 2 ", "Candidates 44-44: THEN=THEN_"},
        {"SELECT CASE WHEN a = 1 THEN 'x' WH", "Candidates 32-34: WHEN=WHEN_"},
        {"SELECT CASE WHEN a = 1 THEN 'x' W ", "Candidates 32-34: W HEN=WHEN_(WHEN)"},
        {"SELECT CASE WHEN a = 1 THEN 'x' WHEN b = 2 ", "Candidates 43-43: THEN=THEN_"},
        {"SELECT CASE WHEN NOT a = 1 ", "Candidates 27-27: THEN=THEN_"},
        {"SELECT CASE WHEN (a = 1 OR b = 2) ", "Candidates 34-34: THEN=THEN_"},
        {"SELECT CASE WHEN a = ", "None"},
        {"SELECT CASE WHEN a = 'open", "None"},
    };
    for (const ProvidersCase& c : cases) {
        auto d = doc(c.statement);
        AnalysisBudget budget;
        EXPECT_EQ(describe(case_::complete_case(d.refs, d.request(), d.cursor, budget)), c.expected) << c.statement;
    }
}

TEST(CaseExpressions, LimitsOpenCasesAndBudget) {
    std::string open32 = "SELECT";
    for (int i = 0; i < 32; ++i) open32 += " CASE WHEN a = 1 THEN";
    std::string open33 = open32 + " CASE WHEN a = 1 THEN";
    AnalysisBudget budget;
    auto d33 = doc(open33 + " ");
    EXPECT_EQ(describe(case_::complete_case(d33.refs, d33.request(), d33.cursor, budget)), "AnalysisLimit");
    auto d32 = doc(open32 + " ");
    budget = {};
    EXPECT_NE(describe(case_::complete_case(d32.refs, d32.request(), d32.cursor, budget)), "AnalysisLimit");

    // A trial that runs the budget down to zero reports the limit.
    auto d = doc("SELECT CASE WHEN a = 1 ");
    const auto pass = AnalysisBudget::pass_cost(d.refs.size());
    budget.remaining = static_cast<std::uint32_t>(2 * pass + 3);
    EXPECT_EQ(describe(case_::complete_case(d.refs, d.request(), d.cursor, budget)), "AnalysisLimit");
    budget.remaining = static_cast<std::uint32_t>(pass - 1);
    EXPECT_EQ(describe(case_::complete_case(d.refs, d.request(), d.cursor, budget)), "AnalysisLimit");
}

TEST(CaseExpressions, ProbeReplacesTheTypedTokens) {
    auto d = doc("SELECT CASE WHEN a = 1 TH END");
    const case_::CaseSpan span{1, 7, true};
    std::size_t probe_index = 0;
    auto items = case_::build_probe(d.refs, span, 6, 7, "THEN", probe_index);
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(probe_index, 5u);
    EXPECT_EQ(items[5].inserted, "THEN");
    EXPECT_TRUE(items[6].is_token());
}

}  // namespace
}  // namespace devoro::syntax
