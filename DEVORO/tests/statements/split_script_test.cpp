/*
 * Checks how a script is cut into statements: the spans found, their terminators, whether they
 * hold content, and which error a bad script gives. A table of texts runs through split_script,
 * and pieces turns the returned offsets back into substrings for comparison while it also checks
 * their order. Further tests cover stopping at an offset, the state carried in from text before
 * the script, and the parsing of a single terminator directive. The tests share no state, as each
 * call passes the terminator, the line prefix and the pending flag itself.
 */
#include "DEVORO/src/statements/script/script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::statements::script {
namespace {

// A span as its statement text, its terminator text and its content flag.
struct Piece {
    std::string text;
    std::string terminator;
    bool content;
    friend bool operator==(const Piece&, const Piece&) = default;
};

// gtest prints failed comparisons through this; it is found by argument-dependent lookup and so
// must stay in the namespace of Piece.
std::ostream& operator<<(std::ostream& out, const Piece& piece) {
    return out << "{\"" << piece.text << "\", \"" << piece.terminator << "\", " << piece.content << "}";
}

// Checks the offsets with EXPECT, which lets the function go on and still return its pieces;
// ASSERT can't be used in a function that returns a value.
std::vector<Piece> pieces(std::string_view text, const SpanList& list) {
    std::vector<Piece> out;
    std::uint64_t expected_start = 0;
    for (const auto& span : list.spans) {
        // Spans and their terminators cover the text in order without gaps.
        EXPECT_LE(span.start, span.end);
        EXPECT_LE(span.end, span.terminator_end);
        EXPECT_TRUE(span.start == expected_start || span.start > expected_start) << text;
        // A gap between a terminator and the next span may hold only whitespace.
        EXPECT_TRUE(tokenizer::is_white_space_only(text.substr(expected_start, span.start - expected_start)) ||
                    text.substr(expected_start, span.start - expected_start).empty());
        // The terminator counts as covered, so the next span is measured from behind it: in SELECT
        // 1; SELECT 2 the second starts at 9, with its blank.
        expected_start = span.terminator_end;
        out.push_back({std::string(text.substr(span.start, span.end - span.start)),
                       std::string(text.substr(span.end, span.terminator_end - span.end)), span.has_content});
    }
    return out;
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
}

struct SplitCase {
    std::string name;
    std::string text;
    // Either the pieces or the error, so one row type serves both kinds of script.
    std::expected<std::vector<Piece>, SqlStatementError> want;
};

TEST(SplitScript, WholeScripts) {
    using E = SqlStatementError;
    auto fail = [](E e) { return std::unexpected(e); };
    // At semicolons a CREATE PROCEDURE fails as UnsupportedCompound; under the terminator @ this
    // text is one statement and its inner semicolons are plain text.
    const std::string procedure = "CREATE PROCEDURE P() BEGIN SELECT 1; SELECT 2; END";
    // Each terminator opens a new span, so SELECT 1; gives a second, empty one. A directive has a
    // span of its own without terminator or content, and the line break after it belongs to the
    // next span. Under the semicolon an open parenthesis or CASE is an error, while after
    // TERMINATOR ^ the text SELECT 1) ; END passes. Limits hold under both: 33 open parentheses
    // fail, and so do 8193 tokens, where the directive counts as one beside 8192 words. An
    // unclosed string is reported even when a structural error comes first.
    const std::vector<SplitCase> cases = {
        {"two statements", "SELECT 1; SELECT 2", std::vector<Piece>{{"SELECT 1", ";", true}, {" SELECT 2", "", true}}},
        {"trailing semicolon", "SELECT 1;", std::vector<Piece>{{"SELECT 1", ";", true}, {"", "", false}}},
        {"empty text", "", std::vector<Piece>{{"", "", false}}},
        {"semicolon in string", "SELECT ';' FROM T", std::vector<Piece>{{"SELECT ';' FROM T", "", true}}},
        {"semicolon in identifier and comment", "SELECT \"a;b\" /* ; */ -- ;\nFROM T",
         std::vector<Piece>{{"SELECT \"a;b\" /* ; */ -- ;\nFROM T", "", true}}},
        {"comment only statement", "SELECT 1; -- done",
         std::vector<Piece>{{"SELECT 1", ";", true}, {" -- done", "", false}}},
        {"semicolon in parentheses", "SELECT (1; 2)", fail(E::UnsupportedDelimiter)},
        {"semicolon in CASE", "SELECT CASE WHEN X THEN 1;", fail(E::UnsupportedDelimiter)},
        {"CASE closed", "SELECT CASE WHEN X THEN 1 END FROM T",
         std::vector<Piece>{{"SELECT CASE WHEN X THEN 1 END FROM T", "", true}}},
        {"unmatched parenthesis", "SELECT 1)", fail(E::UnmatchedParenthesis)},
        {"unclosed parenthesis", "SELECT (1", fail(E::UnclosedParenthesis)},
        {"unclosed CASE", "SELECT CASE WHEN X THEN 1", fail(E::UnclosedCase)},
        {"END without CASE", "SELECT END FROM T", fail(E::UnsupportedCompound)},
        {"BEGIN block", "BEGIN SELECT 1 FROM T", fail(E::UnsupportedCompound)},
        {"IF", "IF X > 1 THEN SET Y = 2", fail(E::UnsupportedCompound)},
        {"labelled LOOP", "L1: LOOP SET X = 1", fail(E::UnsupportedCompound)},
        {"label alone", "L1:", fail(E::UnsupportedCompound)},
        {"DECLARE variable", "DECLARE X INT", fail(E::UnsupportedCompound)},
        {"CREATE PROCEDURE", "CREATE PROCEDURE P() LANGUAGE SQL SET X = 1", fail(E::UnsupportedCompound)},
        {"CREATE OR REPLACE FUNCTION", "create or replace function f() returns int return 1",
         fail(E::UnsupportedCompound)},
        {"CREATE TRIGGER", "CREATE TRIGGER T AFTER INSERT ON X", fail(E::UnsupportedCompound)},
        {"ALTER PROCEDURE", "ALTER PROCEDURE P REPLACE", fail(E::UnsupportedCompound)},
        {"declared temporary table", "DECLARE GLOBAL TEMPORARY TABLE SESSION.T (A INT)",
         std::vector<Piece>{{"DECLARE GLOBAL TEMPORARY TABLE SESSION.T (A INT)", "", true}}},
        {"quoted keyword is a name", "SELECT \"BEGIN\", \"END\" FROM T",
         std::vector<Piece>{{"SELECT \"BEGIN\", \"END\" FROM T", "", true}}},
        {"later compound fails the split", "SELECT 1; BEGIN", fail(E::UnsupportedCompound)},
        {"directive and procedure", "--#SET TERMINATOR @\n" + procedure + "@\n",
         std::vector<Piece>{
             {"", "", false}, {"--#SET TERMINATOR @", "", false}, {"\n" + procedure, "@", true}, {"\n", "", false}}},
        {"at sign ends words", "--#SET TERMINATOR @\nSELECT X@SELECT Y@",
         std::vector<Piece>{{"", "", false},
                            {"--#SET TERMINATOR @", "", false},
                            {"\nSELECT X", "@", true},
                            {"SELECT Y", "@", true},
                            {"", "", false}}},
        {"back to semicolon", "--#SET TERMINATOR @\nSELECT 1@\n-- #set terminator ;\nSELECT 2; SELECT 3",
         std::vector<Piece>{{"", "", false},
                            {"--#SET TERMINATOR @", "", false},
                            {"\nSELECT 1", "@", true},
                            {"\n-- #set terminator ;", "", false},
                            {"\nSELECT 2", ";", true},
                            {" SELECT 3", "", true}}},
        {"custom terminator skips structure", "--#SET TERMINATOR ^\nSELECT 1) ; END^",
         std::vector<Piece>{
             {"", "", false}, {"--#SET TERMINATOR ^", "", false}, {"\nSELECT 1) ; END", "^", true}, {"", "", false}}},
        {"directive after unterminated statement", "SELECT 1\n--#SET TERMINATOR @\nSELECT 2@",
         fail(E::UnsupportedTerminator)},
        {"directive after statement on its line is a comment", "SELECT 1; --#SET TERMINATOR @\nSELECT 2@",
         std::vector<Piece>{{"SELECT 1", ";", true}, {" --#SET TERMINATOR @\nSELECT 2@", "", true}}},
        {"two-character terminator", "--#SET TERMINATOR ##\n", fail(E::UnsupportedTerminator)},
        {"terminator with a further word", "--#SET TERMINATOR @ now\n", fail(E::UnsupportedTerminator)},
        {"terminator missing", "--#SET TERMINATOR\n", fail(E::UnsupportedTerminator)},
        {"unsupported terminator character", "--#SET TERMINATOR $\n", fail(E::UnsupportedTerminator)},
        {"overlong directive", "--#SET TERMINATOR @" + std::string(120, ' ') + "\n", fail(E::UnsupportedTerminator)},
        {"TERMINATORS is a comment", "--#SET TERMINATORS @\nSELECT 1",
         std::vector<Piece>{{"--#SET TERMINATORS @\nSELECT 1", "", true}}},
        {"#SET alone is a comment", "--#SET\nSELECT 1", std::vector<Piece>{{"--#SET\nSELECT 1", "", true}}},
        {"unclosed string after good statements", repeat("SELECT 1;\n", 50) + "SELECT 'abc", fail(E::UnclosedString)},
        {"unclosed string wins over earlier structure", "SELECT (1; SELECT 'x", fail(E::UnclosedString)},
        {"unclosed identifier", "SELECT \"x", fail(E::UnclosedIdentifier)},
        {"unclosed block comment", "SELECT 1 /* x", fail(E::UnclosedComment)},
        {"line comment at end", "SELECT 1 -- x", std::vector<Piece>{{"SELECT 1 -- x", "", true}}},
        {"custom terminator nesting", "--#SET TERMINATOR @\n" + repeat("(", 33) + "@", fail(E::NestingLimit)},
        {"semicolon nesting", repeat("(", 33), fail(E::NestingLimit)},
        {"CASE nesting", "SELECT " + repeat("CASE ", 33), fail(E::NestingLimit)},
        {"comment nesting", repeat("/*", 33), fail(E::NestingLimit)},
        {"token limit", repeat("a ", 8193), fail(E::TokenLimit)},
        {"token limit under custom terminator", "--#SET TERMINATOR @\n" + repeat("a ", 8192), fail(E::TokenLimit)},
    };
    for (const auto& c : cases) {
        auto got = split_script(c.text, U';', {}, false, std::nullopt);
        if (!c.want) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.want.error()) << c.name << ": " << to_string(got.error());
            // want holds no pieces in this row, so the comparison below must be skipped.
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name << ": " << to_string(got.error());
        // With no stop offset the whole text must have been read.
        EXPECT_TRUE(got->complete) << c.name;
        EXPECT_EQ(pieces(c.text, *got), *c.want) << c.name;
    }
}

TEST(SplitScript, StopsAtTheFirstTerminatorAtOrAfterTheStopOffset) {
    struct Case {
        std::string name;
        std::string text;
        char32_t terminator;
        std::uint64_t stop;
        std::vector<Piece> want;
        // True when the split ran to the end of the text because no terminator was left at or
        // after the stop.
        bool complete;
    };
    // In SELECT 1; SELECT 2; SELECT 3 the semicolons are at 8 and 18. Stops 0 and 8 both end at
    // the first, stop 9 runs on to the second. Text behind that point has no effect, so the open
    // parenthesis in SELECT 1; SELECT ( raises no error. A custom terminator adds no empty last
    // span: in A@B@C, stop 2 lies between the marks at 1 and 3 and gives just A and B.
    const std::vector<Case> cases = {
        // The semicolon chunk handed to the statement splitter ends with the
        // terminator, which leaves an empty span after it.
        {"semicolon at start",
         "SELECT 1; SELECT 2; SELECT 3",
         U';',
         0,
         {{"SELECT 1", ";", true}, {"", "", false}},
         false},
        {"semicolon at the stop",
         "SELECT 1; SELECT 2; SELECT 3",
         U';',
         8,
         {{"SELECT 1", ";", true}, {"", "", false}},
         false},
        {"second statement",
         "SELECT 1; SELECT 2; SELECT 3",
         U';',
         9,
         {{"SELECT 1", ";", true}, {" SELECT 2", ";", true}, {"", "", false}},
         false},
        {"past the last terminator",
         "SELECT 1; SELECT 2",
         U';',
         12,
         {{"SELECT 1", ";", true}, {" SELECT 2", "", true}},
         true},
        {"does not look past the stop",
         "SELECT 1; SELECT (",
         U';',
         0,
         {{"SELECT 1", ";", true}, {"", "", false}},
         false},
        {"custom terminator", "A@B@C", U'@', 2, {{"A", "@", true}, {"B", "@", true}}, false},
        {"at a directive",
         "--#SET TERMINATOR @\nA@B",
         U';',
         5,
         {{"", "", false}, {"--#SET TERMINATOR @", "", false}},
         false},
    };
    for (const auto& c : cases) {
        auto got = split_script(c.text, c.terminator, {}, false, c.stop);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << to_string(got.error());
        EXPECT_EQ(got->complete, c.complete) << c.name;
        EXPECT_EQ(pieces(c.text, *got), c.want) << c.name;
    }
}

// The fourth argument tells that a statement is already open, the third gives the text before the
// script on its first line.
TEST(SplitScript, PendingContentAndLinePrefix) {
    // A statement begun before the text forbids a directive at its start.
    EXPECT_EQ(split_script("--#SET TERMINATOR @\n", U';', {}, true, std::nullopt).error(),
              SqlStatementError::UnsupportedTerminator);
    // A directive on the first line counts only when the text before it on that line is blank.
    auto after_statement = split_script("--#SET TERMINATOR @\nA@", U';', "SELECT 1; ", false, std::nullopt);
    ASSERT_TRUE(after_statement);
    // SELECT 1; stands before the directive on its line, so the directive is a plain comment, the
    // semicolon stays in force and A@ is part of one statement.
    EXPECT_EQ(content_spans(*after_statement).size(), 1u);
    auto after_blanks = split_script("--#SET TERMINATOR @\nA@", U';', "  ", false, std::nullopt);
    ASSERT_TRUE(after_blanks);
    // The four are the empty span before the directive, the directive, the line break with A ended
    // by @, and the empty rest.
    EXPECT_EQ(after_blanks->spans.size(), 4u);
}

TEST(TerminatorDirective, Parse) {
    struct Case {
        std::string text;
        std::string prefix;
        // Three outcomes: a character, no directive at all, or an error for a directive that names
        // no usable terminator.
        std::expected<std::optional<char32_t>, SqlStatementError> want;
    };
    using R = std::optional<char32_t>;
    // The words match in either case, with blanks or a tab between them, and a no-break space may
    // stand in front. Only a line comment that starts its line counts: x or SELECT 1; before it,
    // or a block comment, gives R{}. TERMINATORS is another word, so that row is no directive
    // rather than a bad one.
    const std::vector<Case> cases = {
        {"--#SET TERMINATOR @", "", R{U'@'}},
        {"-- #set terminator ^", "", R{U'^'}},
        {"  --#SET\tTERMINATOR  ~  ", "", R{U'~'}},
        {"\xC2\xA0--#SET TERMINATOR !", "", R{U'!'}},
        {"--#SET TERMINATOR ;", "", R{U';'}},
        {"--#SET TERMINATOR ##", "", std::unexpected(SqlStatementError::UnsupportedTerminator)},
        {"--#SET TERMINATOR @ x", "", std::unexpected(SqlStatementError::UnsupportedTerminator)},
        {"--#SET TERMINATORS @", "", R{}},
        {"--#SET", "", R{}},
        {"--SET TERMINATOR @", "", R{}},
        {"/*#SET TERMINATOR @*/", "", R{}},
        {"x --#SET TERMINATOR @", "", R{}},
        {"--#SET TERMINATOR @", "SELECT 1; ", R{}},
        {"--#SET TERMINATOR @", " \t", R{U'@'}},
    };
    for (const auto& c : cases) {
        auto tokens = tokenizer::tokenize_bounded(c.text);
        ASSERT_TRUE(tokens && !tokens->empty()) << c.text;
        // The comment is the last token in each row, also in the one where x precedes it.
        EXPECT_EQ(parse_terminator_directive(c.text, tokens->back(), c.prefix), c.want) << c.text;
    }
    EXPECT_EQ(terminator_character("@"), U'@');
    // No value means that the text isn't exactly one supported character.
    EXPECT_EQ(terminator_character("$"), std::nullopt);
    EXPECT_EQ(terminator_character("@@"), std::nullopt);
}

}  // namespace
}  // namespace devoro::statements::script
