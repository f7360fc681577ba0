#include "host-sim/src/sql/functions.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

namespace hostsim::sql {
namespace {

bool any_null(int argc, sqlite3_value** argv) {
    for (int i = 0; i < argc; ++i) {
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return true;
    }
    return false;
}

void concat(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (any_null(argc, argv)) return sqlite3_result_null(ctx);
    std::string out;
    for (int i = 0; i < argc; ++i) {
        auto* t = sqlite3_value_text(argv[i]);
        out.append(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
    }
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

void mod(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (any_null(argc, argv)) return sqlite3_result_null(ctx);
    auto a = sqlite3_value_int64(argv[0]);
    auto b = sqlite3_value_int64(argv[1]);
    if (b == 0) return sqlite3_result_error(ctx, "division by zero", -1);
    sqlite3_result_int64(ctx, a % b);
}

// Dates arrive as 'YYYY-MM-DD' (CURRENT_DATE) or 'YYYY-MM-DD hh:mm:ss'.
template <int Start, int Length>
void date_part(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (any_null(argc, argv)) return sqlite3_result_null(ctx);
    std::string t(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                  static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    if (t.size() < 10 || t[4] != '-' || t[7] != '-') return sqlite3_result_error(ctx, "not a date", -1);
    sqlite3_result_int(ctx, std::atoi(t.substr(Start, Length).c_str()));
}

// DECIMAL(x [, precision [, scale]]): x rounded to the scale (default 0).
void decimal(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (any_null(argc, argv)) return sqlite3_result_null(ctx);
    double x = sqlite3_value_double(argv[0]);
    int scale = argc >= 3 ? sqlite3_value_int(argv[2]) : 0;
    if (scale < 0 || scale > 30) return sqlite3_result_error(ctx, "scale not valid", -1);
    double f = std::pow(10.0, scale);
    double r = std::round(x * f) / f;
    if (scale == 0) return sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(r));
    sqlite3_result_double(ctx, r);
}

}  // namespace

void register_functions(sqlite3* db) {
    constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    sqlite3_create_function(db, "CONCAT", -1, flags, nullptr, concat, nullptr, nullptr);
    sqlite3_create_function(db, "DECIMAL", -1, flags, nullptr, decimal, nullptr, nullptr);
    sqlite3_create_function(db, "MOD", 2, flags, nullptr, mod, nullptr, nullptr);
    sqlite3_create_function(db, "YEAR", 1, flags, nullptr, date_part<0, 4>, nullptr, nullptr);
    sqlite3_create_function(db, "MONTH", 1, flags, nullptr, date_part<5, 2>, nullptr, nullptr);
    sqlite3_create_function(db, "DAY", 1, flags, nullptr, date_part<8, 2>, nullptr, nullptr);
}

}  // namespace hostsim::sql
