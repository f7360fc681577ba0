#pragma once
// Built-in SQL function names: the scalar functions, the SQL/JSON functions and
// their kind labels, and SQL/JSON function-name completion.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "DEVORO/src/syntax/keyword_completion.hpp"

namespace devoro::syntax::builtins {

// Sorted by byte value (CHARACTER_LENGTH before CHAR_LENGTH); searched by halving.
inline constexpr std::array<std::string_view, 32> BUILTIN_SCALAR_FUNCTIONS = {
    "ABS",         "ACOS",     "ASIN",  "ATAN",  "ATAN2", "CEIL",   "CEILING", "CHARACTER_LENGTH",
    "CHAR_LENGTH", "COALESCE", "COS",   "COSH",  "EXP",   "FLOOR",  "LCASE",   "LENGTH",
    "LN",          "LOG",      "LOG10", "LOWER", "MOD",   "NULLIF", "POWER",   "ROUND",
    "SIGN",        "SIN",      "SINH",  "SQRT",  "TAN",   "TANH",   "UCASE",   "UPPER"};

// The SQL/JSON functions, in the order completion offers them by list.
inline constexpr std::string_view JSON_TABLE_FUNCTIONS[] = {"JSON_TABLE"};
inline constexpr std::string_view JSON_SCALAR_FUNCTIONS[] = {"JSON_ARRAY",   "JSON_OBJECT", "JSON_QUERY",  "JSON_VALUE",
                                                             "JSON_TO_BSON", "JSON_UPDATE", "BSON_TO_JSON"};
inline constexpr std::string_view JSON_AGGREGATE_FUNCTIONS[] = {"JSON_ARRAYAGG", "JSON_OBJECTAGG"};
inline constexpr std::string_view JSON_PREDICATE_FUNCTIONS[] = {"JSON_EXISTS"};

inline constexpr std::string_view kScalarFunctionLabel = "SQL scalar function";
inline constexpr std::string_view kPredicateLabel = "SQL predicate";
inline constexpr std::string_view kTableFunctionLabel = "SQL table function";
inline constexpr std::string_view kAggregateFunctionLabel = "SQL aggregate function";

// The name is byte-equal to a built-in scalar function (no case folding).
bool find_builtin_function(std::string_view name);
// The name is byte-equal to one of the eleven SQL/JSON functions.
bool is_json_function(std::string_view name);
// The kind label of an SQL/JSON function; the scalar label for any other name.
std::string_view function_kind_label(std::string_view name);

// SQL/JSON function names that fit the clause around a word starting with JSON_
// or BSON_ at the cursor. A budget too small for a walk is set to 0 and gives
// none; the caller reads the 0 as its limit.
std::expected<std::optional<BuiltinCallCompletion>, SqlTextError> parse_builtin_call(TokenRefs tokens,
                                                                                     const SyntaxRequest& request,
                                                                                     std::uint64_t cursor,
                                                                                     AnalysisBudget& budget);

}  // namespace devoro::syntax::builtins
