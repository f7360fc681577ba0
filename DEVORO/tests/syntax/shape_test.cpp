// The statement-shape validator and the search-condition parser.

#include <gtest/gtest.h>

#include "DEVORO/src/syntax/condition.hpp"
#include "DEVORO/src/syntax/shape.hpp"
#include "support.hpp"

namespace devoro::syntax {
namespace {

// A statement where [WORD] marks an inserted text.
struct Probe {
    // The marked statement with one blank in place of each marker, so token offsets refer to this
    // text and not to the marked one.
    std::string text;
    // Comment tokens stay in here but do not reach items. Items are built from the addresses of
    // these elements, so the vector has to be complete before the first item is made: growth would
    // move its elements.
    std::vector<SqlToken> tokens;
    std::vector<std::string> words;
    // Follows the order of the marked statement, with scanned tokens and inserted words mixed.
    std::vector<Item> items;
};

// Works in three passes: strip the markers and note where they stood, scan the stripped text, then
// merge words and tokens by offset. "SELECT A FROM T [WHERE]" gives a 17-byte text ending in two
// blanks, one insert {16, 0} and five items, the last made from the word and not from a token.
Probe probe(std::string_view marked) {
    Probe p;
    std::vector<std::pair<std::size_t, std::size_t>> inserts;  // text offset, word index
    for (std::size_t i = 0; i < marked.size(); ++i) {
        if (marked[i] == '[') {
            // Each [ needs a ] after it, since close also decides where the loop goes on.
            const std::size_t close = marked.find(']', i);
            inserts.emplace_back(p.text.size(), p.words.size());
            p.words.emplace_back(marked.substr(i + 1, close - i - 1));
            // The blank keeps the text on both sides of a marker from running together into one
            // token.
            p.text += ' ';
            i = close;
        } else {
            p.text += marked[i];
        }
    }
    // Scanned token by token, so nesting beyond the tokenizer's own limit can be built.
    std::uint64_t position = 0;
    // There are two ways out: a scan error ends the loop through its condition, and an empty
    // optional marks the end of the text.
    while (auto token = tokenizer::next_token(p.text, position, false)) {
        if (!*token) break;
        p.tokens.push_back(**token);
    }
    std::size_t next_insert = 0;
    for (const SqlToken& t : p.tokens) {
        // A word goes in front of the first token that starts behind its marker. The inner loop
        // lets neighbours such as "[NOT] [IN]" come out one after the other in their written
        // order; markers behind the last token are left for the loop below.
        while (next_insert < inserts.size() && inserts[next_insert].first <= t.start)
            p.items.push_back(Item::text(p.words[inserts[next_insert++].second]));
        if (!t.is_comment()) p.items.push_back(Item::of(&t));
    }
    while (next_insert < inserts.size()) p.items.push_back(Item::text(p.words[inserts[next_insert++].second]));
    return p;
}

struct SelectCase {
    std::string_view statement;
    std::uint8_t mode;
    // Changes the answer even where the mode is the same: "SELECT FROM T" in mode 3 is valid only
    // with this set.
    bool as_typed;
    bool valid;
};

// Rows often come in pairs that differ in one respect, so a change in the validator shows which
// rule moved. Eight tables pass and nine fail; a WHERE typed at the end fails while an inserted
// [WHERE] passes; a trailing [AS] passes in mode 2 but not in mode 0, and a trailing [JOIN] passes
// in mode 2 but not in mode 1.
TEST(StatementShape, ValidatesThePlainSelectShape) {
    const SelectCase cases[] = {
        {"SELECT A FROM T WHERE B = 1 ORDER BY A DESC OFFSET 10 ROWS FETCH NEXT 5 ROWS ONLY", 0, false, true},
        {"SELECT A FROM T OFFSET 10", 0, false, false},
        {"SELECT A FROM T FETCH FIRST 5 ROW ONLY", 0, false, true},
        {"SELECT A FROM T ORDER BY A WHERE B = 1", 0, false, false},
        {"SELECT A FROM T WHERE B = 1 WHERE C = 1", 0, false, false},
        {"SELECT FROM T", 2, false, false},
        {"SELECT FROM T", 3, false, false},
        {"SELECT FROM T", 3, true, true},
        {"SELECT A, FROM T", 0, false, false},
        {"SELECT A AS FROM T", 0, false, false},
        {"SELECT A FROM T X, U X", 0, false, false},
        {"SELECT A FROM T, S.T", 0, false, false},
        {"SELECT A FROM T JOIN U", 0, false, false},
        {"SELECT A FROM T CROSS JOIN U", 0, false, true},
        {"SELECT A FROM T INNER OUTER JOIN U ON T.A = U.A", 0, false, false},
        {"SELECT A FROM T LEFT OUTER JOIN U ON T.A = U.A", 0, false, true},
        {"SELECT A FROM T1, T2, T3, T4, T5, T6, T7, T8", 0, false, true},
        {"SELECT A FROM T1, T2, T3, T4, T5, T6, T7, T8, T9", 0, false, false},
        {"SELECT A FROM LIB/T", 0, false, false},
        {"SELECT A FROM LIB.T", 0, false, true},
        {"SELECT A FROM T [WHERE]", 0, false, true},
        {"SELECT A FROM T WHERE", 0, false, false},
        {"SELECT A FROM T GROUP BY T.A, B", 0, false, true},
        {"SELECT A FROM T GROUP BY T.", 0, false, false},
        {"SELECT A FROM T ORDER BY 1", 0, false, false},
        {"SELECT A FROM T ORDER BY A ASC, B DESC", 0, false, true},
        {"SELECT A FROM (T)", 0, false, false},
        {"SELECT (A FROM T", 0, false, false},
        {"SELECT A) FROM T", 0, false, false},
        {"SELECT A FROM T FROM U", 0, false, false},
        {"SELECT A", 0, false, false},
        {"", 0, false, false},
        {"SELECT A FROM T AS X WHERE X.A = 1", 0, false, true},
        {"SELECT A FROM T AS", 0, false, false},
        {"SELECT A FROM T [AS]", 2, false, true},
        {"SELECT A FROM T [AS]", 0, false, false},
        {"SELECT A FROM T [JOIN]", 2, false, true},
        {"SELECT A FROM T [JOIN]", 1, false, false},
        {"SELECT A FROM T JOIN U [ON]", 2, false, true},
        {"SELECT A FROM T JOIN U [ON]", 0, false, false},
        {"SELECT [AS] FROM T", 3, false, false},
        {"SELECT FROM T [AS]", 2, false, true},
        {"SELECT [JOIN] FROM T", 3, false, false},
        {"SELECT A [WHERE] FROM T", 0, false, false},
        {"SELECT A FROM T HAVING A = 1", 0, false, true},
        {"SELECT A FROM T GROUP A", 0, false, false},
        {"SELECT A FROM T WHERE (A = 1) AND B IS NOT NULL", 0, false, true},
    };
    for (const SelectCase& c : cases) {
        Probe p = probe(c.statement);
        // The third argument is the naming switch, off for the whole table, which is why LIB/T
        // fails here and LIB.T passes. The message converts mode to int because a uint8_t would be
        // streamed as a character.
        EXPECT_EQ(is_valid_select(p.items, p.text, false, c.mode, c.as_typed), c.valid)
            << c.statement << " mode " << int(c.mode) << (c.as_typed ? " as typed" : "");
    }
}

TEST(StatementShape, SystemNamingAcceptsTheSlash) {
    // Both calls use the same items, so the naming argument alone makes the difference.
    Probe p = probe("SELECT A FROM LIB/T WHERE A = 1");
    EXPECT_TRUE(is_valid_select(p.items, p.text, true, 0, false));
    EXPECT_FALSE(is_valid_select(p.items, p.text, false, 0, false));
}

TEST(StatementShape, NamesAreBounded) {
    // One character over the limit: a table name of 128 characters is accepted and one of 129 is
    // not.
    const std::string long_name(129, 'A');
    Probe ok = probe("SELECT A FROM " + std::string(128, 'A'));
    Probe bad = probe("SELECT A FROM " + long_name);
    EXPECT_TRUE(is_valid_select(ok.items, ok.text, false, 0, false));
    EXPECT_FALSE(is_valid_select(bad.items, bad.text, false, 0, false));
    // Delimited names may hold a doubled quote or a blank; each still arrives as a single token.
    Probe quoted = probe(R"(SELECT A FROM "a""b" WHERE "x y" = 1)");
    EXPECT_TRUE(is_valid_select(quoted.items, quoted.text, false, 0, false));
}

struct ConditionCase {
    std::string_view condition;
    // The index is the mode itself, so the order of the four values matters.
    bool valid[4];  // by mode 0 to 3
};

// Inserted words may lack what a typed word needs after it: "A = 1 [AND]" is valid in each mode
// and "A IS NULL AND" in none. An inserted operator without a right side needs mode 2 or 3, and a
// NOT in front of a condition, LIKE or IN needs mode 3. The tokenizer splits <= into two tokens,
// so "A <= 1" and "A < = 1" differ only in whether those tokens touch.
TEST(ConditionParser, AcceptsTheSupportedConditions) {
    const ConditionCase cases[] = {
        {"A = 1 AND B <> 'x' OR C IS NOT NULL", {true, true, true, true}},
        {"A < = 1", {false, false, false, false}},
        {"A <= 1 AND B >= 2 AND C <> D", {true, true, true, true}},
        {"NOT A = 1", {false, false, false, true}},
        {"NOT NOT A = 1", {false, false, false, true}},
        {"A IN (1, 2)", {true, true, true, true}},
        {"A LIKE 'x%'", {true, true, true, true}},
        {"A NOT LIKE 'x'", {false, false, false, true}},
        {"A NOT IN (1)", {false, false, false, true}},
        {"A NOT = 1", {false, false, false, false}},
        {"A = 1.5E-3", {true, true, true, true}},
        {"A = -10", {true, true, true, true}},
        {"A = 2.", {false, false, false, false}},
        {"A = .5", {false, false, false, false}},
        {"A = 1E", {false, false, false, false}},
        {"A = 1 . 5", {false, false, false, false}},
        {"A = 'open", {false, false, false, false}},
        {"T.A = U.B", {true, true, true, true}},
        {"S.T.A = 1", {false, false, false, false}},
        {"A = 1 [AND]", {true, true, true, true}},
        {"(A = 1 [OR])", {true, true, true, true}},
        {"A [=]", {false, false, true, true}},
        {"A [LIKE]", {false, false, true, true}},
        {"A [IS] [NOT] [NULL]", {true, true, true, true}},
        {"A [NOT] [IN]", {false, false, false, true}},
        {"A = [ANY]", {false, false, false, true}},
        {"A = [SOME] B", {false, false, false, false}},
        {"[NOT]", {false, false, false, true}},
        {"A IS NULL AND", {false, false, false, false}},
        {"A", {false, false, false, false}},
        {"", {false, false, false, false}},
    };
    for (const ConditionCase& c : cases) {
        Probe p = probe(c.condition);
        // One probe serves the four modes, so a row that fails in a single mode points at the mode
        // handling and not at the scan.
        for (std::uint8_t mode = 0; mode < 4; ++mode)
            EXPECT_EQ(is_valid_condition(p.items, p.text, false, mode), c.valid[mode])
                << c.condition << " mode " << int(mode);
    }
}

// Wraps one comparison in balanced parentheses: nested(2) is "((A = 1))".
std::string nested(std::size_t depth) { return std::string(depth, '(') + "A = 1" + std::string(depth, ')'); }

TEST(ConditionParser, LimitsNestingAndInLists) {
    // Level 32 is the deepest accepted, and one more pair of parentheses is refused.
    Probe ok = probe(nested(32));
    Probe deep = probe(nested(33));
    EXPECT_TRUE(is_valid_condition(ok.items, ok.text, false, 0));
    EXPECT_FALSE(is_valid_condition(deep.items, deep.text, false, 0));
    Probe ok_not = probe("((NOT A = 1))");
    EXPECT_TRUE(is_valid_condition(ok_not.items, ok_not.text, false, 3));
    // A NOT takes up a level just as a parenthesis does. Here 1 + 31 parentheses and the NOT make
    // 33 levels, which is too deep; the next probe has 31 parentheses and the NOT, 32 in total,
    // and fits. The substr call takes just the opening parentheses from nested(31).
    Probe deep_not = probe("(" + nested(31).substr(0, 31) + "NOT A = 1" + std::string(32, ')'));
    EXPECT_FALSE(is_valid_condition(deep_not.items, deep_not.text, false, 3));
    Probe fits_not = probe(std::string(31, '(') + "NOT A = 1" + std::string(31, ')'));
    EXPECT_TRUE(is_valid_condition(fits_not.items, fits_not.text, false, 3));

    std::string nots;
    // Builds 33 NOTs. Each is four characters long with its blank, so substr(4) below drops
    // exactly one and leaves the 32 that still pass.
    for (int i = 0; i < 33; ++i) nots += "NOT ";
    Probe too_many_nots = probe(nots + "A = 1");
    Probe enough_nots = probe(nots.substr(4) + "A = 1");
    EXPECT_FALSE(is_valid_condition(too_many_nots.items, too_many_nots.text, false, 3));
    EXPECT_TRUE(is_valid_condition(enough_nots.items, enough_nots.text, false, 3));

    // The loop brings the list to 32 values, the most an IN list may hold; the second probe
    // appends a 33rd.
    std::string values = "1";
    for (int i = 2; i <= 32; ++i) values += ", " + std::to_string(i);
    Probe in32 = probe("A IN (" + values + ")");
    Probe in33 = probe("A IN (" + values + ", 33)");
    EXPECT_TRUE(is_valid_condition(in32.items, in32.text, false, 0));
    EXPECT_FALSE(is_valid_condition(in33.items, in33.text, false, 0));

    // Number length has the same bound as a name: 128 digits pass, 129 do not.
    Probe digits128 = probe("A = " + std::string(128, '1'));
    Probe digits129 = probe("A = " + std::string(129, '1'));
    EXPECT_TRUE(is_valid_condition(digits128.items, digits128.text, false, 0));
    EXPECT_FALSE(is_valid_condition(digits129.items, digits129.text, false, 0));
}

TEST(ConditionParser, CollectsQualifiersWithinTheWorkCounter) {
    // Eleven tokens and 19 bytes, with two qualified names and one plain one. The capacities noted
    // in this test fit a third of the token count, rounded down: 5 tokens give 1, 7 give 2, 11
    // give 3 and 15 give 5. That is enough room, as a qualified name takes at least three tokens.
    Probe p = probe("T.A = U.B AND C = 1");
    std::vector<const SqlToken*> refs = tokenizer::significant_tokens(p.tokens);
    std::uint64_t counter = 0;
    // The counter is passed by reference and grows by the cost of the call, so callers can add up
    // several calls against one limit.
    auto ranges = condition_qualifiers(refs, p.text, counter);
    ASSERT_TRUE(ranges.has_value());
    ASSERT_EQ(ranges->size(), 2u);
    // Ranges are offsets into the text with an exclusive end. They cover the qualifier alone,
    // without the dot or the column, and come in text order.
    EXPECT_EQ(p.text.substr((*ranges)[0].start, (*ranges)[0].end - (*ranges)[0].start), "T");
    EXPECT_EQ(p.text.substr((*ranges)[1].start, (*ranges)[1].end - (*ranges)[1].start), "U");
    // 80 per token, 4 per byte, 16 per capacity slot, and one per qualifier.
    EXPECT_EQ(counter, 80u * 11 + 4 * p.text.size() + 16 * 3 + 2);

    Probe two = probe("T.A");
    refs = tokenizer::significant_tokens(two.tokens);
    counter = 0;
    // A qualified name by itself is no condition, so it is refused although it holds a qualifier.
    EXPECT_EQ(condition_qualifiers(refs, two.text, counter).error(), CompletionIssue::UnsupportedExpression);

    Probe qualified = probe("T.A = 1");  // 5 tokens: capacity 1
    refs = tokenizer::significant_tokens(qualified.tokens);
    counter = 0;
    EXPECT_TRUE(condition_qualifiers(refs, qualified.text, counter).has_value());
    Probe capacity = probe("T.A = U.B");  // 7 tokens: capacity 2
    refs = tokenizer::significant_tokens(capacity.tokens);
    counter = 0;
    EXPECT_TRUE(condition_qualifiers(refs, capacity.text, counter).has_value());
    Probe over = probe("T.A = U.B AND V.C = W.D");  // 15 tokens: capacity 5, four qualifiers
    refs = tokenizer::significant_tokens(over.tokens);
    counter = 0;
    EXPECT_TRUE(condition_qualifiers(refs, over.text, counter).has_value());

    // Leaves 100 units below 65536 for a condition that costs 1006.
    counter = 65536 - 100;
    refs = tokenizer::significant_tokens(p.tokens);
    EXPECT_EQ(condition_qualifiers(refs, p.text, counter).error(), CompletionIssue::CandidateLimit);
    // A refused call must not charge anything: the counter keeps the value it came in with.
    EXPECT_EQ(counter, 65536u - 100);

    counter = 0;
    // No tokens at all give the same issue as a broken condition, not an empty list of ranges.
    EXPECT_EQ(condition_qualifiers({}, p.text, counter).error(), CompletionIssue::UnsupportedExpression);
    Probe broken = probe("T.A = AND");
    refs = tokenizer::significant_tokens(broken.tokens);
    EXPECT_EQ(condition_qualifiers(refs, broken.text, counter).error(), CompletionIssue::UnsupportedExpression);
}

// The tokenizer cuts "1.5E-3" into 1, ., 5E, - and 3, and the scan joins them again only while
// they touch. In "1 .5" the blank stops it after the first token. In "2." and "1.x" the dot has no
// digits behind it, so the result is a valid 1-token number and the dot is left to the caller.
TEST(NumericLiteral, GluesTouchingTokens) {
    struct Case {
        std::string_view text;
        bool valid;
        // Index of the first item after the literal, not a byte offset. It moves on even when the
        // literal is invalid, as for "12ab".
        std::size_t next;
    } cases[] = {
        {"1.5E-3", true, 5}, {"10", true, 1},    {"1E5", true, 1},      {"2.", true, 1},
        {"1 .5", true, 1},   {"12ab", false, 1}, {"1.5e+2 x", true, 5}, {"1.x", true, 1},
    };
    for (const Case& c : cases) {
        Probe p = probe(c.text);
        auto [valid, next] = scan_numeric_literal(p.items, 0, p.text);
        EXPECT_EQ(valid, c.valid) << c.text;
        EXPECT_EQ(next, c.next) << c.text;
    }
}

}  // namespace
}  // namespace devoro::syntax
