// The function call around a cursor and the argument it is on.
#include <gtest/gtest.h>

#include <string>

#include "DEVORO/src/call_context/call_context.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "DEVORO/tests/hover/cursor.hpp"

namespace devoro::call_context {
namespace {

// One row of a case table, filled by position: text, name, argument, qualified, delimited. Rows
// may stop early, and the fields left out keep their defaults, so a new field belongs at the end
// or the existing rows change meaning.
struct CallCase {
    std::string_view marked;
    std::string_view name;  // empty: no call context
    std::uint64_t argument = 0;
    bool qualified = false;
    bool delimited = false;
};

// It returns void because the ASSERT macros leave the function with a plain return. A failed row
// therefore ends here, and the caller's loop goes on with the next one.
void expect_call(const CallCase& c) {
    SCOPED_TRACE(std::string(c.marked));
    const auto at = test::at_marker(c.marked);
    const auto result = find_call_context(at.text, at.line, at.character);
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    // Two layers are told apart: the outer one holds an error or an answer, the inner one may hold
    // no call. A row without a name must leave here, as the lines below read the inner value.
    if (c.name.empty()) {
        EXPECT_FALSE(result->has_value()) << (*result)->name;
        return;
    }
    ASSERT_TRUE(result->has_value());
    const CallContext& call = **result;
    EXPECT_EQ(call.name, c.name);
    EXPECT_EQ(call.argument_index, c.argument);
    EXPECT_EQ(call.qualified, c.qualified);
    EXPECT_EQ(call.delimited, c.delimited);
    // The range covers the name token as written.
    const std::string written = test::range_text(at.text, call.name_range);
    if (c.delimited) {
        // Rebuilding the token this way works for names without an inner quote. For a"b the source
        // has "a""b", which this does not reproduce, so such rows need their fields compared
        // directly.
        EXPECT_EQ(written, "\"" + std::string(c.name) + "\"");
    } else {
        // Undelimited names come back in upper case, so abs( in the text is reported as ABS while
        // the range still covers abs.
        EXPECT_TRUE(tokenizer::equals_ignore_ascii_case(written, c.name)) << written;
    }
}

// Commas count at the depth of the innermost open call alone. In F(a, (b, c), the comma between b
// and c is skipped, which leaves two and gives argument 2; the comma in F(G(1, counts for G.
TEST(CallContext, ArgumentsOfTheInnermostCall) {
    for (const CallCase& c : std::initializer_list<CallCase>{
             {"SELECT SUBSTR(A, 1, | FROM T", "SUBSTR", 2},
             {"SELECT abs(|", "ABS", 0},
             {"SELECT ABS(x|", "ABS", 0},
             {"SELECT F(a|)", "F", 0},
             {"SELECT F(G(1), |", "F", 1},
             {"SELECT F(G(1, |", "G", 1},
             {"SELECT F((1 + |", "F", 0},
             {"SELECT F(a, (b, c), |", "F", 2},
             {"SELECT F(CASE WHEN A IN (1) THEN 1 END, |", "F", 1},
             {"SELECT F(CASE WHEN A THEN 'x' ELSE G(|", "G", 0},
             {"SELECT F(a, /* , */ |", "F", 1},
             {"SELECT F(a,\n  b, |", "F", 2},
             {"WITH C AS (SELECT F(|", "F", 0},
             {"WITH C AS (SELECT 1 FROM T) SELECT F(|", "F", 0},
             {"SELECT * FROM T WHERE X = F(|", "F", 0},
             {"VALUES F(1, |", "F", 1},
             {"SELECT DISTINCT F(|", "F", 0},
             {"SELECT F(a); SELECT G(|", "G", 0},
             {"SELECT F(a, |); SELECT G(1)", "F", 1},
         }) {
        expect_call(c);
    }
}

TEST(CallContext, QualifiedAndDelimitedNames) {
    for (const CallCase& c : std::initializer_list<CallCase>{
             {"SELECT MYLIB.F(|", "F", 0, true},
             {"SELECT MYLIB/F(|", "F", 0, true},
             {"SELECT \"my f\"(1, |", "my f", 1, false, true},
             {"SELECT \"a\"\"b\"(|", "a\"b", 0, false, true},
             {"SELECT S.\"F\"(|", "F", 0, true, true},
         }) {
        SCOPED_TRACE(std::string(c.marked));
        const auto at = test::at_marker(c.marked);
        const auto result = find_call_context(at.text, at.line, at.character);
        ASSERT_TRUE(result.has_value() && result->has_value());
        EXPECT_EQ((*result)->name, c.name);
        EXPECT_EQ((*result)->argument_index, c.argument);
        EXPECT_EQ((*result)->qualified, c.qualified);
        EXPECT_EQ((*result)->delimited, c.delimited);
    }
}

TEST(CallContext, NoContextWhereParenthesesHoldNoArgumentList) {
    for (const std::string_view marked : {
             "SELECT CAST(X AS |",
             "SELECT SUBSTRING(X FROM |",
             "SELECT TRIM(X FROM |",
             "SELECT OVERLAY(X PLACING |",
             "SELECT POSITION('a' IN |",
             "SELECT F((SELECT |",
             "SELECT COUNT(*) OVER (PARTITION BY |",
             "SELECT SUM(X) FILTER (WHERE |",
             "INSERT INTO T(A, |",
             "SELECT * FROM TABLE X(|",
             "WITH C(A, |",
             "CREATE FUNCTION F(|",
             "ALTER TABLE T ADD F(|",
             "DROP FUNCTION F(|",
             "DECLARE X F(|",
             "CALL P(|",
             "call P(1, |",
             "SELECT * FROM JSON_TABLE(D, '$' COLUMNS (A INT PATH F(|",
             "SELECT G(1) F(|",
             "SELECT F(1 /* | */",
             "SELECT F(1 /* open |",
             "SELECT F(1 -- note|",
             "SELECT F(A) ) , G(|",
             "SELECT F(a)|",
             "SELECT (a, |",
             "SELECT a, |",
             "|",
             "SELECT 'F(|",
         }) {
        // The empty name selects the branch that wants no context. The lookup must still succeed,
        // so unclosed comments, unclosed strings and stray parentheses count as no call and not as
        // an error.
        expect_call({marked, ""});
    }
}

TEST(CallContext, BoundaryKeywordsAndNames) {
    const std::string text = "SELECT select Like \"WHERE\" 'ON'";
    const auto tokens = tokenizer::tokenize_bounded(text);
    ASSERT_TRUE(tokens.has_value());
    ASSERT_EQ(tokens->size(), 5u);
    EXPECT_TRUE(is_call_boundary_keyword((*tokens)[0], text));
    EXPECT_TRUE(is_call_boundary_keyword((*tokens)[1], text));
    EXPECT_TRUE(is_call_boundary_keyword((*tokens)[2], text));
    // Quotes change the reading: "WHERE" is a delimited name and 'ON' a string, so neither ends a
    // call although both spell keywords.
    EXPECT_FALSE(is_call_boundary_keyword((*tokens)[3], text));
    EXPECT_FALSE(is_call_boundary_keyword((*tokens)[4], text));

    EXPECT_TRUE(is_bounded_name("F"));
    EXPECT_TRUE(is_bounded_name(std::string(128, 'a')));
    EXPECT_FALSE(is_bounded_name(std::string(129, 'a')));
    // 128 two-byte characters fit; 129 do not.
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";
    EXPECT_TRUE(is_bounded_name(wide));
    EXPECT_FALSE(is_bounded_name(wide + "\xC3\xA9"));
    EXPECT_FALSE(is_bounded_name(""));
    // The explicit length keeps the zero byte. Built from the literal alone, the string would end
    // at it and be the acceptable name a.
    EXPECT_FALSE(is_bounded_name(std::string("a\0b", 3)));
    EXPECT_FALSE(is_bounded_name("a\nb"));
    EXPECT_FALSE(is_bounded_name("a\rb"));

    // Names too long to be a function's give no context.
    const std::string long_name = "SELECT " + std::string(513, 'F') + "(";
    const auto none = find_call_context(long_name, 0, static_cast<std::uint32_t>(long_name.size()));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    const std::string long_delimited = "SELECT \"" + std::string(129, 'f') + "\"(";
    const auto none2 = find_call_context(long_delimited, 0, static_cast<std::uint32_t>(long_delimited.size()));
    ASSERT_TRUE(none2.has_value());
    EXPECT_FALSE(none2->has_value());
}

TEST(CallContext, LimitsAndPositionErrors) {
    // A statement of 65,537 bytes.
    std::string statement = "SELECT F(" + std::string(65537 - 9, ' ');
    ASSERT_EQ(statement.size(), 65537u);
    // Column 9 is just behind the parenthesis, as SELECT F( has nine bytes. The size is checked
    // although the call itself sits at the very start.
    EXPECT_EQ(find_call_context(statement, 0, 9).error(), SqlTextError::StatementLimit);
    statement.pop_back();
    const auto fits = find_call_context(statement, 0, 9);
    ASSERT_TRUE(fits.has_value() && fits->has_value());
    EXPECT_EQ((*fits)->name, "F");

    EXPECT_EQ(find_call_context("SELECT F(\nx", 0, 10).error(), SqlTextError::InvalidPosition);
    EXPECT_EQ(find_call_context(std::string(262145, ' '), 0, 0).error(), SqlTextError::DocumentLimit);
    EXPECT_EQ(find_call_context(std::string(33, '('), 0, 0).error(), SqlTextError::NestingLimit);
    std::string many;
    for (int i = 0; i < 8193; ++i) many += ", ";
    // 8,193 pairs of comma and blank take 16,386 bytes, well under the statement limit, so the
    // token count is what fails.
    EXPECT_EQ(find_call_context(many, 0, 0).error(), SqlTextError::TokenLimit);

    // A delimited name holding a line break is no function name.
    const auto spanning = find_call_context("SELECT \"a\nb\"(", 1, 3);
    ASSERT_TRUE(spanning.has_value());
    EXPECT_FALSE(spanning->has_value());
}

}  // namespace
}  // namespace devoro::call_context
