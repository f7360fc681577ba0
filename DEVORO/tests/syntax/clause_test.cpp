// The keyword prefix, the clause-keyword provider and the pass that chains the providers.

#include <gtest/gtest.h>

#include "DEVORO/src/syntax/keyword_prefix.hpp"
#include "support.hpp"

namespace devoro::syntax {
namespace {

using testing::describe;
using testing::doc;

struct PassCase {
    std::string_view statement;  // '|' marks the cursor (else at the end)
    // Selects which providers may answer; the tables below show higher modes adding kinds of
    // answers.
    std::uint8_t mode;
    // Text form of the answer: kind, replaced columns, then label=inserted text with blanks shown
    // as '_'. "WHERE=WHERE_" inserts the word and one blank.
    std::string_view expected;
};

// Parses the marked statement, runs one pass and compares its text form. Callers that leave the
// trigger out get a manual request.
void run(const PassCase& c, CompletionTrigger trigger = CompletionTrigger::Manual) {
    auto d = doc(c.statement);
    // The mode is cast in the message because a uint8_t would be streamed as a character.
    EXPECT_EQ(describe(parse_statement(d.refs, d.request(trigger), d.cursor, c.mode)), c.expected)
        << c.statement << " mode " << int(c.mode);
}

TEST(ClauseKeywords, OffersKeywordsThatKeepTheStatementValid) {
    // A word that could still be a table alias gets no keywords: after "FROM T", WH gives None,
    // but after the alias X it gives WHERE. Text behind the cursor counts too. In "GRO| BY A" the
    // replaced columns 28-34 take in the typed BY, and no blank is added since one follows. Before
    // an existing ORDER BY, that keyword is left out of the list. Off the first line, positions
    // are written as line:column, as in 1:2.
    const PassCase cases[] = {
        {"SELECT * FROM T X WH", 0, "Candidates 18-20: WHERE=WHERE_"},
        {"SELECT * FROM T WH", 0, "None"},
        {"SELECT * FROM T WHERE A = 1 ", 0,
         "Candidates 28-28: AND=AND_, OR=OR_, GROUP BY=GROUP_BY_, ORDER BY=ORDER_BY_"},
        {"SELECT * FROM T WHERE A = 1 GRO", 0, "Candidates 28-31: GROUP BY=GROUP_BY_"},
        {"SELECT * FROM T G", 0, "None"},
        {"SELECT * FROM T G ", 0, "Candidates 18-18: WHERE=WHERE_, GROUP BY=GROUP_BY_, ORDER BY=ORDER_BY_"},
        {"SELECT * FROM T WHERE A = 1 GROUP ", 0, "Candidates 28-34: GROUP BY=GROUP_BY_"},
        {"SELECT * FROM T WHERE A = 1 GROUP   ", 0, "Candidates 28-36: GROUP   BY=GROUP___BY___(GROUP BY)"},
        {"SELECT * FROM T WHERE A = 1 GROUP B", 0, "Candidates 28-35: GROUP BY=GROUP_BY_"},
        {"SELECT * FROM T WHERE A = 1 GRO| BY A", 0, "Candidates 28-34: GROUP BY=GROUP_BY"},
        {"SELECT * FROM T WHERE A = 1 GRO|", 1, "Candidates 28-31: GROUP BY=GROUP_BY_"},
        {"SELECT * FROM A LEFT ", 2, "Candidates 16-21: LEFT JOIN=LEFT_JOIN_"},
        {"SELECT * FROM T ORDER BY A ", 2, "Candidates 27-27: ASC=ASC_, DESC=DESC_"},
        {"SELECT * FROM T ORDER BY 1 ", 2, "None"},
        {"SELECT * FROM T WHERE A = 1 ", 2,
         "Candidates 28-28: AND=AND_, OR=OR_, GROUP BY=GROUP_BY_, ORDER BY=ORDER_BY_"},
        {"SELECT * FROM T ", 2,
         "Candidates 16-16: WHERE=WHERE_, GROUP BY=GROUP_BY_, ORDER BY=ORDER_BY_, JOIN=JOIN_, LEFT JOIN=LEFT_JOIN_, "
         "RIGHT JOIN=RIGHT_JOIN_"},
        {"SELECT * FROM T ", 3,
         "Candidates 16-16: WHERE=WHERE_, GROUP BY=GROUP_BY_, ORDER BY=ORDER_BY_, JOIN=JOIN_, LEFT JOIN=LEFT_JOIN_, "
         "RIGHT JOIN=RIGHT_JOIN_, AS=AS_"},
        {"SELECT * FROM T A|", 3, "None"},
        {"SELECT * FROM T AS|", 3, "Candidates 16-18: AS=AS_"},
        {"SELECT * FROM T | WHERE A = 1", 0, "None"},
        {"SELECT * FROM T X | WHERE A = 1", 0, "None"},
        {"SELECT * FROM T WHERE A = 1 | ORDER BY A", 0, "Candidates 28-28: AND=AND, OR=OR, GROUP BY=GROUP_BY"},
        {"SELECT * FROM T JOIN U ", 2, "Candidates 23-23: ON=ON_"},
        {"SELECT * FROM T WHERE A = 1 W", 0, "None"},
        {"SELECT * FROM T,|", 0, "None"},
        {"SELECT * FROM T WHERE A = 1\n  ", 0,
         "Candidates 1:2-1:2: AND=AND_, OR=OR_, GROUP BY=GROUP_BY_, ORDER BY=ORDER_BY_"},
        {"SELECT * FROM T WHERE A = 1 GROUP\n", 0, "None"},
        {"SELECT * FROM T WHERE A = 1 gro", 0, "Candidates 28-31: GROUP BY=GROUP_BY_"},
        {"SELECT * FROM T WHERE A = 'x|'", 0, "None"},
        {"", 0, "None"},
    };
    for (const PassCase& c : cases) run(c);
}

TEST(KeywordPass, ChainsProvidersByMode) {
    // Pairs of equal statements with different modes show where a provider joins in: after JOIN,
    // LATERAL needs mode 3, and after "WHERE A " the operators need mode 2. In the operator list
    // "===_" reads as label "=", separator "=", inserted "= ". The JSON names replace only the
    // typed word, so JSON_V behind 22 characters gives 22-28.
    const PassCase cases[] = {
        {"SELECT * FROM A JOIN ", 3, "ExtraCandidates 21-21: LATERAL=LATERAL_"},
        {"SELECT * FROM A JOIN ", 2, "None"},
        {"SELECT * FROM T WHERE ", 3, "Connective NOT"},
        {"SELECT * FROM T WHERE ", 2, "None"},
        {"SELECT * FROM T WHERE A ", 1, "None"},
        {"SELECT * FROM T WHERE A ", 2,
         "OperatorCandidates 24-24: ===_, <>=<>_, <=<_, <==<=_, >=>_, >==>=_, LIKE=LIKE_, IN=IN_, IS NULL=IS_NULL_, "
         "IS NOT NULL=IS_NOT_NULL_"},
        {"SELECT CASE WHEN A = 1 ", 2, "Candidates 23-23: THEN=THEN_"},
        {"SELECT CASE WHEN A = 1 ", 0, "None"},
        {"SELECT CASE WHEN ", 3, "ConditionOperand"},
        {"SELECT * FROM T WHERE A = ", 3, "Candidates 26-26: ANY=ANY_, ALL=ALL_, SOME=SOME_"},
        {"SELECT * FROM T WHERE JSON_V", 3, "BuiltinCandidates 22-28: JSON_VALUE=JSON_VALUE connective"},
        {"SELECT * FROM T WHERE A = 1 AND JSON_E", 3, "BuiltinCandidates 32-38: JSON_EXISTS=JSON_EXISTS connective"},
        {"SELECT * FROM T WHERE NOT JSON_E", 3,
         "BuiltinCandidates 26-32: JSON_EXISTS=JSON_EXISTS connective after_not"},
        {"SELECT JSON_A", 3, "BuiltinCandidates 7-13: JSON_ARRAY=JSON_ARRAY, JSON_ARRAYAGG=JSON_ARRAYAGG"},
        {"SELECT * FROM T WHERE NOT ", 3, "Connective - after_not"},
    };
    for (const PassCase& c : cases) run(c);
}

TEST(ClauseKeywords, SystemNamingAndUnicodeWhiteSpace) {
    auto d = doc("SELECT * FROM LIB/T ");
    // Built by hand to set the middle flag, which lets LIB/T be read as a table name.
    const SyntaxRequest sys{d.text, true, CompletionTrigger::Manual};
    EXPECT_EQ(describe(parse_statement(d.refs, sys, d.cursor, 0)),
              "Candidates 20-20: WHERE=WHERE_, GROUP BY=GROUP_BY_, ORDER BY=ORDER_BY_");
    // Same tokens and cursor, but an ordinary request: the slash no longer fits a table name, so
    // nothing is offered.
    EXPECT_EQ(describe(parse_statement(d.refs, d.request(), d.cursor, 0)), "None");

    // A no-break space after the replaced word is white space: no blank is added.
    auto nbsp = doc("SELECT * FROM T X WH|\xC2\xA0");
    EXPECT_EQ(describe(parse_statement(nbsp.refs, nbsp.request(), nbsp.cursor, 0)), "Candidates 18-20: WHERE=WHERE");
}

TEST(KeywordPass, AnswerOrdinalsAreFixed) {
    using K = KeywordCompletion;
    EXPECT_EQ(K{K::None{}}.kind(), K::Kind::None);
    // The numbers are written out so that inserting or reordering a kind fails here, even when all
    // code using the names still compiles.
    EXPECT_EQ(static_cast<int>(K{K::ConditionOperand{}}.kind()), 1);
    EXPECT_EQ(static_cast<int>(K{K::Connective{}}.kind()), 2);
    EXPECT_EQ(static_cast<int>(K{K::Candidates{}}.kind()), 3);
    EXPECT_EQ(static_cast<int>(K{K::ExtraCandidates{}}.kind()), 4);
    EXPECT_EQ(static_cast<int>(K{K::OperatorCandidates{}}.kind()), 5);
    EXPECT_EQ(static_cast<int>(K{K::BuiltinCandidates{}}.kind()), 6);
    EXPECT_EQ(static_cast<int>(K{K::AnalysisLimit{}}.kind()), 7);
    // A default-constructed answer has to mean "nothing to offer".
    EXPECT_EQ(K{}.kind(), K::Kind::None);
}

TEST(KeywordPass, UnknownModesActLikeModeZero) {
    // The braces give both elements the type uint8_t, which the list needs for its deduced type;
    // 255 is the largest mode that can be passed.
    for (std::uint8_t mode : {std::uint8_t{4}, std::uint8_t{255}}) {
        run({"SELECT * FROM T WHERE A = 1 ", mode,
             "Candidates 28-28: AND=AND_, OR=OR_, GROUP BY=GROUP_BY_, ORDER BY=ORDER_BY_"});
        // Tells falling back to mode 0 from clamping to the highest mode, as mode 3 would answer
        // LATERAL here.
        run({"SELECT * FROM A JOIN ", mode, "None"});
    }
}

TEST(KeywordPass, DotTriggerAnswersNothing) {
    for (std::uint8_t mode = 0; mode < 4; ++mode) {
        // With a manual trigger this statement offers WHERE in mode 0 and the next one LATERAL in
        // mode 3, so None comes from the trigger alone.
        run({"SELECT * FROM T X WH", mode, "None"}, CompletionTrigger::Dot);
        run({"SELECT * FROM A JOIN ", mode, "None"}, CompletionTrigger::Dot);
    }
}

TEST(KeywordPass, LowModesNeverAnswerMode3Kinds) {
    const std::string_view statements[] = {
        "SELECT * FROM A JOIN ", "SELECT * FROM T WHERE ",   "SELECT * FROM T WHERE JSON_V",
        "SELECT CASE WHEN ",     "SELECT * FROM T WHERE A ", "SELECT * FROM T WHERE A = 1 AND N",
    };
    for (std::string_view s : statements) {
        auto d = doc(s);
        for (std::uint8_t mode = 0; mode < 3; ++mode) {
            auto r = parse_statement(d.refs, d.request(), d.cursor, mode);
            // Guards the r-> calls below; on failure it leaves the whole test, not just this
            // statement.
            ASSERT_TRUE(r.has_value()) << s;
            EXPECT_FALSE(r->is<KeywordCompletion::Connective>() || r->is<KeywordCompletion::ExtraCandidates>() ||
                         r->is<KeywordCompletion::BuiltinCandidates>())
                << s << " mode " << int(mode);
            // Mode 2 is left out because it does answer with operators, for example after "WHERE A
            // ".
            if (mode < 2) {
                EXPECT_FALSE(r->is<KeywordCompletion::ConditionOperand>() ||
                             r->is<KeywordCompletion::OperatorCandidates>())
                    << s << " mode " << int(mode);
            }
        }
    }
}

// "SELECT * FROM T WHERE A = 1 AND A = 1 ... " of 8 + 4 k tokens, cursor at the end.
std::string statement_of(std::size_t tokens) {
    // Eight tokens: SELECT, *, FROM, T, WHERE, A, =, 1. This is also the least that comes back,
    // however small the argument.
    std::string s = "SELECT * FROM T WHERE A = 1";
    // Adds four tokens at a time and never goes over the wanted count: 1000 is met exactly with
    // 248 rounds, while 1002 would also give 1000.
    for (std::size_t n = 8; n + 4 <= tokens; n += 4) s += " AND A = 1";
    // The closing blank moves the cursor off the last token, so the pass looks for a new keyword
    // instead of completing the "1".
    return s + " ";
}

TEST(KeywordPass, LongStatementsReachTheAnalysisLimit) {
    // 8,191 tokens: no provider pass can be paid.
    std::string text = "SELECT * FROM T WHERE A = 1";
    std::size_t n = 8;
    // Stops at 8 + 4 * 2045 = 8188 tokens, since another round would make 8192.
    while (n + 4 <= 8191) {
        text += " AND A = 1";
        n += 4;
    }
    // Fills the gap of three with single-token words. The tail is not valid SQL, yet the wanted
    // answer is the limit and not None.
    while (n < 8191) {
        text += " X";
        ++n;
    }
    text += " ";
    auto d = doc(text);
    // The case depends on the exact token count, so the tokenizer's result is checked before any
    // mode is tried.
    ASSERT_EQ(d.refs.size(), 8191u);
    for (std::uint8_t mode = 0; mode < 4; ++mode)
        EXPECT_EQ(describe(parse_statement(d.refs, d.request(), d.cursor, mode)), "AnalysisLimit") << int(mode);

    // 4,000 tokens: two keyword trials of 32,016 units fit, the third does not.
    std::string long_where = statement_of(4000);
    auto big = doc(long_where);
    // Running out partway gives up the whole answer; keywords already tried are not returned as a
    // shorter list.
    EXPECT_EQ(describe(parse_statement(big.refs, big.request(), big.cursor, 0)), "AnalysisLimit");
    std::string medium = statement_of(1000);
    auto ok = doc(medium);
    // The same shape at a quarter of the length gets its keywords, so the limit above comes from
    // size and not from the many ANDs.
    EXPECT_EQ(parse_statement(ok.refs, ok.request(), ok.cursor, 0)->kind(), KeywordCompletion::Kind::Candidates);
}

struct PrefixCase {
    std::string_view statement;
    std::string_view expected;  // prefix/tail first-end start-end, or "none"
};

// Puts prefix and tail on either side of a slash, then the token range, then the column range. A
// tail of one blank leaves two blanks in a row: "GROUP " typed at column 28 reads "GROUP/  8-9
// 28-34".
std::string describe_prefix(const std::optional<KeywordPrefix>& p) {
    if (!p) return "none";
    return p->prefix + "/" + p->tail + " " + std::to_string(p->first_token) + "-" + std::to_string(p->end_token) + " " +
           std::to_string(p->start) + "-" + std::to_string(p->end);
}

TEST(KeywordPrefixAt, FindsTheTypedKeyword) {
    // Token ranges are half-open, so 8-8 means no typed word after eight tokens. The prefix stops
    // at the cursor while the ranges may go on: "GRO| BY" keeps only GRO but covers tokens 8-10
    // and columns 28-34. A line break between two words, a cursor inside a string or directly
    // behind a comma, a non-ASCII letter and an empty document all give none; plain blanks before
    // the cursor, however many, give an empty prefix.
    const PrefixCase cases[] = {
        {"SELECT * FROM T WHERE A = 1 ", "/ 8-8 28-28"},
        {"SELECT * FROM T WHERE A = 1 GRO", "GRO/ 8-9 28-31"},
        {"SELECT * FROM T WHERE A = 1 GROUP ", "GROUP/  8-9 28-34"},
        {"SELECT * FROM T WHERE A = 1 GROUP B", "GROUP B/ 8-10 28-35"},
        {"SELECT * FROM T WHERE A = 1 GRO| BY", "GRO/ 8-10 28-34"},
        {"SELECT * FROM T WHERE A = 1 GROUP\nB", "none"},
        {"SELECT * FROM T,|", "none"},
        {"SELECT * FROM T WHERE A = 'x|'", "none"},
        {"SELECT * FROM T WHERE ", "/ 5-5 22-22"},
        {"SELECT * FROM T X                  ", "/ 5-5 35-35"},
        {"SELECT * FROM T ABCDEFGHIJKLMNOPQ", "none"},
        {"SELECT * FROM T Wé", "none"},
        {"|", "none"},
    };
    for (const PrefixCase& c : cases) {
        auto d = doc(c.statement);
        // The span views just the first five entries of the keyword table without copying them, so
        // the results here depend on the order of that table.
        EXPECT_EQ(describe_prefix(keyword_prefix_at(d.refs, d.text, d.cursor, std::span(CLAUSE_KEYWORDS, 5))),
                  c.expected)
            << c.statement;
    }
}

}  // namespace
}  // namespace devoro::syntax
