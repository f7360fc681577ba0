#include "host-sim/src/sql/decimal.hpp"

#include "host-sim/src/sql/functions.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace hostsim::sql {
// (named: the unity build joins this file with others that have helpers of these names)
namespace exact_decimal {

// Boost.Multiprecision's integers (header-only, of the Boost the project
// already builds with) hold a coefficient of any length; a fixed-point value
// needs no more than integer arithmetic and a power of ten. (Debian 12 has
// no packaged libmpdec.)
using Integer = boost::multiprecision::cpp_int;

// The host's decimals have at most 63 digits; an operand's text is bounded
// before it is read, a scale before a power of ten is made of it.
constexpr int kMostDigits = 63;
constexpr std::size_t kMostTextBytes = 400;
constexpr long kMostExponent = 200;

struct Decimal {
    Integer coefficient;  // value = coefficient / 10^scale
    int scale = 0;
};

Integer power_of_ten(int n) {
    Integer p = 1;
    for (int i = 0; i < n; ++i) p *= 10;
    return p;
}

// A number spelled as SQL does ("-12.50", ".5", "1E-5"), between blanks.
std::optional<Decimal> parse(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s.empty() || s.size() > kMostTextBytes) return std::nullopt;
    bool negative = false;
    if (s.front() == '-' || s.front() == '+') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::string digits;
    long scale = 0;
    bool point = false;
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
            if (point) ++scale;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits.empty()) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool minus = false;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) minus = s[i++] == '-';
        const std::size_t start = i;
        long e = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) e = std::min(e * 10 + (s[i] - '0'), 100'000L);
        if (i == start) return std::nullopt;
        scale -= minus ? -e : e;
    }
    if (i != s.size() || scale > kMostExponent || scale < -kMostExponent) return std::nullopt;
    Decimal d;
    // (without leading zeros: cpp_int reads "075" as octal)
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    d.coefficient = Integer(digits);
    if (scale < 0) {
        d.coefficient *= power_of_ten(static_cast<int>(-scale));
        scale = 0;
    }
    d.scale = static_cast<int>(scale);
    if (negative) d.coefficient = -d.coefficient;
    return d;
}

enum class Read { Number, Null, NotANumber, OutOfRange };

Read read(sqlite3_value* v, Decimal& out) {
    switch (sqlite3_value_type(v)) {
        case SQLITE_NULL:
            return Read::Null;
        case SQLITE_INTEGER:
            out.coefficient = Integer(sqlite3_value_int64(v));
            out.scale = 0;
            return Read::Number;
        case SQLITE_FLOAT: {
            // The shortest spelling that reads back as the same double: the
            // decimal constant or value it was made from.
            const double x = sqlite3_value_double(v);
            if (!std::isfinite(x)) return Read::OutOfRange;
            char spelled[64];
            const auto r = std::to_chars(spelled, spelled + sizeof spelled, x);
            if (r.ec != std::errc{}) return Read::OutOfRange;
            auto d = parse(std::string_view(spelled, static_cast<std::size_t>(r.ptr - spelled)));
            if (!d) return Read::OutOfRange;
            out = std::move(*d);
            return Read::Number;
        }
        default: {
            std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                                  static_cast<std::size_t>(sqlite3_value_bytes(v)));
            auto d = parse(text);
            if (!d) return Read::NotANumber;
            out = std::move(*d);
            return Read::Number;
        }
    }
}

// `d` at `scale` digits after the point; digits past it are cut.
Integer at_scale(const Decimal& d, int scale) {
    if (scale >= d.scale) return d.coefficient * power_of_ten(scale - d.scale);
    return d.coefficient / power_of_ten(d.scale - scale);  // truncates toward zero
}

void fail(sqlite3_context* ctx, std::string_view id, std::string_view state, std::string_view text) {
    auto e = host_error_text(id, state, text);
    sqlite3_result_error(ctx, e.c_str(), static_cast<int>(e.size()));
}

void overflow(sqlite3_context* ctx) { fail(ctx, "SQL0802", "22003", "Data conversion or data mapping error."); }

bool refused(sqlite3_context* ctx, Read r) {
    if (r == Read::NotANumber) fail(ctx, "SQL0420", "22018", "Character in CAST argument not valid.");
    if (r == Read::OutOfRange) overflow(ctx);
    return r == Read::NotANumber || r == Read::OutOfRange;
}

std::pair<int, int> precision_scale(sqlite3_value* p, sqlite3_value* s) {
    const int precision = std::clamp(sqlite3_value_int(p), 1, kMostDigits);
    return {precision, std::clamp(sqlite3_value_int(s), 0, precision)};
}

// The text of coefficient / 10^scale: "-0.05", "12.50".
std::string spelled(const Integer& coefficient, int scale) {
    std::string digits = (coefficient < 0 ? Integer(-coefficient) : coefficient).str();
    if (digits.size() <= static_cast<std::size_t>(scale))
        digits.insert(0, static_cast<std::size_t>(scale) + 1 - digits.size(), '0');
    std::string text = coefficient < 0 ? "-" : "";
    text += digits.substr(0, digits.size() - static_cast<std::size_t>(scale));
    if (scale > 0) text += "." + digits.substr(digits.size() - static_cast<std::size_t>(scale));
    return text;
}

// The coefficient of a DECIMAL(precision, scale) as the result: refused
// past the precision, unless `mapped` (a cast's value, which the result
// field refuses as the row that holds it is fetched).
void result(sqlite3_context* ctx, const Integer& coefficient, int precision, int scale, bool mapped = false) {
    const Integer magnitude = coefficient < 0 ? Integer(-coefficient) : coefficient;
    if (magnitude >= power_of_ten(precision)) {
        if (!mapped) return overflow(ctx);
        precision = kMostDigits + 1;  // given as text
    }
    if (scale == 0 && precision <= 18) return sqlite3_result_int64(ctx, coefficient.convert_to<sqlite3_int64>());
    const std::string text = spelled(coefficient, scale);
    // Fifteen digits read back from a double exactly at their scale.
    if (precision <= 15) return sqlite3_result_double(ctx, std::strtod(text.c_str(), nullptr));
    sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void division_by_zero(sqlite3_context* ctx) { fail(ctx, "SQL0802", "22012", "Data conversion or data mapping error."); }

void arithmetic(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const std::string_view op(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                              static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    Decimal a, b;
    const auto ra = read(argv[1], a), rb = read(argv[2], b);
    if (ra == Read::Null || rb == Read::Null) return sqlite3_result_null(ctx);
    if (refused(ctx, ra) || refused(ctx, rb)) return;
    const auto [precision, scale] = precision_scale(argv[3], argv[4]);
    Decimal r;
    if (op == "+" || op == "-") {
        const int common = std::max(a.scale, b.scale);
        r.coefficient = op == "+" ? at_scale(a, common) + at_scale(b, common) : at_scale(a, common) - at_scale(b, common);
        r.scale = common;
        return result(ctx, at_scale(r, scale), precision, scale);
    }
    if (op == "*") {
        r.coefficient = a.coefficient * b.coefficient;
        r.scale = a.scale + b.scale;
        return result(ctx, at_scale(r, scale), precision, scale);
    }
    if (op == "/") {
        if (b.coefficient == 0) return division_by_zero(ctx);
        // trunc(a / b * 10^scale) = trunc(ca * 10^(scale + sb) / (cb * 10^sa))
        const Integer q = a.coefficient * power_of_ten(scale + b.scale) / (b.coefficient * power_of_ten(a.scale));
        return result(ctx, q, precision, scale);
    }
    sqlite3_result_error(ctx, "decimal operator not valid", -1);
}

void cast(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Decimal x;
    const auto rx = read(argv[0], x);
    if (rx == Read::Null) return sqlite3_result_null(ctx);
    if (refused(ctx, rx)) return;
    const auto [precision, scale] = precision_scale(argv[1], argv[2]);
    result(ctx, at_scale(x, scale), precision, scale, true);
}

// DECIMAL(x [, precision [, scale]]): the cast of x to DECIMAL(precision,
// scale), DECIMAL(15, 0) by default.
void decimal_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc < 1 || argc > 3) return sqlite3_result_error(ctx, "DECIMAL takes one to three arguments", -1);
    Decimal x;
    const auto rx = read(argv[0], x);
    if (rx == Read::Null) return sqlite3_result_null(ctx);
    if (refused(ctx, rx)) return;
    const int precision = argc >= 2 ? std::clamp(sqlite3_value_int(argv[1]), 1, kMostDigits) : 15;
    const int scale = argc >= 3 ? std::clamp(sqlite3_value_int(argv[2]), 0, precision) : 0;
    result(ctx, at_scale(x, scale), precision, scale, true);
}

// HS_DEC_CMP(a, b): -1, 0 or 1 as a is less than, equal to or greater than
// b by exact value, whatever each is kept as (an integer, the double that
// spells a decimal, a decimal's text); NULL when either is.
void compare(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Decimal a, b;
    const auto ra = read(argv[0], a), rb = read(argv[1], b);
    if (ra == Read::Null || rb == Read::Null) return sqlite3_result_null(ctx);
    if (refused(ctx, ra) || refused(ctx, rb)) return;
    const int common = std::max(a.scale, b.scale);
    const Integer x = at_scale(a, common), y = at_scale(b, common);
    sqlite3_result_int(ctx, x < y ? -1 : x > y ? 1 : 0);
}

// SUM and AVG of a group: the exact sum at the widest scale met, the count,
// and the result's precision and scale (arguments of every step). SQLite
// keeps a pointer to it in the group's context; the final step frees it.
struct Group {
    Decimal sum;
    sqlite3_int64 count = 0;
    int precision = kMostDigits, scale = 0;
    // SUM(DISTINCT) and AVG(DISTINCT): the values met, without trailing
    // zeros of their fraction (1.0 and 1.00 are one value)
    std::set<std::pair<Integer, int>> met;
};

std::pair<Integer, int> without_trailing_zeros(Decimal d) {
    while (d.scale > 0 && d.coefficient % 10 == 0) {
        d.coefficient /= 10;
        --d.scale;
    }
    return {std::move(d.coefficient), d.scale};
}

template <bool Distinct>

void group_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* slot = static_cast<Group**>(sqlite3_aggregate_context(ctx, sizeof(Group*)));
    if (!slot) return sqlite3_result_error_nomem(ctx);
    if (!*slot) *slot = new Group;
    Group& group = **slot;
    Decimal x;
    const auto rx = read(argv[0], x);
    if (rx == Read::Null) return;
    if (refused(ctx, rx)) return;
    std::tie(group.precision, group.scale) = precision_scale(argv[1], argv[2]);
    if (Distinct && !group.met.insert(without_trailing_zeros(x)).second) return;
    const int common = std::max(group.sum.scale, x.scale);
    group.sum.coefficient = at_scale(group.sum, common) + at_scale(x, common);
    group.sum.scale = common;
    ++group.count;
}

template <bool Average>
void group_final(sqlite3_context* ctx) {
    auto* slot = static_cast<Group**>(sqlite3_aggregate_context(ctx, 0));
    std::unique_ptr<Group> group(slot ? *slot : nullptr);
    if (slot) *slot = nullptr;
    if (!group || group->count == 0) return sqlite3_result_null(ctx);
    const int precision = group->precision, scale = group->scale;
    if (!Average) return result(ctx, at_scale(group->sum, scale), precision, scale);
    // Cut to the scale, as a division is.
    const Integer q =
        group->sum.coefficient * power_of_ten(scale) / (Integer(group->count) * power_of_ten(group->sum.scale));
    result(ctx, q, precision, scale);
}

// HS_DEC_KEY(x): x's exact value as one text whatever it is kept as and
// whatever its scale (1.0, 1.00 and 1 are "1"; -0.0 is "0"), for IN, which
// compares values as they are; NULL for NULL.
void key(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Decimal x;
    const auto rx = read(argv[0], x);
    if (rx == Read::Null) return sqlite3_result_null(ctx);
    if (refused(ctx, rx)) return;
    const auto [coefficient, scale] = without_trailing_zeros(std::move(x));
    const std::string text = spelled(coefficient, scale);
    sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace exact_decimal

void register_decimal(sqlite3* db) {
    using namespace exact_decimal;
    constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    sqlite3_create_function(db, "HS_DEC", 5, flags, nullptr, arithmetic, nullptr, nullptr);
    sqlite3_create_function(db, "HS_DEC_CMP", 2, flags, nullptr, compare, nullptr, nullptr);
    sqlite3_create_function(db, "HS_DEC_KEY", 1, flags, nullptr, key, nullptr, nullptr);
    sqlite3_create_function(db, "HS_DEC_CAST", 3, flags, nullptr, cast, nullptr, nullptr);
    sqlite3_create_function(db, "DECIMAL", -1, flags, nullptr, decimal_function, nullptr, nullptr);
    sqlite3_create_function(db, "HS_DEC_SUM", 3, flags, nullptr, nullptr, group_step<false>, group_final<false>);
    sqlite3_create_function(db, "HS_DEC_AVG", 3, flags, nullptr, nullptr, group_step<false>, group_final<true>);
    sqlite3_create_function(db, "HS_DEC_SUM_DISTINCT", 3, flags, nullptr, nullptr, group_step<true>,
                            group_final<false>);
    sqlite3_create_function(db, "HS_DEC_AVG_DISTINCT", 3, flags, nullptr, nullptr, group_step<true>,
                            group_final<true>);
}

}  // namespace hostsim::sql
