// DDL statement heads, built-in and SQL/JSON function names, and the candidate text check.

#include <gtest/gtest.h>

#include <algorithm>

#include "DEVORO/src/syntax/builtins/builtins.hpp"
#include "DEVORO/src/syntax/candidate_text.hpp"
#include "DEVORO/src/syntax/ddl/ddl.hpp"
#include "DEVORO/src/syntax/scalars/scalars.hpp"
#include "support.hpp"

namespace devoro::syntax {
namespace {

using testing::describe;
using testing::describe_items;
using testing::describe_range;
using testing::doc;

struct NamesCase {
    std::string_view statement;  // '|' marks the cursor (else at the end)
    std::string expected;
};

std::string phrases(std::initializer_list<std::string_view> list, std::string_view suffix = "_") {
    std::string out;
    for (std::string_view p : list) {
        if (!out.empty()) out += ", ";
        std::string insert = std::string(p) + std::string(suffix);
        std::replace(insert.begin(), insert.end(), ' ', '_');
        out += std::string(p) + "=" + insert;
    }
    return out;
}

const std::string kCreatePhrases =
    phrases({"CREATE TABLE", "CREATE VIEW", "CREATE INDEX", "CREATE PROCEDURE", "CREATE FUNCTION", "CREATE SCHEMA",
             "CREATE OR REPLACE", "CREATE OR REPLACE TABLE", "CREATE OR REPLACE VIEW", "CREATE OR REPLACE PROCEDURE",
             "CREATE OR REPLACE FUNCTION"});
const std::string kDropPhrases =
    phrases({"DROP TABLE", "DROP VIEW", "DROP INDEX", "DROP PROCEDURE", "DROP FUNCTION", "DROP SCHEMA"});

TEST(DdlHeads, OfferTheNextWordsOfTheHead) {
    const NamesCase cases[] = {
        {"", "Candidates 0-0: " + kCreatePhrases + ", " + kDropPhrases},
        {"cr", "Candidates 0-2: " + kCreatePhrases},
        {"d", "Candidates 0-1: " + kDropPhrases},
        {"CREATE|", "Candidates 0-6: " + kCreatePhrases},
        {"CREATE ",
         "Candidates 7-7: " + phrases({"OR REPLACE", "TABLE", "VIEW", "INDEX", "PROCEDURE", "FUNCTION", "SCHEMA"})},
        {"create or replace ", "Candidates 18-18: " + phrases({"TABLE", "VIEW", "PROCEDURE", "FUNCTION"})},
        {"CREATE OR ", "Candidates 10-10: " + phrases({"REPLACE"})},
        {"DROP ", "Candidates 5-5: " + phrases({"TABLE", "VIEW", "INDEX", "PROCEDURE", "FUNCTION", "SCHEMA"})},
        {"CREATE TABLE ", "None"},
        {"CREATE TRIGGER ", "None"},
        {"CREATE | VIEW x", "None"},
        {"CREATE t|ABLE", "Candidates 7-12: " + phrases({"TABLE"})},
        {"CR|EATE TABLE x", "Candidates 0-6: " + phrases({"CREATE"}, "")},
        {"DR|OP TABLE x", "Candidates 0-4: " + phrases({"DROP"}, "")},
        {"d| OR x", "None"},  // DROP OR is no head
        {"CREATE O|R REPLACE VIEW", "Candidates 7-9: " + phrases({"OR"}, "")},
        {"CREATE /* note */ ", "None"},
        {"CREATE OR REPLACE INDEX|", "None"},
        {"CREATE OR REPLACE I", "None"},
        {"CREATE V", "Candidates 7-8: " + phrases({"VIEW"})},
        {"CREATE |VIEW", "Candidates 7-11: " + phrases({"VIEW"})},
        {"CREATE |X", "None"},
        {"CREATE x.|", "None"},
        {"CREATE S|.T", "None"},
        {"SELECT ", "None"},
        {"creat|e", "Candidates 0-6: " + kCreatePhrases},
        {"dropx|", "None"},
        {"CREATE OR REPLACE VIEW V|", "None"},
        {"CREATE OR REPLACE ABCDEFGHIJ", "None"},
        {"CREATE\n",
         "Candidates 1:0-1:0: " + phrases({"OR REPLACE", "TABLE", "VIEW", "INDEX", "PROCEDURE", "FUNCTION", "SCHEMA"})},
        {"'x' ", "None"},
    };
    for (const NamesCase& c : cases) {
        auto d = doc(c.statement);
        EXPECT_EQ(describe(ddl::parse_ddl(d.refs, d.request(), d.cursor)), c.expected) << c.statement;
    }
}

TEST(DdlHeads, TriggerAndTokenLimit) {
    auto empty = doc("");
    EXPECT_EQ(describe(ddl::parse_ddl(empty.refs, empty.request(CompletionTrigger::Space), empty.cursor)), "None");
    auto create = doc("CREATE ");
    EXPECT_EQ(describe(ddl::parse_ddl(create.refs, create.request(CompletionTrigger::Dot), create.cursor)), "None");

    std::string text = "CREATE";
    for (int i = 1; i < 8182; ++i) text += " x";
    auto limit = doc(text + "|");
    ASSERT_EQ(limit.refs.size(), 8182u);
    limit.cursor = 3;  // inside CREATE
    EXPECT_EQ(describe(ddl::parse_ddl(limit.refs, limit.request(), limit.cursor)), "AnalysisLimit");
    std::vector<const SqlToken*> fewer(limit.refs.begin(), limit.refs.end() - 1);
    EXPECT_EQ(ddl::parse_ddl(fewer, limit.request(), limit.cursor)->kind(), KeywordCompletion::Kind::Candidates);
}

TEST(DdlHeads, HeadStates) {
    using ddl::DdlHeadState;
    EXPECT_EQ(ddl::next_head_state(DdlHeadState::AfterCreateOrReplace, "INDEX"), std::nullopt);
    EXPECT_EQ(ddl::next_head_state(DdlHeadState::AfterCreateOrReplace, "SCHEMA"), std::nullopt);
    EXPECT_EQ(ddl::next_head_state(DdlHeadState::AfterCreate, "SCHEMA"), DdlHeadState::Complete);
    EXPECT_EQ(ddl::next_head_state(DdlHeadState::Start, "TRIGGER"), std::nullopt);
    EXPECT_EQ(ddl::next_head_state(DdlHeadState::Complete, "TABLE"), std::nullopt);
    EXPECT_EQ(ddl::head_phrases(DdlHeadState::Start).size(), 17u);
    EXPECT_TRUE(ddl::head_phrases(DdlHeadState::Complete).empty());
    EXPECT_TRUE(ddl::is_head_prefix("DRO"));
    EXPECT_TRUE(ddl::is_head_prefix(""));
    EXPECT_FALSE(ddl::is_head_prefix("DX"));
}

TEST(ScalarFunctions, OfferNamesAtTheStartOfASelectItem) {
    const std::string all = describe_items(scalars::collect_prefixed_functions(""));
    const NamesCase cases[] = {
        {"SELECT LO", "7-9: LOG=LOG, LOG10=LOG10, LOWER=LOWER"},
        {"SELECT lo", "7-9: LOG=LOG, LOG10=LOG10, LOWER=LOWER"},
        {"SELECT A, ", "10-10: " + all},
        {"SELECT A,", "none"},
        {"SELECT DISTINCT CO", "16-18: COALESCE=COALESCE, COS=COS, COSH=COSH"},
        {"SELECT A CO", "none"},
        {"SELECT A FROM T WHERE B = CO", "none"},
        {"SELECT (A, CO", "none"},
        {"SELECT T.LO", "none"},
        {"SELECT LO|.X", "none"},
        {"VALUES LN", "7-9: LN=LN"},
        {"VALUES DISTINCT LN", "none"},
        {"SELECT ABCDEFGHIJKLMNOPQ", "none"},
        {"SELECT caf\xC3\xA9", "none"},
        {"SELECT CASE WHEN A THEN 1 END, UP", "31-33: UPPER=UPPER"},
        {"SELECT CASE WHEN A THEN LO", "none"},
        {"SELECT X", "none"},
        {"SELECT |A", "none"},
        {"UPDATE T SET A = LO", "none"},
        {"SELECT 'ab|c'", "none"},
        {"", "none"},
    };
    for (const NamesCase& c : cases) {
        auto d = doc(c.statement);
        AnalysisBudget budget;
        auto r = scalars::complete_function_names(d.refs, d.request(), d.cursor, budget);
        ASSERT_TRUE(r.has_value()) << c.statement;
        const std::string got = *r ? describe_range((*r)->range) + ": " + describe_items((*r)->candidates) : "none";
        EXPECT_EQ(got, c.expected) << c.statement;
        if (*r) {
            EXPECT_FALSE((*r)->table_function);
        }
    }
}

TEST(ScalarFunctions, ShortBudgetIsSetToZero) {
    auto d = doc("SELECT LO");
    AnalysisBudget budget;
    budget.remaining = static_cast<std::uint32_t>(8 * d.refs.size() + 2063);
    auto r = scalars::complete_function_names(d.refs, d.request(), d.cursor, budget);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(budget.remaining, 0u);
    budget.remaining = static_cast<std::uint32_t>(8 * d.refs.size() + 2064);
    r = scalars::complete_function_names(d.refs, d.request(), d.cursor, budget);
    EXPECT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(budget.remaining, 0u);
    auto dot = doc("SELECT LO");
    budget = {};
    EXPECT_FALSE(scalars::complete_function_names(dot.refs, dot.request(CompletionTrigger::Dot), dot.cursor, budget)
                     ->has_value());
    EXPECT_EQ(budget.remaining, AnalysisBudget::kInitial);
}

TEST(BuiltinNames, Lookups) {
    EXPECT_TRUE(std::is_sorted(builtins::BUILTIN_SCALAR_FUNCTIONS.begin(), builtins::BUILTIN_SCALAR_FUNCTIONS.end()));
    for (std::string_view name : builtins::BUILTIN_SCALAR_FUNCTIONS)
        EXPECT_TRUE(builtins::find_builtin_function(name)) << name;
    EXPECT_TRUE(builtins::find_builtin_function("CHAR_LENGTH"));
    EXPECT_TRUE(builtins::find_builtin_function("CHARACTER_LENGTH"));
    EXPECT_FALSE(builtins::find_builtin_function("char_length"));
    EXPECT_FALSE(builtins::find_builtin_function("JSON_VALUE"));
    EXPECT_FALSE(builtins::find_builtin_function("A"));
    EXPECT_FALSE(builtins::find_builtin_function("ZZZ"));
    EXPECT_FALSE(builtins::find_builtin_function(""));
    EXPECT_FALSE(builtins::find_builtin_function("LOG1"));

    const std::string_view json[] = {"JSON_ARRAY",  "JSON_OBJECT",   "JSON_QUERY",    "JSON_VALUE",
                                     "JSON_UPDATE", "JSON_TO_BSON",  "BSON_TO_JSON",  "JSON_TABLE",
                                     "JSON_EXISTS", "JSON_ARRAYAGG", "JSON_OBJECTAGG"};
    for (std::string_view name : json) EXPECT_TRUE(builtins::is_json_function(name)) << name;
    EXPECT_FALSE(builtins::is_json_function("json_value"));
    EXPECT_FALSE(builtins::is_json_function("JSON_VALUES"));
    EXPECT_FALSE(builtins::is_json_function("JSON"));

    EXPECT_EQ(builtins::function_kind_label("JSON_TABLE"), "SQL table function");
    EXPECT_EQ(builtins::function_kind_label("JSON_EXISTS"), "SQL predicate");
    EXPECT_EQ(builtins::function_kind_label("JSON_ARRAYAGG"), "SQL aggregate function");
    EXPECT_EQ(builtins::function_kind_label("JSON_OBJECTAGG"), "SQL aggregate function");
    EXPECT_EQ(builtins::function_kind_label("JSON_VALUE"), "SQL scalar function");
    EXPECT_EQ(builtins::function_kind_label("LOWER"), "SQL scalar function");
}

TEST(BuiltinNames, OfferSqlJsonFunctionsByClause) {
    const std::string scalars7 =
        "JSON_ARRAY=JSON_ARRAY, JSON_OBJECT=JSON_OBJECT, JSON_QUERY=JSON_QUERY, "
        "JSON_VALUE=JSON_VALUE, JSON_TO_BSON=JSON_TO_BSON, JSON_UPDATE=JSON_UPDATE";
    const NamesCase cases[] = {
        {"SELECT json_v", "7-13: JSON_VALUE=JSON_VALUE"},
        {"SELECT json_v|alue", "7-17: JSON_VALUE=JSON_VALUE"},
        {"SELECT * FROM JSON_", "14-19: JSON_TABLE=JSON_TABLE table"},
        {"SELECT * FROM t JOIN JSON_T", "21-27: JSON_TABLE=JSON_TABLE table"},
        {"SELECT * FROM t WHERE JSON_", "22-27: " + scalars7 + ", JSON_EXISTS=JSON_EXISTS"},
        {"SELECT * FROM t WHERE a = JSON_", "26-31: " + scalars7},
        {"SELECT * FROM t WHERE a = 1 AND JSON_E", "32-38: JSON_EXISTS=JSON_EXISTS"},
        {"SELECT * FROM t WHERE a = AND JSON_E", "none"},
        {"SELECT * FROM t WHERE (JSON_E", "23-29: JSON_EXISTS=JSON_EXISTS"},
        {"SELECT * FROM t WHERE NOT JSON_E", "26-32: JSON_EXISTS=JSON_EXISTS"},
        {"SELECT * FROM t WHERE a NOT JSON_E", "none"},
        {"SELECT * FROM t WHERE a <= JSON_V", "27-33: JSON_VALUE=JSON_VALUE"},
        {"SELECT * FROM t WHERE a < = JSON_V", "none"},
        {"SELECT * FROM t WHERE = JSON_V", "none"},
        {"SELECT JSON_A", "7-13: JSON_ARRAY=JSON_ARRAY, JSON_ARRAYAGG=JSON_ARRAYAGG"},
        {"VALUES JSON_A", "7-13: JSON_ARRAY=JSON_ARRAY"},
        {"SELECT DISTINCT BSON_", "16-21: BSON_TO_JSON=BSON_TO_JSON"},
        {"SELECT a CONCAT JSON_V", "16-22: JSON_VALUE=JSON_VALUE"},
        {"SELECT a JSON_V", "none"},
        {"SELECT a, JSON_V", "10-16: JSON_VALUE=JSON_VALUE"},
        {"SELECT a FROM t GROUP BY a HAVING JSON_OBJECTA", "34-46: JSON_OBJECTAGG=JSON_OBJECTAGG"},
        {"SELECT * FROM a JOIN b ON JSON_E", "26-32: JSON_EXISTS=JSON_EXISTS"},
        {"SELECT JSON", "none"},
        {"SELECT x.JSON_V", "none"},
        {"SELECT JSON_V|.x", "none"},
        {"UPDATE t SET c = JSON_V", "none"},
        {"SELECT a FROM t ORDER BY JSON_V", "none"},
        {"SELECT CASE WHEN JSON_", "none"},
        {"SELECT * FROM t WHERE a BETWEEN JSON_V", "none"},
        {"SELECT JSON_ABCDEFGHIJKL", "none"},
        {"SELECT JSON_ABCDEFGHIJK", "none"},
        {"SELECT * FROM (JSON_", "none"},
        {"SELECT * FROM t x JSON_", "none"},
        {"SELECT * FROM t WHERE a = 1 JSON_", "none"},
        {"JSON_V", "none"},
        {"SELECT f(JSON_V", "9-15: JSON_VALUE=JSON_VALUE"},
    };
    for (const NamesCase& c : cases) {
        auto d = doc(c.statement);
        AnalysisBudget budget;
        auto r = builtins::parse_builtin_call(d.refs, d.request(), d.cursor, budget);
        ASSERT_TRUE(r.has_value()) << c.statement;
        std::string got = "none";
        if (*r) {
            got = describe_range((*r)->range) + ": " + describe_items((*r)->candidates);
            if ((*r)->table_function) got += " table";
        }
        EXPECT_EQ(got, c.expected) << c.statement;
    }
}

TEST(BuiltinNames, OnlyManualTriggerAndBudget) {
    auto d = doc("SELECT * FROM t WHERE JSON_");
    AnalysisBudget budget;
    EXPECT_FALSE(
        builtins::parse_builtin_call(d.refs, d.request(CompletionTrigger::Space), d.cursor, budget)->has_value());
    EXPECT_EQ(budget.remaining, AnalysisBudget::kInitial);
    // The first walk is paid, the shape check is not: the budget becomes 0.
    budget.remaining = static_cast<std::uint32_t>(AnalysisBudget::pass_cost(d.refs.size()) + 5);
    EXPECT_FALSE(builtins::parse_builtin_call(d.refs, d.request(), d.cursor, budget)->has_value());
    EXPECT_EQ(budget.remaining, 0u);
}

struct TextCase {
    std::string_view label;
    std::string_view text;
    std::uint8_t context;
    bool accepted;
};

TEST(CandidateText, AcceptsTheProvidersSpellings) {
    const TextCase cases[] = {
        {"CREATE TABLE", "CREATE TABLE", 3, true},
        {"CREATE TABLE", "CREATE TABLE ", 3, true},
        {"CREATE TABLE", "CREATE TABLE  ", 3, false},
        {"WHERE", "WHERE\t", 3, true},
        {"WHERE", "WHERE\n", 3, false},
        {"WHERE", "WHERE                 ", 3, false},
        {"WHERE", "WHERE                ", 3, true},
        {"WHERE", "WHERE\xC2\xA0", 3, true},
        {"WHERE", "WHERE x", 3, false},
        {"JSON_VALUE", "JSON_VALUE", 3, true},
        {"JSON_VALUE", "JSON_VALUE ", 3, false},
        {"LOWER", "LOWER", 3, true},
        {"LOWER", "LOWER ", 3, false},
        {"ANY", "ANY", 3, true},
        {"ANY", "ANY ", 3, true},
        {"ANY", "ANY  ", 3, false},
        {"CREATE TABLE", "CREATE TABLE", 2, false},
        {"AS", "AS ", 2, false},
        {"AS", "AS   ", 3, true},
        {"AND", "AND", 0, true},
        {"ON", "ON", 0, false},
        {"ON", "ON ", 2, true},
        {"GROUP BY", "GROUP   BY", 2, false},
        {"THEN", "THEN ", 7, false},
        {"ORDER BY", "ORDER BY ", 255, true},
        {"NOT", "NOT ", 3, false},
        {"LATERAL", "LATERAL ", 3, false},
        {"IS NULL", "IS NULL ", 3, false},
        {"WHERE", "WHER", 3, false},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(is_keyword_candidate_text(c.label, c.text, c.context), c.accepted)
            << c.label << " / '" << c.text << "' / " << int(c.context);
    struct PhraseCase {
        std::string_view word;
        std::string_view text;
        bool matches;
    };
    constexpr PhraseCase phrases[] = {
        {"SOME", "SOME ", true}, {"ANY", "ANY", true},   {"ANY", "ANY ", true},   {"ALL", "ALL ", true},
        {"ANY", "ANY  ", false}, {"ANY", "ANY\t", false}, {"any", "any", false},   {"ANY", "any", false},
        {"NONE", "NONE", false}, {"SOME", "SOM", false}, {"ALL", " ALL", false}, {"ANY ", "ANY ", false},
    };
    for (const PhraseCase& c : phrases)
        EXPECT_EQ(quantifiers::is_quantifier_phrase(c.word, c.text), c.matches) << c.word << " / '" << c.text << "'";
}

}  // namespace
}  // namespace devoro::syntax
