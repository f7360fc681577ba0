// Documentation of SQL keywords, keyword phrases, statements and the keyword-like
// functions (COUNT, SUM, AVG, COALESCE, CAST and the SQL/JSON functions).
#include "DEVORO/src/lsp/keyword_hover/keyword_docs.hpp"

namespace devoro::lsp::keyword_hover {
namespace {

// Holds the hover help for SQL keywords as a constant table, which the span at the end of the file
// exposes. Each entry gives, by position, the upper-case keyword or phrase, a description, the
// syntax, an example and a topic path; swapping two strings still compiles. Phrases have entries
// beside their single words, so LEFT, LEFT JOIN and LEFT OUTER JOIN each have their own text but
// share queries/joined-table. Entries are not in alphabetical order, so a binary search over them
// would fail. Adjacent literals join with nothing between them: wrapped prose needs its trailing
// space, and syntax and example lines need their \n.
constexpr KeywordDoc kKeywordDocs[] = {
    {"SELECT", "Chooses the expressions returned by a query.", "SELECT expression, ... FROM source",
     "SELECT EMP_ID, NAME\n"
     "FROM S.EMPLOYEES;",
     "queries/select-clause"},
    {"FROM",
     "Names the tables, views, table functions and nested queries that a query reads; "
     "several sources in one FROM clause are combined by joins.",
     "SELECT ... FROM table-reference [[AS] correlation-name], ...",
     "SELECT O.ORDER_ID\n"
     "FROM SALES.ORDERS O;",
     "queries/from-clause"},
    {"WHERE",
     "Keeps only the rows for which the search condition is true; rows for which it is "
     "false or unknown (because of nulls) are left out.",
     "SELECT ... FROM source WHERE search-condition\n"
     "UPDATE table SET ... WHERE search-condition\n"
     "DELETE FROM table WHERE search-condition",
     "SELECT ORDER_ID FROM SALES.ORDERS\n"
     "WHERE STATUS = 'OPEN';",
     "queries/where-clause"},
    {"AS",
     "Introduces a new name or type: a column name for a select-list expression, a "
     "correlation name for a table reference, the body of a view or common table "
     "expression, or the target data type of CAST.",
     "expression AS column-name\n"
     "table-reference AS correlation-name\n"
     "CAST(expression AS data-type)",
     "SELECT PRICE * QTY AS LINE_TOTAL\n"
     "FROM SALES.ORDER_LINES AS L;",
     "queries/select-clause"},
    {"JOIN",
     "Combines the rows of two table references. JOIN without a join type is an inner "
     "join: only the pairs of rows that satisfy the ON condition are returned.",
     "table-reference [INNER] JOIN table-reference ON join-condition",
     "SELECT O.ORDER_ID, C.NAME\n"
     "FROM SALES.ORDERS O JOIN SALES.CUSTOMERS C\n"
     "  ON C.CUST_ID = O.CUST_ID;",
     "queries/joined-table"},
    {"INNER JOIN",
     "Returns only the pairs of rows from the two sides that satisfy the join "
     "condition; rows without a partner are dropped. Same as a plain JOIN.",
     "table-reference INNER JOIN table-reference ON join-condition",
     "SELECT O.ORDER_ID, C.NAME\n"
     "FROM SALES.ORDERS O INNER JOIN SALES.CUSTOMERS C\n"
     "  ON C.CUST_ID = O.CUST_ID;",
     "queries/joined-table"},
    {"LEFT JOIN",
     "Left outer join: returns every row of the left table reference; where no row of "
     "the right side satisfies the condition, the right-hand columns are null.",
     "table-reference LEFT JOIN table-reference ON join-condition\n"
     "table-reference LEFT OUTER JOIN table-reference ON join-condition",
     "SELECT C.NAME, O.ORDER_ID\n"
     "FROM SALES.CUSTOMERS C LEFT JOIN SALES.ORDERS O\n"
     "  ON O.CUST_ID = C.CUST_ID;",
     "queries/joined-table"},
    {"LEFT OUTER JOIN",
     "Returns every row of the left table reference together with its matching rows "
     "of the right side; a left row without a match appears once, with nulls in the "
     "right-hand columns.",
     "table-reference LEFT OUTER JOIN table-reference ON join-condition",
     "SELECT C.NAME, O.ORDER_ID\n"
     "FROM SALES.CUSTOMERS C LEFT OUTER JOIN SALES.ORDERS O\n"
     "  ON O.CUST_ID = C.CUST_ID;",
     "queries/joined-table"},
    {"RIGHT JOIN",
     "Right outer join: returns every row of the right table reference; where no row "
     "of the left side satisfies the condition, the left-hand columns are null.",
     "table-reference RIGHT JOIN table-reference ON join-condition\n"
     "table-reference RIGHT OUTER JOIN table-reference ON join-condition",
     "SELECT O.ORDER_ID, C.NAME\n"
     "FROM SALES.ORDERS O RIGHT JOIN SALES.CUSTOMERS C\n"
     "  ON O.CUST_ID = C.CUST_ID;",
     "queries/joined-table"},
    {"RIGHT OUTER JOIN",
     "Returns every row of the right table reference together with its matching rows "
     "of the left side; a right row without a match appears once, with nulls in the "
     "left-hand columns.",
     "table-reference RIGHT OUTER JOIN table-reference ON join-condition",
     "SELECT O.ORDER_ID, C.NAME\n"
     "FROM SALES.ORDERS O RIGHT OUTER JOIN SALES.CUSTOMERS C\n"
     "  ON O.CUST_ID = C.CUST_ID;",
     "queries/joined-table"},
    {"FULL JOIN",
     "Full outer join: returns the matching pairs plus the unmatched rows of both "
     "sides, with nulls in the columns of the missing side.",
     "table-reference FULL JOIN table-reference ON join-condition\n"
     "table-reference FULL OUTER JOIN table-reference ON join-condition",
     "SELECT A.ITEM, B.ITEM\n"
     "FROM STOCK.WAREHOUSE_A A FULL JOIN STOCK.WAREHOUSE_B B\n"
     "  ON A.ITEM = B.ITEM;",
     "queries/joined-table"},
    {"FULL OUTER JOIN",
     "Returns all pairs that satisfy the join condition, every left row without a "
     "partner and every right row without a partner; missing columns are null.",
     "table-reference FULL OUTER JOIN table-reference ON join-condition",
     "SELECT A.ITEM, B.ITEM\n"
     "FROM STOCK.WAREHOUSE_A A FULL OUTER JOIN STOCK.WAREHOUSE_B B\n"
     "  ON A.ITEM = B.ITEM;",
     "queries/joined-table"},
    {"CROSS JOIN",
     "Returns the Cartesian product: every row of the left table reference paired "
     "with every row of the right one. It takes no ON condition.",
     "table-reference CROSS JOIN table-reference",
     "SELECT S.SIZE_CODE, C.COLOR_CODE\n"
     "FROM CATALOG.SIZES S CROSS JOIN CATALOG.COLORS C;",
     "queries/joined-table"},
    {"ON",
     "Gives the join condition that decides which rows of the two sides of a join are "
     "paired; in MERGE it gives the condition that matches source and target rows.",
     "table-reference JOIN table-reference ON search-condition",
     "SELECT *\n"
     "FROM SALES.ORDERS O JOIN SALES.CUSTOMERS C ON C.CUST_ID = O.CUST_ID;",
     "queries/joined-table"},
    {"GROUP BY",
     "Forms groups of rows that have equal values in the grouping expressions; "
     "aggregate functions in the select list then compute one value per group. "
     "Select-list columns outside aggregates must be grouping expressions.",
     "SELECT grouping-expression, aggregate-function(...)\n"
     "FROM source\n"
     "GROUP BY grouping-expression, ...",
     "SELECT DEPT, COUNT(*)\n"
     "FROM HR.EMPLOYEES\n"
     "GROUP BY DEPT;",
     "queries/group-by-clause"},
    {"HAVING",
     "Filters the groups formed by GROUP BY (or the whole result treated as one group "
     "when there is no GROUP BY); unlike WHERE, its condition may use aggregate "
     "functions.",
     "SELECT ... FROM source GROUP BY expression, ... HAVING search-condition",
     "SELECT DEPT, COUNT(*)\n"
     "FROM HR.EMPLOYEES\n"
     "GROUP BY DEPT\n"
     "HAVING COUNT(*) > 10;",
     "queries/having-clause"},
    {"ORDER BY",
     "Sorts the result rows by one or more sort keys, each ascending (the default) or "
     "descending. Without ORDER BY the order of the rows is not defined.",
     "SELECT ... FROM source\n"
     "ORDER BY sort-key [ASC | DESC] [NULLS FIRST | NULLS LAST], ...",
     "SELECT NAME, SALARY\n"
     "FROM HR.EMPLOYEES\n"
     "ORDER BY SALARY DESC, NAME;",
     "queries/order-by-clause"},
    {"ASC",
     "Sorts a sort key in ascending order, smallest value first; this is the default. "
     "Nulls count as higher than every other value, so they come last unless NULLS "
     "FIRST is given.",
     "ORDER BY sort-key ASC",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "ORDER BY HIRE_DATE ASC;",
     "queries/order-by-clause"},
    {"DESC",
     "Sorts a sort key in descending order, largest value first. Nulls count as "
     "higher than every other value, so they come first unless NULLS LAST is given.",
     "ORDER BY sort-key DESC",
     "SELECT NAME, SALARY FROM HR.EMPLOYEES\n"
     "ORDER BY SALARY DESC;",
     "queries/order-by-clause"},
    {"AND",
     "Logical conjunction: true when both conditions are true, false when either is "
     "false, otherwise unknown. AND binds more tightly than OR.",
     "search-condition AND search-condition",
     "SELECT ORDER_ID FROM SALES.ORDERS\n"
     "WHERE STATUS = 'OPEN' AND TOTAL > 100;",
     "language/search-conditions"},
    {"OR",
     "Logical disjunction: true when either condition is true, false when both are "
     "false, otherwise unknown. Use parentheses when mixing OR with AND.",
     "search-condition OR search-condition",
     "SELECT ORDER_ID FROM SALES.ORDERS\n"
     "WHERE STATUS = 'OPEN' OR STATUS = 'HELD';",
     "language/search-conditions"},
    {"NOT",
     "Negates a condition: true becomes false and false becomes true, while unknown "
     "stays unknown. It also forms the negated predicates NOT IN, NOT LIKE, NOT "
     "BETWEEN, NOT EXISTS and IS NOT NULL.",
     "NOT search-condition",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "WHERE NOT (DEPT = 'D01' OR DEPT = 'D02');",
     "language/search-conditions"},
    {"LIKE",
     "Matches a character string against a pattern: an underscore stands for exactly "
     "one character, a percent sign for any run of zero or more characters. ESCAPE "
     "names a character that makes the following wildcard an ordinary character.",
     "expression [NOT] LIKE pattern [ESCAPE escape-character]",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "WHERE NAME LIKE 'SM_TH%';",
     "predicates/like"},
    {"NOT LIKE",
     "True when the string does not match the pattern (underscore for one character, "
     "percent sign for any run of characters); unknown when either operand is null.",
     "expression NOT LIKE pattern [ESCAPE escape-character]",
     "SELECT PART_NO FROM STOCK.PARTS\n"
     "WHERE PART_NO NOT LIKE 'X%';",
     "predicates/like"},
    {"IN",
     "True when the value equals at least one value of the list or of the rows "
     "returned by the subquery.",
     "expression [NOT] IN (value, ...)\n"
     "expression [NOT] IN (fullselect)",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "WHERE DEPT IN ('D01', 'D11', 'E21');",
     "predicates/in"},
    {"NOT IN",
     "True when the value equals none of the listed values. When no value matches "
     "but the list or subquery holds a null, the result is unknown, so the row does "
     "not qualify.",
     "expression NOT IN (value, ...)\n"
     "expression NOT IN (fullselect)",
     "SELECT NAME FROM SALES.CUSTOMERS\n"
     "WHERE CUST_ID NOT IN (SELECT CUST_ID FROM SALES.BLOCKED);",
     "predicates/in"},
    {"IS NULL",
     "True when the expression is the null value. A comparison such as = NULL is "
     "never true, so nulls must be tested with IS NULL.",
     "expression IS NULL",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "WHERE PHONE IS NULL;",
     "predicates/null"},
    {"IS NOT NULL", "True when the expression has a value, that is, it is not null.", "expression IS NOT NULL",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "WHERE PHONE IS NOT NULL;",
     "predicates/null"},
    {"SET SCHEMA",
     "Changes the default schema (the CURRENT SCHEMA special register) that "
     "qualifies unqualified table, view and other object names in dynamic SQL "
     "statements.",
     "SET SCHEMA [=] {schema-name | USER | SESSION_USER | DEFAULT | string-constant}", "SET SCHEMA SALES;",
     "statements/set-schema"},
    {"SET CURRENT SCHEMA",
     "Same as SET SCHEMA: assigns the default schema used to qualify unqualified "
     "object names in later dynamic statements.",
     "SET CURRENT SCHEMA [=] schema-name", "SET CURRENT SCHEMA = SALES;", "statements/set-schema"},
    {"GROUP",
     "Starts the GROUP BY clause of a query; it also appears in WITHIN GROUP, which "
     "gives the ordering of ordered aggregates such as LISTAGG.",
     "GROUP BY grouping-expression, ...\n"
     "aggregate-function(...) WITHIN GROUP (ORDER BY sort-key)",
     "SELECT DEPT, SUM(SALARY)\n"
     "FROM HR.EMPLOYEES\n"
     "GROUP BY DEPT;",
     "queries/group-by-clause"},
    {"ORDER",
     "Starts the ORDER BY clause that sorts a query's rows, the ordering of an OLAP "
     "window or the ordering inside an ordered aggregate.",
     "ORDER BY sort-key [ASC | DESC], ...",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "ORDER BY NAME;",
     "queries/order-by-clause"},
    {"LEFT",
     "Join type: LEFT [OUTER] JOIN keeps every row of the left table reference and "
     "fills the right-hand columns with nulls where nothing matches. Followed by an "
     "opening parenthesis, LEFT is the string function instead.",
     "table-reference LEFT [OUTER] JOIN table-reference ON join-condition",
     "SELECT C.NAME, O.ORDER_ID\n"
     "FROM SALES.CUSTOMERS C LEFT JOIN SALES.ORDERS O ON O.CUST_ID = C.CUST_ID;",
     "queries/joined-table"},
    {"RIGHT",
     "Join type: RIGHT [OUTER] JOIN keeps every row of the right table reference and "
     "fills the left-hand columns with nulls where nothing matches. Followed by an "
     "opening parenthesis, RIGHT is the string function instead.",
     "table-reference RIGHT [OUTER] JOIN table-reference ON join-condition",
     "SELECT O.ORDER_ID, C.NAME\n"
     "FROM SALES.ORDERS O RIGHT JOIN SALES.CUSTOMERS C ON O.CUST_ID = C.CUST_ID;",
     "queries/joined-table"},
    {"FULL",
     "Join type: FULL [OUTER] JOIN keeps the unmatched rows of both table references, "
     "with nulls for the columns of the side that has no partner.",
     "table-reference FULL [OUTER] JOIN table-reference ON join-condition",
     "SELECT A.ITEM, B.ITEM\n"
     "FROM STOCK.WAREHOUSE_A A FULL JOIN STOCK.WAREHOUSE_B B ON A.ITEM = B.ITEM;",
     "queries/joined-table"},
    {"INNER",
     "Join type: INNER JOIN returns only pairs of rows that satisfy the join "
     "condition. It is the default join type, so INNER may be left out.",
     "table-reference INNER JOIN table-reference ON join-condition",
     "SELECT O.ORDER_ID, C.NAME\n"
     "FROM SALES.ORDERS O INNER JOIN SALES.CUSTOMERS C ON C.CUST_ID = O.CUST_ID;",
     "queries/joined-table"},
    {"CROSS",
     "Join type: CROSS JOIN pairs every row of the left table reference with every "
     "row of the right one, without a join condition.",
     "table-reference CROSS JOIN table-reference",
     "SELECT S.SIZE_CODE, C.COLOR_CODE\n"
     "FROM CATALOG.SIZES S CROSS JOIN CATALOG.COLORS C;",
     "queries/joined-table"},
    {"IS",
     "Introduces a test of a value: IS [NOT] NULL checks for the null value, and IS "
     "[NOT] DISTINCT FROM compares two values treating two nulls as equal.",
     "expression IS [NOT] NULL\n"
     "expression IS [NOT] DISTINCT FROM expression",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "WHERE MANAGER_ID IS NULL;",
     "predicates/null"},
    {"SET",
     "Assigns values: the SET clause of UPDATE and MERGE lists the columns to change, "
     "and SET statements change special registers (SET SCHEMA, SET PATH) or variables "
     "in SQL routines.",
     "UPDATE table-name SET column-name = expression, ... [WHERE search-condition]\n"
     "SET variable-name = expression",
     "UPDATE SALES.ORDERS\n"
     "SET STATUS = 'SHIPPED'\n"
     "WHERE ORDER_ID = 1001;",
     "statements/update"},
    {"CURRENT",
     "Starts the name of a special register such as CURRENT DATE, CURRENT SCHEMA or "
     "CURRENT TIMESTAMP; WHERE CURRENT OF names the row a cursor is positioned on for "
     "a positioned UPDATE or DELETE.",
     "CURRENT special-register\n"
     "UPDATE table-name SET ... WHERE CURRENT OF cursor-name",
     "VALUES CURRENT DATE;", "language/special-registers"},
    {"SCHEMA",
     "A schema is a named collection of SQL objects (a library on the host). The word "
     "appears in CREATE SCHEMA, DROP SCHEMA and SET SCHEMA.",
     "CREATE SCHEMA schema-name\n"
     "DROP SCHEMA schema-name\n"
     "SET SCHEMA schema-name",
     "SET SCHEMA SALES;", "language/schemas"},
    {"BY", "Completes the clause keywords GROUP BY, ORDER BY and PARTITION BY.",
     "GROUP BY expression, ...\n"
     "ORDER BY sort-key, ...\n"
     "PARTITION BY expression, ...",
     "SELECT DEPT, COUNT(*) FROM HR.EMPLOYEES\n"
     "GROUP BY DEPT ORDER BY DEPT;",
     "queries/group-by-clause"},
    {"OUTER",
     "Optional word of the outer joins LEFT OUTER JOIN, RIGHT OUTER JOIN and FULL "
     "OUTER JOIN; leaving it out does not change the meaning.",
     "table-reference {LEFT | RIGHT | FULL} OUTER JOIN table-reference ON join-condition",
     "SELECT C.NAME, O.ORDER_ID\n"
     "FROM SALES.CUSTOMERS C LEFT OUTER JOIN SALES.ORDERS O ON O.CUST_ID = C.CUST_ID;",
     "queries/joined-table"},
    {"NULL",
     "The null value, meaning that no value is present. Comparisons with null are "
     "unknown, so nulls are tested with IS NULL; in a column definition NOT NULL "
     "forbids them.",
     "NULL\n"
     "expression IS [NOT] NULL\n"
     "column-name data-type NOT NULL",
     "UPDATE HR.EMPLOYEES SET PHONE = NULL\n"
     "WHERE EMP_ID = 7;",
     "language/null-value"},
    {"DISTINCT",
     "Removes duplicate rows from a query's result, or duplicate values from the "
     "argument of an aggregate function before it is computed.",
     "SELECT DISTINCT expression, ...\n"
     "aggregate-function(DISTINCT expression)",
     "SELECT DISTINCT DEPT FROM HR.EMPLOYEES;", "queries/select-clause"},
    {"ALL",
     "Keeps duplicate rows (SELECT ALL, UNION ALL; the default for aggregates), or, "
     "after a comparison operator, requires the comparison to hold for every row a "
     "subquery returns (true when it returns no rows).",
     "SELECT ALL expression, ...\n"
     "expression comparison-operator ALL (fullselect)",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "WHERE SALARY > ALL (SELECT SALARY FROM HR.INTERNS);",
     "predicates/quantified"},
    {"WITH",
     "Defines common table expressions: named result tables that the rest of the "
     "statement can read like tables; a common table expression that refers to "
     "itself is recursive. WITH also gives isolation levels such as WITH UR and the "
     "WITH DATA option of CREATE TABLE AS.",
     "WITH name [(column-name, ...)] AS (fullselect), ...\n"
     "SELECT ... FROM name",
     "WITH BIG AS (SELECT * FROM SALES.ORDERS WHERE TOTAL > 1000)\n"
     "SELECT COUNT(*) FROM BIG;",
     "queries/common-table-expression"},
    {"VALUES",
     "Builds a result table from rows of expressions: in INSERT it supplies the rows "
     "to insert; on its own it evaluates expressions like a query without a table.",
     "VALUES expression\n"
     "VALUES (expression, ...), ...\n"
     "INSERT INTO table-name VALUES (expression, ...)",
     "VALUES (1, 'A'), (2, 'B');", "queries/values-clause"},
    {"BETWEEN",
     "True when the value lies in the closed range, that is value >= low AND value "
     "<= high. When low is greater than high no value qualifies.",
     "expression [NOT] BETWEEN low AND high",
     "SELECT ORDER_ID FROM SALES.ORDERS\n"
     "WHERE ORDER_DATE BETWEEN '2024-01-01' AND '2024-03-31';",
     "predicates/between"},
    {"NOT BETWEEN",
     "True when the value lies outside the closed range from low to high, that is "
     "value < low OR value > high.",
     "expression NOT BETWEEN low AND high",
     "SELECT PART_NO FROM STOCK.PARTS\n"
     "WHERE QTY NOT BETWEEN 10 AND 500;",
     "predicates/between"},
    {"EXISTS",
     "True when the subquery returns at least one row; what the subquery selects does "
     "not matter. Never unknown.",
     "EXISTS (fullselect)",
     "SELECT C.NAME FROM SALES.CUSTOMERS C\n"
     "WHERE EXISTS (SELECT 1 FROM SALES.ORDERS O WHERE O.CUST_ID = C.CUST_ID);",
     "predicates/exists"},
    {"NOT EXISTS",
     "True when the subquery returns no row at all; often used to find rows that "
     "have no related row in another table.",
     "NOT EXISTS (fullselect)",
     "SELECT C.NAME FROM SALES.CUSTOMERS C\n"
     "WHERE NOT EXISTS (SELECT 1 FROM SALES.ORDERS O WHERE O.CUST_ID = C.CUST_ID);",
     "predicates/exists"},
    {"CASE",
     "Chooses a result by conditions. A searched CASE tests each WHEN condition in "
     "turn; a simple CASE compares one expression with each WHEN value. The first "
     "match gives the result; otherwise the ELSE result, or null without ELSE.",
     "CASE WHEN search-condition THEN result ... [ELSE result] END\n"
     "CASE expression WHEN value THEN result ... [ELSE result] END",
     "SELECT NAME,\n"
     "  CASE WHEN SALARY > 90000 THEN 'HIGH' ELSE 'NORMAL' END AS BAND\n"
     "FROM HR.EMPLOYEES;",
     "expressions/case"},
    {"WHEN",
     "Gives one branch of a CASE expression or CASE statement; it also introduces the "
     "matched and not matched branches of MERGE and the condition of a trigger.",
     "CASE WHEN search-condition THEN result ... END\n"
     "MERGE ... WHEN [NOT] MATCHED THEN action",
     "SELECT CASE WHEN QTY = 0 THEN 'EMPTY' ELSE 'IN STOCK' END\n"
     "FROM STOCK.PARTS;",
     "expressions/case"},
    {"THEN",
     "Gives the result of a WHEN branch of CASE, the statements of an IF branch in an "
     "SQL routine, or the action of a MERGE branch.",
     "CASE WHEN search-condition THEN result ... END\n"
     "IF condition THEN statement; ... END IF",
     "SELECT CASE WHEN QTY = 0 THEN 'EMPTY' ELSE 'IN STOCK' END\n"
     "FROM STOCK.PARTS;",
     "expressions/case"},
    {"ELSE",
     "Gives the result of CASE when no WHEN branch matched (null when ELSE is left "
     "out), or the statements run when no IF branch applied.",
     "CASE WHEN search-condition THEN result ... ELSE result END\n"
     "IF condition THEN statement; ELSE statement; END IF",
     "SELECT CASE WHEN QTY = 0 THEN 'EMPTY' ELSE 'IN STOCK' END\n"
     "FROM STOCK.PARTS;",
     "expressions/case"},
    {"END",
     "Closes a CASE expression, a compound statement that began with BEGIN, or an SQL "
     "control statement (END IF, END LOOP, END WHILE, END FOR, END CASE).",
     "CASE ... END\n"
     "BEGIN ... END\n"
     "IF ... END IF",
     "SELECT CASE WHEN QTY = 0 THEN 'EMPTY' ELSE 'IN STOCK' END\n"
     "FROM STOCK.PARTS;",
     "expressions/case"},
    {"BEGIN",
     "Starts a compound statement in an SQL routine, trigger or dynamic compound "
     "statement: declarations and statements up to the matching END that run as one "
     "block, all or nothing when ATOMIC is given.",
     "[label:] BEGIN [[NOT] ATOMIC]\n"
     "  declaration; ...\n"
     "  statement; ...\n"
     "END [label]",
     "BEGIN\n"
     "  DECLARE N INTEGER DEFAULT 0;\n"
     "  SET N = N + 1;\n"
     "END;",
     "statements/compound"},
    {"UNION",
     "Combines the rows of two queries into one result and removes duplicate rows. "
     "Both queries must return the same number of columns with compatible types.",
     "fullselect UNION fullselect",
     "SELECT CUST_ID FROM SALES.ORDERS\n"
     "UNION\n"
     "SELECT CUST_ID FROM SALES.QUOTES;",
     "queries/fullselect"},
    {"UNION ALL",
     "Combines the rows of two queries into one result and keeps duplicate rows; it "
     "avoids the sort needed to remove duplicates.",
     "fullselect UNION ALL fullselect",
     "SELECT ITEM FROM STOCK.WAREHOUSE_A\n"
     "UNION ALL\n"
     "SELECT ITEM FROM STOCK.WAREHOUSE_B;",
     "queries/fullselect"},
    {"INTERSECT", "Returns the distinct rows that appear in the results of both queries.",
     "fullselect INTERSECT fullselect",
     "SELECT CUST_ID FROM SALES.ORDERS\n"
     "INTERSECT\n"
     "SELECT CUST_ID FROM SALES.QUOTES;",
     "queries/fullselect"},
    {"EXCEPT",
     "Returns the distinct rows of the first query that do not appear in the result "
     "of the second query.",
     "fullselect EXCEPT fullselect",
     "SELECT CUST_ID FROM SALES.CUSTOMERS\n"
     "EXCEPT\n"
     "SELECT CUST_ID FROM SALES.ORDERS;",
     "queries/fullselect"},
    {"LATERAL",
     "Marks a nested table expression that may refer to columns of the table "
     "references to its left in the same FROM clause; it is evaluated again for each "
     "of their rows.",
     "FROM table-reference, LATERAL (fullselect) [AS] correlation-name",
     "SELECT C.NAME, L.LAST_ORDER\n"
     "FROM SALES.CUSTOMERS C,\n"
     "  LATERAL (SELECT MAX(ORDER_DATE) AS LAST_ORDER\n"
     "           FROM SALES.ORDERS O WHERE O.CUST_ID = C.CUST_ID) AS L;",
     "queries/table-reference"},
    {"USING",
     "In a join, names the columns that must be equal on both sides instead of "
     "writing an ON condition; in MERGE it names the source rows.",
     "table-reference JOIN table-reference USING (column-name, ...)\n"
     "MERGE INTO target USING source ON condition ...",
     "SELECT ORDER_ID, NAME\n"
     "FROM SALES.ORDERS JOIN SALES.CUSTOMERS USING (CUST_ID);",
     "queries/joined-table"},
    {"FETCH",
     "In a query, limits the number of rows returned (FETCH FIRST n ROWS ONLY); as a "
     "statement, reads the next row of an open cursor into variables.",
     "fullselect FETCH {FIRST | NEXT} [n] {ROW | ROWS} ONLY\n"
     "FETCH [NEXT] FROM cursor-name INTO variable, ...",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "ORDER BY SALARY DESC\n"
     "FETCH FIRST 5 ROWS ONLY;",
     "queries/fetch-clause"},
    {"FETCH FIRST",
     "Limits the result to its first n rows (one row when n is left out). Combine it "
     "with ORDER BY to choose which rows come first.",
     "fullselect FETCH FIRST [n] {ROW | ROWS} ONLY",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "ORDER BY HIRE_DATE\n"
     "FETCH FIRST 10 ROWS ONLY;",
     "queries/fetch-clause"},
    {"FETCH NEXT",
     "Same as FETCH FIRST; after OFFSET it reads as skipping m rows and then fetching "
     "the next n. As a statement, FETCH NEXT reads the next row of a cursor.",
     "fullselect [OFFSET m ROWS] FETCH NEXT [n] {ROW | ROWS} ONLY",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "ORDER BY NAME\n"
     "OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY;",
     "queries/fetch-clause"},
    {"FIRST",
     "Part of FETCH FIRST n ROWS ONLY, which limits a result, and of NULLS FIRST in "
     "ORDER BY, which sorts nulls ahead of other values.",
     "FETCH FIRST [n] {ROW | ROWS} ONLY\n"
     "ORDER BY sort-key NULLS FIRST",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "FETCH FIRST 3 ROWS ONLY;",
     "queries/fetch-clause"},
    {"NEXT",
     "Part of FETCH NEXT n ROWS ONLY (row limit after OFFSET), of the FETCH NEXT "
     "cursor statement, and of NEXT VALUE FOR, which takes the next value of a "
     "sequence.",
     "FETCH NEXT [n] {ROW | ROWS} ONLY\n"
     "NEXT VALUE FOR sequence-name",
     "VALUES NEXT VALUE FOR SALES.ORDER_SEQ;", "queries/fetch-clause"},
    {"OFFSET",
     "Skips the given number of rows of the result before rows are returned; used "
     "with ORDER BY and FETCH to read a result page by page.",
     "fullselect ORDER BY sort-key OFFSET m {ROW | ROWS} [FETCH NEXT n ROWS ONLY]",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "ORDER BY NAME\n"
     "OFFSET 40 ROWS FETCH NEXT 20 ROWS ONLY;",
     "queries/offset-clause"},
    {"ROW",
     "Singular form of ROWS in row-limiting clauses (FETCH FIRST 1 ROW ONLY, OFFSET 1 "
     "ROW); it also appears in FOR EACH ROW of triggers and in row value expressions.",
     "FETCH FIRST 1 ROW ONLY\n"
     "OFFSET 1 ROW",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "ORDER BY SALARY DESC\n"
     "FETCH FIRST 1 ROW ONLY;",
     "queries/fetch-clause"},
    {"ROWS",
     "Counts rows in FETCH FIRST n ROWS ONLY and OFFSET n ROWS; in a window frame, "
     "ROWS BETWEEN measures the frame in physical rows around the current row.",
     "FETCH FIRST n ROWS ONLY\n"
     "OVER (ORDER BY sort-key ROWS BETWEEN n PRECEDING AND CURRENT ROW)",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "FETCH FIRST 10 ROWS ONLY;",
     "queries/fetch-clause"},
    {"ONLY",
     "Closes a row-limiting clause (FETCH FIRST n ROWS ONLY); FOR READ ONLY declares "
     "that a cursor or query will not be used to update rows.",
     "FETCH FIRST n ROWS ONLY\n"
     "fullselect FOR READ ONLY",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "FETCH FIRST 10 ROWS ONLY;",
     "queries/fetch-clause"},
    {"INSERT",
     "Adds rows to a table or view, either from lists of values or from the result "
     "of a query. Columns not listed get their default values.",
     "INSERT INTO table-name [(column-name, ...)] VALUES (expression, ...), ...\n"
     "INSERT INTO table-name [(column-name, ...)] fullselect",
     "INSERT INTO SALES.ORDERS (ORDER_ID, CUST_ID, STATUS)\n"
     "VALUES (1001, 42, 'OPEN');",
     "statements/insert"},
    {"INTO",
     "Names the target table of INSERT and MERGE, and the variables that receive the "
     "values in SELECT INTO, VALUES INTO and FETCH INTO.",
     "INSERT INTO table-name ...\n"
     "SELECT expression, ... INTO variable, ... FROM source",
     "INSERT INTO SALES.ORDERS (ORDER_ID, CUST_ID)\n"
     "VALUES (1002, 7);",
     "statements/insert"},
    {"UPDATE",
     "Changes column values in the rows of a table or view that satisfy the WHERE "
     "condition; without WHERE every row is changed.",
     "UPDATE table-name [correlation-name]\n"
     "SET column-name = expression, ...\n"
     "[WHERE search-condition]",
     "UPDATE HR.EMPLOYEES\n"
     "SET SALARY = SALARY * 1.03\n"
     "WHERE DEPT = 'D11';",
     "statements/update"},
    {"DELETE",
     "Removes the rows of a table or view that satisfy the WHERE condition; without "
     "WHERE every row is removed.",
     "DELETE FROM table-name [correlation-name] [WHERE search-condition]",
     "DELETE FROM SALES.ORDERS\n"
     "WHERE STATUS = 'CANCELLED';",
     "statements/delete"},
    {"MERGE",
     "Brings a target table in line with a source in one statement: source rows that "
     "match a target row can update or delete it, and unmatched source rows can be "
     "inserted.",
     "MERGE INTO target [AS t] USING source [AS s] ON match-condition\n"
     "  WHEN MATCHED THEN UPDATE SET column-name = expression, ...\n"
     "  WHEN NOT MATCHED THEN INSERT (column-name, ...) VALUES (expression, ...)",
     "MERGE INTO STOCK.PARTS T\n"
     "USING STOCK.PART_FEED S ON T.PART_NO = S.PART_NO\n"
     "WHEN MATCHED THEN UPDATE SET QTY = S.QTY\n"
     "WHEN NOT MATCHED THEN INSERT (PART_NO, QTY) VALUES (S.PART_NO, S.QTY);",
     "statements/merge"},
    {"CREATE",
     "Defines a new object: a table, view, index, schema, procedure, function, "
     "trigger, sequence, alias, global variable or type. With OR REPLACE an existing "
     "object of that name is replaced.",
     "CREATE [OR REPLACE] object-type object-name ...",
     "CREATE TABLE SALES.REGIONS (\n"
     "  REGION_ID INTEGER NOT NULL PRIMARY KEY,\n"
     "  NAME VARCHAR(40) NOT NULL);",
     "statements/create"},
    {"ALTER",
     "Changes the definition of an existing object, for example adding, altering or "
     "dropping the columns and constraints of a table.",
     "ALTER TABLE table-name ADD [COLUMN] column-definition\n"
     "ALTER TABLE table-name ALTER [COLUMN] column-name SET DATA TYPE data-type\n"
     "ALTER TABLE table-name DROP [COLUMN] column-name",
     "ALTER TABLE HR.EMPLOYEES\n"
     "ADD COLUMN EMAIL VARCHAR(128);",
     "statements/alter-table"},
    {"DROP",
     "Deletes an object and its definition. CASCADE also drops the objects that "
     "depend on it; RESTRICT refuses the drop while such objects exist.",
     "DROP {TABLE | VIEW | INDEX | PROCEDURE | FUNCTION | SCHEMA | ...} object-name\n"
     "  [CASCADE | RESTRICT]",
     "DROP TABLE SALES.OLD_ORDERS;", "statements/drop"},
    {"COMMIT",
     "Ends the current unit of work and makes its changes permanent; its row locks "
     "are released and cursors not declared WITH HOLD are closed.",
     "COMMIT [WORK] [HOLD]",
     "UPDATE SALES.ORDERS SET STATUS = 'PAID' WHERE ORDER_ID = 1001;\n"
     "COMMIT;",
     "statements/commit"},
    {"ROLLBACK",
     "Ends the unit of work and undoes every change made since the last commit; with "
     "TO SAVEPOINT only the changes made after that savepoint are undone.",
     "ROLLBACK [WORK] [HOLD]\n"
     "ROLLBACK [WORK] TO SAVEPOINT [savepoint-name]",
     "DELETE FROM SALES.ORDERS;\n"
     "ROLLBACK;",
     "statements/rollback"},
    {"SAVEPOINT",
     "Marks a named point inside the current unit of work; ROLLBACK TO SAVEPOINT can "
     "later undo the changes made after it while keeping the earlier ones.",
     "SAVEPOINT savepoint-name [UNIQUE] ON ROLLBACK RETAIN CURSORS\n"
     "  [ON ROLLBACK RETAIN LOCKS]",
     "SAVEPOINT BEFORE_LOAD ON ROLLBACK RETAIN CURSORS;", "statements/savepoint"},
    {"RELEASE",
     "RELEASE SAVEPOINT removes a savepoint and any set after it; RELEASE with a "
     "server name marks a connection to be ended at the next commit.",
     "RELEASE [TO] SAVEPOINT savepoint-name\n"
     "RELEASE {server-name | CURRENT | ALL}",
     "RELEASE SAVEPOINT BEFORE_LOAD;", "statements/release-savepoint"},
    {"RELEASE SAVEPOINT",
     "Removes the named savepoint, and any savepoints set after it, from the unit of "
     "work; the changes made meanwhile are kept.",
     "RELEASE SAVEPOINT savepoint-name\n"
     "RELEASE TO SAVEPOINT savepoint-name",
     "RELEASE SAVEPOINT BEFORE_LOAD;", "statements/release-savepoint"},
    {"ROLLBACK TO SAVEPOINT",
     "Undoes the changes made since the named savepoint (or the most recent one when "
     "no name is given) without ending the unit of work; the savepoint remains set.",
     "ROLLBACK TO SAVEPOINT [savepoint-name]\n"
     "ROLLBACK WORK TO SAVEPOINT [savepoint-name]",
     "SAVEPOINT SP1 ON ROLLBACK RETAIN CURSORS;\n"
     "DELETE FROM SALES.ORDERS WHERE STATUS = 'OPEN';\n"
     "ROLLBACK TO SAVEPOINT SP1;",
     "statements/rollback"},
    {"COUNT",
     "Aggregate function that counts: COUNT(*) counts the rows of the group, "
     "COUNT(expression) its non-null values and COUNT(DISTINCT expression) the "
     "different non-null values. The result is a large integer, never null.",
     "COUNT(*)\n"
     "COUNT([ALL | DISTINCT] expression)",
     "SELECT DEPT, COUNT(*), COUNT(DISTINCT JOB)\n"
     "FROM HR.EMPLOYEES GROUP BY DEPT;",
     "aggregate/count"},
    {"SUM",
     "Aggregate function that adds the non-null values of a numeric expression; the "
     "result is null when the group has no non-null values.",
     "SUM([ALL | DISTINCT] numeric-expression)",
     "SELECT DEPT, SUM(SALARY)\n"
     "FROM HR.EMPLOYEES GROUP BY DEPT;",
     "aggregate/sum"},
    {"AVG",
     "Aggregate function that returns the average of the non-null values of a numeric "
     "expression, or null when there are none. For integer arguments the result is an "
     "integer with the fraction truncated.",
     "AVG([ALL | DISTINCT] numeric-expression)",
     "SELECT DEPT, AVG(SALARY)\n"
     "FROM HR.EMPLOYEES GROUP BY DEPT;",
     "aggregate/avg"},
    {"COALESCE",
     "Returns the first of its arguments that is not null, or null when all are null. "
     "The arguments must have compatible data types.",
     "COALESCE(expression, expression, ...)",
     "SELECT NAME, COALESCE(PHONE, MOBILE, 'none')\n"
     "FROM HR.EMPLOYEES;",
     "scalar/coalesce"},
    {"CAST",
     "Converts a value to the given data type. A conversion that cannot be done, such "
     "as a string that is not a number cast to INTEGER, is an error; a null stays "
     "null.",
     "CAST(expression AS data-type)", "VALUES CAST('2024-05-01' AS DATE);", "expressions/cast"},
    {"CREATE TABLE",
     "Defines a new table with its columns, data types, defaults and constraints, or "
     "one shaped like the result of a query (AS (fullselect) WITH DATA).",
     "CREATE TABLE table-name (\n"
     "  column-name data-type [NOT NULL] [DEFAULT value], ...\n"
     "  [, PRIMARY KEY (column-name, ...)])\n"
     "CREATE TABLE table-name AS (fullselect) WITH [NO] DATA",
     "CREATE TABLE SALES.REGIONS (\n"
     "  REGION_ID INTEGER NOT NULL PRIMARY KEY,\n"
     "  NAME VARCHAR(40) NOT NULL);",
     "statements/create-table"},
    {"CREATE OR REPLACE TABLE",
     "Creates the table, or replaces an existing table of that name with the new "
     "definition; ON REPLACE decides whether the existing rows are kept or deleted.",
     "CREATE OR REPLACE TABLE table-name (column-definition, ...)\n"
     "  [ON REPLACE {PRESERVE ALL ROWS | PRESERVE ROWS | DELETE ROWS}]",
     "CREATE OR REPLACE TABLE SALES.REGIONS (\n"
     "  REGION_ID INTEGER NOT NULL PRIMARY KEY,\n"
     "  NAME VARCHAR(60) NOT NULL)\n"
     "  ON REPLACE PRESERVE ROWS;",
     "statements/create-table"},
    {"CREATE VIEW",
     "Defines a view: a named query whose result is computed whenever the view is "
     "read. A view stores no rows of its own.",
     "CREATE VIEW view-name [(column-name, ...)] AS fullselect\n"
     "  [WITH [CASCADED | LOCAL] CHECK OPTION]",
     "CREATE VIEW SALES.OPEN_ORDERS AS\n"
     "  SELECT ORDER_ID, CUST_ID FROM SALES.ORDERS WHERE STATUS = 'OPEN';",
     "statements/create-view"},
    {"CREATE OR REPLACE VIEW",
     "Creates the view, or gives an existing view of that name the new definition "
     "without a separate DROP.",
     "CREATE OR REPLACE VIEW view-name [(column-name, ...)] AS fullselect",
     "CREATE OR REPLACE VIEW SALES.OPEN_ORDERS AS\n"
     "  SELECT ORDER_ID, CUST_ID, TOTAL FROM SALES.ORDERS WHERE STATUS = 'OPEN';",
     "statements/create-view"},
    {"CREATE INDEX",
     "Creates an index over columns or expressions of a table. The optimizer may use "
     "it for selection, joins and ordering; a UNIQUE index also refuses duplicate "
     "keys.",
     "CREATE INDEX index-name ON table-name (key-expression [ASC | DESC], ...)\n"
     "CREATE UNIQUE INDEX index-name ON table-name (key-expression [ASC | DESC], ...)",
     "CREATE INDEX SALES.ORDERS_BY_CUST\n"
     "  ON SALES.ORDERS (CUST_ID, ORDER_DATE DESC);",
     "statements/create-index"},
    {"CREATE PROCEDURE",
     "Defines a procedure that is run with CALL: an SQL procedure whose body is "
     "written in SQL, or an external procedure implemented by a program.",
     "CREATE PROCEDURE procedure-name ([IN | OUT | INOUT] parameter-name data-type, ...)\n"
     "  [LANGUAGE SQL] [DYNAMIC RESULT SETS n]\n"
     "  BEGIN ... END",
     "CREATE PROCEDURE SALES.CLOSE_ORDER (IN P_ID INTEGER)\n"
     "  LANGUAGE SQL\n"
     "  BEGIN\n"
     "    UPDATE SALES.ORDERS SET STATUS = 'CLOSED' WHERE ORDER_ID = P_ID;\n"
     "  END;",
     "statements/create-procedure"},
    {"CREATE OR REPLACE PROCEDURE",
     "Creates the procedure, or replaces an existing procedure with the same name and "
     "parameter signature, keeping its authorities.",
     "CREATE OR REPLACE PROCEDURE procedure-name (parameter-declaration, ...)\n"
     "  [LANGUAGE SQL]\n"
     "  BEGIN ... END",
     "CREATE OR REPLACE PROCEDURE SALES.CLOSE_ORDER (IN P_ID INTEGER)\n"
     "  BEGIN\n"
     "    UPDATE SALES.ORDERS SET STATUS = 'CLOSED' WHERE ORDER_ID = P_ID;\n"
     "  END;",
     "statements/create-procedure"},
    {"CREATE FUNCTION",
     "Defines a user-defined function: a scalar function that returns one value, or "
     "a table function (RETURNS TABLE) that is read in FROM; written in SQL or "
     "implemented by a program.",
     "CREATE FUNCTION function-name (parameter-name data-type, ...)\n"
     "  RETURNS data-type\n"
     "  [LANGUAGE SQL] [DETERMINISTIC | NOT DETERMINISTIC]\n"
     "  RETURN expression",
     "CREATE FUNCTION SALES.NET_PRICE (P DECIMAL(11, 2), RATE DECIMAL(5, 4))\n"
     "  RETURNS DECIMAL(11, 2)\n"
     "  DETERMINISTIC\n"
     "  RETURN P * (1 - RATE);",
     "statements/create-function"},
    {"CREATE OR REPLACE FUNCTION",
     "Creates the function, or replaces an existing function with the same name and "
     "parameter signature, keeping its authorities.",
     "CREATE OR REPLACE FUNCTION function-name (parameter-name data-type, ...)\n"
     "  RETURNS data-type\n"
     "  RETURN expression",
     "CREATE OR REPLACE FUNCTION SALES.NET_PRICE (P DECIMAL(11, 2))\n"
     "  RETURNS DECIMAL(11, 2)\n"
     "  RETURN P * 0.95;",
     "statements/create-function"},
    {"CREATE SCHEMA",
     "Creates a schema: a library on the host that holds tables and other SQL "
     "objects, created with its own journal and catalog views.",
     "CREATE SCHEMA schema-name", "CREATE SCHEMA SALES;", "statements/create-schema"},
    {"CREATE OR REPLACE",
     "Prefix of CREATE statements that replaces an existing object of the same name "
     "and type instead of failing because it already exists.",
     "CREATE OR REPLACE {TABLE | VIEW | PROCEDURE | FUNCTION | TRIGGER | ...} "
     "object-name ...",
     "CREATE OR REPLACE VIEW SALES.BIG_ORDERS AS\n"
     "  SELECT * FROM SALES.ORDERS WHERE TOTAL > 1000;",
     "statements/create"},
    {"DROP TABLE",
     "Deletes a table with all its rows; its indexes, constraints and triggers go "
     "with it. Views and other objects that depend on the table are dropped as well, "
     "or prevent the drop with RESTRICT.",
     "DROP TABLE table-name [CASCADE | RESTRICT]", "DROP TABLE SALES.OLD_ORDERS;", "statements/drop"},
    {"DROP VIEW", "Deletes a view's definition; the rows of the tables it reads are not touched.",
     "DROP VIEW view-name [CASCADE | RESTRICT]", "DROP VIEW SALES.OPEN_ORDERS;", "statements/drop"},
    {"DROP INDEX", "Deletes an index; the table and its rows stay as they are.", "DROP INDEX index-name",
     "DROP INDEX SALES.ORDERS_BY_CUST;", "statements/drop"},
    {"DROP PROCEDURE",
     "Deletes a procedure. When several procedures share the name, give the "
     "parameter types or use DROP SPECIFIC PROCEDURE with the specific name.",
     "DROP PROCEDURE procedure-name [(data-type, ...)]\n"
     "DROP SPECIFIC PROCEDURE specific-name",
     "DROP PROCEDURE SALES.CLOSE_ORDER;", "statements/drop"},
    {"DROP FUNCTION",
     "Deletes a user-defined function. When the name is overloaded, give the "
     "parameter types or use DROP SPECIFIC FUNCTION with the specific name.",
     "DROP FUNCTION function-name [(data-type, ...)]\n"
     "DROP SPECIFIC FUNCTION specific-name",
     "DROP FUNCTION SALES.NET_PRICE (DECIMAL, DECIMAL);", "statements/drop"},
    {"DROP SCHEMA", "Deletes a schema together with every object it contains.",
     "DROP SCHEMA schema-name [CASCADE | RESTRICT]", "DROP SCHEMA TESTDATA;", "statements/drop"},
    {"TABLE",
     "Object type in CREATE TABLE, ALTER TABLE and DROP TABLE; in FROM, TABLE(...) "
     "calls a table function and reads its rows.",
     "CREATE TABLE table-name (column-definition, ...)\n"
     "FROM TABLE(function-name(argument, ...)) [AS] correlation-name",
     "SELECT *\n"
     "FROM TABLE(SALES.OPEN_ORDERS_FOR('EAST')) AS T;",
     "statements/create-table"},
    {"VIEW",
     "Object type of CREATE VIEW and DROP VIEW: a stored query that is read like a "
     "table.",
     "CREATE [OR REPLACE] VIEW view-name AS fullselect\n"
     "DROP VIEW view-name",
     "CREATE VIEW HR.MANAGERS AS\n"
     "  SELECT * FROM HR.EMPLOYEES WHERE JOB = 'MANAGER';",
     "statements/create-view"},
    {"INDEX",
     "Object type of CREATE INDEX and DROP INDEX: an ordered access path over key "
     "columns or expressions of a table.",
     "CREATE [UNIQUE] INDEX index-name ON table-name (key-expression, ...)\n"
     "DROP INDEX index-name",
     "CREATE UNIQUE INDEX HR.EMP_EMAIL ON HR.EMPLOYEES (EMAIL);", "statements/create-index"},
    {"PROCEDURE",
     "Object type of CREATE PROCEDURE and DROP PROCEDURE: a routine run with CALL "
     "that can return values through OUT parameters and result sets.",
     "CREATE [OR REPLACE] PROCEDURE procedure-name (parameter, ...) ...\n"
     "CALL procedure-name (argument, ...)",
     "DROP PROCEDURE SALES.CLOSE_ORDER;", "statements/create-procedure"},
    {"FUNCTION",
     "Object type of CREATE FUNCTION and DROP FUNCTION: a user-defined scalar or table "
     "function used in expressions or in FROM.",
     "CREATE [OR REPLACE] FUNCTION function-name (parameter, ...) RETURNS ...\n"
     "DROP FUNCTION function-name",
     "DROP FUNCTION SALES.NET_PRICE;", "statements/create-function"},
    {"JSON_ARRAY",
     "Builds the text of a JSON array from the listed values, or from the values of a "
     "one-column query. Null values are left out unless NULL ON NULL is given.",
     "JSON_ARRAY(expression [FORMAT JSON], ... [ABSENT ON NULL | NULL ON NULL])\n"
     "JSON_ARRAY(fullselect)",
     "VALUES JSON_ARRAY(1, 'two', 3);", "json/json-array"},
    {"JSON_OBJECT",
     "Builds the text of a JSON object from key and value pairs. A null value gives "
     "a JSON null unless ABSENT ON NULL leaves the pair out.",
     "JSON_OBJECT([KEY] key-expression VALUE value-expression, ...\n"
     "  [NULL ON NULL | ABSENT ON NULL])",
     "VALUES JSON_OBJECT(KEY 'id' VALUE 7, KEY 'name' VALUE 'Ann');", "json/json-object"},
    {"JSON_ARRAYAGG",
     "Aggregate function that builds one JSON array from the values of a group, in "
     "the order given by its ORDER BY.",
     "JSON_ARRAYAGG(expression [FORMAT JSON] [ORDER BY sort-key, ...]\n"
     "  [ABSENT ON NULL | NULL ON NULL])",
     "SELECT DEPT, JSON_ARRAYAGG(NAME ORDER BY NAME)\n"
     "FROM HR.EMPLOYEES GROUP BY DEPT;",
     "json/json-arrayagg"},
    {"JSON_OBJECTAGG",
     "Aggregate function that builds one JSON object from the key and value pairs of "
     "the rows of a group.",
     "JSON_OBJECTAGG([KEY] key-expression VALUE value-expression\n"
     "  [NULL ON NULL | ABSENT ON NULL])",
     "SELECT JSON_OBJECTAGG(KEY CODE VALUE DESCRIPTION)\n"
     "FROM SALES.STATUS_CODES;",
     "json/json-objectagg"},
    {"JSON_QUERY",
     "Extracts a JSON object, array or value from a JSON text with an SQL/JSON path "
     "and returns it as JSON text; a wrapper clause can wrap several items in an "
     "array.",
     "JSON_QUERY(json-expression, sql-json-path [RETURNING data-type]\n"
     "  [WITHOUT ARRAY WRAPPER | WITH [CONDITIONAL | UNCONDITIONAL] ARRAY WRAPPER]\n"
     "  [{NULL | ERROR | EMPTY ARRAY | EMPTY OBJECT} ON EMPTY]\n"
     "  [{NULL | ERROR | EMPTY ARRAY | EMPTY OBJECT} ON ERROR])",
     "VALUES JSON_QUERY('{\"a\":{\"b\":1}}', '$.a');", "json/json-query"},
    {"JSON_VALUE",
     "Extracts one scalar value from a JSON text with an SQL/JSON path and returns it "
     "as an SQL value of the RETURNING type; an empty or failing path gives null "
     "unless ON EMPTY or ON ERROR says otherwise.",
     "JSON_VALUE(json-expression, sql-json-path [RETURNING data-type]\n"
     "  [{NULL | ERROR | DEFAULT value} ON EMPTY]\n"
     "  [{NULL | ERROR | DEFAULT value} ON ERROR])",
     "VALUES JSON_VALUE('{\"qty\":5}', '$.qty' RETURNING INTEGER);", "json/json-value"},
    {"JSON_TABLE",
     "Table function that turns a JSON text into rows and columns: one row for each "
     "item the row path finds, each column taken from the item by its own path.",
     "JSON_TABLE(json-expression, row-path\n"
     "  COLUMNS (column-name data-type PATH column-path, ...)) [AS] correlation-name",
     "SELECT T.ID\n"
     "FROM JSON_TABLE('[{\"id\":1},{\"id\":2}]', '$[*]'\n"
     "  COLUMNS (ID INTEGER PATH '$.id')) AS T;",
     "json/json-table"},
    {"JSON_EXISTS",
     "Predicate that is true when the SQL/JSON path finds at least one item in the "
     "JSON text, and false when it finds none.",
     "JSON_EXISTS(json-expression, sql-json-path [{FALSE | TRUE | UNKNOWN | ERROR} ON ERROR])",
     "SELECT ORDER_ID FROM SALES.ORDERS\n"
     "WHERE JSON_EXISTS(DETAILS, '$.gift');",
     "json/json-exists"},
    {"JSON_UPDATE",
     "Returns a copy of a JSON text in which the item at a path is set to a new value "
     "(SET) or removed (REMOVE).",
     "JSON_UPDATE(json-expression, SET sql-json-path, value-expression)\n"
     "JSON_UPDATE(json-expression, REMOVE sql-json-path)",
     "VALUES JSON_UPDATE('{\"qty\":5}', SET '$.qty', 6);", "json/json-update"},
    {"JSON_TO_BSON",
     "Converts a JSON text into BSON, the binary JSON format, returned as a binary "
     "string.",
     "JSON_TO_BSON(json-expression)", "VALUES JSON_TO_BSON('{\"id\":7}');", "json/json-to-bson"},
    {"BSON_TO_JSON", "Converts BSON data (binary JSON) back into JSON text.", "BSON_TO_JSON(bson-expression)",
     "VALUES BSON_TO_JSON(JSON_TO_BSON('{\"id\":7}'));", "json/bson-to-json"},
    {"ANY",
     "After a comparison operator: true when the comparison holds for at least one "
     "row the subquery returns, false when the subquery returns no rows. SOME means "
     "the same.",
     "expression comparison-operator ANY (fullselect)",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "WHERE SALARY > ANY (SELECT SALARY FROM HR.MANAGERS);",
     "predicates/quantified"},
    {"SOME",
     "After a comparison operator: true when the comparison holds for at least one "
     "row the subquery returns. Same as ANY.",
     "expression comparison-operator SOME (fullselect)",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "WHERE DEPT = SOME (SELECT DEPT FROM HR.DEPARTMENTS WHERE LOCATION = 'ROME');",
     "predicates/quantified"},
};

}  // namespace

// The array has internal linkage, so other source files reach the entries through this span. Its
// length is deduced from the array, so a new entry is picked up with no count to update. constinit
// makes the build fail if the span would need run-time initialization; static initializers in
// other source files can therefore read it whatever order they run in. The span owns nothing, but
// the array has static storage duration, so views into it stay valid for the whole run. A
// namespace-scope const is local to its file unless an earlier declaration makes it extern, so
// that declaration must stay visible here.
constinit const std::span<const KeywordDoc> KEYWORD_DOCS{kKeywordDocs};

}  // namespace devoro::lsp::keyword_hover
