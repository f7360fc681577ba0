// Keyword and function hover: which card, if any, a cursor position gets.
#include <gtest/gtest.h>

#include <string>

#include "DEVORO/src/lsp/keyword_hover/keyword_hover.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "DEVORO/tests/hover/cursor.hpp"

namespace devoro::lsp::keyword_hover {
namespace {

// Names the table a card must come from. It matters where one name has two entries: LEFT is a
// keyword and also a string function, and comparing names alone could not tell which card was
// shown.
enum class Table { Any, Keyword, String, Numeric, Register, Aggregate, Olap };

// Decides by address, not by name: the entry must lie within the storage of the table. This works
// because a hover points at the table's own entry; a copy of the entry would be in no table.
bool in_table(const KeywordDoc* doc, Table table) {
    const auto holds = [&](std::span<const KeywordDoc> docs) {
        return doc >= docs.data() && doc < docs.data() + docs.size();
    };
    switch (table) {
        case Table::Any:
            return true;
        case Table::Keyword:
            return holds(KEYWORD_DOCS);
        case Table::String:
            return holds(STRING_FUNCTION_DOCS);
        case Table::Numeric:
            return holds(NUMERIC_AND_CAST_FUNCTION_DOCS);
        case Table::Register:
            return holds(SPECIAL_REGISTER_DOCS);
        case Table::Aggregate:
            return holds(AGGREGATE_FUNCTION_DOCS);
        case Table::Olap:
            return holds(OLAP_DOCS);
    }
    return false;
}

// A row with an empty card wants no hover and can leave out the table. Any accepts a card from
// anywhere, so a row whose name has two entries should state its table.
struct HoverCase {
    std::string_view marked;   // SQL with the cursor marker
    std::string_view card;     // the card's name; empty for no hover
    Table table = Table::Any;  // where the card must come from
};

void expect_hover(const HoverCase& c) {
    SCOPED_TRACE(std::string(c.marked));
    const auto at = test::at_marker(c.marked);
    const auto result = keyword_hover(at.text, at.line, at.character);
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    if (c.card.empty()) {
        EXPECT_FALSE(result->has_value()) << (*result)->doc->name;
        return;
    }
    ASSERT_TRUE(result->has_value());
    const KeywordHover& hover = **result;
    EXPECT_EQ(hover.doc->name, c.card);
    EXPECT_TRUE(in_table(hover.doc, c.table));
    // The range is the cursor word alone.
    const auto start = text::position_to_offset(at.text, hover.range.start);
    const auto end = text::position_to_offset(at.text, hover.range.end);
    ASSERT_TRUE(start && end);
    // The cursor must lie on the word, with the end excluded. With the marker before OUTER in
    // SELECT * FROM a LEFT OUTER JOIN, the cursor is at offset 21 and the word covers 21 to 26, so
    // both checks hold; at 26 the second would fail.
    EXPECT_LE(*start, at.offset);
    EXPECT_GT(*end, at.offset);
    const std::string word = test::range_text(at.text, hover.range);
    // Even for a phrase card the range stays on one word: with the cursor on by in group by, the
    // card is GROUP BY but the range holds by.
    EXPECT_EQ(word.find(' '), std::string::npos) << word;
}

// The longest phrase around the cursor wins, whichever of its words is pointed at. SET CURRENT
// SCHEMA beats the register CURRENT SCHEMA, but in FETCH FIRST 3 ROWS ONLY the number splits the
// words, so ROWS gets its own card.
TEST(KeywordHover, PhrasesWinOverTheirWords) {
    for (const HoverCase& c : std::initializer_list<HoverCase>{
             {"select a from t group |by a", "GROUP BY"},
             {"select a from t |group by a", "GROUP BY"},
             {"SELECT * FROM a LEFT |OUTER JOIN b ON a.x = b.x", "LEFT OUTER JOIN"},
             {"SELECT * FROM a |LEFT JOIN b ON a.x = b.x", "LEFT JOIN"},
             {"SELECT * FROM a |JOIN b ON a.x = b.x", "JOIN"},
             {"SELECT * FROM t WHERE a IS NOT |NULL", "IS NOT NULL"},
             {"SELECT * FROM t WHERE a |IS NULL", "IS NULL"},
             {"SELECT a FROM t |ORDER BY a", "ORDER BY"},
             {"SELECT CURRENT |DATE FROM t", "CURRENT DATE", Table::Register},
             {"VALUES CURRENT DECFLOAT |ROUNDING MODE", "CURRENT DECFLOAT ROUNDING MODE"},
             {"CREATE OR REPLACE |PROCEDURE P() BEGIN END", "CREATE OR REPLACE PROCEDURE"},
             {"CREATE |TABLE ORDERS (A INT)", "CREATE TABLE"},
             {"ROLLBACK TO |SAVEPOINT S1", "ROLLBACK TO SAVEPOINT"},
             {"SELECT a FROM t FETCH |FIRST 3 ROWS ONLY", "FETCH FIRST"},
             {"SELECT a FROM t FETCH FIRST 3 |ROWS ONLY", "ROWS"},
             {"SET CURRENT |SCHEMA = SALES", "SET CURRENT SCHEMA"},
         }) {
        expect_hover(c);
    }
}

// An opening parenthesis favours the function entry, so LEFT( is the string function and LEFT JOIN
// stays a keyword. What comes before matters too: ABS after an equals sign gets a card, but after
// a name, a dot or a stray closing parenthesis it gets none.
TEST(KeywordHover, FunctionReadingBeforeAParenthesis) {
    for (const HoverCase& c : std::initializer_list<HoverCase>{
             {"SELECT |LEFT(name, 3) FROM t", "LEFT", Table::String},
             {"SELECT |left (name, 3) FROM t", "LEFT", Table::String},
             {"SELECT * FROM a |LEFT JOIN b ON 1 = 1", "LEFT JOIN", Table::Keyword},
             {"SELECT |MAX(a) FROM t", "MAX", Table::Numeric},
             {"SELECT |COUNT(*) FROM t", "COUNT", Table::Keyword},
             {"SELECT |coalesce(a, b) FROM t", "COALESCE", Table::Keyword},
             {"SELECT |CAST(a AS INT) FROM t", "CAST"},
             {"SELECT a FROM t WHERE x = |ABS (y)", "ABS"},
             {"SELECT |SUBSTR(a, 1) FROM t", "SUBSTR"},
             {"SELECT a FROM |JSON_TABLE(x, '$' COLUMNS (a INT PATH '$.a')) AS j", "JSON_TABLE"},
             {"SELECT a FROM t WHERE b |IN (1, 2)", "IN"},
             {"INSERT INTO t |VALUES(1)", "VALUES"},
             {"SELECT a FROM t GROUP BY a |HAVING(COUNT(*) > 1)", "HAVING"},
             {"SELECT |MEDIAN(x) FROM t", "MEDIAN", Table::Aggregate},
             {"SELECT a, |lag(b) OVER (ORDER BY c) FROM t", "LAG", Table::Olap},
             {"SELECT CURRENT |TIMESTAMP(6)", "CURRENT TIMESTAMP"},
             {"SELECT |LOCALTIMESTAMP(3)", "LOCALTIMESTAMP"},
             // Not written as a call: the name of something else.
             {"SELECT |MEDIAN FROM t", ""},
             {"SELECT |USER(x)", ""},
             {"SELECT |my_func(a) FROM t", ""},
             {"SELECT ) |ABS(x)", ""},
             {"SELECT x |ABS(y)", ""},
             {"SELECT t.|ABS(y)", ""},
             {"SELECT |SCHEMA(1)", ""},
             {"SELECT |SELECT(1)", "SELECT"},
             {"SELECT |TABLE(1)", ""},
         }) {
        expect_hover(c);
    }
}

// Position decides whether a word is a name: after a dot, a slash, AS, FROM, JOIN or CREATE TABLE,
// a documented word gets no card. In DROP TABLE t the word TABLE is part of the statement and
// keeps its card.
TEST(KeywordHover, WordsUsedAsNamesGetNoCard) {
    for (const HoverCase& c : std::initializer_list<HoverCase>{
             {"SELECT t.|order FROM t", ""},
             {"SELECT |t.order FROM t", ""},
             {"SELECT lib/|year FROM t", ""},
             {"SELECT x AS |order FROM t", ""},
             {"SELECT * FROM |order", ""},
             {"SELECT * FROM a JOIN |user ON 1 = 1", ""},
             {"CREATE TABLE |ORDER (A INT)", ""},
             {"CREATE OR REPLACE VIEW |VALUES AS SELECT 1 FROM t", ""},
             {"DROP SPECIFIC FUNCTION |ABS", ""},
             {"DROP |TABLE t", "DROP TABLE"},
             {"SET SCHEMA |USER", ""},
             {"SET SCHEMA = |USER", ""},
             {"SET CURRENT SCHEMA = |USER", ""},
             {"SELECT |USER FROM t", "USER"},
             {"SELECT \"|ORDER\" FROM t", ""},
         }) {
        expect_hover(c);
    }
}

// OVER needs the call of a documented aggregate or window function directly before it: SUM(a) and
// RANK() qualify, while f(a), a bare column and x.RANK() do not. RANGE and PARTITION BY get a card
// inside the window parentheses and none in the rows that use them outside.
TEST(KeywordHover, WindowsAndOver) {
    for (const HoverCase& c : std::initializer_list<HoverCase>{
             {"SELECT |RANK() OVER (PARTITION BY a ORDER BY b) FROM t", "RANK"},
             {"SELECT RANK() |OVER (PARTITION BY a ORDER BY b) FROM t", "OVER"},
             {"SELECT RANK() OVER (|PARTITION BY a ORDER BY b) FROM t", "PARTITION BY"},
             {"SELECT RANK() OVER (PARTITION |BY a ORDER BY b) FROM t", "PARTITION BY"},
             {"SELECT RANK() OVER (PARTITION BY a |ORDER BY b) FROM t", "ORDER BY"},
             {"SELECT SUM(a) |OVER (ORDER BY c) FROM t", "OVER"},
             {"SELECT SUM(a) OVER (ORDER BY c |RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM t", "RANGE"},
             {"SELECT SUM(a) OVER (ORDER BY (c) |RANGE BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t", "RANGE"},
             {"SELECT a FROM t |PARTITION BY x", ""},
             {"SELECT a FROM t PARTITION |BY x", ""},
             {"SELECT a |RANGE FROM t", ""},
             {"SELECT a |OVER (ORDER BY b) FROM t", ""},
             {"SELECT f(a) |OVER (ORDER BY b) FROM t", ""},
             {"SELECT RANK() |OVER.x FROM t", ""},
             {"SELECT x.RANK() |OVER (ORDER BY b) FROM t", ""},
         }) {
        expect_hover(c);
    }
}

// A cursor stands before the character it points at. Before the S or the T of SELECT, that
// character is part of the word; right behind the word it is the blank, so there is no card.
TEST(KeywordHover, OnlyAWordUnderTheCursor) {
    for (const HoverCase& c : std::initializer_list<HoverCase>{
             {"SELECT| a FROM t", ""},
             {"SELECT a FROM t|", ""},
             {"|SELECT a FROM t", "SELECT"},
             {"SELEC|T a FROM t", "SELECT"},
             {"SELECT 'SEL|ECT' FROM t", ""},
             {"SELECT |1 FROM t", ""},
             {"SELECT a |, b FROM t", ""},
             {"SELECT /* |SELECT */ 1 FROM t", ""},
             {"SELECT 1 -- |FROM", ""},
             {"|", ""},
             {"SELECT a FROM t; |", ""},
             {"SELECT a FROM t; SELECT |ABS(x) FROM u", "ABS"},
             {"SELECT a FROM t |;", ""},
         }) {
        expect_hover(c);
    }
}

TEST(KeywordHover, RangeIsInUtf16Columns) {
    const auto at = test::at_marker("SELECT '\xF0\x9F\x98\x80' ,\n  '\xC3\xA9', |upper(x) FROM t");
    const auto result = keyword_hover(at.text, at.line, at.character);
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ((*result)->range, (TextRange{{1, 7}, {1, 12}}));
    EXPECT_EQ((*result)->doc->name, "UPPER");
}

TEST(KeywordHover, LimitsAndPositionErrors) {
    // A statement over 65,536 bytes, even in a small enough document.
    const std::string long_statement = "SELECT " + std::string(70000, 'a') + " FROM t";
    // The text has 7 + 70,000 + 7 = 70,014 bytes. The cursor is on SELECT at the start, yet the
    // whole statement around it counts.
    EXPECT_EQ(keyword_hover(long_statement, 0, 0).error(), SqlTextError::StatementLimit);
    // The limit covers only the statement around the cursor.
    const std::string other = long_statement + ";\nSELECT 1";
    const auto after = keyword_hover(other, 1, 1);
    ASSERT_TRUE(after.has_value());
    ASSERT_TRUE(after->has_value());
    EXPECT_EQ((*after)->doc->name, "SELECT");

    const std::string huge(262145, ' ');
    EXPECT_EQ(keyword_hover(huge, 0, 0).error(), SqlTextError::DocumentLimit);
    std::string largest;
    while (largest.size() < 4 * 65010) largest += "SELECT '" + std::string(65000, 'a') + "';";
    // Four statements of 8 + 65,000 + 2 = 65,010 bytes make 260,040, and blanks fill up to exactly
    // 262,144. Each statement stays under its own limit, so only the document size is being tried.
    largest.resize(262144, ' ');
    const auto at_start = keyword_hover(largest, 0, 0);
    ASSERT_TRUE(at_start.has_value());
    ASSERT_TRUE(at_start->has_value());
    EXPECT_EQ((*at_start)->doc->name, "SELECT");

    EXPECT_EQ(keyword_hover("SELECT a", 0, 9).error(), SqlTextError::InvalidPosition);
    EXPECT_EQ(keyword_hover("SELECT a", 1, 0).error(), SqlTextError::InvalidPosition);

    std::string many;
    for (int i = 0; i < 8193; ++i) many += "a ";
    EXPECT_EQ(keyword_hover(many, 0, 0).error(), SqlTextError::TokenLimit);
    EXPECT_EQ(keyword_hover(std::string(33, '(') + "SELECT", 0, 33).error(), SqlTextError::NestingLimit);
}

TEST(KeywordHover, WalkStepCountsWordsAndSpendsTheBudget) {
    const KeywordDoc two{"GROUP BY", "d", "s", "e", "t"};
    const KeywordDoc one{"SELECT", "d", "s", "e", "t"};
    EXPECT_EQ(word_count(""), 0u);
    EXPECT_EQ(word_count("CURRENT DECFLOAT ROUNDING MODE"), 4u);

    // The walk looks for an entry of two words and may take three steps. One word does not match,
    // two words match and stop it, and the third step uses up the budget, so it stops without an
    // entry.
    WalkState state{2, 3};
    WalkStep step = word_count_step(state, one);
    EXPECT_FALSE(step.stop);
    EXPECT_EQ(step.entry, nullptr);
    step = word_count_step(state, two);
    EXPECT_TRUE(step.stop);
    EXPECT_EQ(step.entry, &two);
    step = word_count_step(state, one);  // the budget is spent
    EXPECT_TRUE(step.stop);
    EXPECT_EQ(step.entry, nullptr);
    EXPECT_EQ(state.remaining, 0u);
    step = word_count_step(state, two);  // stays spent
    EXPECT_EQ(state.remaining, 0u);
    EXPECT_TRUE(step.stop);
}

TEST(KeywordHover, FunctionEntriesAndAggregateNames) {
    ASSERT_NE(find_function_entry("LEFT"), nullptr);
    EXPECT_TRUE(in_table(find_function_entry("LEFT"), Table::String));
    EXPECT_TRUE(in_table(find_function_entry("COALESCE"), Table::Keyword));
    EXPECT_TRUE(in_table(find_function_entry("JSON_VALUE"), Table::Keyword));
    EXPECT_EQ(find_function_entry("JSON_TABLE"), nullptr);  // a keyword, not a function entry
    EXPECT_EQ(find_function_entry("COUNT"), nullptr);
    EXPECT_EQ(find_function_entry("left"), nullptr);  // names compare byte for byte
    EXPECT_EQ(find_function_entry("HTTP_PUT_BLOB"), &MISC_FUNCTION_DOCS.back());

    for (const std::string_view name : {"MEDIAN", "LISTAGG", "ROW_NUMBER", "LAG", "XMLGROUP"}) {
        EXPECT_TRUE(is_aggregate_or_window_name(name)) << name;
    }
    // Standing in the OLAP table is not enough: OVER, RANGE and PARTITION BY are no function
    // names. COUNT and MAX have their entries in other tables, and lower case does not match.
    for (const std::string_view name : {"OVER", "RANGE", "PARTITION BY", "COUNT", "MAX", "median"}) {
        EXPECT_FALSE(is_aggregate_or_window_name(name)) << name;
    }
}

}  // namespace
}  // namespace devoro::lsp::keyword_hover

namespace devoro::lsp::keyword_hover {
namespace {

// Every word of every documentation example gets an answer, and the name of a
// one-word function entry written as a call in its own example shows a card.
TEST(KeywordHover, ExamplesOfTheTablesAreAnswered) {
    std::size_t cards = 0;
    for (const auto table : documentation_tables()) {
        for (const KeywordDoc& doc : table) {
            const auto tokens = tokenizer::tokenize_bounded(doc.example);
            ASSERT_TRUE(tokens.has_value());
            for (const SqlToken& token : *tokens) {
                if (!token.is_word()) continue;
                const auto position = text::offset_to_position(doc.example, token.start);
                ASSERT_TRUE(position.has_value());
                const auto hover = keyword_hover(doc.example, position->line, position->character);
                // Each word must be answered without an error, but having no card is fine, since
                // examples hold table and column names too.
                ASSERT_TRUE(hover.has_value()) << doc.example;
                if (hover->has_value()) ++cards;
            }
        }
    }
    // Without a lower bound, the loop above would pass even if no word got a card.
    EXPECT_GT(cards, 1000u);

    for (const auto table : {STRING_FUNCTION_DOCS, NUMERIC_AND_CAST_FUNCTION_DOCS, DATETIME_FUNCTION_DOCS}) {
        for (const KeywordDoc& doc : table) {
            const std::string call = "VALUES " + std::string(doc.name) + "(1)";
            // VALUES and its blank take seven characters, so column 7 is the first letter of the
            // name. The check compares names alone and does not test which table answered for LEFT
            // or INSERT.
            const auto hover = keyword_hover(call, 0, 7);
            ASSERT_TRUE(hover.has_value());
            ASSERT_TRUE(hover->has_value()) << call;
            EXPECT_EQ((*hover)->doc->name, doc.name);
        }
    }
}

}  // namespace
}  // namespace devoro::lsp::keyword_hover
