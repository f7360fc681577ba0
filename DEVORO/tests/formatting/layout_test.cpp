// Layout of statements, queries, expressions and blocks: input text -> formatted
// text (tab size 4, spaces), one table per behaviour.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DEVORO/tests/formatting/format_support.hpp"
#include "DEVORO/tests/support/case_names.hpp"

namespace devoro::formatting {
namespace {

// One row of the tables below. Rows come in three kinds: text laid out in full, text returned as
// it was, and text laid out up to the point where the formatter stops. The last kind shows in
// case_without_then_kept, where the line breaks after SELECT but "CASE WHEN a = 1 'x' END FROM t"
// stays on one line. When a change to the formatter alters a row, first work out which kind the
// row is meant to hold.
struct LayoutCase {
    // Identifies the row in test output. Googletest wants generated parameter names to be unique
    // within a suite and made of letters, digits and underscores, so a new row should keep to that
    // form. The pointer owns nothing; the rows pass string literals, which live as long as the
    // program.
    const char* name;
    // The exact text given to the formatter. Odd spacing is deliberate, as it shows what is
    // normalised and what is left alone: "DELETE   FROM\tt" comes out with single blanks, while
    // "UPDATE t   x" keeps its three because without a SET the statement is not laid out. Do not
    // tidy the blanks, tabs or line breaks in these strings. A closing terminator is optional, and
    // many rows end without one.
    std::string input;
    // The complete output, with no line break added at the end. For statements kept as written
    // inside a block, the columns follow from the shift of the first line. FETCH at column 0 with
    // INTO at 2 becomes 8 and 10 inside a WHILE, and MERGE at 12 with WHEN at 14 becomes 4 and 6.
    // Where the shift would pass the statement's own column, the line aligns with it: FETCH at 8
    // with INTO at 2 gives 4 and 4.
    std::string expected;
};

// Googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// LayoutCase. Without it a failing row would be described by a dump of the object's bytes instead
// of its name.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; it ties the row type to the one test body below. The four tables
// (Statements, Queries, Expressions, Blocks) are separate instantiations of this fixture, so a new
// table needs only another instantiation with a prefix of its own, and a new behaviour usually
// just a row in the table that fits.
class Layout : public ::testing::TestWithParam<LayoutCase> {};

// Runs once for each row of each table. The row's input goes through format_text, which asks the
// formatter for edits and applies them, so a row also fails when the edits are out of order or
// point outside the text: apply_edits throws, and googletest reports the exception as a failure. A
// row covers one pass only; that a second pass changes nothing is checked on the generated
// scripts.
TEST_P(Layout, FormatsToExpectedText) {
    // A reference is enough, as googletest keeps the parameter alive while the test runs.
    const LayoutCase& c = GetParam();
    // Relies on the defaults of Options, four blanks to a level, and on the missing range, which
    // means the whole text. Changing those defaults would invalidate nearly all multi-line rows at
    // once, for example "SELECT\n    *\nFROM t", whose item stands at column 4.
    auto formatted = test_support::format_text(c.input);
    // Has to be fatal, because the next line dereferences the result and that is undefined when it
    // holds an error. Text the formatter cannot lay out is no failure here: the MERGE row expects
    // success and its own input back. No row can therefore describe a returned error; that would
    // need a separate test.
    ASSERT_TRUE(formatted.has_value()) << to_string(formatted.error());
    // Compares every character, including letter case and blanks at line ends. Small differences
    // in the input matter: "SELECT a, b" puts each item on its own line, while "SELECT 1, 2" keeps
    // the numbers together as "1, 2". Likewise "ORDER BY a" stays on one line, but "ORDER BY a, b"
    // moves both keys to indented lines of their own. Check such a neighbouring row before
    // changing an expected text.
    EXPECT_EQ(*formatted, c.expected);
}

// Statement layout.
INSTANTIATE_TEST_SUITE_P(
    Statements, Layout,
    ::testing::Values(
        LayoutCase{"update_example", "update t set a=x,b=(y) where c=3 and d=4",
                   "update t\nset\n    a=x,\n    b=(y)\nwhere\n    c=3\n    and d=4"},
        LayoutCase{"create_table_columns", "CREATE TABLE t (a INT, b DECIMAL(10, 2))",
                   "CREATE TABLE t (\n    a INT,\n    b DECIMAL(10, 2)\n)"},
        LayoutCase{"call_arguments", "CALL p(a,b)", "CALL p(a, b)"},
        LayoutCase{"delete_without_where", "DELETE   FROM\tt", "DELETE FROM t"},
        LayoutCase{"delete_with_where", "DELETE FROM t WHERE a = 1 OR b = 2",
                   "DELETE FROM t\nWHERE\n    a = 1\n    OR b = 2"},
        LayoutCase{"update_without_set_unchanged", "UPDATE t   x", "UPDATE t   x"},
        LayoutCase{"set_without_value_only_space_after_set", "SET   x =", "SET x ="},
        LayoutCase{"insert_values", "INSERT INTO t VALUES (1, 2)", "INSERT INTO t\nVALUES\n    (1, 2)"},
        LayoutCase{"insert_columns_and_query", "INSERT INTO t (a, b) SELECT x, y FROM u",
                   "INSERT INTO t (\n    a,\n    b\n)\nSELECT\n    x,\n    y\nFROM u"},
        LayoutCase{"numeric_assignments_stay_joined", "update t set a=1,b=2", "update t\nset\n    a=1,b=2"},
        LayoutCase{"create_view", "CREATE OR REPLACE VIEW v AS SELECT a FROM t",
                   "CREATE OR REPLACE VIEW v AS\n    SELECT\n        a\n    FROM t"},
        LayoutCase{"create_table_like", "CREATE  TABLE t  LIKE u", "CREATE TABLE t LIKE u"},
        LayoutCase{"create_table_as", "CREATE TABLE t AS (SELECT a FROM u) WITH DATA",
                   "CREATE TABLE t AS\n    (\n        SELECT\n            a\n        FROM u\n    ) WITH DATA"},
        LayoutCase{"set_expression", "SET  x = COALESCE(a,b)", "SET x = COALESCE(a, b)"},
        LayoutCase{"signal_at_top_level_is_verbatim", "SIGNAL   SQLSTATE '75001'", "SIGNAL   SQLSTATE '75001'"},
        LayoutCase{"lower_case_kept", "select a from t", "select\n    a\nfrom t"},
        LayoutCase{"unknown_statement_unchanged", "MERGE INTO t USING u ON t.k = u.k",
                   "MERGE INTO t USING u ON t.k = u.k"}),
    case_names::NamedCase{});

// Query layout.
INSTANTIATE_TEST_SUITE_P(
    Queries, Layout,
    ::testing::Values(
        LayoutCase{
            "query_example",
            "SELECT a, CASE WHEN x = 1 THEN 'y' ELSE 'n' END AS c FROM t1 LEFT JOIN t2 ON t1.k = t2.k AND t1.j = t2.j "
            "WHERE a > 0 AND (b = 1 OR b = 2) GROUP BY a, c ORDER BY a",
            "SELECT\n    a,\n    CASE\n        WHEN x = 1 THEN 'y'\n        ELSE 'n'\n    END AS c\nFROM t1\nLEFT "
            "JOIN t2\n"
            "    ON t1.k = t2.k\n        AND t1.j = t2.j\nWHERE\n    a > 0\n    AND (\n        b = 1\n        OR b = "
            "2\n"
            "    )\nGROUP BY\n    a,\n    c\nORDER BY a"},
        LayoutCase{"select_star", "SELECT * FROM t", "SELECT\n    *\nFROM t"},
        LayoutCase{"union_all", "SELECT a FROM t UNION ALL SELECT b FROM u",
                   "SELECT\n    a\nFROM t\nUNION ALL\nSELECT\n    b\nFROM u"},
        LayoutCase{"order_by_one_key", "SELECT a FROM t ORDER BY a", "SELECT\n    a\nFROM t\nORDER BY a"},
        LayoutCase{"order_by_two_keys", "SELECT a FROM t ORDER BY a, b",
                   "SELECT\n    a\nFROM t\nORDER BY\n    a,\n    b"},
        LayoutCase{"with_cte", "WITH x AS (SELECT 1) SELECT * FROM x",
                   "WITH x AS (\n    SELECT\n        1\n)\nSELECT\n    *\nFROM x"},
        LayoutCase{
            "with_two_ctes_and_columns", "WITH x (a,b) AS (SELECT 1, 2 FROM t), y AS (VALUES 1) SELECT * FROM x",
            "WITH x (a, b) AS (\n    SELECT\n        1, 2\n    FROM t\n),\ny AS (\n    VALUES\n        1\n)\nSELECT\n"
            "    *\nFROM x"},
        LayoutCase{"natural_join_stops", "SELECT a FROM a NATURAL JOIN b", "SELECT\n    a\nFROM a NATURAL JOIN b"},
        LayoutCase{"comma_list_then_join", "SELECT a FROM a, b JOIN c ON a.k = c.k",
                   "SELECT\n    a\nFROM a, b\nJOIN c\n    ON a.k = c.k"},
        LayoutCase{
            "two_joins", "SELECT a FROM a INNER JOIN b ON a.k = b.k LEFT OUTER JOIN c ON b.k = c.k WHERE a.x = 1",
            "SELECT\n    a\nFROM a\nINNER JOIN b\n    ON a.k = b.k\nLEFT OUTER JOIN c\n    ON b.k = c.k\nWHERE\n    "
            "a.x = 1"},
        LayoutCase{"second_from_not_a_clause", "SELECT a FROM t FROM u", "SELECT\n    a\nFROM t FROM u"},
        LayoutCase{"distinct_select", "SELECT DISTINCT a, b FROM t", "SELECT DISTINCT\n    a,\n    b\nFROM t"},
        LayoutCase{"fetch_first", "SELECT a FROM t FETCH   FIRST 5 ROWS ONLY",
                   "SELECT\n    a\nFROM t\nFETCH FIRST 5 ROWS ONLY"},
        LayoutCase{"parenthesised_term", "(SELECT a FROM t) ORDER BY a",
                   "(\n    SELECT\n        a\n    FROM t\n)\nORDER BY a"},
        LayoutCase{"subquery_in_from", "SELECT a FROM (SELECT a FROM t) AS x",
                   "SELECT\n    a\nFROM (\n    SELECT\n        a\n    FROM t\n) AS x"}),
    case_names::NamedCase{});

// Expression and condition layout.
INSTANTIATE_TEST_SUITE_P(
    Expressions, Layout,
    ::testing::Values(
        LayoutCase{"numeric_list_one_item", "SELECT 1, 2 FROM t", "SELECT\n    1, 2\nFROM t"},
        LayoutCase{"window", "SELECT ROW_NUMBER() OVER (PARTITION BY a ORDER BY b) FROM t",
                   "SELECT\n    ROW_NUMBER() OVER (\n        PARTITION BY a\n        ORDER BY b\n    )\nFROM t"},
        LayoutCase{"window_name_only", "SELECT SUM(x) OVER (w) FROM t", "SELECT\n    SUM(x) OVER (w\n    )\nFROM t"},
        LayoutCase{"arguments_with_case", "SELECT f(CASE WHEN a THEN 1 END, 2) FROM t",
                   "SELECT\n    f(\n        CASE\n            WHEN a THEN 1\n        END,\n        2\n    )\nFROM t"},
        LayoutCase{"case_without_then_kept", "SELECT CASE WHEN a = 1 'x' END FROM t",
                   "SELECT\n    CASE WHEN a = 1 'x' END FROM t"},
        LayoutCase{"simple_case", "SELECT CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END FROM t",
                   "SELECT\n    CASE x\n        WHEN 1 THEN 'a'\n        WHEN 2 THEN 'b'\n    END\nFROM t"},
        LayoutCase{"between_and_not_broken", "SELECT a FROM t WHERE a BETWEEN 1 AND 2 AND b = 3",
                   "SELECT\n    a\nFROM t\nWHERE\n    a BETWEEN 1 AND 2\n    AND b = 3"},
        LayoutCase{"in_list_breaks_only_before_or", "SELECT a FROM t WHERE x IN (1, 2) OR y = 3",
                   "SELECT\n    a\nFROM t\nWHERE\n    x IN (1, 2)\n    OR y = 3"},
        LayoutCase{"not_group", "SELECT a FROM t WHERE NOT (a = 1 OR b = 2)",
                   "SELECT\n    a\nFROM t\nWHERE\n    NOT (\n        a = 1\n        OR b = 2\n    )"},
        LayoutCase{
            "exists_subquery", "SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.k AND u.x = 1)",
            "SELECT\n    a\nFROM t\nWHERE\n    EXISTS (\n        SELECT\n            1\n        FROM u\n        WHERE\n"
            "            u.k = t.k\n            AND u.x = 1\n    )"},
        LayoutCase{"item_ending_with_operator", "SELECT a + FROM t", "SELECT a + FROM t"},
        LayoutCase{"condition_starting_with_star", "SELECT a FROM t WHERE * = 1", "SELECT\n    a\nFROM t\nWHERE * = 1"},
        LayoutCase{
            "protected_gaps", "SELECT x'41', DATE '2024-01-01', MYLIB.MYTABLE, MYLIB/MYFILE, a <= b FROM t",
            "SELECT\n    x'41',\n    DATE '2024-01-01',\n    MYLIB.MYTABLE,\n    MYLIB/MYFILE,\n    a <= b\nFROM t"},
        LayoutCase{"split_operator_pair_stops_list", "SELECT a, a < = b FROM t", "SELECT\n    a, a < = b FROM t"},
        LayoutCase{"line_comment_stays", "SELECT a -- note\nFROM t", "SELECT\n    a -- note\nFROM t"},
        LayoutCase{"block_comment_stays_on_line", "SELECT a /* c */, b FROM t",
                   "SELECT\n    a /* c */,\n    b\nFROM t"}),
    case_names::NamedCase{});

// Routine definitions and compound blocks (the text after a terminator directive).
INSTANTIATE_TEST_SUITE_P(
    Blocks, Layout,
    ::testing::Values(
        LayoutCase{
            "procedure_example",
            "CREATE PROCEDURE p (IN a INT, OUT b INT) LANGUAGE SQL BEGIN DECLARE x INT DEFAULT 0; IF a > 0 THEN SET b "
            "= "
            "1; ELSE SET b = 2; END IF; END",
            "CREATE PROCEDURE p (\n    IN a INT,\n    OUT b INT\n)\nLANGUAGE SQL\nBEGIN\n    DECLARE x INT DEFAULT 0;\n"
            "    IF a > 0 THEN\n        SET b = 1;\n    ELSE\n        SET b = 2;\n    END IF;\nEND"},
        LayoutCase{
            "if_condition_with_and", "CREATE PROCEDURE p () BEGIN IF a > 0 AND b > 0 THEN SET c = 1; END IF; END",
            "CREATE PROCEDURE p ()\nBEGIN\n    IF a > 0\n    AND b > 0 THEN\n        SET c = 1;\n    END IF;\nEND"},
        LayoutCase{"if_without_then_kept", "CREATE PROCEDURE p () BEGIN IF a > 0  SET c = 1; END IF; END",
                   "CREATE PROCEDURE p ()\nBEGIN IF a > 0  SET c = 1; END IF; END"},
        LayoutCase{"elseif_without_then_withdraws_if",
                   "CREATE PROCEDURE p () BEGIN IF a THEN SET c = 1; ELSEIF b SET c = 2; END IF; END",
                   "CREATE PROCEDURE p ()\nBEGIN\n    IF a THEN SET c = 1; ELSEIF b SET c = 2; END IF;\nEND"},
        LayoutCase{
            "simple_case_statement",
            "CREATE PROCEDURE p () BEGIN CASE x WHEN 1 THEN SET y = 1; ELSE SET y = 2; END CASE; END",
            "CREATE PROCEDURE p ()\nBEGIN\n    CASE x\n        WHEN 1 THEN\n            SET y = 1;\n        ELSE\n"
            "            SET y = 2;\n    END CASE;\nEND"},
        LayoutCase{"routine_without_parameters_kept", "CREATE PROCEDURE p  LANGUAGE SQL BEGIN SET x = 1; END",
                   "CREATE PROCEDURE p  LANGUAGE SQL BEGIN SET x = 1; END"},
        LayoutCase{"not_deterministic_one_line",
                   "CREATE FUNCTION f () RETURNS INT LANGUAGE SQL NOT  DETERMINISTIC RETURN   1",
                   "CREATE FUNCTION f ()\nRETURNS INT\nLANGUAGE SQL\nNOT DETERMINISTIC\nRETURN 1"},
        LayoutCase{
            "signal_leave_iterate_in_body",
            "CREATE PROCEDURE p () BEGIN l1: LOOP ITERATE   l1; END LOOP; SIGNAL   SQLSTATE '75001'; END",
            "CREATE PROCEDURE p ()\nBEGIN\n    l1: LOOP\n        ITERATE l1;\n    END LOOP;\n    SIGNAL SQLSTATE "
            "'75001';\nEND"},
        LayoutCase{"routine_without_language_sql_keeps_return_in_header",
                   "CREATE FUNCTION f () RETURNS INT NOT DETERMINISTIC RETURN 1",
                   "CREATE FUNCTION f ()\nRETURNS INT\nNOT DETERMINISTIC RETURN 1"},
        LayoutCase{
            "loops",
            "CREATE PROCEDURE p () BEGIN WHILE x < 10 DO SET x = x + 1; END WHILE; REPEAT SET x = x - 1; UNTIL x < 0 "
            "END REPEAT; END",
            "CREATE PROCEDURE p ()\nBEGIN\n    WHILE x < 10 DO\n        SET x = x + 1;\n    END WHILE;\n    REPEAT\n"
            "        SET x = x - 1;\n    UNTIL x < 0\n    END REPEAT;\nEND"},
        LayoutCase{
            "for_loop",
            "CREATE PROCEDURE p () BEGIN FOR v AS c CURSOR FOR SELECT a FROM t DO CALL q(v.a); END FOR; END",
            "CREATE PROCEDURE p ()\nBEGIN\n    FOR v AS c CURSOR FOR\n        SELECT\n            a\n        FROM t\n"
            "    DO\n        CALL q(v.a);\n    END FOR;\nEND"},
        LayoutCase{
            "handler", "CREATE PROCEDURE p () BEGIN DECLARE CONTINUE HANDLER FOR NOT FOUND SET done = 1; END",
            "CREATE PROCEDURE p ()\nBEGIN\n    DECLARE CONTINUE HANDLER FOR NOT FOUND\n        SET done = 1;\nEND"},
        LayoutCase{"labelled_loop", "CREATE PROCEDURE p () BEGIN l1: LOOP LEAVE l1; END LOOP l1; END",
                   "CREATE PROCEDURE p ()\nBEGIN\n    l1: LOOP\n        LEAVE l1;\n    END LOOP l1;\nEND"},
        LayoutCase{"label_before_plain_statement_keeps_the_rest", "BEGIN SET  a = 1; l1: SET b  = 2; SET c  = 3; END",
                   "BEGIN\n    SET a = 1; l1: SET b  = 2; SET c  = 3; END"},
        LayoutCase{"top_level_compound", "BEGIN SELECT 1 FROM t; END",
                   "BEGIN\n    SELECT\n        1\n    FROM t;\nEND"},
        LayoutCase{
            "cursor_statements_move_with_their_blocks",
            "CREATE PROCEDURE p () BEGIN DECLARE c CURSOR FOR SELECT a FROM t; OPEN c; l1: LOOP FETCH c INTO x; IF x "
            "= 0 THEN LEAVE l1; END IF; END LOOP; CLOSE c; END",
            "CREATE PROCEDURE p ()\nBEGIN\n    DECLARE c CURSOR FOR\n        SELECT\n            a\n        FROM t;\n"
            "    OPEN c;\n    l1: LOOP\n        FETCH c INTO x;\n        IF x = 0 THEN\n            LEAVE l1;\n"
            "        END IF;\n    END LOOP;\n    CLOSE c;\nEND"},
        LayoutCase{"statement_not_laid_out_keeps_its_continuation_lines",
                   "CREATE PROCEDURE p ()\nBEGIN\nWHILE x < 3 DO\nFETCH c\n  INTO x;\nEND WHILE;\nEND",
                   "CREATE PROCEDURE p ()\nBEGIN\n    WHILE x < 3 DO\n        FETCH c\n          INTO x;\n    END "
                   "WHILE;\nEND"},
        LayoutCase{"over_indented_statement_not_laid_out_moves_left",
                   "BEGIN\n            MERGE INTO t USING u ON t.k = u.k\n              WHEN MATCHED THEN DELETE;\nEND",
                   "BEGIN\n    MERGE INTO t USING u ON t.k = u.k\n      WHEN MATCHED THEN DELETE;\nEND"},
        LayoutCase{"continuation_left_of_its_statement_aligns_with_it", "BEGIN\n        FETCH c\n  INTO x;\nEND",
                   "BEGIN\n    FETCH c\n    INTO x;\nEND"},
        LayoutCase{"statement_not_laid_out_moves_with_its_terminator", "BEGIN\nFETCH c INTO x\n;\nEND",
                   "BEGIN\n    FETCH c INTO x\n    ;\nEND"},
        LayoutCase{"line_starting_at_a_name_separator_moves_with_its_block",
                   "BEGIN\nWHILE x < 3 DO\n/SET x = 1;\nEND WHILE;\nEND",
                   "BEGIN\n    WHILE x < 3 DO\n        /SET x = 1;\n    END WHILE;\nEND"},
        LayoutCase{"block_holding_lines_kept_as_written_stays_as_written",
                   "BEGIN\nWHILE x < 3 DO\nIF a SET b = 1;\nEND IF;\nEND WHILE;\nEND",
                   "BEGIN\nWHILE x < 3 DO\nIF a SET b = 1;\nEND IF;\nEND WHILE;\nEND"},
        LayoutCase{"line_between_operators_moves_with_its_while", "BEGIN\nWHILE x DO=\n ^END\nWHILE\nEND",
                   "BEGIN\n    WHILE x DO\n        =\n        ^END\n        WHILE\n        END"},
        LayoutCase{"loop_whose_body_kept_from_its_first_line_has_a_line_of_its_own_stays_as_written",
                   "BEGIN\nWHILE x DO=\n ^END\nWHILE^END\nC(;", "BEGIN\nWHILE x DO=\n ^END\nWHILE^END\nC(;"},
        LayoutCase{"continuation_line_moves_with_its_loop", "BEGIN\nLOOP\n  SET a = 1 +\n  2;\nEND LOOP;\nEND",
                   "BEGIN\n    LOOP\n        SET a = 1 +\n        2;\n    END LOOP;\nEND"},
        LayoutCase{"statement_kept_from_an_unmatched_parenthesis_moves_with_its_loop",
                   "BEGIN\nLOOP\n  S )2;\nEND LOOP;\nEND", "BEGIN\n    LOOP\n      S )2;\n    END LOOP;\nEND"},
        LayoutCase{"empty_statement_moves_with_its_loop", "BEGIN\nLOOP\nSET a = 1;\n ;\nEND LOOP;\nEND",
                   "BEGIN\n    LOOP\n        SET a = 1;\n     ;\n    END LOOP;\nEND"},
        LayoutCase{"empty_statement_moves_with_a_block_holding_nothing_else", "BEGIN\nBEGIN\n ;\nEND;\nEND",
                   "BEGIN\n    BEGIN\n     ;\n    END;\nEND"},
        LayoutCase{"line_between_operators_moves_with_a_while_not_laid_out",
                   "BEGIN\nWHILE DO=\n ^;\nEND WHILE;\nEND", "BEGIN\n    WHILE DO=\n     ^;\n    END WHILE;\nEND"},
        LayoutCase{"loop_open_at_a_terminator_stays_as_written_with_the_lines_after_it",
                   "--#SET TERMINATOR @\nCREATE PROCEDURE p ()\nBEGIN\nl1: LOOP@\n  SET a = 1;\nEND LOOP l1;\nEND@",
                   "--#SET TERMINATOR @\nCREATE PROCEDURE p ()\nBEGIN\nl1: LOOP@\n  SET a = 1;\nEND LOOP l1;\nEND@"},
        LayoutCase{"loop_open_at_a_terminator_keeps_its_column_left_of_a_line_kept_after_it",
                   "--#SET TERMINATOR @\nCREATE OR REPLACE PROCEDURE o()BEGIN\np:LOOP@\n W\nEND LOOP END\n",
                   "--#SET TERMINATOR @\nCREATE OR REPLACE PROCEDURE o()BEGIN\np:LOOP@\n W\nEND LOOP END\n"},
        LayoutCase{"loop_open_at_a_terminator_at_the_end_of_the_text_is_laid_out",
                   "--#SET TERMINATOR @\nCREATE PROCEDURE p ()\nBEGIN\nl1: LOOP@",
                   "--#SET TERMINATOR @\nCREATE PROCEDURE p ()\nBEGIN\n    l1: LOOP@"},
        LayoutCase{"line_before_an_unmatched_parenthesis_moves_with_its_loop",
                   "BEGIN\nLOOP\nCALL p\n x )2;\nEND LOOP;\nEND",
                   "BEGIN\n    LOOP\n        CALL p\n         x )2;\n    END LOOP;\nEND"},
        LayoutCase{"handler_statement_not_laid_out_moves_with_its_terminator",
                   "BEGIN\nDECLARE EXIT HANDLER FOR SQLEXCEPTION\nUPDATE t\n ;\nEND",
                   "BEGIN\n    DECLARE EXIT HANDLER FOR SQLEXCEPTION\n        UPDATE t\n         ;\nEND"},
        LayoutCase{"lone_carriage_return_stays_a_line_break", "BEGIN\r \nW", "BEGIN\r \n    W"},
        LayoutCase{"trigger_is_verbatim", "CREATE TRIGGER t AFTER INSERT ON x BEGIN SET a = 1; END; SELECT 1",
                   "CREATE TRIGGER t AFTER INSERT ON x BEGIN SET a = 1; END; SELECT 1"}),
    case_names::NamedCase{});

// Indented by tabs: a line kept as written between two operators moves with
// the loop around it whatever the tab width. At a width of 5 the statement
// after DO gets a line of its own at column 10, where it stood after
// "WHILE x DO", and the kept line stayed at column 1, left of its loop.
TEST(LayoutWithTabs, ALineBetweenOperatorsMovesWithItsWhile) {
    // The same input as the row line_between_operators_moves_with_its_while, which covers it with
    // blanks. The line " ^END" starts at column 1 and sits between the operators "=" and "^". The
    // later WHILE and END do not close the loop here: in the expected text they stand at the depth
    // of the loop's body, two levels in.
    const std::string input = "BEGIN\nWHILE x DO=\n ^END\nWHILE\nEND";
    // The widths put the body, two levels deep, at columns 4, 8, 10 and 16. "WHILE x DO" is ten
    // characters long, so the body lands left of the old position of "=" for 2 and 4, exactly on
    // it for 5, and right of it for 8. Keep a width on each side, and the 5, when changing this
    // list.
    for (const std::uint32_t tab_size : {2u, 4u, 5u, 8u}) {
        // The braces fill Options in the order of its members, width first and then insert_spaces,
        // so reordering those members would affect this call. With false each level is written as
        // one tab, and the width then matters only for how columns are reckoned.
        auto formatted = test_support::format_text(input, {tab_size, false});
        // Fatal for the same reason as in the table test; a failure here also ends the loop, so
        // the widths after it are not tried.
        ASSERT_TRUE(formatted.has_value()) << to_string(formatted.error());
        // One expected text serves all widths, because a level is one tab whatever its width: none
        // before BEGIN, one before WHILE, two before each line of the body. Blanks used to fill up
        // a column would show as a mismatch. The check is not fatal, so the remaining widths still
        // run, and the message says which of them differed.
        EXPECT_EQ(*formatted, "BEGIN\n\tWHILE x DO\n\t\t=\n\t\t^END\n\t\tWHILE\n\t\tEND") << "tab size " << tab_size;
    }
}

}  // namespace
}  // namespace devoro::formatting
