#pragma once
// Scalar functions of the host's SQL dialect that SQLite lacks or spells
// differently (CONCAT, MOD, YEAR, MONTH, DAY), the division guard
// that makes a division by zero an error as on the host (HS_NZ), the check
// of a CAST's operand that refuses a text that is no number (HS_NUMBER), and the
// collation that orders decimal floating-point values kept as text by their
// numeric value (HS_DECFLOAT).

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

namespace hostsim::sql {

void register_functions(sqlite3* db);

inline constexpr std::string_view kDecfloatCollation = "HS_DECFLOAT";

// An error that a function or trigger raises in the host's terms, carried in
// SQLite's error message: "HOST:SQL0802:22012:Data conversion or data
// mapping error."
std::string host_error_text(std::string_view message_id, std::string_view sqlstate, std::string_view text);
struct HostError {
    std::string message_id, sqlstate, text;
};
std::optional<HostError> host_error_of(std::string_view sqlite_message);

// Orders two texts as decimal numbers ("1.20" equals "1.2", "-1E-383" is
// below "0"); -Infinity and Infinity bound the numbers, NaN and texts that
// are no number follow them in byte order.
int compare_decimal_texts(std::string_view a, std::string_view b);

}  // namespace hostsim::sql
