// Documentation of the date, time and timestamp functions.
#include "DEVORO/src/lsp/keyword_hover/keyword_docs.hpp"

namespace devoro::lsp::keyword_hover {
namespace {

// Several samples are picked to show the edge case their description states, so their dates should
// not be changed casually. ADD_MONTHS moves 2024-01-31 by 1 month to 2024-02-29, ADD_YEARS moves
// 2024-02-29 by 1 year to 2025-02-28, and WEEK_ISO of 2024-12-30 is 1, because that Monday opens
// the first ISO week of 2025. DAYOFWEEK and DAYOFWEEK_ISO use the same Friday, 2024-05-17, to show
// their different counting: 6 with Sunday as 1, 5 with Monday as 1. The TIMESTAMPDIFF sample
// passes code 16, days, for 1 April to 1 May and gives 30.
constexpr KeywordDoc kDatetimeFunctionDocs[] = {
    {"ADD_DAYS",
     "Returns a date or timestamp moved by the given number of days (backwards when "
     "negative).",
     "ADD_DAYS(datetime-expression, number-of-days)", "VALUES ADD_DAYS(CURRENT DATE, 30);", "scalar/add-days"},
    {"ADD_HOURS", "Returns a time or timestamp moved by the given number of hours.",
     "ADD_HOURS(datetime-expression, number-of-hours)", "VALUES ADD_HOURS(CURRENT TIMESTAMP, -2);", "scalar/add-hours"},
    {"ADD_MINUTES", "Returns a time or timestamp moved by the given number of minutes.",
     "ADD_MINUTES(datetime-expression, number-of-minutes)", "VALUES ADD_MINUTES(CURRENT TIMESTAMP, 15);",
     "scalar/add-minutes"},
    {"ADD_MONTHS",
     "Returns a date or timestamp moved by the given number of months; when the "
     "start is the last day of its month, or the day does not exist in the target "
     "month, the result is the last day of the target month.",
     "ADD_MONTHS(datetime-expression, number-of-months)", "VALUES ADD_MONTHS(DATE('2024-01-31'), 1);",
     "scalar/add-months"},
    {"ADD_SECONDS",
     "Returns a time or timestamp moved by the given number of seconds, which may "
     "have a fraction.",
     "ADD_SECONDS(datetime-expression, number-of-seconds)", "VALUES ADD_SECONDS(CURRENT TIMESTAMP, 90.5);",
     "scalar/add-seconds"},
    {"ADD_YEARS",
     "Returns a date or timestamp moved by the given number of years; 29 February "
     "becomes 28 February in a year that is not a leap year.",
     "ADD_YEARS(datetime-expression, number-of-years)", "VALUES ADD_YEARS(DATE('2024-02-29'), 1);", "scalar/add-years"},
    {"CURDATE", "Returns the current date, like the CURRENT DATE special register.", "CURDATE()", "VALUES CURDATE();",
     "scalar/curdate"},
    {"CURTIME", "Returns the current time, like the CURRENT TIME special register.", "CURTIME()", "VALUES CURTIME();",
     "scalar/curtime"},
    {"DAY",
     "Returns the day of the month (1 to 31) of a date or timestamp; for a date "
     "duration, its days part.",
     "DAY(expression)", "VALUES DAY(DATE('2024-05-17'));", "scalar/day"},
    {"DAYNAME",
     "Returns the name of the weekday of a date or timestamp, such as 'Friday', in "
     "the job's language.",
     "DAYNAME(expression)", "VALUES DAYNAME(CURRENT DATE);", "scalar/dayname"},
    {"DAYOFMONTH", "Returns the day of the month (1 to 31) of a date or timestamp.", "DAYOFMONTH(expression)",
     "VALUES DAYOFMONTH(CURRENT DATE);", "scalar/dayofmonth"},
    {"DAYOFWEEK", "Returns the day of the week as 1 to 7, where 1 is Sunday.", "DAYOFWEEK(expression)",
     "VALUES DAYOFWEEK(DATE('2024-05-17'));", "scalar/dayofweek"},
    {"DAYOFWEEK_ISO", "Returns the day of the week as 1 to 7, where 1 is Monday (ISO 8601).",
     "DAYOFWEEK_ISO(expression)", "VALUES DAYOFWEEK_ISO(DATE('2024-05-17'));", "scalar/dayofweek-iso"},
    {"DAYOFYEAR", "Returns the day of the year (1 to 366) of a date or timestamp.", "DAYOFYEAR(expression)",
     "VALUES DAYOFYEAR(DATE('2024-12-31'));", "scalar/dayofyear"},
    {"DAYS",
     "Returns the number of days from 0001-01-01 (day 1) to the date; the difference "
     "of two DAYS values is the number of days between two dates.",
     "DAYS(expression)", "VALUES DAYS(CURRENT DATE) - DAYS(DATE('2024-01-01'));", "scalar/days"},
    {"EXTRACT",
     "Returns one part of a date, time or timestamp: the year, month, day, hour, "
     "minute or second.",
     "EXTRACT({YEAR | MONTH | DAY | HOUR | MINUTE | SECOND} FROM datetime-expression)",
     "VALUES EXTRACT(MONTH FROM CURRENT DATE);", "scalar/extract"},
    {"FIRST_DAY", "Returns the first day of the month of a date or timestamp.", "FIRST_DAY(datetime-expression)",
     "VALUES FIRST_DAY(CURRENT DATE);", "scalar/first-day"},
    {"HOUR",
     "Returns the hour (0 to 23) of a time or timestamp; for a duration, its hours "
     "part.",
     "HOUR(expression)", "VALUES HOUR(CURRENT TIME);", "scalar/hour"},
    {"JULIAN_DAY", "Returns the number of days from 1 January 4713 B.C. to the date, as an integer.",
     "JULIAN_DAY(expression)", "VALUES JULIAN_DAY(DATE('2024-05-01'));", "scalar/julian-day"},
    {"LAST_DAY", "Returns the last day of the month of a date or timestamp.", "LAST_DAY(datetime-expression)",
     "VALUES LAST_DAY(DATE('2024-02-10'));", "scalar/last-day"},
    {"MICROSECOND", "Returns the microsecond part (0 to 999999) of a timestamp or duration.", "MICROSECOND(expression)",
     "VALUES MICROSECOND(CURRENT TIMESTAMP);", "scalar/microsecond"},
    {"MIDNIGHT_SECONDS",
     "Returns the number of seconds from midnight to the time of a time or timestamp "
     "(0 to 86400).",
     "MIDNIGHT_SECONDS(expression)", "VALUES MIDNIGHT_SECONDS(TIME('12:00:00'));", "scalar/midnight-seconds"},
    {"MINUTE",
     "Returns the minute (0 to 59) of a time or timestamp; for a duration, its "
     "minutes part.",
     "MINUTE(expression)", "VALUES MINUTE(CURRENT TIME);", "scalar/minute"},
    {"MONTH",
     "Returns the month (1 to 12) of a date or timestamp; for a duration, its months "
     "part.",
     "MONTH(expression)",
     "SELECT COUNT(*) FROM SALES.ORDERS\n"
     "WHERE MONTH(ORDER_DATE) = 12;",
     "scalar/month"},
    {"MONTHNAME",
     "Returns the name of the month of a date or timestamp, such as 'May', in the "
     "job's language.",
     "MONTHNAME(expression)", "VALUES MONTHNAME(CURRENT DATE);", "scalar/monthname"},
    {"MONTHS_BETWEEN",
     "Returns the number of months from the second date to the first as a decimal "
     "number; whole months when both days are the same or both are month ends.",
     "MONTHS_BETWEEN(datetime-1, datetime-2)", "VALUES MONTHS_BETWEEN(DATE('2024-05-31'), DATE('2024-02-29'));",
     "scalar/months-between"},
    {"NEXT_DAY",
     "Returns the first date after the given date that falls on the named weekday "
     "('MON', 'TUE', ... or the full English name).",
     "NEXT_DAY(datetime-expression, weekday-string)", "VALUES NEXT_DAY(CURRENT DATE, 'MONDAY');", "scalar/next-day"},
    {"NOW", "Returns the current timestamp, like the CURRENT TIMESTAMP special register.", "NOW([precision])",
     "VALUES NOW();", "scalar/now"},
    {"QUARTER", "Returns the quarter of the year (1 to 4) of a date or timestamp.", "QUARTER(expression)",
     "SELECT QUARTER(ORDER_DATE), SUM(TOTAL)\n"
     "FROM SALES.ORDERS GROUP BY QUARTER(ORDER_DATE);",
     "scalar/quarter"},
    {"ROUND_TIMESTAMP",
     "Returns a timestamp rounded to the unit given by a format string, such as 'DD' "
     "for the nearest day or 'HH' for the nearest hour.",
     "ROUND_TIMESTAMP(expression [, format-string])", "VALUES ROUND_TIMESTAMP(CURRENT TIMESTAMP, 'HH');",
     "scalar/round-timestamp"},
    {"SECOND",
     "Returns the seconds part (0 to 59) of a time or timestamp; with a precision, "
     "the fraction of the second is included.",
     "SECOND(expression [, precision])", "VALUES SECOND(CURRENT TIMESTAMP, 6);", "scalar/second"},
    {"TIMESTAMPDIFF",
     "Estimates the time between two timestamps in one unit, chosen by a code: 1 "
     "microseconds, 2 seconds, 4 minutes, 8 hours, 16 days, 32 weeks, 64 months, 128 "
     "quarters, 256 years. The second argument is the difference of the timestamps "
     "cast to CHAR(22).",
     "TIMESTAMPDIFF(interval-code, CHAR(timestamp-1 - timestamp-2))",
     "VALUES TIMESTAMPDIFF(16,\n"
     "  CHAR(TIMESTAMP('2024-05-01-00.00.00') - TIMESTAMP('2024-04-01-00.00.00')));",
     "scalar/timestampdiff"},
    {"TIMESTAMPDIFF_BIG",
     "Like TIMESTAMPDIFF, but returns a BIGINT, so large counts such as "
     "microseconds over many years do not overflow.",
     "TIMESTAMPDIFF_BIG(interval-code, CHAR(timestamp-1 - timestamp-2))",
     "VALUES TIMESTAMPDIFF_BIG(1,\n"
     "  CHAR(CURRENT TIMESTAMP - TIMESTAMP('2000-01-01-00.00.00')));",
     "scalar/timestampdiff"},
    {"TRUNC_TIMESTAMP",
     "Returns a timestamp truncated to the unit given by a format string, such as "
     "'MONTH' for the start of the month.",
     "TRUNC_TIMESTAMP(expression [, format-string])", "VALUES TRUNC_TIMESTAMP(CURRENT TIMESTAMP, 'MONTH');",
     "scalar/trunc-timestamp"},
    {"WEEK",
     "Returns the week of the year (1 to 54) of a date or timestamp; weeks start on "
     "Sunday and week 1 contains 1 January.",
     "WEEK(expression)", "VALUES WEEK(DATE('2024-05-17'));", "scalar/week"},
    {"WEEK_ISO",
     "Returns the ISO 8601 week of the year (1 to 53): weeks start on Monday and week "
     "1 is the week that contains the year's first Thursday.",
     "WEEK_ISO(expression)", "VALUES WEEK_ISO(DATE('2024-12-30'));", "scalar/week-iso"},
    {"YEAR", "Returns the year of a date or timestamp; for a duration, its years part.", "YEAR(expression)",
     "SELECT YEAR(ORDER_DATE), COUNT(*)\n"
     "FROM SALES.ORDERS GROUP BY YEAR(ORDER_DATE);",
     "scalar/year"},
};

}  // namespace

// Exposes the whole table as a read-only view: the element type is const, so no holder of the span
// can alter an entry. The entries are compile-time constants, which means an edit to a text takes
// effect only after a rebuild. TIMESTAMPDIFF and TIMESTAMPDIFF_BIG share the topic path
// scalar/timestampdiff, so code that looks up an entry in this view by path may meet two matches;
// the name is what tells them apart. Names in this table stand in ascending byte order, and a new
// entry should be placed accordingly to keep it so.
constinit const std::span<const KeywordDoc> DATETIME_FUNCTION_DOCS{kDatetimeFunctionDocs};

}  // namespace devoro::lsp::keyword_hover
