// Documentation of the numeric, Boolean and data-type conversion (cast) functions.
#include "DEVORO/src/lsp/keyword_hover/keyword_docs.hpp"

namespace devoro::lsp::keyword_hover {
namespace {

// Supplies the table of SQL numeric, Boolean and conversion functions as read-only data that is
// published through one span at the end. Each row gives five strings in a fixed order: keyword,
// explanation, syntax, example and a topic path. Synonyms have rows of their own but can share a
// path, as DEC and DECIMAL do with "scalar/decimal". Rows follow byte order of the keyword, so
// TOTALORDER comes before TO_CHAR because 'T' is below '_'. Adjacent string pieces join with
// nothing between them, so a wrapped sentence needs its trailing space, while "\n" separates
// alternative syntax forms or example lines.
constexpr KeywordDoc kNumericAndCastFunctionDocs[] = {
    {"ABS",
     "Returns the absolute value of a number; the result has the data type of the "
     "argument.",
     "ABS(numeric-expression)", "VALUES ABS(-12.5);", "scalar/abs"},
    {"ABSVAL", "Returns the absolute value of a number; a synonym of ABS.", "ABSVAL(numeric-expression)",
     "VALUES ABSVAL(-7);", "scalar/abs"},
    {"ACOS",
     "Returns the arc cosine of a number from -1 to 1, as an angle in radians from 0 "
     "to pi.",
     "ACOS(numeric-expression)", "VALUES ACOS(0.5);", "scalar/acos"},
    {"ANTILOG", "Returns 10 raised to the power of the argument: the inverse of LOG10.", "ANTILOG(numeric-expression)",
     "VALUES ANTILOG(2);", "scalar/antilog"},
    {"ASIN",
     "Returns the arc sine of a number from -1 to 1, as an angle in radians from "
     "-pi/2 to pi/2.",
     "ASIN(numeric-expression)", "VALUES ASIN(1);", "scalar/asin"},
    {"ATAN", "Returns the arc tangent of a number, as an angle in radians from -pi/2 to pi/2.",
     "ATAN(numeric-expression)", "VALUES ATAN(1);", "scalar/atan"},
    {"ATAN2",
     "Returns the angle in radians of the point whose x coordinate is the first "
     "argument and whose y coordinate is the second; the two may not both be zero.",
     "ATAN2(x-expression, y-expression)", "VALUES ATAN2(1, 1);", "scalar/atan2"},
    {"ATANH", "Returns the hyperbolic arc tangent of a number greater than -1 and less than 1.",
     "ATANH(numeric-expression)", "VALUES ATANH(0.5);", "scalar/atanh"},
    {"BIGINT",
     "Converts a number, or a string holding a number, to a 64-bit integer; a "
     "fraction is truncated.",
     "BIGINT(expression)", "VALUES BIGINT('9000000000');", "scalar/bigint"},
    {"BINARY",
     "Converts a string to a fixed-length binary string of the given length "
     "(1 when left out), padding with hex zeros.",
     "BINARY(string-expression [, length])", "VALUES HEX(BINARY('AB', 4));", "scalar/binary"},
    {"BITAND", "Returns the bitwise AND of two integer or decimal floating-point values.",
     "BITAND(expression-1, expression-2)", "VALUES BITAND(12, 10);", "scalar/bitand"},
    {"BITANDNOT",
     "Returns the bits set in the first argument and not in the second (first AND "
     "NOT second).",
     "BITANDNOT(expression-1, expression-2)", "VALUES BITANDNOT(15, 4);", "scalar/bitand"},
    {"BITNOT", "Returns the bitwise complement of an integer or decimal floating-point value.", "BITNOT(expression)",
     "VALUES BITNOT(0);", "scalar/bitand"},
    {"BITOR", "Returns the bitwise inclusive OR of two integer or decimal floating-point values.",
     "BITOR(expression-1, expression-2)", "VALUES BITOR(12, 3);", "scalar/bitand"},
    {"BITXOR",
     "Returns the bitwise exclusive OR of two integer or decimal floating-point "
     "values.",
     "BITXOR(expression-1, expression-2)", "VALUES BITXOR(12, 10);", "scalar/bitand"},
    {"BLOB",
     "Converts a string to a binary large object (BLOB), optionally with a maximum "
     "length.",
     "BLOB(string-expression [, length])", "VALUES BLOB('raw bytes');", "scalar/blob"},
    {"BOOLEAN",
     "Converts a value to the BOOLEAN type: numbers are true when not zero, and the "
     "strings 'TRUE', 'FALSE', 'T', 'F', 'YES', 'NO', 'Y', 'N', 'ON', 'OFF', '1' and "
     "'0' are accepted in any case.",
     "BOOLEAN(expression)", "VALUES BOOLEAN('yes');", "scalar/boolean"},
    {"CEIL",
     "Returns the smallest whole number that is greater than or equal to the "
     "argument; a synonym of CEILING.",
     "CEIL(numeric-expression)", "VALUES CEIL(4.2);", "scalar/ceiling"},
    {"CEILING",
     "Returns the smallest whole number that is greater than or equal to the "
     "argument, in the argument's data type.",
     "CEILING(numeric-expression)", "VALUES CEILING(-4.2);", "scalar/ceiling"},
    {"CHAR",
     "Converts a value to a fixed-length character string: numbers and strings with "
     "an optional length, dates and times in a chosen format (ISO, USA, EUR, JIS or "
     "LOCAL).",
     "CHAR(expression [, length])\n"
     "CHAR(datetime-expression [, {ISO | USA | EUR | JIS | LOCAL}])",
     "VALUES CHAR(CURRENT DATE, USA);", "scalar/char"},
    {"CLOB",
     "Converts a string to a character large object (CLOB), optionally with a "
     "maximum length and a CCSID.",
     "CLOB(string-expression [, length [, ccsid]])", "VALUES CLOB('long text');", "scalar/clob"},
    {"COMPARE_DECFLOAT",
     "Compares two decimal floating-point values exactly, telling apart values such "
     "as 2.0 and 2.00: 0 when equal, 1 when the first is smaller, 2 when it is "
     "greater, 3 when they are unordered (a NaN).",
     "COMPARE_DECFLOAT(decfloat-1, decfloat-2)", "VALUES COMPARE_DECFLOAT(DECFLOAT(2.0), DECFLOAT(2.00));",
     "scalar/compare-decfloat"},
    {"COS", "Returns the cosine of an angle given in radians.", "COS(numeric-expression)", "VALUES COS(0);",
     "scalar/cos"},
    {"COSH", "Returns the hyperbolic cosine of a number.", "COSH(numeric-expression)", "VALUES COSH(1);",
     "scalar/cosh"},
    {"COT", "Returns the cotangent of an angle given in radians.", "COT(numeric-expression)", "VALUES COT(1);",
     "scalar/cot"},
    {"DATE",
     "Converts a value to a date: a timestamp, a date string such as '2024-05-01', "
     "a seven-character string yyyynnn, or a positive number of days counting from "
     "0001-01-01 as day 1.",
     "DATE(expression)", "VALUES DATE('2024-05-01');", "scalar/date"},
    {"DBCLOB",
     "Converts a graphic or character string to a double-byte character large object "
     "(DBCLOB).",
     "DBCLOB(string-expression [, length [, ccsid]])", "VALUES DBCLOB('text');", "scalar/dbclob"},
    {"DEC",
     "Converts a number or a numeric string to packed decimal with the given "
     "precision and scale; a synonym of DECIMAL.",
     "DEC(expression [, precision [, scale [, decimal-character]]])", "VALUES DEC('123.456', 7, 2);", "scalar/decimal"},
    {"DECFLOAT",
     "Converts a number or a numeric string to decimal floating point with 16 or 34 "
     "digits (34 by default).",
     "DECFLOAT(expression [, {16 | 34} [, decimal-character]])", "VALUES DECFLOAT('1.5E3', 16);", "scalar/decfloat"},
    {"DECFLOAT_FORMAT",
     "Converts a formatted number string, such as '1,234.50-', to DECFLOAT(34) "
     "following a format pattern.",
     "DECFLOAT_FORMAT(string-expression [, format-string])", "VALUES DECFLOAT_FORMAT('1,234.50', '9,999.99');",
     "scalar/decfloat-format"},
    {"DECFLOAT_SORTKEY",
     "Returns a binary value that sorts decimal floating-point values in a defined "
     "order even when they are numerically equal, such as 2.0 and 2.00.",
     "DECFLOAT_SORTKEY(decfloat-expression)",
     "SELECT AMOUNT FROM LEDGER.ENTRIES\n"
     "ORDER BY DECFLOAT_SORTKEY(AMOUNT);",
     "scalar/decfloat-sortkey"},
    {"DECIMAL",
     "Converts a number or a numeric string to packed decimal with the given "
     "precision (total digits) and scale (digits after the decimal point).",
     "DECIMAL(expression [, precision [, scale [, decimal-character]]])", "VALUES DECIMAL(10.0 / 3, 9, 4);",
     "scalar/decimal"},
    {"DEGREES", "Converts an angle from radians to degrees.", "DEGREES(numeric-expression)",
     "VALUES DEGREES(3.14159265);", "scalar/degrees"},
    {"DIGITS",
     "Returns the digits of an integer or decimal number as a fixed-length string "
     "with leading zeros, without sign or decimal point.",
     "DIGITS(numeric-expression)", "VALUES DIGITS(DECIMAL(-12.5, 5, 1));", "scalar/digits"},
    {"DOUBLE", "Converts a number or a numeric string to double-precision floating point.", "DOUBLE(expression)",
     "VALUES DOUBLE('3.5E2');", "scalar/double"},
    {"DOUBLE_PRECISION",
     "Converts a number or a numeric string to double-precision floating point; a "
     "synonym of DOUBLE.",
     "DOUBLE_PRECISION(expression)", "VALUES DOUBLE_PRECISION(7);", "scalar/double"},
    {"EVEN",
     "Returns true when the integer argument is an even number and false when it is "
     "odd; null for null.",
     "EVEN(integer-expression)",
     "SELECT ORDER_ID FROM SALES.ORDERS\n"
     "WHERE EVEN(ORDER_ID);",
     "scalar/even"},
    {"EXP",
     "Returns e (about 2.71828) raised to the power of the argument: the inverse of "
     "LN.",
     "EXP(numeric-expression)", "VALUES EXP(1);", "scalar/exp"},
    {"FLOAT",
     "Converts a number or a numeric string to double-precision floating point; a "
     "synonym of DOUBLE.",
     "FLOAT(expression)", "VALUES FLOAT(1) / 3;", "scalar/double"},
    {"FLOOR",
     "Returns the largest whole number that is less than or equal to the argument, "
     "in the argument's data type.",
     "FLOOR(numeric-expression)", "VALUES FLOOR(-4.2);", "scalar/floor"},
    {"FROM_SYSTEM_TIMESTAMP",
     "Converts a time stamp in the host's 8-byte system time format, as found in "
     "system API and journal data, to an SQL TIMESTAMP.",
     "FROM_SYSTEM_TIMESTAMP(binary-expression)",
     "SELECT FROM_SYSTEM_TIMESTAMP(ENTRY_TIME)\n"
     "FROM AUDIT.RAW_ENTRIES;",
     "scalar/from-system-timestamp"},
    {"GRAPHIC",
     "Converts a string to a fixed-length graphic (double-byte) string, optionally "
     "with a length and a CCSID.",
     "GRAPHIC(expression [, length [, ccsid]])", "VALUES GRAPHIC('text', 10);", "scalar/graphic"},
    {"GREATEST",
     "Returns the largest of its arguments, or null when any argument is null; a "
     "synonym of the scalar MAX.",
     "GREATEST(expression, expression, ...)", "VALUES GREATEST(3, 9, 4);", "scalar/max"},
    {"HEXTORAW", "Converts a string of hexadecimal digits into the binary string they describe.",
     "HEXTORAW(hex-string)", "VALUES HEXTORAW('C1C2C3');", "scalar/hextoraw"},
    {"IFNULL",
     "Returns the first argument when it is not null, otherwise the second; COALESCE "
     "with exactly two arguments.",
     "IFNULL(expression-1, expression-2)", "SELECT NAME, IFNULL(PHONE, 'none') FROM HR.EMPLOYEES;", "scalar/ifnull"},
    {"INT",
     "Converts a number or a numeric string to a 32-bit integer; a synonym of "
     "INTEGER.",
     "INT(expression)", "VALUES INT('42');", "scalar/integer"},
    {"INTEGER",
     "Converts a number or a numeric string to a 32-bit integer; a fraction is "
     "truncated and a value out of range is an error.",
     "INTEGER(expression)", "VALUES INTEGER(99.9);", "scalar/integer"},
    {"INTERPRET",
     "Reads the bytes of a binary value as a value of the given data type, without "
     "converting them; useful for fields inside binary records.",
     "INTERPRET(binary-expression AS data-type)", "VALUES INTERPRET(BINARY(X'0000002A', 4) AS INTEGER);",
     "scalar/interpret"},
    {"ISFALSE",
     "Returns true when the Boolean argument is false, otherwise false (also for "
     "null).",
     "ISFALSE(boolean-expression)", "SELECT NAME FROM HR.EMPLOYEES WHERE ISFALSE(ACTIVE);", "scalar/isfalse"},
    {"ISNOTFALSE", "Returns true when the Boolean argument is true or null, false when it is false.",
     "ISNOTFALSE(boolean-expression)", "SELECT NAME FROM HR.EMPLOYEES WHERE ISNOTFALSE(ACTIVE);", "scalar/isfalse"},
    {"ISNOTTRUE", "Returns true when the Boolean argument is false or null, false when it is true.",
     "ISNOTTRUE(boolean-expression)", "SELECT NAME FROM HR.EMPLOYEES WHERE ISNOTTRUE(ACTIVE);", "scalar/istrue"},
    {"ISTRUE",
     "Returns true when the Boolean argument is true, otherwise false (also for "
     "null).",
     "ISTRUE(boolean-expression)", "SELECT NAME FROM HR.EMPLOYEES WHERE ISTRUE(ACTIVE);", "scalar/istrue"},
    {"LEAST",
     "Returns the smallest of its arguments, or null when any argument is null; a "
     "synonym of the scalar MIN.",
     "LEAST(expression, expression, ...)", "VALUES LEAST(3, 9, 4);", "scalar/min"},
    {"LN", "Returns the natural logarithm (base e) of a number greater than zero.", "LN(numeric-expression)",
     "VALUES LN(10);", "scalar/ln"},
    {"LOG",
     "Returns the natural logarithm (base e) of a number greater than zero; the same "
     "as LN.",
     "LOG(numeric-expression)", "VALUES LOG(100);", "scalar/ln"},
    {"LOG10", "Returns the common logarithm (base 10) of a number greater than zero.", "LOG10(numeric-expression)",
     "VALUES LOG10(1000);", "scalar/log10"},
    {"MAX",
     "With two or more arguments, returns the largest of them (null when any is "
     "null). With one argument it is the aggregate function: the largest non-null "
     "value of the group.",
     "MAX(expression, expression, ...)\n"
     "MAX([ALL | DISTINCT] expression)",
     "SELECT DEPT, MAX(SALARY)\n"
     "FROM HR.EMPLOYEES GROUP BY DEPT;",
     "scalar/max"},
    {"MIN",
     "With two or more arguments, returns the smallest of them (null when any is "
     "null). With one argument it is the aggregate function: the smallest non-null "
     "value of the group.",
     "MIN(expression, expression, ...)\n"
     "MIN([ALL | DISTINCT] expression)",
     "SELECT DEPT, MIN(HIRE_DATE)\n"
     "FROM HR.EMPLOYEES GROUP BY DEPT;",
     "scalar/min"},
    {"MOD",
     "Returns the remainder of dividing the first argument by the second; the result "
     "has the sign of the first argument.",
     "MOD(expression-1, expression-2)", "VALUES MOD(17, 5);", "scalar/mod"},
    {"MULTIPLY_ALT",
     "Multiplies two decimal numbers, keeping enough digits for the result by "
     "reducing the scale where the ordinary * operator would overflow.",
     "MULTIPLY_ALT(expression-1, expression-2)", "VALUES MULTIPLY_ALT(12345678901.25, 98765.4321);",
     "scalar/multiply-alt"},
    {"NORMALIZE_DECFLOAT",
     "Returns a decimal floating-point value in its simplest form, with trailing "
     "zeros of the coefficient removed (2.500 becomes 2.5).",
     "NORMALIZE_DECFLOAT(decfloat-expression)", "VALUES NORMALIZE_DECFLOAT(DECFLOAT('2.500'));",
     "scalar/normalize-decfloat"},
    {"NULLIF",
     "Returns null when the two arguments are equal, otherwise the first argument; "
     "often used to avoid dividing by zero.",
     "NULLIF(expression-1, expression-2)", "SELECT TOTAL / NULLIF(QTY, 0) FROM SALES.ORDER_LINES;", "scalar/nullif"},
    {"NVL", "Returns the first argument that is not null; a synonym of COALESCE.", "NVL(expression, expression, ...)",
     "SELECT NVL(PHONE, 'none') FROM HR.EMPLOYEES;", "scalar/coalesce"},
    {"ODD",
     "Returns true when the integer argument is an odd number and false when it is "
     "even; null for null.",
     "ODD(integer-expression)",
     "SELECT ORDER_ID FROM SALES.ORDERS\n"
     "WHERE ODD(ORDER_ID);",
     "scalar/even"},
    {"PI",
     "Returns the number pi (about 3.14159) as a double-precision value; it takes no "
     "arguments.",
     "PI()", "VALUES 2 * PI() * 1.5;", "scalar/pi"},
    {"POW",
     "Returns the first argument raised to the power of the second; a synonym of "
     "POWER.",
     "POW(expression-1, expression-2)", "VALUES POW(2, 10);", "scalar/power"},
    {"POWER", "Returns the first argument raised to the power of the second.", "POWER(expression-1, expression-2)",
     "VALUES POWER(1.05, 3);", "scalar/power"},
    {"QUANTIZE",
     "Returns the first decimal floating-point value rounded to the exponent of the "
     "second, using the current rounding mode, for example to two decimal places.",
     "QUANTIZE(decfloat-expression, exponent-expression)", "VALUES QUANTIZE(DECFLOAT(2.71828), DECFLOAT(0.01));",
     "scalar/quantize"},
    {"RADIANS", "Converts an angle from degrees to radians.", "RADIANS(numeric-expression)", "VALUES RADIANS(180);",
     "scalar/radians"},
    {"RAND",
     "Returns a random floating-point number from 0 to 1; an integer seed makes the "
     "sequence repeatable.",
     "RAND([seed])",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "ORDER BY RAND() FETCH FIRST 3 ROWS ONLY;",
     "scalar/rand"},
    {"RANDOM", "Returns a random floating-point number from 0 to 1; a synonym of RAND.", "RANDOM([seed])",
     "VALUES RANDOM();", "scalar/rand"},
    {"REAL", "Converts a number or a numeric string to single-precision floating point.", "REAL(expression)",
     "VALUES REAL(1.25);", "scalar/real"},
    {"ROUND",
     "Rounds a number to the given number of places right of the decimal point "
     "(left of it when negative); halves are rounded away from zero.",
     "ROUND(numeric-expression, places)", "VALUES ROUND(1234.5678, 2);", "scalar/round"},
    {"ROWID", "Converts a binary or character string to the ROWID data type.", "ROWID(string-expression)",
     "SELECT * FROM SALES.ORDERS\n"
     "WHERE ROW_KEY = ROWID(:SAVED_KEY);",
     "scalar/rowid"},
    {"SIGN", "Returns -1, 0 or 1 for a negative, zero or positive argument.", "SIGN(numeric-expression)",
     "VALUES SIGN(-3.5);", "scalar/sign"},
    {"SIN", "Returns the sine of an angle given in radians.", "SIN(numeric-expression)", "VALUES SIN(PI() / 2);",
     "scalar/sin"},
    {"SINH", "Returns the hyperbolic sine of a number.", "SINH(numeric-expression)", "VALUES SINH(1);", "scalar/sinh"},
    {"SMALLINT", "Converts a number or a numeric string to a 16-bit integer (-32768 to 32767).", "SMALLINT(expression)",
     "VALUES SMALLINT('123');", "scalar/smallint"},
    {"SQRT", "Returns the square root of a number that is not negative.", "SQRT(numeric-expression)", "VALUES SQRT(2);",
     "scalar/sqrt"},
    {"TAN", "Returns the tangent of an angle given in radians.", "TAN(numeric-expression)", "VALUES TAN(0.5);",
     "scalar/tan"},
    {"TANH", "Returns the hyperbolic tangent of a number.", "TANH(numeric-expression)", "VALUES TANH(0.5);",
     "scalar/tanh"},
    {"TIME",
     "Converts a value to a time: from a timestamp, or from a time string such as "
     "'13:45:00'.",
     "TIME(expression)", "VALUES TIME(CURRENT TIMESTAMP);", "scalar/time"},
    {"TIMESTAMP",
     "Converts a value to a timestamp: from a timestamp string, from a date and a "
     "time, or from a single value with a chosen fractional-second precision.",
     "TIMESTAMP(expression [, precision])\n"
     "TIMESTAMP(date-expression, time-expression)",
     "VALUES TIMESTAMP('2024-05-01', '08:30:00');", "scalar/timestamp"},
    {"TIMESTAMP_FORMAT",
     "Converts a string to a timestamp by reading it with a format such as "
     "'YYYY-MM-DD HH24:MI:SS'.",
     "TIMESTAMP_FORMAT(string-expression, format-string [, precision])",
     "VALUES TIMESTAMP_FORMAT('01.05.2024 08:30', 'DD.MM.YYYY HH24:MI');", "scalar/timestamp-format"},
    {"TIMESTAMP_ISO",
     "Returns a timestamp from a date, time or timestamp value; a date gets the time "
     "00:00:00 and a time gets the current date.",
     "TIMESTAMP_ISO(expression)", "VALUES TIMESTAMP_ISO(DATE('2024-05-01'));", "scalar/timestamp-iso"},
    {"TOTALORDER",
     "Compares two decimal floating-point values in total order, telling apart "
     "values such as 2.0 and 2.00: -1 when the first is lower, 0 when identical, 1 "
     "when higher.",
     "TOTALORDER(decfloat-1, decfloat-2)", "VALUES TOTALORDER(DECFLOAT(2.0), DECFLOAT(2.00));", "scalar/totalorder"},
    {"TO_CHAR",
     "Formats a date, time, timestamp or number as a string; a synonym of "
     "VARCHAR_FORMAT.",
     "TO_CHAR(expression [, format-string])", "VALUES TO_CHAR(CURRENT TIMESTAMP, 'YYYY-MM-DD HH24:MI');",
     "scalar/varchar-format"},
    {"TO_CLOB", "Converts a string to a character large object; a synonym of CLOB.", "TO_CLOB(string-expression)",
     "VALUES TO_CLOB('text');", "scalar/clob"},
    {"TO_DATE",
     "Reads a string with a format and returns a timestamp; a synonym of "
     "TIMESTAMP_FORMAT.",
     "TO_DATE(string-expression, format-string)", "VALUES TO_DATE('2024-05-01', 'YYYY-MM-DD');",
     "scalar/timestamp-format"},
    {"TO_NUMBER",
     "Converts a formatted number string to DECFLOAT(34); a synonym of "
     "DECFLOAT_FORMAT.",
     "TO_NUMBER(string-expression [, format-string])", "VALUES TO_NUMBER('1,234.50', '9,999.99');",
     "scalar/decfloat-format"},
    {"TO_SYSTEM_TIMESTAMP",
     "Converts an SQL TIMESTAMP to the host's 8-byte system time format used by "
     "system APIs and journal data.",
     "TO_SYSTEM_TIMESTAMP(timestamp-expression)", "VALUES HEX(TO_SYSTEM_TIMESTAMP(CURRENT TIMESTAMP));",
     "scalar/from-system-timestamp"},
    {"TO_TIMESTAMP",
     "Reads a string with a format and returns a timestamp; a synonym of "
     "TIMESTAMP_FORMAT.",
     "TO_TIMESTAMP(string-expression, format-string [, precision])",
     "VALUES TO_TIMESTAMP('2024-05-01 08:30', 'YYYY-MM-DD HH24:MI');", "scalar/timestamp-format"},
    {"TRUNC",
     "Truncates a number to the given number of places right of the decimal point "
     "(left of it when negative), without rounding; a synonym of TRUNCATE.",
     "TRUNC(numeric-expression [, places])", "VALUES TRUNC(1234.5678, 2);", "scalar/truncate"},
    {"TRUNCATE",
     "Truncates a number to the given number of places right of the decimal point "
     "(left of it when negative), without rounding.",
     "TRUNCATE(numeric-expression, places)", "VALUES TRUNCATE(1234.5678, -2);", "scalar/truncate"},
    {"VALUE", "Returns the first argument that is not null; a synonym of COALESCE.",
     "VALUE(expression, expression, ...)", "SELECT VALUE(PHONE, 'none') FROM HR.EMPLOYEES;", "scalar/coalesce"},
    {"VARBINARY",
     "Converts a string to a varying-length binary string, optionally with a maximum "
     "length.",
     "VARBINARY(string-expression [, length])", "VALUES HEX(VARBINARY('AB'));", "scalar/varbinary"},
    {"VARBINARY_FORMAT",
     "Converts a string of hexadecimal digits, optionally written with a format such "
     "as a UUID with hyphens, to a varying-length binary string.",
     "VARBINARY_FORMAT(string-expression [, format-string])",
     "VALUES VARBINARY_FORMAT('d83d6360-1818-11e9-a9b4-0242ac110002',\n"
     "  'xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx');",
     "scalar/varbinary-format"},
    {"VARCHAR",
     "Converts a value to a varying-length character string, optionally with a "
     "maximum length; dates and times can take a format (ISO, USA, EUR, JIS, LOCAL).",
     "VARCHAR(expression [, length [, ccsid]])\n"
     "VARCHAR(datetime-expression [, {ISO | USA | EUR | JIS | LOCAL}])",
     "VALUES VARCHAR(12345);", "scalar/varchar"},
    {"VARCHAR_BIT_FORMAT",
     "Converts a string of hexadecimal digits, optionally written with a format, to "
     "a character string FOR BIT DATA.",
     "VARCHAR_BIT_FORMAT(string-expression [, format-string])", "VALUES VARCHAR_BIT_FORMAT('C1C2C3');",
     "scalar/varchar-bit-format"},
    {"VARCHAR_FORMAT",
     "Formats a date, time, timestamp or number as a string with a format such as "
     "'YYYY-MM-DD' or '9,999.99'.",
     "VARCHAR_FORMAT(expression [, format-string])", "VALUES VARCHAR_FORMAT(CURRENT TIMESTAMP, 'DD.MM.YYYY');",
     "scalar/varchar-format"},
    {"VARCHAR_FORMAT_BINARY",
     "Formats a binary string as hexadecimal text, optionally in a pattern such as a "
     "UUID with hyphens.",
     "VARCHAR_FORMAT_BINARY(binary-expression [, format-string])",
     "VALUES VARCHAR_FORMAT_BINARY(GENERATE_UUID_BINARY(),\n"
     "  'xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx');",
     "scalar/varchar-format-binary"},
    {"VARCHAR_FORMAT_BIT",
     "Formats a character string FOR BIT DATA as hexadecimal text, optionally in a "
     "pattern such as a UUID with hyphens.",
     "VARCHAR_FORMAT_BIT(bit-data-expression [, format-string])", "VALUES VARCHAR_FORMAT_BIT(GENERATE_UNIQUE());",
     "scalar/varchar-format-binary"},
    {"VARGRAPHIC",
     "Converts a string to a varying-length graphic (double-byte) string, optionally "
     "with a maximum length and a CCSID.",
     "VARGRAPHIC(expression [, length [, ccsid]])", "VALUES VARGRAPHIC('text');", "scalar/vargraphic"},
    {"ZONED",
     "Converts a number or a numeric string to zoned decimal with the given "
     "precision and scale.",
     "ZONED(expression [, precision [, scale [, decimal-character]]])", "VALUES ZONED(123.45, 7, 2);", "scalar/zoned"},
};

}  // namespace

// The array above has internal linkage, so this span is the way other source files reach it, and
// they need an extern declaration because a const at namespace scope is otherwise internal too.
// The span copies no rows: it holds a pointer and a length, and stays valid for the whole run
// because the array has static storage. The length is taken from the array, so adding or removing
// a row needs no change here. With constinit the build fails if this can't be initialized at
// compile time, so code running during static initialization can already read it.
constinit const std::span<const KeywordDoc> NUMERIC_AND_CAST_FUNCTION_DOCS{kNumericAndCastFunctionDocs};

}  // namespace devoro::lsp::keyword_hover
