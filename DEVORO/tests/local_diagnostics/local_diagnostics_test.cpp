/*
 * Runs SQL text through the local diagnostics and compares what comes back with expected values.
 * Tables of short statements pass through one parameterized test, which flattens a result into a
 * compact string, so one expectation covers code, place, order and truncation. Separate tests
 * cover size limits, scripts too long for one tokenized range, message texts, and the join keyword
 * step, which is driven directly on a tracker. Many rows expect an empty string: they pin where
 * the checks stay silent.
 */
#include "DEVORO/src/local_diagnostics/local_diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "DEVORO/tests/support/case_names.hpp"
#include "DEVORO/tests/support/sql_scripts.hpp"

namespace devoro::local_diagnostics {
namespace {

// "code@line:start-end" per item, in order; a trailing "+" when truncated.
std::string summary(std::string_view sql) {
    auto result = collect_diagnostics(sql);
    if (!result) return "error " + std::string(to_string(result.error()));
    std::string out;
    for (const auto& d : result->items) {
        if (!out.empty()) out += " ";
        // Dropping six characters turns "DEVORO006" into "006". The end line is not printed, so a
        // range over several lines would look like one that ends on its start line.
        out += std::string(diagnostic_code(d.kind).substr(6)) + "@" + std::to_string(d.range.start.line) + ":" +
               std::to_string(d.range.start.character) + "-" + std::to_string(d.range.end.character);
    }
    if (result->truncated) out += "+";
    return out;
}

struct Case {
    const char* sql;
    const char* expected;
};

class LocalDiagnosticsCases : public ::testing::TestWithParam<Case> {};

TEST_P(LocalDiagnosticsCases, Reports) { EXPECT_EQ(summary(GetParam().sql), GetParam().expected) << GetParam().sql; }

// Code 006 marks the comma and 007 marks FROM: in "SELECT a, FROM t" the comma is at column 8,
// giving 8-9. A WHERE clause or a second table silences 007, and a function call in the list
// silences 006. A comma with no item before it is not reported either.
INSTANTIATE_TEST_SUITE_P(
    SelectList, LocalDiagnosticsCases,
    ::testing::Values(Case{"SELECT a, FROM t", "006@0:8-9"}, Case{"SELECT a, b, FROM t", "006@0:11-12"},
                      Case{"SELECT FROM t", "007@0:7-11"}, Case{"SELECT DISTINCT FROM t;", "007@0:16-20"},
                      Case{"SELECT FROM s.t x", "007@0:7-11"}, Case{"SELECT FROM t WHERE x = 1", ""},
                      Case{"SELECT FROM t, u", ""}, Case{"SELECT a FROM t", ""},
                      Case{"SELECT a, b FROM t; SELECT , FROM u", ""}, Case{"SELECT f(x), FROM t", ""}),
    case_names::SqlCaseName{});

// The mark goes on the token that lacks its operand: WHERE for 008, the comparison for 009, AND or
// OR for 010. In "SELECT a FROM t WHERE b <>" the operator starts at column 24 and is two
// characters long, hence 24-26. GROUP ends an empty WHERE when BY follows it. Shapes such as IS
// NULL, IN, NATURAL JOIN or a literal in the select list expect silence, so widening the accepted
// grammar changes these rows.
INSTANTIATE_TEST_SUITE_P(
    Conditions, LocalDiagnosticsCases,
    ::testing::Values(
        Case{"SELECT a FROM t WHERE", "008@0:16-21"}, Case{"SELECT a FROM t WHERE;", "008@0:16-21"},
        Case{"SELECT a FROM t WHERE GROUP BY a", "008@0:16-21"}, Case{"SELECT a FROM t WHERE GROUP x", ""},
        Case{"SELECT a FROM t WHERE b =", "009@0:24-25"}, Case{"SELECT a FROM t WHERE b <>", "009@0:24-26"},
        Case{"SELECT a FROM t WHERE b <=", "009@0:24-26"}, Case{"SELECT a FROM t WHERE b >=", "009@0:24-26"},
        Case{"SELECT a FROM t WHERE b < >", ""}, Case{"SELECT a FROM t WHERE b = 1 AND", "010@0:28-31"},
        Case{"SELECT a FROM t WHERE t.b = 'x' OR", "010@0:32-34"},
        Case{"SELECT a FROM t1 JOIN t2 ON t1.x = t2.y OR", "010@0:40-42"}, Case{"SELECT a FROM t1 JOIN t2 ON", ""},
        Case{"SELECT a FROM t1 LEFT OUTER JOIN t2 ON t1.x = t2.y WHERE", "008@0:51-56"},
        Case{"SELECT a FROM t1 CROSS JOIN t2 WHERE", "008@0:31-36"}, Case{"SELECT a FROM t WHERE b IS NULL AND", ""},
        Case{"SELECT a FROM t WHERE b IN (1) AND", ""}, Case{"SELECT 1 FROM t WHERE", ""},
        Case{"SELECT f(x) FROM t WHERE", ""}, Case{"SELECT a FROM t1, t2 WHERE", ""},
        Case{"SELECT a AS b FROM t WHERE", "008@0:21-26"}, Case{"SELECT x.a, x.* FROM s.t AS x WHERE", "008@0:30-35"},
        Case{"SELECT a FROM t WHERE b = 1 AND c = 2", ""}, Case{"SELECT a FROM t NATURAL JOIN u WHERE", ""}),
    case_names::SqlCaseName{});

// These rows pin what one statement does to the checks of the next. After VALUES 1 or SET SCHEMA x
// they carry on; after INSERT, SET SCHEMA without a name, or a comment whose first non-blank
// character is #, they stay silent. A semicolon inside parentheses in a SELECT leaves the comma
// check working in the next statement, but an empty WHERE there goes unreported.
INSTANTIATE_TEST_SUITE_P(Tracker, LocalDiagnosticsCases,
                         ::testing::Values(Case{"INSERT INTO t VALUES (1); SELECT a, FROM t", ""},
                                           Case{"VALUES 1; SELECT a, FROM t", "006@0:18-19"},
                                           Case{"VALUES CASE WHEN 1 = 1 THEN 1 END; SELECT a, FROM t", "006@0:43-44"},
                                           Case{"VALUES (1; 2); SELECT a, FROM t", ""},
                                           Case{"SET SCHEMA x; SELECT a, FROM t", "006@0:22-23"},
                                           Case{"SET SCHEMA; SELECT a, FROM t", ""},
                                           Case{"--#SET TERMINATOR @\nSELECT a, FROM t", ""},
                                           Case{"-- #x\nSELECT a, FROM t", ""},
                                           Case{"-- note #x\nSELECT a, FROM t", "006@1:8-9"},
                                           Case{"SELECT (1; SELECT a, FROM t WHERE", "005@0:7-8"},
                                           Case{"SELECT (1; 2) FROM t; SELECT a, FROM t WHERE", "006@0:30-31"},
                                           Case{"SELECT (1; 2) FROM t; SELECT a FROM t WHERE", ""},
                                           Case{"SELECT a FROM t WHERE /* open", "003@0:22-24"}),
                         case_names::SqlCaseName{});

// Unterminated text is marked at its opener, one character for a quote and two for a comment, even
// when it runs over several lines. Parentheses are paired first, so "( ) (" reports just the last
// one.
INSTANTIATE_TEST_SUITE_P(Lexical, LocalDiagnosticsCases,
                         ::testing::Values(Case{")", "004@0:0-1"}, Case{"((", "005@0:0-1 005@0:1-2"},
                                           Case{"( ) (", "005@0:4-5"}, Case{"'abc", "001@0:0-1"},
                                           Case{"SELECT 'a\nb\nc", "001@0:7-8"}, Case{"\"abc", "002@0:0-1"},
                                           Case{"/* x", "003@0:0-2"},
                                           Case{"SELECT a FROM t WHERE b = 'x", "001@0:26-27"}),
                         case_names::SqlCaseName{});

TEST(LocalDiagnostics, TruncatesAfterThirtyTwo) {
    std::string many(33, ')');
    auto result = collect_diagnostics(many);
    ASSERT_TRUE(result);
    // The 33rd finding is dropped and the flag set, but the call still succeeds, unlike the size
    // and nesting limits, which return an error.
    EXPECT_EQ(result->items.size(), 32u);
    EXPECT_TRUE(result->truncated);
    EXPECT_EQ(result->items.front().message, "Unexpected closing parenthesis.");
}

TEST(LocalDiagnostics, DocumentLimit) {
    // 262,144 bytes is 256 KiB, and the limit is inclusive: this text passes and one more space
    // fails.
    std::string ok(262144, ' ');
    EXPECT_TRUE(collect_diagnostics(ok));
    ok.push_back(' ');
    EXPECT_EQ(collect_diagnostics(ok).error(), SqlTextError::DocumentLimit);
    EXPECT_EQ(collect_diagnostics(std::string(33, '(')).error(), SqlTextError::NestingLimit);
}

// A script past one tokenized range is checked statement by statement: an
// error in the middle of 5,000 lines is found on its line, an unclosed
// parenthesis stays in its statement (the errors after it still found), and a
// script of one range gets what collect_diagnostics gives.
TEST(DocumentDiagnostics, EveryStatementOfALongScript) {
    const auto script = devoro::test_support::ordinary_script(5'000);
    const auto with = [&](std::uint32_t line, std::string_view statement) {
        std::string text = script;
        std::size_t at = 0;
        // Each round moves to the start of the next line, so the statement becomes zero-based line
        // `line`. The script must have that many line breaks: past the last one, find returns
        // npos, adding 1 wraps to 0, and the walk restarts at the top.
        for (std::uint32_t l = 0; l < line; ++l) at = text.find('\n', at) + 1;
        text.insert(at, std::string(statement) + "\n");
        return text;
    };
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::pair<LocalDiagnosticKind, std::uint32_t>> expected;  // kind and line
    };
    const std::vector<Case> cases = {
        {"nothing wrong", script, {}},
        {"an unclosed parenthesis in the middle", with(2'504, "select count(* from demolib.orders;"),
         {{LocalDiagnosticKind::UnclosedOpeningParenthesis, 2'504}}},
        {"a trailing comma near the end", with(4'800, "select a, from t;"),
         {{LocalDiagnosticKind::TrailingCommaBeforeFrom, 4'800}}},
    };
    for (const auto& c : cases) {
        // Guards the premise of the test: a script that fitted one tokenized range would not
        // exercise the checking by statement.
        ASSERT_GT(tokenizer::find_statement_boundaries(c.text)->tokens, tokenizer::kMaxTokens);
        const auto found = collect_document_diagnostics(c.text);
        ASSERT_TRUE(found.has_value()) << c.name;
        std::vector<std::pair<LocalDiagnosticKind, std::uint32_t>> got;
        for (const auto& d : found->items) got.emplace_back(d.kind, d.range.start.line);
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // Both errors of one script, the parenthesis not hiding the comma after it.
    const auto both = collect_document_diagnostics(
        with(4'800, "select a, from t;").insert(0, "select count(* from demolib.orders;\n"));
    ASSERT_TRUE(both.has_value());
    ASSERT_EQ(both->items.size(), 2u);
    EXPECT_EQ(both->items[1].range.start.line, 4'801u);

    const std::string small = "select a, from t;\nselect (1 from u;\n";
    EXPECT_EQ(collect_document_diagnostics(small)->items, collect_diagnostics(small)->items);

    std::string long_statement = "select 1";
    // Each round adds two tokens, so this single statement alone exceeds the token limit.
    // Splitting at statement ends cannot help, and the whole document is refused although the
    // script after it is fine.
    for (std::size_t i = 0; i < tokenizer::kMaxTokens; ++i) long_statement += ",1";
    const auto refused = collect_document_diagnostics(long_statement + ";\n" + script);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SqlTextError::TokenLimit);
}

TEST(LocalDiagnostics, MessagesAndCodes) {
    EXPECT_EQ(diagnostic_message(LocalDiagnosticKind::MissingSelectItem), "Missing SELECT-list item before FROM.");
    EXPECT_EQ(diagnostic_code(LocalDiagnosticKind::UnterminatedString), "DEVORO001");
    EXPECT_EQ(diagnostic_code(LocalDiagnosticKind::MissingLogicalOperand), "DEVORO010");
}

// The call answers whether the word belongs to a join and also moves the tracker. LEFT and FULL
// may be followed by OUTER, so they wait for either word, while INNER and CROSS wait for JOIN. A
// refused word, including a quoted "JOIN", must leave the tracker as it was.
TEST(JoinKeyword, MovesTheFromState) {
    struct Case {
        const char* word;
        bool taken;
        FromState state;
        bool needs_on;
    };
    const Case cases[] = {{"join", true, FromState::ExpectTable, true},
                          {"INNER", true, FromState::ExpectJoin, true},
                          {"Cross", true, FromState::ExpectJoin, false},
                          {"LEFT", true, FromState::ExpectOuterOrJoin, true},
                          {"FULL", true, FromState::ExpectOuterOrJoin, true},
                          {"\"JOIN\"", false, FromState::Idle, true},
                          {"OUTER", false, FromState::Idle, true}};
    for (const auto& c : cases) {
        DiagnosticTracker tracker;
        // Starting from true makes the clearing by CROSS visible; the other rows show that the
        // flag is not cleared.
        tracker.join_needs_on = true;
        std::string_view text = c.word;
        SqlToken token{0, text.size(),
                       kind_value(text.front() == '"' ? SqlTokenKind::DelimitedIdentifier : SqlTokenKind::Word)};
        EXPECT_EQ(analysis::is_join_keyword(tracker, text, token), c.taken) << c.word;
        EXPECT_EQ(tracker.from, c.state) << c.word;
        EXPECT_EQ(tracker.join_needs_on, c.needs_on) << c.word;
    }
}

}  // namespace
}  // namespace devoro::local_diagnostics
