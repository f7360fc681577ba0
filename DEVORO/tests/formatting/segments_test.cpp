// Segments of a document: kinds, parents, extents and the text kept as written.

#include <gtest/gtest.h>

#include <string>

#include "DEVORO/src/formatting/formatting.hpp"
#include "DEVORO/src/formatting/segments/segments.hpp"
#include "DEVORO/tests/support/case_names.hpp"

namespace devoro::formatting {
namespace {

// Flattens the segments built from a document into one line of text each, so that a whole tree can
// be compared with a single expected string. `describe` runs `build_segments` and prints every
// segment through `kind_name`, with tokens shown by their source text rather than by index. The
// table covers statement boundaries, nesting, labels, routine headers and text that must stay as
// written. The limits test skips the printing and calls the builder directly, just inside and just
// outside its ceilings.
std::string_view kind_name(SegmentKind k) {
    switch (k) {
        case SegmentKind::ElseIf:
            return "ElseIf";
        case SegmentKind::Else:
            return "Else";
        case SegmentKind::When:
            return "When";
        case SegmentKind::Until:
            return "Until";
        case SegmentKind::Statement:
            return "Statement";
        case SegmentKind::SchemaDefinition:
            return "Schema";
        case SegmentKind::RoutineDefinition:
            return "Routine";
        case SegmentKind::Compound:
            return "Compound";
        case SegmentKind::If:
            return "If";
        case SegmentKind::While:
            return "While";
        case SegmentKind::Loop:
            return "Loop";
        case SegmentKind::Repeat:
            return "Repeat";
        case SegmentKind::For:
            return "For";
        case SegmentKind::Case:
            return "Case";
        case SegmentKind::Handler:
            return "Handler";
        case SegmentKind::Verbatim:
            return "Verbatim";
    }
    // Reached only by a value that matches no case above. Leaving out a `default` label lets
    // compilers warn when a new kind is added without a name.
    return "?";
}

// One line per segment: "index:Kind^parent first..last [body=x] [closed=x] [keep=x] [Incomplete|Kept]",
// tokens shown by their text.
std::string describe(std::string_view text) {
    WorkCounter counter;
    auto doc = segments::build_segments(text, counter);
    // A failed build becomes text too, so a table case that fails shows the reason in the string
    // comparison.
    if (!doc) return std::string("failure ") + std::string(to_string(doc.error()));
    // Tokens hold positions rather than characters, so the source text is needed to print them. An
    // index equal to the token count is shown as "<end>" instead of reading past the vector.
    auto tok = [&](std::size_t i) -> std::string {
        if (i >= doc->tokens.size()) return "<end>";
        return std::string(doc->tokens[i].text(text));
    };
    std::string out;
    for (std::size_t i = 0; i < doc->segments.size(); ++i) {
        const FormattingSegment& s = doc->segments[i];
        // The newline goes before each segment but the first, so expected strings have none at the
        // end.
        if (!out.empty()) out += "\n";
        out += std::to_string(i) + ":" + std::string(kind_name(s.kind));
        // The parent is printed as an index into the same list, matching the number at the start
        // of the parent's own line.
        if (s.parent) out += "^" + std::to_string(*s.parent);
        // `end_token` is exclusive, so the last token is one before it, and zero is caught before
        // the subtraction. In "SELECT 1; SELECT 2" the first segment ends at 2, the index of the
        // semicolon, and prints as "SELECT..1".
        out += " " + tok(s.first_token) + ".." + (s.end_token > 0 ? tok(s.end_token - 1) : "<none>");
        // The optional fields are printed only when set, so an expected string without "keep="
        // also asserts that nothing is kept.
        if (s.body_start) out += " body=" + tok(*s.body_start);
        if (s.closed_by) out += " closed=" + tok(*s.closed_by);
        if (s.keep_from) out += " keep=" + tok(*s.keep_from);
        // A layout that is neither of these two prints nothing, so a line without a suffix means
        // an ordinary segment.
        if (s.layout == SegmentLayout::Incomplete) out += " Incomplete";
        if (s.layout == SegmentLayout::Kept) out += " Kept";
    }
    return out;
}

struct SegmentsCase {
    const char* name;
    std::string text;
    std::string expected;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// dumping the object's bytes.
void PrintTo(const SegmentsCase& c, std::ostream* os) { *os << c.name; }

class Segments : public ::testing::TestWithParam<SegmentsCase> {};

TEST_P(Segments, Describe) { EXPECT_EQ(describe(GetParam().text), GetParam().expected); }

// Tokens appear by text, so "IF..IF" runs from the opening `IF` to the one in `END IF`. In
// `if_branches` the `ElseIf` and `Else` segments cover only their headers; they and the statements
// of all branches share the If, segment 2, as parent. A wrong closer such as `END WHILE` leaves
// the If Incomplete from that `END`, and the enclosing segments carry a keep mark as well. A
// trigger becomes one Verbatim segment that also swallows the statement after it. A terminator
// directive takes effect between statements, but inside one it makes that statement Kept.
INSTANTIATE_TEST_SUITE_P(
    Documents, Segments,
    ::testing::Values(
        SegmentsCase{"two_statements", "SELECT 1; SELECT 2",
                     "0:Statement SELECT..1 body=1\n1:Statement SELECT..2 body=2"},
        SegmentsCase{"lone_semicolon_makes_nothing", "SELECT 1; ; SELECT 2",
                     "0:Statement SELECT..1 body=1\n1:Statement SELECT..2 body=2"},
        SegmentsCase{"top_level_compound", "BEGIN SELECT 1; END",
                     "0:Compound BEGIN..END body=SELECT closed=END\n1:Statement^0 SELECT..1 body=1"},
        SegmentsCase{
            "if_branches",
            "CREATE PROCEDURE P() BEGIN IF x THEN SET a = 1; ELSEIF y THEN SET a = 2; ELSE SET a = 3; END IF; END",
            "0:Routine CREATE..END body=BEGIN\n1:Compound^0 BEGIN..END body=IF closed=END\n"
            "2:If^1 IF..IF body=SET closed=END\n3:Statement^2 SET..1 body=a\n4:ElseIf^2 ELSEIF..THEN body=SET\n"
            "5:Statement^2 SET..2 body=a\n6:Else^2 ELSE..ELSE body=SET\n7:Statement^2 SET..3 body=a"},
        SegmentsCase{
            "end_while_closing_if_kept", "CREATE PROCEDURE P() BEGIN IF x THEN SET a = 1; END WHILE; END",
            "0:Routine CREATE..END body=BEGIN keep=END Kept\n1:Compound^0 BEGIN..END body=IF keep=END Incomplete\n"
            "2:If^1 IF..END body=SET keep=END Incomplete\n3:Statement^2 SET..1 body=a"},
        SegmentsCase{"end_label_after_unlabelled_begin_kept", "BEGIN SET a = 1; END x",
                     "0:Compound BEGIN..x body=SET keep=END Kept\n1:Statement^0 SET..1 body=a"},
        SegmentsCase{
            "labelled_loop_takes_its_label", "BEGIN l1: LOOP SET a = 1; END LOOP l1; END",
            "0:Compound BEGIN..END body=l1 closed=END\n1:Loop^0 l1..l1 body=SET closed=END\n2:Statement^1 SET..1 "
            "body=a"},
        SegmentsCase{
            "loop_with_other_label_kept", "BEGIN l1: LOOP SET a = 1; END LOOP l2; END",
            "0:Compound BEGIN..END body=l1 keep=l2 Kept\n1:Loop^0 l1..LOOP body=SET closed=END\n2:Statement^1 SET..1 "
            "body=a"},
        SegmentsCase{
            "routine_body", "CREATE PROCEDURE P() LANGUAGE SQL BEGIN SET a = 1; END",
            "0:Routine CREATE..END body=BEGIN\n1:Compound^0 BEGIN..END body=SET closed=END\n2:Statement^1 SET..1 "
            "body=a"},
        SegmentsCase{"routine_without_parameter_list_kept", "CREATE PROCEDURE P LANGUAGE SQL BEGIN SET a = 1; END",
                     "0:Routine CREATE..END keep=LANGUAGE Kept"},
        SegmentsCase{"routine_single_statement_body", "CREATE PROCEDURE P() LANGUAGE SQL SET X = 1",
                     "0:Routine CREATE..1 body=SET\n1:Statement^0 SET..1 body=X"},
        SegmentsCase{"set_option_is_a_header_option",
                     "CREATE PROCEDURE P() LANGUAGE SQL SET OPTION DBGVIEW = *SOURCE BEGIN END",
                     "0:Routine CREATE..END body=BEGIN\n1:Compound^0 BEGIN..END body=END closed=END"},
        SegmentsCase{"external_name_kept", "CREATE PROCEDURE P() EXTERNAL NAME 'LIB/PGM' LANGUAGE RPGLE",
                     "0:Routine CREATE..RPGLE keep=EXTERNAL Kept"},
        SegmentsCase{"no_external_action_not_kept",
                     "CREATE FUNCTION F() RETURNS INT LANGUAGE SQL NOT DETERMINISTIC NO EXTERNAL ACTION RETURN 1",
                     "0:Routine CREATE..1 body=RETURN\n1:Statement^0 RETURN..1 body=1"},
        SegmentsCase{"trigger_verbatim_to_end", "CREATE TRIGGER T AFTER INSERT ON X FOR EACH ROW SET A = 1; SELECT 1",
                     "0:Verbatim CREATE..1 body=TRIGGER keep=CREATE Kept"},
        SegmentsCase{
            "handler_with_statement",
            "CREATE PROCEDURE P() BEGIN DECLARE CONTINUE HANDLER FOR SQLSTATE '02000', NOT FOUND SET done = 1; "
            "DECLARE C1 CURSOR FOR SELECT 1; END",
            "0:Routine CREATE..END body=BEGIN\n1:Compound^0 BEGIN..END body=DECLARE closed=END\n"
            "2:Handler^1 DECLARE..1 body=SET\n3:Statement^2 SET..1 body=done\n4:Statement^1 DECLARE..1 body=C1"},
        SegmentsCase{
            "block_word_after_handler_kept",
            "BEGIN DECLARE EXIT HANDLER FOR NOT FOUND (IF x THEN SET a = 1; END IF); SET b = 2; END",
            "0:Compound BEGIN..END body=DECLARE keep=IF Kept\n1:Statement^0 DECLARE..END body=EXIT keep=IF Kept"},
        SegmentsCase{"unmatched_parenthesis", "SELECT a) FROM t", "0:Statement SELECT..t body=a keep=) Incomplete"},
        SegmentsCase{
            "terminator_directive_between_statements", "--#SET TERMINATOR @\nBEGIN SET a = 1; END@ SELECT 1@",
            "0:Compound BEGIN..END body=SET closed=END\n1:Statement^0 SET..1 body=a\n2:Statement SELECT..1 body=1"},
        SegmentsCase{"terminator_directive_inside_statement", "SELECT 1\n--#SET TERMINATOR @\nFROM t; SELECT 2",
                     "0:Statement SELECT..2 body=1 keep=--#SET TERMINATOR @ Kept"},
        SegmentsCase{"unterminated_string", "SELECT 1; SELECT 'abc",
                     "0:Statement SELECT..1 body=1\n1:Statement SELECT..'abc body='abc keep='abc Kept"},
        SegmentsCase{"top_level_declare_kept_to_end", "DECLARE x INT; SELECT 1",
                     "0:Verbatim DECLARE..1 body=x keep=DECLARE Kept"}),
    case_names::NamedCase{});

TEST(SegmentLimits, TokensAndBlocks) {
    std::string tokens;
    // Each "a " is one token, so this reaches exactly 8192, the largest count accepted.
    for (int i = 0; i < 8192; ++i) tokens += "a ";
    WorkCounter c1;
    EXPECT_TRUE(segments::build_segments(tokens, c1).has_value());
    tokens += "a";
    // Every build gets its own counter, so work spent on an earlier document cannot cause a later
    // `Limit`.
    WorkCounter c2;
    auto over = segments::build_segments(tokens, c2);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), FormatFailure::Limit);

    // Builds `n` blocks inside each other and closes them all: `nested(2)` is "BEGIN BEGIN END;
    // END; ".
    auto nested = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "BEGIN ";
        for (int i = 0; i < n; ++i) s += "END; ";
        return s;
    };
    WorkCounter c3;
    EXPECT_TRUE(segments::build_segments(nested(32), c3).has_value());
    WorkCounter c4;
    // 33 levels make only 99 tokens, far below the token ceiling, so this `Limit` comes from the
    // depth. 32 levels passed just above.
    auto deep = segments::build_segments(nested(33), c4);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), FormatFailure::Limit);

    WorkCounter c5;
    // This is 2^18 + 1 bytes. Blanks form no tokens and open no blocks, so neither of the two
    // ceilings tested above can be the cause. Only the refused side is checked for length.
    auto big = segments::build_segments(std::string(262'145, ' '), c5);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error(), FormatFailure::Limit);
}

}  // namespace
}  // namespace devoro::formatting
