// Statement analysis at the cursor: context, prefix, needs, issues.

#include <gtest/gtest.h>

#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "DEVORO/tests/support/case_names.hpp"
#include "analysis_test_util.hpp"

namespace devoro::analysis {
namespace {

using testing::analyze;
using testing::describe;
using testing::Options;

// One row: a statement with '|' at the cursor, the exact line describe() must give for its
// analysis, and the options. Rows that name no options run in mode 2 with S as path and default
// schema.
struct Case {
    const char* sql;
    const char* expected;
    Options options = {};
};

class Analysis : public ::testing::TestWithParam<Case> {};

TEST_P(Analysis, Describes) {
    const auto& c = GetParam();
    EXPECT_EQ(describe(analyze(c.sql, c.options)), c.expected) << c.sql;
}

const Options kTwoSchemas{2, {"A", "B"}};
// The explicit empty list replaces the default path S, while default_schema stays "S". The rows
// using it expect no object need, so the default schema does not stand in for a missing path.
const Options kNoPath{2, {}};
const Options kNoPathSchemas{2, {}, "S", true};
// The values are positional: the last true is system_naming, and allow_slash keeps its default of
// false.
const Options kSystem{2, {"S"}, "S", false, CompletionTrigger::Manual, true};
const Options kSpace{0, {"S"}, "S", false, CompletionTrigger::Space};
const Options kMode1{1};
const Options kMode3{3};

// Pairs of rows fix where support ends. LIB/ is a qualifier under system naming but unsupported
// otherwise. With the Space trigger, three spaces after ABC keep it as the prefix with gap=3,
// while a much longer run or a tab does not. A word after the cursor (FROM | X) is unsupported in
// mode 2, yet AS X after a qualifier is accepted in mode 3. An indented X on the next line still
// belongs to the statement, unlike an INSERT at the left margin. A quoted prefix keeps its case
// (or), a plain one is upper-cased (ORD).
INSTANTIATE_TEST_SUITE_P(
    Tables, Analysis,
    ::testing::Values(Case{"SELECT * FROM |", "Tables needs=O(A,)O(B,) searched=A,B", kTwoSchemas},
                      Case{"SELECT * FROM |", "Tables issues=noDiscoveryScopes;", kNoPath},
                      Case{"SELECT * FROM |", "Tables needs=S() issues=noDiscoveryScopes;", kNoPathSchemas},
                      Case{"SELECT * FROM ord|", "Tables p=ORD needs=O(S,ORD) searched=S"},
                      Case{"SELECT * FROM \"or|", "Tables p=or needs=O(S,or) searched=S quoted"},
                      Case{"SELECT * FROM LIB.|", "Tables needs=O(LIB,) qualified"},
                      Case{"SELECT * FROM SESSION.|", "Tables issues=temporaryScope; qualified"},
                      Case{"SELECT * FROM LIB/|", "Tables needs=O(LIB,) qualified", kSystem},
                      Case{"SELECT * FROM LIB/|", "Unsupported issues=unsupportedScope;"},
                      Case{"SELECT * FROM T, |", "Unsupported issues=unsupportedScope;"},
                      Case{"SELECT * FROM A;SELECT * FROM |", "Tables needs=O(S,) searched=S"},
                      Case{"SELECT * FROM |;SELECT 1", "Tables needs=O(S,) searched=S"},
                      // A statement typed above others before its ";" ends, for completion, at
                      // a line that starts a statement no further right than its own, or at a blank line.
                      Case{"SELECT 1 FROM A;\nSELECT * FROM LIB.|\nSELECT B FROM C;", "Tables needs=O(LIB,) qualified"},
                      Case{"SELECT * FROM LIB.|\n\nWHERE B = 1;", "Tables needs=O(LIB,) qualified"},
                      Case{"  SELECT * FROM LIB.|\n  UPDATE C SET D = 1;", "Tables needs=O(LIB,) qualified"},
                      Case{"SELECT * FROM |\nINSERT INTO C VALUES 1;", "Tables needs=O(S,) searched=S"},
                      Case{"SELECT * FROM |\n  X\nSELECT B FROM C;", "Unsupported issues=unsupportedExpression;"},
                      Case{"SELECT * FROM ABC   |", "Tables p=ABC needs=O(S,ABC) searched=S gap=3", kSpace},
                      Case{"SELECT * FROM ABC                 |", "Unsupported issues=unsupportedScope;", kSpace},
                      Case{"SELECT * FROM ABC\t|", "Unsupported issues=unsupportedScope;", kSpace},
                      Case{"WITH W AS (SELECT 1 X FROM T) SELECT * FROM |", "Tables needs=O(S,) searched=S ctes=W"},
                      Case{"SELECT * FROM T JOIN |", "Tables needs=O(S,) searched=S"},
                      Case{"SELECT * FROM | X", "Unsupported issues=unsupportedExpression;"},
                      Case{"SELECT * FROM LIB.| AS X", "Tables needs=O(LIB,) qualified", kMode3},
                      Case{"SELECT * FROM json_|", "Tables p=JSON_ needs=O(S,JSON_) searched=S kw=JSON_TABLE", kMode3},
                      Case{"SELECT JSON_V| FROM T", "Columns p=JSON_V needs=C(S,T,JSON_V) kw=JSON_VALUE", kMode3},
                      Case{"SELECT * FROM A JOIN |", "Tables needs=O(S,) searched=S kw=LATERAL", kMode3}),
    case_names::SqlCaseName{});

// A qualifier must name a source in scope: q.b resolves with FROM x q but gives unknownQualifier
// with FROM x alone. A derived table answers from its own select list (cols=A,B), so it needs no
// catalog lookup. Inside the IN subquery the need is for U, not the outer T. Two sources are
// unsupported in mode 2, while mode 3 asks for the columns of both and lists them as joins.
// Completion is suppressed inside a string or line comment, but directly after a closed block
// comment the answer is an unsupported scope instead.
INSTANTIATE_TEST_SUITE_P(
    Columns, Analysis,
    ::testing::Values(Case{"SELECT t.| FROM x AS t", "Columns needs=C(S,X,) qualified"},
                      Case{"SELECT z.| FROM x AS t", "Unsupported issues=unknownQualifier;"},
                      Case{"SELECT | FROM x", "Columns needs=C(S,X,)"},
                      Case{"SELECT a| FROM x", "Columns p=A needs=C(S,X,A)"},
                      Case{"SELECT * FROM x WHERE b|", "Columns p=B needs=C(S,X,B)", kMode1},
                      Case{"SELECT * FROM x WHERE q.b| = 1", "Unsupported p=B issues=unknownQualifier;"},
                      Case{"SELECT * FROM x q WHERE q.b| = 1", "Columns p=B needs=C(S,X,B) qualified"},
                      Case{"SELECT q.b| FROM x q", "Columns p=B needs=C(S,X,B) qualified"},
                      Case{"SELECT Q.| FROM (SELECT A, B FROM T) Q", "Columns cols=A,B qualified derived"},
                      Case{"SELECT a / b, | FROM x", "Unsupported issues=unsupportedScope;"},
                      Case{"SELECT | FROM x, y", "Unsupported issues=unsupportedScope;"},
                      Case{"SELECT x| FROM x, y", "Columns p=X needs=C(S,X,)C(S,Y,X) joins=X:S.X;Y:S.Y;", kMode3},
                      Case{"SELECT * FROM T WHERE X IN (SELECT | FROM U)", "Columns needs=C(S,U,)"},
                      Case{"SELECT '|abc' FROM x", "Suppressed"}, Case{"SELECT a FROM x -- note|", "Suppressed"},
                      Case{"SELECT a FROM x /* note */|", "Unsupported issues=unsupportedScope;"},
                      Case{"SELECT 1| FROM x", "Unsupported issues=unsupportedExpression;"},
                      Case{"INSERT INTO T VALUES (|)", "Unsupported issues=unsupportedStatement;"}),
    case_names::SqlCaseName{});

// The mode decides what is offered: WH after FROM T X gives WHERE in mode 1 but is unsupported in
// mode 0, where the prefix is still reported. After AND, NOT is offered next to the columns; after
// AND NOT it is not offered a second time. For operators the expected text holds just their
// number, so a change to the operator list has to keep 12 here or update the row. A select-list
// item that continues after the cursor, as X or AS X, does not stop T. from completing.
INSTANTIATE_TEST_SUITE_P(
    Keywords, Analysis,
    ::testing::Values(Case{"CRE|",
                           "Keywords kw=CREATE TABLE,CREATE VIEW,CREATE INDEX,CREATE PROCEDURE,CREATE FUNCTION,"
                           "CREATE SCHEMA,CREATE OR REPLACE,CREATE OR REPLACE TABLE,CREATE OR REPLACE VIEW,"
                           "CREATE OR REPLACE PROCEDURE,CREATE OR REPLACE FUNCTION",
                           kMode3},
                      Case{"VALUES UP|", "Keywords kw=UPPER", kMode3},
                      Case{"SELECT UP| FROM T", "Columns p=UP needs=C(S,T,UP) kw=UPPER", kMode3},
                      Case{"SELECT * FROM T WHERE A = 1 AND |", "Columns needs=C(S,T,) kw=NOT", kMode3},
                      Case{"SELECT * FROM T WHERE A = 1 AND NOT |", "Columns needs=C(S,T,)", kMode3},
                      Case{"SELECT * FROM T WHERE A |", "Operators ops=12", kMode3},
                      Case{"SELECT T.|\n  X FROM T", "Columns needs=C(S,T,) qualified"},
                      Case{"SELECT T.| AS X FROM T", "Columns needs=C(S,T,) qualified"},
                      Case{"SELECT CASE WHEN | FROM T", "Unsupported issues=unsupportedExpression;"},
                      Case{"SELECT * FROM T X WH|", "Keywords kw=WHERE", kMode1},
                      Case{"SELECT * FROM T X WH|", "Unsupported p=WH issues=unsupportedScope;", Options{0}}),
    case_names::SqlCaseName{});

// With the cursor touching SCHEMA the word may still be being typed, so a space is required,
// whereas nothing is needed after the equals sign. The prefix stops at the cursor even inside a
// name: my|lib gives MY, and the quoted form gives my with its case kept. A second name after the
// first is unsupported, and so is the whole statement in mode 2.
INSTANTIATE_TEST_SUITE_P(SetSchema, Analysis,
                         ::testing::Values(Case{"SET SCHEMA |", "Tables needs=S() schema_names", kMode3},
                                           Case{"SET SCHEMA|", "Unsupported issues=unsupportedExpression;", kMode3},
                                           Case{"SET CURRENT SCHEMA =|", "Tables needs=S() schema_names", kMode3},
                                           Case{"SET SCHEMA my|lib", "Tables p=MY needs=S(MY) schema_names", kMode3},
                                           Case{"SET SCHEMA \"my|lib\"", "Tables p=my needs=S(my) quoted schema_names",
                                                kMode3},
                                           Case{"SET SCHEMA A B|", "Unsupported issues=unsupportedExpression;", kMode3},
                                           Case{"SET SCHEMA |", "Unsupported issues=unsupportedStatement;"}),
                         case_names::SqlCaseName{});

TEST(AnalysisLimits, Statement) {
    std::string body = "SELECT * FROM ";
    // The body has 14 characters, so 65522 spaces bring the statement to exactly 65536 bytes, the
    // longest accepted; one more space gives the error.
    std::string ok = body + std::string(65536 - body.size(), ' ');
    EXPECT_TRUE(analyze(ok + "|", {}));
    EXPECT_EQ(analyze(ok + " |", {}).error(), SqlTextError::StatementLimit);
    // The whole text is longer than 65536 bytes here, but the statement between the semicolons is
    // not, which shows that the limit applies to the statement around the cursor.
    EXPECT_EQ(describe(analyze("SELECT 1;" + std::string(65536, ' ') + "|;", {})),
              "Unsupported issues=unsupportedStatement;");
}

TEST(AnalysisLimits, RequestValidation) {
    auto r = testing::request_for("SELECT |", {});
    EXPECT_TRUE(validate_request(r));
    // Each check spoils one field of a fresh copy of the valid request, so the expected error can
    // come from that field alone.
    auto bad_id = r;
    bad_id.request_id = "";
    EXPECT_EQ(validate_request(bad_id).error(), SqlTextError::InvalidIdentity);
    bad_id.request_id = std::string(257, 'x');
    EXPECT_EQ(validate_request(bad_id).error(), SqlTextError::InvalidIdentity);
    auto bad_path = r;
    bad_path.schema_path = std::vector<std::string>(9, "S");
    EXPECT_EQ(validate_request(bad_path).error(), SqlTextError::InvalidContext);
    // Replaces the nine-entry path, so the line feed in the name is now the only reason for the
    // refusal.
    bad_path.schema_path = {"A\nB"};
    EXPECT_EQ(validate_request(bad_path).error(), SqlTextError::InvalidContext);
    auto big = r;
    big.text = std::string(262145, ' ');
    EXPECT_EQ(validate_request(big).error(), SqlTextError::DocumentLimit);
    auto off = r;
    // The text is the seven characters of "SELECT ", so column 99 lies beyond its only line. This
    // error is expected from the analysis itself, not from validate_request.
    off.cursor = TextPosition{0, 99};
    EXPECT_EQ(analyze_statement(off, 2, nullptr, false).error(), SqlTextError::InvalidPosition);
}

// The limit for a typed name lies between 128 characters, which still become the prefix, and 129,
// which leave no prefix and no need.
TEST(AnalysisLimits, LongTypedName) {
    std::string name(129, 'A');
    EXPECT_EQ(describe(analyze("SELECT * FROM " + name + "|", {})), "Unsupported issues=unsupportedIdentifier;");
    std::string ok(128, 'A');
    EXPECT_EQ(describe(analyze("SELECT * FROM " + ok + "|", {})),
              "Tables p=" + ok + " needs=O(S," + ok + ") searched=S");
}

TEST(AnalysisIdentity, FreshPerAnalysisAndRangesCopied) {
    auto a = analyze("SELECT * FROM ord|", {});
    auto b = analyze("SELECT * FROM ord|", {});
    ASSERT_TRUE(a && b);
    // Equal requests must still get different identities, so results of one analysis can be told
    // from those of another.
    EXPECT_NE(a->identity, b->identity);
    EXPECT_EQ(a->document_id, "doc");
    // "SELECT * FROM " is 14 characters long, so ord covers 14 to 17, with the end exclusive.
    EXPECT_EQ(a->replace_range.start.character, 14u);
    EXPECT_EQ(a->replace_range.end.character, 17u);
}

TEST(AnalysisHelpers, TypedPrefix) {
    struct Case {
        const char* text;
        std::uint64_t cursor;
        const char* expected;  // "!" for an issue
    };
    // The cursor counts bytes from the start of the text. A plain word is cut there and
    // upper-cased: abc at 2 gives AB. In a delimited name a doubled quote becomes one, but a
    // cursor between its two halves (offset 3 of "a""b") is an issue. A missing closing quote does
    // no harm, while a plain word with a non-ASCII letter is an issue.
    const Case cases[] = {{"abc", 2, "AB"},       {"\"a\"\"b\"", 6, "a\"b"}, {"\"ab\"", 3, "ab"},
                          {"\"a\"\"b\"", 3, "!"}, {"caf\xC3\xA9", 5, "!"},   {"\"ab", 3, "ab"}};
    for (const auto& c : cases) {
        auto tokens = tokenizer::tokenize_bounded(c.text).value();
        auto prefix = typed_prefix(tokens[0], c.text, c.cursor);
        EXPECT_EQ(prefix ? *prefix : "!", c.expected) << c.text;
    }
}

TEST(AnalysisHelpers, TokenIndexAndBalances) {
    std::string text = "A ( B ) CASE END";
    auto tokens = tokenizer::tokenize_bounded(text).value();
    // The pointers refer into tokens, which must therefore stay alive and unchanged while refs is
    // used.
    auto refs = tokenizer::significant_tokens(tokens);
    EXPECT_EQ(token_index_at(refs, 0), 0u);
    // Offset 1 is where A ends, and the result is already the parenthesis; offset 3, the space
    // before B, likewise gives the token that follows.
    EXPECT_EQ(token_index_at(refs, 1), 1u);
    EXPECT_EQ(token_index_at(refs, 3), 2u);
    // The first two tokens are A and the opening parenthesis, which leaves one level open.
    EXPECT_EQ(paren_balance(std::span(refs).first(2)), 1);
    EXPECT_EQ(case_end_balance(refs, text), (std::pair<long, long>{0, 0}));
    // Index 6 is one past the last token, so the search covers the whole text, which has no clause
    // keyword.
    EXPECT_FALSE(find_clause_keyword_before(refs, 6, text));
}

}  // namespace
}  // namespace devoro::analysis
