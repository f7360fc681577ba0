// Documentation of the aggregate functions and of the OLAP (window) functions and
// clauses.
#include "DEVORO/src/lsp/keyword_hover/keyword_docs.hpp"

namespace devoro::lsp::keyword_hover {
namespace {

// Each entry gives, in order, the name, a description, the syntax, a sample statement and a topic
// path. Neighbouring string literals join into one field, so a piece that ends mid-sentence must
// keep its trailing space, and a comma lost between two fields would merge them and shift the
// rest. Line breaks in the syntax and sample exist only where \n is written. Synonyms have full
// entries of their own but share a topic path: STDDEV and STDDEV_POP both carry aggregate/stddev,
// while VAR, VARIANCE and VAR_POP carry aggregate/variance. The path therefore can't serve as a
// unique key, and a change to one synonym's text must be repeated in the others.
constexpr KeywordDoc kAggregateDocs[] = {
    {"ANY_VALUE",
     "Aggregate function that returns one of the values of the group, without saying "
     "which; useful for columns that are the same for every row of a group.",
     "ANY_VALUE(expression)",
     "SELECT DEPT, ANY_VALUE(DEPT_NAME), COUNT(*)\n"
     "FROM HR.EMPLOYEES GROUP BY DEPT;",
     "aggregate/any-value"},
    {"ARRAY_AGG",
     "Aggregate function that collects the values of a group into an array, in the "
     "order of its ORDER BY; used in SQL routines to fill array variables.",
     "ARRAY_AGG(expression [ORDER BY sort-key [ASC | DESC], ...])",
     "SET NAME_LIST = (SELECT ARRAY_AGG(NAME ORDER BY NAME) FROM HR.EMPLOYEES);", "aggregate/array-agg"},
    {"COUNT_BIG",
     "Aggregate function that counts rows or non-null values like COUNT, but returns "
     "a DECIMAL(31,0) so that very large counts do not overflow.",
     "COUNT_BIG(*)\n"
     "COUNT_BIG([ALL | DISTINCT] expression)",
     "SELECT COUNT_BIG(*) FROM LEDGER.ENTRIES;", "aggregate/count-big"},
    {"EVERY",
     "Aggregate function over a Boolean condition: true when it is true for every "
     "row of the group, false when it is false for at least one.",
     "EVERY(boolean-expression)",
     "SELECT CUST_ID, EVERY(STATUS = 'PAID')\n"
     "FROM SALES.ORDERS GROUP BY CUST_ID;",
     "aggregate/every"},
    {"GROUPING",
     "Used with ROLLUP, CUBE or GROUPING SETS: returns 1 when the row is a summary "
     "row in which the expression was aggregated away, otherwise 0.",
     "GROUPING(expression)",
     "SELECT DEPT, GROUPING(DEPT), SUM(SALARY)\n"
     "FROM HR.EMPLOYEES GROUP BY ROLLUP(DEPT);",
     "aggregate/grouping"},
    {"LISTAGG",
     "Aggregate function that joins the values of a group into one string, separated "
     "by the given separator and ordered by WITHIN GROUP.",
     "LISTAGG([ALL | DISTINCT] expression [, separator])\n"
     "  [WITHIN GROUP (ORDER BY sort-key [ASC | DESC], ...)]",
     "SELECT DEPT, LISTAGG(NAME, ', ') WITHIN GROUP (ORDER BY NAME)\n"
     "FROM HR.EMPLOYEES GROUP BY DEPT;",
     "aggregate/listagg"},
    {"MEDIAN",
     "Aggregate function that returns the middle value of a group's non-null numeric "
     "values; with an even count, the average of the two middle values.",
     "MEDIAN(numeric-expression)",
     "SELECT DEPT, MEDIAN(SALARY)\n"
     "FROM HR.EMPLOYEES GROUP BY DEPT;",
     "aggregate/median"},
    {"STDDEV",
     "Aggregate function that returns the population standard deviation of a "
     "group's values; a synonym of STDDEV_POP.",
     "STDDEV([ALL | DISTINCT] numeric-expression)",
     "SELECT DEPT, STDDEV(SALARY)\n"
     "FROM HR.EMPLOYEES GROUP BY DEPT;",
     "aggregate/stddev"},
    {"STDDEV_POP",
     "Aggregate function that returns the population standard deviation (divisor n) "
     "of a group's non-null values.",
     "STDDEV_POP([ALL | DISTINCT] numeric-expression)", "SELECT STDDEV_POP(TOTAL) FROM SALES.ORDERS;",
     "aggregate/stddev"},
    {"STDDEV_SAMP",
     "Aggregate function that returns the sample standard deviation (divisor n - 1) "
     "of a group's non-null values.",
     "STDDEV_SAMP([ALL | DISTINCT] numeric-expression)", "SELECT STDDEV_SAMP(TOTAL) FROM SALES.ORDERS;",
     "aggregate/stddev-samp"},
    {"VAR",
     "Aggregate function that returns the population variance of a group's values; "
     "a synonym of VAR_POP.",
     "VAR([ALL | DISTINCT] numeric-expression)", "SELECT VAR(SALARY) FROM HR.EMPLOYEES;", "aggregate/variance"},
    {"VARIANCE",
     "Aggregate function that returns the population variance of a group's values; "
     "a synonym of VAR_POP.",
     "VARIANCE([ALL | DISTINCT] numeric-expression)",
     "SELECT DEPT, VARIANCE(SALARY)\n"
     "FROM HR.EMPLOYEES GROUP BY DEPT;",
     "aggregate/variance"},
    {"VARIANCE_SAMP",
     "Aggregate function that returns the sample variance of a group's values; a "
     "synonym of VAR_SAMP.",
     "VARIANCE_SAMP([ALL | DISTINCT] numeric-expression)", "SELECT VARIANCE_SAMP(TOTAL) FROM SALES.ORDERS;",
     "aggregate/variance-samp"},
    {"VAR_POP",
     "Aggregate function that returns the population variance (divisor n) of a "
     "group's non-null values.",
     "VAR_POP([ALL | DISTINCT] numeric-expression)", "SELECT VAR_POP(TOTAL) FROM SALES.ORDERS;", "aggregate/variance"},
    {"VAR_SAMP",
     "Aggregate function that returns the sample variance (divisor n - 1) of a "
     "group's non-null values.",
     "VAR_SAMP([ALL | DISTINCT] numeric-expression)", "SELECT VAR_SAMP(TOTAL) FROM SALES.ORDERS;",
     "aggregate/variance-samp"},
    {"XMLAGG",
     "Aggregate function that concatenates the XML values of a group into one XML "
     "sequence, in the order of its ORDER BY.",
     "XMLAGG(xml-expression [ORDER BY sort-key [ASC | DESC], ...])",
     "SELECT XMLELEMENT(NAME \"dept\", XMLAGG(XMLELEMENT(NAME \"emp\", NAME) ORDER BY NAME))\n"
     "FROM HR.EMPLOYEES GROUP BY DEPT;",
     "aggregate/xmlagg"},
    {"XMLGROUP",
     "Aggregate function that returns one XML document for a group: a root element "
     "holding one row element per row, each with one child per argument.",
     "XMLGROUP(expression [AS name], ... [ORDER BY sort-key, ...]\n"
     "  [OPTION {ROW row-name | ROOT root-name | AS ATTRIBUTES}, ...])",
     "SELECT XMLGROUP(EMP_ID, NAME OPTION ROOT \"staff\")\n"
     "FROM HR.EMPLOYEES;",
     "aggregate/xmlgroup"},
};

// Entries here mix functions with clauses of the window specification, so a name need not be a
// callable function or a single word: PARTITION BY contains a space, and an exact comparison with
// PARTITION alone would not find it. Related entries share a topic path, as LAG and LEAD do with
// olap/lag-lead, and OVER and PARTITION BY with olap/over. The descriptions of RANK and DENSE_RANK
// must stay distinct on ties: for salaries 900, 800, 800, 700 in descending order, RANK gives 1,
// 2, 2, 4 and DENSE_RANK gives 1, 2, 2, 3, whereas ROW_NUMBER gives 1, 2, 3, 4.
constexpr KeywordDoc kOlapDocs[] = {
    {"DENSE_RANK",
     "OLAP function that numbers the rows of each partition by the window's "
     "ordering; equal rows get the same rank and no numbers are skipped after ties.",
     "DENSE_RANK() OVER ([PARTITION BY expression, ...] ORDER BY sort-key, ...)",
     "SELECT NAME, DENSE_RANK() OVER (ORDER BY SALARY DESC)\n"
     "FROM HR.EMPLOYEES;",
     "olap/ranking"},
    {"LAG",
     "OLAP function that returns the value of an expression from the row that lies "
     "the given number of rows before the current one in the window's order; the "
     "default (or null) when there is no such row.",
     "LAG(expression [, offset [, default]]) OVER ([PARTITION BY ...] ORDER BY sort-key)",
     "SELECT ORDER_DATE, TOTAL, LAG(TOTAL) OVER (ORDER BY ORDER_DATE)\n"
     "FROM SALES.ORDERS;",
     "olap/lag-lead"},
    {"LEAD",
     "OLAP function that returns the value of an expression from the row that lies "
     "the given number of rows after the current one in the window's order; the "
     "default (or null) when there is no such row.",
     "LEAD(expression [, offset [, default]]) OVER ([PARTITION BY ...] ORDER BY sort-key)",
     "SELECT ORDER_DATE, LEAD(ORDER_DATE) OVER (PARTITION BY CUST_ID ORDER BY ORDER_DATE)\n"
     "FROM SALES.ORDERS;",
     "olap/lag-lead"},
    {"OVER",
     "Turns an aggregate or ranking function into an OLAP function computed over a "
     "window of rows: the rows of its partition, in the window's order, within an "
     "optional frame. The rows of the result are not collapsed.",
     "function(...) OVER ([PARTITION BY expression, ...] [ORDER BY sort-key, ...]\n"
     "  [{ROWS | RANGE} frame])",
     "SELECT NAME, SALARY, SUM(SALARY) OVER (PARTITION BY DEPT)\n"
     "FROM HR.EMPLOYEES;",
     "olap/over"},
    {"PARTITION BY",
     "Inside OVER, divides the rows into partitions by equal values of the "
     "expressions; the OLAP function starts afresh for each partition.",
     "OVER (PARTITION BY expression, ... [ORDER BY sort-key, ...])",
     "SELECT NAME, RANK() OVER (PARTITION BY DEPT ORDER BY SALARY DESC)\n"
     "FROM HR.EMPLOYEES;",
     "olap/over"},
    {"RANGE",
     "Inside OVER, defines the window frame by values of the single ORDER BY key "
     "rather than by counting rows, so rows with equal keys are always in the frame "
     "together.",
     "OVER (ORDER BY sort-key RANGE BETWEEN frame-start AND frame-end)",
     "SELECT ORDER_DATE, SUM(TOTAL) OVER (ORDER BY ORDER_DATE\n"
     "  RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)\n"
     "FROM SALES.ORDERS;",
     "olap/window-frame"},
    {"RANK",
     "OLAP function that numbers the rows of each partition by the window's "
     "ordering; equal rows get the same rank and the following numbers are skipped "
     "(1, 2, 2, 4).",
     "RANK() OVER ([PARTITION BY expression, ...] ORDER BY sort-key, ...)",
     "SELECT NAME, RANK() OVER (ORDER BY SALARY DESC)\n"
     "FROM HR.EMPLOYEES;",
     "olap/ranking"},
    {"ROW_NUMBER",
     "OLAP function that numbers the rows of each partition 1, 2, 3 ... in the "
     "window's order; ties get different numbers in no defined order.",
     "ROW_NUMBER() OVER ([PARTITION BY expression, ...] [ORDER BY sort-key, ...])",
     "SELECT ROW_NUMBER() OVER (ORDER BY NAME), NAME\n"
     "FROM HR.EMPLOYEES;",
     "olap/row-number"},
};

}  // namespace

// The array above has internal linkage, so this span is how code outside the file reaches it. A
// span owns nothing: it holds a pointer and a length, which stay valid because the array has
// static storage duration. The length is deduced from the array, so a new entry needs no count
// changed here. With constinit the span must be set up at compile time; static initializers in
// other files can then read it without depending on the order in which files are initialized.
constinit const std::span<const KeywordDoc> AGGREGATE_FUNCTION_DOCS{kAggregateDocs};
// Window functions and clauses are published apart from the aggregates, although OVER can turn an
// aggregate into a window function. A reader of this span alone finds the entry for OVER but not
// those for functions such as STDDEV that may stand before it; both spans are needed to cover such
// an expression.
constinit const std::span<const KeywordDoc> OLAP_DOCS{kOlapDocs};

// Gathers the tables into one array so that a caller can walk them without naming each. The array
// is returned by value, but only the spans are copied; the entries stay in their static arrays, so
// a reference to an entry outlives the returned array. A new table must be added to this list and
// counted in DOCUMENTATION_TABLE_COUNT as well: with more spans than the count the code does not
// compile, but with fewer the remaining places are silently filled with empty spans, and a table
// left out of the list is simply not reachable through this function. Positions follow the order
// written here.
std::array<std::span<const KeywordDoc>, DOCUMENTATION_TABLE_COUNT> documentation_tables() {
    return {KEYWORD_DOCS,
            STRING_FUNCTION_DOCS,
            NUMERIC_AND_CAST_FUNCTION_DOCS,
            DATETIME_FUNCTION_DOCS,
            ARRAY_DATALINK_XML_FUNCTION_DOCS,
            MISC_FUNCTION_DOCS,
            SPECIAL_REGISTER_DOCS,
            AGGREGATE_FUNCTION_DOCS,
            OLAP_DOCS};
}

}  // namespace devoro::lsp::keyword_hover
