#pragma once
// Decimal arithmetic as the host computes it, exactly: fixed-point values of
// up to 63 digits (a coefficient and a scale) added, subtracted, multiplied
// and divided to the result precision and scale the statement's types give,
// digits past the result scale cut (truncation), a result past the
// precision refused with SQL0802 / 22003; a division by zero with SQL0802 /
// 22012.
//   HS_DEC(op, a, b, precision, scale)  a op b, op one of + - * /
//   HS_DEC_CAST(x, precision, scale)    x as a DECIMAL(precision, scale) (a
//                                       value past the precision is left to
//                                       the result field, which refuses it)
//   DECIMAL(x [, precision [, scale]])  the host's function: HS_DEC_CAST,
//                                       DECIMAL(15, 0) by default
//   HS_DEC_CMP(a, b)                    -1, 0 or 1: a against b by value
//   HS_DEC_KEY(x)                       x's value as one text whatever its
//                                       scale ("1" for 1.00): IN compares keys
//   HS_DEC_SUM(x, precision, scale)     the sum of a group (NULL for none)
//   HS_DEC_AVG(x, precision, scale)     the sum divided by the count
//   HS_DEC_SUM_DISTINCT, HS_DEC_AVG_DISTINCT (x, precision, scale)
//                                       the same over the group's distinct
//                                       values (1.0 and 1.00 are one)
// A result of at most 15 digits is given as SQLite's number (an integer for
// a scale of 0, else the double that spells it), a longer one as its text.

#include <sqlite3.h>

namespace hostsim::sql {

void register_decimal(sqlite3* db);

}  // namespace hostsim::sql
